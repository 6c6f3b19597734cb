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

// The shortest back-reference the format has.
constexpr size_t MIN_MATCH = 3;
// Matches are looked up by their first 4 bytes: far fewer false candidates than with 3-byte
// keys, for about 4% more output on text (a 3-byte match saves less than a byte).
constexpr size_t KEY_BYTES = 4;
// Header plus 4096 raw bytes: a compressed sub-block is only kept when it is smaller than this.
constexpr size_t STORED_SUB_BLOCK_BYTES = 2 + LZNT1_SUB_BLOCK_SIZE;
// Bits 12-14 of every header carry the value 3 in streams NTFS writes; readers ignore them.
constexpr uint16_t SUB_BLOCK_SIGNATURE = 0x3000;
constexpr uint16_t SUB_BLOCK_COMPRESSED = 0x8000;

constexpr unsigned HASH_BITS = 12;
constexpr uint32_t HASH_SIZE = 1u << HASH_BITS;
// Candidates looked at per position; bounds the cost on repetitive data, where chains hold
// many earlier positions of the sub-block. Going to 4 saves 4% of the output on text and costs
// a quarter of the speed.
constexpr unsigned MAX_CHAIN_DEPTH = 2;
// Of the positions a match covers only the last few are entered in the chains, the ones the
// next match most likely continues from: much faster on text for under 1% more output.
constexpr size_t MATCH_TAIL_KEYS = 2;
// After 2^SKIP_SHIFT positions in a row without a match, the search looks only at every second,
// third, ... position, so incompressible data costs little more than a copy; it is back to
// every position after the next match.
constexpr unsigned SKIP_SHIFT = 5;

// Number of length bits of a back-reference made after p bytes of the sub-block (1 <= p <= 4096):
// 12 while p - 1 fits in 4 bits, one less for every further bit of p - 1.
inline unsigned length_bits(uint32_t p)
{
    int width = std::bit_width(p - 1);
    return width > 4 ? 16 - static_cast<unsigned>(width) : 12;
}

// Little-endian whatever the host, so that the hash, and with it the output, is the same on
// every host; compilers turn this into one load.
inline uint32_t load_key(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t hash_key(uint32_t key)
{
    return (key * 2654435761u) >> (32 - HASH_BITS);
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

// Hash chains of one sub-block; positions are offsets in it plus 1, 0 for none.
struct MatchTable {
    uint16_t head[HASH_SIZE];
    uint16_t prev[LZNT1_SUB_BLOCK_SIZE];
};

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes the tokens for the n bytes at src into buf (header left out) and returns the
// sub-block's size, or STORED_SUB_BLOCK_BYTES or more once it is clear that storing is smaller.
size_t encode_tokens(const uint8_t *src, size_t n, MatchTable &t, uint8_t *buf)
{
    std::memset(t.head, 0, sizeof(t.head));
    size_t op = 2;
    size_t tag_pos = 0;
    unsigned tag_bit = 8;
    unsigned misses = 0;
    // Positions from here on have fewer than KEY_BYTES bytes left and are never looked up.
    const size_t key_end = n >= KEY_BYTES ? n - KEY_BYTES + 1 : 0;

    auto insert = [&](size_t k, uint32_t h) {
        t.prev[k] = t.head[h];
        t.head[h] = static_cast<uint16_t>(k + 1);
    };

    size_t i = 0;
    while (i < n) {
        if (op >= STORED_SUB_BLOCK_BYTES)
            return op;
        if (tag_bit == 8) {
            tag_pos = op++;
            buf[tag_pos] = 0;
            tag_bit = 0;
        }
        size_t best_len = 0;
        size_t best_dist = 0;
        unsigned lbits = 0;
        if (i < key_end) {
            uint32_t key = load_key(src + i);
            uint32_t h = hash_key(key);
            if (i > 0) {
                lbits = length_bits(static_cast<uint32_t>(i));
                size_t max_len = std::min(n - i, (size_t{1} << lbits) + 2);
                uint32_t cand = t.head[h];
                for (unsigned depth = 0; cand != 0 && depth < MAX_CHAIN_DEPTH; depth++) {
                    size_t c = cand - 1;
                    cand = t.prev[c];
                    if (src[c + best_len] != src[i + best_len] || load_key(src + c) != key)
                        continue;
                    size_t l = KEY_BYTES + common_prefix(src + c + KEY_BYTES, src + i + KEY_BYTES,
                                                         max_len - KEY_BYTES);
                    if (l > best_len) {
                        best_len = l;
                        best_dist = i - c;
                        if (l == max_len)
                            break;
                    }
                }
            }
            insert(i, h);
        }
        if (best_len >= MIN_MATCH) {
            // Distance and length share one word; the split moves with the position.
            uint16_t w = static_cast<uint16_t>(((best_dist - 1) << lbits) | (best_len - MIN_MATCH));
            put_le16(buf + op, w);
            op += 2;
            buf[tag_pos] |= static_cast<uint8_t>(1u << tag_bit);
            tag_bit++;
            size_t end = std::min(i + best_len, key_end);
            size_t k = end > i + 1 + MATCH_TAIL_KEYS ? end - MATCH_TAIL_KEYS : i + 1;
            for (; k < end; k++)
                insert(k, hash_key(load_key(src + k)));
            i += best_len;
            misses = 0;
            continue;
        }
        // Literals: one, or a run of them when matches have been scarce.
        size_t run = std::min<size_t>(1 + (misses++ >> SKIP_SHIFT), n - i);
        for (;;) {
            size_t cnt = std::min<size_t>({run, 8 - size_t{tag_bit}, STORED_SUB_BLOCK_BYTES - op});
            for (size_t k = 0; k < cnt; k++)
                buf[op + k] = src[i + k];
            op += cnt;
            i += cnt;
            tag_bit += static_cast<unsigned>(cnt);
            run -= cnt;
            if (run == 0 || op >= STORED_SUB_BLOCK_BYTES)
                break;
            tag_pos = op++;  // the run goes on in a new group
            buf[tag_pos] = 0;
            tag_bit = 0;
        }
    }
    return op;
}

// Appends one sub-block for the n (1..4096) bytes at src.
void compress_sub_block(const uint8_t *src, size_t n, MatchTable &t, std::vector<uint8_t> &out)
{
    // Tokens stop once the stored size is reached; the last one (a tag byte and a
    // back-reference) can end 2 bytes past it.
    uint8_t buf[STORED_SUB_BLOCK_BYTES + 3];
    size_t size = encode_tokens(src, n, t, buf);
    if (size < STORED_SUB_BLOCK_BYTES) {
        put_le16(buf, static_cast<uint16_t>(SUB_BLOCK_COMPRESSED | SUB_BLOCK_SIGNATURE |
                                            (size - 3)));
        out.insert(out.end(), buf, buf + size);
        return;
    }
    // Stored: always 4096 data bytes, since readers advance a whole sub-block past it.
    size_t at = out.size();
    out.resize(at + STORED_SUB_BLOCK_BYTES, 0);
    put_le16(out.data() + at,
             static_cast<uint16_t>(SUB_BLOCK_SIGNATURE | (LZNT1_SUB_BLOCK_SIZE - 1)));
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
    for (size_t start = 0; start < len; start += LZNT1_SUB_BLOCK_SIZE) {
        size_t n = std::min<size_t>(LZNT1_SUB_BLOCK_SIZE, len - start);
        compress_sub_block(data + start, n, *table, out);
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
