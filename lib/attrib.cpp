// Attribute search, open attributes and attribute reading. Placeholder until the attribute layer
// lands: every entry point fails with ENOSYS.
#include <cerrno>

#include "ntfs/attrib.h"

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
