// The output tree on Windows: wide-character paths in the long-path form (\\?\), directories
// held open (no delete sharing) while their entries are made, creation with CREATE_NEW and
// FILE_FLAG_OPEN_REPARSE_POINT so a link or junction standing in the tree is never followed.
// Win32 has no creation relative to a handle; holding each parent open and refusing reparse
// points on the way down is the standard safe form of it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <new>

#include "outtree.h"

// Creates the tree by full wide paths, each directory carrying its handle together with the path
// its children are built from. outtree_open_root makes the first path absolute; outtree_make_dir
// and the create calls append a separator and a widened name to the parent's path. A parent has to
// stay open while its entries are made, since the held handle is what keeps the path naming the
// same directory. Files take writes and skips in order and are freed by outtree_finish or
// outtree_abandon. Win32 error codes are turned into errno values on the way out.
struct outtree_dir {
	HANDLE h;
	std::wstring path;  // long-path form, no trailing separator
};

struct outtree_file {
	HANDLE h;
	// Offset of the next write, advanced by outtree_write and outtree_skip; outtree_skip computes
	// its absolute target from it.
	uint64_t pos;
};

namespace {

std::wstring widen(const std::string &s, UINT cp = CP_UTF8)
{
	if (s.empty())
		return {};
	// The first call only measures and the second fills the buffer. The length is passed
	// explicitly, so no terminator is counted; a conversion that fails gives an empty string.
	int n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
	std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
	if (n > 0)
		MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
	return w;
}

std::string narrow(const wchar_t *w, UINT cp = CP_UTF8)
{
	// With a length of -1 the count includes the terminator, so 1 means an empty string and 0 a
	// failure; both return an empty result.
	int n = WideCharToMultiByte(cp, 0, w, -1, nullptr, 0, nullptr, nullptr);
	if (n <= 1)
		return {};
	std::string s(static_cast<size_t>(n), '\0');
	WideCharToMultiByte(cp, 0, w, -1, s.data(), n, nullptr, nullptr);
	// The buffer had room for the terminator the call writes; it is cut off here so that size()
	// counts text only. For "ab" n is 3 and the result has 2 bytes.
	s.resize(static_cast<size_t>(n - 1));
	return s;
}

// Callers tell cases apart by errno, EEXIST above all, so several Win32 codes fold into one value.
// A code not listed becomes EIO.
int errno_of(DWORD e)
{
	switch (e) {
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_INVALID_NAME:
	case ERROR_BAD_PATHNAME:
		return EINVAL;
	case ERROR_FILENAME_EXCED_RANGE:
		return ENAMETOOLONG;
	case ERROR_NOT_SUPPORTED:
	case ERROR_INVALID_FUNCTION:
		return EOPNOTSUPP;
	default:
		return EIO;
	}
}

// Returns -1 so that int functions can return it directly; functions that return pointers call it
// for errno and then return null.
int fail(DWORD e)
{
	errno = errno_of(e);
	return -1;
}

// The long-path form of a full path: \\?\C:\... or \\?\UNC\server\share\...
std::wstring long_form(const std::wstring &full)
{
	if (full.rfind(L"\\\\?\\", 0) == 0)
		return full;
	if (full.rfind(L"\\\\", 0) == 0)
		return L"\\\\?\\UNC\\" + full.substr(2);
	return L"\\\\?\\" + full;
}

// FILETIME holds the 64-bit count as two 32-bit halves: 0x0000000100000002 becomes high 1 and low
// 2.
FILETIME filetime(int64_t t)
{
	FILETIME ft;
	ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t));
	ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
	return ft;
}

int set_times(HANDLE h, const outtree_times &times)
{
	FILETIME c = filetime(times.creation), a = filetime(times.access),
	         m = filetime(times.modification);
	// A null pointer tells SetFileTime to leave that time as it is, which is how a 0 in times is
	// honoured.
	if (!SetFileTime(h, times.creation ? &c : nullptr, times.access ? &a : nullptr,
	                 times.modification ? &m : nullptr))
		return fail(GetLastError());
	return 0;
}

// Opens the directory at path as itself (a reparse point is opened, not entered) and refuses
// anything that is not a plain directory.
outtree_dir *open_dir(const std::wstring &path)
{
	// FILE_WRITE_ATTRIBUTES is what outtree_dir_times needs later on this same handle. Leaving out
	// FILE_SHARE_DELETE keeps others from renaming or deleting the directory while it is open.
	// FILE_FLAG_BACKUP_SEMANTICS is required to open a directory at all.
	HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
	                                         FILE_WRITE_ATTRIBUTES,
	                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
	                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		fail(GetLastError());
		return nullptr;
	}
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info)) {
		// The error is read before CloseHandle, which may overwrite it.
		DWORD e = GetLastError();
		CloseHandle(h);
		fail(e);
		return nullptr;
	}
	// Tested before the directory attribute because a junction carries both; it must end as ELOOP
	// and not pass as a directory.
	if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
		CloseHandle(h);
		errno = ELOOP;
		return nullptr;
	}
	if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
		CloseHandle(h);
		errno = ENOTDIR;
		return nullptr;
	}
	outtree_dir *d = new (std::nothrow) outtree_dir{h, path};
	if (!d) {
		CloseHandle(h);
		errno = ENOMEM;
	}
	return d;
}

// Shared by plain files and named streams, which differ only in the path. With replace, an entry
// already there is examined through a separate handle, checked against guard, deleted, and the
// exclusive creation is tried once more. Every refusal comes before the deletion, so a refused
// entry stays as it was.
outtree_file *create_path(const std::wstring &path, bool replace, const outtree_identity &guard)
{
	const DWORD access = GENERIC_WRITE | FILE_WRITE_ATTRIBUTES;
	// Share mode 0 keeps others from opening the file for reading or writing until it is closed.
	HANDLE h = CreateFileW(path.c_str(), access, 0, nullptr, CREATE_NEW,
	                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE && replace &&
	    (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
		// Opened for attributes only and with full sharing, so the look at the old entry rarely
		// clashes with other users of it. The reparse flag makes the attributes and index those of
		// a link itself.
		HANDLE old = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
		                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
		                         OPEN_EXISTING,
		                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
		                         nullptr);
		if (old == INVALID_HANDLE_VALUE) {
			fail(GetLastError());
			return nullptr;
		}
		BY_HANDLE_FILE_INFORMATION info;
		BOOL got = GetFileInformationByHandle(old, &info);
		CloseHandle(old);
		if (!got) {
			fail(GetLastError());
			return nullptr;
		}
		// Only a real directory is refused. A junction or directory link has both attributes and
		// goes on to be removed as a link.
		if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
		    !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
			errno = EISDIR;
			return nullptr;
		}
		// The index arrives in two 32-bit halves and is joined as outtree_identity_of joins it,
		// otherwise the comparison with guard could not match.
		uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
		if (guard.known && guard.volume == info.dwVolumeSerialNumber && guard.file == index) {
			errno = EBUSY;
			return nullptr;
		}
		// DeleteFileW removes a link itself, never its target; a junction goes as a directory.
		BOOL gone = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
		                    ? RemoveDirectoryW(path.c_str())
		                    : DeleteFileW(path.c_str());
		if (!gone) {
			fail(GetLastError());
			return nullptr;
		}
		// CREATE_NEW again, so a name taken anew since the deletion gives EEXIST and is not
		// overwritten.
		h = CreateFileW(path.c_str(), access, 0, nullptr, CREATE_NEW,
		                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	}
	if (h == INVALID_HANDLE_VALUE) {
		fail(GetLastError());
		return nullptr;
	}
	outtree_file *f = new (std::nothrow) outtree_file{h, 0};
	if (!f) {
		CloseHandle(h);
		errno = ENOMEM;
	}
	return f;
}

}  // namespace

std::vector<std::string> outtree_arguments(int argc, char **argv)
{
	int n = 0;
	// Splits the process's own wide command line, so argv serves only as the fallback when this
	// fails.
	LPWSTR *wargv = CommandLineToArgvW(GetCommandLineW(), &n);
	if (!wargv)
		return std::vector<std::string>(argv, argv + argc);
	std::vector<std::string> args;
	for (int i = 0; i < n; i++)
		args.push_back(narrow(wargv[i]));
	// CommandLineToArgvW returns the pointers and strings as one block, so a single LocalFree
	// releases them all.
	LocalFree(wargv);
	return args;
}

std::string outtree_device_name(const std::string &utf8)
{
	// Goes through UTF-16 because there is no direct conversion between the two code pages.
	// Characters the ANSI page lacks are replaced, so such a name does not survive unchanged.
	std::wstring w = widen(utf8);
	return narrow(w.c_str(), CP_ACP);
}

bool outtree_backslash_separates()
{
	return true;
}

bool outtree_case_insensitive()
{
	return true;
}

size_t outtree_name_limit()
{
	return 255;  // UTF-16 units of one component
}

size_t outtree_name_length(const std::string &utf8)
{
	// Counts UTF-16 units, not characters: one outside the basic plane takes 4 bytes in UTF-8 and
	// counts as 2 here.
	return widen(utf8).size();
}

bool outtree_stderr_is_terminal()
{
	return _isatty(_fileno(stderr)) != 0;
}

outtree_identity outtree_identity_of(const std::string &path)
{
	// Access 0 is enough to query metadata. Without FILE_FLAG_OPEN_REPARSE_POINT links are
	// followed, so the identity is that of the target, and the backup flag lets directories be
	// opened too.
	HANDLE h = CreateFileW(widen(path).c_str(), 0,
	                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return {false, 0, 0};
	BY_HANDLE_FILE_INFORMATION info;
	BOOL got = GetFileInformationByHandle(h, &info);
	CloseHandle(h);
	if (!got)
		return {false, 0, 0};
	return {true, info.dwVolumeSerialNumber,
	        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool outtree_on_mounted_volume(const std::string &dir, const std::string &device)
{
	// \\.\X: is the volume of drive X:; a folder whose volume path is X:\ lies on it.
	std::wstring dev = widen(device);
	// Accepts exactly six characters, such as \\.\C:, with the drive letter at index 4 and the
	// colon at index 5. Any other device form counts as cannot tell.
	if (dev.size() != 6 || dev.compare(0, 4, L"\\\\.\\") != 0 || dev[5] != L':')
		return false;
	wchar_t full[MAX_PATH];
	if (!GetVolumePathNameW(widen(dir).c_str(), full, MAX_PATH))
		return false;
	// Drive letters compare without regard to case. The colon test rejects volume paths that do
	// not start with a drive letter, such as network shares.
	return towupper(full[0]) == towupper(dev[4]) && full[1] == L':';
}

outtree_dir *outtree_open_root(const std::string &path)
{
	std::wstring w = widen(path);
	DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
	if (!n) {
		fail(GetLastError());
		return nullptr;
	}
	std::wstring full(n, L'\0');
	n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
	full.resize(n);
	while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
		full.pop_back();
	std::wstring lf = long_form(full);
	if (!CreateDirectoryW(lf.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
		fail(GetLastError());
		return nullptr;
	}
	return open_dir(lf);
}

outtree_dir *outtree_make_dir(outtree_dir *parent, const std::string &name)
{
	std::wstring path = parent->path + L"\\" + widen(name);
	// An existing entry is no error yet: open_dir decides whether it is a plain directory or
	// something to refuse.
	if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
		fail(GetLastError());
		return nullptr;
	}
	return open_dir(path);
}

void outtree_close_dir(outtree_dir *dir)
{
	if (!dir)
		return;
	CloseHandle(dir->h);
	delete dir;
}

int outtree_dir_times(outtree_dir *dir, const outtree_times &times)
{
	return set_times(dir->h, times);
}

outtree_file *outtree_create(outtree_dir *parent, const std::string &name, bool replace,
                             const outtree_identity &guard)
{
	return create_path(parent->path + L"\\" + widen(name), replace, guard);
}

outtree_file *outtree_create_stream(outtree_dir *parent, const std::string &name,
                                    const std::string &stream, bool replace,
                                    const outtree_identity &guard)
{
	return create_path(parent->path + L"\\" + widen(name) + L":" + widen(stream), replace,
	                   guard);
}

int outtree_write(outtree_file *f, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n) {
		// WriteFile counts in 32 bits, so large buffers go out in pieces of at most 1 GiB: 2.5 GiB
		// takes two full pieces and one half.
		DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
		DWORD done = 0;
		if (!WriteFile(f->h, p, chunk, &done, nullptr))
			return fail(GetLastError());
		p += done;
		n -= done;
		f->pos += done;
	}
	return 0;
}

int outtree_skip(outtree_file *f, uint64_t n)
{
	// Bytes never written read back as zeros; with the sparse flag they take no space.
	if (f->pos == 0) {
		DWORD ret = 0;
		// The result is ignored on purpose: where the file system has no sparse files the move
		// below still works, and the gap merely takes up space.
		DeviceIoControl(f->h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ret, nullptr);
	}
	LARGE_INTEGER to;
	to.QuadPart = static_cast<LONGLONG>(f->pos + n);
	if (!SetFilePointerEx(f->h, to, nullptr, FILE_BEGIN))
		return fail(GetLastError());
	f->pos += n;
	return 0;
}

int outtree_finish(outtree_file *f, uint64_t size, const outtree_times &times)
{
	int rc = 0;
	LARGE_INTEGER to;
	to.QuadPart = static_cast<LONGLONG>(size);
	// SetEndOfFile cuts or extends at the current position, so the pointer is moved to size first.
	// This also gives a file that ends in a skip its full length.
	if (!SetFilePointerEx(f->h, to, nullptr, FILE_BEGIN) || !SetEndOfFile(f->h))
		rc = fail(GetLastError());
	if (rc == 0)
		rc = set_times(f->h, times);
	// errno is kept across CloseHandle and delete, so the caller sees the cause of the failed
	// step.
	int err = errno;
	CloseHandle(f->h);
	delete f;
	errno = err;
	return rc;
}

void outtree_abandon(outtree_file *f)
{
	if (!f)
		return;
	// The errno of the failure that led here outlives the clean-up.
	int err = errno;
	CloseHandle(f->h);
	delete f;
	errno = err;
}

int outtree_link(outtree_dir *from_dir, const std::string &from_name, outtree_dir *to_dir,
                 const std::string &to_name)
{
	std::wstring from = from_dir->path + L"\\" + widen(from_name);
	std::wstring to = to_dir->path + L"\\" + widen(to_name);
	// CreateHardLinkW takes the new name first and the existing one second, the reverse of this
	// function's parameters. It fails when the new name is already taken.
	if (!CreateHardLinkW(to.c_str(), from.c_str(), nullptr))
		return fail(GetLastError());
	return 0;
}
