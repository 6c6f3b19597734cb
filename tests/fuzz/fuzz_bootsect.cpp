// Boot sector check and parse: the first 512 bytes of the input as the sector (zero-padded).
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "ntfs/bootsect.h"
#include "ntfs/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	(void)init;
	if (size > 512)
		return 0;
	auto *b = static_cast<NTFS_BOOT_SECTOR *>(calloc(1, sizeof(NTFS_BOOT_SECTOR)));
	if (size)
		memcpy(b, data, size);
	if (ntfs_boot_sector_is_ntfs(b)) {
		ntfs_volume *vol = ntfs_volume_alloc();
		ntfs_boot_sector_parse(vol, b);
		__ntfs_volume_release(vol);
	}
	free(b);
	return 0;
}
