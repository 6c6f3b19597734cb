// Volume mount and unmount.
// The volume startup has not landed yet: until it does, every mount fails with ENOSYS, so the
// driver reports a failed mount and nothing above it can be reached.
#include "ntfs/volume.h"

#include <cerrno>

ntfs_volume *ntfs_mount(const char *, uint32_t)
{
	errno = ENOSYS;
	return nullptr;
}

int ntfs_umount(ntfs_volume *vol, bool)
{
	if (!vol) {
		errno = EINVAL;
		return -1;
	}
	errno = ENOSYS;
	return -1;
}
