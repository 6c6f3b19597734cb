// Boot sector check and parse into the volume geometry.
#ifndef NTFS_BOOTSECT_H
#define NTFS_BOOTSECT_H

#include "ntfs/layout.h"

struct ntfs_volume;

// True when the 512-byte sector is an NTFS boot sector. Sets no errno; logs each step at debug.
bool ntfs_boot_sector_is_ntfs(const NTFS_BOOT_SECTOR *b);

// Fills the geometry fields of vol from a sector that passed the check; vol->dev names the device
// in messages. -1 with EINVAL on failure; fields set before the failing step keep their values.
int ntfs_boot_sector_parse(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b);

#endif
