// Inside the Windows device operations: the table of Windows services they call (which tests
// replace with failing versions), the steps of opening that tests call one by one, and the test
// hook that forgets the looked-up kernel32 entry points. Not part of the library's interface.
#ifndef NTFS_WIN32_IO_INTERNAL_H
#define NTFS_WIN32_IO_INTERNAL_H

#include <cstdint>

#include "ntfs/win32_io.h"
// After the ntfs headers: <windows.h> defines some of their constant names as macros.
#include "win32.h"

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
// Fills vol_size and the drive geometry fields of drec; 0, or -1 with them all -1 and errno set.
int ntfs_device_win32_getgeo(HANDLE handle, win32_device_record *drec);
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
int64_t ntfs_device_win32_pio(win32_device_record *drec, int64_t pos, int64_t count, void *b, bool write);

// Test hook: forgets the looked-up entry points, so that the next open looks them up again.
void ntfs_device_win32_forget_imports(void);

#endif
