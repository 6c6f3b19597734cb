// Internal to the POSIX file services: what a HANDLE points at, shared by file.cpp and ioctl.cpp.
#ifndef KORVEL_PLATFORM_POSIX_WIN_HANDLE_H
#define KORVEL_PLATFORM_POSIX_WIN_HANDLE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32.h"

namespace posix_win32 {

// Windows raw volumes and drives move whole sectors only; so do ours.
constexpr uint32_t RAW_SECTOR_SIZE = 512;

enum class handle_kind {
	file,    // a regular file (or a character device) opened by path
	disk,    // a whole disk: \\.\PhysicalDriveN, mapped or /dev/sdX
	volume,  // a mapped volume name, or a block device opened by path
	find_volume,
};

struct win_handle {
	uint32_t magic;
	handle_kind kind;
	int fd;
	int64_t base;    // offset of the handle's byte 0 in fd
	int64_t length;  // bytes reachable through the handle (raw kinds); -1 for files
	int64_t pos;
	DWORD access;    // FILE_READ_DATA / FILE_WRITE_DATA
	DWORD share;
	bool block_device;  // fd is a block device: lengths and geometry come from the kernel
	DWORD detection_type;
	std::vector<POSIX_WIN32_EXTENT> extents;  // mapped volumes only
	uint64_t identity_dev, identity_ino;       // sharing checks
	std::vector<std::string> volume_names;     // find_volume only
	size_t next_volume;
};

// The live handle h points at, or nullptr (last error ERROR_INVALID_HANDLE) for anything else.
win_handle *handle_get(HANDLE h);
// Records err as the thread's last error and returns FALSE, for one-line failure returns.
BOOL fail(DWORD err);
// Reads exactly count bytes at byte offset of the handle's backing file (not its position);
// false on a short read or error.
bool read_backing(const win_handle *fh, int64_t offset, void *buf, size_t count);

}  // namespace posix_win32

#endif
