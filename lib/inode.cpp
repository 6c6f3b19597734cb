// Open inodes: a base MFT record with its file flags, times, sizes and attribute-list copy, the
// cache of its extent records, closing, and the access-time marks. Writing inodes back is not
// here: this library has no write road, so a dirty inode can never be written.
#include "ntfs/inode.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ntfs/attrib.h"
#include "ntfs/bitops.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "corrupt.h"
#include "errno_keeper.h"

namespace {

// Larger lists are not produced by Windows and would be read whole into memory.
constexpr int64_t MAX_ATTR_LIST_SIZE = 0x40000;
// The $STANDARD_INFORMATION fields read: four times and the file attribute flags.
constexpr uint32_t STD_INFO_MIN_SIZE = 0x24;
// Bytes of an attribute record header that hold the fields read here.
constexpr uint32_t ATTR_RESIDENT_HEADER = 0x18;
constexpr uint32_t ATTR_NONRESIDENT_SIZES_END = 0x38;  // allocated_size and data_size
// NTFS time of 1970-01-01 in 100 ns units, and in seconds.
constexpr int64_t NTFS_TIME_UNITS_PER_SECOND = 10000000;
constexpr int64_t NTFS_TIME_OFFSET_SECONDS = 11644473600LL;
// Extent caches grow and shrink in steps of this many entries.
constexpr int32_t EXTENT_CACHE_STEP = 4;

// Whether `need` bytes from attribute record a lie inside the size-byte record m.
bool attr_bytes_in_record(const MFT_RECORD *m, uint32_t size, const ATTR_RECORD *a, uint64_t need)
{
	auto base = reinterpret_cast<uintptr_t>(m);
	auto at = reinterpret_cast<uintptr_t>(a);
	if (at < base || at - base > size)
		return false;
	return need <= size - (at - base);
}

// (t - 116444736000000000) / 10000000 truncated toward zero, computed from t's own quotient so
// that no value of t overflows; the low 32 bits are kept.
int32_t ntfs2utc(int64_t t)
{
	int64_t q = t / NTFS_TIME_UNITS_PER_SECOND;
	int64_t r = t % NTFS_TIME_UNITS_PER_SECOND;
	int64_t s = q - NTFS_TIME_OFFSET_SECONDS;
	if (s < 0 && r > 0)
		s++;
	return static_cast<int32_t>(static_cast<uint32_t>(s));
}

ntfs_inode *inode_alloc(ntfs_volume *vol)
{
	auto ni = static_cast<ntfs_inode *>(calloc(1, sizeof(ntfs_inode)));
	if (ni)
		ni->vol = vol;
	return ni;
}

// Copies the flags and times from the $STANDARD_INFORMATION record a of ni's record. The value
// must be resident, at least 0x24 bytes long and inside the record; otherwise EIO.
int inode_read_std_info(ntfs_inode *ni, const ATTR_RECORD *a)
{
	uint32_t size = ni->vol->mft_record_size;
	if (!attr_bytes_in_record(ni->mrec, size, a, ATTR_RESIDENT_HEADER) || a->non_resident ||
	    a->value_length < STD_INFO_MIN_SIZE ||
	    !attr_bytes_in_record(ni->mrec, size, a,
	                          static_cast<uint64_t>(a->value_offset) + a->value_length))
		return NTFS_CORRUPT("Corrupt STANDARD_INFORMATION attribute in inode 0x%llx.\n",
		                    (unsigned long long)ni->mft_no);
	const uint8_t *v = reinterpret_cast<const uint8_t *>(a) + a->value_offset;
	ni->create_time = ntfs2utc(sle64_at(v));
	ni->modify_time = ntfs2utc(sle64_at(v + 0x08));
	ni->change_time = ntfs2utc(sle64_at(v + 0x10));
	ni->access_time = ntfs2utc(sle64_at(v + 0x18));
	ni->flags = le32_at(v + 0x20);
	return 0;
}

// Loads the value of the $ATTRIBUTE_LIST record a into ni->attr_list. The whole attribute record
// must lie inside ni's record, since the value reader bounds a resident value by the record's
// own length. A length of zero or below, or above MAX_ATTR_LIST_SIZE, is EIO, as is a short read.
int inode_load_attr_list(ntfs_inode *ni, const ATTR_RECORD *a)
{
	uint32_t size = ni->vol->mft_record_size;
	if (!attr_bytes_in_record(ni->mrec, size, a, ATTR_RESIDENT_HEADER) ||
	    !attr_bytes_in_record(ni->mrec, size, a, a->length) ||
	    (a->non_resident && !attr_bytes_in_record(ni->mrec, size, a, ATTR_NONRESIDENT_SIZES_END)))
		return NTFS_CORRUPT("Corrupt attribute list attribute in inode 0x%llx.\n",
		                    (unsigned long long)ni->mft_no);
	int64_t len = ntfs_get_attribute_value_size(a);
	if (len <= 0 || len > MAX_ATTR_LIST_SIZE)
		return NTFS_CORRUPT("Attribute list of inode 0x%llx has invalid length %lld.\n",
		                    (unsigned long long)ni->mft_no, (long long)len);
	ni->attr_list_size = static_cast<uint32_t>(len);
	ni->attr_list = static_cast<uint8_t *>(malloc(ni->attr_list_size));
	if (!ni->attr_list)
		return -1;
	// A value outside its attribute record gives 0 without an error number of its own.
	errno = 0;
	int64_t got = ntfs_get_attribute_value(ni->vol, a, ni->attr_list);
	if (got == 0) {
		if (!errno)
			errno = EIO;
		return -1;
	}
	if (got != len) {
		errno = EIO;
		return -1;
	}
	return 0;
}

// Takes the sizes of the unnamed $DATA record a, which lies in the record ctx->mrec (base or
// extent).
int inode_read_data_sizes(ntfs_inode *ni, const ntfs_attr_search_ctx *ctx)
{
	const ATTR_RECORD *a = ctx->attr;
	uint32_t size = ni->vol->mft_record_size;
	bool ok = attr_bytes_in_record(ctx->mrec, size, a, ATTR_RESIDENT_HEADER) &&
	          (!a->non_resident ||
	           attr_bytes_in_record(ctx->mrec, size, a, ATTR_NONRESIDENT_SIZES_END));
	if (!ok)
		return NTFS_CORRUPT("Corrupt DATA attribute in inode 0x%llx.\n",
		                    (unsigned long long)ni->mft_no);
	if (a->non_resident) {
		ni->data_size = a->data_size;
		ni->allocated_size = a->allocated_size;
	} else {
		ni->data_size = a->value_length;
		ni->allocated_size = (static_cast<int64_t>(a->value_length) + 7) & ~static_cast<int64_t>(7);
	}
	return 0;
}

// Reads the record, the standard information, the attribute list and the $DATA sizes into ni.
// 0, or -1 with errno; ni is then released by the caller.
int inode_load(ntfs_inode *ni, MFT_REF mref)
{
	if (ntfs_file_record_read(ni->vol, mref, &ni->mrec, nullptr))
		return -1;
	if (!(ni->mrec->flags & MFT_REC_IN_USE)) {
		errno = ENOENT;
		return -1;
	}
	ni->mft_no = MREF(mref);
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(ni, nullptr);
	if (!ctx)
		return -1;
	int ret = -1;
	if (ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0,
	                     ctx)) {
		ntfs_log_trace("Failed to receive STANDARD_INFORMATION attribute.\n");
		goto out;
	}
	if (inode_read_std_info(ni, ctx->attr))
		goto out;
	if (ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
		if (errno != ENOENT)
			goto out;
	} else {
		ni->state |= INODE_HAS_ATTR_LIST;
		if (inode_load_attr_list(ni, ctx->attr))
			goto out;
	}
	// A failed search leaves the context on the attribute after the insertion point and the
	// next one would start past it, missing a $DATA that follows $STANDARD_INFORMATION
	// directly; the $DATA search therefore starts from the first attribute.
	ntfs_reinit_search_ctx(ctx);
	if (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
		if (errno != ENOENT)
			goto out;
		ni->data_size = 0;
		ni->allocated_size = 0;
	} else if (inode_read_data_sizes(ni, ctx)) {
		goto out;
	}
	ret = 0;
out:
	ErrnoKeeper keep;
	ntfs_put_search_ctx(ctx);
	return ret;
}

}  // namespace

void __ntfs_inode_release(ntfs_inode *ni)
{
	if (!ni)
		return;
	ErrnoKeeper keep;
	if (ni->state & INODE_DIRTY)
		ntfs_log_debug("Eeek. Discarding dirty inode!\n");
	if (ni->state & INODE_HAS_ATTR_LIST)
		free(ni->attr_list);
	free(ni->mrec);
	free(ni);
}

ntfs_inode *ntfs_inode_open(ntfs_volume *vol, MFT_REF mref)
{
	ntfs_log_trace("Entering for inode 0x%llx.\n", (unsigned long long)MREF(mref));
	if (!vol) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_inode *ni = inode_alloc(vol);
	if (!ni)
		return nullptr;
	if (inode_load(ni, mref)) {
		// A failed open leaves no extent inode behind either.
		ErrnoKeeper keep;
		for (int32_t i = 0; i < ni->nr_extents; i++)
			__ntfs_inode_release(ni->extent_inodes[i]);
		if (ni->nr_extents > 0)
			free(ni->extent_inodes);
		__ntfs_inode_release(ni);
		return nullptr;
	}
	return ni;
}

ntfs_inode *ntfs_extent_inode_open(ntfs_inode *base_ni, MFT_REF mref)
{
	// Only a base inode holds a cache; an extent inode's union member is its base pointer.
	if (!base_ni || base_ni->nr_extents < 0) {
		errno = EINVAL;
		return nullptr;
	}
	uint64_t mft_no = MREF(mref);
	ntfs_log_trace("Opening extent inode 0x%llx (base mft record 0x%llx).\n",
	               (unsigned long long)mft_no, (unsigned long long)base_ni->mft_no);
	for (int32_t i = 0; i < base_ni->nr_extents; i++) {
		ntfs_inode *ni = base_ni->extent_inodes[i];
		if (ni->mft_no != mft_no)
			continue;
		if (MSEQNO(mref) && MSEQNO(mref) != ni->mrec->sequence_number)
			return NTFS_CORRUPT("Found stale extent mft reference! Corrupt file system. Run "
			                    "chkdsk.\n");
		return ni;
	}
	// A list naming the base record as an extent of itself is corrupt; a second inode of the
	// base record inside its own cache would alias the base's attributes.
	if (mft_no == base_ni->mft_no)
		return NTFS_CORRUPT("Extent reference 0x%llx names the base record itself.\n",
		                    (unsigned long long)mft_no);
	ntfs_inode *ni = inode_alloc(base_ni->vol);
	if (!ni)
		return nullptr;
	if (ntfs_file_record_read(base_ni->vol, mref, &ni->mrec, nullptr))
		goto err_out;
	ni->nr_extents = -1;
	ni->base_inode = base_ni;
	ni->mft_no = mft_no;
	if (base_ni->nr_extents % EXTENT_CACHE_STEP == 0) {
		// An attribute list of at most MAX_ATTR_LIST_SIZE bytes names far fewer records.
		if (base_ni->nr_extents > INT32_MAX - EXTENT_CACHE_STEP) {
			errno = ENOMEM;
			goto err_out;
		}
		size_t n = static_cast<size_t>(base_ni->nr_extents);
		auto grown = static_cast<ntfs_inode **>(malloc((n + EXTENT_CACHE_STEP) * sizeof(ntfs_inode *)));
		if (!grown)
			goto err_out;
		if (n)
			memcpy(grown, base_ni->extent_inodes, n * sizeof(ntfs_inode *));
		free(base_ni->extent_inodes);
		base_ni->extent_inodes = grown;
	}
	base_ni->extent_inodes[base_ni->nr_extents++] = ni;
	return ni;
err_out:
	__ntfs_inode_release(ni);  // keeps errno
	ntfs_log_perror("Failed to open extent inode");
	return nullptr;
}

int ntfs_inode_sync(ntfs_inode *ni)
{
	if (!ni) {
		errno = EINVAL;
		return -1;
	}
	if (!(ni->state & (INODE_DIRTY | INODE_ATTR_LIST_DIRTY)))
		return 0;
	ntfs_log_debug("Inode 0x%llx is dirty but records are never written.\n",
	               (unsigned long long)ni->mft_no);
	errno = EROFS;
	return -1;
}

namespace {

// Removes extent inode ni from its base's cache, shrinking the array at every multiple of the
// step. A failed shrink keeps the larger array, which still holds every entry.
void extent_detach(ntfs_inode *ni)
{
	ntfs_inode *base = ni->base_inode;
	int32_t i = 0;
	if (base && base->nr_extents > 0) {
		while (i < base->nr_extents && base->extent_inodes[i] != ni)
			i++;
	}
	if (!base || base->nr_extents <= 0 || i == base->nr_extents) {
		ntfs_log_debug("Extent inode was not attached to base inode! Weird! Continuing regardless.\n");
		return;
	}
	memmove(&base->extent_inodes[i], &base->extent_inodes[i + 1],
	        static_cast<size_t>(base->nr_extents - i - 1) * sizeof(ntfs_inode *));
	base->nr_extents--;
	if (base->nr_extents % EXTENT_CACHE_STEP)
		return;
	if (base->nr_extents == 0) {
		free(base->extent_inodes);
		base->extent_inodes = nullptr;
		return;
	}
	auto shrunk = static_cast<ntfs_inode **>(
		realloc(base->extent_inodes, static_cast<size_t>(base->nr_extents) * sizeof(ntfs_inode *)));
	if (shrunk)
		base->extent_inodes = shrunk;
}

}  // namespace

int ntfs_inode_close(ntfs_inode *ni)
{
	if (!ni)
		return 0;
	ntfs_log_trace("Entering for inode 0x%llx.\n", (unsigned long long)ni->mft_no);
	// Only a write road sets these bits; without one the inode stays open rather than lose them.
	if (ni->state & (INODE_DIRTY | INODE_ATTR_LIST_DIRTY)) {
		if (ntfs_inode_sync(ni)) {
			if (errno != EIO)
				errno = EBUSY;
			return -1;
		}
	}
	if (ni->nr_extents > 0) {
		while (ni->nr_extents > 0) {
			if (ntfs_inode_close(ni->extent_inodes[0])) {
				if (errno != EIO)
					errno = EBUSY;
				return -1;
			}
		}
	} else if (ni->nr_extents == -1) {
		extent_detach(ni);
	}
	__ntfs_inode_release(ni);
	return 0;
}

int ntfs_inode_attach_all_extents(ntfs_inode *ni)
{
	if (!ni) {
		ntfs_log_trace("Invalid arguments.\n");
		errno = EINVAL;
		return -1;
	}
	if (ni->nr_extents == -1)
		ni = ni->base_inode;
	if (!(ni->state & INODE_HAS_ATTR_LIST))
		return 0;
	if (!ni->attr_list) {
		ntfs_log_trace("Corrupt in-memory struct.\n");
		errno = EINVAL;
		return -1;
	}
	const uint8_t *p = ni->attr_list;
	const uint8_t *end = p + ni->attr_list_size;
	uint64_t prev_attached = 0;
	bool attached_any = false;
	while (p < end) {
		// An entry must hold the fields up to its reference, and a zero length would repeat it
		// for ever: both end the walk as corruption.
		auto e = reinterpret_cast<const ATTR_LIST_ENTRY *>(p);
		size_t left = static_cast<size_t>(end - p);
		if (left < offsetof(ATTR_LIST_ENTRY, instance) || e->length == 0 || e->length > left)
			return NTFS_CORRUPT("Corrupt attribute list entry at offset 0x%llx in inode "
			                    "0x%llx.\n", (unsigned long long)(p - ni->attr_list),
			                    (unsigned long long)ni->mft_no);
		uint64_t rec = MREF(e->mft_reference);
		if (rec != ni->mft_no && (!attached_any || rec != prev_attached)) {
			if (!ntfs_extent_inode_open(ni, rec)) {
				ntfs_log_trace("Couldn't attach extent inode.\n");
				return -1;
			}
			prev_attached = rec;
			attached_any = true;
		}
		p += e->length;
	}
	return 0;
}

namespace {

// The access-time rule: nothing on a read-only or noatime volume, nothing for the system files
// (records below 16 other than the root directory).
bool inode_times_frozen(const ntfs_inode *ni)
{
	if (!ni || !ni->vol)
		return true;
	if (ni->vol->state & (VOL_STATE_READ_ONLY | VOL_STATE_NO_ATIME))
		return true;
	return ni->mft_no < FILE_first_user && ni->mft_no != FILE_root;
}

int32_t now_seconds()
{
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(time(nullptr))));
}

}  // namespace

void ntfs_inode_touch_atime(ntfs_inode *ni)
{
	if (inode_times_frozen(ni))
		return;
	ni->access_time = now_seconds();
	ni->state |= INODE_DIRTY | INODE_FILE_NAME_DIRTY;
}

void ntfs_inode_touch_times(ntfs_inode *ni)
{
	if (inode_times_frozen(ni))
		return;
	int32_t now = now_seconds();
	ni->access_time = now;
	ni->modify_time = now;
	ni->change_time = now;
	ni->state |= INODE_DIRTY | INODE_FILE_NAME_DIRTY;
}
