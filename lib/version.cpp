// The library's version text.
#include "ntfs/version.h"

const char *ntfs_library_version(void)
{
	return "9:0:0";
}
