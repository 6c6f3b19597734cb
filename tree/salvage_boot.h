// Finding a usable boot sector when the first one fails the check: the backup copies NTFS keeps
// at the end of the volume, checked by the library's own boot sector check.
#ifndef KORVEL_TREE_SALVAGE_BOOT_H
#define KORVEL_TREE_SALVAGE_BOOT_H

#include <cstdint>
#include <string>

#include "ntfs/device.h"
#include "ntfs/layout.h"

struct salvage_boot {
	NTFS_BOOT_SECTOR bs;
	int64_t offset = 0;      // of the copy on the device
	bool primary = false;    // the first sector itself
	std::string where;       // how the copy was found, for messages
};

// A backup search reads at most this much from the end of the device, for a volume smaller than
// its partition: shrinking a volume leaves it short of its partition's end by any amount, and
// past this the deep scan is the way on.
constexpr int64_t SALVAGE_BACKUP_SEARCH_BYTES = 256LL << 20;

// Whether the 512 bytes at b pass the library's boot sector check and geometry parse.
bool salvage_boot_sound(const NTFS_BOOT_SECTOR *b, const char *device_name);

// On the open device dev of dev_size bytes: the first sector when it is sound; else the first
// sound backup among the last sector of the device (sector sizes 512 and 4096), the sector the
// first sector's own sector count names, and a search backwards from the device's end (bounded
// by SALVAGE_BACKUP_SEARCH_BYTES). A backup counts only where it lies where its own sector count
// puts it (right after the volume's last counted sector), so a copy left behind by an earlier,
// larger volume is never taken. true with *out set; false with *tried naming what was tried.
bool salvage_boot_find(ntfs_device *dev, int64_t dev_size, salvage_boot *out, std::string *tried);

#endif
