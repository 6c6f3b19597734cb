// File, device and volume services of the POSIX build: the kernel32 subset the device layer
// calls, with the constants, control codes and answer layouts as Windows defines them, plus the
// test-only registration of Windows names (drives, volumes) over image files.
#ifndef KORVEL_PLATFORM_POSIX_WIN32_FILE_H
#define KORVEL_PLATFORM_POSIX_WIN32_FILE_H

#include <cstddef>
#include <cstdint>

#include "posix/win32_types.h"

struct _SECURITY_ATTRIBUTES;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
struct _OVERLAPPED;
typedef struct _OVERLAPPED *LPOVERLAPPED;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Access rights, sharing, creation.
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD PAGE_READWRITE = 0x04;

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

// Windows error codes (GetLastError).
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_BAD_UNIT = 20;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_SEEK = 25;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_IO_DEVICE = 1117;

// Device control codes.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_DRIVE_LAYOUT = 0x0007400C;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;
constexpr DWORD FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;
// Input: a 2-byte compression format. On POSIX it sets or clears the file's compression
// attribute where the file system has one.
constexpr DWORD FSCTL_SET_COMPRESSION = 0x0009C040;
constexpr WORD COMPRESSION_FORMAT_NONE = 0;
constexpr WORD COMPRESSION_FORMAT_DEFAULT = 1;
constexpr WORD COMPRESSION_FORMAT_LZNT1 = 2;

// Answer layouts, pinned to the 32-bit Windows ABI (64-bit members are 8-byte aligned there too).
typedef struct _DISK_GEOMETRY {
	LARGE_INTEGER Cylinders;
	DWORD MediaType;  // FixedMedia 12 for hard disks
	DWORD TracksPerCylinder;
	DWORD SectorsPerTrack;
	DWORD BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, SectorsPerTrack) == 0x10);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 0x14);

constexpr DWORD FixedMedia = 12;

typedef struct _DISK_GEOMETRY_EX {
	DISK_GEOMETRY Geometry;
	LARGE_INTEGER DiskSize;
	BYTE Data[1];  // DISK_PARTITION_INFO, then DISK_DETECTION_INFO
} DISK_GEOMETRY_EX, *PDISK_GEOMETRY_EX;
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == 0x18);
static_assert(offsetof(DISK_GEOMETRY_EX, Data) == 0x20);

constexpr DWORD PARTITION_STYLE_MBR = 0;
typedef struct _DISK_PARTITION_INFO {
	DWORD SizeOfPartitionInfo;
	DWORD PartitionStyle;
	union {
		struct {
			DWORD Signature;
			DWORD CheckSum;
		} Mbr;
		struct {
			BYTE DiskId[16];
		} Gpt;
	};
} DISK_PARTITION_INFO;
static_assert(sizeof(DISK_PARTITION_INFO) == 24);

// Detection types.
constexpr DWORD DetectNone = 0;
constexpr DWORD DetectInt13 = 1;
constexpr DWORD DetectExInt13 = 2;

typedef struct _DISK_INT13_INFO {
	WORD DriveSelect;
	DWORD MaxCylinders;
	WORD SectorsPerTrack;
	WORD MaxHeads;
	WORD NumberDrives;
} DISK_INT13_INFO;
static_assert(sizeof(DISK_INT13_INFO) == 16);

typedef struct _DISK_EX_INT13_INFO {
	WORD ExBufferSize;
	WORD ExFlags;
	DWORD ExCylinders;
	DWORD ExHeads;
	DWORD ExSectorsPerTrack;
	alignas(8) ULONGLONG ExSectorsPerDrive;
	WORD ExSectorSize;
	WORD ExReserved;
} DISK_EX_INT13_INFO;
static_assert(sizeof(DISK_EX_INT13_INFO) == 32);

typedef struct _DISK_DETECTION_INFO {
	DWORD SizeOfDetectInfo;
	DWORD DetectionType;
	DISK_INT13_INFO Int13;
	DISK_EX_INT13_INFO ExInt13;
} DISK_DETECTION_INFO;
static_assert(offsetof(DISK_DETECTION_INFO, Int13) == 8);
static_assert(offsetof(DISK_DETECTION_INFO, ExInt13) == 24);
static_assert(sizeof(DISK_DETECTION_INFO) == 56);

typedef struct _PARTITION_INFORMATION {
	LARGE_INTEGER StartingOffset;
	LARGE_INTEGER PartitionLength;
	DWORD HiddenSectors;
	DWORD PartitionNumber;
	BYTE PartitionType;
	BYTE BootIndicator;
	BYTE RecognizedPartition;
	BYTE RewritePartition;
} PARTITION_INFORMATION;
static_assert(sizeof(PARTITION_INFORMATION) == 32);

typedef struct _DRIVE_LAYOUT_INFORMATION {
	DWORD PartitionCount;
	DWORD Signature;
	PARTITION_INFORMATION PartitionEntry[1];
} DRIVE_LAYOUT_INFORMATION;
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);

typedef struct _GET_LENGTH_INFORMATION {
	LARGE_INTEGER Length;
} GET_LENGTH_INFORMATION;

typedef struct _DISK_EXTENT {
	DWORD DiskNumber;
	LARGE_INTEGER StartingOffset;
	LARGE_INTEGER ExtentLength;
} DISK_EXTENT;
static_assert(sizeof(DISK_EXTENT) == 24);

typedef struct _VOLUME_DISK_EXTENTS {
	DWORD NumberOfDiskExtents;
	DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS;
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);

typedef struct _NTFS_VOLUME_DATA_BUFFER {
	LARGE_INTEGER VolumeSerialNumber;
	LARGE_INTEGER NumberSectors;
	LARGE_INTEGER TotalClusters;
	LARGE_INTEGER FreeClusters;
	LARGE_INTEGER TotalReserved;
	DWORD BytesPerSector;
	DWORD BytesPerCluster;
	DWORD BytesPerFileRecordSegment;
	DWORD ClustersPerFileRecordSegment;
	LARGE_INTEGER MftValidDataLength;
	LARGE_INTEGER MftStartLcn;
	LARGE_INTEGER Mft2StartLcn;
	LARGE_INTEGER MftZoneStart;
	LARGE_INTEGER MftZoneEnd;
} NTFS_VOLUME_DATA_BUFFER;
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);
static_assert(offsetof(NTFS_VOLUME_DATA_BUFFER, NumberSectors) == 8);
static_assert(offsetof(NTFS_VOLUME_DATA_BUFFER, BytesPerSector) == 0x28);

// What GetFileInformationByHandle gives. On POSIX the volume serial number is the file's
// st_dev and the file index its st_ino (high and low halves); the times are not filled.
typedef struct _BY_HANDLE_FILE_INFORMATION {
	DWORD dwFileAttributes;
	FILETIME ftCreationTime;
	FILETIME ftLastAccessTime;
	FILETIME ftLastWriteTime;
	DWORD dwVolumeSerialNumber;
	DWORD nFileSizeHigh;
	DWORD nFileSizeLow;
	DWORD nNumberOfLinks;
	DWORD nFileIndexHigh;
	DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28);

// The services. Each failure leaves a Windows error code for GetLastError.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
DWORD WINAPI GetFileType(HANDLE hFile);
// Handles of mapped Windows names fail with ERROR_INVALID_FUNCTION, as volume and drive
// handles do on Windows.
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                       LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
HANDLE WINAPI FindFirstVolumeA(LPSTR lpszVolumeName, DWORD cchBufferLength);
BOOL WINAPI FindNextVolumeA(HANDLE hFindVolume, LPSTR lpszVolumeName, DWORD cchBufferLength);
BOOL WINAPI FindVolumeClose(HANDLE hFindVolume);

// The Windows error code that stands for a POSIX errno value.
DWORD posix_win32_error_from_errno(int err);

// Test-only: Windows names over image files. Programs never call these; nothing is read from
// configuration or the environment. Names compare without regard to case, as on Windows.
struct POSIX_WIN32_EXTENT {
	DWORD disk_number;
	int64_t offset;
	int64_t length;
};
// name (e.g. \\.\PhysicalDrive1) becomes a whole disk over the image, answering the disk control
// codes with a synthetic geometry; detection_type (DetectNone, DetectInt13, DetectExInt13) picks
// the detection data of IOCTL_DISK_GET_DRIVE_GEOMETRY_EX.
BOOL posix_win32_map_disk(const char *name, const char *image_path, DWORD detection_type);
// name (e.g. \\.\C: or \\?\Volume{...}) becomes a volume: length bytes of the image from offset,
// reporting the given disk extents. \\?\Volume names are enumerated by FindFirstVolumeA.
BOOL posix_win32_map_volume(const char *name, const char *image_path, int64_t offset,
                            int64_t length, const POSIX_WIN32_EXTENT *extents, DWORD extent_count);
// Forgets every mapping; handles already open keep working.
void posix_win32_unmap_all(void);

#endif
