// LZNT1 decoding (the fast decoder against hand-made streams, the builder's compressor and the
// plain reference decoder) and reads of compressed files on built volumes.
#include "ntfs/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../lib/lznt1_internal.h"
#include "imgbuild/lznt1.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t SENTINEL = 0xCC;
constexpr uint32_t SUB = 4096;

// --- hand-made streams ---------------------------------------------------------------------

// One token of a compressed sub-block: a literal byte, or a back-reference given by its
// distance and length and encoded for the number of bytes produced before it.
struct Tok {
	bool ref;
	uint8_t literal;
	uint32_t distance;
	uint32_t length;
	uint16_t raw;  // when not 0: the reference word as given, not encoded
};

Tok lit(uint8_t c)
{
	return {false, c, 0, 0, 0};
}

Tok ref(uint32_t distance, uint32_t length)
{
	return {true, 0, distance, length, 0};
}

Tok word(uint16_t w)
{
	return {true, 0, 0, 0, w};
}

uint32_t length_bits(uint32_t produced)
{
	uint32_t n = produced - 1, halvings = 0;
	while (n > 15) {
		n /= 2;
		halvings++;
	}
	return 12 - halvings;
}

void put16(Bytes &b, uint32_t v)
{
	b.push_back(static_cast<uint8_t>(v));
	b.push_back(static_cast<uint8_t>(v >> 8));
}

// The body (tags and tokens) of a compressed sub-block.
Bytes body(const std::vector<Tok> &toks)
{
	Bytes out;
	uint32_t produced = 0;
	for (size_t i = 0; i < toks.size(); i += 8) {
		size_t tag_at = out.size();
		out.push_back(0);
		for (size_t k = i; k < toks.size() && k < i + 8; k++) {
			const Tok &t = toks[k];
			if (!t.ref) {
				out.push_back(t.literal);
				produced++;
				continue;
			}
			out[tag_at] |= static_cast<uint8_t>(1u << (k - i));
			if (t.raw) {
				put16(out, t.raw);
				continue;
			}
			uint32_t l = length_bits(produced ? produced : 1);
			put16(out, (t.distance - 1) << l | (t.length - 3));
			produced += t.length;
		}
	}
	return out;
}

Bytes compressed_sub(const Bytes &b)
{
	Bytes out;
	put16(out, 0xB000 | static_cast<uint32_t>(b.size() + 2 - 3));
	out.insert(out.end(), b.begin(), b.end());
	return out;
}

Bytes compressed_sub(const std::vector<Tok> &toks)
{
	return compressed_sub(body(toks));
}

Bytes stored_sub(const Bytes &data, uint16_t signature = 0x3000)
{
	Bytes out;
	put16(out, signature | static_cast<uint32_t>(data.size() + 2 - 3));
	out.insert(out.end(), data.begin(), data.end());
	return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

Bytes pattern(size_t n, uint32_t seed = 1)
{
	Bytes v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>((i * 7 + seed * 13) ^ (i >> 5));
	return v;
}

// `n` literals of the pattern above.
std::vector<Tok> literal_toks(size_t n, uint32_t seed = 1)
{
	std::vector<Tok> t;
	for (uint8_t c : pattern(n, seed))
		t.push_back(lit(c));
	return t;
}

// --- running both decoders -----------------------------------------------------------------

struct Decoded {
	int rc;
	int err;
	Bytes out;
	std::vector<std::pair<uint32_t, std::string>> log;
};

using Decoder = int (*)(uint8_t *, uint32_t, const uint8_t *, uint32_t);

// cb and dest in allocations of exactly their size, so that AddressSanitizer sees any access
// past either end; dest starts as sentinel bytes (or as `start`).
Decoded run_decoder(Decoder decode, const Bytes &cb, uint32_t dest_size, bool with_log = true,
                    uint8_t start = SENTINEL)
{
	std::unique_ptr<uint8_t[]> in(new uint8_t[cb.size() ? cb.size() : 1]);
	if (!cb.empty())
		memcpy(in.get(), cb.data(), cb.size());
	std::unique_ptr<uint8_t[]> out(new uint8_t[dest_size ? dest_size : 1]);
	memset(out.get(), start, dest_size);
	Decoded d;
	std::unique_ptr<TestLog> log(with_log ? new TestLog : nullptr);
	errno = 0;
	d.rc = decode(out.get(), dest_size, cb.empty() ? nullptr : in.get(),
	              static_cast<uint32_t>(cb.size()));
	d.err = errno;
	if (log)
		for (const auto &r : log->records)
			d.log.emplace_back(r.level, r.text);
	d.out.assign(out.get(), out.get() + dest_size);
	return d;
}

// The fast decoder as the compressed read calls it.
int decompress_cleared(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size)
{
	return ntfs_decompress(dest, dest_size, cb, cb_size, decompress_fill::cleared);
}

// Fast and plain agree on the result, errno, every byte of dest and the log; the fast result.
Decoded decode_both(const Bytes &cb, uint32_t dest_size, bool with_log = true)
{
	Decoded fast = run_decoder(ntfs_decompress, cb, dest_size, with_log);
	Decoded plain = run_decoder(ntfs_decompress_plain, cb, dest_size, with_log);
	EXPECT_EQ(fast.rc, plain.rc);
	if (fast.rc) {
		EXPECT_EQ(fast.err, plain.err);
	}
	EXPECT_TRUE(fast.out == plain.out) << "outputs differ";
	EXPECT_TRUE(fast.log == plain.log) << "log records differ";
	// Clearing what the stream does not cover, on sentinel bytes it gives what the plain one
	// gives on a cleared dest; after a failure only the result, errno and log are its contract.
	Decoded whole = run_decoder(decompress_cleared, cb, dest_size, with_log);
	EXPECT_EQ(whole.rc, plain.rc);
	EXPECT_TRUE(whole.log == plain.log) << "cleared: log records differ";
	if (whole.rc) {
		EXPECT_EQ(whole.err, plain.err);
	} else {
		Decoded cleared = run_decoder(ntfs_decompress_plain, cb, dest_size, false, 0);
		EXPECT_TRUE(whole.out == cleared.out) << "cleared: outputs differ";
	}
	return fast;
}

Bytes filled(size_t n, uint8_t v = SENTINEL)
{
	return Bytes(n, v);
}

// --- stream format ---------------------------------------------------------------------------

struct StreamCase {
	const char *name;
	Bytes cb;
	uint32_t dest_size;
	int err;        // 0: success
	Bytes expect;   // the whole of dest afterwards
};

Bytes with_tail(Bytes head, size_t size, uint8_t fill)
{
	head.resize(size, fill);
	return head;
}

std::vector<StreamCase> stream_cases()
{
	std::vector<StreamCase> c;
	Bytes data4096 = pattern(SUB);
	c.push_back({"empty input", {}, SUB, 0, filled(SUB)});
	c.push_back({"zero header ends the stream", Bytes(64, 0), SUB, 0, filled(SUB)});
	c.push_back({"nothing to write into", stored_sub(data4096), 0, 0, {}});
	c.push_back({"stored 0x3FFF copies 4096 bytes", stored_sub(data4096), SUB, 0, data4096});
	c.push_back({"stored, bits 12-14 clear", stored_sub(data4096, 0x0000), SUB, 0, data4096});
	c.push_back({"stored, bits 12-14 set", stored_sub(data4096, 0x7000), SUB, 0, data4096});
	// A short stored sub-block still moves the output a whole 4096 bytes on; what it does not
	// cover is left alone.
	c.push_back({"short stored sub-block",
	             cat({stored_sub(pattern(10)), stored_sub(pattern(5, 2))}), 2 * SUB, 0,
	             cat({with_tail(pattern(10), SUB, SENTINEL), with_tail(pattern(5, 2), SUB,
	                                                                    SENTINEL)})});
	c.push_back({"compressed sub-block of 100 bytes is filled with zeros",
	             compressed_sub(literal_toks(100)), SUB, 0, with_tail(pattern(100), SUB, 0)});
	c.push_back({"distance 1 length 10 repeats the previous byte",
	             compressed_sub(std::vector<Tok>{lit('a'), ref(1, 10)}), SUB, 0,
	             with_tail(Bytes(11, 'a'), SUB, 0)});
	{
		// After 20 bytes: 5 distance bits, 11 length bits; 0x0805 is distance 2, length 8.
		std::vector<Tok> t = literal_toks(20);
		t.push_back(word(0x0805));
		Bytes want = pattern(20);
		for (int i = 0; i < 8; i++)
			want.push_back(want[want.size() - 2]);
		c.push_back({"p 20, word 0x0805", compressed_sub(t), SUB, 0, with_tail(want, SUB, 0)});
	}
	{
		std::vector<Tok> t = literal_toks(40);
		t.push_back(ref(40, 5));  // back to the sub-block's first byte
		Bytes want = pattern(40);
		want.insert(want.end(), want.begin(), want.begin() + 5);
		c.push_back({"reference to the sub-block's first byte", compressed_sub(t), SUB, 0,
		             with_tail(want, SUB, 0)});
	}
	{
		// 16 literals, then references that end exactly at the 4096th byte.
		std::vector<Tok> t = literal_toks(16);
		t.push_back(ref(16, 4080));
		Bytes want = pattern(16);
		while (want.size() < SUB)
			want.push_back(want[want.size() - 16]);
		c.push_back({"reference ending at the 4096th byte", compressed_sub(t), SUB, 0, want});
	}
	{
		// A reference stops at the sub-block's end; the second one starts afresh.
		Bytes second = compressed_sub(std::vector<Tok>{lit('x'), ref(1, 4095)});
		c.push_back({"two compressed sub-blocks",
		             cat({compressed_sub(std::vector<Tok>{lit('y'), ref(1, 99)}), second}),
		             2 * SUB, 0, cat({with_tail(Bytes(100, 'y'), SUB, 0), Bytes(SUB, 'x')})});
	}
	{
		// A sub-block of a tag byte alone decodes to zeros; the zero header after it ends the
		// stream (and makes the 6 bytes a header needs).
		c.push_back({"tag byte alone", cat({compressed_sub(Bytes{0x00}), Bytes(4, 0)}), SUB, 0,
		             Bytes(SUB, 0)});
	}

	{
		// A group of eight references that starts 24 bytes before the end of the input, which
		// is the end of the sub-block: no read of the group may pass it.
		std::vector<Tok> t = literal_toks(8);
		for (int i = 0; i < 8; i++)
			t.push_back(ref(1, 3));
		std::vector<Tok> more = literal_toks(6, 4);
		t.insert(t.end(), more.begin(), more.end());
		Bytes want = pattern(8);
		for (int i = 0; i < 24; i++)
			want.push_back(want.back());
		Bytes m = pattern(6, 4);
		want.insert(want.end(), m.begin(), m.end());
		c.push_back({"eight references at the end of the input", compressed_sub(t), SUB, 0,
		             with_tail(want, SUB, 0)});
	}

	c.push_back({"reference first", compressed_sub(std::vector<Tok>{ref(1, 3), lit('a')}), SUB,
	             EOVERFLOW, filled(SUB)});
	c.push_back({"reference before the sub-block start",
	             compressed_sub(std::vector<Tok>{lit('a'), lit('b'), ref(3, 3)}), SUB,
	             EOVERFLOW, with_tail(Bytes{'a', 'b'}, SUB, SENTINEL)});
	{
		// The first sub-block's output is there, but a reference may not reach into it.
		Bytes first = stored_sub(data4096);
		Bytes second = compressed_sub(std::vector<Tok>{lit('z'), ref(2, 3)});
		c.push_back({"reference into the previous sub-block", cat({first, second}), 2 * SUB,
		             EOVERFLOW, cat({data4096, with_tail(Bytes{'z'}, SUB, SENTINEL)})});
	}
	{
		std::vector<Tok> t = literal_toks(16);
		t.push_back(ref(16, 4078));
		t.push_back(ref(16, 3));  // 4094 + 3 > 4096
		Bytes want = pattern(16);
		while (want.size() < 4094)
			want.push_back(want[want.size() - 16]);
		c.push_back({"reference past the 4096th byte", compressed_sub(t), SUB, EOVERFLOW,
		             with_tail(want, SUB, SENTINEL)});
	}
	{
		std::vector<Tok> t = literal_toks(16);
		t.push_back(ref(16, 4080));
		t.push_back(lit('!'));
		Bytes want = pattern(16);
		while (want.size() < SUB)
			want.push_back(want[want.size() - 16]);
		c.push_back({"literal past the 4096th byte", compressed_sub(t), SUB, EOVERFLOW, want});
	}
	{
		// Literals running past the end: first inside a group after a reference, then as a
		// whole group of eight (with input enough left for the fast path's group copy).
		for (uint32_t before : {4092u, 4085u}) {
			std::vector<Tok> t = literal_toks(16);
			t.push_back(ref(16, before - 16));
			std::vector<Tok> more = literal_toks(7 + 8 + 30, 9);
			t.insert(t.end(), more.begin(), more.end());
			Bytes want = pattern(16);
			while (want.size() < before)
				want.push_back(want[want.size() - 16]);
			Bytes m = pattern(SUB - before, 9);
			want.insert(want.end(), m.begin(), m.end());
			c.push_back({before == 4092 ? "literals past the 4096th byte after a reference"
			                            : "literal group past the 4096th byte",
			             compressed_sub(t), SUB, EOVERFLOW, want});
		}
	}
	c.push_back({"truncated header, one byte", Bytes{0x05}, SUB, EOVERFLOW, filled(SUB)});
	c.push_back({"header with fewer than 6 bytes left", Bytes{0x02, 0xB0, 0x00, 'a'}, SUB,
	             EOVERFLOW, filled(SUB)});
	{
		Bytes cb = compressed_sub(literal_toks(30));
		cb.resize(cb.size() - 1);  // the header now claims one byte more than there is
		c.push_back({"size field past the input", cb, SUB, EOVERFLOW, filled(SUB)});
	}
	c.push_back({"output range past dest", stored_sub(pattern(10)), SUB - 1, EOVERFLOW,
	             filled(SUB - 1)});
	{
		// The tag makes the 8th token a reference, but one byte of the sub-block is left.
		Bytes b = {0x80};
		Bytes seven = pattern(7);
		b.insert(b.end(), seven.begin(), seven.end());
		b.push_back(0x01);
		c.push_back({"reference with one byte left", compressed_sub(b), SUB, EOVERFLOW,
		             with_tail(seven, SUB, SENTINEL)});
	}
	{
		Bytes good = compressed_sub(literal_toks(50));
		Bytes bad = compressed_sub(std::vector<Tok>{ref(1, 3)});
		c.push_back({"malformed second sub-block keeps the first", cat({good, bad}), 2 * SUB,
		             EOVERFLOW, cat({with_tail(pattern(50), SUB, 0), filled(SUB)})});
	}
	return c;
}

TEST(Lznt1Decode, StreamFormatCases)
{
	for (const StreamCase &c : stream_cases()) {
		SCOPED_TRACE(c.name);
		Decoded d = decode_both(c.cb, c.dest_size);
		if (c.err) {
			EXPECT_EQ(d.rc, -1);
			EXPECT_EQ(d.err, c.err);
			ASSERT_FALSE(d.log.empty());
			EXPECT_EQ(d.log.back().second, "Failed. Returning -EOVERFLOW.\n");
		} else {
			EXPECT_EQ(d.rc, 0) << strerror(d.err);
			ASSERT_FALSE(d.log.empty());
			EXPECT_EQ(d.log.back().second, "Completed. Returning success (0).\n");
		}
		EXPECT_TRUE(d.out == c.expect);
	}
}

TEST(Lznt1Decode, LogsEachSubBlockKind)
{
	Bytes cb = cat({stored_sub(pattern(SUB)), compressed_sub(literal_toks(10))});
	TestLog log;
	Bytes dest(2 * SUB);
	ASSERT_EQ(ntfs_decompress(dest.data(), 2 * SUB, cb.data(), static_cast<uint32_t>(cb.size())),
	          0);
	std::vector<std::string> want = {
		"Beginning sub-block at offset = 0x0 in the cb.\n",
		"Found uncompressed sub-block.\n",
		"Beginning sub-block at offset = 0x1002 in the cb.\n",
		"Found compressed sub-block.\n",
		"Filling incomplete sub-block with zeroes.\n",
		"Beginning sub-block at offset = 0x1010 in the cb.\n",
		"Completed. Returning success (0).\n",
	};
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG), want);
	ASSERT_EQ(log.texts(LOG_LEVEL_TRACE).size(), 1u);
	EXPECT_EQ(log.texts(LOG_LEVEL_TRACE)[0], "Entering, cb_size = 0x1010.\n");
	for (const auto &r : log.records)
		EXPECT_EQ(r.function, "ntfs_decompress");
}

// Short-distance overlaps, every distance and length class the fast copy distinguishes.
TEST(Lznt1Decode, OverlappingReferencesOfEveryShortDistance)
{
	for (uint32_t distance = 1; distance <= 40; distance++) {
		for (uint32_t length : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 1000u}) {
			SCOPED_TRACE(testing::Message() << "distance " << distance << " length " << length);
			std::vector<Tok> t = literal_toks(distance, distance);
			t.push_back(ref(distance, length));
			t.push_back(lit('#'));
			Bytes want = pattern(distance, distance);
			for (uint32_t i = 0; i < length; i++)
				want.push_back(want[want.size() - distance]);
			want.push_back('#');
			Decoded d = decode_both(compressed_sub(t), SUB, false);
			ASSERT_EQ(d.rc, 0);
			EXPECT_TRUE(Bytes(d.out.begin(), d.out.begin() + want.size()) == want);
		}
	}
}

// --- the builder's compressor ----------------------------------------------------------------

struct BuilderCase {
	const char *name;
	ntfsbuild::Fill fill;
	size_t len;
};

TEST(Lznt1Decode, BuilderStreamsDecodeToTheirData)
{
	const BuilderCase cases[] = {
		{"text, whole unit", ntfsbuild::Fill::Text, 65536},
		{"random, whole unit", ntfsbuild::Fill::Random, 65536},
		{"mixed, whole unit", ntfsbuild::Fill::Mixed, 65536},
		{"text, one sub-block", ntfsbuild::Fill::Text, 4096},
		{"text, partial last piece", ntfsbuild::Fill::Text, 5000},
		{"random, partial last piece", ntfsbuild::Fill::Random, 4097},
		{"text, 100 bytes", ntfsbuild::Fill::Text, 100},
	};
	for (const BuilderCase &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes data = ntfsbuild::generate(ntfsbuild::fill_generator(c.fill, 3), c.len);
		Bytes cb = ntfsbuild::lznt1_compress(data.data(), data.size());
		if (cb.size() < 65536)
			cb.resize(65536, 0);  // as a block read from disk: the stream, then zeros
		Decoded d = decode_both(cb, 65536, false);
		ASSERT_EQ(d.rc, 0) << strerror(d.err);
		Bytes want = data;
		// Pieces the stream holds decode to 4096 bytes (a short final piece is zero-padded);
		// the output past them stays as it was.
		size_t covered = (c.len + SUB - 1) / SUB * SUB;
		want.resize(covered, 0);
		want.resize(65536, SENTINEL);
		EXPECT_TRUE(d.out == want);
	}
	// A unit of zeros but for its last byte: one long reference per sub-block.
	Bytes data(65536, 0);
	data.back() = 1;
	Bytes cb = ntfsbuild::lznt1_compress(data.data(), data.size());
	Decoded d = decode_both(cb, 65536, false);
	ASSERT_EQ(d.rc, 0);
	EXPECT_TRUE(d.out == data);
}

// Valid streams changed at random, cut short, or given random headers: the two decoders must
// agree on every one, success or failure.
TEST(Lznt1Decode, FastAndPlainAgreeOnMutatedStreams)
{
	std::mt19937 rng(20261220);
	std::vector<Bytes> seeds;
	for (ntfsbuild::Fill f : {ntfsbuild::Fill::Text, ntfsbuild::Fill::Mixed}) {
		Bytes data = ntfsbuild::generate(ntfsbuild::fill_generator(f, 5), 65536);
		seeds.push_back(ntfsbuild::lznt1_compress(data.data(), data.size()));
	}
	{
		Bytes data(65536);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = static_cast<uint8_t>((i / 37) % 3 ? 0 : i % 5);
		seeds.push_back(ntfsbuild::lznt1_compress(data.data(), data.size()));
	}
	for (const StreamCase &c : stream_cases())
		if (!c.cb.empty())
			seeds.push_back(c.cb);

	int failures = 0, successes = 0;
	for (int round = 0; round < 3000; round++) {
		Bytes cb = seeds[rng() % seeds.size()];
		switch (rng() % 5) {
		case 4: {  // cut inside a sub-block whose header is made to end at the cut
			size_t cut = rng() % (cb.size() + 1);
			size_t at = 0;
			while (at + 2 <= cb.size()) {
				size_t len = (static_cast<size_t>(cb[at] | cb[at + 1] << 8) & 0xFFF) + 3;
				if (at + len >= cut)
					break;
				at += len;
			}
			if (at + 3 <= cut && cut - at - 3 <= 0xFFF) {
				size_t field = cut - at - 3;
				cb[at] = static_cast<uint8_t>(field);
				cb[at + 1] = static_cast<uint8_t>((cb[at + 1] & 0xF0) | field >> 8);
			}
			cb.resize(cut);
			break;
		}
		case 0:  // a few bytes changed
			for (int k = 1 + rng() % 3; k > 0; k--)
				cb[rng() % cb.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
			break;
		case 1:  // cut anywhere
			cb.resize(rng() % (cb.size() + 1));
			break;
		case 2: {  // a bit flipped in the first sub-block header or just after it
			size_t at = rng() % std::min<size_t>(cb.size(), 4);
			cb[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
			break;
		}
		default:  // a stretch of random bytes
			for (size_t at = rng() % cb.size(), n = 1 + rng() % 64; n && at < cb.size();
			     n--, at++)
				cb[at] = static_cast<uint8_t>(rng());
			break;
		}
		uint32_t dest_size = (rng() % 8 == 0) ? static_cast<uint32_t>(rng() % 65537) : 65536;
		SCOPED_TRACE(testing::Message() << "round " << round);
		Decoded d = decode_both(cb, dest_size, round % 50 == 0);
		(d.rc ? failures : successes)++;
		if (HasFailure())
			break;
	}
	// Both kinds of outcome were exercised.
	EXPECT_GT(failures, 100);
	EXPECT_GT(successes, 100);
}

// --- compressed files on built volumes ------------------------------------------------------

struct FileSpec {
	const char *path;
	ntfsbuild::Fill fill;
	uint64_t seed;
	uint64_t size;
	uint8_t unit;  // compression unit: 2^unit clusters per block
	std::optional<uint64_t> initialized;
	bool encrypted = false;
	bool compressed = true;
};

// What a reader must return: the generator's bytes, zeros past the initialized size.
Bytes expected_bytes(const FileSpec &f)
{
	Bytes v = ntfsbuild::generate(ntfsbuild::fill_generator(f.fill, f.seed), f.size);
	if (f.initialized)
		std::fill(v.begin() + static_cast<ptrdiff_t>(*f.initialized), v.end(), 0);
	return v;
}

ntfsbuild::Volume describe(uint32_t cluster_size, const std::vector<FileSpec> &files)
{
	ntfsbuild::Volume v;
	v.geom.cluster_size = cluster_size;
	v.geom.volume_size = cluster_size >= 65536 ? 128u << 20 : 32u << 20;
	for (const FileSpec &f : files) {
		ntfsbuild::File file;
		file.path = f.path;
		file.encrypted = f.encrypted;
		ntfsbuild::Stream s;
		s.size = f.size;
		s.gen = ntfsbuild::fill_generator(f.fill, f.seed);
		s.compressed = f.compressed;
		s.compression_unit = f.unit;
		s.initialized_size = f.initialized;
		file.streams.push_back(s);
		v.files.push_back(file);
	}
	return v;
}

// A built volume copied into the memory test device and mounted read-only from there, so that
// tests can count and fail device reads.
struct DeviceVolume {
	explicit DeviceVolume(const ntfsbuild::Volume &desc)
	    : image(desc), td(ntfsbuild::read_bytes(image.path(), 0, desc.geom.volume_size), "cmpdev")
	{
		vol = ntfs_device_mount(td.dev(), MS_RDONLY);
		err = errno;
	}
	~DeviceVolume()
	{
		if (vol)
			ntfs_device_umount(vol);
	}
	const ntfsbuild::Built &built() const { return image.built; }

	TestImage image;
	TestDevice td;
	ntfs_volume *vol;
	int err;
};

// The unnamed $DATA of one file, open for the test's lifetime.
struct OpenFile {
	OpenFile(ntfs_volume *vol, uint64_t record)
	{
		ni = ntfs_inode_open(vol, record);
		if (ni)
			na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	}
	~OpenFile()
	{
		ntfs_attr_release(na);
		ntfs_inode_close(ni);
	}
	OpenFile(const OpenFile &) = delete;
	OpenFile &operator=(const OpenFile &) = delete;

	ntfs_inode *ni = nullptr;
	ntfs_attr *na = nullptr;
};

// The three values raw reads change, to show they are back after a call.
struct Saved {
	explicit Saved(const ntfs_attr *na)
	    : flags(na->ni->flags), data_size(na->data_size), initialized_size(na->initialized_size)
	{
	}
	uint32_t flags;
	int64_t data_size;
	int64_t initialized_size;
};

void expect_restored(const ntfs_attr *na, const Saved &s)
{
	EXPECT_EQ(na->ni->flags, s.flags);
	EXPECT_EQ(na->data_size, s.data_size);
	EXPECT_EQ(na->initialized_size, s.initialized_size);
}

// Reads [pos, pos + count) into a sentinel-filled buffer and checks the result against want
// (the file's bytes), the sentinel past it, and the three values put back.
void check_read(ntfs_attr *na, const Bytes &want, int64_t pos, int64_t count)
{
	SCOPED_TRACE(testing::Message() << "pos " << pos << " count " << count);
	Saved saved(na);
	Bytes buf(static_cast<size_t>(count) + 16, SENTINEL);
	int64_t size = static_cast<int64_t>(want.size());
	int64_t expect = pos >= size ? 0 : std::min(count, size - pos);
	errno = 0;
	int64_t r = ntfs_compressed_attr_pread(na, pos, count, buf.data());
	ASSERT_EQ(r, expect) << strerror(errno);
	EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r, want.begin() + std::min(pos, size)))
		<< "bytes differ";
	EXPECT_TRUE(std::all_of(buf.begin() + r, buf.end(), [](uint8_t c) { return c == SENTINEL; }))
		<< "written past the result";
	expect_restored(na, saved);
}

// Positions and lengths around sub-block and block edges, the last partial block, the end of
// the data and the initialized size.
void check_reads_at_edges(ntfs_attr *na, const Bytes &want, uint32_t cb_size,
                          std::optional<uint64_t> initialized)
{
	int64_t size = static_cast<int64_t>(want.size());
	int64_t cb = cb_size;
	std::vector<int64_t> positions = {0, 1, 1000, 4095, 4096, 4097, cb - 1, cb, cb + 1,
	                                  2 * cb - 1, size / cb * cb, size - 4097, size - 1, size,
	                                  size + 1};
	if (initialized) {
		int64_t i = static_cast<int64_t>(*initialized);
		positions.insert(positions.end(), {i - 4096, i - 1, i, i + 1});
	}
	std::vector<int64_t> lengths = {0, 1, 4095, 4096, 4097, cb - 1, cb, cb + 1, 100 * 1024, size};
	for (int64_t pos : positions) {
		if (pos < 0)
			continue;
		for (int64_t len : lengths)
			check_read(na, want, pos, len);
	}
}

// Reads the whole file 4096 bytes at a time, as the extraction tool does.
Bytes read_in_pieces(ntfs_attr *na, int64_t size)
{
	Bytes out;
	Bytes piece(4096);
	for (int64_t pos = 0; pos < size;) {
		int64_t r = ntfs_compressed_attr_pread(na, pos, 4096, piece.data());
		if (r <= 0) {
			ADD_FAILURE() << "read at " << pos << " gave " << r << ": " << strerror(errno);
			break;
		}
		out.insert(out.end(), piece.begin(), piece.begin() + r);
		pos += r;
	}
	return out;
}

std::string manifest_md5(const ntfsbuild::Built &b, const std::string &path)
{
	for (const ntfsbuild::ManifestEntry &e : b.manifest)
		if (e.path == path && e.stream.empty())
			return e.md5;
	return "";
}

struct GeometryCase {
	const char *name;
	uint32_t cluster_size;
	std::vector<FileSpec> files;
};

std::vector<GeometryCase> geometry_cases()
{
	using ntfsbuild::Fill;
	const uint64_t K = 1024;
	return {
		{"4 KiB clusters",
		 4096,
		 {
			 // Blocks in turn zero, text, random, text: sparse, compressed and stored blocks.
			 {"/mixed16.bin", Fill::Mixed, 1, 7 * 64 * K + 5000, 4, std::nullopt},
			 {"/unit4clusters.bin", Fill::Mixed, 2, 200000, 2, std::nullopt},
			 {"/unit32clusters.bin", Fill::Mixed, 3, 600000, 5, std::nullopt},
			 // One-cluster blocks can only be stored: the file reads plainly.
			 {"/unit1cluster.bin", Fill::Text, 4, 50000, 0, std::nullopt},
			 {"/initialized.bin", Fill::Text, 5, 300000, 4, 150000},
			 {"/small.bin", Fill::Text, 6, 3000, 4, std::nullopt},
		 }},
		{"1 KiB clusters", 1024, {{"/mixed.bin", Fill::Mixed, 7, 300000, 4, std::nullopt}}},
		{"512-byte clusters, 8-cluster blocks",
		 512,
		 {{"/mixed.bin", Fill::Mixed, 8, 100000, 3, 70000}}},
		{"64 KiB clusters, 1 MiB blocks",
		 65536,
		 {{"/mixed.bin", Fill::Mixed, 9, 2500 * K, 4, std::nullopt}}},
	};
}

TEST(CompressedRead, BuilderFilesReadByteForByte)
{
	for (const GeometryCase &g : geometry_cases()) {
		SCOPED_TRACE(g.name);
		MountedVolume m(describe(g.cluster_size, g.files));
		ASSERT_TRUE(m.vol) << strerror(m.err);
		for (const FileSpec &f : g.files) {
			SCOPED_TRACE(f.path);
			Bytes want = expected_bytes(f);
			ASSERT_EQ(ntfsbuild::md5_hex(want.data(), want.size()), manifest_md5(m.built(), f.path))
				<< "the expected bytes are not what the builder wrote";
			OpenFile file(m.vol, m.built().file(f.path).record);
			ASSERT_TRUE(file.na) << strerror(errno);
			ASSERT_TRUE(file.ni->flags & FILE_ATTRIBUTE_COMPRESSED);
			EXPECT_EQ(file.na->compression_block_size, g.cluster_size << f.unit);
			EXPECT_TRUE(read_in_pieces(file.na, static_cast<int64_t>(f.size)) == want);
			check_reads_at_edges(file.na, want, file.na->compression_block_size, f.initialized);
		}
	}
}

// --- one volume for the cases below -----------------------------------------------------------

constexpr uint64_t BLOCK = 65536;

const std::vector<FileSpec> &case_files()
{
	using ntfsbuild::Fill;
	static const std::vector<FileSpec> files = {
		// Blocks: 0 zero (sparse), 1 text (compressed), 2 random (stored), 3 text, 4 zero.
		{"/mixed.bin", Fill::Mixed, 11, 5 * BLOCK, 4, std::nullopt},
		{"/init.bin", Fill::Text, 12, 300000, 4, 150000},
		{"/secret.bin", Fill::Text, 13, 100000, 4, std::nullopt, true},
		{"/plain.bin", Fill::Random, 14, 100000, 4, std::nullopt, false, false},
		{"/tiny.txt", Fill::Text, 15, 40, 4, std::nullopt, false, false},
	};
	return files;
}

class CompressedCases : public testing::Test {
protected:
	static void SetUpTestSuite() { dv = new DeviceVolume(describe(4096, case_files())); }
	static void TearDownTestSuite()
	{
		delete dv;
		dv = nullptr;
	}
	void SetUp() override
	{
		ASSERT_TRUE(dv->vol) << strerror(dv->err);
		dv->td.faults = test_device_faults{};
	}
	void TearDown() override { dv->td.faults = test_device_faults{}; }

	static const FileSpec &spec(const char *path)
	{
		for (const FileSpec &f : case_files())
			if (std::string(f.path) == path)
				return f;
		throw std::runtime_error(path);
	}
	static std::unique_ptr<OpenFile> open(const char *path)
	{
		return std::make_unique<OpenFile>(dv->vol, dv->built().file(path).record);
	}
	// The LCN holding vcn in the builder's runs of the file (-1 for a hole).
	static int64_t lcn_of(const char *path, int64_t vcn)
	{
		for (const ntfsbuild::Run &r : dv->built().file(path).runs.at("")) {
			if (vcn < static_cast<int64_t>(r.length))
				return r.lcn < 0 ? -1 : r.lcn + vcn;
			vcn -= static_cast<int64_t>(r.length);
		}
		return -3;
	}
	static DeviceVolume *dv;
};

DeviceVolume *CompressedCases::dv;

// Replaces the attribute's run list by `runs`, ended by a terminator after the last.
void set_runlist(ntfs_attr *na, const std::vector<runlist_element> &runs)
{
	auto *rl = static_cast<runlist_element *>(calloc(1, 4096));
	ASSERT_TRUE(rl);
	std::copy(runs.begin(), runs.end(), rl);
	const runlist_element &last = runs.back();
	rl[runs.size()] = {last.vcn + last.length, LCN_ENOENT, 0};
	free(na->rl);
	na->rl = rl;
}

TEST_F(CompressedCases, RequestsClipToDataAndInitializedSize)
{
	auto f = open("/init.bin");
	ASSERT_TRUE(f->na);
	Bytes want = expected_bytes(spec("/init.bin"));
	Bytes buf(8192, SENTINEL);
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 300000, 10, buf.data()), 0);
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 400000, 10, buf.data()), 0);
	check_read(f->na, want, 299990, 100);
	// Wholly past the initialized size: zeros, and the device is not asked.
	int64_t reads = dv->td.calls.read;
	check_read(f->na, want, 200000, 8000);
	EXPECT_EQ(dv->td.calls.read, reads);
	// Crossing it: the decoded bytes, then zeros; the result counts both.
	check_read(f->na, want, 150000 - 3000, 6000);
	check_read(f->na, want, 1000, 100 * 1024);  // blocks 0 and 1, block 0 from offset 1000
}

TEST_F(CompressedCases, SparseBlocksCostNoDeviceRead)
{
	auto f = open("/mixed.bin");
	ASSERT_TRUE(f->na);
	Bytes want = expected_bytes(spec("/mixed.bin"));
	int64_t reads = dv->td.calls.read;
	check_read(f->na, want, 100, BLOCK - 100);
	check_read(f->na, want, 4 * BLOCK, BLOCK);
	EXPECT_EQ(dv->td.calls.read, reads);
}

TEST_F(CompressedCases, RefusedCalls)
{
	auto f = open("/mixed.bin");
	ASSERT_TRUE(f->na);
	Bytes buf(16);
	struct Case {
		const char *name;
		ntfs_attr *na;
		int64_t pos, count;
		void *b;
	} cases[] = {
		{"no attribute", nullptr, 0, 1, buf.data()},
		{"no buffer", f->na, 0, 1, nullptr},
		{"negative position", f->na, -1, 1, buf.data()},
		{"negative count", f->na, 0, -1, buf.data()},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		errno = 0;
		EXPECT_EQ(ntfs_compressed_attr_pread(c.na, c.pos, c.count, c.b), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 5, 0, buf.data()), 0);

	// Not the unnamed $DATA, or the inode not compressed.
	Saved saved(f->na);
	f->na->type = AT_INDEX_ALLOCATION;
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 0, 1, buf.data()), -1);
	EXPECT_EQ(errno, EINVAL);
	f->na->type = AT_DATA;
	f->ni->flags &= ~FILE_ATTRIBUTE_COMPRESSED;
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 0, 1, buf.data()), -1);
	EXPECT_EQ(errno, EINVAL);
	f->ni->flags = saved.flags;
}

TEST_F(CompressedCases, EncryptedFileFailsBeforeReading)
{
	auto f = open("/secret.bin");
	ASSERT_TRUE(f->na);
	ASSERT_TRUE(f->ni->flags & FILE_ATTRIBUTE_ENCRYPTED);
	Saved saved(f->na);
	int64_t reads = dv->td.calls.read;
	Bytes buf(100, SENTINEL);
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 0, 100, buf.data()), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_EQ(dv->td.calls.read, reads);
	EXPECT_TRUE(buf == Bytes(100, SENTINEL));
	expect_restored(f->na, saved);
}

// A resident $DATA on an inode marked compressed reads as its resident value.
TEST_F(CompressedCases, ResidentDataReadsPlainly)
{
	auto f = open("/tiny.txt");
	ASSERT_TRUE(f->na);
	ASSERT_FALSE(f->na->state & NA_NON_RESIDENT);
	f->ni->flags |= FILE_ATTRIBUTE_COMPRESSED;
	check_read(f->na, expected_bytes(spec("/tiny.txt")), 4, 100);
}

// An inode marked compressed whose $DATA has no compression unit (neither compressed nor
// sparse): its clusters are read as they are, not refused.
TEST_F(CompressedCases, AttributeWithoutCompressionBlockReadsPlainly)
{
	auto f = open("/plain.bin");
	ASSERT_TRUE(f->na);
	ASSERT_EQ(f->na->compression_block_size, 0u);
	f->ni->flags |= FILE_ATTRIBUTE_COMPRESSED;
	Bytes want = expected_bytes(spec("/plain.bin"));
	check_read(f->na, want, 0, 100000);
	check_read(f->na, want, 5000, 70000);
	EXPECT_TRUE(f->ni->flags & FILE_ATTRIBUTE_COMPRESSED);
}

TEST_F(CompressedCases, InconsistentGeometryFailsWithEio)
{
	auto f = open("/mixed.bin");
	ASSERT_TRUE(f->na);
	struct Case {
		const char *name;
		uint32_t size;
		uint8_t bits, clusters;
	} cases[] = {
		{"clusters disagree with the size", 65536, 16, 8},
		{"bit count disagrees", 65536, 15, 16},
		{"not a power of two", 65536 + 4096, 16, 17},
		{"smaller than a cluster", 2048, 11, 0},
		{"larger than the limit", 16u << 20, 24, 0},
	};
	Bytes buf(64);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		f->na->compression_block_size = c.size;
		f->na->compression_block_size_bits = c.bits;
		f->na->compression_block_clusters = c.clusters;
		errno = 0;
		EXPECT_EQ(ntfs_compressed_attr_pread(f->na, BLOCK, 64, buf.data()), -1);
		EXPECT_EQ(errno, EIO);
	}
}

// Block kinds told from run lists the builder does not write, over clusters it did: the stored
// random block 2 and the compressed text block 1 of /mixed.bin.
TEST_F(CompressedCases, BlockKindsFromTheRunList)
{
	Bytes want = expected_bytes(spec("/mixed.bin"));
	Bytes random_block(want.begin() + 2 * BLOCK, want.begin() + 3 * BLOCK);
	Bytes text_block(want.begin() + BLOCK, want.begin() + 2 * BLOCK);
	int64_t stored = lcn_of("/mixed.bin", 32);
	int64_t packed = lcn_of("/mixed.bin", 16);
	int64_t packed_clusters = 0;
	while (packed_clusters < 16 && lcn_of("/mixed.bin", 16 + packed_clusters) >= 0)
		packed_clusters++;
	ASSERT_GE(stored, 0);
	ASSERT_GE(packed, 0);
	ASSERT_GT(packed_clusters, 2);
	ASSERT_LT(packed_clusters, 16);
	int64_t k = packed_clusters;

	struct Case {
		const char *name;
		std::vector<runlist_element> runs;
		const Bytes *block0;  // what block 0 reads as; nullptr: zeros
	} cases[] = {
		{"16 clusters in runs of 9 and 7 read raw",
		 {{0, stored, 9}, {9, stored + 9, 7}}, &random_block},
		{"16 clusters in runs of 1, 1 and 14 read raw",
		 {{0, stored, 1}, {1, stored + 1, 1}, {2, stored + 2, 14}}, &random_block},
		{"allocated clusters then a hole are decoded", {{0, packed, k}, {k, LCN_HOLE, 16 - k}},
		 &text_block},
		{"a compressed block's clusters in two runs are decoded",
		 {{0, packed, 2}, {2, packed + 2, k - 2}, {k, LCN_HOLE, 16 - k}}, &text_block},
		{"a hole at the first cluster is sparse, whatever follows",
		 {{0, LCN_HOLE, 1}, {1, stored + 1, 15}}, nullptr},
		{"a whole hole is sparse", {{0, LCN_HOLE, 16}}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		auto f = open("/mixed.bin");
		ASSERT_TRUE(f->na);
		set_runlist(f->na, c.runs);
		Saved saved(f->na);
		Bytes buf(BLOCK, SENTINEL);
		ASSERT_EQ(ntfs_compressed_attr_pread(f->na, 0, BLOCK, buf.data()),
		          static_cast<int64_t>(BLOCK))
			<< strerror(errno);
		EXPECT_TRUE(buf == (c.block0 ? *c.block0 : Bytes(BLOCK, 0)));
		expect_restored(f->na, saved);
	}
}

// A malformed block ends the request at its start: the blocks before it are returned, a request
// starting in it fails.
TEST(CompressedDamage, MalformedBlockEndsTheRequest)
{
	TestImage img(describe(4096, {case_files()[0]}));
	const ntfsbuild::Built &b = img.built;
	// Block 1 is compressed; make the first token of its first sub-block a back-reference.
	int64_t lcn = -1, vcn = 0;
	for (const ntfsbuild::Run &r : b.file("/mixed.bin").runs.at("")) {
		if (vcn <= 16 && 16 < vcn + static_cast<int64_t>(r.length))
			lcn = r.lcn + (16 - vcn);
		vcn += static_cast<int64_t>(r.length);
	}
	ASSERT_GE(lcn, 0);
	uint64_t at = b.cluster_offset(lcn);
	Bytes header = ntfsbuild::read_bytes(img.path(), at, 3);
	ASSERT_TRUE(header[1] & 0x80) << "block 1 should start with a compressed sub-block";
	ntfsbuild::patch(img.path(), at + 2, {static_cast<uint8_t>(header[2] | 1)});

	VolumePtr vol = mount_image(img.path());
	ASSERT_TRUE(vol) << strerror(errno);
	OpenFile f(vol.get(), b.file("/mixed.bin").record);
	ASSERT_TRUE(f.na);
	Saved saved(f.na);
	Bytes buf(2 * BLOCK, SENTINEL);
	EXPECT_EQ(ntfs_compressed_attr_pread(f.na, 0, 2 * BLOCK, buf.data()),
	          static_cast<int64_t>(BLOCK));
	EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + BLOCK) == Bytes(BLOCK, 0));
	EXPECT_TRUE(std::all_of(buf.begin() + BLOCK, buf.end(), [](uint8_t c) { return c == SENTINEL; }));
	expect_restored(f.na, saved);

	EXPECT_EQ(ntfs_compressed_attr_pread(f.na, BLOCK - 10, 20, buf.data()), 10);
	TestLog log;
	errno = 0;
	EXPECT_EQ(ntfs_compressed_attr_pread(f.na, BLOCK + 5, 100, buf.data()), -1);
	EXPECT_EQ(errno, EOVERFLOW);
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG).back(), "Failed. Returning -EOVERFLOW.\n");
	expect_restored(f.na, saved);
	// The stored block after it is untouched by the damage.
	Bytes want = expected_bytes(case_files()[0]);
	check_read(f.na, want, 2 * BLOCK, BLOCK);
}

// Device reads that fail, stored clusters past the volume's end, a run list without the block:
// the request fails with the read's errno (or EIO), or returns the blocks before.
TEST_F(CompressedCases, FailingReadsKeepFlagAndSizes)
{
	Bytes want = expected_bytes(spec("/mixed.bin"));
	Bytes buf(3 * BLOCK);
	auto f = open("/mixed.bin");
	ASSERT_TRUE(f->na);
	Saved saved(f->na);

	struct DeviceCase {
		const char *name;
		int64_t pos, count;
		int64_t fail_on;  // the device read of the call that fails, with ENXIO
		int64_t result;   // -1: the call fails with ENXIO
	} device_cases[] = {
		{"compressed block", BLOCK, BLOCK, 1, -1},
		{"stored block", 2 * BLOCK, BLOCK, 1, -1},
		// The sparse block needs no read: the compressed block's is the first.
		{"sparse then compressed", 0, 2 * BLOCK, 1, static_cast<int64_t>(BLOCK)},
		{"compressed then stored", BLOCK + 100, 2 * BLOCK, 2,
		 static_cast<int64_t>(BLOCK - 100)},
	};
	for (const DeviceCase &c : device_cases) {
		SCOPED_TRACE(c.name);
		dv->td.faults.read_errno = ENXIO;
		dv->td.faults.read_fail_on_call = dv->td.calls.read + c.fail_on;
		errno = 0;
		int64_t r = ntfs_compressed_attr_pread(f->na, c.pos, c.count, buf.data());
		dv->td.faults = test_device_faults{};
		if (c.result < 0) {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(errno, ENXIO);
		} else {
			ASSERT_EQ(r, c.result) << strerror(errno);
			EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r, want.begin() + c.pos));
		}
		expect_restored(f->na, saved);
	}

	// Clusters past the end of the volume.
	int64_t past = dv->vol->nr_clusters + 64;
	struct RunCase {
		const char *name;
		std::vector<runlist_element> runs;
		int64_t pos;
		int64_t result;
		int err;
	} run_cases[] = {
		{"stored block past the volume", {{0, past, 16}}, 0, -1, EIO},
		{"compressed block past the volume", {{0, past, 5}, {5, LCN_HOLE, 11}}, 0, -1, EIO},
		{"sparse block, then one past the volume", {{0, LCN_HOLE, 16}, {16, past, 16}}, 0,
		 static_cast<int64_t>(BLOCK), 0},
		{"no run for the block", {{0, LCN_HOLE, 16}}, static_cast<int64_t>(BLOCK), -1, EIO},
	};
	for (const RunCase &c : run_cases) {
		SCOPED_TRACE(c.name);
		auto g = open("/mixed.bin");
		ASSERT_TRUE(g->na);
		set_runlist(g->na, c.runs);
		errno = 0;
		int64_t r = ntfs_compressed_attr_pread(g->na, c.pos, 2 * BLOCK, buf.data());
		EXPECT_EQ(r, c.result);
		if (c.result < 0) {
			EXPECT_EQ(errno, c.err);
		}
		expect_restored(g->na, saved);
	}
}

// An allocated size that ends inside a block (damage): the raw read ends where it does instead
// of repeating forever; a stored block returns what was read, a compressed one decodes the
// stream as far as it was read.
TEST_F(CompressedCases, AllocationEndingInsideABlock)
{
	Bytes want = expected_bytes(spec("/mixed.bin"));
	auto f = open("/mixed.bin");
	ASSERT_TRUE(f->na);
	int64_t allocated = f->na->allocated_size;
	Saved saved(f->na);
	Bytes buf(BLOCK, SENTINEL);

	f->na->allocated_size = 2 * BLOCK + 5000;  // 5000 bytes into the stored block 2
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 2 * BLOCK + 100, BLOCK, buf.data()), 4900);
	EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4900, want.begin() + 2 * BLOCK + 100));
	expect_restored(f->na, saved);
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, 2 * BLOCK + 6000, 10, buf.data()), -1);
	EXPECT_EQ(errno, EIO);

	f->na->allocated_size = BLOCK;  // nothing of the compressed block 1 can be read
	EXPECT_EQ(ntfs_compressed_attr_pread(f->na, BLOCK, BLOCK, buf.data()),
	          static_cast<int64_t>(BLOCK));
	EXPECT_TRUE(buf == Bytes(BLOCK, 0));
	expect_restored(f->na, saved);
	f->na->allocated_size = allocated;
}

}  // namespace
