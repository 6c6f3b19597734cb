// Directory index lookup and path resolution.
#ifndef NTFS_DIR_H
#define NTFS_DIR_H

#include <cstdint>

#include "ntfs/types.h"

struct ntfs_inode;
struct ntfs_volume;

// The reference (with sequence number) of the entry named uname in the directory, or
// (MFT_REF)-1 with errno.
MFT_REF ntfs_inode_lookup_by_name(ntfs_inode *dir_ni, const ntfschar *uname, int32_t uname_len);

// Opens the inode the path names, from parent (NULL: the root directory).
ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *vol, ntfs_inode *parent, const char *pathname);

#endif
