// The one exit of every damage report (corrupt.h).
#include "corrupt.h"

#include <cerrno>

ntfs_failure ntfs_corruption_found()
{
	errno = EIO;
	return {};
}
