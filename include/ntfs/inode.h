// Open inodes: a base MFT record with its flags, times and attribute list, and its extent records.
#ifndef NTFS_INODE_H
#define NTFS_INODE_H

#include <cstdint>

#include "ntfs/types.h"

struct MFT_RECORD;
struct ntfs_volume;

constexpr uint32_t INODE_DIRTY = 0x1;
constexpr uint32_t INODE_HAS_ATTR_LIST = 0x2;
constexpr uint32_t INODE_ATTR_LIST_DIRTY = 0x4;
constexpr uint32_t INODE_FILE_NAME_DIRTY = 0x8;

struct ntfs_inode {
	uint64_t mft_no;  // record number, never with a sequence number
	MFT_RECORD *mrec;  // owned, mft_record_size bytes
	ntfs_volume *vol;  // not owned
	uint32_t state;
	uint32_t flags;  // file attribute flags from $STANDARD_INFORMATION
	uint32_t attr_list_size;
	uint8_t *attr_list;  // owned; only with INODE_HAS_ATTR_LIST
	int32_t nr_extents;  // -1 marks an extent inode
	union {
		ntfs_inode **extent_inodes;  // base inode: owned array
		ntfs_inode *base_inode;  // extent inode: not owned
	};
	int64_t data_size;
	int64_t allocated_size;
	int32_t create_time;
	int32_t modify_time;
	int32_t change_time;
	int32_t access_time;
};

// Opens the base inode named by mref (sequence 0: not compared). NULL with errno on failure.
ntfs_inode *ntfs_inode_open(ntfs_volume *vol, MFT_REF mref);
// The extent inode of mref, from base_ni's cache or newly opened into it. NULL with errno.
ntfs_inode *ntfs_extent_inode_open(ntfs_inode *base_ni, MFT_REF mref);
// Closes a base inode with its extents, or one extent inode. NULL is accepted.
int ntfs_inode_close(ntfs_inode *ni);
// Opens every extent record named in the base inode's attribute list. 0 or -1 (write road).
int ntfs_inode_attach_all_extents(ntfs_inode *ni);
// Writes a dirty inode back: 0 when nothing is dirty, otherwise -1 with EROFS, since this
// library has no write road (EINVAL for NULL).
int ntfs_inode_sync(ntfs_inode *ni);
// Internal: frees the attribute-list copy, the record and the inode itself, nothing else (not
// its extent inodes, not its place in a base's cache). NULL is accepted; errno is kept.
void __ntfs_inode_release(ntfs_inode *ni);
// Access-time marks; nothing changes on a read-only or noatime volume or for system files.
void ntfs_inode_touch_atime(ntfs_inode *ni);
void ntfs_inode_touch_times(ntfs_inode *ni);

#endif
