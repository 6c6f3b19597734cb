// Attribute search across a file's MFT records and its attribute list, open attributes with their
// lazily mapped run lists, and reading attribute contents. Mapping pairs and run list merging
// live in runlist, compressed reads in compress, record and inode reading in mft and inode.
#include "ntfs/attrib.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "attrib_internal.h"
#include "known_zeros.h"
#include "ntfs/compress.h"
#include "ntfs/device.h"
#include "ntfs/inode.h"
#include "ntfs/layout.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/mst.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "corrupt.h"
#include "errno_keeper.h"

ntfschar NAME_I30[5] = {'$', 'I', '3', '0', 0};

namespace {

// Smallest record header of each form; compressed and sparse ones carry compressed_size too.
constexpr uint32_t ATTR_COMMON_HEADER = 0x10;
constexpr uint32_t RESIDENT_HEADER = 0x18;
constexpr uint32_t NON_RESIDENT_HEADER = 0x40;
constexpr uint32_t NON_RESIDENT_HEADER_CS = 0x48;
// An attribute list entry up to and including its instance field.
constexpr uint32_t LIST_ENTRY_HEADER = sizeof(ATTR_LIST_ENTRY);

uint8_t *bytes_of(void *p)
{
	return static_cast<uint8_t *>(p);
}

const uint8_t *bytes_of(const void *p)
{
	return static_cast<const uint8_t *>(p);
}

// Byte distance from base to p; negative when p lies before base. Computed on addresses so that a
// stray position never makes the subtraction itself undefined.
int64_t offset_in(const void *base, const void *p)
{
	return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base));
}

ATTR_RECORD *first_attr(MFT_RECORD *m)
{
	return reinterpret_cast<ATTR_RECORD *>(bytes_of(m) + m->attrs_offset);
}

// Bytes of m that may be read: its bytes_allocated, but never more than the record buffer an
// inode holds (bytes_allocated comes from disk; the buffer is mft_record_size bytes).
uint32_t record_limit(const MFT_RECORD *m, const ntfs_inode *ni)
{
	uint32_t limit = m->bytes_allocated;
	if (ni && ni->vol && ni->vol->mft_record_size && ni->vol->mft_record_size < limit)
		limit = ni->vol->mft_record_size;
	return limit;
}

// Whether the type word of an attribute record at ofs lies inside the record.
bool attr_type_readable(int64_t ofs, uint32_t limit)
{
	return ofs >= 0 && ofs <= static_cast<int64_t>(limit) - 4;
}

// Whether the attribute record at ofs can be stepped over: its type and length inside the
// record, a length that is not 0 and does not leave it. Nothing else of an attribute that a
// search only passes is read, so damage elsewhere in it costs nothing. (No alignment is asked
// for: every on-disk structure is read through packed types.)
bool attr_step_valid(const ATTR_RECORD *a, int64_t ofs, uint32_t limit)
{
	if (ofs < 0 || ofs > static_cast<int64_t>(limit) - 8)
		return false;
	uint32_t len = a->length;
	return len && len <= limit - static_cast<uint64_t>(ofs);
}

// An attribute whose name is compared: its common header, up to its instance, inside the
// attribute record, and its name (at an even address, for 16-bit loads) inside it too.
bool attr_name_valid(const ATTR_RECORD *a)
{
	uint32_t len = a->length;
	if (len < ATTR_COMMON_HEADER)
		return false;
	if (!a->name_length)
		return true;
	if (static_cast<uint64_t>(a->name_offset) + 2u * a->name_length > len)
		return false;
	return !(reinterpret_cast<uintptr_t>(bytes_of(a) + a->name_offset) & 1);
}

// An attribute the search hands back: its name as above and the whole header of its form inside
// the record, so that every field of the header may be read. Values and mapping pairs are
// checked by the readers that use them, each against its own rule.
bool attr_returnable(const ATTR_RECORD *a, int64_t ofs, uint32_t limit)
{
	if (!attr_name_valid(a))
		return false;
	uint32_t header = RESIDENT_HEADER;
	if (a->non_resident)
		header = (a->flags & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE)) ? NON_RESIDENT_HEADER_CS
		                                                               : NON_RESIDENT_HEADER;
	return header <= limit - static_cast<uint64_t>(ofs);
}

const ntfschar *attr_name(const ATTR_RECORD *a)
{
	return reinterpret_cast<const ntfschar *>(bytes_of(a) + a->name_offset);
}

const ntfschar *entry_name(const ATTR_LIST_ENTRY *e)
{
	return reinterpret_cast<const ntfschar *>(bytes_of(e) + e->name_offset);
}

// Whether the list entry at e can be stepped over: its first 6 bytes inside the list, a length
// that is not 0 and does not leave it.
bool list_entry_step_valid(const uint8_t *e, const uint8_t *start, const uint8_t *end)
{
	if (e < start || e >= end || end - e < 6)
		return false;
	uint16_t len = reinterpret_cast<const ATTR_LIST_ENTRY *>(e)->length;
	return len && len <= end - e;
}

// An entry that is used (its type matches, or an enumeration returns it): stepped as above,
// long enough for the whole entry header, with its name (at an even address) inside it.
bool list_entry_valid(const uint8_t *e, const uint8_t *start, const uint8_t *end)
{
	if (!list_entry_step_valid(e, start, end))
		return false;
	const ATTR_LIST_ENTRY *le = reinterpret_cast<const ATTR_LIST_ENTRY *>(e);
	uint16_t len = le->length;
	if (len < LIST_ENTRY_HEADER)
		return false;
	if (le->name_length) {
		if (static_cast<uint32_t>(le->name_offset) + 2u * le->name_length > len)
			return false;
		if (reinterpret_cast<uintptr_t>(e + le->name_offset) & 1)
			return false;
	}
	return true;
}

// Whether the type word of a list entry at e can be read.
bool entry_type_readable(const uint8_t *e, const uint8_t *start, const uint8_t *end)
{
	return e >= start && e < end && end - e >= 4;
}

// The upcase table of the inode's volume, or none.
void upcase_of(const ntfs_inode *ni, const ntfschar **upcase, uint32_t *upcase_len)
{
	*upcase = nullptr;
	*upcase_len = 0;
	if (ni && ni->vol) {
		*upcase = ni->vol->upcase;
		*upcase_len = ni->vol->upcase ? ni->vol->upcase_len : 0;
	}
}

// The name rule shared by both searches: 0 when the wanted name matches, 1 to go on with the next
// candidate, -1 when the wanted name sorts before this one (not found). Exact collation breaks a
// tie of the case-insensitive one.
int name_order(const ntfschar *name, uint32_t name_len, int ic, const ntfschar *cand,
               uint32_t cand_len, const ntfschar *upcase, uint32_t upcase_len)
{
	if (ntfs_ucs_names_equal(name, name_len, cand, cand_len, ic, upcase, upcase_len))
		return 0;
	int rc = ntfs_ucs_names_collate(name, name_len, cand, cand_len, IGNORE_CASE, upcase, upcase_len);
	if (rc == -1)
		return -1;
	if (rc)
		return 1;
	rc = ntfs_ucs_names_collate(name, name_len, cand, cand_len, CASE_SENSITIVE, upcase, upcase_len);
	if (rc == -1)
		return -1;
	return rc ? 1 : 0;
}

void init_search_ctx(ntfs_attr_search_ctx *ctx, ntfs_inode *ni, MFT_RECORD *mrec)
{
	ctx->mrec = mrec;
	ctx->attr = first_attr(mrec);
	ctx->is_fresh = 1;
	ctx->ntfs_ino = ni;
	ctx->list_entry = nullptr;
	ctx->base_ino = nullptr;
	ctx->base_rec = nullptr;
	ctx->base_attr_pos = nullptr;
}

} // namespace

ntfs_attr_search_ctx *ntfs_get_search_ctx(ntfs_inode *ni, MFT_RECORD *mrec)
{
	if (!mrec && ni)
		mrec = ni->mrec;
	if (!mrec) {
		errno = EINVAL;
		return nullptr;
	}
	auto *ctx = static_cast<ntfs_attr_search_ctx *>(malloc(sizeof(ntfs_attr_search_ctx)));
	if (!ctx)
		return nullptr;
	init_search_ctx(ctx, ni, mrec);
	return ctx;
}

void ntfs_reinit_search_ctx(ntfs_attr_search_ctx *ctx)
{
	if (!ctx->base_ino) {
		ctx->is_fresh = 1;
		ctx->list_entry = nullptr;
		ctx->attr = first_attr(ctx->mrec);
		return;
	}
	MFT_RECORD *m = ctx->base_rec ? ctx->base_rec : ctx->base_ino->mrec;
	init_search_ctx(ctx, ctx->base_ino, m);
}

void ntfs_put_search_ctx(ntfs_attr_search_ctx *ctx)
{
	free(ctx);
}

int ntfs_attr_find(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                   const uint8_t *val, uint32_t val_len, ntfs_attr_search_ctx *ctx)
{
	ntfs_log_trace("Entering.\n");
	if (!ctx || !ctx->mrec || !ctx->attr) {
		errno = EINVAL;
		return -1;
	}
	if (name && name != AT_UNNAMED && !ctx->ntfs_ino) {
		errno = EINVAL;
		return -1;
	}
	const ntfschar *upcase;
	uint32_t upcase_len;
	upcase_of(ctx->ntfs_ino, &upcase, &upcase_len);

	uint8_t *rec = bytes_of(ctx->mrec);
	uint32_t limit = record_limit(ctx->mrec, ctx->ntfs_ino);
	int64_t ofs = offset_in(rec, ctx->attr);
	if (ctx->is_fresh) {
		ctx->is_fresh = 0;
	} else {
		if (!attr_type_readable(ofs, limit))
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		// A search that stopped at the end marker stays there: it has no length to step over.
		if (ctx->attr->type == AT_END) {
			errno = ENOENT;
			return -1;
		}
		if (!attr_step_valid(ctx->attr, ofs, limit))
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		ofs += ctx->attr->length;
	}

	for (;;) {
		if (!attr_type_readable(ofs, limit))
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		auto *a = reinterpret_cast<ATTR_RECORD *>(rec + ofs);
		ctx->attr = a;
		if (a->type == AT_END || (type && a->type > type)) {
			errno = ENOENT;
			return -1;
		}
		if (!attr_step_valid(a, ofs, limit))
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		int64_t here = ofs;
		ofs += a->length;
		if (type && a->type != type)
			continue;
		// From here on the attribute's name is looked at, and it may be the one returned.
		if (here > static_cast<int64_t>(limit) - static_cast<int64_t>(ATTR_COMMON_HEADER))
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		if (type && name == AT_UNNAMED) {
			// An unnamed attribute sorts before every named one of its type.
			if (a->name_length) {
				errno = ENOENT;
				return -1;
			}
		} else if (type && name) {
			if (!attr_name_valid(a))
				return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
			int order = name_order(name, name_len, ic, attr_name(a), a->name_length, upcase,
			                       upcase_len);
			if (order < 0) {
				errno = ENOENT;
				return -1;
			}
			if (order > 0)
				continue;
		}
		if (!attr_returnable(a, here, limit))
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		if (!type || !val)
			return 0;
		// Values are compared on resident attributes; a non-resident one has no value here.
		uint32_t alen = a->non_resident ? 0 : a->value_length;
		const uint8_t *aval = bytes_of(a) + (a->non_resident ? 0 : a->value_offset);
		if (!a->non_resident &&
		    static_cast<uint64_t>(a->value_offset) + a->value_length > a->length)
			return NTFS_CORRUPT("ntfs_attr_find(): File is corrupt. Run chkdsk.\n");
		int rc = memcmp(val, aval, val_len < alen ? val_len : alen);
		if (rc < 0) {
			errno = ENOENT;
			return -1;
		}
		if (rc > 0)
			continue;
		if (val_len == alen)
			return 0;
		if (val_len < alen) {
			errno = ENOENT;
			return -1;
		}
	}
}

namespace {

// The end of an attribute-list walk that found nothing: the context goes back to the base
// record, at the insertion position there.
int list_not_found(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                   const uint8_t *val, uint32_t val_len, ntfs_attr_search_ctx *ctx,
                   ntfs_inode *base)
{
	if (!type || type == AT_END) {
		ntfs_reinit_search_ctx(ctx);
		return ntfs_attr_find(AT_END, name, name_len, ic, val, val_len, ctx);
	}
	// list_entry stays, so that a later lookup of a type sorting after this one goes on from it.
	ctx->mrec = ctx->base_rec;
	ctx->attr = first_attr(ctx->mrec);
	ctx->is_fresh = 1;
	ctx->ntfs_ino = base;
	ctx->base_ino = nullptr;
	ctx->base_rec = nullptr;
	ctx->base_attr_pos = nullptr;
	int ret;
	do
		ret = ntfs_attr_find(type, name, name_len, ic, val, val_len, ctx);
	while (!ret);
	return ret;
}

// A walk that found corruption leaves the context on the base record where the walk began.
void list_put_back(ntfs_attr_search_ctx *ctx, ntfs_inode *base)
{
	if (ctx->ntfs_ino != base) {
		ctx->ntfs_ino = base;
		ctx->mrec = ctx->base_rec;
		ctx->attr = ctx->base_attr_pos ? ctx->base_attr_pos : first_attr(ctx->mrec);
	}
}

// The end of a list walk that found the list or a record it names damaged.
#define LIST_CORRUPT(ctx, base) (list_put_back(ctx, base), NTFS_CORRUPT("Inode is corrupt.\n"))

// Enumeration reaches the $ATTRIBUTE_LIST attribute, which its own list does not name: return it
// from the base record and leave `next` as the entry the following call examines.
int list_attr_list_step(const ntfschar *name, uint32_t name_len, VCN lowest_vcn,
                        const uint8_t *val, uint32_t val_len, ntfs_attr_search_ctx *ctx,
                        ntfs_inode *base, uint8_t *next)
{
	if (name || name_len || val || val_len || lowest_vcn) {
		errno = EINVAL;
		return -1;
	}
	ctx->ntfs_ino = base;
	ctx->mrec = ctx->base_rec;
	ctx->is_fresh = 1;
	ctx->attr = first_attr(ctx->mrec);
	int ret = ntfs_attr_find(AT_ATTRIBUTE_LIST, nullptr, 0, IGNORE_CASE, nullptr, 0, ctx);
	ctx->is_fresh = 1;
	ctx->list_entry = reinterpret_cast<ATTR_LIST_ENTRY *>(next);
	if (!ret)
		return 0;
	if (errno != ENOENT)
		return -1;
	ntfs_log_trace("BUG! Attribute list attribute not found but it exists! Returning error "
	               "(EINVAL).\n");
	errno = EINVAL;
	return -1;
}

// Whether the entry after e continues the same attribute at a VCN not above lowest_vcn: then
// the wanted VCN lies in that later extent.
bool later_extent_holds(const ATTR_LIST_ENTRY *e, VCN lowest_vcn, const uint8_t *start,
                        const uint8_t *end)
{
	const uint8_t *n = bytes_of(e) + e->length;
	if (!list_entry_valid(n, start, end))
		return false;
	auto *ne = reinterpret_cast<const ATTR_LIST_ENTRY *>(n);
	return ne->lowest_vcn <= lowest_vcn && ne->type == e->type &&
	       ne->name_length == e->name_length &&
	       !memcmp(entry_name(ne), entry_name(e), 2u * e->name_length);
}

} // namespace

int ntfs_external_attr_find(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                            VCN lowest_vcn, const uint8_t *val, uint32_t val_len,
                            ntfs_attr_search_ctx *ctx)
{
	if (!ctx || !ctx->mrec || !ctx->attr || !ctx->ntfs_ino) {
		errno = EINVAL;
		return -1;
	}
	ntfs_inode *ni = ctx->ntfs_ino;
	ntfs_log_trace("Entering for inode 0x%llx, attribute type 0x%x.\n", (long long)ni->mft_no,
	               type);
	ntfs_inode *base = ctx->base_ino ? ctx->base_ino : ni;
	if (!(base->state & INODE_HAS_ATTR_LIST) || !base->attr_list || !base->vol) {
		errno = EINVAL;
		return -1;
	}
	if (!ctx->base_ino) {
		ctx->base_ino = ni;
		ctx->base_rec = ctx->mrec;
		ctx->base_attr_pos = ctx->attr;
	}
	uint8_t *al_start = base->attr_list;
	uint8_t *al_end = al_start + base->attr_list_size;
	const ntfschar *upcase;
	uint32_t upcase_len;
	upcase_of(base, &upcase, &upcase_len);

	if (type == AT_END)
		return list_not_found(type, name, name_len, ic, val, val_len, ctx, base);

	bool from_start = false;
	if (!ctx->list_entry) {
		ctx->list_entry = reinterpret_cast<ATTR_LIST_ENTRY *>(al_start);
		from_start = true;
	}
	uint8_t *e = bytes_of(ctx->list_entry);
	if (ctx->is_fresh) {
		ctx->is_fresh = 0;
		if (!type && from_start && entry_type_readable(e, al_start, al_end) &&
		    ctx->list_entry->type > AT_ATTRIBUTE_LIST)
			return list_attr_list_step(name, name_len, lowest_vcn, val, val_len, ctx, base, e);
	} else if (e != al_end) {
		// The entry after the previous result; that entry must still be one to step over.
		if (!list_entry_step_valid(e, al_start, al_end))
			return LIST_CORRUPT(ctx, base);
		ATTR_TYPES prev_type = ctx->list_entry->type;
		e += ctx->list_entry->length;
		if (!type && prev_type < AT_ATTRIBUTE_LIST && entry_type_readable(e, al_start, al_end) &&
		    reinterpret_cast<ATTR_LIST_ENTRY *>(e)->type > AT_ATTRIBUTE_LIST)
			return list_attr_list_step(name, name_len, lowest_vcn, val, val_len, ctx, base, e);
	}

	for (;; e += reinterpret_cast<ATTR_LIST_ENTRY *>(e)->length) {
		if (e < al_start || e > al_end)
			return LIST_CORRUPT(ctx, base);
		ctx->list_entry = reinterpret_cast<ATTR_LIST_ENTRY *>(e);
		if (e == al_end)
			return list_not_found(type, name, name_len, ic, val, val_len, ctx, base);
		if (!list_entry_step_valid(e, al_start, al_end))
			return LIST_CORRUPT(ctx, base);
		ATTR_LIST_ENTRY *le = ctx->list_entry;
		if (type) {
			if (le->type > type)
				return list_not_found(type, name, name_len, ic, val, val_len, ctx, base);
			if (le->type != type)
				continue;
		}
		// An entry of the wanted type is used: its name is compared, its record followed.
		if (!list_entry_valid(e, al_start, al_end))
			return LIST_CORRUPT(ctx, base);
		if (type) {
			if (name == AT_UNNAMED) {
				if (le->name_length)
					return list_not_found(type, name, name_len, ic, val, val_len, ctx, base);
			} else if (name) {
				int order = name_order(name, name_len, ic, entry_name(le), le->name_length,
				                       upcase, upcase_len);
				if (order < 0)
					return list_not_found(type, name, name_len, ic, val, val_len, ctx, base);
				if (order > 0)
					continue;
			}
			if (lowest_vcn && later_extent_holds(le, lowest_vcn, al_start, al_end))
				continue;
		}

		// Move to the record holding the entry's attribute. Extent records must name this base:
		// the walk never trusts a reference back into another file.
		ni = ctx->ntfs_ino;
		uint64_t r = MREF(le->mft_reference);
		if (r == ni->mft_no) {
			if (MSEQNO(le->mft_reference) != ni->mrec->sequence_number) {
				ntfs_log_debug("Found stale mft reference in attribute list!\n");
				return LIST_CORRUPT(ctx, base);
			}
		} else if (r == base->mft_no) {
			if (MSEQNO(le->mft_reference) != ctx->base_rec->sequence_number) {
				ntfs_log_debug("Found stale mft reference in attribute list!\n");
				return LIST_CORRUPT(ctx, base);
			}
			ctx->ntfs_ino = base;
			ctx->mrec = ctx->base_rec;
			ctx->attr = first_attr(ctx->mrec);
		} else {
			ntfs_inode *xi = ntfs_extent_inode_open(base, le->mft_reference);
			if (!xi) {
				ntfs_log_perror("Failed to map extent inode");
				return LIST_CORRUPT(ctx, base);
			}
			if (!xi->mrec || MREF(xi->mrec->base_mft_record) != base->mft_no)
				return LIST_CORRUPT(ctx, base);
			ctx->ntfs_ino = xi;
			ctx->mrec = xi->mrec;
			ctx->attr = first_attr(ctx->mrec);
		}
		ni = ctx->ntfs_ino;

		uint8_t *rec = bytes_of(ctx->mrec);
		uint32_t limit = record_limit(ctx->mrec, ni);
		for (int64_t ofs = offset_in(rec, ctx->attr);;) {
			if (!attr_type_readable(ofs, limit))
				return LIST_CORRUPT(ctx, base);
			auto *a = reinterpret_cast<ATTR_RECORD *>(rec + ofs);
			if (a->type == AT_END)
				break;
			// Records of other instances are stepped over; the instance word is read of each.
			if (!attr_step_valid(a, ofs, limit) ||
			    ofs > static_cast<int64_t>(limit) - static_cast<int64_t>(ATTR_COMMON_HEADER))
				return LIST_CORRUPT(ctx, base);
			int64_t here = ofs;
			ofs += a->length;
			if (a->instance != le->instance)
				continue;
			if (!attr_name_valid(a) || a->type != le->type ||
			    a->name_length != le->name_length ||
			    memcmp(attr_name(a), entry_name(le), 2u * le->name_length) ||
			    !attr_returnable(a, here, limit))
				return LIST_CORRUPT(ctx, base);
			ctx->attr = a;
			if (!type || !val)
				return 0;
			if (!a->non_resident && a->value_length == val_len &&
			    static_cast<uint64_t>(a->value_offset) + a->value_length <= a->length &&
			    !memcmp(bytes_of(a) + a->value_offset, val, val_len))
				return 0;
		}
	}
}

int ntfs_attr_lookup(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                     VCN lowest_vcn, const uint8_t *val, uint32_t val_len,
                     ntfs_attr_search_ctx *ctx)
{
	if (!ctx || !ctx->mrec || !ctx->attr) {
		errno = EINVAL;
		return -1;
	}
	if (name && name != AT_UNNAMED) {
		const ntfs_inode *ni = ctx->ntfs_ino;
		if (!ni || !ni->vol || !ni->vol->upcase || !ni->vol->upcase_len) {
			errno = EINVAL;
			return -1;
		}
	}
	ntfs_inode *base = ctx->base_ino ? ctx->base_ino : ctx->ntfs_ino;
	if (!base || !(base->state & INODE_HAS_ATTR_LIST) || type == AT_ATTRIBUTE_LIST)
		return ntfs_attr_find(type, name, name_len, ic, val, val_len, ctx);
	return ntfs_external_attr_find(type, name, name_len, ic, lowest_vcn, val, val_len, ctx);
}

namespace {

// An owned copy of exactly len units with a 0 unit after them. (A copy that stopped at an
// embedded 0 unit, as on-disk names may hold, would be shorter than the length kept with it.)
ntfschar *name_copy(const ntfschar *name, uint32_t len)
{
	auto *copy = static_cast<ntfschar *>(malloc((static_cast<size_t>(len) + 1) * sizeof(ntfschar)));
	if (!copy)
		return nullptr;
	if (len)
		memcpy(copy, name, static_cast<size_t>(len) * sizeof(ntfschar));
	copy[len] = 0;
	return copy;
}

bool name_is_shared(const ntfschar *name)
{
	return name == AT_UNNAMED || name == NAME_I30;
}

// Geometry the open attribute can hold: at most 255 clusters per compression block (an 8-bit
// count) and a block below 2^32 bytes (a 32-bit size).
constexpr uint8_t MAX_COMPRESSION_UNIT = 7;
constexpr unsigned MAX_COMPRESSION_BLOCK_BITS = 31;

bool compression_geometry_fits(uint8_t unit, uint8_t cluster_size_bits)
{
	return unit <= MAX_COMPRESSION_UNIT &&
	       static_cast<unsigned>(unit) + cluster_size_bits <= MAX_COMPRESSION_BLOCK_BITS;
}

// The bytes of an initialized size below its top one.
constexpr int64_t INITIALIZED_SIZE_LOW_BYTES = 0x00FFFFFFFFFFFFFF;

} // namespace

ntfs_attr *ntfs_attr_open(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, uint32_t name_len)
{
	if (!ni) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x.\n", (long long)ni->mft_no, type);
	if (!ni->vol || !ni->mrec) {
		errno = EINVAL;
		return nullptr;
	}
	auto *na = static_cast<ntfs_attr *>(calloc(1, sizeof(ntfs_attr)));
	if (!na)
		return nullptr;
	ntfschar *own_name = nullptr;
	if (name && !name_is_shared(name)) {
		own_name = name_copy(name, name_len);
		if (!own_name) {
			free(na);
			return nullptr;
		}
		name = own_name;
	}
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(ni, nullptr);
	if (!ctx || ntfs_attr_lookup(type, name, name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
		ErrnoKeeper keep;
		ntfs_put_search_ctx(ctx);
		free(own_name);
		free(na);
		return nullptr;
	}
	ATTR_RECORD *a = ctx->attr;
	// An attribute list is plain whatever its flags say.
	if (type == AT_ATTRIBUTE_LIST)
		a->flags = 0;

	bool cs = a->flags & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE);
	int bad = 0;
	// Sizes are valid only in the first extent; a negative allocation or data size belongs to
	// no attribute. A negative initialized size is mended below.
	if (a->non_resident &&
	    (a->lowest_vcn || a->allocated_size < 0 || a->data_size < 0 ||
	     (cs && !compression_geometry_fits(a->compression_unit, ni->vol->cluster_size_bits))))
		bad = NTFS_CORRUPT("Attribute 0x%x of inode 0x%llx has corrupt sizes or geometry.\n",
		                   a->type, (long long)ni->mft_no);
	if (!bad && !name) {
		if (a->name_length) {
			own_name = name_copy(attr_name(a), a->name_length);
			if (!own_name)
				bad = -1;
			name = own_name;
			name_len = a->name_length;
		} else {
			name = AT_UNNAMED;
			name_len = 0;
		}
	}
	if (bad) {
		ErrnoKeeper keep;
		ntfs_put_search_ctx(ctx);
		free(own_name);
		free(na);
		return nullptr;
	}

	na->rl = nullptr;
	na->ni = ni;
	na->type = type;
	na->name = name;
	na->name_len = name_len;
	bool compressed = a->flags & ATTR_FLAG_COMPRESSED;
	bool encrypted = a->flags & ATTR_FLAG_ENCRYPTED;
	bool sparse = a->flags & ATTR_FLAG_SPARSE;
	if (a->non_resident) {
		// A negative initialized size is damage to its top byte, not a size: reading zeros for
		// the whole file would hand out bytes nobody wrote, while its clusters still hold what
		// was written. The other bytes of the field are the evidence left: the size they give,
		// capped at the data size, is the one read.
		int64_t initialized = a->initialized_size;
		if (initialized < 0) {
			int64_t data_size = a->data_size;  // a copy: the record may sit unaligned
			initialized = std::min(initialized & INITIALIZED_SIZE_LOW_BYTES, data_size);
			ntfs_log_debug("Attribute 0x%x of inode 0x%llx has a negative initialized size; "
			               "reading it as 0x%llx.\n",
			               a->type, (long long)ni->mft_no, (long long)initialized);
		}
		ntfs_attr_setup(na, true, compressed, encrypted, sparse, a->allocated_size, a->data_size,
		                initialized, cs ? a->compressed_size : 0, cs ? a->compression_unit : 0);
	} else {
		int64_t l = a->value_length;
		int64_t rounded = (l + 7) & ~static_cast<int64_t>(7);
		ntfs_attr_setup(na, false, compressed, encrypted, sparse, rounded, l, l, cs ? rounded : 0,
		                0);
	}
	ntfs_put_search_ctx(ctx);
	return na;
}

void ntfs_attr_setup(ntfs_attr *na, bool non_resident, bool compressed, bool encrypted,
                     bool sparse, int64_t allocated_size, int64_t data_size,
                     int64_t initialized_size, int64_t compressed_size, uint8_t compression_unit)
{
	if (na->state & NA_READY)
		return;
	if (non_resident)
		na->state |= NA_NON_RESIDENT;
	if (compressed)
		NAttrSetCompressed(na);
	if (encrypted)
		NAttrSetEncrypted(na);
	if (sparse)
		NAttrSetSparse(na);
	na->allocated_size = allocated_size;
	na->data_size = data_size;
	na->initialized_size = initialized_size;
	if (compressed || sparse) {
		uint8_t bits = na->ni->vol->cluster_size_bits;
		na->compressed_size = compressed_size;
		// The opening refuses geometry that does not fit; nothing is computed from it here.
		if (compression_geometry_fits(compression_unit, bits)) {
			na->compression_block_clusters = static_cast<uint8_t>(1u << compression_unit);
			na->compression_block_size = 1u << (compression_unit + bits);
			na->compression_block_size_bits =
				static_cast<uint8_t>(__builtin_ctz(na->compression_block_size));
		}
	}
	na->state |= NA_READY;
}

void ntfs_attr_release(ntfs_attr *na)
{
	if (!na)
		return;
	if ((na->state & NA_NON_RESIDENT) && na->rl)
		free(na->rl);
	ntfs_compression_cache_free(na);
	free(na->reuse);
	if (!name_is_shared(na->name))
		free(na->name);
	free(na);
}

namespace {

LCN runlist_translate(ntfs_attr *na, VCN vcn)
{
	return ntfs_rl_cursor_translate(&na->rl_cursor, na->rl, vcn);
}

// Decodes the extent attr into na->rl. 0, or -1 with errno and the list as before.
int runlist_map_extent(ntfs_attr *na, const ATTR_RECORD *attr)
{
	runlist_element *rl = ntfs_rl_cursor_map(&na->rl_cursor, na->ni->vol, attr, na->rl);
	if (!rl)
		return -1;
	na->rl = rl;  // the cursor's generation moved on with it
	return 0;
}

}  // namespace

int ntfs_attr_map_runlist(ntfs_attr *na, VCN vcn)
{
	if (!na || !na->ni || !na->ni->vol || vcn < 0) {
		errno = EINVAL;
		return -1;
	}
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x, vcn 0x%llx.\n",
	               (long long)na->ni->mft_no, na->type, (long long)vcn);
	LCN lcn = runlist_translate(na, vcn);
	if (lcn >= 0 || lcn == LCN_HOLE || lcn == LCN_ENOENT)
		return 0;
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(na->ni, nullptr);
	if (!ctx)
		return -1;
	if (!ntfs_attr_lookup(na->type, na->name, na->name_len, CASE_SENSITIVE, vcn, nullptr, 0,
	                      ctx)) {
		if (!runlist_map_extent(na, ctx->attr)) {
			ntfs_put_search_ctx(ctx);
			return 0;
		}
	}
	ErrnoKeeper keep;
	ntfs_put_search_ctx(ctx);
	return -1;
}

int ntfs_attr_map_whole_runlist(ntfs_attr *na)
{
	if (!na || !na->ni || !na->ni->vol) {
		errno = EINVAL;
		return -1;
	}
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x.\n", (long long)na->ni->mft_no,
	               na->type);
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(na->ni, nullptr);
	if (!ctx)
		return -1;
	uint8_t bits = na->ni->vol->cluster_size_bits;
	VCN next_vcn = 0, last_vcn = 0, highest_vcn = 0;
	bool found_any = false;
	int err;
	for (;;) {
		bool not_mapped = runlist_translate(na, next_vcn) == LCN_RL_NOT_MAPPED;
		if (ntfs_attr_lookup(na->type, na->name, na->name_len, CASE_SENSITIVE, next_vcn, nullptr,
		                     0, ctx)) {
			err = errno;
			break;
		}
		ATTR_RECORD *a = ctx->attr;
		if (!a->non_resident) {
			// A resident record among the extents has no mapping pairs to decode.
			ntfs_log_trace("Inode is corrupt.\n");
			ntfs_put_search_ctx(ctx);
			errno = EIO;
			return -1;
		}
		if (not_mapped && runlist_map_extent(na, a)) {
			ErrnoKeeper keep;
			ntfs_put_search_ctx(ctx);
			return -1;
		}
		if (!next_vcn) {
			if (a->lowest_vcn) {
				ntfs_log_trace("First extent of attribute has non zero lowest_vcn. Inode is "
				               "corrupt.\n");
				ntfs_put_search_ctx(ctx);
				errno = EIO;
				return -1;
			}
			last_vcn = a->allocated_size >> bits;
		}
		found_any = true;
		highest_vcn = a->highest_vcn;
		next_vcn = highest_vcn + 1;
		if (next_vcn <= 0) {
			err = ENOENT;
			break;
		}
		if (a->lowest_vcn > next_vcn) {
			ntfs_log_trace("Inode has corrupt attribute list attribute.\n");
			ntfs_put_search_ctx(ctx);
			errno = EIO;
			return -1;
		}
	}
	if (!found_any) {
		if (err == ENOENT)
			ntfs_log_trace("Attribute not found. Inode is corrupt.\n");
		else
			ntfs_log_trace("Inode is corrupt.\n");
		ntfs_put_search_ctx(ctx);
		errno = err;
		return -1;
	}
	if (highest_vcn && highest_vcn != last_vcn - 1) {
		ntfs_log_trace("Failed to load the complete run list for the attribute. Bug or corrupt "
		               "inode.\n");
		ntfs_log_trace("highest_vcn = 0x%llx, last_vcn - 1 = 0x%llx\n", (long long)highest_vcn,
		               (long long)(last_vcn - 1));
		ntfs_put_search_ctx(ctx);
		errno = EIO;
		return -1;
	}
	ntfs_put_search_ctx(ctx);
	if (err == ENOENT)
		return 0;
	errno = err;
	return -1;
}

runlist_element *ntfs_attr_find_vcn(ntfs_attr *na, VCN vcn)
{
	return ntfs_attr_find_vcn(na, vcn, nullptr);
}

runlist_element *ntfs_attr_find_vcn(ntfs_attr *na, VCN vcn, ntfs_read_options *opts)
{
	if (!na || !na->ni || !(na->state & NA_NON_RESIDENT) || vcn < 0) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x, vcn %llx\n", (long long)na->ni->mft_no,
	               na->type, (long long)vcn);
	for (bool mapped = false;; mapped = true) {
		LCN seen = LCN_RL_NOT_MAPPED;
		if (na->rl && vcn >= na->rl[0].vcn) {
			runlist_element *rl = ntfs_rl_cursor_stop(&na->rl_cursor, na->rl, vcn);
			if (rl->length && rl->lcn >= LCN_HOLE)
				return rl;
			seen = rl->lcn;
		}
		if (seen == LCN_ENOENT) {
			errno = ENOENT;
			return nullptr;
		}
		if (seen == LCN_EINVAL) {
			errno = EINVAL;
			return nullptr;
		}
		if (seen != LCN_RL_NOT_MAPPED || mapped) {
			errno = EIO;
			return nullptr;
		}
		if (opts && !opts->may_map) {
			opts->stopped_at_mapping = true;
			errno = EAGAIN;
			return nullptr;
		}
		if (ntfs_attr_map_runlist(na, vcn)) {
			if (errno == EINVAL || errno == ENOENT)
				errno = EIO;
			return nullptr;
		}
	}
}

LCN ntfs_attr_vcn_to_lcn(ntfs_attr *na, VCN vcn)
{
	if (!na || !na->ni || !(na->state & NA_NON_RESIDENT) || vcn < 0)
		return LCN_EINVAL;
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x.\n", (long long)na->ni->mft_no,
	               na->type);
	LCN lcn = runlist_translate(na, vcn);
	if (lcn >= 0)
		return lcn;
	if (ntfs_attr_map_runlist(na, vcn))
		return LCN_MAP_ERROR;
	lcn = runlist_translate(na, vcn);
	return lcn == LCN_RL_NOT_MAPPED ? LCN_MAP_ERROR : lcn;
}

namespace {

// x clusters as bytes, or -1 when the product cannot be represented (x from disk).
int64_t clusters_to_bytes(int64_t x, uint8_t bits)
{
	if (x < 0 || x > (INT64_MAX >> bits))
		return -1;
	return x << bits;
}

// A resident value straight out of the MFT record that holds it; count is already cut at the
// data size.
int64_t resident_pread(ntfs_attr *na, int64_t pos, int64_t count, uint8_t *b)
{
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(na->ni, nullptr);
	if (!ctx)
		return -1;
	if (ntfs_attr_lookup(na->type, na->name, na->name_len, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
		ErrnoKeeper keep;
		ntfs_put_search_ctx(ctx);
		return -1;
	}
	const ATTR_RECORD *a = ctx->attr;
	uint64_t value_end = static_cast<uint64_t>(offset_in(ctx->mrec, a)) + a->value_offset +
	                     a->value_length;
	if (a->non_resident || value_end > na->ni->vol->mft_record_size ||
	    a->value_offset > a->length) {
		ntfs_put_search_ctx(ctx);
		errno = EIO;
		return -1;
	}
	// The record may say less than the size the attribute was opened with.
	if (pos >= a->value_length) {
		count = 0;
	} else if (count > a->value_length - pos) {
		count = a->value_length - pos;
	}
	// A value said to run past its attribute record would go on into the attributes after
	// it: what lies inside the record is read, and the read fails where it ends.
	uint32_t inside = a->length - a->value_offset;
	if (count && pos >= inside) {
		ntfs_put_search_ctx(ctx);
		errno = EIO;
		return -1;
	}
	if (count > inside - pos)
		count = inside - pos;
	memcpy(b, bytes_of(a) + a->value_offset + pos, static_cast<size_t>(count));
	ntfs_put_search_ctx(ctx);
	return count;
}

} // namespace

void ntfs_attr_reuse_buffer(ntfs_attr *na, void *buffer, size_t size)
{
	if (!na)
		return;
	if (!buffer) {
		free(na->reuse);
		na->reuse = nullptr;
		return;
	}
	if (!na->reuse) {
		// Without it holes read there are cleared every time, as in any other buffer.
		ErrnoKeeper keep;
		na->reuse = static_cast<ntfs_known_zeros *>(malloc(sizeof(ntfs_known_zeros)));
		if (!na->reuse)
			return;
	}
	*na->reuse = {static_cast<uint8_t *>(buffer), size, 0, 0};
}

int64_t ntfs_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b,
                        ntfs_read_options *opts)
{
	if (!na || !na->ni || !na->ni->vol || !b || pos < 0 || count < 0) {
		errno = EINVAL;
		return -1;
	}
	ntfs_inode *ni = na->ni;
	ntfs_volume *vol = ni->vol;
	ntfs_log_trace("Entering for inode 0x%llx, attr 0x%x, pos 0x%llx, count 0x%llx.\n",
	               (long long)ni->mft_no, na->type, (long long)pos, (long long)count);
	// A data size past the allocation is damage: no cluster holds the bytes it claims beyond
	// the allocation, so the read ends there instead of making them up as zeros.
	if (count && (na->state & NA_NON_RESIDENT) && na->data_size > na->allocated_size) {
		if (pos >= na->allocated_size)
			return NTFS_CORRUPT("Attribute 0x%x of inode 0x%llx ends at its allocation, 0x%llx "
			                    "bytes, before its data size 0x%llx.\n",
			                    na->type, (long long)ni->mft_no, (long long)na->allocated_size,
			                    (long long)na->data_size);
		if (count > na->allocated_size - pos)
			count = na->allocated_size - pos;
	}
	bool unnamed_data = na->type == AT_DATA && na->name == AT_UNNAMED &&
	                    (na->state & NA_NON_RESIDENT);
	if (unnamed_data && (ni->flags & FILE_ATTRIBUTE_COMPRESSED)) {
		// Decoded bytes are copied in past this file's bookkeeping, before and after.
		known_zeros_forget(na->reuse, static_cast<uint8_t *>(b), static_cast<uint64_t>(count));
		int64_t r = ntfs_compressed_attr_pread(na, pos, count, b, opts);
		known_zeros_forget(na->reuse, static_cast<uint8_t *>(b), static_cast<uint64_t>(count));
		return r;
	}
	if (unnamed_data && (ni->flags & FILE_ATTRIBUTE_ENCRYPTED) &&
	    !(opts && opts->encrypted_as_stored)) {
		errno = EACCES;
		return -1;
	}
	if (na->type == AT_DATA || na->type == AT_INDEX_ROOT || na->type == AT_INDEX_ALLOCATION)
		ntfs_inode_touch_atime(ni);
	if (!count)
		return 0;
	if (pos >= na->data_size)
		return 0;
	if (count > na->data_size - pos)
		count = na->data_size - pos;

	auto *p = static_cast<uint8_t *>(b);
	if (!(na->state & NA_NON_RESIDENT)) {
		known_zeros_forget(na->reuse, p, static_cast<uint64_t>(count));
		return resident_pread(na, pos, count, p);
	}

	if (pos >= na->initialized_size) {
		known_zeros_clear(na->reuse, p, static_cast<size_t>(count));
		return count;
	}
	// The zeros past the initialized size are written once everything below it is in, so that
	// a read ending early leaves the caller's buffer untouched past the bytes it returns.
	int64_t tail = 0;
	if (count > na->initialized_size - pos) {
		tail = count - (na->initialized_size - pos);
		count -= tail;
	}

	uint8_t bits = vol->cluster_size_bits;
	runlist_element *rl = ntfs_attr_find_vcn(na, pos >> bits, opts);
	if (!rl) {
		if (errno == ENOENT)
			errno = EIO;
		return -1;
	}
	int64_t total = 0;
	int err = EIO;
	while (count) {
		if (rl->lcn == LCN_RL_NOT_MAPPED) {
			rl = ntfs_attr_find_vcn(na, rl->vcn, opts);
			if (!rl)
				break;
		}
		if (!rl->length)
			break;
		// The offset of the next byte in this run, from the position itself: a run list whose
		// runs do not follow one another ends the read rather than place a wrong byte.
		int64_t run_start = clusters_to_bytes(rl->vcn, bits);
		int64_t run_bytes = clusters_to_bytes(rl->length, bits);
		if (run_start < 0 || run_bytes < 0)
			break;
		int64_t ofs = pos + total - run_start;
		if (ofs < 0 || ofs >= run_bytes)
			break;
		int64_t n = run_bytes - ofs < count ? run_bytes - ofs : count;
		if (rl->lcn == LCN_HOLE) {
			known_zeros_clear(na->reuse, p, static_cast<size_t>(n));
		} else if (rl->lcn < 0) {
			break;
		} else {
			int64_t dev_pos = clusters_to_bytes(rl->lcn, bits);
			if (dev_pos < 0 || dev_pos > INT64_MAX - ofs)
				break;
			dev_pos += ofs;
			known_zeros_forget(na->reuse, p, static_cast<uint64_t>(n));
			int64_t br;
			do {
				ntfs_log_trace("Reading 0x%llx bytes from vcn 0x%llx, lcn 0x%llx, ofs 0x%llx.\n",
				               (long long)n, (long long)rl->vcn, (long long)rl->lcn,
				               (long long)ofs);
				br = ntfs_pread(vol->dev, dev_pos, n, p);
			} while (br < 0 && errno == EINTR);
			if (br != n) {
				// ntfs_pread already went on until the device ended or failed: the bytes that
				// arrived count, and the read ends with them.
				if (br > 0)
					total += br;
				else if (br < 0)
					err = errno;
				break;
			}
		}
		p += n;
		total += n;
		count -= n;
		rl++;
	}
	if (!count) {
		known_zeros_clear(na->reuse, p, static_cast<size_t>(tail));
		return total + tail;
	}
	if (total)
		return total;
	errno = err;
	return -1;
}

int64_t ntfs_attr_mst_pread(ntfs_attr *na, int64_t pos, int64_t bk_cnt, uint32_t bk_size,
                            void *dst)
{
	if (!na || !na->ni) {
		errno = EINVAL;
		return -1;
	}
	ntfs_log_trace("Entering for inode 0x%llx, attr type 0x%x, pos 0x%llx.\n",
	               (long long)na->ni->mft_no, na->type, (long long)pos);
	if (bk_cnt < 0 || bk_size % NTFS_BLOCK_SIZE) {
		errno = EINVAL;
		return -1;
	}
	if (bk_size && bk_cnt > INT64_MAX / bk_size) {
		errno = EINVAL;
		return -1;
	}
	int64_t br = ntfs_attr_pread(na, pos, bk_cnt * bk_size, dst);
	if (br <= 0)
		return br;
	// A trailing partial block is neither counted nor fixed up; a damaged block, or one whose
	// update sequence cannot be applied, is marked "BAAD" for its consumer.
	int64_t n = br / bk_size;
	auto *blk = static_cast<uint8_t *>(dst);
	for (int64_t i = 0; i < n; i++)
		ntfs_mst_fixup_or_mark(reinterpret_cast<NTFS_RECORD *>(blk + i * bk_size), bk_size);
	known_zeros_forget(na->reuse, blk, static_cast<uint64_t>(n) * bk_size);
	return n;
}

void *ntfs_attr_readall(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, uint32_t name_len,
                        int64_t *data_size)
{
	ntfs_attr *na = ntfs_attr_open(ni, type, name, name_len);
	if (!na) {
		ntfs_log_perror("ntfs_attr_open failed");
		return nullptr;
	}
	// One more byte than asked, so that an empty attribute still gets a buffer of its own.
	void *data = na->data_size >= 0 && static_cast<uint64_t>(na->data_size) < SIZE_MAX
	                     ? malloc(static_cast<size_t>(na->data_size) + 1)
	                     : nullptr;
	if (!data) {
		if (na->data_size >= 0 && static_cast<uint64_t>(na->data_size) >= SIZE_MAX)
			errno = ENOMEM;
		ntfs_log_perror("malloc failed");
		ntfs_attr_release(na);
		return nullptr;
	}
	int64_t size = ntfs_attr_pread(na, 0, na->data_size, data);
	if (size != na->data_size) {
		ntfs_log_perror("ntfs_attr_pread failed");
		free(data);
		ntfs_attr_release(na);
		return nullptr;
	}
	if (data_size)
		*data_size = size;
	ntfs_attr_release(na);
	return data;
}

int64_t ntfs_get_attribute_value_size(const ATTR_RECORD *a)
{
	if (!a) {
		errno = EINVAL;
		return 0;
	}
	errno = 0;
	if (a->non_resident)
		return a->data_size;
	return a->value_length;
}

int64_t ntfs_get_attribute_value(const ntfs_volume *vol, const ATTR_RECORD *a, uint8_t *b)
{
	if (!vol || !a || !b) {
		errno = EINVAL;
		return 0;
	}
	if (a->type != AT_ATTRIBUTE_LIST && a->flags) {
		ntfs_log_error("Non-zero (%04x) attribute flags. Cannot handle this yet.\n", a->flags);
		errno = EOPNOTSUPP;
		return 0;
	}
	if (!a->non_resident) {
		// A 64-bit sum: the 32-bit one could wrap round and let a huge value past.
		if (static_cast<uint64_t>(a->value_offset) + a->value_length > a->length)
			return 0;
		memcpy(b, bytes_of(a) + a->value_offset, a->value_length);
		errno = 0;
		return a->value_length;
	}
	int64_t data_size = a->data_size;
	if (!data_size) {
		errno = 0;
		return 0;
	}
	if (data_size < 0) {
		NTFS_CORRUPT("Attribute 0x%x has a negative data size.\n", a->type);
		return 0;
	}
	runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
	if (!rl) {
		errno = EINVAL;
		return 0;
	}
	uint8_t bits = vol->cluster_size_bits;
	int64_t total = 0;
	for (const runlist_element *r = rl; r->length; r++) {
		int64_t len = clusters_to_bytes(r->length, bits);
		int64_t dev_pos = clusters_to_bytes(r->lcn, bits);
		if (len < 0) {
			free(rl);
			NTFS_CORRUPT("Attribute 0x%x has a run too long to read.\n", a->type);
			return 0;
		}
		uint8_t *dst = b + total;
		uint8_t *tmp = nullptr;
		int64_t want = len;
		if (len >= data_size - total) {
			// The run that reaches the data size goes through a buffer of its own, cut to the
			// clusters that hold the rest of the value.
			want = clusters_to_bytes(((data_size - total - 1) >> bits) + 1, bits);
			if (static_cast<uint64_t>(want) <= SIZE_MAX)
				tmp = static_cast<uint8_t *>(malloc(static_cast<size_t>(want)));
			else
				errno = ENOMEM;
			if (!tmp) {
				ntfs_log_perror("Couldn't allocate memory for internal buffer.");
				ErrnoKeeper keep;
				free(rl);
				return 0;
			}
			dst = tmp;
		}
		// Holes and not mapped runs have no position on the device: their read fails.
		int64_t br = ntfs_pread(vol->dev, dev_pos, want, dst);
		if (br != want) {
			int err = EIO;
			if (br < 0) {
				err = errno;
				ntfs_log_perror("Error reading attribute value");
			} else if (br < want) {
				ntfs_log_debug("Error reading attribute value: Ran out of input data.\n");
			} else {
				ntfs_log_debug("Error reading attribute value: unknown error\n");
			}
			free(tmp);
			free(rl);
			errno = err;
			return 0;
		}
		if (tmp) {
			memcpy(b + total, tmp, static_cast<size_t>(data_size - total));
			free(tmp);
			free(rl);
			return data_size;
		}
		total += len;
	}
	free(rl);
	return total;
}
