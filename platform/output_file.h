// Output files that may keep holes: the few host calls korvel needs to seek over zeros in a
// regular output file and set its length at the end.
#ifndef KORVEL_PLATFORM_OUTPUT_FILE_H
#define KORVEL_PLATFORM_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <io.h>

#include "win32.h"

// Whether f is a regular file (not a console, pipe or device).
inline bool output_file_is_regular(FILE *f)
{
	struct _stat64 st;
	return _fstat64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

// Asks NTFS to leave the parts never written unallocated; without it (another file system, or
// a refusal) they read as zeros all the same.
inline void output_file_mark_sparse(FILE *f)
{
	HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
	DWORD returned;
	if (h != INVALID_HANDLE_VALUE)
		DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

inline int output_file_seek(FILE *f, int64_t offset)
{
	return _fseeki64(f, offset, SEEK_SET);
}

// Flushes f and makes its length length bytes. The end is moved by the system, not by the C
// runtime's _chsize, which would write the zeros out. 0, or -1 with errno.
inline int output_file_set_length(FILE *f, int64_t length)
{
	if (fflush(f) != 0)
		return -1;
	HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
	LARGE_INTEGER at;
	at.QuadPart = length;
	if (h == INVALID_HANDLE_VALUE || !SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
	    !SetEndOfFile(h)) {
		errno = EIO;
		return -1;
	}
	return 0;
}
#else
#include <unistd.h>

inline bool output_file_is_regular(FILE *f)
{
	struct stat st;
	return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// POSIX file systems that have holes make them wherever nothing was written.
inline void output_file_mark_sparse(FILE *)
{
}

inline int output_file_seek(FILE *f, int64_t offset)
{
	return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
}

// Flushes f and makes its length length bytes. 0, or -1 with errno.
inline int output_file_set_length(FILE *f, int64_t length)
{
	if (fflush(f) != 0)
		return -1;
	return ftruncate(fileno(f), static_cast<off_t>(length));
}
#endif

#endif
