// korvel-tree's host services: creating its output tree and the little else that differs by
// target (wide arguments, the terminal, the host's name rules). Names given here are UTF-8 and
// already made safe by the caller; every creation is relative to a parent directory handle,
// never follows a link that stands in the tree, and never replaces anything unless asked.
// outtree_posix.cpp and outtree_win32.cpp implement it; CMake picks one.
#ifndef KORVEL_PLATFORM_OUTTREE_H
#define KORVEL_PLATFORM_OUTTREE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct outtree_dir;
struct outtree_file;

// NTFS times (100 ns units since 1601); 0 leaves that time as the host sets it.
struct outtree_times {
	int64_t creation;
	int64_t modification;
	int64_t access;
};

// Who a file is: the device and inode number on POSIX, the volume serial number and file index
// on Windows. known is false when the host could not tell (a Windows device name).
struct outtree_identity {
	bool known;
	uint64_t volume;
	uint64_t file;
};

// The program's arguments as UTF-8: the wide command line on Windows (whatever the ANSI code
// page), argv as given elsewhere.
std::vector<std::string> outtree_arguments(int argc, char **argv);
// A UTF-8 argument in the form the library's device names take (the ANSI code page on Windows).
std::string outtree_device_name(const std::string &utf8);
// Whether PATH arguments also split at '\' (Windows).
bool outtree_backslash_separates();
// Whether the host compares names ignoring case, so names differing only in case collide.
bool outtree_case_insensitive();
// The longest name component the host holds, in bytes of UTF-8 (POSIX) or UTF-16 units (Windows).
size_t outtree_name_limit();
// The length of a UTF-8 name in the host's units of outtree_name_limit.
size_t outtree_name_length(const std::string &utf8);
// Whether standard error is a terminal (the progress line is drawn only there).
bool outtree_stderr_is_terminal();

// The identity of the file or device at path (followed); known false when it cannot be had.
outtree_identity outtree_identity_of(const std::string &path);
// Whether the directory at path lies on the volume at device, as the host has it mounted (below
// its mount point on POSIX, on its drive or volume on Windows). false when it cannot tell.
bool outtree_on_mounted_volume(const std::string &dir, const std::string &device);

// Opens DESTDIR, creating it (one level) when missing. NULL with errno.
outtree_dir *outtree_open_root(const std::string &path);
// Creates directory name in parent, or opens the directory already there; a link or anything
// else standing there is refused (ELOOP or ENOTDIR). NULL with errno.
outtree_dir *outtree_make_dir(outtree_dir *parent, const std::string &name);
void outtree_close_dir(outtree_dir *dir);
// Sets a directory's times. 0, or -1 with errno.
int outtree_dir_times(outtree_dir *dir, const outtree_times &times);

// Creates file name in parent, exclusively and without following a link standing there. With
// replace, an existing non-directory there is removed first (a link itself, never its target),
// unless it is the file `guard` names (EBUSY). NULL with errno (EEXIST without replace).
outtree_file *outtree_create(outtree_dir *parent, const std::string &name, bool replace,
                             const outtree_identity &guard);
// The named stream `stream` of the file name in parent, created as outtree_create does: a real
// stream on Windows (the file must exist), the file "name:stream" beside it elsewhere (the
// caller escapes ':' in plain names so the two cannot collide).
outtree_file *outtree_create_stream(outtree_dir *parent, const std::string &name,
                                    const std::string &stream, bool replace,
                                    const outtree_identity &guard);
// Writes n bytes at the file's position. 0, or -1 with errno.
int outtree_write(outtree_file *f, const void *buf, size_t n);
// Moves the position n bytes on, leaving a hole where the host file system makes one (zeros
// are written where it does not). 0, or -1 with errno.
int outtree_skip(outtree_file *f, uint64_t n);
// Sets the length to size (the tail after a skip), the times, and closes the file. 0, or -1
// with errno; the file is closed either way.
int outtree_finish(outtree_file *f, uint64_t size, const outtree_times &times);
// Closes a file given up on.
void outtree_abandon(outtree_file *f);
// Makes name in to_dir another name of from_name in from_dir (a hard link; never replacing).
// 0, or -1 with errno where the host refuses it; the caller then copies.
int outtree_link(outtree_dir *from_dir, const std::string &from_name, outtree_dir *to_dir,
                 const std::string &to_name);

#endif
