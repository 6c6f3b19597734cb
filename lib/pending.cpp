// Entry points of the inode, attribute and directory layers, which have not landed yet.
// They are reachable only through a mounted volume, and no mount succeeds yet; each fails with
// ENOSYS. Each moves to its own module when that layer is built.
#include <cerrno>

#include "ntfs/attrib.h"
#include "ntfs/dir.h"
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

ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *, ntfs_inode *, const char *)
{
	errno = ENOSYS;
	return nullptr;
}

ntfs_attr_search_ctx *ntfs_get_search_ctx(ntfs_inode *, MFT_RECORD *)
{
	errno = ENOSYS;
	return nullptr;
}

void ntfs_put_search_ctx(ntfs_attr_search_ctx *)
{
}

int ntfs_attr_lookup(ATTR_TYPES, const ntfschar *, uint32_t, int, VCN, const uint8_t *, uint32_t,
                     ntfs_attr_search_ctx *)
{
	errno = ENOSYS;
	return -1;
}

ntfs_attr *ntfs_attr_open(ntfs_inode *, ATTR_TYPES, ntfschar *, uint32_t)
{
	errno = ENOSYS;
	return nullptr;
}

void ntfs_attr_release(ntfs_attr *)
{
}

int64_t ntfs_attr_pread(ntfs_attr *, int64_t, int64_t, void *)
{
	errno = ENOSYS;
	return -1;
}

int64_t ntfs_attr_mst_pread(ntfs_attr *, int64_t, int64_t, uint32_t, void *)
{
	errno = ENOSYS;
	return -1;
}
