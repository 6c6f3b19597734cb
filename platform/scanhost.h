// The scanner's target services beyond the Windows file services of win32.h: what Windows and
// POSIX do differently (starting korvel, flushing a directory, finding a path's volume, the log
// file, seeking, the terminal test, the path separator). One implementation per target,
// scanhost/scanhost_win32.cpp or scanhost/scanhost_posix.cpp, picked by CMake; the command-line
// and drive-letter rules in scanhost/scanhost_common.cpp hold on both, so tests see them anywhere.
#ifndef PLATFORM_SCANHOST_H
#define PLATFORM_SCANHOST_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "win32.h"

// The directory separator of host paths: the backslash on Windows; on POSIX the slash (names
// there may hold backslashes).
extern const char SCANHOST_PATH_SEPARATOR;

// Opens the log file name for writing in text mode (each "\n" a CR LF on Windows, LF alone on
// POSIX), not inherited by child processes: korvel has no business with it. NULL with errno.
FILE *scanhost_open_log(const char *name);

// Positions a stdio stream at a 64-bit offset: 0, or -1.
int scanhost_seek(FILE *f, int64_t offset);

// Whether standard output is a terminal.
bool scanhost_stdout_is_terminal(void);

// Makes the directory entries of dir durable: TRUE or FALSE. On Windows nothing is to be done
// (NTFS logs its directory changes itself, and flushing a directory handle would need backup
// semantics and write access to the directory): TRUE.
BOOL scanhost_flush_directory(const char *dir);

// The device korvel is to read for the file at full path full, and the file's path on that
// volume (from "/"). false when there is none: on Windows a path without a drive letter and
// colon at its start (a network path), on POSIX a path on no volume of the mount table.
bool scanhost_locate_volume(const char *full, std::string &device, std::string &inner);

// Starts korvel with the argument vector argv (argv[0] is "korvel") and waits for it, without
// a command interpreter (it would expand metacharacters of a file name): its exit status, or -1
// when it could not be started. Windows runs korvel.exe from the current directory or the search
// path with the command line scanhost_command_line(argv) and inherited handles; POSIX runs
// ./korvel when it is an executable file, else korvel from the search path.
int scanhost_run_korvel(const std::vector<std::string> &argv);

// The Windows command line of argv: korvel, its options (from "-") and the device name (from
// "\\.\") bare, every other argument (a file name) in double quotes, separated by blanks.
std::string scanhost_command_line(const std::vector<std::string> &argv);

// The Windows rule of scanhost_locate_volume: device "\\.\X:" for the drive letter X of full,
// inner the rest of full after "X:" with every backslash made a slash. false without a drive
// letter and colon at the start.
bool scanhost_drive_volume(const char *full, std::string &device, std::string &inner);

#endif
