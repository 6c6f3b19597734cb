// The builder's LZNT1 encoder, checked against a small decoder written here from the format
// description, so that neither the encoder nor the library's decoder vouches for itself.
#include "imgbuild/lznt1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using ntfsbuild::EncodedUnit;
using ntfsbuild::lznt1_compress;
using ntfsbuild::lznt1_encode_unit;
using ntfsbuild::UnitKind;

namespace {

constexpr size_t PIECE = 4096;

struct BackRef {
    size_t p;  // bytes already produced in the sub-block
    size_t dist;
    size_t len;
};

struct SubBlock {
    uint16_t header;
    size_t offset;  // of the header in the stream
};

struct Decoded {
    std::vector<uint8_t> out;
    std::vector<SubBlock> sub_blocks;
    std::vector<BackRef> refs;  // of the first sub-block only
    size_t consumed = 0;        // stream bytes up to the end of the last sub-block
};

// Length bits of a back-reference after p bytes of the sub-block, straight from the table.
unsigned table_length_bits(size_t p)
{
    static const struct { size_t last_p; unsigned length_bits; } rows[] = {
        {16, 12}, {32, 11}, {64, 10}, {128, 9}, {256, 8},
        {512, 7}, {1024, 6}, {2048, 5}, {4096, 4},
    };
    for (const auto &r : rows)
        if (p <= r.last_p)
            return r.length_bits;
    ADD_FAILURE() << "p out of range: " << p;
    return 4;
}

// Decodes a stream into out_size bytes (zeros where nothing was produced). Any malformed token,
// any stored sub-block that does not carry exactly 4096 bytes, and output beyond out_size are
// failures reported in *why.
bool decode(const std::vector<uint8_t> &in, size_t out_size, Decoded &d, std::string *why)
{
    d = Decoded{};
    d.out.assign(out_size, 0);
    size_t ip = 0;
    size_t piece = 0;
    while (ip + 2 <= in.size()) {
        uint16_t h = static_cast<uint16_t>(in[ip] | in[ip + 1] << 8);
        if (h == 0)
            break;
        d.sub_blocks.push_back({h, ip});
        size_t end = ip + (h & 0x0FFF) + 3;
        if (end > in.size())
            return *why = "sub-block runs past the stream", false;
        if ((piece + 1) * PIECE > out_size)
            return *why = "more sub-blocks than the output holds", false;
        uint8_t *dst = d.out.data() + piece * PIECE;
        ip += 2;
        if (!(h & 0x8000)) {
            if (end - ip != PIECE)
                return *why = "stored sub-block of " + std::to_string(end - ip) + " bytes", false;
            std::memcpy(dst, in.data() + ip, PIECE);
        } else {
            size_t p = 0;
            while (ip < end) {
                uint8_t tag = in[ip++];
                for (int bit = 0; bit < 8 && ip < end; bit++) {
                    if (!(tag >> bit & 1)) {
                        if (p == PIECE)
                            return *why = "literal past the sub-block", false;
                        dst[p++] = in[ip++];
                        continue;
                    }
                    if (p == 0)
                        return *why = "back-reference first in a sub-block", false;
                    if (end - ip < 2)
                        return *why = "truncated back-reference", false;
                    unsigned w = in[ip] | in[ip + 1] << 8;
                    ip += 2;
                    unsigned lbits = table_length_bits(p);
                    size_t dist = (w >> lbits) + 1;
                    size_t len = (w & ((1u << lbits) - 1)) + 3;
                    if (dist > p)
                        return *why = "back-reference before the sub-block", false;
                    if (p + len > PIECE)
                        return *why = "back-reference past the sub-block", false;
                    if (piece == 0)
                        d.refs.push_back({p, dist, len});
                    for (size_t k = 0; k < len; k++, p++)
                        dst[p] = dst[p - dist];
                }
            }
        }
        ip = end;
        piece++;
    }
    d.consumed = ip;
    return true;
}

struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
    Rng r{seed};
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(r.next() >> 32);
    return v;
}

std::vector<uint8_t> text_bytes(size_t n, uint64_t seed)
{
    static const char *const words[] = {
        "the ", "volume ", "record ", "cluster ", "of ", "and ", "index ", "file ", "a ",
        "stream ", "is ", "read ", "from ", "block ", "attribute ", "name ", "to ", "run ",
        "list ", "sector ", "with ", "data ", "header ", "in ", "compressed ", "entry ", ".\n",
    };
    Rng r{seed};
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char *w = words[r.next() % (sizeof words / sizeof words[0])];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> periodic_bytes(size_t n, size_t period, uint64_t seed)
{
    std::vector<uint8_t> unit = random_bytes(period, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = unit[i % period];
    return v;
}

// Period `period`: up to 16 random non-zero bytes, then zeros. The zeros compress to runs that
// stop where the marker comes back, so the best match at p = period reaches exactly the
// sub-block start, and the sub-block stays compressible for any period.
std::vector<uint8_t> marker_period_bytes(size_t n, size_t period, uint64_t seed)
{
    std::vector<uint8_t> unit(period, 0);
    std::vector<uint8_t> marker = random_bytes(std::min<size_t>(period, 16), seed);
    for (size_t i = 0; i < marker.size(); i++)
        unit[i] = marker[i] | 1;
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = unit[i % period];
    return v;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Every header is a well-formed compressed (shorter than storing) or stored (exactly 0x3FFF)
// sub-block with the usual 3 in bits 12-14.
void expect_headers_well_formed(const Decoded &d)
{
    for (const SubBlock &sb : d.sub_blocks) {
        char where[64];
        std::snprintf(where, sizeof where, "header 0x%04x at offset %zu", sb.header, sb.offset);
        SCOPED_TRACE(where);
        EXPECT_EQ((sb.header >> 12) & 7, 3);
        if (sb.header & 0x8000)
            EXPECT_LT((sb.header & 0x0FFFu) + 3, 2 + PIECE);
        else
            EXPECT_EQ(sb.header, 0x3FFF);
    }
}

void expect_round_trip(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> stream = lznt1_compress(data.data(), data.size());
    size_t pieces = (data.size() + PIECE - 1) / PIECE;
    Decoded d;
    std::string why;
    ASSERT_TRUE(decode(stream, pieces * PIECE, d, &why)) << why;
    EXPECT_EQ(d.consumed, stream.size()) << "stream must end with its last sub-block";
    EXPECT_EQ(d.sub_blocks.size(), pieces);
    expect_headers_well_formed(d);
    std::vector<uint8_t> want = data;
    want.resize(pieces * PIECE, 0);
    EXPECT_TRUE(d.out == want) << "decoded bytes differ";
}

struct RoundTripCase {
    const char *name;
    std::vector<uint8_t> data;
};

TEST(Lznt1Compress, RoundTripsThroughIndependentDecoder)
{
    std::vector<uint8_t> ab;
    for (int i = 0; i < 9000; i++)
        ab.push_back(static_cast<uint8_t>("abc"[i % 3]));
    const RoundTripCase cases[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"two bytes", {0x41, 0x41}},
        {"three equal bytes", {7, 7, 7}},
        {"zeros 4095", std::vector<uint8_t>(4095, 0)},
        {"zeros 4096", std::vector<uint8_t>(4096, 0)},
        {"zeros 4097", std::vector<uint8_t>(4097, 0)},
        {"zeros 65536", std::vector<uint8_t>(65536, 0)},
        {"0xFF 65536", std::vector<uint8_t>(65536, 0xFF)},
        {"random 1", random_bytes(1, 1)},
        {"random 4095", random_bytes(4095, 2)},
        {"random 4096", random_bytes(4096, 3)},
        {"random 4097", random_bytes(4097, 4)},
        {"random 65536", random_bytes(65536, 5)},
        {"text 4095", text_bytes(4095, 6)},
        {"text 4097", text_bytes(4097, 7)},
        {"text 65536", text_bytes(65536, 8)},
        {"abc repeated, overlapping distance 3", ab},
        {"period 4000 across sub-blocks", periodic_bytes(65536, 4000, 9)},
        {"random then zeros then text",
         concat({random_bytes(5000, 10), std::vector<uint8_t>(7000, 0), text_bytes(9000, 11)})},
        {"random with short repeats",
         concat({random_bytes(2000, 12), random_bytes(2000, 12), random_bytes(100, 13),
                 random_bytes(2000, 12)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_round_trip(c.data);
    }
}

// Inputs stitched from runs, noise, text and copies of earlier parts at random offsets, so that
// matches start and end at every kind of place: overlapping runs, sub-block edges, the tail.
TEST(Lznt1Compress, RoundTripsMixedSegments)
{
    Rng r{77};
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> data;
        size_t target = 1 + r.next() % (3 * PIECE);
        while (data.size() < target) {
            size_t len = 1 + r.next() % 700;
            switch (r.next() % 4) {
            case 0:
                data.insert(data.end(), len, static_cast<uint8_t>(r.next() % 3));
                break;
            case 1: {
                std::vector<uint8_t> noise = random_bytes(len, r.next() | 1);
                data.insert(data.end(), noise.begin(), noise.end());
                break;
            }
            case 2: {
                std::vector<uint8_t> words = text_bytes(len, r.next() | 1);
                data.insert(data.end(), words.begin(), words.end());
                break;
            }
            default:
                if (!data.empty()) {
                    size_t from = r.next() % data.size();
                    for (size_t k = 0; k < len; k++)
                        data.push_back(data[from + k % (data.size() - from)]);
                }
            }
        }
        data.resize(target);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(target) + " bytes");
        expect_round_trip(data);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

// A back-reference made after p bytes with the largest distance (p) and the largest length its
// split allows, on both sides of every row boundary of the split table.
TEST(Lznt1Compress, UsesFullDistanceAndLengthAtEverySplitBoundary)
{
    const size_t boundaries[] = {1,   2,   15,  16,   17,   32,   33,   64,   65,   128,  129, 256,
                                 257, 512, 513, 1024, 1025, 2048, 2049, 3000, 4000, 4092};
    for (size_t p : boundaries) {
        SCOPED_TRACE("p = " + std::to_string(p));
        std::vector<uint8_t> data = marker_period_bytes(PIECE, p, 100 + p);
        expect_round_trip(data);
        Decoded d;
        std::string why;
        ASSERT_TRUE(decode(lznt1_compress(data.data(), data.size()), PIECE, d, &why)) << why;
        // Chance 3-byte repeats inside the random period may come earlier; the one at p counts.
        auto at_p = std::find_if(d.refs.begin(), d.refs.end(),
                                 [p](const BackRef &r) { return r.p == p; });
        ASSERT_NE(at_p, d.refs.end());
        const BackRef &r = *at_p;
        size_t max_len = (size_t{1} << table_length_bits(p)) + 2;
        EXPECT_EQ(r.p, p);
        EXPECT_EQ(r.dist, p);
        EXPECT_EQ(r.len, std::min(max_len, PIECE - p));
    }
}

TEST(Lznt1Compress, LongOverlappingMatchCoversWholeSubBlock)
{
    // One literal and one back-reference of distance 1 per sub-block.
    std::vector<uint8_t> data(3 * PIECE, 0x5A);
    std::vector<uint8_t> stream = lznt1_compress(data.data(), data.size());
    EXPECT_EQ(stream.size(), 3u * 6);
    Decoded d;
    std::string why;
    ASSERT_TRUE(decode(stream, data.size(), d, &why)) << why;
    ASSERT_EQ(d.refs.size(), 1u);
    EXPECT_EQ(d.refs[0].dist, 1u);
    EXPECT_EQ(d.refs[0].len, PIECE - 1);
    EXPECT_TRUE(d.out == data);
}

TEST(Lznt1Compress, StoresSubBlocksThatDoNotShrink)
{
    // random | text | random tail of 4000 bytes (a short piece still padded to 4096 when stored)
    // | random tail of 100 bytes (cheaper as literals than as a stored sub-block)
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        std::vector<bool> stored;
    } cases[] = {
        {"random, text, random",
         concat({random_bytes(PIECE, 20), text_bytes(PIECE, 21), random_bytes(PIECE, 22)}),
         {true, false, true}},
        {"short random tail stored", concat({text_bytes(PIECE, 23), random_bytes(4000, 24)}),
         {false, true}},
        {"tiny random tail compressed", concat({random_bytes(PIECE, 25), random_bytes(100, 26)}),
         {true, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream = lznt1_compress(c.data.data(), c.data.size());
        Decoded d;
        std::string why;
        ASSERT_TRUE(decode(stream, c.stored.size() * PIECE, d, &why)) << why;
        ASSERT_EQ(d.sub_blocks.size(), c.stored.size());
        for (size_t i = 0; i < c.stored.size(); i++)
            EXPECT_EQ(!(d.sub_blocks[i].header & 0x8000), c.stored[i]) << "sub-block " << i;
        std::vector<uint8_t> want = c.data;
        want.resize(c.stored.size() * PIECE, 0);
        EXPECT_TRUE(d.out == want);
    }
}

TEST(Lznt1Compress, SameInputGivesSameBytes)
{
    std::vector<uint8_t> a = concat({text_bytes(40000, 30), random_bytes(9000, 31)});
    std::vector<uint8_t> b = a;  // another address
    std::vector<uint8_t> first = lznt1_compress(a.data(), a.size());
    lznt1_compress(random_bytes(65536, 32).data(), 65536);  // nothing carries over between calls
    EXPECT_TRUE(first == lznt1_compress(b.data(), b.size()));
    EXPECT_TRUE(first == lznt1_compress(a.data(), a.size()));
}

// What a reader gets back from an encoded unit, by the run-list rules: nothing stored reads as
// zeros, all clusters stored read raw, fewer clusters are decoded.
std::vector<uint8_t> read_back(const EncodedUnit &u, uint32_t unit_size, uint32_t cluster_size)
{
    std::vector<uint8_t> out(unit_size, 0);
    EXPECT_EQ(u.bytes.size(), size_t{u.clusters} * cluster_size);
    if (u.clusters == 0)
        return out;
    if (u.clusters == unit_size / cluster_size) {
        std::memcpy(out.data(), u.bytes.data(), unit_size);
        return out;
    }
    std::vector<uint8_t> block = u.bytes;
    block.resize(unit_size, 0);  // the hole after the stored clusters reads as zeros
    Decoded d;
    std::string why;
    EXPECT_TRUE(decode(block, unit_size, d, &why)) << why;
    expect_headers_well_formed(d);
    return d.out;
}

TEST(Lznt1EncodeUnit, KindMatchesWhatTheRunListTellsTheReader)
{
    const uint32_t K4 = 4096;
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        uint32_t unit_size, cluster_size;
        UnitKind kind;
        uint32_t clusters;  // 0: only check it is below the unit's clusters
    } cases[] = {
        {"empty", {}, 16 * K4, K4, UnitKind::Sparse, 0},
        {"zeros", std::vector<uint8_t>(16 * K4, 0), 16 * K4, K4, UnitKind::Sparse, 0},
        {"zero tail unit", std::vector<uint8_t>(5000, 0), 16 * K4, K4, UnitKind::Sparse, 0},
        {"one byte", {1}, 16 * K4, K4, UnitKind::Compressed, 1},
        {"text", text_bytes(16 * K4, 40), 16 * K4, K4, UnitKind::Compressed, 0},
        {"text, 512-byte clusters", text_bytes(8192, 41), 8192, 512, UnitKind::Compressed, 0},
        {"random", random_bytes(16 * K4, 42), 16 * K4, K4, UnitKind::Stored, 16},
        // A stored tail unit still takes all its clusters: a hole after them would make the
        // reader decode raw bytes.
        {"random tail of 15 clusters", random_bytes(15 * K4, 43), 16 * K4, K4, UnitKind::Stored,
         16},
        // Two stored sub-blocks and a piece of literals fit in 3 of 16 clusters.
        {"random tail of 10000 bytes", random_bytes(10000, 44), 16 * K4, K4,
         UnitKind::Compressed, 3},
        {"random in a 2-cluster unit", random_bytes(8192, 45), 8192, K4, UnitKind::Stored, 2},
        {"mostly zeros, one byte set",
         concat({std::vector<uint8_t>(30000, 0), {9}, std::vector<uint8_t>(35535, 0)}), 16 * K4,
         K4, UnitKind::Compressed, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EncodedUnit u =
            lznt1_encode_unit(c.data.data(), c.data.size(), c.unit_size, c.cluster_size);
        EXPECT_EQ(u.kind, c.kind);
        uint32_t unit_clusters = c.unit_size / c.cluster_size;
        switch (c.kind) {
        case UnitKind::Sparse:
            EXPECT_EQ(u.clusters, 0u);
            break;
        case UnitKind::Stored:
            EXPECT_EQ(u.clusters, unit_clusters);
            break;
        case UnitKind::Compressed:
            EXPECT_GE(u.clusters, 1u);
            EXPECT_LT(u.clusters, unit_clusters);
            break;
        }
        if (c.clusters) {
            EXPECT_EQ(u.clusters, c.clusters);
        }
        std::vector<uint8_t> want = c.data;
        want.resize(c.unit_size, 0);
        EXPECT_TRUE(read_back(u, c.unit_size, c.cluster_size) == want) << "unit reads back wrong";
    }
}

// Compressed exactly when the stream, padded to clusters, leaves at least one cluster of the
// unit as a hole; found by growing a random prefix in front of zeros until the stream crosses
// the limit.
TEST(Lznt1EncodeUnit, CompressedOnlyWhenAClusterIsSaved)
{
    const uint32_t unit = 8192, cluster = 512, limit = unit - cluster;
    bool saw_last_fit = false, saw_first_miss = false;
    for (size_t k = 6000; k <= 8192; k += 1) {
        std::vector<uint8_t> data = random_bytes(unit, 50);
        std::fill(data.begin() + static_cast<ptrdiff_t>(k), data.end(), 0);
        size_t stream = lznt1_compress(data.data(), data.size()).size();
        EncodedUnit u = lznt1_encode_unit(data.data(), data.size(), unit, cluster);
        if (stream > limit - cluster && stream <= limit) {
            saw_last_fit = true;
            EXPECT_EQ(u.kind, UnitKind::Compressed) << "k = " << k;
            EXPECT_EQ(u.clusters, 15u) << "k = " << k;
            EXPECT_TRUE(std::all_of(u.bytes.begin() + static_cast<ptrdiff_t>(stream), u.bytes.end(),
                                    [](uint8_t b) { return b == 0; }));
        } else if (stream > limit && stream <= limit + cluster) {
            saw_first_miss = true;
            EXPECT_EQ(u.kind, UnitKind::Stored) << "k = " << k;
            EXPECT_EQ(u.clusters, 16u) << "k = " << k;
        }
        if (saw_last_fit && saw_first_miss)
            break;
    }
    EXPECT_TRUE(saw_last_fit);
    EXPECT_TRUE(saw_first_miss);
}

TEST(Lznt1EncodeUnit, RefusesBadGeometry)
{
    std::vector<uint8_t> data(65537, 1);
    const struct { size_t len; uint32_t unit, cluster; } bad[] = {
        {65537, 65536, 4096},  // more data than the unit holds
        {100, 65536, 0},       // no cluster size
        {100, 0, 4096},        // no unit
        {100, 65536, 3000},    // unit not whole clusters
        {100, 2048, 512},      // unit smaller than a sub-block
    };
    for (const auto &b : bad)
        EXPECT_THROW(lznt1_encode_unit(data.data(), b.len, b.unit, b.cluster),
                     std::invalid_argument)
            << b.len << " " << b.unit << " " << b.cluster;
}

}  // namespace
