// Directory index lookup and path resolution.
#ifndef NTFS_DIR_H
#define NTFS_DIR_H

struct ntfs_inode;
struct ntfs_volume;

// Opens the inode the path names, from parent (NULL: the root directory).
ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *vol, ntfs_inode *parent, const char *pathname);

#endif
