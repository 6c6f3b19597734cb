// Compressed attributes: the reader of compressed unnamed $DATA, which classifies each
// compression block from the run list, reads its stored clusters raw through the attribute read
// and decodes it (lznt1), keeping the last decoded block; a read that allows it decodes several
// blocks side by side on the process's workers (pool).
#include "ntfs/compress.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "attrib_internal.h"
#include "lznt1_internal.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "pool.h"

// Records of the block steps carry the reader's name: the steps are its algorithm, taken out of
// its body only so that both roads share them.
#define READER_DEBUG(...)                                                                          \
	ntfs_log_write("ntfs_compressed_attr_pread", __FILE__, __LINE__, LOG_LEVEL_DEBUG, nullptr, \
	               __VA_ARGS__)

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
raw_result raw_read(ntfs_attr *na, ntfs_read_options *opts, int64_t pos, int64_t n, uint8_t *b)
{
	raw_read_guard guard(na, true);
	raw_result r = {0, 0};
	while (r.got < n) {
		int64_t br = ntfs_attr_pread(na, pos + r.got, n - r.got, b + r.got, opts);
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
block_kind classify_block(ntfs_attr *na, ntfs_read_options *opts, VCN v, runlist_element **first)
{
	runlist_element *rl = ntfs_attr_find_vcn(na, v, opts);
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
			runlist_element *r = ntfs_attr_find_vcn(na, x, opts);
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


// Compressed blocks of one read decoded side by side. Only a read that allows it (see
// ntfs_read_options::may_read_ahead) batches its blocks: its caller takes it as a trial, which
// any message or shortfall sends back to reads that go block by block, so reading the stored
// bytes of later blocks before an earlier one is known to decode changes nothing that is kept.
// Batches are made with debug and trace records off, so the silent decoder the workers run
// gives what the reading thread's decoder would, records included.
constexpr uint32_t BATCH_BYTES = 1u << 20;  // stored bytes held for one batch
constexpr uint32_t MAX_BATCH_SLOTS = 16;

struct decode_job {
	uint8_t *dest;     // cb_size bytes: the caller's buffer for a whole block, else a partial one
	uint8_t *cb;       // the block's stored bytes
	uint8_t *out;      // where the block's n bytes from ofs go in the caller's buffer
	int64_t ofs, n;
	int64_t total_before;  // bytes the read had placed before this block
	bool keyed;
	VCN vcn;
	uint32_t nr_runs;
	runlist_element runs[MAX_CACHED_RUNS];
	bool ok;
};

// The stored and decoded bytes of the blocks of one batch, kept with the attribute.
struct decode_batch {
	~decode_batch() { free(raw); }
	uint32_t size = 0;   // cb_size of the blocks
	uint32_t slots = 0;  // blocks a batch holds
	uint32_t queued = 0;
	void *raw = nullptr;
	// slots stored blocks, then two decoded ones for the blocks of a read that it wants only
	// part of (its first and its last); whole blocks are decoded into the caller's buffer.
	uint8_t *buffers = nullptr;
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

// A compressed read in progress: the attribute, where the next bytes go and what went wrong.
struct block_read {
	ntfs_attr *na;
	ntfs_read_options *opts;
	ntfs_compression_cache *cache;
	uint8_t bits;
	uint8_t *out;
	int64_t total;  // bytes placed
	int err;        // why the read ended early
	bool failed;    // a batched block failed to decode: the read ends at its start
};

// One compressed block of the read: its first VCN, the n bytes wanted from ofs, and the run
// holding its first cluster (NULL when its classification had to map), with the key its
// decoding is cached under.
struct compressed_block {
	VCN v;
	int64_t ofs, n;
	runlist_element runs[MAX_CACHED_RUNS];
	uint32_t nr_runs;
	bool keyed;
	bool stale;  // the cached decoding does not stand for it
};

// Fills in the block's key and whether the cache holds its decoding (a stale one is dropped).
// Runs all decoded before the read are the ones it goes through (it maps nothing); a block whose
// classification had to map is not keyed: its run is not at hand.
void block_key(block_read &r, compressed_block &blk, const runlist_element *first)
{
	blk.nr_runs = 0;
	blk.keyed = first && block_runs(r.na, blk.v, first, blk.runs, &blk.nr_runs);
	blk.stale = !blk.keyed || !cache_holds(r.cache, r.na, blk.v, r.bits, blk.runs, blk.nr_runs);
	if (blk.stale)
		r.cache->valid = false;
}

// Reads the stored bytes of the block into cb (cache->size bytes): false with r.err set.
bool read_stored(block_read &r, const compressed_block &blk, uint8_t *cb)
{
	uint32_t cb_size = r.cache->size;
	raw_result got = raw_read(r.na, r.opts, blk.v << r.bits, cb_size, cb);
	if (got.err) {
		r.err = got.err;
		return false;
	}
	// A read that ended early ends the stream right after the bytes it placed.
	memset(cb + got.got, 0, static_cast<size_t>(cb_size - got.got));
	READER_DEBUG("Successfully read the compression block.\n");
	return true;
}

// The block-by-block step: decodes the block (unless the cache holds it) and places its bytes.
bool decode_now(block_read &r, const compressed_block &blk)
{
	ntfs_compression_cache *c = r.cache;
	if (blk.stale) {
		if (!read_stored(r, blk, c->cb))
			return false;
		// What the stream does not cover (after a zero header or a short stored sub-block)
		// reads as zeros, as the rest of an incomplete sub-block does.
		if (ntfs_decompress(c->dest, c->size, c->cb, c->size, decompress_fill::cleared)) {
			r.err = EOVERFLOW;
			return false;
		}
		if (blk.keyed)
			cache_keep(c, r.na, blk.v, r.bits, blk.runs, blk.nr_runs);
	}
	memcpy(r.out, c->dest + blk.ofs, static_cast<size_t>(blk.n));
	return true;
}

// The attribute's batch buffers, made on first use; NULL when its blocks are too large to hold
// two of, or there is no memory.
decode_batch *batch_buffers(ntfs_compression_cache *c)
{
	if (c->batch)
		return c->batch->slots ? c->batch : nullptr;
	auto *b = new (std::nothrow) decode_batch;
	if (!b)
		return nullptr;
	c->batch = b;  // kept also when unusable (slots 0), so that it is not tried again
	uint32_t slots = BATCH_BYTES / c->size;
	if (slots > MAX_BATCH_SLOTS)
		slots = MAX_BATCH_SLOTS;
	if (slots < 2)
		return nullptr;
	b->raw = malloc(static_cast<size_t>(slots + 2) * c->size + BLOCK_BUFFER_ALIGNMENT - 1);
	if (!b->raw)
		return nullptr;
	b->buffers = align_up(b->raw);
	b->size = c->size;
	b->slots = slots;
	return b;
}

// The read-ahead step: stale blocks are queued for the pool's workers as their stored bytes
// arrive, and put in place a batch at a time. The pool is held while this lives; a batch still
// open when it goes is finished then.
class decode_ahead {
public:
	// Usable when the pool has workers for it and the attribute its batch buffers.
	explicit decode_ahead(ntfs_compression_cache *c)
	    : pool_(run_job, this), b_(pool_.workers() ? batch_buffers(c) : nullptr)
	{
	}
	bool usable() const { return b_ != nullptr; }

	bool queue(block_read &r, const compressed_block &blk)
	{
		if (!blk.stale) {
			memcpy(r.out, r.cache->dest + blk.ofs, static_cast<size_t>(blk.n));
			return true;
		}
		if (b_->queued == b_->slots && !flush(r))
			return false;
		if (!pool_.open())
			pool_.begin();
		uint32_t cb_size = b_->size;
		decode_job &j = b_->jobs[b_->queued];
		j.cb = b_->buffers + static_cast<size_t>(b_->queued) * cb_size;
		if (!read_stored(r, blk, j.cb))
			return false;
		bool whole = blk.ofs == 0 && blk.n == static_cast<int64_t>(cb_size);
		uint8_t *partial =
		        b_->buffers + static_cast<size_t>(b_->slots + (blk.ofs ? 0 : 1)) * cb_size;
		j.dest = whole ? r.out : partial;
		j.out = r.out;
		j.ofs = blk.ofs;
		j.n = blk.n;
		j.total_before = r.total;
		j.keyed = blk.keyed;
		j.vcn = blk.v;
		j.nr_runs = blk.nr_runs;
		memcpy(j.runs, blk.runs, blk.nr_runs * sizeof(blk.runs[0]));
		b_->queued++;
		pool_.hand_over();
		return true;
	}

	// Decodes the queued blocks and puts the parts wanted in place; false at the first that
	// fails, the read then ending at its start.
	bool flush(block_read &r)
	{
		pool_.finish();
		uint32_t n = b_->queued;
		if (!n)
			return true;
		b_->queued = 0;
		for (uint32_t i = 0; i < n; i++) {
			decode_job &j = b_->jobs[i];
			if (!j.ok) {
				r.total = j.total_before;
				r.err = EOVERFLOW;
				r.failed = true;
				return false;
			}
			if (j.dest != j.out)
				memcpy(j.out, j.dest + j.ofs, static_cast<size_t>(j.n));
		}
		// The last block decoded stays at hand, as a read block by block leaves it.
		const decode_job &last = b_->jobs[n - 1];
		if (last.keyed) {
			memcpy(r.cache->dest, last.dest, r.cache->size);
			cache_keep(r.cache, r.na, last.vcn, r.bits, last.runs, last.nr_runs);
		}
		return true;
	}

private:
	// One job of the batch, on a worker or on the reading thread: it must not log.
	static void run_job(void *ctx, uint32_t i)
	{
		decode_batch *b = static_cast<decode_ahead *>(ctx)->b_;
		decode_job &j = b->jobs[i];
		j.ok = !ntfs_decompress_silent(j.dest, b->size, j.cb, b->size);
	}

	ntfs_pool_batch pool_;  // finishes a batch left open; the buffers are the attribute's
	decode_batch *b_;
};

}  // namespace

int64_t ntfs_compressed_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b)
{
	return ntfs_compressed_attr_pread(na, pos, count, b, nullptr);
}

// Bytes placed in b, or -1 with errno: EINVAL (not a compressed unnamed $DATA, bad arguments),
// EACCES (encrypted), ENOMEM, EIO (run list, geometry), EOVERFLOW (malformed block) or the
// read's errno. A block that fails ends the request at its start: the bytes of the blocks
// before it are returned.
int64_t ntfs_compressed_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b,
                                   ntfs_read_options *opts)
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
		return ntfs_attr_pread(na, pos, count, b, opts);
	// The inode says compressed but the attribute itself is neither compressed nor sparse (no
	// compression unit): its clusters hold the data as they are, so read it plainly.
	if (!na->compression_block_size) {
		raw_read_guard guard(na, false);
		return ntfs_attr_pread(na, pos, count, b, opts);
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
	block_read r = {na, opts, cache, bits, out, 0, 0, false};
	int64_t ofs = pos & (cb_size - 1);
	VCN v = (pos - ofs) >> bits;
	std::optional<decode_ahead> ahead;
	if (opts && opts->may_read_ahead && ofs + count > static_cast<int64_t>(cb_size) &&
	    !(ntfs_log_levels_get() & (LOG_LEVEL_DEBUG | LOG_LEVEL_TRACE))) {
		ahead.emplace(cache);
		if (!ahead->usable())
			ahead.reset();
	}
	while (count > 0) {
		runlist_element *first;
		block_kind kind = classify_block(na, opts, v, &first);
		int64_t n = cb_size - ofs < count ? cb_size - ofs : count;
		if (kind == block_kind::failed) {
			r.err = EIO;
			break;
		}
		// A classification that could not map is not sound.
		if (opts && opts->stopped_at_mapping) {
			r.err = EAGAIN;
			break;
		}
		if (kind == block_kind::sparse) {
			ntfs_log_debug("Found sparse compression block.\n");
			memset(r.out, 0, static_cast<size_t>(n));
		} else if (kind == block_kind::uncompressed) {
			ntfs_log_debug("Found uncompressed compression block.\n");
			raw_result got = raw_read(na, opts, (v << bits) + ofs, n, r.out);
			r.out += got.got;
			r.total += got.got;
			count -= got.got;
			if (got.got < n) {
				r.err = got.err ? got.err : EIO;
				break;
			}
			ofs = 0;
			v += na->compression_block_clusters;
			continue;
		} else {
			ntfs_log_debug("Found compressed compression block.\n");
			compressed_block blk;
			blk.v = v;
			blk.ofs = ofs;
			blk.n = n;
			block_key(r, blk, first);
			if (!(ahead ? ahead->queue(r, blk) : decode_now(r, blk)))
				break;
		}
		r.out += n;
		r.total += n;
		count -= n;
		ofs = 0;
		v += na->compression_block_clusters;
	}
	if (ahead)
		ahead->flush(r);
	if (count > 0 || r.failed) {
		if (r.total)
			return r.total;
		errno = r.err;
		return -1;
	}
	return r.total + tail;
}
