// The scanner's kernel32 file services for POSIX: listing, on-disk sizes, full paths, renames,
// attributes, deletion; the volume of a path from the mount table (and from what tests registered,
// platform/posix_testing/).
// Handles of listings are their own objects, apart from the file handles of file.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "posix/registry.h"
#include "win32.h"

namespace posix_win32 {

// Guards both tables below. registered_bits and posix_win32_locate_volume hold it while they scan,
// and it is not recursive, so code running under it must not call either of them.
std::mutex registry_lock;
std::vector<registered_attributes> attribute_registry;
std::vector<registered_mount> mount_registry;

std::string real_path_of(const char *path)
{
	// With a null buffer realpath allocates the result, hence the free below. It fails for a path
	// that does not exist, and posix_win32_locate_volume hands the errno it leaves on to its own
	// caller.
	char *r = realpath(path, nullptr);
	if (!r)
		return std::string();
	std::string s(r);
	free(r);
	return s;
}

}  // namespace posix_win32

using namespace posix_win32;

namespace {

constexpr uint32_t FIND_MAGIC = 0x46696e64;

// Allocated by FindFirstFileExA, whose returned HANDLE is this pointer itself. It owns dir until
// FindClose closes it and deletes the object.
struct find_handle {
	uint32_t magic;
	DIR *dir;
	std::string directory;  // with a trailing slash
	std::string pattern;
};

BOOL fail(DWORD err)
{
	SetLastError(err);
	return FALSE;
}

DWORD registered_bits(const char *path)
{
	std::lock_guard<std::mutex> guard(registry_lock);
	if (attribute_registry.empty())
		return 0;
	// Comparing resolved paths lets a registration match through a link or a relative spelling.
	// The first matching entry wins.
	std::string real = real_path_of(path);
	for (const registered_attributes &r : attribute_registry)
		if (!real.empty() && r.real_path == real)
			return r.attributes;
	return 0;
}

// The compressed and encrypted bits of the file attribute flags, where the file system has them.
DWORD flag_bits(const char *path)
{
	DWORD bits = 0;
#if defined(STATX_ATTR_COMPRESSED) && defined(STATX_ATTR_ENCRYPTED)
	struct statx sx;
	if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &sx) == 0) {
		// The mask tells whether the file system reports the attribute at all; without that bit
		// the value bit means nothing.
		if ((sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (sx.stx_attributes & STATX_ATTR_COMPRESSED))
			bits |= FILE_ATTRIBUTE_COMPRESSED;
		if ((sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) && (sx.stx_attributes & STATX_ATTR_ENCRYPTED))
			bits |= FILE_ATTRIBUTE_ENCRYPTED;
	}
#endif
	// Registered bits are added to the real ones, so a registration can set a bit but not clear
	// one.
	return bits | registered_bits(path);
}

// For a link, st describes the target if it could be reached, so a link to a directory carries
// both the directory and the reparse point bit. NORMAL stands alone: it is returned when no other
// bit is set.
DWORD attributes_of(const char *path, const struct stat &st, bool link)
{
	DWORD a = 0;
	if (S_ISDIR(st.st_mode))
		a |= FILE_ATTRIBUTE_DIRECTORY;
	// The owner's write bit alone decides: mode 0464 counts as read-only although the group may
	// write.
	if (!(st.st_mode & S_IWUSR))
		a |= FILE_ATTRIBUTE_READONLY;
	if (link)
		a |= FILE_ATTRIBUTE_REPARSE_POINT;
	a |= flag_bits(path);
	return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Windows wildcards: '*' any run, '?' one character; "*.*" also matches names without a dot.
bool wildcard_match(const char *pattern, const char *name)
{
	if (strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0)
		return true;
	// On a mismatch the match returns to the latest '*' and lets it take one more character. "*ab"
	// against "aab": the star first takes nothing, 'b' fails on the second 'a', then the star
	// takes one 'a' and "ab" matches the rest.
	const char *star = nullptr, *resume = nullptr;
	while (*name) {
		if (*pattern == '?' || *pattern == *name) {
			pattern++;
			name++;
		} else if (*pattern == '*') {
			star = pattern++;
			resume = name;
		} else if (star) {
			pattern = star + 1;
			name = ++resume;
		} else {
			return false;
		}
	}
	// Stars left over match an empty run, so "a*" matches "a".
	while (*pattern == '*')
		pattern++;
	return *pattern == 0;
}

// Fills data with the next matching entry; false at the end of the directory.
bool next_entry(find_handle *fh, WIN32_FIND_DATAA *data)
{
	for (;;) {
		// readdir returns null both at the end and on an error, and the callers tell the two apart
		// by errno. It is cleared on each pass because a failed lstat or stat on an earlier entry
		// may have set it.
		errno = 0;
		struct dirent *de = readdir(fh->dir);
		if (!de)
			return false;
		size_t len = strlen(de->d_name);
		// A name that does not fit with its terminator is skipped, not cut, which keeps the copy
		// of len + 1 bytes below within cFileName.
		if (len >= sizeof(data->cFileName) || !wildcard_match(fh->pattern.c_str(), de->d_name))
			continue;
		std::string full = fh->directory + de->d_name;
		struct stat lst, st;
		// An entry can vanish between readdir and here; the listing then goes on without it.
		if (lstat(full.c_str(), &lst) != 0)
			continue;
		bool link = S_ISLNK(lst.st_mode);
		if (!link)
			st = lst;
		else if (stat(full.c_str(), &st) != 0)
			st = lst;  // a dangling link lists as what it is
		memset(data, 0, sizeof(*data));
		data->dwFileAttributes = attributes_of(full.c_str(), st, link);
		// Anything but a regular file reports size 0. The size is split in two halves: 5 GiB gives
		// high 1 and low 0x40000000.
		uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
		data->nFileSizeHigh = (DWORD)(size >> 32);
		data->nFileSizeLow = (DWORD)size;
		memcpy(data->cFileName, de->d_name, len + 1);
		return true;
	}
}

find_handle *find_get(HANDLE h)
{
	find_handle *fh = (find_handle *)h;
	if (!fh || h == INVALID_HANDLE_VALUE || fh->magic != FIND_MAGIC)
		return nullptr;
	return fh;
}

// The lexical absolute form of path: '.' and '..' resolved, repeated slashes dropped.
std::string full_path(const char *path)
{
	std::string in;
	if (path[0] != '/') {
		char *cwd = getcwd(nullptr, 0);
		if (!cwd)
			return std::string();
		in = cwd;
		free(cwd);
		in += '/';
	}
	in += path;
	// Works on the text alone, so the path need not exist and links are not followed.
	// "/a//b/../c/" leaves the parts a and c and becomes "/a/c/"; a ".." at the root is dropped.
	std::vector<std::string> parts;
	size_t i = 0;
	while (i < in.size()) {
		size_t j = in.find('/', i);
		if (j == std::string::npos)
			j = in.size();
		std::string part = in.substr(i, j - i);
		if (part == "..") {
			if (!parts.empty())
				parts.pop_back();
		} else if (!part.empty() && part != ".") {
			parts.push_back(part);
		}
		i = j + 1;
	}
	std::string out;
	for (const std::string &p : parts)
		out += "/" + p;
	// No parts left means the root. Otherwise a trailing slash in the input is kept.
	if (out.empty() || (!in.empty() && in.back() == '/' && out != "/"))
		out += "/";
	return out;
}

bool path_is_under(const std::string &path, const std::string &dir)
{
	if (dir == "/")
		return true;
	// The prefix must end at a component boundary: "/mnt/data/x" is under "/mnt/data",
	// "/mnt/data2" is not. The root is handled above because it already ends in the slash this
	// test looks for.
	return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

HANDLE WINAPI FindFirstFileExA(LPCSTR lpFileName, FINDEX_INFO_LEVELS, LPVOID lpFindFileData,
                               FINDEX_SEARCH_OPS, LPVOID, DWORD)
{
	if (!lpFileName || !lpFindFileData || !*lpFileName) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return INVALID_HANDLE_VALUE;
	}
	std::string name(lpFileName);
	// Wildcards work in the last component only; everything up to the last slash is opened as it
	// stands.
	size_t slash = name.rfind('/');
	std::string directory = slash == std::string::npos ? std::string("./") : name.substr(0, slash + 1);
	std::string pattern = slash == std::string::npos ? name : name.substr(slash + 1);
	DIR *d = opendir(directory.c_str());
	if (!d) {
		SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : posix_win32_error_from_errno(errno));
		return INVALID_HANDLE_VALUE;
	}
	find_handle *fh = new find_handle{FIND_MAGIC, d, directory, pattern};
	// The first match is fetched before the handle is given out, so a search without a match
	// returns no handle to close.
	if (!next_entry(fh, (WIN32_FIND_DATAA *)lpFindFileData)) {
		// Read errno before closedir can change it; zero means the directory ended without a
		// match.
		DWORD err = errno ? posix_win32_error_from_errno(errno) : ERROR_FILE_NOT_FOUND;
		closedir(d);
		delete fh;
		SetLastError(err);
		return INVALID_HANDLE_VALUE;
	}
	SetLastError(NO_ERROR);
	return fh;
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
	find_handle *fh = find_get(hFindFile);
	if (!fh || !lpFindFileData)
		return fail(fh ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
	if (!next_entry(fh, lpFindFileData))
		return fail(errno ? posix_win32_error_from_errno(errno) : ERROR_NO_MORE_FILES);
	return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
	find_handle *fh = find_get(hFindFile);
	if (!fh)
		return fail(ERROR_INVALID_HANDLE);
	closedir(fh->dir);
	fh->magic = 0;
	delete fh;
	return TRUE;
}

DWORD WINAPI GetCompressedFileSizeA(LPCSTR lpFileName, LPDWORD lpFileSizeHigh)
{
	struct stat st;
	if (!lpFileName || stat(lpFileName, &st) != 0) {
		SetLastError(lpFileName ? posix_win32_error_from_errno(errno) : ERROR_INVALID_PARAMETER);
		return INVALID_FILE_SIZE;
	}
	uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
	// st_blocks counts 512-byte units whatever the file system's block size. A 1 MiB file with 8
	// blocks reports 4096, while a 100-byte file with 8 blocks still reports 100.
	uint64_t allocated = (uint64_t)st.st_blocks * 512;
	// Fewer bytes allocated than the size means holes (or the file system's own compression).
	if ((flag_bits(lpFileName) & FILE_ATTRIBUTE_COMPRESSED) || allocated < size)
		size = allocated;
	if (lpFileSizeHigh)
		*lpFileSizeHigh = (DWORD)(size >> 32);
	// A valid low half can equal INVALID_FILE_SIZE; the cleared error lets the caller tell it from
	// a failure.
	SetLastError(NO_ERROR);
	return (DWORD)size;
}

DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart)
{
	if (!lpFileName || !*lpFileName) {
		SetLastError(ERROR_INVALID_NAME);
		return 0;
	}
	std::string full = full_path(lpFileName);
	if (full.empty()) {
		SetLastError(posix_win32_error_from_errno(errno));
		return 0;
	}
	// The size returned here counts the terminator, the one on success does not: "/a/c" gives 5
	// for a buffer of 4 and 4 for a buffer of 5.
	if (full.size() + 1 > nBufferLength || !lpBuffer)
		return (DWORD)(full.size() + 1);
	memcpy(lpBuffer, full.c_str(), full.size() + 1);
	if (lpFilePart) {
		// The file part points into the caller's buffer, and is null when the path ends in a
		// slash.
		char *last = strrchr(lpBuffer, '/');
		*lpFilePart = last && last[1] ? last + 1 : nullptr;
	}
	return (DWORD)full.size();
}

BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
	if (!lpExistingFileName || !lpNewFileName)
		return fail(ERROR_INVALID_PARAMETER);
	struct stat st;
	if (lstat(lpExistingFileName, &st) != 0)
		return fail(posix_win32_error_from_errno(errno));
	if (dwFlags & MOVEFILE_REPLACE_EXISTING) {
		struct stat dst;
		// rename asks for write permission on the directory, not on the file it replaces, so a
		// read-only target has to be refused here.
		if (lstat(lpNewFileName, &dst) == 0 && !S_ISDIR(dst.st_mode) && !(dst.st_mode & S_IWUSR))
			return fail(ERROR_ACCESS_DENIED);
		if (rename(lpExistingFileName, lpNewFileName) != 0)
			return fail(posix_win32_error_from_errno(errno));
		return TRUE;
	}
#ifdef RENAME_NOREPLACE
	if (renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE) == 0)
		return TRUE;
	// These two errors mean that the kernel or file system lacks the flag, and the link method
	// below takes over. Any other error is final.
	if (errno != EINVAL && errno != ENOSYS)
		return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : posix_win32_error_from_errno(errno));
#endif
	// A file system without the no-replace rename: a hard link fails on an existing name.
	if (S_ISDIR(st.st_mode) || link(lpExistingFileName, lpNewFileName) != 0)
		return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : posix_win32_error_from_errno(errno));
	// Until this succeeds the file has both names. If it fails the new name is removed again, with
	// the error saved first because that unlink may change errno.
	if (unlink(lpExistingFileName) != 0) {
		DWORD err = posix_win32_error_from_errno(errno);
		unlink(lpNewFileName);
		return fail(err);
	}
	return TRUE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName)
{
	struct stat lst, st;
	if (!lpFileName || lstat(lpFileName, &lst) != 0) {
		SetLastError(lpFileName ? posix_win32_error_from_errno(errno) : ERROR_INVALID_PARAMETER);
		return INVALID_FILE_ATTRIBUTES;
	}
	bool link = S_ISLNK(lst.st_mode);
	if (!link || stat(lpFileName, &st) != 0)
		st = lst;
	return attributes_of(lpFileName, st, link);
}

BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
	struct stat st;
	if (!lpFileName || stat(lpFileName, &st) != 0)
		return fail(lpFileName ? posix_win32_error_from_errno(errno) : ERROR_INVALID_PARAMETER);
	mode_t mode = st.st_mode & 07777;
	// Read-only is the one attribute stored. Setting it turns 0664 into 0444, and clearing it
	// gives 0644, since only the owner's write bit comes back.
	if (dwFileAttributes & FILE_ATTRIBUTE_READONLY)
		mode &= ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH);
	else
		mode |= S_IWUSR;
	if (mode != (st.st_mode & 07777) && chmod(lpFileName, mode) != 0)
		return fail(posix_win32_error_from_errno(errno));
	return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName)
{
	struct stat st;
	if (!lpFileName || lstat(lpFileName, &st) != 0)
		return fail(lpFileName ? posix_win32_error_from_errno(errno) : ERROR_INVALID_PARAMETER);
	// unlink would remove a read-only file, so it is refused here. A link is deleted itself,
	// whatever its target's mode.
	if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)))
		return fail(ERROR_ACCESS_DENIED);
	if (unlink(lpFileName) != 0)
		return fail(posix_win32_error_from_errno(errno));
	return TRUE;
}

BOOL posix_win32_flush_directory(LPCSTR dir)
{
	int fd = dir ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
	if (fd < 0)
		return fail(dir ? posix_win32_error_from_errno(errno) : ERROR_INVALID_PARAMETER);
	// Syncing the directory makes changes to its names, such as a rename, durable; syncing a file
	// does not promise that.
	int r = fsync(fd);
	int err = errno;
	close(fd);
	if (r != 0)
		return fail(posix_win32_error_from_errno(err));
	return TRUE;
}

bool posix_win32_locate_volume(const char *path, std::string &device, std::string &inner)
{
	// Mount points are compared as text, so links in path must be resolved first. On failure
	// device and inner stay untouched and errno holds the reason.
	std::string real = path ? real_path_of(path) : std::string();
	if (real.empty()) {
		if (!path)
			errno = EINVAL;
		return false;
	}
	std::string best_dir, best_device;
	bool found = false;
	{
		std::lock_guard<std::mutex> guard(registry_lock);
		for (const registered_mount &m : mount_registry)
			if (path_is_under(real, m.real_dir) && (!found || m.real_dir.size() > best_dir.size())) {
				best_dir = m.real_dir;
				best_device = m.device;
				found = true;
			}
	}
	FILE *table = setmntent("/proc/self/mounts", "r");
	// An unreadable mount table is an error only if no registration matched.
	if (!table && !found)
		return false;
	if (table) {
		struct mntent entry;
		char buf[4096];
		while (getmntent_r(table, &entry, buf, sizeof(buf))) {
			std::string dir = entry.mnt_dir;
			// Strictly longer only: a registration wins over a real mount at the same point.
			if (path_is_under(real, dir) && (!found || dir.size() > best_dir.size())) {
				best_dir = dir;
				best_device = entry.mnt_fsname;
				found = true;
			}
		}
		endmntent(table);
	}
	if (!found) {
		errno = ENOENT;
		return false;
	}
	device = best_device;
	// "/mnt/data/a" on a volume mounted at "/mnt/data" gives "/a", and the mount point itself
	// gives "/". Under the root the path is kept whole, because cutting one character would lose
	// its leading slash.
	inner = best_dir == "/" ? real : real.substr(best_dir.size());
	if (inner.empty())
		inner = "/";
	return true;
}
