// Attribute records, the attribute search context, and open attributes.
#ifndef NTFS_ATTRIB_H
#define NTFS_ATTRIB_H

#include <cstdint>

#include "ntfs/types.h"

struct MFT_RECORD;
struct ntfs_inode;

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

struct ATTR_LIST_ENTRY;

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
void ntfs_put_search_ctx(ntfs_attr_search_ctx *ctx);
// 0 with ctx->attr at the match; -1 with ENOENT (not found), EIO or EINVAL.
int ntfs_attr_lookup(ATTR_TYPES type, const ntfschar *name, uint32_t name_len, int ic,
                     VCN lowest_vcn, const uint8_t *val, uint32_t val_len,
                     ntfs_attr_search_ctx *ctx);

struct ntfs_attr;

// Opens the attribute of type and name (NULL name: the first of the type, any name).
ntfs_attr *ntfs_attr_open(ntfs_inode *ni, ATTR_TYPES type, ntfschar *name, uint32_t name_len);
void ntfs_attr_release(ntfs_attr *na);
// Bytes placed, or -1 when nothing could be placed.
int64_t ntfs_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b);
// Whole blocks read with their update sequence removed, or -1.
int64_t ntfs_attr_mst_pread(ntfs_attr *na, int64_t pos, int64_t bk_cnt, uint32_t bk_size,
                            void *dst);

#endif
