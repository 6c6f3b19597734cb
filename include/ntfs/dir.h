// Directory index lookup and path resolution, and the on-disk layout of directory indexes.
#ifndef NTFS_DIR_H
#define NTFS_DIR_H

#include <cstddef>
#include <cstdint>

#include "ntfs/types.h"

struct ntfs_inode;
struct ntfs_volume;

// Header of one index node. Its offsets count from the header's own start.
struct __attribute__((packed)) INDEX_HEADER {
	uint32_t first_entry_offset;
	uint32_t used_size;       // header start + used_size is the end of the last entry
	uint32_t allocated_size;
	uint8_t node_flags;
	uint8_t reserved[3];
};
static_assert(sizeof(INDEX_HEADER) == 16);
static_assert(offsetof(INDEX_HEADER, used_size) == 0x04);
static_assert(offsetof(INDEX_HEADER, allocated_size) == 0x08);
static_assert(offsetof(INDEX_HEADER, node_flags) == 0x0C);

// INDEX_HEADER::node_flags: entries may point to child nodes.
constexpr uint8_t NODE_HAS_CHILDREN = 0x01;

// The value of a resident $INDEX_ROOT attribute; the root node follows in `index`.
struct __attribute__((packed)) INDEX_ROOT {
	uint32_t indexed_attr_type;
	uint32_t collation_rule;
	uint32_t block_size;  // bytes of each index block of this index
	uint8_t clusters_per_block;
	uint8_t reserved[3];
	INDEX_HEADER index;
};
static_assert(sizeof(INDEX_ROOT) == 0x20);
static_assert(offsetof(INDEX_ROOT, block_size) == 0x08);
static_assert(offsetof(INDEX_ROOT, clusters_per_block) == 0x0C);
static_assert(offsetof(INDEX_ROOT, index) == 0x10);

// One index block of $INDEX_ALLOCATION, a multi-sector protected record ("INDX").
struct __attribute__((packed)) INDEX_BLOCK {
	uint32_t magic;
	uint16_t usa_ofs;
	uint16_t usa_count;
	uint64_t lsn;
	int64_t block_vcn;  // in index VCN units: sectors below a cluster's size, else clusters
	INDEX_HEADER index;  // allocated_size + 0x18 is the block size
};
static_assert(sizeof(INDEX_BLOCK) == 0x28);
static_assert(offsetof(INDEX_BLOCK, lsn) == 0x08);
static_assert(offsetof(INDEX_BLOCK, block_vcn) == 0x10);
static_assert(offsetof(INDEX_BLOCK, index) == 0x18);

// One key of a node; the key (a FILE_NAME_ATTR in directories) follows the 16-byte header.
struct __attribute__((packed)) INDEX_ENTRY {
	MFT_REF file_ref;
	uint16_t entry_length;  // the next entry follows directly
	uint16_t key_size;
	uint16_t entry_flags;
	uint16_t reserved;
};
static_assert(sizeof(INDEX_ENTRY) == 16);
static_assert(offsetof(INDEX_ENTRY, entry_length) == 0x08);
static_assert(offsetof(INDEX_ENTRY, key_size) == 0x0A);
static_assert(offsetof(INDEX_ENTRY, entry_flags) == 0x0C);

// INDEX_ENTRY::entry_flags. A child's VCN is the signed 64-bit value in the entry's last 8
// bytes; the last entry of a node carries no key.
constexpr uint16_t ENTRY_HAS_CHILD = 0x01;
constexpr uint16_t ENTRY_IS_LAST = 0x02;

// The $FILE_NAME value; the name (name_length units, not terminated) follows at 0x42.
struct __attribute__((packed)) FILE_NAME_ATTR {
	MFT_REF parent_ref;
	int64_t creation_time;
	int64_t last_data_change_time;
	int64_t last_mft_change_time;
	int64_t last_access_time;
	int64_t allocated_size;
	int64_t data_size;
	uint32_t file_attributes;
	uint32_t reserved;  // extended attributes or reparse data
	uint8_t name_length;
	uint8_t name_space;
};
static_assert(sizeof(FILE_NAME_ATTR) == 0x42);
static_assert(offsetof(FILE_NAME_ATTR, allocated_size) == 0x28);
static_assert(offsetof(FILE_NAME_ATTR, data_size) == 0x30);
static_assert(offsetof(FILE_NAME_ATTR, file_attributes) == 0x38);
static_assert(offsetof(FILE_NAME_ATTR, name_length) == 0x40);
static_assert(offsetof(FILE_NAME_ATTR, name_space) == 0x41);

// FILE_NAME_ATTR::name_space.
constexpr uint8_t NAMESPACE_POSIX = 0;
constexpr uint8_t NAMESPACE_WIN32 = 1;
constexpr uint8_t NAMESPACE_DOS = 2;
constexpr uint8_t NAMESPACE_WIN32_AND_DOS = 3;

// The reference (with sequence number) of the entry named uname in the directory, or
// (MFT_REF)-1 with errno: EINVAL for bad arguments, ENOENT when the name is not there, EIO for
// a damaged index (two entries matching ignoring case included), or the block read's error.
MFT_REF ntfs_inode_lookup_by_name(ntfs_inode *dir_ni, const ntfschar *uname, int32_t uname_len);

// Opens the inode the '/'-separated path names, from parent (NULL: the root directory). The
// caller closes the result; parent stays the caller's and is the result for a path without
// components. NULL with errno: EINVAL, ENOMEM, EILSEQ, ENOENT, EIO.
ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *vol, ntfs_inode *parent, const char *pathname);

// One directory entry as an index walk hands it over: the entry's reference and its key's
// $FILE_NAME header, with the name (fn->name_length units) copied out aligned. Valid during the
// call only.
struct ntfs_index_item {
	MFT_REF file_ref;
	const FILE_NAME_ATTR *fn;
	const ntfschar *name;
};
typedef void (*ntfs_index_walk_fn)(void *ctx, const ntfs_index_item *item);

// Walks the directory's $I30 index in collation order, node by node from the root, each entry
// checked against its node as the lookup checks it, and calls fn for every key. A block that
// cannot be read or is damaged ends only its own subtree: the walk goes on with the rest. 0 when
// every node was walked whole; -1 with errno (EINVAL, ENOMEM, EIO) when something was left out,
// after every entry that could be read was given.
int ntfs_index_walk(ntfs_inode *dir_ni, ntfs_index_walk_fn fn, void *ctx);

#endif
