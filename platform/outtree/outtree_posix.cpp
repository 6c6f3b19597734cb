// The output tree on POSIX hosts: directory file descriptors, openat with O_NOFOLLOW and
// O_EXCL, holes by seeking, times through futimens.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "outtree.h"

// Builds a tree of directories and files from descriptors, so that below the root a name is
// resolved against its already opened parent and not through a path from the top.
// outtree_open_root yields the first directory, which is then passed to outtree_make_dir and the
// create calls. A new file takes writes and skips in order, with pos following the descriptor's
// offset, and ends in outtree_finish or outtree_abandon, both of which free it. Failures come back
// as null or -1 with the cause in errno.
struct outtree_dir {
	int fd;
};

struct outtree_file {
	int fd;
	// Offset of the next write; outtree_write and outtree_skip keep it in step with the
	// descriptor, so a skip can seek to an absolute position.
	uint64_t pos;
};

std::vector<std::string> outtree_arguments(int argc, char **argv)
{
	return std::vector<std::string>(argv, argv + argc);
}

std::string outtree_device_name(const std::string &utf8)
{
	return utf8;
}

bool outtree_backslash_separates()
{
	return false;
}

bool outtree_case_insensitive()
{
	return false;
}

size_t outtree_name_limit()
{
	return 255;  // NAME_MAX of the file systems Linux writes to
}

size_t outtree_name_length(const std::string &utf8)
{
	return utf8.size();
}

bool outtree_stderr_is_terminal()
{
	return isatty(STDERR_FILENO) == 1;
}

outtree_identity outtree_identity_of(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return {false, 0, 0};
	return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool outtree_on_mounted_volume(const std::string &dir, const std::string &device)
{
	struct stat d, v;
	if (stat(dir.c_str(), &d) != 0 || stat(device.c_str(), &v) != 0)
		return false;
	// A mounted block device is the st_dev of every file below its mount point.
	return S_ISBLK(v.st_mode) && v.st_rdev == d.st_dev;
}

// Takes ownership of fd: when the object cannot be allocated the descriptor is closed here, so
// callers have nothing left to release.
static outtree_dir *dir_from_fd(int fd)
{
	outtree_dir *d = new (std::nothrow) outtree_dir{fd};
	if (!d) {
		close(fd);
		errno = ENOMEM;
	}
	return d;
}

outtree_dir *outtree_open_root(const std::string &path)
{
	// EEXIST passes because the directory may already be there; if something other than a
	// directory has the name, the O_DIRECTORY open below refuses it.
	if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
		return nullptr;
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	return dir_from_fd(fd);
}

outtree_dir *outtree_make_dir(outtree_dir *parent, const std::string &name)
{
	if (mkdirat(parent->fd, name.c_str(), 0777) != 0 && errno != EEXIST)
		return nullptr;
	// O_NOFOLLOW: a link planted under this name is refused, not entered.
	int fd = openat(parent->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	return dir_from_fd(fd);
}

void outtree_close_dir(outtree_dir *dir)
{
	if (!dir)
		return;
	close(dir->fd);
	delete dir;
}

static void to_timespec(int64_t ntfs, struct timespec *ts)
{
	// 100 ns units since 1601 to seconds since 1970.
	constexpr int64_t EPOCH_DIFF = 116444736000000000LL;
	if (!ntfs) {
		ts->tv_sec = 0;
		// UTIME_OMIT makes futimens leave this time alone, whatever tv_sec holds.
		ts->tv_nsec = UTIME_OMIT;
		return;
	}
	int64_t t = ntfs - EPOCH_DIFF;
	int64_t sec = t / 10000000;
	int64_t rem = t % 10000000;
	// Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
	// tv_nsec must not hold. One unit before the epoch gives t = -1, sec = 0, rem = -1, corrected
	// to sec = -1 and rem = 9999999, that is 999999900 ns.
	if (rem < 0) {
		rem += 10000000;
		sec--;
	}
	ts->tv_sec = static_cast<time_t>(sec);
	ts->tv_nsec = static_cast<long>(rem * 100);
}

static int set_times(int fd, const outtree_times &times)
{
	// futimens takes the access time first and the modification time second; it has no place for a
	// creation time, so that one is not applied.
	struct timespec ts[2];
	to_timespec(times.access, &ts[0]);
	to_timespec(times.modification, &ts[1]);
	return futimens(fd, ts);
}

int outtree_dir_times(outtree_dir *dir, const outtree_times &times)
{
	return set_times(dir->fd, times);
}

static outtree_file *create_at(int dirfd, const std::string &name, bool replace,
                               const outtree_identity &guard)
{
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	int fd = openat(dirfd, name.c_str(), flags, 0666);
	if (fd < 0 && errno == EEXIST && replace) {
		struct stat st;
		if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
			return nullptr;
		if (S_ISDIR(st.st_mode)) {
			errno = EISDIR;
			return nullptr;
		}
		// Device and inode are compared, not names, so another hard link to the guarded file is
		// also refused, before anything is removed.
		if (guard.known && static_cast<uint64_t>(st.st_dev) == guard.volume &&
		    static_cast<uint64_t>(st.st_ino) == guard.file) {
			errno = EBUSY;
			return nullptr;
		}
		// unlinkat removes a link itself, never what it points to.
		if (unlinkat(dirfd, name.c_str(), 0) != 0)
			return nullptr;
		// Still exclusive: if the name reappears after the unlink, this fails with EEXIST and does
		// not open what stands there.
		fd = openat(dirfd, name.c_str(), flags, 0666);
	}
	if (fd < 0)
		return nullptr;
	outtree_file *f = new (std::nothrow) outtree_file{fd, 0};
	if (!f) {
		close(fd);
		errno = ENOMEM;
	}
	return f;
}

outtree_file *outtree_create(outtree_dir *parent, const std::string &name, bool replace,
                             const outtree_identity &guard)
{
	return create_at(parent->fd, name, replace, guard);
}

outtree_file *outtree_create_stream(outtree_dir *parent, const std::string &name,
                                    const std::string &stream, bool replace,
                                    const outtree_identity &guard)
{
	return create_at(parent->fd, name + ":" + stream, replace, guard);
}

int outtree_write(outtree_file *f, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n) {
		// write may take fewer bytes than asked, so pointer, count and pos advance by what it
		// took; an interrupted call is simply repeated.
		ssize_t w = write(f->fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		p += w;
		n -= static_cast<size_t>(w);
		f->pos += static_cast<uint64_t>(w);
	}
	return 0;
}

int outtree_skip(outtree_file *f, uint64_t n)
{
	// Seeking past the end does not lengthen the file; a skip with no write after it shows only
	// once outtree_finish sets the length.
	if (lseek(f->fd, static_cast<off_t>(f->pos + n), SEEK_SET) < 0)
		return -1;
	f->pos += n;
	return 0;
}

int outtree_finish(outtree_file *f, uint64_t size, const outtree_times &times)
{
	int rc = 0;
	// The length is set before the times because ftruncate can itself change the modification
	// time.
	if (ftruncate(f->fd, static_cast<off_t>(size)) != 0)
		rc = -1;
	if (rc == 0 && set_times(f->fd, times) != 0)
		rc = -1;
	// errno is saved before close and delete can disturb it; a close error replaces it only when
	// no earlier step failed.
	int err = errno;
	if (close(f->fd) != 0 && rc == 0) {
		rc = -1;
		err = errno;
	}
	delete f;
	errno = err;
	return rc;
}

void outtree_abandon(outtree_file *f)
{
	if (!f)
		return;
	// Keeps errno, so the caller can still report the failure that made it give up.
	int err = errno;
	close(f->fd);
	delete f;
	errno = err;
}

int outtree_link(outtree_dir *from_dir, const std::string &from_name, outtree_dir *to_dir,
                 const std::string &to_name)
{
	// No AT_SYMLINK_FOLLOW: a link planted in place of the first name is linked as itself.
	return linkat(from_dir->fd, from_name.c_str(), to_dir->fd, to_name.c_str(), 0);
}
