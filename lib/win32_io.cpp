// The Windows device operations table: names to handles (drives, partitions with their Windows
// volume, volumes, image files), sizes and geometry, and transfers that keep Windows' sector
// alignment away from the caller. The kernel32 services are reached through ntfs_win32_sys.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ntfs/bitops.h"
#include "ntfs/device.h"
#include "ntfs/logging.h"
#include "win32_io_internal.h"

#ifndef IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000
#endif
#ifndef FSCTL_GET_NTFS_VOLUME_DATA
#define FSCTL_GET_NTFS_VOLUME_DATA 0x00090064
#endif
#ifndef IOCTL_DISK_GET_LENGTH_INFO
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405C
#endif
#ifndef IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0
#endif

namespace {

// These types must keep WINAPI and the exact parameter lists of the kernel32 functions: the
// addresses found at run time are called through them, and the compiler can't check a mismatch.
typedef BOOL(WINAPI *set_file_pointer_ex_fn)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
typedef HANDLE(WINAPI *find_first_volume_fn)(LPSTR, DWORD);
typedef BOOL(WINAPI *find_next_volume_fn)(HANDLE, LPSTR, DWORD);
typedef BOOL(WINAPI *find_volume_close_fn)(HANDLE);

// Looked up once per process in kernel32.
set_file_pointer_ex_fn fnSetFilePointerEx;
// The three volume search functions stay null when kernel32 lacks them, so they are tested before
// use. fnSetFilePointerEx differs: after ntfs_device_win32_init_imports it is never null, because
// an emulation takes its place.
find_first_volume_fn fnFindFirstVolume;
find_next_volume_fn fnFindNextVolume;
find_volume_close_fn fnFindVolumeClose;

// It is signed and 64 bits wide so that ~(SECTOR - 1) makes a full-width mask: position 1000
// rounds down to 512, and positions beyond 4 GiB keep their high bits.
constexpr int64_t SECTOR = 512;  // the unit of every transfer
// Being a multiple of SECTOR, it can serve as a cut-off without making a transfer unaligned.
constexpr uint64_t MAX_TRANSFER = 0x80000000;  // one ReadFile/WriteFile takes a 32-bit count
// The partition query starts with room for this many entries and doubles up to LAYOUT_MAX_ENTRIES:
// 8, 16, 32 and so on to 512, seven tries at most.
constexpr uint32_t LAYOUT_FIRST_TRY = 8;
constexpr uint32_t LAYOUT_MAX_ENTRIES = 512;
// Answer sizes the queries ask for.
constexpr DWORD GEOMETRY_EX_SIZE = 616;
// Eight bytes of cylinders and four 32-bit fields; the last field, bytes per sector, starts at
// 0x14 and so ends at 24.
constexpr DWORD GEOMETRY_SIZE = 24;
// An 8-byte head with the extent count, then room for ten extents of 24 bytes: 8 + 10 * 24 = 248.
constexpr DWORD VOLUME_EXTENTS_SIZE = 248;
constexpr DWORD NTFS_VOLUME_DATA_SIZE = 96;

template <typename T>
T import_cast(FARPROC p)
{
	// Through the generic function pointer type, which converts to any other without warning.
	return reinterpret_cast<T>(reinterpret_cast<void (*)(void)>(p));
}

// Call this directly after the service that failed: another Windows call in between may replace
// the last error.
void set_errno_from_last_error()
{
	errno = ntfs_w32error_to_errno(ntfs_win32_sys.GetLastError());
}

// The record exists only between a successful open and the close that frees it. Nothing is checked
// here, so callers must hold an open device.
win32_device_record *record_of(ntfs_device *dev)
{
	return static_cast<win32_device_record *>(dev->private_data);
}

// Goes through the looked-up pointer, so ntfs_device_win32_init_imports must have run before the
// first seek.
BOOL seek_from_start(HANDLE handle, int64_t pos)
{
	LARGE_INTEGER li;
	li.QuadPart = pos;
	return fnSetFilePointerEx(handle, li, nullptr, FILE_BEGIN);
}

}  // namespace

// The entries are positional and must follow the order of the fields in ntfs_win32_services.
const ntfs_win32_services ntfs_win32_sys_default = {
	CreateFileA, CloseHandle, ReadFile, WriteFile, SetFilePointer, FlushFileBuffers, GetFileSize,
	GetFileType, DeviceIoControl, VirtualAlloc, VirtualFree, GetLastError, SetLastError,
	GetModuleHandleA, GetProcAddress,
};
// The writable copy that the code below calls through. Replacing an entry redirects that service
// for the whole process; assigning ntfs_win32_sys_default restores it.
ntfs_win32_services ntfs_win32_sys = ntfs_win32_sys_default;

// The lookup skips pointers that are already set, so after a change of ntfs_win32_sys this must
// run for the next open to ask the new GetProcAddress.
void ntfs_device_win32_forget_imports(void)
{
	fnSetFilePointerEx = nullptr;
	fnFindFirstVolume = nullptr;
	fnFindNextVolume = nullptr;
	fnFindVolumeClose = nullptr;
}

// Several Windows errors share one errno, so the result can't be turned back: a missing file, a
// missing path and an invalid name all become ENOENT. Codes without a case, NO_ERROR among them,
// become ENOMSG, so the result is never 0 and ntfs_device_win32_sync can use 0 for "no error yet".
int ntfs_w32error_to_errno(unsigned int w32error)
{
	ntfs_log_trace("Converting w32error 0x%x.\n", w32error);
	switch (w32error) {
	case ERROR_INVALID_FUNCTION:
		return EBADRQC;
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
		return ENOENT;
	case ERROR_TOO_MANY_OPEN_FILES:
		return EMFILE;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_INVALID_HANDLE:
		return EBADF;
	case ERROR_NOT_ENOUGH_MEMORY:
		return ENOMEM;
	case ERROR_OUTOFMEMORY:
		return ENOSPC;
	case ERROR_INVALID_DRIVE:
	case ERROR_BAD_UNIT:
		return ENODEV;
	case ERROR_WRITE_PROTECT:
		return EROFS;
	case ERROR_NOT_READY:
	case ERROR_SHARING_VIOLATION:
		return EBUSY;
	case ERROR_BAD_COMMAND:
		return EINVAL;
	case ERROR_SEEK:
	case ERROR_NEGATIVE_SEEK:
		return ESPIPE;
	case ERROR_NOT_SUPPORTED:
		return EOPNOTSUPP;
	case ERROR_BAD_NETPATH:
		return ENOSHARE;
	default:
		return ENOMSG;
	}
}

// Has the signature of SetFilePointerEx so that it can stand in the same pointer. The 64-bit
// distance is split into halves; SetFilePointer takes the high half through a pointer and returns
// the new position's high half in the same place.
BOOL WINAPI emulate_SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                     PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
	LONG high = liDistanceToMove.u.HighPart;
	LONG low_part = static_cast<LONG>(liDistanceToMove.u.LowPart);
	DWORD low = ntfs_win32_sys.SetFilePointer(hFile, low_part, &high, dwMoveMethod);
	// 0xFFFFFFFF is also the low half of valid positions such as 0x1FFFFFFFF, so the return value
	// alone doesn't prove a failure; the last error has to agree.
	if (low == INVALID_SET_FILE_POINTER && ntfs_win32_sys.GetLastError() != NO_ERROR) {
		if (lpNewFilePointer)
			lpNewFilePointer->QuadPart = -1;
		return FALSE;
	}
	if (lpNewFilePointer) {
		lpNewFilePointer->u.HighPart = high;
		lpNewFilePointer->u.LowPart = low;
	}
	return TRUE;
}

// Runs at each open but looks up only what is still null. A failure here doesn't fail the open:
// seeking falls back to the emulation, and without the volume search functions a partition is
// simply found to have no volume.
void ntfs_device_win32_init_imports(void)
{
	HMODULE kernel32 = ntfs_win32_sys.GetModuleHandleA("kernel32");
	if (!kernel32) {
		set_errno_from_last_error();
		ntfs_log_trace("kernel32.dll could not be imported.\n");
	}
	// This part runs even without a kernel32 handle, because the transfers call the pointer
	// without testing it.
	if (!fnSetFilePointerEx) {
		if (kernel32)
			fnSetFilePointerEx = import_cast<set_file_pointer_ex_fn>(
			        ntfs_win32_sys.GetProcAddress(kernel32, "SetFilePointerEx"));
		if (!fnSetFilePointerEx) {
			ntfs_log_debug("SetFilePonterEx() not found in kernel32.dll: Enabling emulation.\n");
			fnSetFilePointerEx = emulate_SetFilePointerEx;
		}
	}
	if (!kernel32)
		return;
	if (!fnFindFirstVolume)
		fnFindFirstVolume = import_cast<find_first_volume_fn>(
		        ntfs_win32_sys.GetProcAddress(kernel32, "FindFirstVolumeA"));
	if (!fnFindNextVolume)
		fnFindNextVolume = import_cast<find_next_volume_fn>(
		        ntfs_win32_sys.GetProcAddress(kernel32, "FindNextVolumeA"));
	if (!fnFindVolumeClose)
		fnFindVolumeClose = import_cast<find_volume_close_fn>(
		        ntfs_win32_sys.GetProcAddress(kernel32, "FindVolumeClose"));
}

// The low two bits hold the access mode, so other open flags such as O_CREAT have no influence.
// The value 3 is no access mode and yields 0, which asks CreateFile for neither read nor write
// access.
uint32_t ntfs_device_unix_status_flags_to_win32(int flags)
{
	switch (flags & 3) {
	case O_RDONLY:
		return FILE_READ_DATA;
	case O_WRONLY:
		return FILE_WRITE_DATA;
	case O_RDWR:
		return FILE_READ_DATA | FILE_WRITE_DATA;
	default:
		ntfs_log_trace("Unknown status flags.\n");
		return 0;
	}
}

// Opens only what already exists (OPEN_EXISTING). An exclusive open shares nothing, so it fails
// while someone else holds the object open for reading or writing, and it blocks such opens
// afterwards. On failure *handle holds INVALID_HANDLE_VALUE and errno is set; on success the
// caller owns the handle.
int ntfs_device_win32_simple_open_file(const char *filename, HANDLE *handle, int flags,
                                       BOOL exclusive)
{
	*handle = ntfs_win32_sys.CreateFileA(filename, ntfs_device_unix_status_flags_to_win32(flags),
	                                     exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE),
	                                     nullptr, OPEN_EXISTING, 0, nullptr);
	if (*handle == INVALID_HANDLE_VALUE) {
		set_errno_from_last_error();
		ntfs_log_trace("CreateFile(%s) failed.\n", filename);
		return -1;
	}
	return 0;
}

// Asks the device driver for the length in bytes, which also works for drives and volumes that
// carry no NTFS. Returns -1 when the query fails or its answer is shorter than the 8-byte length.
int64_t ntfs_device_win32_getdisklength(HANDLE handle)
{
	uint8_t answer[8];
	DWORD bytes = 0;
	if (!ntfs_win32_sys.DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, answer,
	                                    sizeof(answer), &bytes, nullptr) ||
	    bytes < sizeof(answer)) {
		set_errno_from_last_error();
		ntfs_log_trace("Couldn't get disk length.\n");
		return -1;
	}
	int64_t length = sle64_at(answer);
	ntfs_log_debug("Disk length: %lld.\n", static_cast<long long>(length));
	return length;
}

// Multiplies the sector count at offset 8 by the bytes per sector at 0x28: 2047 sectors of 512
// bytes give 1048064. Returns -1 on failure, and also when the product overflows, so callers
// should accept only a positive result.
int64_t ntfs_device_win32_getntfssize(HANDLE handle)
{
	uint8_t answer[NTFS_VOLUME_DATA_SIZE];
	DWORD bytes = 0;
	if (handle == INVALID_HANDLE_VALUE) {
		// No volume lies on the partition; INVALID_HANDLE_VALUE would name this process.
		errno = EBADF;
		ntfs_log_trace("Couldn't get NTFS volume length.\n");
		return -1;
	}
	// 0x2C is the end of the last field used, the four bytes at 0x28; a shorter answer would leave
	// that field unset.
	if (!ntfs_win32_sys.DeviceIoControl(handle, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, answer,
	                                    sizeof(answer), &bytes, nullptr) ||
	    bytes < 0x2C) {
		set_errno_from_last_error();
		ntfs_log_trace("Couldn't get NTFS volume length.\n");
		return -1;
	}
	int64_t sectors = sle64_at(answer + 8);
	uint32_t bytes_per_sector = le32_at(answer + 0x28);
	int64_t length;
	if (__builtin_mul_overflow(sectors, static_cast<int64_t>(bytes_per_sector), &length))
		length = -1;
	ntfs_log_debug("NTFS volume length: 0x%llx.\n", static_cast<long long>(length));
	return length;
}

// Tries the file size first, which settles image files, and then the boot sector. The second way
// moves the handle's file pointer; that does not disturb later transfers, as ntfs_device_win32_pio
// seeks before each one. Returns -1 when neither way gives a size.
int64_t ntfs_device_win32_getsize(HANDLE handle)
{
	DWORD high = 0;
	// With a high word, INVALID_FILE_SIZE is also a valid low word; the last error tells.
	ntfs_win32_sys.SetLastError(NO_ERROR);
	DWORD low = ntfs_win32_sys.GetFileSize(handle, &high);
	if (low != INVALID_FILE_SIZE || ntfs_win32_sys.GetLastError() == NO_ERROR)
		return static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);

	// Volumes and drives have no file size: take the NTFS boot sector's word for it.
	int64_t size = -1;
	// VirtualAlloc returns page-aligned memory. Raw reads from a volume or drive need a
	// sector-aligned buffer, which malloc doesn't promise.
	uint8_t *bs = static_cast<uint8_t *>(
	        ntfs_win32_sys.VirtualAlloc(nullptr, SECTOR, MEM_COMMIT, PAGE_READWRITE));
	if (bs) {
		DWORD got = 0;
		// The tests run in this order because the signature may be looked at only after a full
		// sector has arrived.
		if (seek_from_start(handle, 0) &&
		    ntfs_win32_sys.ReadFile(handle, bs, SECTOR, &got, nullptr) && got == SECTOR &&
		    memcmp(bs + 3, "NTFS    ", 8) == 0) {
			// In an NTFS boot sector the total sector count is the 64-bit value at 0x28 and the
			// bytes per sector the 16-bit value at 0x0B.
			int64_t sectors = sle64_at(bs + 0x28);
			int64_t bps = le16_at(bs + 0x0B);
			// A hostile count must not turn into a negative or wrapped size.
			if (__builtin_mul_overflow(sectors, bps, &size) || size <= 0)
				size = -1;
		}
		int err = errno;
		ntfs_win32_sys.VirtualFree(bs, 0, MEM_RELEASE);
		errno = err;
	}
	if (size < 0) {
		set_errno_from_last_error();
		ntfs_log_trace("Couldn't get file size.\n");
	}
	return size;
}

namespace {

// The detection data of a GET_DRIVE_GEOMETRY_EX answer of `bytes` bytes: its offset, or 0 when
// the partition information's own size puts it beyond the answer.
size_t detection_info_offset(const uint8_t *answer, DWORD bytes, size_t need)
{
	// The partition information starts at 0x20 with its own size in the first four bytes, and the
	// detection data follows it: a size of 0x90 puts the data at 0xB0. As a real offset is at
	// least 0x20, 0 is free to mean "none".
	constexpr size_t partition_info = 0x20;
	if (bytes < partition_info + 4)
		return 0;
	// The sum is taken in 64 bits: in 32 bits a size such as 0xFFFFFFF0 would wrap round to a
	// small offset and pass the check below.
	uint64_t offset = partition_info + static_cast<uint64_t>(le32_at(answer + partition_info));
	if (offset + need > bytes)
		return 0;
	return static_cast<size_t>(offset);
}

// A size from a geometry answer: -1 (unknown) when the factors make it negative or overflow.
int64_t geometry_bytes(int64_t cylinders, uint32_t sectors, uint32_t tracks, uint32_t bps)
{
	// Multiplies one factor at a time and stops at the first overflow. 1024 cylinders, 63 sectors,
	// 255 tracks and 512 bytes give 8422686720.
	int64_t size = cylinders;
	for (int64_t factor :
	     {static_cast<int64_t>(sectors), static_cast<int64_t>(tracks), static_cast<int64_t>(bps)})
		if (__builtin_mul_overflow(size, factor, &size))
			return -1;
	return size < 0 ? -1 : size;
}

}  // namespace

// Asks the extended query first and returns at once when its detection data gives cylinders, heads
// and sectors. In other cases the older query supplies the geometry and the size. When that fails
// too, all four fields become -1, and ntfs_device_win32_open_drive then asks for the disk length
// instead.
int ntfs_device_win32_getgeo(HANDLE handle, win32_device_record *drec)
{
	uint8_t answer[GEOMETRY_EX_SIZE];
	DWORD bytes = 0;
	if (ntfs_win32_sys.DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, answer,
	                                   sizeof(answer), &bytes, nullptr) &&
	    bytes >= 0x20) {
		ntfs_log_debug("GET_DRIVE_GEOMETRY_EX detected.\n");
		// The detection data is found through a size in the answer: only what fits our
		// buffer is the answer, whatever count came back.
		if (bytes > sizeof(answer))
			bytes = sizeof(answer);
		// The extended answer begins with the 24 bytes of the plain geometry; the disk size
		// follows at 0x18.
		int64_t disk_size = sle64_at(answer + 0x18);
		drec->vol_size = disk_size < 0 ? -1 : disk_size;
		size_t di = detection_info_offset(answer, bytes, 8);
		// The type is the second 32-bit word of the detection data, hence the 8 bytes required
		// above. Without detection data it is 0, which matches neither case below and leads to the
		// older query.
		uint32_t type = di ? le32_at(answer + di + 4) : 0;
		// The offset is checked again with a larger need: the 16-bit head count at 18 ends at byte
		// 20.
		if (type == 1 && detection_info_offset(answer, bytes, 20)) {
			// BIOS INT 13 data
			drec->drive_cylinders = le32_at(answer + di + 12);
			drec->drive_sectors = le16_at(answer + di + 16);
			drec->drive_heads = le16_at(answer + di + 18);
			return 0;
		}
		// Here the last field read, the sectors at 0x24, ends at 0x28.
		if (type == 2 && detection_info_offset(answer, bytes, 0x28)) {
			// extended INT 13 data
			drec->drive_cylinders = le32_at(answer + di + 0x1C);
			drec->drive_heads = static_cast<int32_t>(le32_at(answer + di + 0x20));
			drec->drive_sectors = static_cast<int32_t>(le32_at(answer + di + 0x24));
			return 0;
		}
		drec->drive_cylinders = sle64_at(answer);
		drec->drive_sectors = static_cast<int32_t>(le32_at(answer + 0x10));
	} else {
		drec->drive_heads = -1;
	}

	DWORD got = 0;
	// The buffer of the first query is used again, but only its first 24 bytes are offered and
	// read.
	if (ntfs_win32_sys.DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, answer,
	                                   GEOMETRY_SIZE, &got, nullptr) &&
	    got >= GEOMETRY_SIZE) {
		ntfs_log_debug("GET_DRIVE_GEOMETRY detected.\n");
		int64_t cylinders = sle64_at(answer);
		uint32_t tracks = le32_at(answer + 0x0C), sectors = le32_at(answer + 0x10),
		         bps = le32_at(answer + 0x14);
		drec->drive_cylinders = cylinders;
		drec->drive_sectors = static_cast<int32_t>(sectors);
		drec->drive_heads = static_cast<int32_t>(tracks);
		drec->vol_size = geometry_bytes(cylinders, sectors, tracks, bps);
		return 0;
	}
	set_errno_from_last_error();
	ntfs_log_trace("Couldn't retrieve disk geometry.\n");
	drec->drive_cylinders = -1;
	drec->drive_sectors = -1;
	drec->drive_heads = -1;
	drec->vol_size = -1;
	return -1;
}

// Reads the drive's partition table and looks for the entry with the given partition number. The
// three results are written only on success; on failure the caller's values stay as they were.
int ntfs_device_win32_find_partition(HANDLE handle, uint32_t partition_id, int64_t *part_offset,
                                     int64_t *part_length, int32_t *hidden_sectors)
{
	constexpr size_t header = 8, entry = 32;
	for (uint32_t n = LAYOUT_FIRST_TRY; n <= LAYOUT_MAX_ENTRIES; n *= 2) {
		// 40 bytes are the 8-byte head plus one spare entry: with n = 8 the buffer has 296 bytes,
		// which holds (296 - 8) / 32 = 9 entries.
		DWORD size = static_cast<DWORD>(40 + entry * n);
		uint8_t *layout = static_cast<uint8_t *>(malloc(size));
		if (!layout)
			return -1;
		DWORD bytes = 0;
		if (!ntfs_win32_sys.DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout,
		                                    size, &bytes, nullptr)) {
			// The error is fetched before free, which may make Windows calls of its own and
			// replace it.
			DWORD err = ntfs_win32_sys.GetLastError();
			free(layout);
			if (err == ERROR_INSUFFICIENT_BUFFER) {
				ntfs_log_debug("More than %u partitions.\n", n);
				// Only a buffer that is too small leads to another try. After the try with 512
				// entries this ends the loop, and the function fails with ENODEV.
				continue;
			}
			errno = ntfs_w32error_to_errno(err);
			ntfs_log_trace("GetDriveLayout failed.\n");
			return -1;
		}
		// Entries beyond the answer are not looked at, whatever its count says.
		size_t have = bytes > size ? size : bytes;
		// The number of whole entries that really arrived: 136 bytes give (136 - 8) / 32 = 4. The
		// loop stops at this or at the answer's own count, whichever is smaller.
		size_t fit = have < header ? 0 : (have - header) / entry;
		uint32_t count = have < header ? 0 : le32_at(layout);
		for (size_t i = 0; i < count && i < fit; i++) {
			// Within an entry, the start is at 0, the length at 8, the hidden sectors at 16 and
			// the partition number at 20.
			const uint8_t *e = layout + header + entry * i;
			// Number 0 marks empty slots and extended containers, never a partition.
			if (le32_at(e + 20) == partition_id && partition_id != 0) {
				int64_t offset = sle64_at(e), length = sle64_at(e + 8), end;
				// Transfers add positions to the offset: an entry that runs off the drive's
				// byte range is not a partition that can be read.
				if (offset < 0 || length < 0 || __builtin_add_overflow(offset, length, &end))
					break;
				*part_offset = offset;
				*part_length = length;
				*hidden_sectors = static_cast<int32_t>(le32_at(e + 16));
				free(layout);
				return 0;
			}
		}
		// The table was complete, so a larger buffer would not help. An entry refused above also
		// ends up here and is reported like a partition that doesn't exist.
		free(layout);
		errno = ENODEV;
		return -1;
	}
	ntfs_log_trace("GetDriveLayout failed: More than %u partitions?\n", LAYOUT_MAX_ENTRIES);
	errno = ENODEV;
	return -1;
}

namespace {

// Does the volume's only extent lie exactly on the partition?
bool volume_matches(HANDLE volume, int drive_id, int64_t part_offset, int64_t part_length)
{
	// The count is at 0 and the first extent at 8, with its drive number at 8, start at 16 and
	// length at 24, so 32 bytes are the least that can be judged. A volume spread over several
	// extents never matches, and its partition is treated as having no volume.
	uint8_t answer[VOLUME_EXTENTS_SIZE];
	DWORD bytes = 0;
	if (!ntfs_win32_sys.DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
	                                    answer, sizeof(answer), &bytes, nullptr) ||
	    bytes < 32)
		return false;
	return le32_at(answer) == 1 && static_cast<int64_t>(le32_at(answer + 8)) == drive_id &&
	       sle64_at(answer + 16) == part_offset && sle64_at(answer + 24) == part_length;
}

}  // namespace

// Walks through the volumes Windows knows, opens each and compares its extent with the partition.
// The caller owns the returned handle; the handles of volumes that don't match are closed on the
// way. INVALID_HANDLE_VALUE means no match, and errno is then not set on purpose, since a
// read-only open can go on without the volume.
HANDLE ntfs_device_win32_open_volume_for_partition(int drive_id, int64_t part_offset,
                                                   int64_t part_length, int flags)
{
	ntfs_log_trace("Entering with drive_id=%d, part_offset=%lld, path_length=%lld, flags=%d.\n",
	               drive_id, static_cast<long long>(part_offset),
	               static_cast<long long>(part_length), flags);
	// All three are required before the search starts: a search that can't be advanced or closed
	// would be of no use.
	if (!fnFindFirstVolume || !fnFindNextVolume || !fnFindVolumeClose) {
		ntfs_log_trace("Required dll imports not found.\n");
		return INVALID_HANDLE_VALUE;
	}
	char name[MAX_PATH];
	HANDLE find = fnFindFirstVolume(name, sizeof(name));
	if (find == INVALID_HANDLE_VALUE) {
		ntfs_log_trace("FindFirstVolume failed.\n");
		return INVALID_HANDLE_VALUE;
	}
	do {
		// Ends the name within the buffer whatever the search call left there, so that strlen
		// can't run past it.
		name[sizeof(name) - 1] = '\0';
		size_t len = strlen(name);
		// Without its trailing backslash the name opens the volume, not its root directory.
		if (len)
			name[len - 1] = '\0';
		ntfs_log_debug("Processing %s.\n", name);
		// The volume gets the same access as the drive, because reads and writes may go through
		// either handle.
		DWORD access = ntfs_device_unix_status_flags_to_win32(flags);
		HANDLE volume = ntfs_win32_sys.CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
		                                           nullptr, OPEN_EXISTING, 0, nullptr);
		if (volume == INVALID_HANDLE_VALUE) {
			ntfs_log_trace("getExtents() Failed.\n");
			// In a do-while loop this jumps to the condition, so the search moves on to the next
			// volume; one that can't be opened doesn't end it.
			continue;
		}
		if (volume_matches(volume, drive_id, part_offset, part_length)) {
			fnFindVolumeClose(find);
			return volume;
		}
		ntfs_win32_sys.CloseHandle(volume);
	} while (fnFindNextVolume(find, name, sizeof(name)));
	ntfs_log_trace("Closing, volume was not found.\n");
	fnFindVolumeClose(find);
	return INVALID_HANDLE_VALUE;
}

namespace {

// Sets the "unknown" state that the openers fill in: -1 for sizes and geometry,
// INVALID_HANDLE_VALUE for missing handles. The partition offset is 0 instead, so that for files
// and whole drives positions pass to the handle unchanged.
void record_init(win32_device_record *drec)
{
	drec->handle = INVALID_HANDLE_VALUE;
	drec->pos = 0;
	drec->part_offset = 0;
	drec->part_size = -1;
	drec->part_hidden = -1;
	drec->vol_size = -1;
	drec->drive_cylinders = -1;
	drec->drive_sectors = -1;
	drec->drive_heads = -1;
	drec->vol_handle = INVALID_HANDLE_VALUE;
}

// For failure paths that have already set the errno to report and still have handles to release.
void close_keep_errno(HANDLE handle)
{
	int err = errno;
	ntfs_win32_sys.CloseHandle(handle);
	errno = err;
}

// Also takes Windows device names, which is why the disk length is asked when there is neither a
// file size nor an NTFS boot sector. If both fail, the open still succeeds with a part_size of -1:
// seeks from the end are refused and transfers aren't cut. There is no volume handle, so all
// transfers use the one handle.
int ntfs_device_win32_open_file(const char *filename, win32_device_record *drec, int flags)
{
	HANDLE handle;
	if (ntfs_device_win32_simple_open_file(filename, &handle, flags, FALSE))
		return -1;
	int64_t size = ntfs_device_win32_getsize(handle);
	if (size == -1)
		size = ntfs_device_win32_getdisklength(handle);
	drec->handle = handle;
	drec->part_size = size;
	return 0;
}

// Drive 0 becomes \\.\PhysicalDrive0. The drive is opened exclusively, unlike a file or partition.
// The result of ntfs_device_win32_getgeo is not needed, since a failure shows as a vol_size of -1.
int ntfs_device_win32_open_drive(int drive_id, win32_device_record *drec, int flags)
{
	char filename[MAX_PATH];
	snprintf(filename, sizeof(filename), "\\\\.\\PhysicalDrive%d", drive_id);
	HANDLE handle;
	if (ntfs_device_win32_simple_open_file(filename, &handle, flags, TRUE))
		return -1;
	ntfs_device_win32_getgeo(handle, drec);
	if (drec->vol_size == -1)
		drec->vol_size = ntfs_device_win32_getdisklength(handle);
	drec->handle = handle;
	drec->part_size = drec->vol_size;
	return 0;
}

// A partition is reached by two handles: the drive handle with part_offset added, and the handle
// of the Windows volume on it, if there is one. On failure the handles opened here are closed
// again, so the caller has nothing to release.
int ntfs_device_win32_open_partition(int drive_id, unsigned int partition_id,
                                     win32_device_record *drec, int flags)
{
	char filename[MAX_PATH];
	snprintf(filename, sizeof(filename), "\\\\.\\PhysicalDrive%d", drive_id);
	HANDLE handle;
	if (ntfs_device_win32_simple_open_file(filename, &handle, flags, FALSE))
		return -1;
	int64_t part_offset = 0, part_length = 0;
	int32_t hidden = 0;
	if (ntfs_device_win32_find_partition(handle, partition_id, &part_offset, &part_length,
	                                     &hidden)) {
		ntfs_log_debug("Partition %u not found on drive %d.\n", partition_id, drive_id);
		ntfs_win32_sys.CloseHandle(handle);
		errno = ENODEV;
		return -1;
	}
	HANDLE vol_handle = ntfs_device_win32_open_volume_for_partition(drive_id, part_offset,
	                                                                part_length, flags);
	// Must come before the assignment of vol_size below, because it stores the size of the whole
	// drive in that field.
	ntfs_device_win32_getgeo(handle, drec);
	drec->handle = handle;
	drec->part_offset = part_offset;
	drec->part_size = part_length;
	drec->part_hidden = hidden;
	// vol_size is the border between the two handles: ntfs_device_win32_pio uses the volume handle
	// only below it. NTFS reports less than the partition's length, as the backup boot sector lies
	// behind the counted sectors; those last bytes are reached through the drive handle. Without a
	// volume the query returns -1 and the partition length is used.
	int64_t ntfs_size = ntfs_device_win32_getntfssize(vol_handle);
	drec->vol_size = ntfs_size > 0 ? ntfs_size : part_length;

	// Writing needs the volume, since only a volume handle can take the lock that keeps other
	// programs off the file system. Other access modes go on with or without a volume, and take no
	// lock.
	if ((flags & 3) == O_RDWR) {
		if (vol_handle == INVALID_HANDLE_VALUE) {
			ntfs_log_trace("Partitions containing Spanned/Mirrored volumes are not supported in "
			               "R/W status yet.\n");
			ntfs_win32_sys.CloseHandle(handle);
			errno = EOPNOTSUPP;
			return -1;
		}
		DWORD bytes;
		// Windows refuses the lock while files on the volume are in use. Once taken, it is held
		// until ntfs_device_win32_close unlocks the volume.
		if (!ntfs_win32_sys.DeviceIoControl(vol_handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0,
		                                    &bytes, nullptr)) {
			set_errno_from_last_error();
			ntfs_log_trace("Couldn't lock volume.\n");
			close_keep_errno(vol_handle);
			close_keep_errno(handle);
			return -1;
		}
		ntfs_log_debug("Volume locked.\n");
	}
	drec->vol_handle = vol_handle;
	return 0;
}

}  // namespace

// Parses the name, lets one of the three openers fill a local record, and attaches a heap copy to
// the device only when everything has worked. A failed open therefore leaves the device's state
// and private_data untouched.
int ntfs_device_win32_open(ntfs_device *dev, int flags)
{
	if (!dev) {
		errno = EINVAL;
		return -1;
	}
	if (dev->state & DEV_STATE_OPEN) {
		errno = EBUSY;
		return -1;
	}
	// Has to come before the openers, which already seek and search for volumes through the
	// imported pointers.
	ntfs_device_win32_init_imports();

	win32_device_record drec;
	record_init(&drec);
	const char *name = dev->name;
	char drive_char = 0;
	unsigned int part = 0;
	// The count of converted fields selects the kind of device: "/dev/hda" gives 1 (drive 0),
	// "/dev/hdb3" gives 2 (drive 1, partition 3), and "disk.img" gives 0, a file.
	int numparams = sscanf(name, "/dev/hd%c%u", &drive_char, &part);
	// sscanf also runs out of input on a mere prefix of "/dev/hd"; only the empty name and
	// "/dev/hd" itself lack the drive character, every other such name is a file name.
	if (numparams == EOF && name[0] && strcmp(name, "/dev/hd") != 0)
		numparams = 0;
	if (drive_char >= 'a' && drive_char <= 'z')
		drive_char = static_cast<char>(drive_char - 'a' + 'A');
	// 'A' is drive 0, so "/dev/hdc" and "/dev/hdC" both mean drive 2. For a file name the value is
	// meaningless and isn't used.
	int drive_id = drive_char - 'A';
	int err;
	switch (numparams) {
	case 0:
		ntfs_log_debug("win32_open(%s) -> file.\n", name);
		err = ntfs_device_win32_open_file(name, &drec, flags);
		break;
	case 1:
		ntfs_log_debug("win32_open(%s) -> drive %d.\n", name, drive_id);
		err = ntfs_device_win32_open_drive(drive_id, &drec, flags);
		break;
	case 2:
		ntfs_log_debug("win32_open(%s) -> drive %d, part %u.\n", name, drive_id, part);
		err = ntfs_device_win32_open_partition(drive_id, part, &drec, flags);
		break;
	default:
		ntfs_log_debug("win32_open(%s) -> unknwon file format.\n", name);
		// A name without a drive letter names nothing we can open: a bad argument.
		errno = EINVAL;
		err = -1;
	}
	// The opener that failed has already closed its handles and set errno.
	if (err)
		return err;
	ntfs_log_debug("win32_open(%s) -> %p, offset 0x%llx.\n", name, static_cast<void *>(dev),
	               static_cast<long long>(drec.part_offset));
	// The handles are open by now; without the record there is no way to close them later,
	// so they are closed here and the open fails.
	win32_device_record *record = static_cast<win32_device_record *>(malloc(sizeof(*record)));
	if (!record) {
		if (drec.vol_handle != INVALID_HANDLE_VALUE)
			close_keep_errno(drec.vol_handle);
		close_keep_errno(drec.handle);
		errno = ENOMEM;
		return -1;
	}
	*record = drec;
	// O_WRONLY counts as read-only too. On such a device ntfs_device_win32_write fails with EROFS,
	// sync has nothing to do, and close neither dismounts nor unlocks the volume.
	if ((flags & 3) != O_RDWR)
		dev->state |= DEV_STATE_READ_ONLY;
	dev->private_data = record;
	dev->state |= DEV_STATE_OPEN;
	dev->state &= ~DEV_STATE_DIRTY;
	return 0;
}

// Changes only the position in the record; the Windows file pointer is set later by
// ntfs_device_win32_pio. The end itself is a valid target: with a part_size of 1000, SEEK_END with
// -100 gives 900 and with 0 gives 1000, while 1001 is refused. A refused seek leaves the position
// unchanged.
int64_t ntfs_device_win32_seek(ntfs_device *dev, int64_t offset, int whence)
{
	win32_device_record *drec = record_of(dev);
	ntfs_log_trace("seek offset = 0x%llx, whence = %d.\n", static_cast<long long>(offset), whence);
	int64_t target;
	bool overflow = false;
	switch (whence) {
	case SEEK_SET:
		target = offset;
		break;
	case SEEK_CUR:
		overflow = __builtin_add_overflow(drec->pos, offset, &target);
		break;
	case SEEK_END:
		if (drec->part_size < 0) {
			ntfs_log_trace("Position relative to end of disk not implemented.\n");
			errno = EOPNOTSUPP;
			return -1;
		}
		overflow = __builtin_add_overflow(drec->part_size, offset, &target);
		break;
	default:
		ntfs_log_trace("Wrong mode %d.\n", whence);
		errno = EINVAL;
		return -1;
	}
	// A device of unknown size (any negative size counts as unknown, as in read and ioctl) has
	// no end to check against; any position from 0 is allowed.
	if (overflow || target < 0 || (drec->part_size >= 0 && target > drec->part_size)) {
		ntfs_log_trace("Seeking outsize seekable area.\n");
		errno = EINVAL;
		return -1;
	}
	drec->pos = target;
	return target;
}

// Does one transfer through one handle. On drives and volumes Windows needs pos, count and b to be
// sector-aligned, and count must fit 32 bits; the callers see to both. The record's position is
// neither used nor changed. Returns the bytes moved, possibly fewer than asked, or -1 with errno
// set.
int64_t ntfs_device_win32_pio(win32_device_record *drec, int64_t pos, int64_t count, void *b,
                              bool write)
{
	ntfs_log_trace("pos = 0x%llx, count = 0x%llx, direction = %s.\n", static_cast<long long>(pos),
	               static_cast<long long>(count), write ? "write" : "read");
	HANDLE handle;
	int64_t where = pos;
	// Only the start decides, so a range that crosses vol_size must be split by the caller. The
	// volume begins where the partition does and takes pos as it is; the drive handle needs the
	// offset added: with a part_offset of 1048576, pos 4096 becomes 1052672.
	if (drec->vol_handle != INVALID_HANDLE_VALUE && pos < drec->vol_size) {
		ntfs_log_debug("Transfering via vol_handle.\n");
		handle = drec->vol_handle;
	} else {
		ntfs_log_debug("Transfering via handle.\n");
		handle = drec->handle;
		where = pos + drec->part_offset;
	}
	if (!seek_from_start(handle, where)) {
		set_errno_from_last_error();
		ntfs_log_trace("SetFilePointer failed.\n");
		return -1;
	}
	DWORD bytes = 0;
	DWORD n = static_cast<DWORD>(count);
	BOOL ok = write ? ntfs_win32_sys.WriteFile(handle, b, n, &bytes, nullptr)
	                : ntfs_win32_sys.ReadFile(handle, b, n, &bytes, nullptr);
	if (!ok) {
		set_errno_from_last_error();
		ntfs_log_trace("%sFile() failed.\n", write ? "Write" : "Read");
		return -1;
	}
	return bytes;
}

namespace {

// The transfer of read and write over the aligned range [pos rounded down, + to_io) through
// tbuf: at pos lies tbuf + ofs. Bytes below vol_size go through the volume handle, the rest through
// the drive handle. Returns the caller's bytes moved (at most count) with pos advanced, or -1.
int64_t ntfs_device_win32_transfer(win32_device_record *drec, uint8_t *tbuf, int ofs, int64_t count,
                                   int64_t to_io, bool write)
{
	// The start is kept because drec->pos already moves between the two halves of a split
	// transfer.
	const int64_t start = drec->pos;
	int64_t done = 0;
	int cur_ofs = ofs;
	uint8_t *at = tbuf;
	int64_t io_count = to_io;
	int64_t io_pos = start & ~(SECTOR - 1);
	// True when the range begins below vol_size and ends beyond it. For example, vol_size 1048064,
	// start 1047552 and count 1024: 512 bytes go through the volume handle, and the second call
	// moves the other 512 from position 1048064 through the drive handle.
	if (drec->vol_handle != INVALID_HANDLE_VALUE && start < drec->vol_size &&
	    count > drec->vol_size - start) {
		// Measured from the rounded-down start, so it includes the lead: everything in the buffer
		// up to vol_size.
		int64_t first = ofs + (drec->vol_size - start);
		int64_t br = ntfs_device_win32_pio(drec, io_pos, first, tbuf, write);
		if (br == -1)
			return -1;
		// Only bytes of the lead were moved, which the caller didn't ask for.
		if (br <= ofs)
			return 0;
		done = br - ofs;
		drec->pos += done;
		// After a short first half the second must not follow: it would leave a gap in the middle
		// of the bytes reported as moved.
		if (done != drec->vol_size - start)
			return done;
		io_pos = drec->pos & ~(SECTOR - 1);
		cur_ofs = static_cast<int>(drec->pos & (SECTOR - 1));
		at = tbuf + first;
		io_count = to_io - first;
	}
	int64_t br = ntfs_device_win32_pio(drec, io_pos, io_count, at, write);
	// If the first half went through, its bytes are reported instead of the error, and the
	// position already stands behind them. A caller that continues from there meets the error
	// itself.
	if (br == -1)
		return done ? done : -1;
	// br also counts the lead and the padding of the last sector. With a lead of 100 and a count
	// of 50, one sector gives 512 - 100 = 412, which is cut to 50.
	if (br > cur_ofs) {
		done += br - cur_ofs;
		if (done > count)
			done = count;
		drec->pos = start + done;
	}
	return done;
}

// How read and write move the caller's bytes at the current position.
struct transfer_plan {
	// The caller's bytes, cut at the device's end and so that to_io is at most 2 GiB.
	int64_t count;
	// For position 1000 and a count of 100, ofs is 488 and to_io is 588 rounded up to 1024, so two
	// sectors are moved for 100 bytes.
	int ofs;        // the position's lead into its sector
	int64_t to_io;  // ofs + count rounded up to whole sectors
	bool bounce;    // the caller's buffer, position or length is not sector-aligned
	uint8_t *tbuf;  // the transfer buffer: the caller's, or the bounce buffer once allocated
};

// Checks the arguments of read and write and sizes their transfer: 1 with bytes to move, 0 with
// none (no sector is touched and no bounce buffer taken: VirtualAlloc refuses 0 bytes), -1 with
// errno EINVAL.
int plan_transfer(const win32_device_record *drec, const void *b, int64_t count, transfer_plan *t)
{
	// A null buffer is refused even for a count of 0.
	if (count < 0 || !b) {
		errno = EINVAL;
		return -1;
	}
	// The device ends at part_size: on a partition the drive handle would go on into whatever
	// lies behind it, so a transfer is cut there (not only where Windows ends the handle).
	if (drec->part_size >= 0 && count > drec->part_size - drec->pos)
		count = drec->part_size > drec->pos ? drec->part_size - drec->pos : 0;
	// The plan is not filled in on this path nor on the failing one; callers may use it only after
	// a result of 1.
	if (count == 0)
		return 0;
	t->ofs = static_cast<int>(drec->pos & (SECTOR - 1));
	// Computed unsigned, because on a device of unknown size the count is not cut and may lie so
	// close to INT64_MAX that a signed sum would overflow.
	uint64_t to_io = (static_cast<uint64_t>(t->ofs) + static_cast<uint64_t>(count) + SECTOR - 1) &
	                 ~static_cast<uint64_t>(SECTOR - 1);
	if (to_io > MAX_TRANSFER) {
		// Shortens the count by whole sectors, so ofs + count still ends within the last sector of
		// the 2 GiB. The caller sees a short transfer and can call again for the rest.
		count -= static_cast<int64_t>(to_io - MAX_TRANSFER);
		to_io = MAX_TRANSFER;
	}
	t->count = count;
	t->to_io = static_cast<int64_t>(to_io);
	t->bounce =
	        (reinterpret_cast<uintptr_t>(b) % SECTOR) != 0 || t->ofs != 0 || count % SECTOR != 0;
	// Dropping const is harmless: only a read stores into this buffer, and its caller passed a
	// writable one. A write uses it as the source.
	t->tbuf = const_cast<uint8_t *>(static_cast<const uint8_t *>(b));
	return 1;
}

// Takes the bounce buffer when the plan needs one: false with errno from the Windows error.
bool bounce_alloc(transfer_plan *t)
{
	if (!t->bounce)
		return true;
	t->tbuf = static_cast<uint8_t *>(
	        ntfs_win32_sys.VirtualAlloc(nullptr, static_cast<SIZE_T>(t->to_io), MEM_COMMIT,
	                                    PAGE_READWRITE));
	if (t->tbuf)
		return true;
	set_errno_from_last_error();
	return false;
}

// Keeps errno, because it also runs after a failed transfer whose error is still to be reported.
void release_bounce(void *bounce)
{
	int err = errno;
	ntfs_win32_sys.VirtualFree(bounce, 0, MEM_RELEASE);
	errno = err;
}

}  // namespace

// Reads straight into the caller's buffer when everything is aligned, otherwise whole sectors into
// the bounce buffer, from which the wanted part is copied. Advances the position by the result,
// which may be less than count at the device's end, at the 2 GiB limit or after a short Windows
// read.
int64_t ntfs_device_win32_read(ntfs_device *dev, void *b, int64_t count)
{
	win32_device_record *drec = record_of(dev);
	transfer_plan t;
	int planned = plan_transfer(drec, b, count, &t);
	if (planned <= 0)
		return planned;
	ntfs_log_trace("fd = %p, b = %p, count = 0x%llx, pos = 0x%llx, ofs = %i, to_read = 0x%llx.\n",
	               static_cast<void *>(drec), b, static_cast<long long>(t.count),
	               static_cast<long long>(drec->pos), t.ofs, static_cast<long long>(t.to_io));
	if (!bounce_alloc(&t)) {
		ntfs_log_trace("VirtualAlloc failed for read.\n");
		return -1;
	}
	int64_t done = ntfs_device_win32_transfer(drec, t.tbuf, t.ofs, t.count, t.to_io, false);
	if (t.bounce) {
		// Only the bytes that arrived are copied, so after a short or failed read the rest of the
		// caller's buffer is left alone.
		if (done > 0)
			memcpy(b, t.tbuf + t.ofs, static_cast<size_t>(done));
		release_bounce(t.tbuf);
	}
	return done;
}

// With unaligned arguments this is a read-modify-write: the edge sectors are read into the bounce
// buffer, the caller's bytes are laid over them, and whole sectors are written. Like read, it may
// move fewer bytes than asked.
int64_t ntfs_device_win32_write(ntfs_device *dev, const void *b, int64_t count)
{
	win32_device_record *drec = record_of(dev);
	if (dev->state & DEV_STATE_READ_ONLY) {
		ntfs_log_trace("Can't write on a R/O device.\n");
		errno = EROFS;
		return -1;
	}
	transfer_plan t;
	int planned = plan_transfer(drec, b, count, &t);
	if (planned <= 0)
		return planned;
	// Set before the transfer, because a write that fails halfway may still have changed the
	// device and needs a flush.
	dev->state |= DEV_STATE_DIRTY;
	ntfs_log_trace("fd = %p, b = %p, count = 0x%llx, pos = 0x%llx, ofs = %i, to_write = 0x%llx.\n",
	               static_cast<void *>(drec), b, static_cast<long long>(t.count),
	               static_cast<long long>(drec->pos), t.ofs, static_cast<long long>(t.to_io));
	if (!bounce_alloc(&t)) {
		ntfs_log_trace("VirtualAlloc failed for write.\n");
		return -1;
	}
	if (t.bounce) {
		// The partial first and last sectors keep their other bytes: read them back first.
		int64_t first = drec->pos & ~(SECTOR - 1), last = first + t.to_io - SECTOR;
		bool partial_tail = (t.ofs + t.count) % SECTOR != 0;
		// Position 1000 with count 100 touches the sectors at 512 and 1024, and both are read.
		// With position 10 and count 20, first and last are the same sector, and the lead has
		// already brought it in, so it isn't read twice. A short read counts as a failure, since
		// unread bytes would otherwise be written out as zeros.
		if ((t.ofs && ntfs_device_win32_pio(drec, first, SECTOR, t.tbuf, false) < SECTOR) ||
		    (partial_tail && (last != first || !t.ofs) &&
		     ntfs_device_win32_pio(drec, last, SECTOR, t.tbuf + t.to_io - SECTOR, false) <
		             SECTOR)) {
			release_bounce(t.tbuf);
			errno = EIO;
			return -1;
		}
		// Must follow the reads above, which fill whole sectors and would overwrite the caller's
		// bytes.
		memcpy(t.tbuf + t.ofs, b, static_cast<size_t>(t.count));
	}
	int64_t done = ntfs_device_win32_transfer(drec, t.tbuf, t.ofs, t.count, t.to_io, true);
	if (t.bounce)
		release_bounce(t.tbuf);
	return done;
}

// Only reorders the arguments: ntfs_pread takes the offset before the count and the buffer last.
int64_t ntfs_device_win32_pread(ntfs_device *dev, void *b, int64_t count, int64_t offset)
{
	return ntfs_pread(dev, offset, count, b);
}

int64_t ntfs_device_win32_pwrite(ntfs_device *dev, const void *b, int64_t count, int64_t offset)
{
	return ntfs_pwrite(dev, offset, count, b);
}

// Flushes both handles, since writes are divided between them. The second flush is tried even if
// the first fails, and the first error is the one reported.
int ntfs_device_win32_sync(ntfs_device *dev)
{
	if ((dev->state & DEV_STATE_READ_ONLY) || !(dev->state & DEV_STATE_DIRTY))
		return 0;
	win32_device_record *drec = record_of(dev);
	int err = 0;
	if (drec->vol_handle != INVALID_HANDLE_VALUE &&
	    !ntfs_win32_sys.FlushFileBuffers(drec->vol_handle))
		err = ntfs_w32error_to_errno(ntfs_win32_sys.GetLastError());
	if (!ntfs_win32_sys.FlushFileBuffers(drec->handle) && !err)
		err = ntfs_w32error_to_errno(ntfs_win32_sys.GetLastError());
	if (err) {
		ntfs_log_trace("Could not sync.\n");
		errno = err;
		return -1;
	}
	// Cleared only after both flushes succeeded, so a failed sync is repeated in full by the next
	// call.
	dev->state &= ~DEV_STATE_DIRTY;
	return 0;
}

// Releases the volume first and then the drive handle. Trouble with the volume is only logged; the
// result depends on the drive handle alone. The record is freed in either case, so a failed close
// can't be repeated: the next one returns EBADF.
int ntfs_device_win32_close(ntfs_device *dev)
{
	ntfs_log_trace("Closing device %p.\n", static_cast<void *>(dev));
	if (!(dev->state & DEV_STATE_OPEN)) {
		errno = EBADF;
		return -1;
	}
	win32_device_record *drec = record_of(dev);
	if (drec->vol_handle != INVALID_HANDLE_VALUE) {
		if (!(dev->state & DEV_STATE_READ_ONLY)) {
			DWORD bytes;
			// The dismount comes while the lock is still held. It makes Windows drop what it has
			// cached of the file system, so that the next access mounts it afresh and sees what
			// was written past it.
			if (ntfs_win32_sys.DeviceIoControl(drec->vol_handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0,
			                                   nullptr, 0, &bytes, nullptr))
				ntfs_log_debug("Volume dismounted.\n");
			else
				ntfs_log_trace("Couldn't dismount volume.\n");
			if (ntfs_win32_sys.DeviceIoControl(drec->vol_handle, FSCTL_UNLOCK_VOLUME, nullptr, 0,
			                                   nullptr, 0, &bytes, nullptr))
				ntfs_log_debug("Volume unlocked.\n");
			else
				ntfs_log_trace("Couldn't unlock volume.\n");
		}
		if (!ntfs_win32_sys.CloseHandle(drec->vol_handle))
			ntfs_log_trace("CloseHandle() failed for volume.\n");
	}
	BOOL closed = ntfs_win32_sys.CloseHandle(drec->handle);
	// Taken before free, which may replace the last error.
	DWORD w32err = closed ? NO_ERROR : ntfs_win32_sys.GetLastError();
	free(drec);
	dev->private_data = nullptr;
	dev->state &= ~DEV_STATE_OPEN;
	if (!closed) {
		errno = ntfs_w32error_to_errno(w32err);
		ntfs_log_trace("CloseHandle() failed.\n");
		return -1;
	}
	return 0;
}

// GetFileType doesn't tell an image file from a drive, so both are reported as block devices. For
// an unknown type st_mode stays 0, and for an unknown size st_size does; neither makes the call
// fail.
int ntfs_device_win32_stat(ntfs_device *dev, struct stat *buf)
{
	win32_device_record *drec = record_of(dev);
	memset(buf, 0, sizeof(*buf));
	switch (ntfs_win32_sys.GetFileType(drec->handle)) {
	case FILE_TYPE_DISK:
		buf->st_mode = S_IFBLK;
		break;
	case FILE_TYPE_CHAR:
		buf->st_mode = S_IFCHR;
		break;
	case FILE_TYPE_PIPE:
		buf->st_mode = S_IFIFO;
		break;
	default:
		break;
	}
	if (drec->part_size >= 0) {
		// Every other field stays 0. Where st_size is narrower than the size (the 32-bit Windows
		// C runtime) it holds the largest value it can.
		typedef decltype(buf->st_size) size_type;
		constexpr int64_t size_max = sizeof(size_type) >= 8 ? INT64_MAX : INT32_MAX;
		buf->st_size =
		        static_cast<size_type>(drec->part_size > size_max ? size_max : drec->part_size);
#ifndef _WIN32
		// The Windows struct stat has no st_blocks; elsewhere it counts units of 512 bytes.
		buf->st_blocks = drec->part_size / 512;
#endif
	}
	return 0;
}

namespace {

// Asks Windows each time instead of using the record, which doesn't hold the sector size. *argp is
// written only on success.
int ntfs_win32_blksszget(ntfs_device *dev, int *argp)
{
	win32_device_record *drec = record_of(dev);
	uint8_t answer[GEOMETRY_SIZE];
	DWORD bytes = 0;
	if (ntfs_win32_sys.DeviceIoControl(drec->handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
	                                   answer, sizeof(answer), &bytes, nullptr) &&
	    bytes >= GEOMETRY_SIZE) {
		*argp = static_cast<int>(le32_at(answer + 0x14));
		return 0;
	}
	set_errno_from_last_error();
	ntfs_log_trace("GET_DRIVE_GEOMETRY failed.\n");
	return -1;
}

}  // namespace

int ntfs_device_win32_ioctl(ntfs_device *dev, int request, void *argp)
{
	win32_device_record *drec = record_of(dev);
	ntfs_log_trace("win32_ioctl(%d) called.\n", request);
	// Only the requests that answer need a place for it; any other stays EOPNOTSUPP.
	bool answers = request == BLKGETSIZE || request == BLKGETSIZE64 || request == HDIO_GETGEO ||
	               request == BLKSSZGET;
	if (!argp && answers) {
		errno = EINVAL;
		return -1;
	}
	switch (request) {
	case BLKGETSIZE:
		ntfs_log_debug("BLKGETSIZE detected.\n");
		// An unknown size can't be answered and fails with EOPNOTSUPP. The unit is 512 bytes
		// whatever the drive's sector size: a device of 1 GiB gives 2097152.
		if (drec->part_size >= 0) {
			*static_cast<uint32_t *>(argp) = static_cast<uint32_t>(drec->part_size / 512);
			return 0;
		}
		errno = EOPNOTSUPP;
		return -1;
	case BLKGETSIZE64:
		ntfs_log_debug("BLKGETSIZE64 detected.\n");
		if (drec->part_size >= 0) {
			*static_cast<uint64_t *>(argp) = static_cast<uint64_t>(drec->part_size);
			return 0;
		}
		errno = EOPNOTSUPP;
		return -1;
	case HDIO_GETGEO: {
		ntfs_log_debug("HDIO_GETGEO detected.\n");
		hd_geometry *geo = static_cast<hd_geometry *>(argp);
		// The casts keep only the low bits, so an unknown value of -1 shows up as 255 heads, 255
		// sectors, 65535 cylinders and a start of 4294967295. The request itself doesn't fail.
		geo->heads = static_cast<uint8_t>(drec->drive_heads);
		geo->sectors = static_cast<uint8_t>(drec->drive_sectors);
		geo->cylinders = static_cast<uint16_t>(drec->drive_cylinders);
		geo->start = static_cast<uint32_t>(drec->part_hidden);
		return 0;
	}
	case BLKSSZGET:
		ntfs_log_debug("BLKSSZGET detected.\n");
		return ntfs_win32_blksszget(dev, static_cast<int *>(argp));
	// Accepted without effect, and argp is not read, so it may be null here.
	case BLKBSZSET:
		ntfs_log_debug("BLKBSZSET detected.\n");
		return 0;
	default:
		ntfs_log_debug("unimplemented ioctl %d.\n", request);
		errno = EOPNOTSUPP;
		return -1;
	}
}

// The entries are positional and must follow the order of the fields in ntfs_device_operations.
// Apart from open, which checks the state itself, and close, which refuses a device that isn't
// open, these functions expect an open device.
const ntfs_device_operations win32_io_operations = {
	ntfs_device_win32_open,  ntfs_device_win32_close, ntfs_device_win32_seek,
	ntfs_device_win32_read,  ntfs_device_win32_write, ntfs_device_win32_pread,
	ntfs_device_win32_pwrite, ntfs_device_win32_sync, ntfs_device_win32_stat,
	ntfs_device_win32_ioctl,
};
