// DeviceIoControl for POSIX: the disk and volume control codes the device layer asks, answered in
// their Windows layouts from the handle's own bytes (MBR, NTFS boot sector), the kernel's block
// device data or the test mapping. Every other code fails as on a handle that does not serve it.
#include <sys/stat.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstring>

#include "ntfs/bitops.h"
#include "posix/win_handle.h"

using namespace posix_win32;

namespace {

// Extended partitions: CHS, LBA and Linux flavours. Their entries link to the next EBR.
bool mbr_type_is_extended(uint8_t type)
{
	return type == 0x05 || type == 0x0F || type == 0x85;
}

// A chain this long is no disk Windows would write; it also stops a looping chain for good.
constexpr size_t MAX_LOGICAL_PARTITIONS = 4096;

struct geometry {
	int64_t cylinders;
	DWORD heads;
	DWORD sectors_per_track;
	DWORD bytes_per_sector;
	int64_t sectors;
};

// Block devices report their sector size; images pretend 255 heads and 63 sectors per track
// when they are big enough, and one sector per cylinder otherwise, so that the geometry covers
// every whole sector of a small test image.
geometry handle_geometry(const win_handle *fh)
{
	geometry g{0, 255, 63, RAW_SECTOR_SIZE, 0};
#if defined(__linux__) && defined(BLKSSZGET)
	int ssz = 0;
	if (fh->block_device && ioctl(fh->fd, BLKSSZGET, &ssz) == 0 && ssz >= 512 && ssz <= 65536)
		g.bytes_per_sector = (DWORD)ssz;
#endif
	g.sectors = fh->length > 0 ? fh->length / g.bytes_per_sector : 0;
	if (g.sectors < 255 * 63) {
		g.heads = 1;
		g.sectors_per_track = 1;
	}
	g.cylinders = g.sectors / ((int64_t)g.heads * g.sectors_per_track);
	return g;
}

BOOL answer(const void *data, DWORD size, LPVOID out, LPDWORD returned)
{
	memcpy(out, data, size);
	if (returned)
		*returned = size;
	return TRUE;
}

BOOL get_length_info(const win_handle *fh, LPVOID out, DWORD out_size, LPDWORD returned)
{
	if (out_size < sizeof(GET_LENGTH_INFORMATION) || !out)
		return fail(ERROR_INSUFFICIENT_BUFFER);
	GET_LENGTH_INFORMATION info{};
	info.Length.QuadPart = fh->length;
	return answer(&info, sizeof(info), out, returned);
}

DISK_GEOMETRY disk_geometry(const geometry &g)
{
	DISK_GEOMETRY dg{};
	dg.Cylinders.QuadPart = g.cylinders;
	dg.MediaType = FixedMedia;
	dg.TracksPerCylinder = g.heads;
	dg.SectorsPerTrack = g.sectors_per_track;
	dg.BytesPerSector = g.bytes_per_sector;
	return dg;
}

BOOL get_drive_geometry(const win_handle *fh, LPVOID out, DWORD out_size, LPDWORD returned)
{
	if (out_size < sizeof(DISK_GEOMETRY) || !out)
		return fail(ERROR_INSUFFICIENT_BUFFER);
	DISK_GEOMETRY dg = disk_geometry(handle_geometry(fh));
	return answer(&dg, sizeof(dg), out, returned);
}

// Geometry, disk size, then the MBR partition information and the detection data, as far as the
// buffer holds them (the first 32 bytes are the least Windows answers).
BOOL get_drive_geometry_ex(const win_handle *fh, LPVOID out, DWORD out_size, LPDWORD returned)
{
	constexpr DWORD head = offsetof(DISK_GEOMETRY_EX, Data);
	constexpr DWORD full = head + sizeof(DISK_PARTITION_INFO) + sizeof(DISK_DETECTION_INFO);
	if (out_size < head || !out)
		return fail(ERROR_INSUFFICIENT_BUFFER);
	geometry g = handle_geometry(fh);
	uint8_t buf[full] = {};
	DISK_GEOMETRY dg = disk_geometry(g);
	memcpy(buf, &dg, sizeof(dg));
	int64_t size = fh->length;
	memcpy(buf + offsetof(DISK_GEOMETRY_EX, DiskSize), &size, sizeof(size));
	if (out_size < full)
		return answer(buf, head, out, returned);

	DISK_PARTITION_INFO pi{};
	pi.SizeOfPartitionInfo = sizeof(pi);
	pi.PartitionStyle = PARTITION_STYLE_MBR;
	uint8_t mbr[512];
	if (read_backing(fh, 0, mbr, sizeof(mbr)))
		pi.Mbr.Signature = le32_at(mbr + 0x1B8);
	memcpy(buf + head, &pi, sizeof(pi));

	DISK_DETECTION_INFO di{};
	di.SizeOfDetectInfo = sizeof(di);
	di.DetectionType = fh->detection_type;
	if (fh->detection_type == DetectInt13) {
		// BIOS data count from zero: the maximum cylinder and head, not their numbers.
		di.Int13.DriveSelect = 0x80;
		di.Int13.MaxCylinders = g.cylinders > 0 ? (DWORD)(g.cylinders - 1) : 0;
		di.Int13.SectorsPerTrack = (WORD)g.sectors_per_track;
		di.Int13.MaxHeads = (WORD)(g.heads - 1);
		di.Int13.NumberDrives = 1;
	} else if (fh->detection_type == DetectExInt13) {
		di.ExInt13.ExBufferSize = 30;
		di.ExInt13.ExCylinders = (DWORD)g.cylinders;
		di.ExInt13.ExHeads = g.heads;
		di.ExInt13.ExSectorsPerTrack = g.sectors_per_track;
		di.ExInt13.ExSectorsPerDrive = (ULONGLONG)g.sectors;
		di.ExInt13.ExSectorSize = (WORD)g.bytes_per_sector;
	}
	memcpy(buf + head + sizeof(pi), &di, sizeof(di));
	return answer(buf, full, out, returned);
}

// start_base: the sector the entry's relative start counts from.
PARTITION_INFORMATION partition_entry(const uint8_t *e, int64_t start_base, DWORD *number)
{
	PARTITION_INFORMATION pi{};
	uint8_t type = e[4];
	uint32_t rel = le32_at(e + 8), count = le32_at(e + 12);
	if (type == 0)
		return pi;
	pi.StartingOffset.QuadPart = (start_base + rel) * (int64_t)RAW_SECTOR_SIZE;
	pi.PartitionLength.QuadPart = (int64_t)count * RAW_SECTOR_SIZE;
	pi.HiddenSectors = rel;
	pi.PartitionType = type;
	pi.BootIndicator = e[0] == 0x80;
	if (!mbr_type_is_extended(type)) {
		pi.PartitionNumber = ++*number;
		pi.RecognizedPartition = 1;
	}
	return pi;
}

// The drive layout of an MBR disk: four entries for the MBR, then four for every EBR of the
// extended partition (its logical partition, the link to the next EBR, two empty ones).
// Partitions are numbered from 1 in that order; containers and empty slots have number 0.
bool read_layout(const win_handle *fh, DWORD *signature, std::vector<PARTITION_INFORMATION> *entries)
{
	uint8_t sector[512];
	*signature = 0;
	if (!read_backing(fh, 0, sector, sizeof(sector)))
		return true;
	if (sector[510] != 0x55 || sector[511] != 0xAA)
		return true;
	*signature = le32_at(sector + 0x1B8);
	DWORD number = 0;
	int64_t extended = -1;
	for (int i = 0; i < 4; i++) {
		const uint8_t *e = sector + 0x1BE + 16 * i;
		entries->push_back(partition_entry(e, 0, &number));
		if (mbr_type_is_extended(e[4]) && extended < 0)
			extended = le32_at(e + 8);
	}
	if (extended <= 0)
		return true;
	int64_t ebr = extended;
	for (size_t n = 0; n < MAX_LOGICAL_PARTITIONS; n++) {
		if (ebr > INT64_MAX / RAW_SECTOR_SIZE || !read_backing(fh, ebr * RAW_SECTOR_SIZE, sector, sizeof(sector)) ||
		    sector[510] != 0x55 || sector[511] != 0xAA)
			break;
		const uint8_t *logical = sector + 0x1BE, *link = sector + 0x1BE + 16;
		PARTITION_INFORMATION empty{};
		entries->push_back(mbr_type_is_extended(logical[4]) ? empty
		                                                    : partition_entry(logical, ebr, &number));
		if (!mbr_type_is_extended(link[4])) {
			entries->push_back(empty);
			entries->push_back(empty);
			entries->push_back(empty);
			break;
		}
		entries->push_back(partition_entry(link, extended, &number));
		entries->push_back(empty);
		entries->push_back(empty);
		// Links only point forward; anything else would loop.
		int64_t next = extended + le32_at(link + 8);
		if (next <= ebr)
			break;
		ebr = next;
	}
	return true;
}

BOOL get_drive_layout(const win_handle *fh, LPVOID out, DWORD out_size, LPDWORD returned)
{
	DWORD signature;
	std::vector<PARTITION_INFORMATION> entries;
	read_layout(fh, &signature, &entries);
	size_t need = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) +
	              entries.size() * sizeof(PARTITION_INFORMATION);
	if (need < sizeof(DRIVE_LAYOUT_INFORMATION))
		need = sizeof(DRIVE_LAYOUT_INFORMATION);
	if (!out || out_size < need)
		return fail(ERROR_INSUFFICIENT_BUFFER);
	uint8_t *p = static_cast<uint8_t *>(out);
	memset(p, 0, need);
	DWORD count = (DWORD)entries.size();
	memcpy(p, &count, 4);
	memcpy(p + 4, &signature, 4);
	if (!entries.empty())
		memcpy(p + 8, entries.data(), entries.size() * sizeof(PARTITION_INFORMATION));
	if (returned)
		*returned = (DWORD)need;
	return TRUE;
}

BOOL get_volume_disk_extents(const win_handle *fh, LPVOID out, DWORD out_size, LPDWORD returned)
{
	if (!out || out_size < sizeof(VOLUME_DISK_EXTENTS))
		return fail(ERROR_INSUFFICIENT_BUFFER);
	size_t n = fh->extents.size();
	size_t need = offsetof(VOLUME_DISK_EXTENTS, Extents) + n * sizeof(DISK_EXTENT);
	uint8_t *p = static_cast<uint8_t *>(out);
	memset(p, 0, out_size < need ? out_size : need);
	DWORD count = (DWORD)n;
	memcpy(p, &count, 4);
	size_t fit = (out_size - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
	for (size_t i = 0; i < n && i < fit; i++) {
		DISK_EXTENT de{};
		de.DiskNumber = fh->extents[i].disk_number;
		de.StartingOffset.QuadPart = fh->extents[i].offset;
		de.ExtentLength.QuadPart = fh->extents[i].length;
		memcpy(p + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT), &de, sizeof(de));
	}
	if (fit < n) {
		// Windows: the count is there, the extents that fit too, and the caller must ask again.
		if (returned)
			*returned = (DWORD)(offsetof(VOLUME_DISK_EXTENTS, Extents) + fit * sizeof(DISK_EXTENT));
		return fail(ERROR_MORE_DATA);
	}
	if (returned)
		*returned = (DWORD)(need < sizeof(VOLUME_DISK_EXTENTS) ? sizeof(VOLUME_DISK_EXTENTS) : need);
	return TRUE;
}

// From the volume's boot sector; a volume whose boot sector Windows would not mount as NTFS
// gets no answer.
BOOL get_ntfs_volume_data(const win_handle *fh, LPVOID out, DWORD out_size, LPDWORD returned)
{
	uint8_t bs[512];
	if (!read_backing(fh, 0, bs, sizeof(bs)) || memcmp(bs + 3, "NTFS    ", 8) != 0)
		return fail(ERROR_INVALID_FUNCTION);
	uint32_t bps = le16_at(bs + 0x0B);
	uint8_t spc_raw = bs[0x0D];
	// Large clusters are stored as a negative power of two.
	uint32_t spc = spc_raw <= 0x80 ? spc_raw : (spc_raw >= 0xF4 ? 1u << (256 - spc_raw) : 0);
	int64_t sectors = sle64_at(bs + 0x28);
	// Windows mounts no NTFS with sectors below 512 bytes; such a count could also end the volume
	// inside a 512-byte sector, where no raw transfer can reach.
	if (!is_power_of_two(bps) || bps < 512 || bps > 4096 || !is_power_of_two(spc) || sectors <= 0)
		return fail(ERROR_INVALID_FUNCTION);
	if (!out || out_size < sizeof(NTFS_VOLUME_DATA_BUFFER))
		return fail(ERROR_INSUFFICIENT_BUFFER);
	NTFS_VOLUME_DATA_BUFFER d{};
	uint32_t cluster = bps * spc;
	int8_t cpr = (int8_t)bs[0x40];
	d.VolumeSerialNumber.QuadPart = sle64_at(bs + 0x48);
	d.NumberSectors.QuadPart = sectors;
	d.TotalClusters.QuadPart = sectors / spc;
	d.BytesPerSector = bps;
	d.BytesPerCluster = cluster;
	if (cpr > 0) {
		d.ClustersPerFileRecordSegment = (DWORD)cpr;
		d.BytesPerFileRecordSegment = (DWORD)cpr * cluster;
	} else if (cpr > -31) {
		d.BytesPerFileRecordSegment = 1u << -cpr;
	}
	d.MftStartLcn.QuadPart = sle64_at(bs + 0x30);
	d.Mft2StartLcn.QuadPart = sle64_at(bs + 0x38);
	return answer(&d, sizeof(d), out, returned);
}

// Through the file attribute flags. A file system without them stores nothing compressed, so
// turning compression off succeeds there and turning it on fails as on a FAT volume.
BOOL set_compression(const win_handle *fh, const void *in, DWORD in_size)
{
	if (!in || in_size < sizeof(WORD))
		return fail(ERROR_INVALID_PARAMETER);
	WORD format;
	memcpy(&format, in, sizeof(format));
	if (format > COMPRESSION_FORMAT_LZNT1)
		return fail(ERROR_INVALID_PARAMETER);
#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_COMPR_FL)
	int flags = 0;
	if (ioctl(fh->fd, FS_IOC_GETFLAGS, &flags) == 0) {
		int wanted = format == COMPRESSION_FORMAT_NONE ? (flags & ~FS_COMPR_FL) : (flags | FS_COMPR_FL);
		if (wanted == flags || ioctl(fh->fd, FS_IOC_SETFLAGS, &wanted) == 0)
			return TRUE;
		if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL)
			return fail(posix_win32_error_from_errno(errno));
	}
#else
	(void)fh;
#endif
	return format == COMPRESSION_FORMAT_NONE ? TRUE : fail(ERROR_INVALID_FUNCTION);
}

}  // namespace

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer,
                            DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED)
{
	if (lpBytesReturned)
		*lpBytesReturned = 0;
	win_handle *fh = handle_get(hDevice);
	if (!fh || fh->kind == handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	bool raw = fh->kind == handle_kind::disk || fh->kind == handle_kind::volume;
	bool volume = fh->kind == handle_kind::volume;
	switch (dwIoControlCode) {
	case IOCTL_DISK_GET_LENGTH_INFO:
		if (raw)
			return get_length_info(fh, lpOutBuffer, nOutBufferSize, lpBytesReturned);
		break;
	case IOCTL_DISK_GET_DRIVE_GEOMETRY:
		if (raw)
			return get_drive_geometry(fh, lpOutBuffer, nOutBufferSize, lpBytesReturned);
		break;
	case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
		if (raw)
			return get_drive_geometry_ex(fh, lpOutBuffer, nOutBufferSize, lpBytesReturned);
		break;
	case IOCTL_DISK_GET_DRIVE_LAYOUT:
		if (fh->kind == handle_kind::disk)
			return get_drive_layout(fh, lpOutBuffer, nOutBufferSize, lpBytesReturned);
		break;
	case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
		// Only mapped volumes know which disks they lie on.
		if (volume && !fh->block_device)
			return get_volume_disk_extents(fh, lpOutBuffer, nOutBufferSize, lpBytesReturned);
		break;
	case FSCTL_GET_NTFS_VOLUME_DATA:
		if (volume)
			return get_ntfs_volume_data(fh, lpOutBuffer, nOutBufferSize, lpBytesReturned);
		break;
	case FSCTL_SET_COMPRESSION:
		if (fh->kind == handle_kind::file)
			return set_compression(fh, lpInBuffer, nInBufferSize);
		break;
	case FSCTL_LOCK_VOLUME:
	case FSCTL_UNLOCK_VOLUME:
	case FSCTL_DISMOUNT_VOLUME:
		// Nothing else mounts our images; locking and dismounting always succeed.
		if (volume)
			return TRUE;
		break;
	default:
		break;
	}
	return fail(ERROR_INVALID_FUNCTION);
}
