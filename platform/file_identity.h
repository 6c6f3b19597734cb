// Whether two paths name one file, by the identity the host gives it (volume serial number and
// file index: st_dev and st_ino on POSIX) rather than by name, so that hard links, symbolic
// links and other spellings of one file are caught. Shared by the programs that must not write
// over the volume they read.
#ifndef KORVEL_PLATFORM_FILE_IDENTITY_H
#define KORVEL_PLATFORM_FILE_IDENTITY_H

#include "win32.h"

struct file_identity {
	DWORD volume_serial;
	DWORD index_high;
	DWORD index_low;
};

// The identity of an open handle; false when the host has none for it (a Windows volume or
// drive handle, a failure).
inline bool file_identity_of_handle(HANDLE h, file_identity *id)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info))
		return false;
	*id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
	return true;
}

// The identity of the existing file at path, opened for neither reading nor writing and
// sharing everything, so that no other open of it is disturbed; false when there is none.
inline bool file_identity_of_path(const char *path, file_identity *id)
{
	HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
	                       nullptr, OPEN_EXISTING, 0, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool known = file_identity_of_handle(h, id);
	CloseHandle(h);
	return known;
}

inline bool file_identity_equal(const file_identity &a, const file_identity &b)
{
	return a.volume_serial == b.volume_serial && a.index_high == b.index_high &&
	       a.index_low == b.index_low;
}

// True when both paths exist and are the same file. A path without an identity (missing, or a
// Windows device name) matches nothing.
inline bool same_file(const char *a, const char *b)
{
	file_identity ia, ib;
	return file_identity_of_path(a, &ia) && file_identity_of_path(b, &ib) &&
	       file_identity_equal(ia, ib);
}

#endif
