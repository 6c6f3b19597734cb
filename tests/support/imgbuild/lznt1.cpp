// LZNT1 encoder for the image builder: greedy matching over a hash chain of recent positions,
// confined to the current 4096-byte sub-block as the format requires.
#include "imgbuild/lznt1.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ntfsbuild {

namespace {

constexpr size_t MIN_MATCH = 3;
// Header plus 4096 raw bytes: a compressed sub-block is only kept when it is smaller than this.
constexpr size_t STORED_SUB_BLOCK_BYTES = 2 + LZNT1_SUB_BLOCK_SIZE;
// Bits 12-14 of every header carry the value 3 in streams NTFS writes; readers ignore them.
constexpr uint16_t SUB_BLOCK_SIGNATURE = 0x3000;
constexpr uint16_t SUB_BLOCK_COMPRESSED = 0x8000;

constexpr unsigned HASH_BITS = 13;
constexpr uint32_t HASH_SIZE = 1u << HASH_BITS;
// Candidates looked at per position; bounds the cost on highly repetitive data, where chains
// hold every earlier position of the sub-block.
constexpr unsigned MAX_CHAIN_DEPTH = 16;
// Chain entries are 32-bit positions counted from a base; the base moves on before they wrap.
constexpr size_t MAX_TABLE_SPAN = 0x7FFF0000u;

// Number of length bits of a back-reference made after p bytes of the sub-block (1 <= p <= 4096):
// 12 while p - 1 fits in 4 bits, one less for every further bit of p - 1.
inline unsigned length_bits(uint32_t p)
{
    int width = std::bit_width(p - 1);
    return width > 4 ? 16 - static_cast<unsigned>(width) : 12;
}

inline uint32_t hash3(const uint8_t *p)
{
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16;
    return (v * 2654435761u) >> (32 - HASH_BITS);
}

// Length of the common prefix of a and b, at most max bytes. a may overlap b from below.
inline size_t common_prefix(const uint8_t *a, const uint8_t *b, size_t max)
{
    size_t n = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (n + 8 <= max) {
            uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y)
                return n + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
            n += 8;
        }
    }
    while (n < max && a[n] == b[n])
        n++;
    return n;
}

struct MatchTable {
    uint32_t head[HASH_SIZE];                // newest position + 1 per hash, 0 for none
    uint32_t prev[LZNT1_SUB_BLOCK_SIZE];     // by offset in the sub-block: older position + 1
};

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Appends one sub-block for the n (1..4096) bytes at src; pos is src's position in the table's
// numbering, so entries below it belong to earlier sub-blocks and are never used.
void compress_sub_block(const uint8_t *src, size_t n, uint32_t pos, MatchTable &t,
                        std::vector<uint8_t> &out)
{
    // Room for a sub-block that just failed to beat the stored form: at most one group's tag
    // and a token past it.
    uint8_t buf[STORED_SUB_BLOCK_BYTES + 4];
    size_t op = 2;
    size_t tag_pos = 0;
    unsigned tag_bit = 8;

    auto insert = [&](size_t i) {
        uint32_t h = hash3(src + i);
        t.prev[i] = t.head[h];
        t.head[h] = pos + static_cast<uint32_t>(i) + 1;
    };

    size_t i = 0;
    while (i < n && op < STORED_SUB_BLOCK_BYTES) {
        if (tag_bit == 8) {
            tag_pos = op++;
            buf[tag_pos] = 0;
            tag_bit = 0;
        }
        size_t best_len = 0;
        size_t best_dist = 0;
        if (i + MIN_MATCH <= n) {
            if (i > 0) {
                unsigned lbits = length_bits(static_cast<uint32_t>(i));
                size_t max_len = std::min(n - i, (size_t{1} << lbits) + 2);
                uint32_t cand = t.head[hash3(src + i)];
                for (unsigned depth = 0; cand > pos && depth < MAX_CHAIN_DEPTH; depth++) {
                    size_t c = cand - 1 - pos;
                    if (src[c + best_len] == src[i + best_len]) {
                        size_t l = common_prefix(src + c, src + i, max_len);
                        if (l > best_len) {
                            best_len = l;
                            best_dist = i - c;
                            if (l == max_len)
                                break;
                        }
                    }
                    cand = t.prev[c];
                }
            }
            insert(i);
        }
        if (best_len >= MIN_MATCH) {
            // Distance and length share one word; the split moves with the position.
            unsigned lbits = length_bits(static_cast<uint32_t>(i));
            uint16_t w = static_cast<uint16_t>(((best_dist - 1) << lbits) | (best_len - MIN_MATCH));
            put_le16(buf + op, w);
            op += 2;
            buf[tag_pos] |= static_cast<uint8_t>(1u << tag_bit);
            size_t end = i + best_len;
            size_t last_hashable = n >= MIN_MATCH ? n - MIN_MATCH : 0;
            for (size_t k = i + 1; k < end && k <= last_hashable; k++)
                insert(k);
            i = end;
        } else {
            buf[op++] = src[i++];
        }
        tag_bit++;
    }

    if (i == n && op < STORED_SUB_BLOCK_BYTES) {
        put_le16(buf, static_cast<uint16_t>(SUB_BLOCK_COMPRESSED | SUB_BLOCK_SIGNATURE | (op - 3)));
        out.insert(out.end(), buf, buf + op);
        return;
    }
    // Stored: always 4096 data bytes, since readers advance a whole sub-block past it.
    size_t at = out.size();
    out.resize(at + STORED_SUB_BLOCK_BYTES, 0);
    put_le16(out.data() + at, static_cast<uint16_t>(SUB_BLOCK_SIGNATURE | (LZNT1_SUB_BLOCK_SIZE - 1)));
    std::memcpy(out.data() + at + 2, src, n);
}

bool all_zero(const uint8_t *p, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0)
            return false;
    }
    for (; i < len; i++)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace

std::vector<uint8_t> lznt1_compress(const uint8_t *data, size_t len)
{
    std::vector<uint8_t> out;
    if (len == 0)
        return out;
    out.reserve(len / 2 + 64);
    auto table = std::make_unique<MatchTable>();
    std::memset(table->head, 0, sizeof(table->head));
    size_t base = 0;
    for (size_t start = 0; start < len; start += LZNT1_SUB_BLOCK_SIZE) {
        if (start - base > MAX_TABLE_SPAN) {
            std::memset(table->head, 0, sizeof(table->head));
            base = start;
        }
        size_t n = std::min<size_t>(LZNT1_SUB_BLOCK_SIZE, len - start);
        compress_sub_block(data + start, n, static_cast<uint32_t>(start - base), *table, out);
    }
    return out;
}

EncodedUnit lznt1_encode_unit(const uint8_t *data, size_t len, uint32_t unit_size,
                              uint32_t cluster_size)
{
    if (cluster_size == 0 || unit_size == 0 || unit_size % cluster_size != 0 ||
        unit_size % LZNT1_SUB_BLOCK_SIZE != 0 || len > unit_size)
        throw std::invalid_argument("lznt1_encode_unit: bad unit geometry or length");
    uint32_t unit_clusters = unit_size / cluster_size;

    if (all_zero(data, len))
        return {UnitKind::Sparse, {}, 0};

    std::vector<uint8_t> stream = lznt1_compress(data, len);
    uint64_t need = (stream.size() + cluster_size - 1) / cluster_size;
    if (need < unit_clusters) {
        stream.resize(static_cast<size_t>(need) * cluster_size, 0);
        return {UnitKind::Compressed, std::move(stream), static_cast<uint32_t>(need)};
    }
    std::vector<uint8_t> raw(unit_size, 0);
    std::memcpy(raw.data(), data, len);
    return {UnitKind::Stored, std::move(raw), unit_clusters};
}

}  // namespace ntfsbuild
