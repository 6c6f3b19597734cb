// The device object: a named disk, partition or image driven through a table of operations,
// and the positioned transfers and size/geometry queries built on that table.
#ifndef NTFS_DEVICE_H
#define NTFS_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "ntfs/types.h"

struct ntfs_volume;
struct ntfs_device_operations;

// State bits of ntfs_device::state.
constexpr uint32_t DEV_STATE_OPEN = 0x1;       // set by open, cleared by close
constexpr uint32_t DEV_STATE_READ_ONLY = 0x2;  // set by open without O_RDWR; pwrite refuses with EROFS
constexpr uint32_t DEV_STATE_DIRTY = 0x4;      // written since the last open or sync
constexpr uint32_t DEV_STATE_BLOCK = 0x8;      // a block device: a failed block size setting is an error

struct ntfs_device {
	const ntfs_device_operations *ops;  // not owned (a static table)
	uint32_t state;
	char *name;          // owned heap copy of the name given to ntfs_device_alloc
	void *private_data;  // owned by the operations
};

// Every operation takes the device first; failure is -1 with errno set.
struct ntfs_device_operations {
	int (*open)(ntfs_device *dev, int flags);  // O_RDONLY or O_RDWR; EBUSY when already open
	int (*close)(ntfs_device *dev);            // EBADF when not open
	int64_t (*seek)(ntfs_device *dev, int64_t offset, int whence);  // the new position
	int64_t (*read)(ntfs_device *dev, void *buf, int64_t count);    // 0 at the end of the device
	int64_t (*write)(ntfs_device *dev, const void *buf, int64_t count);
	int64_t (*pread)(ntfs_device *dev, void *buf, int64_t count, int64_t offset);
	int64_t (*pwrite)(ntfs_device *dev, const void *buf, int64_t count, int64_t offset);
	int (*sync)(ntfs_device *dev);  // clears DEV_STATE_DIRTY
	int (*stat)(ntfs_device *dev, struct stat *buf);
	int (*ioctl)(ntfs_device *dev, int request, void *argp);  // EOPNOTSUPP for unknown requests
};

// Device control requests: the Linux block device numbers.
constexpr int BLKGETSIZE64 = static_cast<int>(0x80041272u);  // uint64_t: size in bytes
constexpr int BLKGETSIZE = 0x1260;                          // uint32_t: size in 512-byte sectors
constexpr int HDIO_GETGEO = 0x301;                          // hd_geometry
constexpr int BLKSSZGET = 0x1268;                           // int: sector size in bytes
constexpr int BLKBSZSET = 0x40041271;                       // int (read): block size to set

// Answer of HDIO_GETGEO.
struct hd_geometry {
	uint8_t heads;
	uint8_t sectors;     // per track
	uint16_t cylinders;
	uint32_t start;      // first sector of the partition
};

// New closed device; name is copied, the other arguments are stored as given.
// NULL with EINVAL for a NULL name, or with the allocation's errno.
ntfs_device *ntfs_device_alloc(const char *name, uint32_t state, const ntfs_device_operations *ops,
                               void *private_data);
// Frees the name copy and the record; never calls close. -1 with EINVAL for NULL, EBUSY when open.
int ntfs_device_free(ntfs_device *dev);

// Byte transfers at an absolute offset. A transfer that stops early returns what moved so far;
// -1 only when nothing moved. pread retries a read interrupted by a signal.
int64_t ntfs_pread(ntfs_device *dev, int64_t pos, int64_t count, void *buf);
int64_t ntfs_pwrite(ntfs_device *dev, int64_t pos, int64_t count, const void *buf);

// count multi-sector protected blocks of bksize bytes; the result is the number of whole blocks.
// Blocks failing the update sequence check are counted and left marked (see ntfs_mst_post_read_fixup).
int64_t ntfs_mst_pread(ntfs_device *dev, int64_t pos, int64_t count, uint32_t bksize, void *buf);
int64_t ntfs_mst_pwrite(ntfs_device *dev, int64_t pos, int64_t count, uint32_t bksize, void *buf);

// Whole clusters of vol->dev; ESPIPE past nr_clusters. The result is whole clusters transferred.
int64_t ntfs_cluster_read(const ntfs_volume *vol, LCN lcn, int64_t count, void *buf);
int64_t ntfs_cluster_write(const ntfs_volume *vol, LCN lcn, int64_t count, const void *buf);

// Queries through the ioctl operation; -1 with errno on failure.
int64_t ntfs_device_size_get(ntfs_device *dev, int block_size);
int64_t ntfs_device_partition_start_sector_get(ntfs_device *dev);
int ntfs_device_heads_get(ntfs_device *dev);
int ntfs_device_sectors_per_track_get(ntfs_device *dev);
int ntfs_device_sector_size_get(ntfs_device *dev);
// 0 also when the request fails on a device without DEV_STATE_BLOCK.
int ntfs_device_block_size_set(ntfs_device *dev, int block_size);

// Device reads land in a buffer directly only when it is sector-aligned (otherwise through a
// bounce buffer); a page suits every sector size and the host's copies too.
constexpr size_t NTFS_BUFFER_ALIGNMENT = 4096;

// Memory for transfers: `data` is `raw` moved up to the next multiple of NTFS_BUFFER_ALIGNMENT,
// with `size` bytes usable from there. All zero is an empty buffer.
struct ntfs_aligned_buffer {
	void *raw;  // what free() takes
	uint8_t *data;
	size_t size;
};

// Fills b with new memory of size bytes: true, or false with errno (ENOMEM) and b unchanged.
// Whatever b held before stays the caller's to free.
bool ntfs_aligned_alloc(ntfs_aligned_buffer *b, size_t size);
// Frees b's memory and empties it; errno is kept.
void ntfs_aligned_free(ntfs_aligned_buffer *b);

#endif
