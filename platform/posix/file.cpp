// The kernel32 file services for POSIX: handles over paths, whole disks and test-mapped Windows
// names, positioned by our own file pointer; last error; page-aligned memory; the module lookup
// of the optional entry points; volume enumeration. Device control lives in ioctl.cpp.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "posix/registry.h"
#include "posix/win_handle.h"

namespace posix_win32 {

// Emulates Win32 file handles on top of POSIX descriptors. CreateFileA resolves a name to a mapped
// image, a disk device or a plain path, checks sharing against the handles already open and
// registers a win_handle; later calls look it up with handle_get and do positioned I/O at the
// offset the handle itself keeps. table_lock guards the mappings and the sets of live handles and
// allocations. It is not recursive, so handle_get and CloseHandle must not be called while holding
// it. Volume searches use the same handle table but have their own close call.
std::mutex table_lock;
std::vector<mapping> mappings;
uint64_t next_mapping_id = 1;

namespace {

constexpr uint32_t HANDLE_MAGIC = 0x48616e64;
constexpr size_t PAGE_SIZE_BYTES = 4096;

// Kept per thread as on Windows, so a failure in one thread does not disturb the code another is
// about to read.
thread_local DWORD last_error = NO_ERROR;

// Handles that are open now. handle_get looks here before following a pointer, so a closed or
// foreign value is refused without being dereferenced.
std::set<win_handle *> live_handles;
// Blocks handed out by VirtualAlloc; VirtualFree releases only what it finds here.
std::set<void *> live_allocations;

// Addresses standing in for module handles: only kernel32 is known.
char kernel32_module;
// Only its address matters: it stands for the program itself, and GetProcAddress finds nothing in
// it.
char main_module;

// The caller must hold table_lock and may use the result only while holding it, since it points
// into the vector. Case is ignored and the first match wins.
const mapping *mapping_find(const char *name)
{
	for (const mapping &m : mappings)
		if (strcasecmp(m.name.c_str(), name) == 0)
			return &m;
	return nullptr;
}

bool starts_with_nocase(const char *s, const char *prefix)
{
	return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// \\.\PhysicalDriveN (N decimal) as its number, or -1.
long physical_drive_number(const char *name)
{
	static const char prefix[] = "\\\\.\\PhysicalDrive";
	if (!starts_with_nocase(name, prefix))
		return -1;
	const char *d = name + sizeof(prefix) - 1;
	if (!*d)
		return -1;
	long n = 0;
	for (; *d; d++) {
		// The bound is tested before the next digit is added, so n stays at or below 10000009 and
		// cannot overflow even a 32-bit long. An overlong number gives -1.
		if (*d < '0' || *d > '9' || n > 1000000)
			return -1;
		n = n * 10 + (*d - '0');
	}
	return n;
}

int64_t block_device_length(int fd)
{
#ifdef BLKGETSIZE64
	uint64_t bytes = 0;
	if (ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes <= (uint64_t)INT64_MAX)
		return (int64_t)bytes;
#endif
	// Fallback where the ioctl is missing or fails. Moving the descriptor's offset does no harm,
	// because reads and writes here use pread and pwrite. A device that cannot seek counts as
	// empty.
	off_t end = lseek(fd, 0, SEEK_END);
	return end < 0 ? 0 : (int64_t)end;
}

// Two handles on one object coexist only when each one's sharing allows the other's access.
bool sharing_conflicts(const win_handle &a, DWORD access, DWORD share)
{
	// Both directions are tested. If the open handle shares reading only, a second open for read
	// and write conflicts through its write access, however generously the second one shares.
	bool read = access & FILE_READ_DATA, write = access & FILE_WRITE_DATA;
	bool a_read = a.access & FILE_READ_DATA, a_write = a.access & FILE_WRITE_DATA;
	return (read && !(a.share & FILE_SHARE_READ)) || (write && !(a.share & FILE_SHARE_WRITE)) ||
	       (a_read && !(share & FILE_SHARE_READ)) || (a_write && !(share & FILE_SHARE_WRITE));
}

HANDLE fail_handle(DWORD err)
{
	last_error = err;
	return INVALID_HANDLE_VALUE;
}

int open_flags(DWORD access)
{
	if ((access & FILE_READ_DATA) && (access & FILE_WRITE_DATA))
		return O_RDWR;
	// A handle with neither access still needs a mode for open and gets read-only; handle_io
	// refuses reads on it because it checks the handle's access, not the descriptor's mode.
	return (access & FILE_WRITE_DATA) ? O_WRONLY : O_RDONLY;
}

bool raw_kind(const win_handle *fh)
{
	return fh->kind == handle_kind::disk || fh->kind == handle_kind::volume;
}

// The byte count a raw handle can move at its position: 0 at or past its end.
DWORD raw_clamp(const win_handle *fh, DWORD count)
{
	if (fh->pos >= fh->length)
		return 0;
	// Compared in 64 bits, so a remainder above 4 GiB is not cut short. At position 1024 of 1536
	// bytes, a request for 4096 gives 512.
	int64_t left = fh->length - fh->pos;
	return left < (int64_t)count ? (DWORD)left : count;
}

// Position, count and buffer address must all be multiples of the sector size, as Windows demands
// of raw volumes and drives.
bool raw_aligned(const win_handle *fh, const void *buf, DWORD count)
{
	return ((uint64_t)fh->pos % RAW_SECTOR_SIZE) == 0 && count % RAW_SECTOR_SIZE == 0 &&
	       ((uintptr_t)buf % RAW_SECTOR_SIZE) == 0;
}

// The position a move asks for, or -1 with the last error set.
int64_t move_target(win_handle *fh, int64_t distance, DWORD method)
{
	int64_t from;
	switch (method) {
	case FILE_BEGIN:
		from = 0;
		break;
	case FILE_CURRENT:
		from = fh->pos;
		break;
	case FILE_END:
		// A raw object ends at its recorded length, since st_size is not usable for a block device
		// and a mapped volume may cover only part of its image.
		if (raw_kind(fh)) {
			from = fh->length;
		} else {
			struct stat st;
			if (fstat(fh->fd, &st) != 0) {
				last_error = posix_win32_error_from_errno(errno);
				return -1;
			}
			from = st.st_size;
		}
		break;
	default:
		last_error = ERROR_INVALID_PARAMETER;
		return -1;
	}
	int64_t target;
	// Distances come straight from callers, so the sum is checked before use. Negative results are
	// refused as well, which leaves -1 free to mean failure.
	if (__builtin_add_overflow(from, distance, &target)) {
		last_error = ERROR_INVALID_PARAMETER;
		return -1;
	}
	if (target < 0) {
		last_error = ERROR_NEGATIVE_SEEK;
		return -1;
	}
	return target;
}

}  // namespace

// Returns the object behind a handle, or null with ERROR_INVALID_HANDLE. The lock covers only the
// lookup, so the pointer is good only until the handle is closed.
win_handle *handle_get(HANDLE h)
{
	std::lock_guard<std::mutex> guard(table_lock);
	win_handle *fh = static_cast<win_handle *>(h);
	// The order matters: membership in live_handles is tested before magic is read, because a
	// stale pointer must not be dereferenced.
	if (!h || h == INVALID_HANDLE_VALUE || !live_handles.count(fh) || fh->magic != HANDLE_MAGIC) {
		last_error = ERROR_INVALID_HANDLE;
		return nullptr;
	}
	return fh;
}

BOOL fail(DWORD err)
{
	last_error = err;
	return FALSE;
}

// Reads exactly count bytes at offset from the start of the object, without using or moving the
// handle's position. It is all or nothing: an error or an early end returns false, and buf may
// then be partly filled.
bool read_backing(const win_handle *fh, int64_t offset, void *buf, size_t count)
{
	// Subtracting from the length avoids the overflow that offset + count could cause. With length
	// 1000, offset 900 leaves 100, so a count of 200 fails. A negative length means no known
	// bound.
	if (offset < 0 || (fh->length >= 0 && (offset > fh->length || (int64_t)count > fh->length - offset)))
		return false;
	uint8_t *p = static_cast<uint8_t *>(buf);
	size_t done = 0;
	while (done < count) {
		ssize_t r = pread(fh->fd, p + done, count - done, fh->base + offset + (int64_t)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		done += (size_t)r;
	}
	return true;
}

}  // namespace posix_win32

using namespace posix_win32;

// Gives the Win32 code that callers of the emulated functions expect for an errno value. ENOTTY,
// which an ioctl returns for a request the object does not support, becomes
// ERROR_INVALID_FUNCTION; unlisted values become ERROR_GEN_FAILURE.
DWORD posix_win32_error_from_errno(int err)
{
	switch (err) {
	case 0:
		return NO_ERROR;
	case ENOENT:
		return ERROR_FILE_NOT_FOUND;
	case ENOTDIR:
		return ERROR_PATH_NOT_FOUND;
	case EMFILE:
	case ENFILE:
		return ERROR_TOO_MANY_OPEN_FILES;
	case EACCES:
	case EPERM:
	case EISDIR:
		return ERROR_ACCESS_DENIED;
	case EBADF:
		return ERROR_INVALID_HANDLE;
	case ENOMEM:
		return ERROR_NOT_ENOUGH_MEMORY;
	case EROFS:
		return ERROR_WRITE_PROTECT;
	case ENODEV:
		return ERROR_BAD_UNIT;
	case ENXIO:
	case ENOMEDIUM:
		return ERROR_NOT_READY;
	case EBUSY:
	case ETXTBSY:
		return ERROR_SHARING_VIOLATION;
	case EINVAL:
		return ERROR_INVALID_PARAMETER;
	case ESPIPE:
		return ERROR_SEEK;
	case ENOTTY:
		return ERROR_INVALID_FUNCTION;
	case EOPNOTSUPP:
		return ERROR_NOT_SUPPORTED;
	case EEXIST:
		return ERROR_FILE_EXISTS;
	case ENOSPC:
	case EFBIG:
		return ERROR_DISK_FULL;
	case ENAMETOOLONG:
		return ERROR_FILENAME_EXCED_RANGE;
	case ELOOP:
		return ERROR_INVALID_NAME;
	case EIO:
		return ERROR_IO_DEVICE;
	default:
		return ERROR_GEN_FAILURE;
	}
}

DWORD WINAPI GetLastError(void)
{
	return last_error;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
	last_error = dwErrCode;
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD, HANDLE)
{
	if (!lpFileName)
		return fail_handle(ERROR_PATH_NOT_FOUND);
	// Generic and specific rights are reduced to the two data bits that the rest of the code
	// tests; other rights are dropped.
	DWORD access = 0;
	if (dwDesiredAccess & (FILE_READ_DATA | GENERIC_READ))
		access |= FILE_READ_DATA;
	if (dwDesiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE))
		access |= FILE_WRITE_DATA;

	win_handle tmpl{};
	tmpl.magic = HANDLE_MAGIC;
	tmpl.access = access;
	tmpl.share = dwShareMode;
	tmpl.fd = -1;
	// -1 marks an object with no fixed length, which is how plain files stay; raw objects get
	// theirs below.
	tmpl.length = -1;
	std::string path;
	int oflags = open_flags(access) | O_CLOEXEC;
	// Truncation is postponed and not done with O_TRUNC, because open would empty the file before
	// the sharing check could refuse the request.
	bool truncate = false;
	{
		std::lock_guard<std::mutex> guard(table_lock);
		// Mapped names take precedence over the built-in device names. What is needed is copied
		// while the lock is held, as the mapping may not be used after that.
		if (const mapping *m = mapping_find(lpFileName)) {
			path = m->image;
			tmpl.kind = m->disk ? handle_kind::disk : handle_kind::volume;
			tmpl.base = m->offset;
			tmpl.length = m->length;
			tmpl.detection_type = m->detection_type;
			tmpl.extents = m->extents;
			// UINT64_MAX marks a mapped object, and the mapping's id takes the place of the inode.
			// Handles on one mapping therefore meet in the sharing check.
			tmpl.identity_dev = UINT64_MAX;
			tmpl.identity_ino = m->id;
		}
	}
	if (path.empty()) {
		long drive = physical_drive_number(lpFileName);
		if (drive >= 0) {
			// A single letter is appended, so 0 becomes /dev/sda and 25 /dev/sdz; higher numbers
			// have no name in this scheme.
			if (drive >= 26)
				return fail_handle(ERROR_FILE_NOT_FOUND);
			path = std::string("/dev/sd") + (char)('a' + drive);
			tmpl.kind = handle_kind::disk;
		} else if (starts_with_nocase(lpFileName, "\\\\.\\") ||
		           starts_with_nocase(lpFileName, "\\\\?\\")) {
			// Drive letters, volume GUID names and other device names exist only on Windows.
			return fail_handle(ERROR_FILE_NOT_FOUND);
		} else {
			path = lpFileName;
			tmpl.kind = handle_kind::file;
			// Only plain paths look at the disposition; mapped names and drives are opened as they
			// exist.
			switch (dwCreationDisposition) {
			case OPEN_EXISTING:
				break;
			case CREATE_NEW:
				oflags |= O_CREAT | O_EXCL;
				break;
			case CREATE_ALWAYS:
				oflags |= O_CREAT;
				truncate = true;
				break;
			case OPEN_ALWAYS:
				oflags |= O_CREAT;
				break;
			case TRUNCATE_EXISTING:
				truncate = true;
				break;
			default:
				return fail_handle(ERROR_INVALID_PARAMETER);
			}
		}
	}

	int fd = open(path.c_str(), oflags, 0666);
	if (fd < 0)
		return fail_handle(posix_win32_error_from_errno(errno));
	struct stat st;
	if (fstat(fd, &st) != 0) {
		DWORD err = posix_win32_error_from_errno(errno);
		close(fd);
		return fail_handle(err);
	}
	// open accepts a directory for reading, so it has to be refused after the fact, with the code
	// Windows gives.
	if (S_ISDIR(st.st_mode)) {
		close(fd);
		return fail_handle(ERROR_ACCESS_DENIED);
	}
	// Unmapped objects are identified by device and inode, so two paths to one file count as the
	// same object in the sharing check.
	if (tmpl.identity_dev != UINT64_MAX) {
		tmpl.identity_dev = (uint64_t)st.st_dev;
		tmpl.identity_ino = (uint64_t)st.st_ino;
		tmpl.base = 0;
		if (S_ISBLK(st.st_mode)) {
			// A block device by path stands for a Windows volume; a PhysicalDrive name for a disk.
			if (tmpl.kind == handle_kind::file)
				tmpl.kind = handle_kind::volume;
			tmpl.block_device = true;
			tmpl.length = block_device_length(fd);
		} else if (tmpl.kind == handle_kind::disk) {
			// A drive name has to lead to a block device; anything else at that path is treated as
			// if the drive did not exist.
			close(fd);
			return fail_handle(ERROR_FILE_NOT_FOUND);
		}
	} else if (tmpl.kind == handle_kind::disk) {
		// A mapped disk is its whole image, as long as the image is now.
		tmpl.length = st.st_size;
	}
	tmpl.fd = fd;

	win_handle *fh = new win_handle(tmpl);
	{
		// Check and insertion happen under one lock, so of two conflicting opens at the same
		// moment only one can succeed.
		std::lock_guard<std::mutex> guard(table_lock);
		for (win_handle *other : live_handles) {
			// Volume searches are passed over because they stand for no file and have no
			// descriptor.
			if (other->kind != handle_kind::find_volume && other->identity_dev == fh->identity_dev &&
			    other->identity_ino == fh->identity_ino &&
			    sharing_conflicts(*other, fh->access, fh->share)) {
				close(fd);
				delete fh;
				return fail_handle(ERROR_SHARING_VIOLATION);
			}
		}
		live_handles.insert(fh);
	}
	// Reached only after the sharing check has passed. The lock is released by now, which
	// CloseHandle relies on because it takes it itself.
	if (truncate && ftruncate(fd, 0) != 0) {
		DWORD err = posix_win32_error_from_errno(errno);
		CloseHandle(fh);
		return fail_handle(err);
	}
	last_error = NO_ERROR;
	return fh;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
	win_handle *fh = handle_get(hObject);
	// Volume searches are refused here: they own no descriptor and belong to FindVolumeClose.
	if (!fh || fh->kind == handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	{
		std::lock_guard<std::mutex> guard(table_lock);
		// Removed from the table before the descriptor is closed, so later lookups already fail.
		live_handles.erase(fh);
	}
	int r = close(fh->fd);
	int err = errno;
	delete fh;
	// After EINTR Linux has released the descriptor all the same, so this counts as closed;
	// closing again could hit a descriptor another thread has just been given.
	if (r != 0 && err != EINTR)
		return fail(posix_win32_error_from_errno(err));
	return TRUE;
}

namespace {

// ReadFile and WriteFile: count bytes between buf and the handle at its position, moved on by
// what was moved. Raw handles take whole aligned sectors only and end at their length.
BOOL handle_io(HANDLE h, uint8_t *buf, DWORD count, LPDWORD moved, bool write)
{
	// Zeroed first, so every failure below reports that nothing was moved.
	if (moved)
		*moved = 0;
	win_handle *fh = handle_get(h);
	if (!fh || fh->kind == handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	if (!(fh->access & (write ? FILE_WRITE_DATA : FILE_READ_DATA)))
		return fail(ERROR_ACCESS_DENIED);
	if (!buf && count)
		return fail(ERROR_INVALID_PARAMETER);
	if (raw_kind(fh)) {
		if (!raw_aligned(fh, buf, count))
			return fail(ERROR_INVALID_PARAMETER);
		// Clamped after the alignment check, which judges the count as requested. At or past the
		// end the count becomes 0 and the call succeeds with nothing moved.
		count = raw_clamp(fh, count);
	}
	DWORD done = 0;
	while (done < count) {
		// base shifts a mapped volume to its place in the image: with base 1048576 and position
		// 512, the first byte is at 1049088.
		off_t at = (off_t)(fh->base + fh->pos + done);
		ssize_t r = write ? pwrite(fh->fd, buf + done, count - done, at)
		                  : pread(fh->fd, buf + done, count - done, at);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			// An error after some bytes were moved is not reported now: the call succeeds with the
			// short count, and the next one meets the error at the new position.
			if (done)
				break;
			return fail(posix_win32_error_from_errno(errno));
		}
		// End of file is not an error: a read there returns TRUE with a count of 0, as ReadFile
		// does.
		if (r == 0)
			break;
		done += (DWORD)r;
	}
	fh->pos += done;
	if (moved)
		*moved = done;
	return TRUE;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED)
{
	return handle_io(hFile, static_cast<uint8_t *>(lpBuffer), nNumberOfBytesToRead,
	                 lpNumberOfBytesRead, false);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED)
{
	// handle_io only reads from the buffer when it writes.
	return handle_io(hFile, const_cast<uint8_t *>(static_cast<const uint8_t *>(lpBuffer)),
	                 nNumberOfBytesToWrite, lpNumberOfBytesWritten, true);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod)
{
	win_handle *fh = handle_get(hFile);
	if (!fh || fh->kind == handle_kind::find_volume) {
		last_error = ERROR_INVALID_HANDLE;
		return INVALID_SET_FILE_POINTER;
	}
	// With a high word the distance is 64-bit; without one the low word is signed.
	int64_t distance = lpDistanceToMoveHigh
	                           ? (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) |
	                                       (uint32_t)lDistanceToMove)
	                           : (int64_t)lDistanceToMove;
	int64_t target = move_target(fh, distance, dwMoveMethod);
	if (target < 0)
		return INVALID_SET_FILE_POINTER;
	// Without a high word the result must fit in 32 bits and differ from INVALID_SET_FILE_POINTER,
	// so 4294967294 is the last position allowed. The check precedes the assignment, leaving the
	// position unchanged on failure.
	if (!lpDistanceToMoveHigh && target > (int64_t)UINT32_MAX - 1) {
		last_error = ERROR_INVALID_PARAMETER;
		return INVALID_SET_FILE_POINTER;
	}
	fh->pos = target;
	if (lpDistanceToMoveHigh)
		*lpDistanceToMoveHigh = (LONG)(uint32_t)((uint64_t)target >> 32);
	// A position whose low word is INVALID_SET_FILE_POINTER is told apart by NO_ERROR.
	last_error = NO_ERROR;
	return (DWORD)(uint64_t)target;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
	win_handle *fh = handle_get(hFile);
	if (!fh || fh->kind == handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	// move_target has already set the last error when it returns a negative value. A distance of 0
	// with FILE_CURRENT just reads the position back.
	int64_t target = move_target(fh, liDistanceToMove.QuadPart, dwMoveMethod);
	if (target < 0)
		return FALSE;
	fh->pos = target;
	if (lpNewFilePointer)
		lpNewFilePointer->QuadPart = target;
	return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
	win_handle *fh = handle_get(hFile);
	if (!fh || fh->kind == handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	// Windows flushes only handles opened for writing.
	if (!(fh->access & FILE_WRITE_DATA))
		return fail(ERROR_ACCESS_DENIED);
	// EINVAL and EROFS mean that the object has no syncing to do, so they count as success.
	if (fsync(fh->fd) != 0 && errno != EINVAL && errno != EROFS)
		return fail(posix_win32_error_from_errno(errno));
	return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
	win_handle *fh = handle_get(hFile);
	if (!fh || fh->kind == handle_kind::find_volume) {
		last_error = ERROR_INVALID_HANDLE;
		return INVALID_FILE_SIZE;
	}
	if (raw_kind(fh)) {
		// Volumes and drives have no file size on Windows.
		last_error = ERROR_INVALID_FUNCTION;
		return INVALID_FILE_SIZE;
	}
	struct stat st;
	if (fstat(fh->fd, &st) != 0) {
		last_error = posix_win32_error_from_errno(errno);
		return INVALID_FILE_SIZE;
	}
	// Pipes, character devices and the like have no meaningful st_size and report 0.
	uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
	if (lpFileSizeHigh)
		*lpFileSizeHigh = (DWORD)(size >> 32);
	// A size whose low word is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared error is what
	// tells the two apart.
	last_error = NO_ERROR;
	return (DWORD)size;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION info)
{
	win_handle *fh = handle_get(hFile);
	if (!fh || fh->kind == handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	if (!info)
		return fail(ERROR_INVALID_PARAMETER);
	// A mapped Windows name stands for a volume or drive, which has no file identity there.
	if (fh->identity_dev == UINT64_MAX)
		return fail(ERROR_INVALID_FUNCTION);
	struct stat st;
	if (fstat(fh->fd, &st) != 0)
		return fail(posix_win32_error_from_errno(errno));
	*info = BY_HANDLE_FILE_INFORMATION{};
	info->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
	// Linux device numbers of disks fit in 32 bits, as Windows volume serial numbers do.
	info->dwVolumeSerialNumber = (DWORD)st.st_dev;
	uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
	info->nFileSizeHigh = (DWORD)(size >> 32);
	info->nFileSizeLow = (DWORD)size;
	info->nNumberOfLinks = (DWORD)st.st_nlink;
	// The inode is split into halves; joining them as high << 32 | low gives it back whole.
	info->nFileIndexHigh = (DWORD)((uint64_t)st.st_ino >> 32);
	info->nFileIndexLow = (DWORD)st.st_ino;
	last_error = NO_ERROR;
	return TRUE;
}

DWORD WINAPI GetFileType(HANDLE hFile)
{
	win_handle *fh = handle_get(hFile);
	if (!fh || fh->kind == handle_kind::find_volume) {
		last_error = ERROR_INVALID_HANDLE;
		return FILE_TYPE_UNKNOWN;
	}
	// Raw objects are disks by definition, including a mapped one whose backing image is an
	// ordinary file.
	if (raw_kind(fh))
		return FILE_TYPE_DISK;
	struct stat st;
	if (fstat(fh->fd, &st) != 0) {
		last_error = posix_win32_error_from_errno(errno);
		return FILE_TYPE_UNKNOWN;
	}
	if (S_ISCHR(st.st_mode))
		return FILE_TYPE_CHAR;
	if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
		return FILE_TYPE_PIPE;
	last_error = NO_ERROR;
	return FILE_TYPE_DISK;
}

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
	// Only the plain form is supported: a new block at an address of the allocator's choice,
	// committed at once and readable and writable. A mere reservation is refused.
	if (lpAddress || !dwSize || !(flAllocationType & MEM_COMMIT) || flProtect != PAGE_READWRITE) {
		last_error = ERROR_INVALID_PARAMETER;
		return nullptr;
	}
	// Makes sure the rounding below cannot wrap round to a tiny size.
	if (dwSize > SIZE_MAX - (PAGE_SIZE_BYTES - 1)) {
		last_error = ERROR_NOT_ENOUGH_MEMORY;
		return nullptr;
	}
	// Rounds up to whole pages: 5000 becomes 8192, while 4096 stays 4096.
	size_t rounded = (dwSize + PAGE_SIZE_BYTES - 1) & ~(PAGE_SIZE_BYTES - 1);
	void *p = nullptr;
	if (posix_memalign(&p, PAGE_SIZE_BYTES, rounded) != 0) {
		last_error = ERROR_NOT_ENOUGH_MEMORY;
		return nullptr;
	}
	// Committed pages of Windows start zeroed.
	memset(p, 0, rounded);
	std::lock_guard<std::mutex> guard(table_lock);
	live_allocations.insert(p);
	return p;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
	// As on Windows, a release covers the whole block and so takes a size of 0.
	if (dwFreeType != MEM_RELEASE || dwSize != 0)
		return fail(ERROR_INVALID_PARAMETER);
	{
		std::lock_guard<std::mutex> guard(table_lock);
		// erase doubles as the test: null, a pointer not allocated here or one already released is
		// not in the set. It comes before free, since otherwise another thread could be given the
		// same address and have its new entry erased.
		if (!live_allocations.erase(lpAddress))
			return fail(ERROR_INVALID_PARAMETER);
	}
	free(lpAddress);
	return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
	// A null name means the program itself. This handle differs from the kernel32 one, so lookups
	// in it fail.
	if (!lpModuleName)
		return &main_module;
	if (strcasecmp(lpModuleName, "kernel32") == 0 || strcasecmp(lpModuleName, "kernel32.dll") == 0)
		return &kernel32_module;
	last_error = ERROR_MOD_NOT_FOUND;
	return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
	// The entry points a caller may probe for at run time. Names match with exact case, unlike
	// module names, and a name not in the table gives ERROR_PROC_NOT_FOUND.
	static const struct {
		const char *name;
		FARPROC proc;
	} exports[] = {
		{"SetFilePointerEx", reinterpret_cast<FARPROC>(&SetFilePointerEx)},
		{"FindFirstVolumeA", reinterpret_cast<FARPROC>(&FindFirstVolumeA)},
		{"FindNextVolumeA", reinterpret_cast<FARPROC>(&FindNextVolumeA)},
		{"FindVolumeClose", reinterpret_cast<FARPROC>(&FindVolumeClose)},
	};
	if (hModule != &kernel32_module || !lpProcName) {
		last_error = hModule == &kernel32_module ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND;
		return nullptr;
	}
	for (const auto &e : exports)
		if (strcmp(e.name, lpProcName) == 0)
			return e.proc;
	last_error = ERROR_PROC_NOT_FOUND;
	return nullptr;
}

namespace {

BOOL copy_volume_name(const std::string &name, LPSTR buf, DWORD len)
{
	// The terminator needs a byte too: a name of 49 characters needs a buffer of 50. Nothing is
	// copied when it does not fit.
	if (!buf || name.size() + 1 > len)
		return fail(ERROR_FILENAME_EXCED_RANGE);
	memcpy(buf, name.c_str(), name.size() + 1);
	return TRUE;
}

}  // namespace

HANDLE WINAPI FindFirstVolumeA(LPSTR lpszVolumeName, DWORD cchBufferLength)
{
	// Stays out of live_handles until the first name has been delivered, so the failure paths can
	// simply delete it.
	win_handle *fh = new win_handle{};
	fh->magic = HANDLE_MAGIC;
	fh->kind = handle_kind::find_volume;
	fh->fd = -1;
	{
		std::lock_guard<std::mutex> guard(table_lock);
		// Only volume GUID names are enumerated; drive letters are aliases of them on Windows.
		for (const mapping &m : mappings)
			if (!m.disk && starts_with_nocase(m.name.c_str(), "\\\\?\\Volume"))
				fh->volume_names.push_back(m.name + "\\");
	}
	if (fh->volume_names.empty()) {
		delete fh;
		return fail_handle(ERROR_NO_MORE_FILES);
	}
	if (!copy_volume_name(fh->volume_names[0], lpszVolumeName, cchBufferLength)) {
		delete fh;
		return INVALID_HANDLE_VALUE;
	}
	// Entry 0 has just been delivered, so FindNextVolumeA goes on with entry 1.
	fh->next_volume = 1;
	std::lock_guard<std::mutex> guard(table_lock);
	live_handles.insert(fh);
	return fh;
}

BOOL WINAPI FindNextVolumeA(HANDLE hFindVolume, LPSTR lpszVolumeName, DWORD cchBufferLength)
{
	win_handle *fh = handle_get(hFindVolume);
	if (!fh || fh->kind != handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	if (fh->next_volume >= fh->volume_names.size())
		return fail(ERROR_NO_MORE_FILES);
	// On a buffer that is too small the index stays put, so the same name can be fetched again
	// with a larger one.
	if (!copy_volume_name(fh->volume_names[fh->next_volume], lpszVolumeName, cchBufferLength))
		return FALSE;
	fh->next_volume++;
	return TRUE;
}

BOOL WINAPI FindVolumeClose(HANDLE hFindVolume)
{
	win_handle *fh = handle_get(hFindVolume);
	// File handles are refused here, since deleting one this way would leave its descriptor open.
	if (!fh || fh->kind != handle_kind::find_volume)
		return fail(ERROR_INVALID_HANDLE);
	{
		std::lock_guard<std::mutex> guard(table_lock);
		live_handles.erase(fh);
	}
	delete fh;
	return TRUE;
}
