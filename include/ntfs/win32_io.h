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

#endif
