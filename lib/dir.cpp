// Directory lookup and path resolution. Placeholder until the directory layer lands.
#include <cerrno>

#include "ntfs/dir.h"

ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *, ntfs_inode *, const char *)
{
	errno = ENOSYS;
	return nullptr;
}
