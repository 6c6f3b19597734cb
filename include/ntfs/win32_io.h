// The Windows device operations: opening drives, partitions, volumes and image files by name,
// sector-aligned transfers, and the Linux-style device control requests, over kernel32 (or the
// POSIX build's own implementation of it).
#ifndef NTFS_WIN32_IO_H
#define NTFS_WIN32_IO_H

#include <cerrno>
#include <cstdint>

#include "ntfs/device.h"

// Error numbers the Windows error table needs that not every C runtime has.
#ifndef EBADRQC
#define EBADRQC 56  // invalid request code (the Linux number)
#endif
#ifndef ENOSHARE
#define ENOSHARE EHOSTUNREACH  // no such host or network path
#endif

// The private record of an open Windows device (ntfs_device::private_data).
struct win32_device_record {
	void *handle;             // HANDLE of the file, volume or physical drive opened
	int64_t pos;              // from the start of the device (of the partition for partitions)
	int64_t part_offset;      // of the partition on its drive; 0 for every other form
	int64_t part_size;        // bytes; -1 when unknown
	int32_t part_hidden;      // hidden sectors of the partition; -1 for every other form
	int64_t vol_size;         // bytes at the start reachable through vol_handle; -1 for files and volumes
	int64_t drive_cylinders;  // -1 when unknown
	int32_t drive_sectors;    // per track; -1 when unknown
	int32_t drive_heads;      // tracks per cylinder; -1 when unknown
	void *vol_handle;         // HANDLE of the volume lying exactly on the partition, or INVALID_HANDLE_VALUE
};

// The table the mount installs: open, close, seek, read, write, pread, pwrite, sync, stat, ioctl.
extern const ntfs_device_operations win32_io_operations;

// Opens dev->name: "/dev/hd<letter>" (a physical drive), "/dev/hd<letter><n>" (partition n of
// it), or any other name (an image file, \\.\C:, another Windows name) as it is. flags:
// O_RDONLY, O_WRONLY or O_RDWR. 0, or -1 with errno (EBUSY when open, ENODEV for a partition not
// on the drive, EINVAL for a name of no known form, the translated Windows error otherwise).
int ntfs_device_win32_open(ntfs_device *dev, int flags);
int ntfs_device_win32_close(ntfs_device *dev);
int64_t ntfs_device_win32_seek(ntfs_device *dev, int64_t offset, int whence);
int64_t ntfs_device_win32_read(ntfs_device *dev, void *b, int64_t count);
int64_t ntfs_device_win32_write(ntfs_device *dev, const void *b, int64_t count);
int64_t ntfs_device_win32_pread(ntfs_device *dev, void *b, int64_t count, int64_t offset);
int64_t ntfs_device_win32_pwrite(ntfs_device *dev, const void *b, int64_t count, int64_t offset);
int ntfs_device_win32_sync(ntfs_device *dev);
int ntfs_device_win32_stat(ntfs_device *dev, struct stat *buf);
int ntfs_device_win32_ioctl(ntfs_device *dev, int request, void *argp);

// The error number that stands for a Windows error code.
int ntfs_w32error_to_errno(unsigned int w32error);
// Windows access rights for open flags: FILE_READ_DATA, FILE_WRITE_DATA or both; 0 for flags 3.
uint32_t ntfs_device_unix_status_flags_to_win32(int flags);

// What follows needs the Windows types: include "win32.h" (after the ntfs headers) before this.
#ifdef KORVEL_PLATFORM_WIN32_H

// The Windows services win32_io calls, all through this table so that tests can put failing
// versions in place. SetFilePointerEx and the volume enumeration are looked up through
// GetProcAddress, as on old Windows versions they may be missing.
struct ntfs_win32_services {
	HANDLE(WINAPI *CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
	BOOL(WINAPI *CloseHandle)(HANDLE);
	BOOL(WINAPI *ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
	BOOL(WINAPI *WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
	DWORD(WINAPI *SetFilePointer)(HANDLE, LONG, PLONG, DWORD);
	BOOL(WINAPI *FlushFileBuffers)(HANDLE);
	DWORD(WINAPI *GetFileSize)(HANDLE, LPDWORD);
	DWORD(WINAPI *GetFileType)(HANDLE);
	BOOL(WINAPI *DeviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
	LPVOID(WINAPI *VirtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD);
	BOOL(WINAPI *VirtualFree)(LPVOID, SIZE_T, DWORD);
	DWORD(WINAPI *GetLastError)(void);
	void(WINAPI *SetLastError)(DWORD);
	HMODULE(WINAPI *GetModuleHandleA)(LPCSTR);
	FARPROC(WINAPI *GetProcAddress)(HMODULE, LPCSTR);
};
extern ntfs_win32_services ntfs_win32_sys;
// The real services, to put back after a test.
extern const ntfs_win32_services ntfs_win32_sys_default;
// Forgets the looked-up entry points, so that the next open looks them up again (tests only).
void ntfs_device_win32_forget_imports(void);

void ntfs_device_win32_init_imports(void);
BOOL WINAPI emulate_SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                     PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
// CreateFileA(filename) with the rights of flags, shared unless exclusive; 0 with *handle set,
// or -1 with errno.
int ntfs_device_win32_simple_open_file(const char *filename, HANDLE *handle, int flags, BOOL exclusive);
// Bytes, or -1 with errno: from GetFileSize, else from an NTFS boot sector at offset 0.
int64_t ntfs_device_win32_getsize(HANDLE handle);
// IOCTL_DISK_GET_LENGTH_INFO: bytes, or -1 with errno.
int64_t ntfs_device_win32_getdisklength(HANDLE handle);
// FSCTL_GET_NTFS_VOLUME_DATA: sectors times bytes per sector, or -1 with errno.
int64_t ntfs_device_win32_getntfssize(HANDLE handle);
// Fills vol_size and the drive geometry fields of fd; 0, or -1 with them all -1 and errno set.
int ntfs_device_win32_getgeo(HANDLE handle, win32_device_record *fd);
// Partition partition_id of the drive layout: 0 with its offset, length and hidden sectors, or -1
// (ENODEV when the layout lists no such number, number 0 included, or its entry lies outside the
// drive's byte range; the query's or the allocation's error otherwise).
int ntfs_device_win32_find_partition(HANDLE handle, uint32_t partition_id, int64_t *part_offset,
                                     int64_t *part_length, int32_t *hidden_sectors);
// The volume whose only extent is exactly this partition, opened with the rights of flags, or
// INVALID_HANDLE_VALUE.
HANDLE ntfs_device_win32_open_volume_for_partition(int drive_id, int64_t part_offset,
                                                   int64_t part_length, int flags);
// One transfer at a 512-aligned device position: bytes moved, or -1 with errno.
int64_t ntfs_device_win32_pio(win32_device_record *fd, int64_t pos, int64_t count, void *b, bool write);

#endif

#endif
