// The device object and everything that moves bytes through its operations table: positioned
// reads and writes, multi-sector block and cluster transfers, and the size and geometry queries.
// No caching: every call goes to the device.
#include "ntfs/device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntfs/bitops.h"
#include "ntfs/logging.h"
#include "ntfs/mst.h"
#include "ntfs/volume.h"

ntfs_device *ntfs_device_alloc(const char *name, uint32_t state, const ntfs_device_operations *ops,
                               void *private_data)
{
	if (!name) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_device *dev = static_cast<ntfs_device *>(malloc(sizeof(*dev)));
	if (!dev)
		return nullptr;
	size_t len = strlen(name) + 1;
	dev->name = static_cast<char *>(malloc(len));
	if (!dev->name) {
		int err = errno;
		free(dev);
		errno = err;
		return nullptr;
	}
	memcpy(dev->name, name, len);
	dev->ops = ops;
	dev->state = state;
	dev->private_data = private_data;
	return dev;
}

int ntfs_device_free(ntfs_device *dev)
{
	if (!dev) {
		errno = EINVAL;
		return -1;
	}
	if (dev->state & DEV_STATE_OPEN) {
		errno = EBUSY;
		return -1;
	}
	free(dev->name);
	free(dev);
	return 0;
}

namespace {

// Moves count bytes at the device's current position through its read (buf) or write (wbuf)
// operation, as often as the device needs. Partial-result rule: stops at the end of the device
// or at a failure and returns the bytes moved, or the operation's own result when none moved.
int64_t device_transfer(ntfs_device *dev, uint8_t *buf, const uint8_t *wbuf, int64_t count)
{
	int64_t total = 0;
	while (count > 0) {
		int64_t n = buf ? dev->ops->read(dev, buf + total, count)
		                : dev->ops->write(dev, wbuf + total, count);
		if (n > 0) {
			total += n;
			count -= n;
			continue;
		}
		if (n == 0)
			break;
		// A signal interrupted a read before it moved anything: ask again. Writes and
		// every other failure are not retried.
		if (buf && errno == EINTR)
			continue;
		return total ? total : n;
	}
	return total;
}

bool transfer_args_valid(const ntfs_device *dev, int64_t pos, int64_t count, const void *buf)
{
	if (!dev || !buf || count < 0 || pos < 0) {
		errno = EINVAL;
		return false;
	}
	return true;
}

}  // namespace

int64_t ntfs_pread(ntfs_device *dev, int64_t pos, int64_t count, void *buf)
{
	ntfs_log_trace("Entering for pos 0x%llx, count 0x%llx.\n", (long long)pos, (long long)count);
	if (!transfer_args_valid(dev, pos, count, buf))
		return -1;
	if (count == 0)
		return 0;
	if (dev->ops->seek(dev, pos, SEEK_SET) == -1) {
		ntfs_log_perror("ntfs_pread: device seek to 0x%llx returned error", (long long)pos);
		return -1;
	}
	return device_transfer(dev, static_cast<uint8_t *>(buf), nullptr, count);
}

int64_t ntfs_pwrite(ntfs_device *dev, int64_t pos, int64_t count, const void *buf)
{
	ntfs_log_trace("Entering for pos 0x%llx, count 0x%llx.\n", (long long)pos, (long long)count);
	if (!transfer_args_valid(dev, pos, count, buf))
		return -1;
	if (count == 0)
		return 0;
	if (dev->state & DEV_STATE_READ_ONLY) {
		errno = EROFS;
		return -1;
	}
	if (dev->ops->seek(dev, pos, SEEK_SET) == -1) {
		ntfs_log_perror("ntfs_pwrite: seek to 0x%llx returned error", (long long)pos);
		return -1;
	}
	dev->state |= DEV_STATE_DIRTY;
	return device_transfer(dev, nullptr, static_cast<const uint8_t *>(buf), count);
}

namespace {

// count blocks of bksize bytes as one byte count; false when the product cannot be represented.
bool block_bytes(int64_t count, uint32_t bksize, int64_t *bytes)
{
	if (count < 0 || (bksize && count > INT64_MAX / bksize))
		return false;
	*bytes = count * bksize;
	return true;
}

}  // namespace

int64_t ntfs_mst_pread(ntfs_device *dev, int64_t pos, int64_t count, uint32_t bksize, void *buf)
{
	int64_t bytes;
	if (!is_power_of_two(bksize) || bksize % NTFS_BLOCK_SIZE || !block_bytes(count, bksize, &bytes)) {
		errno = EINVAL;
		return -1;
	}
	int64_t br = ntfs_pread(dev, pos, bytes, buf);
	if (br < 0)
		return br;
	// A trailing partial block is neither counted nor fixed up. Damaged blocks are counted too:
	// their consumers recognise them by the "BAAD" magic.
	int64_t blocks = br / bksize;
	uint8_t *p = static_cast<uint8_t *>(buf);
	for (int64_t i = 0; i < blocks; i++)
		ntfs_mst_fixup_or_mark(reinterpret_cast<NTFS_RECORD *>(p + i * bksize), bksize);
	return blocks;
}

int64_t ntfs_mst_pwrite(ntfs_device *dev, int64_t pos, int64_t count, uint32_t bksize, void *buf)
{
	int64_t bytes;
	if (bksize % NTFS_BLOCK_SIZE || !block_bytes(count, bksize, &bytes)) {
		errno = EINVAL;
		return -1;
	}
	if (count == 0)
		return 0;
	uint8_t *p = static_cast<uint8_t *>(buf);
	int64_t prepared = 0;
	for (; prepared < count; prepared++) {
		if (ntfs_mst_pre_write_fixup(reinterpret_cast<NTFS_RECORD *>(p + prepared * bksize),
		                             bksize)) {
			if (prepared == 0)
				return -1;
			break;
		}
	}
	int64_t written = ntfs_pwrite(dev, pos, prepared * bksize, buf);
	int err = errno;
	// The caller's buffer is usable again whatever the write did.
	for (int64_t i = 0; i < prepared; i++)
		ntfs_mst_post_write_fixup(reinterpret_cast<NTFS_RECORD *>(p + i * bksize));
	errno = err;
	if (written > 0)
		return written / bksize;
	return written;
}

namespace {

// Byte position and byte count of a cluster range of vol; errno set when it is refused.
bool cluster_range(const ntfs_volume *vol, LCN lcn, int64_t count, int64_t *pos, int64_t *bytes)
{
	if (!vol || lcn < 0 || count < 0) {
		errno = EINVAL;
		return false;
	}
	// Compared as a difference so that a huge lcn or count cannot wrap the sum.
	if (lcn > vol->nr_clusters || count > vol->nr_clusters - lcn) {
		errno = ESPIPE;
		return false;
	}
	// nr_clusters comes from the boot sector: its byte offset may not fit 64 bits.
	if (vol->cluster_size_bits > 62 || lcn + count > (INT64_MAX >> vol->cluster_size_bits)) {
		errno = EINVAL;
		return false;
	}
	*pos = lcn << vol->cluster_size_bits;
	*bytes = count << vol->cluster_size_bits;
	return true;
}

}  // namespace

int64_t ntfs_cluster_read(const ntfs_volume *vol, LCN lcn, int64_t count, void *buf)
{
	int64_t pos, bytes;
	if (!cluster_range(vol, lcn, count, &pos, &bytes))
		return -1;
	int64_t br = ntfs_pread(vol->dev, pos, bytes, buf);
	if (br < 0) {
		ntfs_log_perror("Error reading cluster(s)");
		return br;
	}
	return br >> vol->cluster_size_bits;
}

int64_t ntfs_cluster_write(const ntfs_volume *vol, LCN lcn, int64_t count, const void *buf)
{
	int64_t pos, bytes;
	if (!cluster_range(vol, lcn, count, &pos, &bytes))
		return -1;
	// A read-only volume pretends the write happened.
	if (vol->state & VOL_STATE_READ_ONLY)
		return count;
	int64_t bw = ntfs_pwrite(vol->dev, pos, bytes, buf);
	if (bw < 0) {
		ntfs_log_perror("Error writing cluster(s)");
		return bw;
	}
	return bw >> vol->cluster_size_bits;
}

namespace {

// One byte is readable at ofs when the seek succeeds and the read delivers exactly that byte.
bool device_offset_valid(ntfs_device *dev, int64_t ofs)
{
	char ch;
	return dev->ops->seek(dev, ofs, SEEK_SET) != -1 && dev->ops->read(dev, &ch, 1) == 1;
}

}  // namespace

int64_t ntfs_device_size_get(ntfs_device *dev, int block_size)
{
	if (!dev || block_size < 1 || !is_power_of_two(static_cast<uint64_t>(block_size))) {
		errno = EINVAL;
		return -1;
	}
	uint64_t size64;
	if (dev->ops->ioctl(dev, BLKGETSIZE64, &size64) >= 0) {
		ntfs_log_debug("BLKGETSIZE64 nr bytes = %llu (0x%llx)\n", (unsigned long long)size64,
		               (unsigned long long)size64);
		return static_cast<int64_t>(size64 / static_cast<uint64_t>(block_size));
	}
	uint32_t sectors;
	if (dev->ops->ioctl(dev, BLKGETSIZE, &sectors) >= 0) {
		ntfs_log_debug("BLKGETSIZE nr 512 byte blocks = %lu (0x%lx)\n", (unsigned long)sectors,
		               (unsigned long)sectors);
		return static_cast<int64_t>(sectors) * 512 / block_size;
	}
	// Neither request answered: find the last readable byte. Offset 0 counts as readable.
	int64_t low = 0, high = 1024;
	// The doubling stops short of overflowing the offset on a device that never ends.
	while (high <= INT64_MAX / 2 && device_offset_valid(dev, high)) {
		low = high;
		high <<= 1;
	}
	while (low < high - 1) {
		int64_t mid = low + (high - low) / 2;
		if (device_offset_valid(dev, mid))
			low = mid;
		else
			high = mid;
	}
	dev->ops->seek(dev, 0, SEEK_SET);
	return (low + 1) / block_size;
}

namespace {

int device_geometry_get(ntfs_device *dev, hd_geometry *geo)
{
	if (!dev) {
		errno = EINVAL;
		return -1;
	}
	return dev->ops->ioctl(dev, HDIO_GETGEO, geo) ? -1 : 0;
}

}  // namespace

int64_t ntfs_device_partition_start_sector_get(ntfs_device *dev)
{
	hd_geometry geo;
	if (device_geometry_get(dev, &geo))
		return -1;
	ntfs_log_debug("HDIO_GETGEO start_sect = %lu (0x%lx)\n", (unsigned long)geo.start,
	               (unsigned long)geo.start);
	return geo.start;
}

int ntfs_device_heads_get(ntfs_device *dev)
{
	hd_geometry geo;
	if (device_geometry_get(dev, &geo))
		return -1;
	ntfs_log_debug("HDIO_GETGEO heads = %u (0x%x)\n", (unsigned)geo.heads, (unsigned)geo.heads);
	return geo.heads;
}

int ntfs_device_sectors_per_track_get(ntfs_device *dev)
{
	hd_geometry geo;
	if (device_geometry_get(dev, &geo))
		return -1;
	ntfs_log_debug("HDIO_GETGEO sectors_per_track = %u (0x%x)\n", (unsigned)geo.sectors,
	               (unsigned)geo.sectors);
	return geo.sectors;
}

int ntfs_device_sector_size_get(ntfs_device *dev)
{
	if (!dev) {
		errno = EINVAL;
		return -1;
	}
	int sect_size = 0;
	if (dev->ops->ioctl(dev, BLKSSZGET, &sect_size))
		return -1;
	ntfs_log_debug("BLKSSZGET sector size = %d bytes\n", sect_size);
	return sect_size;
}

int ntfs_device_block_size_set(ntfs_device *dev, int block_size)
{
	if (!dev) {
		errno = EINVAL;
		return -1;
	}
	if (!dev->ops->ioctl(dev, BLKBSZSET, &block_size)) {
		ntfs_log_debug("Used BLKBSZSET to set block size to %d bytes.\n", block_size);
		return 0;
	}
	// Only a block device has a block size to set; for anything else the failure is no error.
	if (dev->state & DEV_STATE_BLOCK)
		return -1;
	return 0;
}
