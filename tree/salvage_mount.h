// Mounting a volume whose boot sector or first MFT records are damaged: the backup boot sector
// and the $MFTMirr copies are served by the salvage device in place of the damaged sectors, and
// the library's mount then runs unchanged over it. A sound volume gets no overlay at all.
#ifndef KORVEL_TREE_SALVAGE_MOUNT_H
#define KORVEL_TREE_SALVAGE_MOUNT_H

#include <cstdint>
#include <string>
#include <vector>

#include "ntfs/volume.h"
#include "salvage_boot.h"
#include "salvage_device.h"

struct salvage_mount_report {
	std::vector<std::string> notes;  // one line per repair made (boot sector copy, record copies)
	std::string failure;             // why nothing mounted, what was tried
	bool boot_found = false;         // a sound boot sector was found (even if the mount failed)
	salvage_boot boot;               // that boot sector
	int64_t device_size = -1;
};

// Looks at the closed salvage device sd, puts the repairs it needs in place and mounts it
// read-only. The volume (release with ntfs_device_umount; sd outlives it), or NULL with errno and
// rep->failure set. sd is closed again on failure.
ntfs_volume *salvage_mount(SalvageDevice &sd, salvage_mount_report *rep);

// True when the first sector of the closed device dev can be read and fails the boot sector
// check: the mount's failure is then one --salvage may get past. The device is closed again.
bool salvage_primary_boot_fails(ntfs_device *dev);

#endif
