// Deleted files: records no longer in use that still hold their signature and a $FILE_NAME,
// their last known path, and how much of their data the clusters free now still hold.
#ifndef KORVEL_TREE_SALVAGE_DELETED_H
#define KORVEL_TREE_SALVAGE_DELETED_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ntfs/volume.h"
#include "salvage_scan.h"

enum class salvage_deleted_state {
	recoverable,         // every cluster of its data is free now (or the data is resident)
	partly_overwritten,  // some of its clusters are in use again
	overwritten,         // all of them are
	unknown,             // its run list or the cluster bitmap could not be read
};

const char *salvage_deleted_state_name(salvage_deleted_state s);

struct salvage_deleted {
	uint64_t record = 0;
	std::string path;  // last known path, "/a/b" or "[record N]/b" when a parent is gone
	salvage_deleted_state state = salvage_deleted_state::unknown;
	int64_t clusters = 0;          // allocated clusters of its unnamed $DATA
	int64_t clusters_in_use = 0;   // of them, allocated again now
	// File byte ranges whose clusters are in use again (offset, length), in file order.
	std::vector<std::pair<int64_t, int64_t>> overwritten;
};

// Whether cluster lcn is allocated now: 1, 0, or -1 when that cannot be told.
using salvage_cluster_in_use = std::function<int(int64_t lcn)>;

// Reads the whole of $MFT of the mounted volume in order, in batches, and returns every sound
// record (in use or not) with its fixed-up bytes, by record number: what the deleted-file search
// and its reads need. Torn and unreadable records are left out and counted in *damaged.
std::map<uint64_t, salvage_scanned> salvage_mft_records(ntfs_volume *vol, int64_t *damaged);

// The cluster bitmap of a mounted volume, read through $Bitmap a window at a time.
salvage_cluster_in_use salvage_volume_bitmap(ntfs_volume *vol);
// The same from a scanned $Bitmap record (record 6) read through its own runs; a function that
// answers -1 when the record was not found.
salvage_cluster_in_use salvage_scanned_bitmap(const SalvageStreams &streams);

// The deleted base records among records, each with its last known path (through the names of
// all records given, in use or not), state and overwritten ranges of its unnamed $DATA.
std::vector<salvage_deleted> salvage_deleted_find(const std::map<uint64_t, salvage_scanned> &records,
                                                  const SalvageStreams &streams,
                                                  const salvage_cluster_in_use &in_use);

// Whether a deleted file is copied: recoverable ones always; the others only when forced, and
// then with its overwritten ranges as zeros (see salvage_deleted_zero).
bool salvage_deleted_copied(const salvage_deleted &d, bool force);
// Clears in buf (the bytes of the file at pos, count of them) what lies in d's overwritten ranges.
void salvage_deleted_zero(const salvage_deleted &d, int64_t pos, int64_t count, uint8_t *buf);

#endif
