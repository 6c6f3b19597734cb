// Open inodes and extent records. Placeholder until the inode layer lands: opening fails with
// ENOSYS.
#include <cerrno>

#include "ntfs/inode.h"

ntfs_inode *ntfs_inode_open(ntfs_volume *, MFT_REF)
{
	errno = ENOSYS;
	return nullptr;
}

int ntfs_inode_close(ntfs_inode *)
{
	return 0;
}
