// LZNT1 decoding (the fast decoder against hand-made streams, the builder's compressor and the
// plain reference decoder) and reads of compressed files on built volumes.
#include "ntfs/compress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../lib/compress_internal.h"
#include "imgbuild/lznt1.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/logging.h"
#include "test_device.h"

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
// past either end; dest starts as sentinel bytes.
Decoded run_decoder(Decoder decode, const Bytes &cb, uint32_t dest_size, bool with_log = true)
{
	std::unique_ptr<uint8_t[]> in(new uint8_t[cb.size() ? cb.size() : 1]);
	if (!cb.empty())
		memcpy(in.get(), cb.data(), cb.size());
	std::unique_ptr<uint8_t[]> out(new uint8_t[dest_size ? dest_size : 1]);
	memset(out.get(), SENTINEL, dest_size);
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
		switch (rng() % 4) {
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

}  // namespace
