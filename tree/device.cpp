// The counting and partition layer over the library's device, and the partition tables.
#include "device.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <new>

#include "ntfs/bitops.h"
#include "ntfs/device.h"
#include "ntfs/win32_io.h"

namespace {

struct layer {
	ntfs_device *inner;
	uint64_t offset;
	uint64_t length;  // 0: the whole device
	int64_t pos;
	uint64_t last_end;
	tree_device_stats stats;
};

layer *layer_of(ntfs_device *dev)
{
	return static_cast<layer *>(dev->private_data);
}

int l_open(ntfs_device *dev, int flags)
{
	layer *l = layer_of(dev);
	if (l->inner->ops->open(l->inner, flags))
		return -1;
	dev->state = l->inner->state;
	l->pos = 0;
	return 0;
}

int l_close(ntfs_device *dev)
{
	layer *l = layer_of(dev);
	int rc = l->inner->ops->close(l->inner);
	dev->state = l->inner->state;
	return rc;
}

int64_t l_pread(ntfs_device *dev, void *buf, int64_t count, int64_t pos)
{
	layer *l = layer_of(dev);
	if (pos < 0 || count < 0) {
		errno = EINVAL;
		return -1;
	}
	if (l->length) {
		if (static_cast<uint64_t>(pos) >= l->length)
			return 0;
		if (static_cast<uint64_t>(count) > l->length - static_cast<uint64_t>(pos))
			count = static_cast<int64_t>(l->length - static_cast<uint64_t>(pos));
	}
	uint64_t at = l->offset + static_cast<uint64_t>(pos);
	l->stats.reads++;
	uint64_t jump = at > l->last_end ? at - l->last_end : l->last_end - at;
	l->stats.seek_distance += jump;
	if (jump > TREE_SEEK_GAP)
		l->stats.seeks++;
	int64_t got = l->inner->ops->pread(l->inner, buf, count, static_cast<int64_t>(at));
	if (got > 0) {
		l->stats.bytes += static_cast<uint64_t>(got);
		l->last_end = at + static_cast<uint64_t>(got);
		l->stats.end = l->last_end;
	}
	return got;
}

int64_t l_seek(ntfs_device *dev, int64_t offset, int whence)
{
	layer *l = layer_of(dev);
	int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? l->pos : -1;
	if (whence == SEEK_END) {
		int64_t size = l->length ? static_cast<int64_t>(l->length)
		                         : l->inner->ops->seek(l->inner, 0, SEEK_END);
		if (size < 0)
			return -1;
		base = size;
	}
	if (base < 0 || base + offset < 0) {
		errno = EINVAL;
		return -1;
	}
	l->pos = base + offset;
	return l->pos;
}

int64_t l_read(ntfs_device *dev, void *buf, int64_t count)
{
	layer *l = layer_of(dev);
	int64_t got = l_pread(dev, buf, count, l->pos);
	if (got > 0)
		l->pos += got;
	return got;
}

int64_t l_write(ntfs_device *, const void *, int64_t)
{
	errno = EROFS;  // korvel-tree never writes to the volume
	return -1;
}

int64_t l_pwrite(ntfs_device *, const void *, int64_t, int64_t)
{
	errno = EROFS;
	return -1;
}

int l_sync(ntfs_device *dev)
{
	dev->state &= ~DEV_STATE_DIRTY;
	return 0;
}

int l_stat(ntfs_device *dev, struct stat *buf)
{
	layer *l = layer_of(dev);
	return l->inner->ops->stat(l->inner, buf);
}

int l_ioctl(ntfs_device *dev, int request, void *argp)
{
	layer *l = layer_of(dev);
	if (l->length && request == BLKGETSIZE64) {
		uint64_t size = l->length;
		memcpy(argp, &size, sizeof(size));
		return 0;
	}
	if (l->length && request == BLKGETSIZE) {
		uint32_t sectors = static_cast<uint32_t>(l->length / 512);
		memcpy(argp, &sectors, sizeof(sectors));
		return 0;
	}
	return l->inner->ops->ioctl(l->inner, request, argp);
}

const ntfs_device_operations LAYER_OPS = {
	l_open, l_close, l_seek, l_read, l_write, l_pread, l_pwrite, l_sync, l_stat, l_ioctl,
};

constexpr uint16_t MBR_SIGNATURE = 0xAA55;
constexpr size_t MBR_TABLE = 0x1BE;
constexpr uint8_t MBR_PROTECTIVE = 0xEE;
constexpr uint32_t GPT_MAX_ENTRIES = 1024;  // more than any disk carries; bounds the read

bool read_at(ntfs_device *dev, uint64_t pos, void *buf, size_t n)
{
	return dev->ops->pread(dev, buf, static_cast<int64_t>(n), static_cast<int64_t>(pos)) ==
	       static_cast<int64_t>(n);
}

bool is_ntfs_at(ntfs_device *dev, uint64_t pos)
{
	uint8_t b[512];
	return read_at(dev, pos, b, sizeof(b)) && !memcmp(b + 3, "NTFS    ", 8);
}

std::string guid_text(const uint8_t *g)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32_at(g),
	         le16_at(g + 4), le16_at(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
	return buf;
}

void read_gpt(ntfs_device *dev, std::vector<tree_partition> *parts)
{
	// The header is in the second sector, 512 or 4096 bytes in.
	for (uint64_t sector : {512u, 4096u}) {
		uint8_t h[92];
		if (!read_at(dev, sector, h, sizeof(h)) || memcmp(h, "EFI PART", 8))
			continue;
		uint64_t entries_lba = le64_at(h + 0x48);
		uint32_t count = le32_at(h + 0x50), size = le32_at(h + 0x54);
		if (size < 128 || size > 4096 || count > GPT_MAX_ENTRIES ||
		    entries_lba > UINT64_MAX / sector)
			return;
		std::vector<uint8_t> e(size);
		for (uint32_t i = 0; i < count; i++) {
			if (!read_at(dev, entries_lba * sector + static_cast<uint64_t>(i) * size, e.data(),
			             size))
				return;
			static const uint8_t zero[16] = {};
			if (!memcmp(e.data(), zero, 16))
				continue;
			uint64_t first = le64_at(&e[32]), last = le64_at(&e[40]);
			if (last < first || last > UINT64_MAX / sector - 1)
				continue;
			tree_partition p{static_cast<unsigned>(parts->size() + 1), first * sector,
			                 (last - first + 1) * sector, guid_text(e.data()), false};
			p.ntfs = is_ntfs_at(dev, p.start);
			parts->push_back(p);
		}
		return;
	}
}

}  // namespace

ntfs_device *tree_device_open(const char *name, uint64_t offset, uint64_t length)
{
	ntfs_device *inner = ntfs_device_alloc(name, 0, &win32_io_operations, nullptr);
	if (!inner)
		return nullptr;
	layer *l = new (std::nothrow) layer{inner, offset, length, 0, offset, {}};
	if (!l) {
		ntfs_device_free(inner);
		errno = ENOMEM;
		return nullptr;
	}
	ntfs_device *dev = ntfs_device_alloc(name, 0, &LAYER_OPS, l);
	if (!dev) {
		int err = errno;
		delete l;
		ntfs_device_free(inner);
		errno = err;
	}
	return dev;
}

void tree_device_free(ntfs_device *dev)
{
	if (!dev)
		return;
	layer *l = layer_of(dev);
	ntfs_device_free(l->inner);
	delete l;
	ntfs_device_free(dev);
}

const tree_device_stats &tree_device_get_stats(const ntfs_device *dev)
{
	static const tree_device_stats none;
	if (!dev || dev->ops != &LAYER_OPS)
		return none;  // a device this layer did not make (an in-process test's)
	return static_cast<const layer *>(dev->private_data)->stats;
}

int tree_partitions(const char *name, std::vector<tree_partition> *parts)
{
	ntfs_device *dev = ntfs_device_alloc(name, 0, &win32_io_operations, nullptr);
	if (!dev)
		return -1;
	if (dev->ops->open(dev, O_RDONLY)) {
		int err = errno;
		ntfs_device_free(dev);
		errno = err;
		return -1;
	}
	uint8_t mbr[512];
	int result = 0;
	if (read_at(dev, 0, mbr, sizeof(mbr)) && le16_at(mbr + 510) == MBR_SIGNATURE &&
	    memcmp(mbr + 3, "NTFS    ", 8) != 0) {
		bool protective = false;
		for (unsigned i = 0; i < 4; i++) {
			const uint8_t *e = mbr + MBR_TABLE + 16 * i;
			uint8_t type = e[4];
			uint64_t start = le32_at(e + 8), count = le32_at(e + 12);
			if (!type || !count)
				continue;
			result = 1;
			if (type == MBR_PROTECTIVE) {
				protective = true;
				continue;
			}
			char t[8];
			snprintf(t, sizeof(t), "0x%02X", type);
			// MBR sectors are 512 bytes unless the first NTFS boot sector says more.
			tree_partition p{i + 1, start * 512, count * 512, t, false};
			p.ntfs = is_ntfs_at(dev, p.start);
			if (!p.ntfs) {
				for (uint64_t ss : {4096u, 2048u, 1024u}) {
					if (is_ntfs_at(dev, start * ss)) {
						p.start = start * ss;
						p.length = count * ss;
						p.ntfs = true;
						break;
					}
				}
			}
			parts->push_back(p);
		}
		if (protective) {
			parts->clear();
			read_gpt(dev, parts);
		}
	}
	dev->ops->close(dev);
	ntfs_device_free(dev);
	return result;
}
