// korvel-tree's device: the library's device of that name, seen through a layer that counts
// the reads and how far the read position jumped (--stats) and, for a partition of a whole
// disk, moves every transfer to the partition. Also the partition tables (MBR and GPT).
#ifndef KORVEL_TREE_DEVICE_H
#define KORVEL_TREE_DEVICE_H

#include <cstdint>
#include <string>
#include <vector>

struct ntfs_device;

struct tree_device_stats {
	uint64_t reads = 0;
	uint64_t bytes = 0;
	uint64_t seek_distance = 0;  // sum of |start of a read - end of the one before|
	uint64_t seeks = 0;          // reads starting more than TREE_SEEK_GAP from that end
	uint64_t end = 0;            // where the last read ended
};

// A jump longer than this costs a disk head movement rather than a skip over a few tracks.
constexpr uint64_t TREE_SEEK_GAP = 1 << 20;

struct tree_partition {
	// MBR: 1 to 4 by slot, logical partitions from 5 in chain order; GPT: from 1 in entry
	// order, empty entries skipped. What --partition takes.
	unsigned number;
	uint64_t start;   // bytes
	uint64_t length;  // bytes
	std::string type;  // MBR type byte as "0x07 NTFS/exFAT", a GPT type's name or its GUID
	bool ntfs;         // an NTFS boot sector at its start
};

// A closed device object for name (the library's forms), shifted to [offset, offset + length)
// when length is not 0. Freed with tree_device_free. NULL with errno.
ntfs_device *tree_device_open(const char *name, uint64_t offset, uint64_t length);
void tree_device_free(ntfs_device *dev);
// All zero for a device not made by tree_device_open.
const tree_device_stats &tree_device_get_stats(const ntfs_device *dev);

// Reads the partition table of the device name (opened and closed here). 1 with *parts set
// when its first sector is a partition table rather than a boot sector, 0 when it is not,
// -1 with errno when it cannot be read. A damaged table is read as far as it goes; what was
// wrong and what stood in goes to *warnings (one line each, without the program's name).
int tree_partitions(const char *name, std::vector<tree_partition> *parts,
                    std::vector<std::string> *warnings = nullptr);
// The same on a device already open.
int tree_partitions(ntfs_device *dev, std::vector<tree_partition> *parts,
                    std::vector<std::string> *warnings = nullptr);

#endif
