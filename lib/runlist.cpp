// Run lists of non-resident attributes: decoding an extent's mapping pairs, merging extents that
// were decoded one at a time into one list, and translating a VCN into an LCN. The encoders and
// the other list edits of the write road are not here.
#include "ntfs/runlist.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ntfs/attrib.h"
#include "ntfs/debug.h"
#include "ntfs/logging.h"
#include "ntfs/volume.h"
#include "runlist_internal.h"

void *(*ntfs_rl_realloc_fn)(void *ptr, size_t size) = realloc;

namespace {

// Lists live in blocks of whole 4096-byte steps so that extents merged one after another rarely
// reallocate. Past RL_LINEAR_MAX the steps grow with the list (a quarter of it at most): a list
// of 800,000 runs grown 4 KiB at a time was copied on nearly every extent, which the Windows
// heap does by moving the whole block (5.1 s under Wine against 0.87 s natively).
constexpr size_t RL_BLOCK = 4096;
constexpr uint64_t RL_LINEAR_MAX = 64 * 1024;
constexpr size_t RL_ELEM = sizeof(runlist_element);

// The non-resident header up to and including initialized_size; every field the decoder reads
// lies in it.
constexpr uint32_t NONRES_HEADER_LEN = 0x40;

}  // namespace

// The block size for count elements: whole 4096-byte steps up to RL_LINEAR_MAX, then the
// next of p, 1.25p, 1.5p, 1.75p and 2p for the power of two p below. A function of the count
// alone, so that the size of every block the module made follows from the list it holds. 0
// when no block could be that large.
size_t ntfs_rl_block_bytes(int64_t count)
{
	if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / RL_ELEM)
		return 0;
	uint64_t bytes = static_cast<uint64_t>(count) * RL_ELEM;
	uint64_t rounded = (bytes + RL_BLOCK - 1) / RL_BLOCK * RL_BLOCK;
	if (rounded > RL_LINEAR_MAX) {
		uint64_t p = RL_LINEAR_MAX;
		while (p * 2 <= rounded)
			p *= 2;
		uint64_t quarter = p / 4;
		uint64_t step = p;
		while (step < rounded)
			step += quarter;
		rounded = step;
	}
	if (rounded > SIZE_MAX)
		return 0;
	return static_cast<size_t>(rounded);
}

namespace {

// The allocator's block, or NULL with its errno (ENOMEM when it left none).
runlist_element *rl_block_realloc(runlist_element *rl, size_t bytes)
{
	if (bytes == 0) {
		errno = ENOMEM;
		return nullptr;
	}
	int saved = errno;
	errno = 0;
	void *p = ntfs_rl_realloc_fn(rl, bytes);
	if (!p) {
		if (!errno)
			errno = ENOMEM;
		return nullptr;
	}
	errno = saved;
	return static_cast<runlist_element *>(p);
}

// Makes rl hold new_count elements. The block is known to hold old_count elements, or reserved
// bytes when that is more; it grows only when the needed whole steps exceed that and never
// shrinks. NULL with errno when it cannot grow: rl is then unchanged.
runlist_element *ntfs_rl_realloc(runlist_element *rl, int old_count, int new_count,
                                 size_t reserved)
{
	size_t old_size = ntfs_rl_block_bytes(old_count);
	if (reserved > old_size)
		old_size = reserved;
	size_t new_size = ntfs_rl_block_bytes(new_count);
	if (new_size && new_size <= old_size)
		return rl;
	return rl_block_realloc(rl, new_size);
}

// Overlapping-safe move of n elements inside one list.
void rl_mm(runlist_element *base, int dst, int src, int n)
{
	if (n > 0 && dst != src)
		memmove(base + dst, base + src, static_cast<size_t>(n) * RL_ELEM);
}

// Copies n elements of src, from index s on, to index d of dst.
void rl_mc(runlist_element *dst, int d, const runlist_element *src, int s, int n)
{
	if (n > 0)
		memcpy(dst + d, src + s, static_cast<size_t>(n) * RL_ELEM);
}

int64_t rl_end(const runlist_element *e)
{
	return e->vcn + e->length;
}

// Whether element b, directly following a, can be folded into a.
bool ntfs_rl_are_mergeable(const runlist_element *a, const runlist_element *b)
{
	if (!a || !b) {
		ntfs_log_debug("Eeek. ntfs_rl_are_mergeable() invoked with NULL pointer!\n");
		return false;
	}
	// Not-decoded ranges are one range, however they were split.
	if (a->lcn == LCN_RL_NOT_MAPPED && b->lcn == LCN_RL_NOT_MAPPED)
		return true;
	if (rl_end(a) != b->vcn)
		return false;
	if (a->lcn >= 0 && b->lcn >= 0 && b->lcn == a->lcn + a->length)
		return true;
	return a->lcn == LCN_HOLE && b->lcn == LCN_HOLE;
}

// The joins below take the destination with its dsize elements (terminator included), the ssize
// source elements to place and the destination index loc where they go. Each returns the joined
// destination, which may have moved, or NULL with errno and the destination unchanged. A join
// may fold the destination's next element into the source's last one, but never its terminator
// (a zero-length run ends a list with a hole or a real LCN that may look mergeable); the source
// is released by the caller afterwards.

// The source takes the place of element loc.
runlist_element *ntfs_rl_replace(runlist_element *dst, int dsize, runlist_element *src, int ssize,
                                 int loc, size_t reserved)
{
	if (!dst || !src) {
		ntfs_log_debug("Eeek. ntfs_rl_replace() invoked with NULL pointer!\n");
		errno = EINVAL;
		return nullptr;
	}
	bool right = loc + 1 < dsize && dst[loc + 1].length &&
	             ntfs_rl_are_mergeable(src + ssize - 1, dst + loc + 1);
	bool left = loc > 0 && ntfs_rl_are_mergeable(dst + loc - 1, src);
	int delta = ssize - 1 - left - right;
	if (delta > 0) {
		dst = ntfs_rl_realloc(dst, dsize, dsize + delta, reserved);
		if (!dst)
			return nullptr;
	}
	if (right)
		src[ssize - 1].length += dst[loc + 1].length;
	if (left)
		dst[loc - 1].length += src[0].length;
	int tail = loc + right + 1;
	int marker = loc + ssize - left;
	rl_mm(dst, marker, tail, dsize - tail);
	rl_mc(dst, loc, src, left, ssize - left);
	if (dsize - tail > 0 && dst[marker].lcn == LCN_ENOENT)
		dst[marker].vcn = rl_end(dst + marker - 1);
	return dst;
}

// The source goes in before element loc, which is cut to start where the source ends.
runlist_element *ntfs_rl_insert(runlist_element *dst, int dsize, runlist_element *src, int ssize,
                                int loc, size_t reserved)
{
	if (!dst || !src) {
		ntfs_log_debug("Eeek. ntfs_rl_insert() invoked with NULL pointer!\n");
		errno = EINVAL;
		return nullptr;
	}
	bool left = false;
	bool disc;  // a gap between what precedes and the source
	if (loc == 0) {
		disc = src[0].vcn > 0;
	} else {
		left = ntfs_rl_are_mergeable(dst + loc - 1, src);
		int64_t merged_length = dst[loc - 1].length + (left ? src[0].length : 0);
		disc = src[0].vcn > dst[loc - 1].vcn + merged_length;
	}
	int n = dsize + ssize - left + disc;
	dst = ntfs_rl_realloc(dst, dsize, n, reserved);
	if (!dst)
		return nullptr;
	if (left)
		dst[loc - 1].length += src[0].length;
	int marker = loc + ssize - left + disc;
	rl_mm(dst, marker, loc, dsize - loc);
	rl_mc(dst, loc + disc, src, left, ssize - left);
	dst[marker].vcn = rl_end(dst + marker - 1);
	if ((dst[marker].lcn == LCN_HOLE || dst[marker].lcn == LCN_RL_NOT_MAPPED) && marker + 1 < n) {
		dst[marker].length = dst[marker + 1].vcn - dst[marker].vcn;
		// Nothing is left of it when the source filled it: an empty element would end the
		// list there and lose what follows.
		if (!dst[marker].length)
			rl_mm(dst, marker, marker + 1, n - marker - 1);
	}
	if (disc) {
		if (loc == 0) {
			dst[loc].vcn = 0;
			dst[loc].length = dst[loc + 1].vcn;
		} else {
			dst[loc].vcn = rl_end(dst + loc - 1);
			dst[loc].length = dst[loc + 1].vcn - dst[loc].vcn;
		}
		dst[loc].lcn = LCN_RL_NOT_MAPPED;
	}
	return dst;
}

// The source goes in after element loc, which is cut to end where the source starts.
runlist_element *ntfs_rl_append(runlist_element *dst, int dsize, runlist_element *src, int ssize,
                                int loc, size_t reserved)
{
	if (!dst || !src) {
		ntfs_log_debug("Eeek. ntfs_rl_append() invoked with NULL pointer!\n");
		errno = EINVAL;
		return nullptr;
	}
	bool right = loc + 1 < dsize && dst[loc + 1].length &&
	             ntfs_rl_are_mergeable(src + ssize - 1, dst + loc + 1);
	int n = dsize + ssize - right;
	dst = ntfs_rl_realloc(dst, dsize, n, reserved);
	if (!dst)
		return nullptr;
	if (right)
		src[ssize - 1].length += dst[loc + 1].length;
	// A terminator that now gets a length stands for the clusters up to the source, which no
	// extent has described yet; whatever ended the list there says nothing about them.
	if (dst[loc].length == 0)
		dst[loc].lcn = LCN_RL_NOT_MAPPED;
	int tail = loc + 1 + right;
	int marker = loc + 1 + ssize;
	rl_mm(dst, marker, tail, dsize - tail);
	rl_mc(dst, loc + 1, src, 0, ssize);
	dst[loc].length = dst[loc + 1].vcn - dst[loc].vcn;
	if (dsize - tail > 0 && dst[marker].lcn == LCN_ENOENT)
		dst[marker].vcn = rl_end(dst + marker - 1);
	return dst;
}

// The source goes inside element loc, which is split around it.
runlist_element *ntfs_rl_split(runlist_element *dst, int dsize, runlist_element *src, int ssize,
                               int loc, size_t reserved)
{
	if (!dst || !src) {
		ntfs_log_debug("Eeek. ntfs_rl_split() invoked with NULL pointer!\n");
		errno = EINVAL;
		return nullptr;
	}
	int n = dsize + ssize + 1;
	dst = ntfs_rl_realloc(dst, dsize, n, reserved);
	if (!dst)
		return nullptr;
	rl_mm(dst, loc + 1 + ssize, loc, dsize - loc);
	rl_mc(dst, loc + 1, src, 0, ssize);
	dst[loc].length = dst[loc + 1].vcn - dst[loc].vcn;
	int m = loc + ssize + 1;  // the second half of the split element
	dst[m].vcn = rl_end(dst + m - 1);
	if (m + 1 < n)
		dst[m].length = dst[m + 1].vcn - dst[m].vcn;
	return dst;
}

int rl_terminator(const runlist_element *rl)
{
	int i = 0;
	while (rl[i].length)
		i++;
	return i;
}

// Extends the merged list up to the end of the allocation at marker_vcn, which the first extent
// announced. The block already has room for what this needs (reserved bytes), so the growth here
// cannot fail in practice; should it, the list is left as joined, still valid and owned by the
// caller, with the not-decoded end a later mapping reports as an error. Elements before the
// terminator's predecessor are left as they are; *kept is lowered to say so.
runlist_element *ntfs_rl_end_marker(runlist_element *rl, VCN marker_vcn, size_t reserved,
                                    size_t *kept)
{
	ntfs_log_debug("Triggering marker code.\n");
	int t = rl_terminator(rl);
	size_t first_changed = t > 0 ? static_cast<size_t>(t - 1) : 0;
	if (*kept > first_changed)
		*kept = first_changed;
	if (rl[t].vcn > marker_vcn)
		return rl;
	if (rl[t].vcn == marker_vcn) {
		ntfs_log_debug("Old marker = %lli, replacing with LCN_ENOENT.\n",
		               static_cast<long long>(rl[t].lcn));
		rl[t].lcn = LCN_ENOENT;
		return rl;
	}
	int count = t + 1;
	int free_slots = 0;
	if (rl[t].lcn == LCN_ENOENT && t > 0) {
		// The old terminator's slot is reused.
		t--;
		free_slots = 1;
	}
	bool add_gap = rl[t].lcn != LCN_RL_NOT_MAPPED;
	// One growth up front, before anything changes, so a failure leaves the joined list whole.
	int extra = add_gap ? (free_slots ? 1 : 2) : (free_slots ? 0 : 1);
	runlist_element *grown = ntfs_rl_realloc(rl, count, count + extra, reserved);
	if (!grown) {
		ntfs_log_perror("libmerrow: Critical error");
		ntfs_log_debug("Forcing segmentation fault!\n");
		return rl;
	}
	rl = grown;
	if (add_gap) {
		t++;
		if (!free_slots)  // a reused slot keeps its vcn
			rl[t].vcn = rl_end(rl + t - 1);
		rl[t].lcn = LCN_RL_NOT_MAPPED;
	}
	rl[t].length = marker_vcn - rl[t].vcn;
	t++;
	rl[t].vcn = marker_vcn;
	rl[t].lcn = LCN_ENOENT;
	rl[t].length = 0;
	return rl;
}

// Puts a not-decoded element in front of a list that does not start at VCN 0.
runlist_element *rl_prepend_not_mapped(runlist_element *rl)
{
	int send = rl_terminator(rl);
	runlist_element *grown = ntfs_rl_realloc(rl, send + 1, send + 2, 0);
	if (!grown)
		return nullptr;
	rl_mm(grown, 1, 0, send + 1);
	grown[0].lcn = LCN_RL_NOT_MAPPED;
	grown[0].length = grown[1].vcn;
	grown[0].vcn = 0;
	return grown;
}

}  // namespace

// The merged list, or NULL with errno: EINVAL for a source without decoded runs, ERANGE when the
// source's runs do not fit a not-decoded range of drl (overlapping extents), ENOMEM when drl
// cannot grow. On failure drl is unchanged and both lists stay the caller's; on success srl has
// been released and only the returned pointer is valid.
runlist_element *ntfs_runlists_merge(runlist_element *drl, runlist_element *srl,
                                     ntfs_rl_merge_hint *hint)
{
	size_t kept = 0;
	ntfs_log_debug("dst:\n");
	ntfs_debug_runlist_dump(drl);
	ntfs_log_debug("src:\n");
	ntfs_debug_runlist_dump(srl);

	if (!srl)
		return drl;
	if (!drl) {
		drl = srl;
		if (drl[0].vcn) {
			drl = rl_prepend_not_mapped(drl);
			if (!drl)
				return nullptr;
		}
		goto merged;
	}
	{
		int sstart = 0;
		while (srl[sstart].length && srl[sstart].lcn < LCN_HOLE)
			sstart++;
		if (!srl[sstart].length) {
			ntfs_log_debug("Eeek! ntfs_runlists_merge() received entirely unmapped source "
			               "runlist.\n");
			errno = EINVAL;
			return nullptr;
		}
		runlist_element *S = srl + sstart;

		// The first element the source does not lie wholly after. In a linked prefix the ends
		// grow with the index, so the walk below would stop where a search by halves does.
		int dins = 0;
		size_t linked = hint ? hint->linked : 0;
		if (linked > static_cast<size_t>(INT_MAX))
			linked = INT_MAX;
		if (linked && rl_end(drl + linked - 1) > S->vcn) {
			size_t lo = 0, hi = linked - 1;
			while (lo < hi) {
				size_t mid = lo + (hi - lo) / 2;
				if (rl_end(drl + mid) > S->vcn)
					hi = mid;
				else
					lo = mid + 1;
			}
			dins = static_cast<int>(lo);
		} else {
			dins = static_cast<int>(linked);
			while (drl[dins].length && rl_end(drl + dins) <= S->vcn)
				dins++;
		}
		runlist_element *D = drl + dins;

		int send = sstart;
		while (srl[send].length)
			send++;
		int dend = dins;
		while (drl[dend].length)
			dend++;
		bool marker = srl[send].lcn == LCN_ENOENT;
		VCN marker_vcn = marker ? srl[send].vcn : 0;

		// The source's not-decoded tail and its terminator are not copied.
		int sfinal = send;
		while (sfinal > sstart && srl[sfinal].lcn < LCN_HOLE)
			sfinal--;
		int dfinal = dend;
		while (dfinal > 0 && drl[dfinal].lcn < LCN_HOLE)
			dfinal--;
		int ds = dend + 1;
		int ss = sfinal - sstart + 1;

		// The decoded runs of one extent may only take the place of a range that no extent has
		// described yet: inside one not-decoded element, or after the destination's end. A
		// later extent may also run on past a not-decoded element where the allocation's end
		// follows, as a too small allocated size would have it; the end then moves. Anything
		// else is a second description of clusters already decoded (a second first extent
		// among them), and the joins below would build a list that contradicts itself.
		int64_t sa = S->vcn;
		int64_t sb = rl_end(srl + sfinal);
		bool fits;
		if (!D->length)
			fits = sa >= D->vcn;
		else
			fits = D->lcn == LCN_RL_NOT_MAPPED && D->vcn <= sa &&
			       (sb <= rl_end(D) ||
			        (!marker && !D[1].length && D[1].lcn == LCN_ENOENT));
		if (!fits) {
			ntfs_log_debug("Run lists overlap. Cannot merge!\n");
			errno = ERANGE;
			return nullptr;
		}

		bool start = D->lcn < LCN_RL_NOT_MAPPED || D->vcn == S->vcn;
		bool finish = D->lcn >= LCN_RL_NOT_MAPPED && rl_end(D) <= rl_end(srl + send - 1);
		// Joined at the destination's end, the source brings its own end along: its
		// not-decoded tail and its terminator.
		if (finish && !D->length)
			ss = send - sstart + 1;
		if (marker && rl_end(D) > srl[send - 1].vcn)
			finish = false;

		ntfs_log_debug("dfinal = %i, dend = %i\n", dfinal, dend);
		ntfs_log_debug("sstart = %i, sfinal = %i, send = %i\n", sstart, sfinal, send);
		ntfs_log_debug("start = %i, finish = %i\n", start, finish);
		ntfs_log_debug("ds = %i, ss = %i, dins = %i\n", ds, ss, dins);

		// The end-marker step runs after the source is released and may need two more
		// elements; they are reserved now, while a failure still leaves both lists as they
		// were. A join grows to at most ds + ss + 1 elements.
		size_t reserved = 0;
		if (marker) {
			runlist_element *grown = ntfs_rl_realloc(drl, ds, ds + ss + 3, 0);
			if (!grown) {
				ntfs_log_perror("Merge failed");
				return nullptr;
			}
			drl = grown;
			reserved = ntfs_rl_block_bytes(ds + ss + 3);
		}

		runlist_element *joined;
		if (start)
			joined = finish ? ntfs_rl_replace(drl, ds, S, ss, dins, reserved)
			                : ntfs_rl_insert(drl, ds, S, ss, dins, reserved);
		else
			joined = finish ? ntfs_rl_append(drl, ds, S, ss, dins, reserved)
			                : ntfs_rl_split(drl, ds, S, ss, dins, reserved);
		if (!joined) {
			ntfs_log_perror("Merge failed");
			return nullptr;
		}
		drl = joined;
		free(srl);
		// A join changes nothing before the element in front of its place.
		kept = dins > 0 ? static_cast<size_t>(dins - 1) : 0;
		if (marker)
			drl = ntfs_rl_end_marker(drl, marker_vcn, reserved, &kept);
	}
merged:
	ntfs_log_debug("Merged runlist:\n");
	ntfs_debug_runlist_dump(drl);
	if (hint)
		hint->kept = kept;
	return drl;
}

namespace {

// Reports corruption of a mapping pairs array; every such failure passes through here.
runlist_element *mp_corrupt(runlist_element *rl, const char *msg)
{
	free(rl);
	ntfs_log_debug("%s", msg);
	errno = EIO;
	return nullptr;
}

// A little-endian two's-complement field of n bytes (1 to 15). Wider fields than 8 bytes keep
// their low 64 bits: the sign is then that of the eighth byte.
int64_t mp_field(const uint8_t *p, unsigned n)
{
	unsigned k = n < 8 ? n : 8;
	uint64_t v = 0;
	for (unsigned i = k; i-- > 0;)
		v = (v << 8) | p[i];
	if (k < 8 && (p[k - 1] & 0x80))
		v |= ~UINT64_C(0) << (8 * k);
	return static_cast<int64_t>(v);
}

}  // namespace

// A new run list (owned by the caller) for the extent attr, or with old_rl given the merged
// list (old_rl then must not be used). NULL with errno: EINVAL for a resident attribute or a
// negative lowest_vcn, EIO for corrupt mapping pairs or extent bounds, ENOMEM, or the merge's
// errno; old_rl then stays the caller's, unchanged.
runlist_element *ntfs_mapping_pairs_decompress(const ntfs_volume *vol, const ATTR_RECORD *attr,
                                               runlist_element *old_rl, ntfs_rl_merge_hint *hint)
{
	if (!vol || !attr) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_log_trace("Entering for attr 0x%x.\n", static_cast<unsigned>(attr->type));
	if (!attr->non_resident) {
		errno = EINVAL;
		return nullptr;
	}
	const uint8_t *rec = reinterpret_cast<const uint8_t *>(attr);
	uint32_t len = attr->length;
	// Nothing of the record is read beyond its own length.
	if (len < NONRES_HEADER_LEN)
		return mp_corrupt(nullptr, "Corrupt attribute.\n");
	VCN lowest_vcn = attr->lowest_vcn;
	if (lowest_vcn < 0) {
		errno = EINVAL;
		return nullptr;
	}
	uint32_t pos = attr->mapping_pairs_offset;
	if (pos > len)
		return mp_corrupt(nullptr, "Corrupt attribute.\n");

	size_t rlsize = RL_BLOCK;
	runlist_element *rl = rl_block_realloc(nullptr, rlsize);
	if (!rl)
		return nullptr;
	VCN vcn = lowest_vcn;
	LCN lcn = 0;
	size_t count = 0;
	if (lowest_vcn) {
		// The clusters before this extent are described by others.
		rl[0].vcn = 0;
		rl[0].lcn = LCN_RL_NOT_MAPPED;
		rl[0].length = lowest_vcn;
		count = 1;
	}
	for (;;) {
		// The array ends with a zero header byte inside the record.
		if (pos >= len)
			return mp_corrupt(rl, "Corrupt attribute.\n");
		uint8_t header = rec[pos];
		if (!header)
			break;
		// Room for this element and two more: the optional not-decoded element and the
		// terminator never need a reallocation of their own.
		if ((count + 3) * RL_ELEM > rlsize) {
			size_t want = ntfs_rl_block_bytes(static_cast<int64_t>(count) + 3);
			runlist_element *grown = rl_block_realloc(rl, want);
			if (!grown) {
				int err = errno;
				free(rl);
				errno = err;
				return nullptr;
			}
			rl = grown;
			rlsize = want;
		}
		rl[count].vcn = vcn;
		// The low nibble gives the size of the length field, the high nibble that of the LCN
		// delta.
		unsigned f_len = header & 0x0F;
		unsigned f_lcn = header >> 4;
		if (!f_len) {
			ntfs_log_debug("Missing length entry in mapping pairs array.\n");
			return mp_corrupt(rl, "Invalid length in mapping pairs array.\n");
		}
		uint32_t left = len - pos - 1;
		if (f_len > left)
			return mp_corrupt(rl, "Corrupt attribute.\n");
		int64_t length = mp_field(rec + pos + 1, f_len);
		if (length < 0)
			return mp_corrupt(rl, "Invalid length in mapping pairs array.\n");
		rl[count].length = length;
		if (__builtin_add_overflow(vcn, length, &vcn))
			return mp_corrupt(rl, "Corrupt attribute.\n");
		if (!f_lcn) {
			// A sparse run leaves the running LCN as it is.
			rl[count].lcn = LCN_HOLE;
		} else {
			if (f_lcn > left - f_len)
				return mp_corrupt(rl, "Corrupt attribute.\n");
			int64_t delta = mp_field(rec + pos + 1 + f_len, f_lcn);
			if (__builtin_add_overflow(lcn, delta, &lcn))
				return mp_corrupt(rl, "Corrupt attribute.\n");
			if (lcn < LCN_HOLE)
				return mp_corrupt(rl, "Invalid LCN < -1 in mapping pairs array.\n");
			// A run whose last cluster is past every possible LCN cannot be read.
			int64_t run_end;
			if (lcn >= 0 && __builtin_add_overflow(lcn, length, &run_end))
				return mp_corrupt(rl, "Corrupt attribute.\n");
			// A running LCN of exactly -1 is stored as it is and reads as a hole.
			rl[count].lcn = lcn;
		}
		count++;
		pos += 1 + f_len + f_lcn;
	}

	// The extent's end must agree with its header; a highest_vcn of 0 does not say.
	VCN deltaxcn = attr->highest_vcn;
	if (deltaxcn && vcn - 1 != deltaxcn)
		return mp_corrupt(rl, "Corrupt mapping pairs array in non-resident attribute.\n");

	if (lowest_vcn) {
		rl[count].lcn = LCN_RL_NOT_MAPPED;
	} else {
		// The last cluster of the allocation, rounded up without a sum that could wrap.
		int64_t alloc = attr->allocated_size;
		int64_t max_cluster = (alloc >> vol->cluster_size_bits) +
		                      ((alloc & (static_cast<int64_t>(vol->cluster_size) - 1)) ? 1 : 0) -
		                      1;
		// A first extent of a single cluster has highest_vcn 0 too; its decoded end decides,
		// so that an allocation continuing in later extents is not cut at VCN 1.
		VCN last = deltaxcn ? deltaxcn : vcn - 1;
		if (last < max_cluster) {
			ntfs_log_debug("More extents to follow; deltaxcn = 0x%llx, max_cluster = 0x%llx\n",
			               static_cast<long long>(last), static_cast<long long>(max_cluster));
			rl[count].vcn = vcn;
			rl[count].lcn = LCN_RL_NOT_MAPPED;
			rl[count].length = max_cluster - last;
			vcn += rl[count].length;
			count++;
		} else if (deltaxcn && deltaxcn > max_cluster) {
			ntfs_log_debug("Corrupt attribute. deltaxcn = 0x%llx, max_cluster = 0x%llx\n",
			               static_cast<long long>(deltaxcn),
			               static_cast<long long>(max_cluster));
			return mp_corrupt(rl, "Corrupt mapping pairs array in non-resident attribute.\n");
		}
		rl[count].lcn = LCN_ENOENT;
	}
	rl[count].vcn = vcn;
	rl[count].length = 0;

	if (!old_rl) {
		ntfs_log_debug("Mapping pairs array successfully decompressed:\n");
		ntfs_debug_runlist_dump(rl);
		return rl;
	}
	runlist_element *merged = ntfs_runlists_merge(old_rl, rl, hint);
	if (!merged) {
		int err = errno;
		free(rl);
		ntfs_log_debug("Failed to merge runlists.\n");
		errno = err;
		return nullptr;
	}
	return merged;
}

namespace {

// Forgets what c knew unless rl is the list it learnt it of, unchanged since.
void cursor_follow(ntfs_rl_cursor *c, const runlist_element *rl)
{
	if (c->seen == rl && c->seen_generation == c->generation)
		return;
	c->seen = rl;
	c->seen_generation = c->generation;
	c->sorted = 0;
	c->linked = 0;
	c->hint = 0;
}

}  // namespace

// The sorted prefix that earlier calls found on the same list is searched by halves (in a prefix
// whose VCNs never decrease the walk cannot stop before the element holding vcn); past it the
// walk goes on from its end and lengthens it. A list out of order is walked as it is.
runlist_element *ntfs_rl_cursor_stop(ntfs_rl_cursor *c, runlist_element *rl, VCN vcn)
{
	cursor_follow(c, rl);
	size_t sorted = c->sorted;
	size_t h = c->hint;
	if (h < sorted && rl[h].vcn <= vcn && vcn < rl[h + 1].vcn)
		return rl + h;
	size_t i;
	if (sorted && vcn < rl[sorted].vcn) {
		// The first i below sorted with vcn before rl[i + 1].vcn; i = sorted - 1 qualifies.
		size_t lo = 0, hi = sorted - 1;
		while (lo < hi) {
			size_t mid = lo + (hi - lo) / 2;
			if (vcn < rl[mid + 1].vcn)
				hi = mid;
			else
				lo = mid + 1;
		}
		i = lo;
	} else {
		// An element with a length is never the terminator, so rl[i + 1] exists.
		for (i = sorted; rl[i].length; i++) {
			if (i == c->sorted && rl[i].vcn <= rl[i + 1].vcn)
				c->sorted = i + 1;
			int64_t end;
			if (i == c->linked && rl[i].length > 0 &&
			    !__builtin_add_overflow(rl[i].vcn, rl[i].length, &end) && end == rl[i + 1].vcn)
				c->linked = i + 1;
			if (vcn < rl[i + 1].vcn)
				break;
		}
	}
	c->hint = i;
	return rl + i;
}

LCN ntfs_rl_cursor_translate(ntfs_rl_cursor *c, runlist_element *rl, VCN vcn)
{
	if (vcn < 0)
		return LCN_EINVAL;
	if (!rl)
		return LCN_RL_NOT_MAPPED;
	if (vcn < rl[0].vcn)
		return LCN_ENOENT;
	const runlist_element *e = ntfs_rl_cursor_stop(c, rl, vcn);
	if (e->length)
		return e->lcn >= 0 ? e->lcn + (vcn - e->vcn) : e->lcn;
	return e->lcn < 0 ? e->lcn : LCN_ENOENT;
}

// Mapping extent after extent then does not walk the whole list again each time.
runlist_element *ntfs_rl_cursor_map(ntfs_rl_cursor *c, const ntfs_volume *vol,
                                    const ATTR_RECORD *attr, runlist_element *rl)
{
	bool known = rl && c->seen == rl && c->seen_generation == c->generation;
	ntfs_rl_merge_hint hint{known ? c->linked : 0, 0};
	runlist_element *merged = ntfs_mapping_pairs_decompress(vol, attr, rl, &hint);
	if (!merged)
		return nullptr;
	// The counts below reach at most element kept - 1, which the merge did not change.
	size_t keep = hint.kept ? hint.kept - 1 : 0;
	size_t sorted = known ? (c->sorted < keep ? c->sorted : keep) : 0;
	size_t linked = known ? (c->linked < keep ? c->linked : keep) : 0;
	c->generation++;
	c->seen = merged;
	c->seen_generation = c->generation;
	c->sorted = sorted;
	c->linked = linked;
	c->hint = 0;
	return merged;
}

// The one lookup, through a cursor that knows nothing yet: the walk from the list's start.
LCN ntfs_rl_translate_vcn(const runlist_element *rl, VCN vcn)
{
	ntfs_rl_cursor fresh{};
	return ntfs_rl_cursor_translate(&fresh, const_cast<runlist_element *>(rl), vcn);
}
