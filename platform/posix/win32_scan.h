// The scanner's file services of the POSIX build: directory listing, on-disk sizes, full paths,
// renames, attributes and deletion, as kernel32 answers them; plus what only POSIX needs (the
// volume a path lies on, flushing a directory) and the test-only registrations of what a Linux
// file system cannot show.
#ifndef KORVEL_PLATFORM_POSIX_WIN32_SCAN_H
#define KORVEL_PLATFORM_POSIX_WIN32_SCAN_H

#include <string>

#include "posix/win32_types.h"

// File attribute bits; macros, as <windows.h> has them, so that include/ntfs/types.h sees them.
#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif
#ifndef FILE_ATTRIBUTE_SPARSE_FILE
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#endif
#ifndef FILE_ATTRIBUTE_REPARSE_POINT
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#endif
#ifndef FILE_ATTRIBUTE_COMPRESSED
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#endif
#ifndef FILE_ATTRIBUTE_ENCRYPTED
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000
#endif

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

typedef struct _WIN32_FIND_DATAA {
	DWORD dwFileAttributes;
	FILETIME ftCreationTime;
	FILETIME ftLastAccessTime;
	FILETIME ftLastWriteTime;
	DWORD nFileSizeHigh;
	DWORD nFileSizeLow;
	DWORD dwReserved0;
	DWORD dwReserved1;
	CHAR cFileName[MAX_PATH];
	CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;
static_assert(sizeof(WIN32_FIND_DATAA) == 320);

typedef enum _FINDEX_INFO_LEVELS { FindExInfoStandard, FindExInfoBasic } FINDEX_INFO_LEVELS;
typedef enum _FINDEX_SEARCH_OPS {
	FindExSearchNameMatch,
	FindExSearchLimitToDirectories,
	FindExSearchLimitToDevices
} FINDEX_SEARCH_OPS;

// Lists the directory of lpFileName whose names match its last component ("*" and "?" as on
// Windows; "*.*" matches every name), "." and ".." included. The attributes carry the directory
// bit, the read-only bit (no write permission for the owner), the compressed and encrypted bits
// from the file attribute flags where the file system has them (or a test registration), and the
// reparse-point bit for a symbolic link (whose other bits are its target's). A name longer than
// cFileName holds is skipped. No match: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND.
HANDLE WINAPI FindFirstFileExA(LPCSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId,
                               LPVOID lpFindFileData, FINDEX_SEARCH_OPS fSearchOp,
                               LPVOID lpSearchFilter, DWORD dwAdditionalFlags);
BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

// The bytes allocated (blocks x 512) for a file with the compressed attribute or with holes; the
// file's size for any other file. On success the last error is NO_ERROR, so a low word of
// INVALID_FILE_SIZE is a failure only when GetLastError says so.
DWORD WINAPI GetCompressedFileSizeA(LPCSTR lpFileName, LPDWORD lpFileSizeHigh);

// The absolute form of lpFileName (relative names against the current directory), with "." and
// ".." components and repeated slashes removed lexically, as Windows does. Returns the length
// without the terminating zero; when nBufferLength is too small, the size needed including it.
DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer,
                              LPSTR *lpFilePart);

// Without MOVEFILE_REPLACE_EXISTING an existing destination fails with ERROR_ALREADY_EXISTS;
// with it, a read-only destination fails with ERROR_ACCESS_DENIED, as on Windows.
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);
// FILE_ATTRIBUTE_NORMAL when no other bit applies; INVALID_FILE_ATTRIBUTES on failure.
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);
// Only the read-only bit has a POSIX meaning (the write permissions); the other bits are accepted.
BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
// A read-only file fails with ERROR_ACCESS_DENIED, as on Windows.
BOOL WINAPI DeleteFileA(LPCSTR lpFileName);

// Makes the entries of directory dir durable (fsync of the directory).
BOOL posix_win32_flush_directory(LPCSTR dir);

// The volume path lies on: the mount (or test registration) whose mount point is the longest
// prefix of the real path of path, its source as device, and the rest of the real path (from
// "/") as inner. false with errno when the path has no real path or no mount table is readable.
bool posix_win32_locate_volume(const char *path, std::string &device, std::string &inner);

// Test-only; programs never call these and nothing is read from configuration or the
// environment. The first gives the file or directory path the attribute bits (compressed,
// encrypted) a Linux file system cannot show; the second makes directory dir look like the mount
// point of device. Both hold until posix_win32_scan_unregister_all.
BOOL posix_win32_register_attributes(const char *path, DWORD attributes);
BOOL posix_win32_register_mount(const char *dir, const char *device);
void posix_win32_scan_unregister_all(void);

#endif
