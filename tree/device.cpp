// The counting and partition layer over the library's device, and the partition tables.
#include "device.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <new>

#include "ntfs/bitops.h"
#include "ntfs/device.h"
#include "ntfs/logging.h"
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
constexpr unsigned MAX_LOGICAL = 128;       // the same for a chain of logical partitions
constexpr unsigned FIRST_LOGICAL = 5;       // logical partitions are numbered after the 4 slots

// What the partition readers share: the device, its size and the warnings for the user.
struct disk {
	ntfs_device *dev;
	uint64_t size;  // bytes; 0 when the device does not tell
	std::vector<std::string> *warnings;
	void warn(const char *fmt, ...) NTFS_PRINTF(2, 3);
};

void disk::warn(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (warnings)
		warnings->push_back(buf);
}

bool read_at(ntfs_device *dev, uint64_t pos, void *buf, size_t n)
{
	if (pos > static_cast<uint64_t>(INT64_MAX) - n)
		return false;
	return dev->ops->pread(dev, buf, static_cast<int64_t>(n), static_cast<int64_t>(pos)) ==
	       static_cast<int64_t>(n);
}

bool is_ntfs_at(ntfs_device *dev, uint64_t pos)
{
	uint8_t b[512];
	return read_at(dev, pos, b, sizeof(b)) && !memcmp(b + 3, "NTFS    ", 8);
}

// Bytes of `sectors` sectors of ss, or UINT64_MAX when that overflows (reads there fail).
uint64_t bytes_of(uint64_t sectors, uint64_t ss)
{
	return sectors > UINT64_MAX / ss ? UINT64_MAX : sectors * ss;
}

std::string guid_text(const uint8_t *g)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32_at(g),
	         le16_at(g + 4), le16_at(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
	return buf;
}

// The type GUIDs a Windows or dual-boot disk carries; others are shown as their GUID.
std::string gpt_type_text(const uint8_t *g)
{
	static const struct {
		const char *guid, *name;
	} KNOWN[] = {
		{"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
		{"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system"},
		{"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
		{"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
		{"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata"},
		{"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data"},
		{"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Windows Storage Spaces"},
		{"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
		{"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
		{"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
		{"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
		{"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
		{"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
		{"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
	};
	std::string t = guid_text(g);
	for (const auto &k : KNOWN)
		if (t == k.guid)
			return k.name;
	return t;
}

std::string mbr_type_text(uint8_t type)
{
	const char *name = nullptr;
	switch (type) {
	case 0x01: name = "FAT12"; break;
	case 0x04: case 0x06: case 0x0E: name = "FAT16"; break;
	case 0x07: name = "NTFS/exFAT"; break;
	case 0x0B: case 0x0C: name = "FAT32"; break;
	case 0x17: name = "hidden NTFS"; break;
	case 0x27: name = "Windows recovery"; break;
	case 0x42: name = "Windows dynamic"; break;
	case 0x82: name = "Linux swap"; break;
	case 0x83: name = "Linux"; break;
	case 0x8E: name = "Linux LVM"; break;
	case 0xEF: name = "EFI system"; break;
	case 0xFD: name = "Linux RAID"; break;
	}
	char t[32];
	snprintf(t, sizeof(t), name ? "0x%02X %s" : "0x%02X", type, name);
	return t;
}

// Extended containers hold only the chain of logical partitions, no file system, so they are
// not listed themselves: --partition could pick nothing useful there.
bool is_extended(uint8_t type)
{
	return type == 0x05 || type == 0x0F || type == 0x85;
}

// A sector that can be a table of the chain: the signature, and at most the two entries an
// EBR uses, each with a boot flag of 0 or 0x80.
bool looks_like_ebr(const uint8_t *b)
{
	static const uint8_t zero[32] = {};
	const uint8_t *e = b + MBR_TABLE;
	return le16_at(b + 510) == MBR_SIGNATURE && !(e[0] & 0x7F) && !(e[16] & 0x7F) &&
	       !memcmp(e + 32, zero, sizeof(zero));
}

// The logical partitions in the extended partition of `count` sectors at `ext` (sectors of ss),
// numbered on from *number. Every link must stay inside the extended partition and the walk
// never meets an EBR twice nor goes past MAX_LOGICAL, so a damaged chain ends the listing
// there with a warning, keeping what came before.
void read_extended(disk &d, uint64_t ext, uint64_t count, uint64_t ss, unsigned *number,
                   std::vector<tree_partition> *parts)
{
	std::vector<uint64_t> seen;
	for (uint64_t ebr = ext;;) {
		if (std::find(seen.begin(), seen.end(), ebr) != seen.end()) {
			d.warn("the chain of logical partitions loops back to sector %" PRIu64
			       "; nothing after it is listed", ebr);
			return;
		}
		if (seen.size() >= MAX_LOGICAL) {
			d.warn("the chain of logical partitions goes on past %u links; nothing after them "
			       "is listed", MAX_LOGICAL);
			return;
		}
		seen.push_back(ebr);
		uint8_t b[512];
		if (!read_at(d.dev, bytes_of(ebr, ss), b, sizeof(b)) || !looks_like_ebr(b)) {
			d.warn("the logical partition table at sector %" PRIu64 " is damaged or unreadable; "
			       "nothing after it is listed", ebr);
			return;
		}
		const uint8_t *e = b + MBR_TABLE, *link = e + 16;
		uint64_t rel = le32_at(e + 8), n = le32_at(e + 12);
		if (e[4] && n && !is_extended(e[4])) {
			tree_partition p{(*number)++, bytes_of(ebr + rel, ss), bytes_of(n, ss),
			                 mbr_type_text(e[4]), false};
			p.ntfs = is_ntfs_at(d.dev, p.start);
			parts->push_back(p);
		}
		if (!is_extended(link[4]) || !le32_at(link + 12))
			return;  // the last of the chain
		uint64_t next = ext + le32_at(link + 8);
		if (next >= ext + count) {
			d.warn("the logical partition table at sector %" PRIu64 " links outside the "
			       "extended partition; nothing after it is listed", ebr);
			return;
		}
		ebr = next;
	}
}

// The chain's sector size: the one NTFS boot sectors showed in the primary slots, else the
// first under which the extended partition starts with a table of the chain.
uint64_t chain_sector_size(disk &d, uint64_t ext, uint64_t known)
{
	if (known)
		return known;
	for (uint64_t ss : {512u, 4096u, 2048u, 1024u}) {
		uint8_t b[512];
		if (read_at(d.dev, bytes_of(ext, ss), b, sizeof(b)) && looks_like_ebr(b))
			return ss;
	}
	return 512;
}

uint32_t crc32(const uint8_t *p, size_t n)
{
	static const std::array<uint32_t, 256> table = [] {
		std::array<uint32_t, 256> t{};
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1)));
			t[i] = c;
		}
		return t;
	}();
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++)
		c = table[(c ^ p[i]) & 0xFF] ^ c >> 8;
	return ~c;
}

struct gpt_header {
	uint64_t lba = 0, alternate = 0, entries_lba = 0;
	uint32_t count = 0, entry_size = 0, entries_crc = 0;
	bool sound = false;  // passes every check, its checksum included
};

// The header in sector lba (of ss bytes); false when no header is there at all. A header whose
// fields would send the entry read anywhere unbounded is never taken; one whose only fault is
// its checksum is kept (not sound) as the last resort.
bool read_gpt_header(disk &d, uint64_t ss, uint64_t lba, gpt_header *h)
{
	std::vector<uint8_t> b(ss);
	if (!read_at(d.dev, bytes_of(lba, ss), b.data(), b.size()) || memcmp(b.data(), "EFI PART", 8))
		return false;
	uint32_t hsize = le32_at(&b[12]), crc = le32_at(&b[16]);
	h->lba = le64_at(&b[24]);
	h->alternate = le64_at(&b[32]);
	h->entries_lba = le64_at(&b[72]);
	h->count = le32_at(&b[80]);
	h->entry_size = le32_at(&b[84]);
	h->entries_crc = le32_at(&b[88]);
	uint64_t entries_at = bytes_of(h->entries_lba, ss);
	uint64_t entries_bytes = static_cast<uint64_t>(h->count) * h->entry_size;
	if (hsize < 92 || hsize > ss || h->entry_size < 128 || h->entry_size > 4096 ||
	    h->entry_size % 8 || h->count > GPT_MAX_ENTRIES || entries_at == UINT64_MAX ||
	    (d.size && (entries_at > d.size || entries_bytes > d.size - entries_at)))
		return false;
	memset(&b[16], 0, 4);
	h->sound = crc32(b.data(), hsize) == crc && h->lba == lba;
	return true;
}

// The entries of h, and whether they match its checksum.
bool read_gpt_entries(disk &d, uint64_t ss, const gpt_header &h, std::vector<uint8_t> *e)
{
	e->assign(static_cast<size_t>(h.count) * h.entry_size, 0);
	if (!read_at(d.dev, h.entries_lba * ss, e->data(), e->size()))
		return false;
	return crc32(e->data(), e->size()) == h.entries_crc;
}

// A recovery user wants to see what is there, so a damaged GPT is read as far as it goes,
// with a warning: the backup header stands in for a primary that fails its checks (it lies
// where the primary's alternate field says, else in the device's last sector), the other
// copy's entries for entries that fail their checksum, and failing all that the damaged
// copy is listed as it is.
void read_gpt(disk &d, std::vector<tree_partition> *parts)
{
	gpt_header h, primary;
	uint64_t ss = 0;
	for (uint64_t s : {512u, 4096u})
		if (read_gpt_header(d, s, 1, &h) && h.sound) {
			ss = s;
			break;
		}
	bool from_backup = false;
	if (!ss) {
		for (uint64_t s : {512u, 4096u}) {
			std::vector<uint64_t> where;
			if (read_gpt_header(d, s, 1, &primary) && primary.alternate > 1)
				where.push_back(primary.alternate);
			if (d.size >= 2 * s)
				where.push_back(d.size / s - 1);
			for (uint64_t lba : where)
				if (read_gpt_header(d, s, lba, &h) && h.sound) {
					ss = s;
					break;
				}
			if (ss)
				break;
		}
		if (ss) {
			d.warn("the primary GPT header is damaged; the backup header at sector %" PRIu64
			       " stands in", h.lba);
			from_backup = true;
		} else {
			for (uint64_t s : {512u, 4096u})
				if (read_gpt_header(d, s, 1, &h)) {
					ss = s;
					break;
				}
			if (!ss) {
				d.warn("the disk has a protective MBR, but no GPT header that can be used");
				return;
			}
			d.warn("both GPT headers are damaged; the partitions are listed from the primary "
			       "as it is");
		}
	}
	std::vector<uint8_t> e;
	if (!read_gpt_entries(d, ss, h, &e)) {
		// A backup standing in means the primary failed already: nothing else to try.
		bool replaced = false;
		std::vector<uint64_t> where{h.alternate};
		if (d.size >= 2 * ss)
			where.push_back(d.size / ss - 1);
		for (uint64_t lba : where) {
			gpt_header other;
			std::vector<uint8_t> oe;
			if (h.sound && !from_backup && lba > 1 && read_gpt_header(d, ss, lba, &other) &&
			    other.sound && read_gpt_entries(d, ss, other, &oe)) {
				d.warn("the GPT's primary partition entries fail their checksum; the backup "
				       "copy stands in");
				e.swap(oe);
				h = other;
				replaced = true;
				break;
			}
		}
		if (!replaced)
			d.warn("the GPT's partition entries fail their checksum or cannot be read whole; "
			       "they are listed as found");
	}
	static const uint8_t zero[16] = {};
	for (uint32_t i = 0; i < h.count; i++) {
		const uint8_t *p = &e[static_cast<size_t>(i) * h.entry_size];
		if (!memcmp(p, zero, 16))
			continue;
		uint64_t first = le64_at(p + 32), last = le64_at(p + 40);
		if (last < first || last > UINT64_MAX / ss - 1)
			continue;
		tree_partition t{static_cast<unsigned>(parts->size() + 1), first * ss,
		                 (last - first + 1) * ss, gpt_type_text(p), false};
		t.ntfs = is_ntfs_at(d.dev, t.start);
		parts->push_back(t);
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

int tree_partitions(ntfs_device *dev, std::vector<tree_partition> *parts,
                    std::vector<std::string> *warnings)
{
	uint8_t mbr[512];
	if (!read_at(dev, 0, mbr, sizeof(mbr)) || le16_at(mbr + 510) != MBR_SIGNATURE ||
	    !memcmp(mbr + 3, "NTFS    ", 8))
		return 0;
	int64_t size = ntfs_device_size_get(dev, 1);
	disk d{dev, size > 0 ? static_cast<uint64_t>(size) : 0, warnings};
	int result = 0;
	bool protective = false;
	uint64_t disk_ss = 0;  // known once an NTFS boot sector shows it
	std::vector<std::pair<uint64_t, uint64_t>> extended;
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
		if (is_extended(type)) {
			extended.emplace_back(start, count);
			continue;
		}
		// MBR sectors are 512 bytes unless the first NTFS boot sector says more.
		tree_partition p{i + 1, start * 512, count * 512, mbr_type_text(type), false};
		for (uint64_t ss : {512u, 4096u, 2048u, 1024u}) {
			if (disk_ss && disk_ss != ss)
				continue;
			if (is_ntfs_at(dev, start * ss)) {
				p.start = start * ss;
				p.length = count * ss;
				p.ntfs = true;
				disk_ss = ss;
				break;
			}
		}
		parts->push_back(p);
	}
	if (protective) {
		parts->clear();
		read_gpt(d, parts);
		return result;
	}
	unsigned number = FIRST_LOGICAL;
	for (const auto &[start, count] : extended)
		read_extended(d, start, count, chain_sector_size(d, start, disk_ss), &number, parts);
	return result;
}

int tree_partitions(const char *name, std::vector<tree_partition> *parts,
                    std::vector<std::string> *warnings)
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
	int result = tree_partitions(dev, parts, warnings);
	dev->ops->close(dev);
	ntfs_device_free(dev);
	return result;
}
