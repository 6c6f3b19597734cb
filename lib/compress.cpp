// Compressed attributes: the LZNT1 decoder (a fast one, and the plain one it is tested against)
// and the reader of compressed unnamed $DATA, which classifies each compression block from the
// run list, reads its stored clusters raw through the attribute read and decodes it.
#include "ntfs/compress.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "compress_internal.h"
#include "ntfs/attrib.h"
#include "ntfs/bitops.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"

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
// Input one tag byte with its eight tokens can take at most: the tag and eight references.
constexpr ptrdiff_t GROUP_MAX_INPUT = 1 + 8 * 2;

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
// bytes before it.
inline int32_t decode_tokens(uint8_t *buf, const uint8_t *in, const uint8_t *in_end,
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

}  // namespace

// Never reads outside cb[0, cb_size) nor writes outside dest[0, dest_size). Kept: output the
// stream does not cover (after a zero header, or past a short stored sub-block) is left as it
// was, and a failure leaves dest as the plain decoder does. Cleared: that output is cleared, so
// dest need not be cleared first, and after a failure dest holds nothing of use; a compressed
// sub-block with room for the slack after it is decoded straight into dest (what the slack
// overwrites belongs to the next sub-block, which is always written over after a success).
// Both under this one name: the log records name the function.
int ntfs_decompress(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size,
                    decompress_fill fill)
{
	const bool cleared = fill == decompress_fill::cleared;
	alignas(16) uint8_t scratch[SUB_BLOCK_SIZE + SCRATCH_SLACK];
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
		if (!(header & SUB_BLOCK_COMPRESSED)) {
			ntfs_log_debug("Found uncompressed sub-block.\n");
			uint32_t stored = length - SUB_BLOCK_HEADER_SIZE;
			memcpy(dest + out, cb + in + SUB_BLOCK_HEADER_SIZE, stored);
			if (cleared && stored < SUB_BLOCK_SIZE)
				memset(dest + out + stored, 0, SUB_BLOCK_SIZE - stored);
			in += length;
			out += SUB_BLOCK_SIZE;
			continue;
		}
		ntfs_log_debug("Found compressed sub-block.\n");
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
			ntfs_log_debug("Filling incomplete sub-block with zeroes.\n");
			memset(dest + out + produced, 0, SUB_BLOCK_SIZE - static_cast<uint32_t>(produced));
		}
		in += length;
		out += SUB_BLOCK_SIZE;
	}
	if (cleared)
		memset(dest + out, 0, dest_size - out);
	ntfs_log_debug("Completed. Returning success (0).\n");
	return 0;
fail:
	ntfs_log_debug("Failed. Returning -EOVERFLOW.\n");
	errno = EOVERFLOW;
	return -1;
}

int ntfs_decompress(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size)
{
	return ntfs_decompress(dest, dest_size, cb, cb_size, decompress_fill::kept);
}

namespace {

// A block larger than this is refused rather than allocated twice over: 128 clusters of 64 KiB,
// beyond anything a compressing writer produces.
constexpr uint32_t MAX_COMPRESSION_BLOCK_SIZE = 8u << 20;


// For the duration of a raw read the attribute looks plain to the attribute read: the
// compressed bit is cleared (so the read is not handed back here) and, when widened, both sizes
// reach the allocation (so a block reads whole, past the data and the initialized part). Put
// back when the guard goes, on every path.
class raw_read_guard {
public:
	raw_read_guard(ntfs_attr *na, bool widen)
	    : na_(na), compressed_(na->ni->flags & FILE_ATTRIBUTE_COMPRESSED),
	      data_size_(na->data_size), initialized_size_(na->initialized_size)
	{
		na->ni->flags &= ~FILE_ATTRIBUTE_COMPRESSED;
		if (widen) {
			na->data_size = na->allocated_size;
			na->initialized_size = na->allocated_size;
		}
	}
	~raw_read_guard()
	{
		na_->ni->flags |= compressed_;
		na_->data_size = data_size_;
		na_->initialized_size = initialized_size_;
	}
	raw_read_guard(const raw_read_guard &) = delete;
	raw_read_guard &operator=(const raw_read_guard &) = delete;

private:
	ntfs_attr *na_;
	uint32_t compressed_;
	int64_t data_size_;
	int64_t initialized_size_;
};

struct raw_result {
	int64_t got;  // bytes placed
	int err;      // 0, or the errno of the read that failed
};

// Reads n stored bytes from byte pos of the attribute into b, going on after short reads. A
// read that places nothing (a damaged allocated size can end inside a block) ends the loop with
// the bytes placed so far; a failing one ends it with its errno.
raw_result raw_read(ntfs_attr *na, int64_t pos, int64_t n, uint8_t *b)
{
	raw_read_guard guard(na, true);
	raw_result r = {0, 0};
	while (r.got < n) {
		int64_t br = ntfs_attr_pread(na, pos + r.got, n - r.got, b + r.got);
		if (br < 0) {
			r.err = errno;
			break;
		}
		if (br == 0)
			break;
		r.got += br;
	}
	return r;
}

enum class block_kind { failed, sparse, uncompressed, compressed };

// Clusters of run rl from v to its end; 0 when the run does not hold v.
int64_t clusters_from(const runlist_element *rl, VCN v)
{
	int64_t into;
	int64_t left;
	if (__builtin_sub_overflow(v, rl->vcn, &into) || into < 0 ||
	    __builtin_sub_overflow(rl->length, into, &left) || left < 0)
		return 0;
	return left;
}

// How the block starting at VCN v is stored, told by the run list alone: a hole at its first
// cluster is sparse, allocated runs over all its clusters are uncompressed, allocated clusters
// followed by a hole (or by a run list that cannot be followed) are compressed.
block_kind classify_block(ntfs_attr *na, VCN v, runlist_element **first)
{
	runlist_element *rl = ntfs_attr_find_vcn(na, v);
	*first = rl;
	if (!rl || rl->lcn < LCN_HOLE)
		return block_kind::failed;
	if (rl->lcn == LCN_HOLE)
		return block_kind::sparse;
	int64_t left = static_cast<int64_t>(na->compression_block_clusters) - clusters_from(rl, v);
	// rl has a length, so it is not the terminator and rl[1] exists.
	runlist_element *e = rl + 1;
	while (left > 0) {
		int64_t n;
		if (e->lcn < LCN_HOLE || e->length == 0) {
			// Not mapped yet, or the end of what is mapped: ask for the run holding it (a
			// mapping may move the list, so the walk goes on from what the lookup returns).
			VCN x = e->vcn;
			runlist_element *r = ntfs_attr_find_vcn(na, x);
			// The lookup may have mapped: the run of v is found again when needed.
			*first = nullptr;
			if (!r || r->lcn < LCN_HOLE || r->length == 0)
				return block_kind::compressed;
			e = r;
			n = r->vcn < x ? clusters_from(r, x) : r->length;
		} else {
			n = e->length;
		}
		// A hole inside the block, however reached, makes it compressed; so does a run that
		// adds no clusters, which no sound run list has.
		if (e->lcn == LCN_HOLE || n <= 0)
			return block_kind::compressed;
		if (n >= left)
			return block_kind::uncompressed;
		left -= n;
		e++;
	}
	return block_kind::uncompressed;
}

// Geometry the block loop relies on: a power-of-two block of whole clusters, its size, bit
// count and cluster count agreeing, and small enough to allocate.
bool compression_geometry_sound(const ntfs_attr *na, uint8_t cluster_size_bits)
{
	uint32_t size = na->compression_block_size;
	return std::has_single_bit(size) && size <= MAX_COMPRESSION_BLOCK_SIZE &&
	       na->compression_block_size_bits < 32 &&
	       (1u << na->compression_block_size_bits) == size && cluster_size_bits < 32 &&
	       (size >> cluster_size_bits) << cluster_size_bits == size &&
	       (size >> cluster_size_bits) == na->compression_block_clusters;
}

// Runs of one block that a cached decoding may stand for; a block in more pieces is decoded
// every time.
constexpr uint32_t MAX_CACHED_RUNS = 16;
// Device reads into the block buffer avoid the bounce road when it is sector-aligned.
constexpr size_t BLOCK_BUFFER_ALIGNMENT = 4096;

uint8_t *align_up(void *raw)
{
	uintptr_t at = reinterpret_cast<uintptr_t>(raw);
	return reinterpret_cast<uint8_t *>((at + BLOCK_BUFFER_ALIGNMENT - 1) &
	                                   ~static_cast<uintptr_t>(BLOCK_BUFFER_ALIGNMENT - 1));
}

}  // namespace

namespace {

// Compressed blocks of one read decoded side by side. Only a read that may not map (see
// ntfs_attr::defer_mapping) batches its blocks: its caller takes it as a trial, which any
// message or shortfall sends back to reads that go block by block, so reading the stored bytes
// of later blocks before an earlier one is known to decode changes nothing that is kept. The
// decoder logs at debug and trace levels only, and batches are made with both off, so a worker
// never logs.
constexpr uint32_t BATCH_BYTES = 1u << 20;  // stored bytes held for one batch
constexpr unsigned MAX_DECODE_WORKERS = 3;   // besides the reading thread
constexpr uint32_t MAX_BATCH_SLOTS = 16;

struct decode_job {
	uint8_t *dest;     // cb_size bytes: the caller's buffer for a whole block, else slot_dest
	uint8_t *cb;       // the block's stored bytes
	uint8_t *slot_dest;
	uint8_t *out;      // where the block's n bytes from ofs go in the caller's buffer
	int64_t ofs, n;
	int64_t total_before;  // bytes the read had placed before this block
	bool keyed;
	VCN vcn;
	uint32_t nr_runs;
	runlist_element runs[MAX_CACHED_RUNS];
	bool ok;
};

// Threads that decode the jobs of a batch as the reading thread hands them over, the reader
// taking what is left when it has read the last; joined when the attribute goes. Batches and
// jobs follow one another closely while a file is read, so a thread waits for the next (and
// the reader for the last job) spinning a little before it sleeps.
class decode_pool {
public:
	~decode_pool()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			stop_.store(true);
		}
		wake_.notify_all();
		for (std::thread &t : threads_)
			t.join();
	}
	// As many workers as can be had, up to want; none is no error (the reader decodes alone).
	void start(unsigned want)
	{
		try {
			while (threads_.size() < want)
				threads_.emplace_back(&decode_pool::work, this);
		} catch (...) {
		}
	}
	size_t workers() const { return threads_.size(); }
	// A new batch of jobs in jobs[], blocks of size bytes; none handed over yet.
	void begin(decode_job *jobs, uint32_t size)
	{
		jobs_ = jobs;
		size_ = size;
		next_.store(0, std::memory_order_relaxed);
		ready_.store(0, std::memory_order_relaxed);
		closed_.store(false, std::memory_order_relaxed);
		busy_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
		std::lock_guard<std::mutex> lock(m_);
		generation_.fetch_add(1, std::memory_order_release);
		notify_locked();
	}
	// jobs[ready] is filled in: it may be decoded.
	void hand_over()
	{
		ready_.fetch_add(1, std::memory_order_release);
		std::lock_guard<std::mutex> lock(m_);
		notify_locked();
	}
	// No more jobs: decodes what no worker has taken and returns when all are done.
	void finish()
	{
		{
			std::lock_guard<std::mutex> lock(m_);
			closed_.store(true, std::memory_order_release);
			notify_locked();
		}
		while (decode_one()) {
		}
		auto done = [this] { return busy_.load(std::memory_order_acquire) == 0; };
		if (spin(done))
			return;
		std::unique_lock<std::mutex> lock(m_);
		reader_sleeps_ = true;
		done_.wait(lock, done);
		reader_sleeps_ = false;
	}

private:
	static constexpr std::chrono::microseconds SPIN_TIME{200};

	// Whether ready() came true within SPIN_TIME.
	template <class F> static bool spin(F ready)
	{
		auto until = std::chrono::steady_clock::now() + SPIN_TIME;
		for (;;) {
			if (ready())
				return true;
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::yield();
		}
	}
	void notify_locked()
	{
		if (sleepers_)
			wake_.notify_all();
	}
	// Takes one job handed over and not taken yet and decodes it; false when there is none.
	bool decode_one()
	{
		uint32_t i = next_.load(std::memory_order_relaxed);
		do {
			if (i >= ready_.load(std::memory_order_acquire))
				return false;
		} while (!next_.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel));
		decode_job &j = jobs_[i];
		j.ok = !ntfs_decompress(j.dest, size_, j.cb, size_, decompress_fill::cleared);
		return true;
	}
	bool job_waiting() const
	{
		return next_.load(std::memory_order_acquire) < ready_.load(std::memory_order_acquire);
	}
	// Sleeps until ready() holds, after spinning a little.
	template <class F> void wait_for(F ready)
	{
		if (spin(ready))
			return;
		std::unique_lock<std::mutex> lock(m_);
		sleepers_++;
		wake_.wait(lock, ready);
		sleepers_--;
	}
	void work()
	{
		uint64_t seen = 0;
		for (;;) {
			wait_for([&] {
				return stop_.load(std::memory_order_acquire) ||
				       generation_.load(std::memory_order_acquire) != seen;
			});
			if (stop_.load(std::memory_order_acquire))
				return;
			seen = generation_.load(std::memory_order_acquire);
			// Until the batch is closed and every job taken.
			for (;;) {
				if (decode_one())
					continue;
				if (closed_.load(std::memory_order_acquire) && !job_waiting())
					break;
				wait_for([this] {
					return job_waiting() || closed_.load(std::memory_order_acquire);
				});
			}
			if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
				std::lock_guard<std::mutex> lock(m_);
				if (reader_sleeps_)
					done_.notify_one();
			}
		}
	}
	std::mutex m_;
	std::condition_variable wake_, done_;
	std::vector<std::thread> threads_;
	// Set by begin before the generation moves on, read by the workers only after it has; a new
	// batch begins only when every worker is done with the last one.
	decode_job *jobs_ = nullptr;
	uint32_t size_ = 0;
	std::atomic<uint32_t> next_{0};   // jobs taken
	std::atomic<uint32_t> ready_{0};  // jobs handed over
	std::atomic<bool> closed_{false};
	std::atomic<unsigned> busy_{0};   // workers not yet done with this batch
	std::atomic<uint64_t> generation_{0};
	std::atomic<bool> stop_{false};
	int sleepers_ = 0;            // under m_
	bool reader_sleeps_ = false;  // under m_
};

// The stored and decoded bytes of the blocks of one batch, and the pool that decodes them.
struct decode_batch {
	~decode_batch()
	{
		delete pool;
		free(raw);
	}
	uint32_t size = 0;   // cb_size of the blocks
	uint32_t slots = 0;  // blocks a batch holds
	uint32_t queued = 0;
	bool open = false;  // begun on the pool and not finished
	void *raw = nullptr;
	// slots stored blocks, then two decoded ones for the blocks of a read that it wants only
	// part of (its first and its last); whole blocks are decoded into the caller's buffer.
	uint8_t *buffers = nullptr;
	decode_pool *pool = nullptr;
	decode_job jobs[MAX_BATCH_SLOTS];
};

}  // namespace

// The block buffers of an open compressed attribute and its last decoded block. The decoding
// is reused only for the same block read through the same runs: the stored bytes are then the
// same, and so is what the decoder makes of them.
struct ntfs_compression_cache {
	uint32_t size;      // bytes of cb and dest
	void *cb_raw;
	void *dest_raw;
	uint8_t *cb;        // the stored bytes of one block
	uint8_t *dest;      // its decoded contents
	bool valid;         // dest holds the decoded block keyed below
	VCN vcn;            // the block's first VCN
	int64_t allocated_size;
	uint8_t cluster_size_bits;
	uint32_t nr_runs;
	runlist_element runs[MAX_CACHED_RUNS];
	decode_batch *batch;  // made on the first read that batches; NULL until then
};

void ntfs_compression_cache_free(ntfs_attr *na)
{
	ntfs_compression_cache *c = na->cb_cache;
	if (!c)
		return;
	delete c->batch;
	free(c->cb_raw);
	free(c->dest_raw);
	free(c);
	na->cb_cache = nullptr;
}

namespace {

// The attribute's buffers for blocks of size bytes, allocated on first use; NULL with ENOMEM.
ntfs_compression_cache *block_buffers(ntfs_attr *na, uint32_t size)
{
	if (na->cb_cache && na->cb_cache->size == size)
		return na->cb_cache;
	ntfs_compression_cache_free(na);
	auto *c = static_cast<ntfs_compression_cache *>(calloc(1, sizeof(ntfs_compression_cache)));
	if (!c) {
		errno = ENOMEM;
		return nullptr;
	}
	c->cb_raw = malloc(size + BLOCK_BUFFER_ALIGNMENT - 1);
	c->dest_raw = malloc(size + BLOCK_BUFFER_ALIGNMENT - 1);
	if (!c->cb_raw || !c->dest_raw) {
		free(c->cb_raw);
		free(c->dest_raw);
		free(c);
		errno = ENOMEM;
		return nullptr;
	}
	c->size = size;
	c->cb = align_up(c->cb_raw);
	c->dest = align_up(c->dest_raw);
	na->cb_cache = c;
	return c;
}

// The runs that hold the clusters of the block at VCN v, from first (the run holding v), all
// decoded and following one another; false when they are not, or are too many to keep.
bool block_runs(const ntfs_attr *na, VCN v, const runlist_element *first,
                runlist_element *runs, uint32_t *nr_runs)
{
	VCN end = v + na->compression_block_clusters;
	uint32_t n = 0;
	for (const runlist_element *e = first; e->vcn < end; e++) {
		if (!e->length || e->lcn < LCN_HOLE || n == MAX_CACHED_RUNS)
			return false;
		VCN next;
		if (__builtin_add_overflow(e->vcn, e->length, &next) || e[1].vcn != next)
			return false;
		runs[n++] = *e;
	}
	*nr_runs = n;
	return n > 0;
}

// Whether the cached decoding stands for the block at v read through these runs.
bool cache_holds(const ntfs_compression_cache *c, const ntfs_attr *na, VCN v, uint8_t bits,
                 const runlist_element *runs, uint32_t nr_runs)
{
	if (!c->valid || c->vcn != v || c->allocated_size != na->allocated_size ||
	    c->cluster_size_bits != bits || c->nr_runs != nr_runs)
		return false;
	for (uint32_t i = 0; i < nr_runs; i++)
		if (c->runs[i].vcn != runs[i].vcn || c->runs[i].lcn != runs[i].lcn ||
		    c->runs[i].length != runs[i].length)
			return false;
	return true;
}

// Marks cache->dest as the decoding of the block at v read through these runs.
void cache_keep(ntfs_compression_cache *c, const ntfs_attr *na, VCN v, uint8_t bits,
                const runlist_element *runs, uint32_t nr_runs)
{
	c->valid = true;
	c->vcn = v;
	c->allocated_size = na->allocated_size;
	c->cluster_size_bits = bits;
	c->nr_runs = nr_runs;
	memcpy(c->runs, runs, nr_runs * sizeof(runs[0]));
}

// The attribute's batch for its blocks, made on first use; NULL when its reads go block by
// block: one processor, blocks too large to hold two of, no memory or no thread to be had.
decode_batch *batch_for(ntfs_compression_cache *c)
{
	if (c->batch)
		return c->batch->slots ? c->batch : nullptr;
	auto *b = new (std::nothrow) decode_batch;
	if (!b)
		return nullptr;
	c->batch = b;  // kept also when unusable (slots 0), so that it is not tried again
	unsigned cpus = std::thread::hardware_concurrency();
	uint32_t slots = BATCH_BYTES / c->size;
	if (slots > MAX_BATCH_SLOTS)
		slots = MAX_BATCH_SLOTS;
	if (cpus < 2 || slots < 2)
		return nullptr;
	b->raw = malloc(static_cast<size_t>(slots + 2) * c->size + BLOCK_BUFFER_ALIGNMENT - 1);
	b->pool = new (std::nothrow) decode_pool;
	if (!b->raw || !b->pool)
		return nullptr;
	b->pool->start(cpus - 1 < MAX_DECODE_WORKERS ? cpus - 1 : MAX_DECODE_WORKERS);
	if (!b->pool->workers())
		return nullptr;
	b->buffers = align_up(b->raw);
	b->size = c->size;
	b->slots = slots;
	return b;
}

// Decodes the queued blocks and puts the parts wanted in place; false at the first that fails,
// with *failed_at the bytes placed before it.
bool flush_batch(decode_batch *batch, ntfs_compression_cache *cache, const ntfs_attr *na,
                 uint8_t bits, int64_t *failed_at)
{
	if (batch->open) {
		batch->pool->finish();
		batch->open = false;
	}
	uint32_t n = batch->queued;
	if (!n)
		return true;
	batch->queued = 0;
	for (uint32_t i = 0; i < n; i++) {
		decode_job &j = batch->jobs[i];
		if (!j.ok) {
			*failed_at = j.total_before;
			return false;
		}
		if (j.dest != j.out)
			memcpy(j.out, j.dest + j.ofs, static_cast<size_t>(j.n));
	}
	// The last block decoded stays at hand, as a read block by block leaves it.
	const decode_job &last = batch->jobs[n - 1];
	if (last.keyed) {
		memcpy(cache->dest, last.dest, cache->size);
		cache_keep(cache, na, last.vcn, bits, last.runs, last.nr_runs);
	}
	return true;
}

}  // namespace

// Bytes placed in b, or -1 with errno: EINVAL (not a compressed unnamed $DATA, bad arguments),
// EACCES (encrypted), ENOMEM, EIO (run list, geometry), EOVERFLOW (malformed block) or the
// read's errno. A block that fails ends the request at its start: the bytes of the blocks
// before it are returned.
int64_t ntfs_compressed_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b)
{
	if (!na || !na->ni) {
		errno = EINVAL;
		return -1;
	}
	ntfs_inode *ni = na->ni;
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x, pos 0x%llx, count 0x%llx.\n",
	               (long long)ni->mft_no, na->type, (long long)pos, (long long)count);
	if (na->type != AT_DATA || na->name != AT_UNNAMED ||
	    !(ni->flags & FILE_ATTRIBUTE_COMPRESSED) || !ni->vol || !b || pos < 0 || count < 0) {
		errno = EINVAL;
		return -1;
	}
	if (ni->flags & FILE_ATTRIBUTE_ENCRYPTED) {
		errno = EACCES;
		return -1;
	}
	if (!count)
		return 0;
	if (pos >= na->data_size)
		return 0;
	if (count > na->data_size - pos)
		count = na->data_size - pos;
	if (!(na->state & NA_NON_RESIDENT))
		return ntfs_attr_pread(na, pos, count, b);
	// The inode says compressed but the attribute itself is neither compressed nor sparse (no
	// compression unit): its clusters hold the data as they are, so read it plainly.
	if (!na->compression_block_size) {
		raw_read_guard guard(na, false);
		return ntfs_attr_pread(na, pos, count, b);
	}
	uint8_t bits = ni->vol->cluster_size_bits;
	if (!compression_geometry_sound(na, bits)) {
		ntfs_log_debug("Inode 0x%llx has an unusable compression block size 0x%x.\n",
		               (long long)ni->mft_no, na->compression_block_size);
		errno = EIO;
		return -1;
	}

	auto *out = static_cast<uint8_t *>(b);
	if (pos >= na->initialized_size) {
		memset(out, 0, static_cast<size_t>(count));
		return count;
	}
	int64_t tail = 0;
	if (count > na->initialized_size - pos) {
		tail = count - (na->initialized_size - pos);
		memset(out + (count - tail), 0, static_cast<size_t>(tail));
		count -= tail;
	}

	uint32_t cb_size = na->compression_block_size;
	ntfs_compression_cache *cache = block_buffers(na, cb_size);
	if (!cache)
		return -1;
	uint8_t *cb = cache->cb;
	uint8_t *dest = cache->dest;

	int64_t ofs = pos & (cb_size - 1);
	VCN v = (pos - ofs) >> bits;
	decode_batch *batch = nullptr;
	if (na->defer_mapping && ofs + count > static_cast<int64_t>(cb_size) &&
	    !(ntfs_log_levels_get() & (LOG_LEVEL_DEBUG | LOG_LEVEL_TRACE)))
		batch = batch_for(cache);
	int64_t total = 0;
	int err = 0;
	bool failed = false;  // a batched block failed to decode: the read ends at its start
	while (count > 0) {
		runlist_element *first;
		block_kind kind = classify_block(na, v, &first);
		int64_t n = cb_size - ofs < count ? cb_size - ofs : count;
		int64_t block_pos = v << bits;
		if (kind == block_kind::failed) {
			err = EIO;
			break;
		}
		// A classification that could not map (see ntfs_attr::defer_mapping) is not sound.
		if (na->defer_mapping && na->mapping_deferred) {
			err = EAGAIN;
			break;
		}
		if (kind == block_kind::sparse) {
			ntfs_log_debug("Found sparse compression block.\n");
			memset(out, 0, static_cast<size_t>(n));
		} else if (kind == block_kind::uncompressed) {
			ntfs_log_debug("Found uncompressed compression block.\n");
			raw_result r = raw_read(na, block_pos + ofs, n, out);
			out += r.got;
			total += r.got;
			count -= r.got;
			if (r.got < n) {
				err = r.err ? r.err : EIO;
				break;
			}
			ofs = 0;
			v += na->compression_block_clusters;
			continue;
		} else {
			ntfs_log_debug("Found compressed compression block.\n");
			runlist_element runs[MAX_CACHED_RUNS];
			uint32_t nr_runs = 0;
			// Runs all decoded before the read are the ones it goes through (it maps nothing).
			// A block whose classification had to map is not keyed: its run is not at hand.
			bool keyed = first && block_runs(na, v, first, runs, &nr_runs);
			bool stale = !keyed || !cache_holds(cache, na, v, bits, runs, nr_runs);
			if (stale)
				cache->valid = false;
			if (stale && batch) {
				int64_t failed_at;
				if (batch->queued == batch->slots &&
				    !flush_batch(batch, cache, na, bits, &failed_at)) {
					total = failed_at;
					err = EOVERFLOW;
					failed = true;
					break;
				}
				if (!batch->open) {
					batch->pool->begin(batch->jobs, cb_size);
					batch->open = true;
				}
				decode_job &j = batch->jobs[batch->queued];
				j.cb = batch->buffers + static_cast<size_t>(batch->queued) * cb_size;
				raw_result r = raw_read(na, block_pos, cb_size, j.cb);
				if (r.err) {
					err = r.err;
					break;
				}
				memset(j.cb + r.got, 0, static_cast<size_t>(cb_size - r.got));
				ntfs_log_debug("Successfully read the compression block.\n");
				bool whole = ofs == 0 && n == static_cast<int64_t>(cb_size);
				uint8_t *partial = batch->buffers +
				                   static_cast<size_t>(batch->slots + (ofs ? 0 : 1)) * cb_size;
				j.dest = whole ? out : partial;
				j.out = out;
				j.ofs = ofs;
				j.n = n;
				j.total_before = total;
				j.keyed = keyed;
				j.vcn = v;
				j.nr_runs = nr_runs;
				memcpy(j.runs, runs, nr_runs * sizeof(runs[0]));
				batch->queued++;
				batch->pool->hand_over();
			} else {
				if (stale) {
					raw_result r = raw_read(na, block_pos, cb_size, cb);
					if (r.err) {
						err = r.err;
						break;
					}
					// A read that ended early ends the stream right after the bytes it placed.
					memset(cb + r.got, 0, static_cast<size_t>(cb_size - r.got));
					ntfs_log_debug("Successfully read the compression block.\n");
					// What the stream does not cover (after a zero header or a short stored
					// sub-block) reads as zeros, as the rest of an incomplete sub-block does.
					if (ntfs_decompress(dest, cb_size, cb, cb_size, decompress_fill::cleared)) {
						err = EOVERFLOW;
						break;
					}
					if (keyed)
						cache_keep(cache, na, v, bits, runs, nr_runs);
				}
				memcpy(out, dest + ofs, static_cast<size_t>(n));
			}
		}
		out += n;
		total += n;
		count -= n;
		ofs = 0;
		v += na->compression_block_clusters;
	}
	if (batch) {
		int64_t failed_at;
		if (!flush_batch(batch, cache, na, bits, &failed_at)) {
			total = failed_at;
			err = EOVERFLOW;
			failed = true;
		}
	}
	if (count > 0 || failed) {
		if (total)
			return total;
		errno = err;
		return -1;
	}
	return total + tail;
}
