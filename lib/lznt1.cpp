// The LZNT1 decoders: the fast one every read uses and the plain one it is tested against. A
// compression block in, its decoded bytes out; nothing here knows of attributes or run lists.
#include "lznt1_internal.h"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "ntfs/bitops.h"
#include "ntfs/logging.h"

namespace {

// Every sub-block decodes to one piece of this many bytes of the block.
constexpr uint32_t SUB_BLOCK_SIZE = 4096;
constexpr uint16_t SUB_BLOCK_COMPRESSED = 0x8000;
// Header bits 0-11: the sub-block's length, header included, minus 3.
constexpr uint16_t SUB_BLOCK_LENGTH_MASK = 0x0FFF;
constexpr uint32_t SUB_BLOCK_LENGTH_BIAS = 3;
constexpr uint32_t SUB_BLOCK_HEADER_SIZE = 2;
// A sub-block whose header has fewer bytes than this left in the block is refused.
constexpr uint32_t SUB_BLOCK_MIN_INPUT = 6;

}  // namespace

// The reference decoder: one byte at a time, every check where the format puts it.
int ntfs_decompress_plain(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size)
{
	ntfs_log_trace("Entering, cb_size = 0x%x.\n", cb_size);
	uint32_t in = 0;
	uint32_t out = 0;
	for (;;) {
		ntfs_log_debug("Beginning sub-block at offset = 0x%x in the cb.\n", in);
		if (in == cb_size || out == dest_size)
			break;
		// A header word needs two bytes; one stray byte is a truncated header.
		if (cb_size - in < 2)
			goto fail;
		uint16_t header = le16_at(cb + in);
		if (header == 0)
			break;
		if (dest_size - out < SUB_BLOCK_SIZE || cb_size - in < SUB_BLOCK_MIN_INPUT)
			goto fail;
		uint32_t length = (header & SUB_BLOCK_LENGTH_MASK) + SUB_BLOCK_LENGTH_BIAS;
		if (length > cb_size - in)
			goto fail;
		uint32_t in_end = in + length;
		uint32_t out_start = out;
		uint32_t out_end = out + SUB_BLOCK_SIZE;
		if (!(header & SUB_BLOCK_COMPRESSED)) {
			ntfs_log_debug("Found uncompressed sub-block.\n");
			for (uint32_t i = in + SUB_BLOCK_HEADER_SIZE; i < in_end; i++)
				dest[out++] = cb[i];
			in = in_end;
			out = out_end;
			continue;
		}
		ntfs_log_debug("Found compressed sub-block.\n");
		in += SUB_BLOCK_HEADER_SIZE;
		for (;;) {
			if (in == in_end) {
				if (out < out_end) {
					ntfs_log_debug("Filling incomplete sub-block with zeroes.\n");
					while (out < out_end)
						dest[out++] = 0;
				}
				break;
			}
			uint8_t tag = cb[in++];
			for (int token = 0; token < 8 && in < in_end; token++, tag >>= 1) {
				if (!(tag & 1)) {
					if (out == out_end)
						goto fail;
					dest[out++] = cb[in++];
					continue;
				}
				uint32_t produced = out - out_start;
				if (produced == 0 || in_end - in < 2)
					goto fail;
				uint16_t word = le16_at(cb + in);
				in += 2;
				uint32_t n = produced - 1;
				uint32_t halvings = 0;
				while (n > 15) {
					n /= 2;
					halvings++;
				}
				uint32_t length_bits = 12 - halvings;
				uint32_t distance = (word >> length_bits) + 1u;
				uint32_t count = (word & ((1u << length_bits) - 1)) + 3u;
				if (distance > produced || count > out_end - out)
					goto fail;
				for (uint32_t i = 0; i < count; i++, out++)
					dest[out] = dest[out - distance];
			}
		}
	}
	ntfs_log_debug("Completed. Returning success (0).\n");
	return 0;
fail:
	ntfs_log_debug("Failed. Returning -EOVERFLOW.\n");
	errno = EOVERFLOW;
	return -1;
}

namespace {

// A compressed sub-block is decoded into a private buffer and then copied out: its
// back-references never reach outside it, so the fast paths may store whole words past the
// bytes a token produces. Only the bytes the plain decoder would have written are copied out,
// on failure too, so both decoders leave `dest` alike.
constexpr uint32_t SCRATCH_SLACK = 32;
// The fast token path reads a whole 8-byte word of literals before each reference and after
// the last token, at most the tag and eight references in; with this much input left at a tag
// byte, no read of its group can pass the sub-block's end.
constexpr ptrdiff_t GROUP_FAST_INPUT = 1 + 8 * 2 + 8;

template <size_t N>
inline void move_fixed(uint8_t *d, const uint8_t *s)
{
	uint8_t tmp[N];
	memcpy(tmp, s, N);
	memcpy(d, tmp, N);
}

// A back-reference into the scratch buffer: [d, d + length) gets the forward byte-by-byte copy
// from `distance` back; up to 15 bytes after it may be overwritten.
inline void copy_match(uint8_t *d, uint32_t distance, uint32_t length)
{
	const uint8_t *s = d - distance;
	if (distance >= 16) {
		// Every 16-byte move reads bytes at least 16 back, final by then. One move covers
		// most references: no branch on the length below 17.
		move_fixed<16>(d, s);
		for (uint32_t i = 16; i < length; i += 16)
			move_fixed<16>(d + i, s + i);
	} else if (distance >= 8) {
		// The second move reads bytes the first one stored.
		move_fixed<8>(d, s);
		move_fixed<8>(d + 8, s + 8);
		for (uint32_t i = 16; i < length; i += 8)
			move_fixed<8>(d + i, s + i);
	} else if (distance == 1) {
		uint64_t v = 0x0101010101010101ull * *s;
		for (uint32_t i = 0; i < length; i += 8)
			memcpy(d + i, &v, 8);
	} else {
		// Period 2 to 7: one 8-byte pattern stored at steps of whole periods.
		uint8_t pattern[8];
		for (uint32_t k = 0; k < 8; k++)
			pattern[k] = k < distance ? s[k] : pattern[k - distance];
		uint32_t step = 8 - 8 % distance;
		for (uint32_t i = 0; i < length; i += step)
			memcpy(d + i, pattern, 8);
	}
}

// Length bits of a back-reference made after `produced` bytes of the sub-block: 12 while
// produced - 1 fits in 4 bits, one fewer for every further bit. Masked so that produced 0 (always
// refused by the distance check) gives a defined shift.
inline uint32_t length_bits_for(uint32_t produced)
{
	return 16 - static_cast<uint32_t>(std::bit_width(((produced - 1) & 0xFFFu) | 15u));
}

// The fast path's back-reference at `in`: checked against the bytes produced and the room left,
// then copied. False for a malformed one, with *valid set.
struct fast_state {
	uint8_t *const buf;
	uint8_t *out;
	const uint8_t *in;
	// The length bits change only when the bytes produced pass a power of two: following them
	// here keeps the bit count off the chain from one reference to the next.
	uint32_t bound;
	uint32_t length_bits;
	// Where the last run of one repeated byte ended and that byte in all eight lanes: a run
	// continued by the next reference need not wait for the byte it just stored.
	const uint8_t *fill_end;
	uint64_t fill;
};

inline bool take_reference(fast_state &st, uint32_t *valid)
{
	uint32_t produced = static_cast<uint32_t>(st.out - st.buf);
	uint32_t word = le16_at(st.in);
	st.in += 2;
	while (produced > st.bound) {
		st.bound <<= 1;
		st.length_bits--;
	}
	uint32_t distance = (word >> st.length_bits) + 1u;
	uint32_t length = (word & ((1u << st.length_bits) - 1)) + 3u;
	if (distance > produced || length > SUB_BLOCK_SIZE - produced) {
		*valid = produced;
		return false;
	}
	if (distance == 1) {
		uint64_t v = st.out == st.fill_end ? st.fill : 0x0101010101010101ull * st.out[-1];
		// Three words cover every reference made after the first 2048 bytes (at most 18
		// bytes long); the scratch slack takes what they store past a shorter one.
		memcpy(st.out, &v, 8);
		memcpy(st.out + 8, &v, 8);
		memcpy(st.out + 16, &v, 8);
		if (length > 24) {
			for (uint32_t i = 24; i < length; i += 8)
				memcpy(st.out + i, &v, 8);
		}
		st.out += length;
		st.fill_end = st.out;
		st.fill = v;
		return true;
	}
	copy_match(st.out, distance, length);
	st.out += length;
	return true;
}

// Decodes the tokens of one compressed sub-block, input [in, in_end), into buf (4096 bytes plus
// SCRATCH_SLACK). Returns the bytes produced, or -1 for a malformed token with *valid set to the
// bytes before it. Forced inline: with two decoder instances the compiler would otherwise make
// it a call of its own, some 3% slower on compressed text (bench-peers d).
__attribute__((always_inline)) inline int32_t decode_tokens(uint8_t *buf, const uint8_t *in, const uint8_t *in_end,
                             uint32_t *valid)
{
	fast_state st = {buf, buf, in, 16, 12, nullptr, 0};
	uint8_t *const out_end = buf + SUB_BLOCK_SIZE;
	while (in_end - st.in >= GROUP_FAST_INPUT) {
		unsigned tag = *st.in++;
		// Eight references, the usual group of compressible text.
		if (tag == 0xFF) {
			for (int k = 0; k < 8; k++)
				if (!take_reference(st, valid))
					return -1;
			continue;
		}
		// Bit 8 marks the end of the group: the trailing zero count is then the number of
		// literals before the next reference or the group's end.
		unsigned bits = tag | 0x100u;
		for (;;) {
			unsigned literals = static_cast<unsigned>(std::countr_zero(bits));
			move_fixed<8>(st.out, st.in);
			if (literals > static_cast<size_t>(out_end - st.out)) {
				*valid = SUB_BLOCK_SIZE;  // the literals that fit were produced
				return -1;
			}
			st.out += literals;
			st.in += literals;
			bits >>= literals;
			if (bits == 1)
				break;
			bits >>= 1;
			if (!take_reference(st, valid))
				return -1;
		}
	}
	uint8_t *out = st.out;
	in = st.in;
	// The last few bytes: token by token, with the input checked before each.
	while (in < in_end) {
		unsigned tag = *in++;
		for (int token = 0; token < 8 && in < in_end; token++, tag >>= 1) {
			uint32_t produced = static_cast<uint32_t>(out - buf);
			if (!(tag & 1)) {
				if (out == out_end) {
					*valid = produced;
					return -1;
				}
				*out++ = *in++;
				continue;
			}
			if (in_end - in < 2) {
				*valid = produced;
				return -1;
			}
			uint32_t word = le16_at(in);
			in += 2;
			uint32_t length_bits = length_bits_for(produced);
			uint32_t distance = (word >> length_bits) + 1u;
			uint32_t length = (word & ((1u << length_bits) - 1)) + 3u;
			if (distance > produced || length > static_cast<uint32_t>(out_end - out)) {
				*valid = produced;
				return -1;
			}
			copy_match(out, distance, length);
			out += length;
		}
	}
	return static_cast<int32_t>(out - buf);
}

// The fast decoder of ntfs_decompress and of the decode workers. Its records carry the public
// name, whichever road makes them; the silent instance makes none, so that a worker thread never
// reaches the log facility.
#define DECODER_LOG(LEVEL, ...)                                                                \
	do {                                                                                   \
		if constexpr (Logs)                                                            \
			ntfs_log_write("ntfs_decompress", __FILE__, __LINE__, LEVEL, nullptr,  \
			               __VA_ARGS__);                                           \
	} while (0)

// Never reads outside cb[0, cb_size) nor writes outside dest[0, dest_size). Kept: output the
// stream does not cover (after a zero header, or past a short stored sub-block) is left as it
// was, and a failure leaves dest as the plain decoder does. Cleared: that output is cleared, so
// dest need not be cleared first, and after a failure dest holds nothing of use; a compressed
// sub-block with room for the slack after it is decoded straight into dest (what the slack
// overwrites belongs to the next sub-block, which is always written over after a success).
template <bool Logs>
int decode(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size,
           decompress_fill fill)
{
	const bool cleared = fill == decompress_fill::cleared;
	alignas(16) uint8_t scratch[SUB_BLOCK_SIZE + SCRATCH_SLACK];
	DECODER_LOG(LOG_LEVEL_TRACE, "Entering, cb_size = 0x%x.\n", cb_size);
	uint32_t in = 0;
	uint32_t out = 0;
	for (;;) {
		DECODER_LOG(LOG_LEVEL_DEBUG, "Beginning sub-block at offset = 0x%x in the cb.\n", in);
		if (in == cb_size || out == dest_size)
			break;
		// A header word needs two bytes; one stray byte is a truncated header.
		if (cb_size - in < 2)
			goto fail;
		uint16_t header = le16_at(cb + in);
		if (header == 0)
			break;
		if (dest_size - out < SUB_BLOCK_SIZE || cb_size - in < SUB_BLOCK_MIN_INPUT)
			goto fail;
		uint32_t length = (header & SUB_BLOCK_LENGTH_MASK) + SUB_BLOCK_LENGTH_BIAS;
		if (length > cb_size - in)
			goto fail;
		if (!(header & SUB_BLOCK_COMPRESSED)) {
			DECODER_LOG(LOG_LEVEL_DEBUG, "Found uncompressed sub-block.\n");
			uint32_t stored = length - SUB_BLOCK_HEADER_SIZE;
			memcpy(dest + out, cb + in + SUB_BLOCK_HEADER_SIZE, stored);
			if (cleared && stored < SUB_BLOCK_SIZE)
				memset(dest + out + stored, 0, SUB_BLOCK_SIZE - stored);
			in += length;
			out += SUB_BLOCK_SIZE;
			continue;
		}
		DECODER_LOG(LOG_LEVEL_DEBUG, "Found compressed sub-block.\n");
		bool direct = cleared && dest_size - out >= SUB_BLOCK_SIZE + SCRATCH_SLACK;
		uint8_t *buf = direct ? dest + out : scratch;
		uint32_t valid = 0;
		int32_t produced = decode_tokens(buf, cb + in + SUB_BLOCK_HEADER_SIZE,
		                                 cb + in + length, &valid);
		if (produced < 0) {
			if (!direct)
				memcpy(dest + out, scratch, valid);
			goto fail;
		}
		if (!direct)
			memcpy(dest + out, scratch, static_cast<uint32_t>(produced));
		if (static_cast<uint32_t>(produced) < SUB_BLOCK_SIZE) {
			DECODER_LOG(LOG_LEVEL_DEBUG, "Filling incomplete sub-block with zeroes.\n");
			memset(dest + out + produced, 0, SUB_BLOCK_SIZE - static_cast<uint32_t>(produced));
		}
		in += length;
		out += SUB_BLOCK_SIZE;
	}
	if (cleared)
		memset(dest + out, 0, dest_size - out);
	DECODER_LOG(LOG_LEVEL_DEBUG, "Completed. Returning success (0).\n");
	return 0;
fail:
	DECODER_LOG(LOG_LEVEL_DEBUG, "Failed. Returning -EOVERFLOW.\n");
	errno = EOVERFLOW;
	return -1;
}

}  // namespace

int ntfs_decompress(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size,
                    decompress_fill fill)
{
	return decode<true>(dest, dest_size, cb, cb_size, fill);
}

int ntfs_decompress_silent(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size)
{
	return decode<false>(dest, dest_size, cb, cb_size, decompress_fill::cleared);
}

int ntfs_decompress(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size)
{
	return ntfs_decompress(dest, dest_size, cb, cb_size, decompress_fill::kept);
}
