// Boot sector backup search. The check itself is the library's; this file only decides where
// copies may lie and which of them to believe.
#include "salvage_boot.h"

#include <cstring>
#include <vector>

#include "ntfs/bootsect.h"
#include "ntfs/volume.h"

namespace {

// Reads 512 bytes at offset; false when they cannot all be read.
bool read_sector(ntfs_device *dev, int64_t offset, NTFS_BOOT_SECTOR *b)
{
	return offset >= 0 && ntfs_pread(dev, offset, sizeof *b, b) == static_cast<int64_t>(sizeof *b);
}

// A backup is believed only where its own count of sectors puts it.
bool backup_in_place(const NTFS_BOOT_SECTOR *b, int64_t offset)
{
	int64_t at;
	return b->number_of_sectors > 0 &&
	       !__builtin_mul_overflow(b->number_of_sectors, static_cast<int64_t>(b->bytes_per_sector), &at) &&
	       at == offset;
}

bool try_backup(ntfs_device *dev, int64_t offset, const char *where, salvage_boot *out,
                std::string *tried)
{
	NTFS_BOOT_SECTOR b;
	if (!read_sector(dev, offset, &b)) {
		*tried += std::string(where) + " at byte " + std::to_string(offset) + ": unreadable; ";
		return false;
	}
	if (!salvage_boot_sound(&b, dev->name)) {
		*tried += std::string(where) + " at byte " + std::to_string(offset) + ": not a boot sector; ";
		return false;
	}
	if (!backup_in_place(&b, offset)) {
		*tried += std::string(where) + " at byte " + std::to_string(offset) +
		          ": a boot sector of a volume of another size; ";
		return false;
	}
	out->bs = b;
	out->offset = offset;
	out->primary = false;
	out->where = std::string(where) + " at byte " + std::to_string(offset);
	return true;
}

}  // namespace

bool salvage_boot_sound(const NTFS_BOOT_SECTOR *b, const char *device_name)
{
	if (!ntfs_boot_sector_is_ntfs(b))
		return false;
	ntfs_volume *vol = ntfs_volume_alloc();
	if (!vol)
		return false;
	// The parse reads only the sector and names the device in its messages.
	ntfs_device named{};
	named.name = const_cast<char *>(device_name ? device_name : "");
	vol->dev = &named;
	bool ok = ntfs_boot_sector_parse(vol, b) == 0;
	vol->dev = nullptr;
	free(vol);
	return ok;
}

bool salvage_boot_find(ntfs_device *dev, int64_t dev_size, salvage_boot *out, std::string *tried)
{
	tried->clear();
	NTFS_BOOT_SECTOR first;
	bool first_read = read_sector(dev, 0, &first);
	if (first_read && salvage_boot_sound(&first, dev->name)) {
		out->bs = first;
		out->offset = 0;
		out->primary = true;
		out->where = "the first sector";
		return true;
	}
	*tried += first_read ? "the first sector: not a boot sector; " : "the first sector: unreadable; ";

	for (int64_t ss : {512, 4096}) {
		std::string where = "the last " + std::to_string(ss) + "-byte sector of the device";
		if (dev_size >= 2 * ss && try_backup(dev, dev_size / ss * ss - ss, where.c_str(), out, tried))
			return true;
	}
	// A first sector that fails the check may still hold its sector count and sector size.
	if (first_read && first.number_of_sectors > 0 &&
	    (first.bytes_per_sector == 512 || first.bytes_per_sector == 1024 ||
	     first.bytes_per_sector == 2048 || first.bytes_per_sector == 4096)) {
		int64_t at;
		if (!__builtin_mul_overflow(first.number_of_sectors,
		                            static_cast<int64_t>(first.bytes_per_sector), &at) &&
		    at < dev_size &&
		    try_backup(dev, at, "the sector the first sector's count names", out, tried))
			return true;
	}

	// Backwards from the end, a chunk at a time: the copy a volume shorter than its partition
	// left after its own end. Only sectors with the file system name are checked in full.
	constexpr int64_t CHUNK = 1 << 20;
	std::vector<uint8_t> buf(CHUNK);
	int64_t low = dev_size > SALVAGE_BACKUP_SEARCH_BYTES ? dev_size - SALVAGE_BACKUP_SEARCH_BYTES : 0;
	for (int64_t end = dev_size / 512 * 512; end > low;) {
		int64_t start = end - CHUNK > low ? end - CHUNK : low;
		start = start / 512 * 512;
		int64_t got = ntfs_pread(dev, start, end - start, buf.data());
		for (int64_t o = (got > 0 ? got : 0) / 512 * 512 - 512; o >= 0; o -= 512) {
			if (start + o == 0 || memcmp(buf.data() + o + 3, "NTFS    ", 8))
				continue;
			NTFS_BOOT_SECTOR b;
			memcpy(&b, buf.data() + o, sizeof b);
			if (backup_in_place(&b, start + o) && salvage_boot_sound(&b, dev->name)) {
				out->bs = b;
				out->offset = start + o;
				out->primary = false;
				out->where = "the sector after the volume's end at byte " + std::to_string(start + o);
				return true;
			}
		}
		end = start;
	}
	*tried += "a search of the last " + std::to_string((dev_size - low) >> 20) +
	          " MiB of the device: no boot sector that lies where it says the volume ends";
	return false;
}
