// Attribute records, the attribute search context, and open attributes.
#ifndef NTFS_ATTRIB_H
#define NTFS_ATTRIB_H

#include <cstddef>
#include <cstdint>

#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/runlist.h"
#include "ntfs/types.h"
#include "ntfs/unistr.h"

struct MFT_RECORD;
struct ntfs_inode;
struct ntfs_volume;

constexpr uint16_t ATTR_FLAG_COMPRESSED = 0x0001;
constexpr uint16_t ATTR_FLAG_ENCRYPTED = 0x4000;
constexpr uint16_t ATTR_FLAG_SPARSE = 0x8000;

// One attribute record inside an MFT record (little-endian on disk).
struct __attribute__((packed)) ATTR_RECORD {
	uint32_t type;
	uint32_t length;
	uint8_t non_resident;
	uint8_t name_length;
	uint16_t name_offset;
	uint16_t flags;
	uint16_t instance;
	union __attribute__((packed)) {
		struct __attribute__((packed)) {
			uint32_t value_length;
			uint16_t value_offset;
			uint8_t resident_flags;
			uint8_t reservedR;
		};
		struct __attribute__((packed)) {
			int64_t lowest_vcn;
			int64_t highest_vcn;
			uint16_t mapping_pairs_offset;
			uint8_t compression_unit;
			uint8_t reserved1[5];
			int64_t allocated_size;
			int64_t data_size;
			int64_t initialized_size;
			int64_t compressed_size;
		};
	};
};
static_assert(sizeof(ATTR_RECORD) == 0x48);
static_assert(__builtin_offsetof(ATTR_RECORD, value_offset) == 0x14);
static_assert(__builtin_offsetof(ATTR_RECORD, mapping_pairs_offset) == 0x20);
static_assert(__builtin_offsetof(ATTR_RECORD, compressed_size) == 0x40);

constexpr uint8_t RESIDENT_FLAG_INDEXED = 0x01;

// One entry of an $ATTRIBUTE_LIST value; entries follow one another, `length` bytes each.
struct __attribute__((packed)) ATTR_LIST_ENTRY {
	uint32_t type;
	uint16_t length;
	uint8_t name_length;
	uint8_t name_offset;
	int64_t lowest_vcn;
	MFT_REF mft_reference;
	uint16_t instance;
	// the name follows where name_offset says
};
static_assert(sizeof(ATTR_LIST_ENTRY) == 0x1A);
static_assert(__builtin_offsetof(ATTR_LIST_ENTRY, lowest_vcn) == 0x08);
static_assert(__builtin_offsetof(ATTR_LIST_ENTRY, mft_reference) == 0x10);
static_assert(__builtin_offsetof(ATTR_LIST_ENTRY, instance) == 0x18);

// A position in a file's attribute records, across its attribute list. Owns nothing.
struct ntfs_attr_search_ctx {
	MFT_RECORD *mrec;
	ATTR_RECORD *attr;
	int32_t is_fresh;
	ntfs_inode *ntfs_ino;
	ATTR_LIST_ENTRY *list_entry;
	ntfs_inode *base_ino;
	MFT_RECORD *base_rec;
	ATTR_RECORD *base_attr_pos;
};

// Case rule of name comparisons: 0 exact, otherwise through the upcase table.
constexpr int CASE_SENSITIVE = 0;
constexpr int IGNORE_CASE = 1;

// A search over mrec, or over ni's own record when mrec is NULL.
ntfs_attr_search_ctx *ntfs_get_search_ctx(ntfs_inode *ni, MFT_RECORD *mrec);
// Back to the initial state for another search of the same file.
void ntfs_reinit_search_ctx(ntfs_attr_search_ctx *ctx);
void ntfs_put_search_ctx(ntfs_attr_search_ctx *ctx);
// Searches ctx->mrec alone from the context's position. 0 found; -1 with ENOENT (ctx->attr at
// the insertion position), EIO or EINVAL.
int ntfs_attr_find(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                   const uint8_t *val, uint32_t val_len, ntfs_attr_search_ctx *ctx);
// The attribute-list walk of ntfs_attr_lookup; same results.
int ntfs_external_attr_find(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                            VCN lowest_vcn, const uint8_t *val, uint32_t val_len,
                            ntfs_attr_search_ctx *ctx);
// Searches the whole file, across its attribute list. 0 with ctx->attr at the match; -1 with
// ENOENT (not found), EIO or EINVAL.
int ntfs_attr_lookup(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                     VCN lowest_vcn, const uint8_t *val, uint32_t val_len,
                     ntfs_attr_search_ctx *ctx);

// The shared name "$I30" of directory indexes, recognised by its address like AT_UNNAMED.
extern ntfschar NAME_I30[5];

// ntfs_attr::state bits.
constexpr uint32_t NA_READY = 0x1;
constexpr uint32_t NA_NON_RESIDENT = 0x2;

// An open attribute. Compressed, encrypted and sparse live in the inode's flags (unnamed $DATA
// only).
struct ntfs_attr {
	runlist_element *rl;  // owned; NULL until the first extent is mapped, always when resident
	ntfs_inode *ni;       // base inode, not owned
	ATTR_TYPES type;
	ntfschar *name;       // AT_UNNAMED, NAME_I30 (shared) or an owned copy
	uint32_t name_len;
	uint32_t state;
	int64_t allocated_size;
	int64_t data_size;
	int64_t initialized_size;
	int64_t compressed_size;
	uint32_t compression_block_size;
	uint8_t compression_block_size_bits;
	uint8_t compression_block_clusters;
	// What lookups learnt of rl (runlist.h); its generation changes with every change of rl
	// (see ntfs_attr_set_runlist).
	ntfs_rl_cursor rl_cursor;
	// The last decoded compression block and the block buffers of compressed reads
	// (lib/compress.cpp); freed by ntfs_attr_release.
	struct ntfs_compression_cache *cb_cache;
	// What the reads know of the buffer named by ntfs_attr_reuse_buffer (lib/known_zeros.h);
	// NULL when none is named. Freed by ntfs_attr_release.
	struct ntfs_known_zeros *reuse;
};

// Installs rl as the attribute's run list (after a mapping, or a list built by hand); every
// change of na->rl goes through here or bumps rl_cursor.generation itself.
inline void ntfs_attr_set_runlist(ntfs_attr *na, runlist_element *rl)
{
	na->rl = rl;
	na->rl_cursor.generation++;
}

// Set their bit in the inode's flags for the unnamed $DATA; for any other attribute they only
// log the "BUG!" trace. Defined here so that the trace names this header, as callers expect.
inline void NAttrSetCompressed(ntfs_attr *na)
{
	if (na->type == AT_DATA && na->name == AT_UNNAMED)
		na->ni->flags |= FILE_ATTRIBUTE_COMPRESSED;
	else
		ntfs_log_trace("BUG! Should be called only for unnamed data attribute.\n");
}

inline void NAttrSetEncrypted(ntfs_attr *na)
{
	if (na->type == AT_DATA && na->name == AT_UNNAMED)
		na->ni->flags |= FILE_ATTRIBUTE_ENCRYPTED;
	else
		ntfs_log_trace("BUG! Should be called only for unnamed data attribute.\n");
}

inline void NAttrSetSparse(ntfs_attr *na)
{
	if (na->type == AT_DATA && na->name == AT_UNNAMED)
		na->ni->flags |= FILE_ATTRIBUTE_SPARSE_FILE;
	else
		ntfs_log_trace("BUG! Should be called only for unnamed data attribute.\n");
}

// Opens the attribute of type and name (NULL name: the first of the type, any name). NULL with
// errno (ENOENT: no such attribute).
ntfs_attr *ntfs_attr_open(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, uint32_t name_len);
// Fills sizes and geometry once (NA_READY).
void ntfs_attr_setup(ntfs_attr *na, bool non_resident, bool compressed, bool encrypted,
                     bool sparse, int64_t allocated_size, int64_t data_size,
                     int64_t initialized_size, int64_t compressed_size, uint8_t compression_unit);
// Frees the run list, an owned name and the record. NULL is accepted.
void ntfs_attr_release(ntfs_attr *na);
// Decodes the extent holding vcn into na->rl. 0, or -1 with errno; rl then as before.
int ntfs_attr_map_runlist(ntfs_attr *na, VCN vcn);
// Decodes every extent not decoded yet. 0, or -1 with errno.
int ntfs_attr_map_whole_runlist(ntfs_attr *na);
// The run holding vcn, mapping on demand; valid until rl changes. NULL with errno.
runlist_element *ntfs_attr_find_vcn(ntfs_attr *na, VCN vcn);
// The LCN holding vcn, mapping on demand, or LCN_HOLE, LCN_ENOENT, LCN_EINVAL, LCN_MAP_ERROR.
LCN ntfs_attr_vcn_to_lcn(ntfs_attr *na, VCN vcn);

// Names buffer (size bytes; NULL to stop) as the one na's reads go to again and again, so that
// holes read there in turn are not cleared every time; nothing is known about it yet.
void ntfs_attr_reuse_buffer(ntfs_attr *na, void *buffer, size_t size);
// Choices a caller makes for one read, and what the read found.
struct ntfs_read_options {
	// In: the read may decode extents of the run list not decoded yet. Without it the read
	// goes only through runs already decoded and ends where an extent would have to be mapped,
	// as it would at a failure; it then changes nothing that a later read sees.
	bool may_map = true;
	// In: a compressed read of several blocks may decode them side by side, reading the stored
	// bytes of later blocks before an earlier one is known to decode. Its bytes, count and
	// errno are those of a read block by block, but past a failing block it may read (and log)
	// more than one would: for a caller that takes the read as a trial.
	bool may_read_ahead = false;
	// In: an encrypted file's data is read as it is stored (the cipher text) rather than
	// refused with EACCES: for a caller copying what the volume holds.
	bool encrypted_as_stored = false;
	// Out: set when the read stopped where an extent had to be mapped (never cleared by it).
	bool stopped_at_mapping = false;
};

// Bytes placed, or -1 when nothing could be placed. opts NULL: the defaults above.
int64_t ntfs_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b,
                        ntfs_read_options *opts = nullptr);
// Whole blocks read with their update sequence removed, or -1.
int64_t ntfs_attr_mst_pread(ntfs_attr *na, int64_t pos, int64_t bk_cnt, uint32_t bk_size,
                            void *dst);
// The whole attribute in a new malloc'd buffer (caller frees), its size in *data_size; NULL.
void *ntfs_attr_readall(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, uint32_t name_len,
                        int64_t *data_size);
// data_size of a non-resident record, value_length of a resident one; errno 0 (EINVAL, 0 for NULL).
int64_t ntfs_get_attribute_value_size(const ATTR_RECORD *a);
// Copies the whole value of a into b. Bytes copied, or 0 with errno (0 for an empty value).
int64_t ntfs_get_attribute_value(const ntfs_volume *vol, const ATTR_RECORD *a, uint8_t *b);

#endif
