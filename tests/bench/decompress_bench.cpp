// Throughput of the LZNT1 decoders on one 64 KiB compression block, in bytes of output per
// second: the library's fast decoder, its plain reference decoder, a copy of the same size as
// the ceiling, and (with KORVEL_BENCH_LIBFWNT) Debian's libfwnt as an outside yardstick. The
// blocks are text, binary records and low-entropy runs, compressed by the image builder, laid
// out as the reader hands them over: the stream followed by zeros up to the block size.
#include "imgbuild/lznt1.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/compress.h"

#include "../../lib/lznt1_internal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef KORVEL_HAVE_LIBFWNT
#include <libfwnt.h>
#endif

namespace {

constexpr uint32_t BLOCK = 65536;

uint64_t xorshift(uint64_t &s)
{
	s ^= s << 13;
	s ^= s >> 7;
	s ^= s << 17;
	return s;
}

// The builder's word salad, the text its compressed test files hold.
std::vector<uint8_t> make_text()
{
	return ntfsbuild::generate(ntfsbuild::fill_generator(ntfsbuild::Fill::Text, 7), BLOCK);
}

// A table of 32-byte little-endian records as programs write them: counters, offsets, a few
// type and flag values, a hash, padding; about half its bytes survive compression.
std::vector<uint8_t> make_binary()
{
	uint64_t s = 0x9E3779B97F4A7C15ull;
	std::vector<uint8_t> v(BLOCK);
	for (uint32_t i = 0; i < BLOCK / 32; i++) {
		uint8_t *r = v.data() + i * 32;
		uint32_t id = 1000 + i;
		uint32_t offset = i * 48 + static_cast<uint32_t>(xorshift(s) % 16);
		uint16_t type = static_cast<uint16_t>(1u << (xorshift(s) % 8));
		uint16_t flags = static_cast<uint16_t>(xorshift(s) % 3 == 0 ? 0x8001 : 0x0001);
		uint64_t hash = xorshift(s);
		uint32_t count = static_cast<uint32_t>(xorshift(s) % 200);
		uint32_t size = static_cast<uint32_t>(xorshift(s) % 65536) & ~7u;
		memcpy(r, &id, 4);
		memcpy(r + 4, &offset, 4);
		memcpy(r + 8, &type, 2);
		memcpy(r + 10, &flags, 2);
		memcpy(r + 12, &hash, 8);
		memset(r + 20, 0, 4);
		memcpy(r + 24, &count, 4);
		memcpy(r + 28, &size, 4);
	}
	return v;
}

// Runs of a few byte values, as in bitmaps, sparse tables and padded images.
std::vector<uint8_t> make_low_entropy()
{
	static const uint8_t values[] = {0x00, 0x00, 0xFF, 0x20, 0x01};
	uint64_t s = 0x2545F4914F6CDD1Dull;
	std::vector<uint8_t> v;
	while (v.size() < BLOCK) {
		size_t run = 8 + xorshift(s) % 200;
		v.insert(v.end(), run, values[xorshift(s) % sizeof values]);
	}
	v.resize(BLOCK);
	return v;
}

struct Block {
	std::vector<uint8_t> data;
	std::vector<uint8_t> stream;  // the compressed stream alone
	std::vector<uint8_t> cb;      // stream plus zeros to BLOCK bytes
};

Block make_block(std::vector<uint8_t> data)
{
	Block b;
	b.data = std::move(data);
	b.stream = ntfsbuild::lznt1_compress(b.data.data(), b.data.size());
	if (b.stream.size() > BLOCK) {
		fprintf(stderr, "stream of %zu bytes does not fit a block\n", b.stream.size());
		abort();
	}
	b.cb = b.stream;
	b.cb.resize(BLOCK, 0);
	return b;
}

const Block &text_block()
{
	static const Block b = make_block(make_text());
	return b;
}

const Block &binary_block()
{
	static const Block b = make_block(make_binary());
	return b;
}

const Block &low_entropy_block()
{
	static const Block b = make_block(make_low_entropy());
	return b;
}

void finish(benchmark::State &state, const Block &b, const std::vector<uint8_t> &dest)
{
	if (memcmp(dest.data(), b.data.data(), BLOCK) != 0)
		state.SkipWithError("decoded block differs from the original");
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BLOCK);
	state.counters["ratio"] = static_cast<double>(b.stream.size()) / BLOCK;
}

void run_fast(benchmark::State &state, const Block &b)
{
	std::vector<uint8_t> dest(BLOCK);
	for (auto _ : state) {
		if (ntfs_decompress(dest.data(), BLOCK, b.cb.data(), BLOCK) != 0)
			state.SkipWithError("ntfs_decompress failed");
		benchmark::DoNotOptimize(dest.data());
		benchmark::ClobberMemory();
	}
	finish(state, b, dest);
}

void run_plain(benchmark::State &state, const Block &b)
{
	std::vector<uint8_t> dest(BLOCK);
	for (auto _ : state) {
		if (ntfs_decompress_plain(dest.data(), BLOCK, b.cb.data(), BLOCK) != 0)
			state.SkipWithError("ntfs_decompress_plain failed");
		benchmark::DoNotOptimize(dest.data());
		benchmark::ClobberMemory();
	}
	finish(state, b, dest);
}

// The ceiling: moving the block's bytes without decoding anything.
void run_memcpy(benchmark::State &state, const Block &b)
{
	std::vector<uint8_t> dest(BLOCK);
	for (auto _ : state) {
		benchmark::DoNotOptimize(b.data.data());
		memcpy(dest.data(), b.data.data(), BLOCK);
		benchmark::DoNotOptimize(dest.data());
		benchmark::ClobberMemory();
	}
	finish(state, b, dest);
}

#ifdef KORVEL_HAVE_LIBFWNT
void run_libfwnt(benchmark::State &state, const Block &b)
{
	std::vector<uint8_t> dest(BLOCK);
	for (auto _ : state) {
		size_t size = BLOCK;
		libfwnt_error_t *error = nullptr;
		if (libfwnt_lznt1_decompress(b.stream.data(), b.stream.size(), dest.data(), &size,
		                             &error) != 1) {
			libfwnt_error_free(&error);
			state.SkipWithError("libfwnt_lznt1_decompress failed");
			break;
		}
		benchmark::DoNotOptimize(dest.data());
		benchmark::ClobberMemory();
	}
	finish(state, b, dest);
}
#endif

void BM_Fast_Text(benchmark::State &s) { run_fast(s, text_block()); }
void BM_Fast_Binary(benchmark::State &s) { run_fast(s, binary_block()); }
void BM_Fast_LowEntropy(benchmark::State &s) { run_fast(s, low_entropy_block()); }
void BM_Plain_Text(benchmark::State &s) { run_plain(s, text_block()); }
void BM_Plain_Binary(benchmark::State &s) { run_plain(s, binary_block()); }
void BM_Plain_LowEntropy(benchmark::State &s) { run_plain(s, low_entropy_block()); }
void BM_Memcpy_Text(benchmark::State &s) { run_memcpy(s, text_block()); }
void BM_Memcpy_Binary(benchmark::State &s) { run_memcpy(s, binary_block()); }
void BM_Memcpy_LowEntropy(benchmark::State &s) { run_memcpy(s, low_entropy_block()); }
#ifdef KORVEL_HAVE_LIBFWNT
void BM_Libfwnt_Text(benchmark::State &s) { run_libfwnt(s, text_block()); }
void BM_Libfwnt_Binary(benchmark::State &s) { run_libfwnt(s, binary_block()); }
void BM_Libfwnt_LowEntropy(benchmark::State &s) { run_libfwnt(s, low_entropy_block()); }
#endif

}  // namespace

BENCHMARK(BM_Fast_Text);
BENCHMARK(BM_Fast_Binary);
BENCHMARK(BM_Fast_LowEntropy);
BENCHMARK(BM_Plain_Text);
BENCHMARK(BM_Plain_Binary);
BENCHMARK(BM_Plain_LowEntropy);
#ifdef KORVEL_HAVE_LIBFWNT
BENCHMARK(BM_Libfwnt_Text);
BENCHMARK(BM_Libfwnt_Binary);
BENCHMARK(BM_Libfwnt_LowEntropy);
#endif
BENCHMARK(BM_Memcpy_Text);
BENCHMARK(BM_Memcpy_Binary);
BENCHMARK(BM_Memcpy_LowEntropy);
