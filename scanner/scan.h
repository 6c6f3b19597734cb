// dashmire's working part: the directory walk, the two damage tests, the report in "00check.log"
// and on the console, and the rescue of a damaged compressed file through korvel.
#ifndef DASHMIRE_SCAN_H
#define DASHMIRE_SCAN_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ntfs/logging.h"
#include "scanhost.h"
#include "win32.h"

// The option flags; only the low byte is used.
constexpr uint32_t SCAN_ALL = 0x01;          // every file, not only compressed and encrypted ones
constexpr uint32_t SCAN_REPORT_DIRS = 0x02;  // report compressed directories
constexpr uint32_t SCAN_EXACT = 0x04;        // exact mode of the repeated-data test
constexpr uint32_t SCAN_FORCE = 0x08;        // overwrite an existing rescue or backup file
constexpr uint32_t SCAN_NO_BACKUP = 0x10;    // delete the backup after a swap
constexpr uint32_t SCAN_RESCUE = 0x20;       // rescue damaged compressed files
constexpr uint32_t SCAN_SWAP = 0x40;         // swap the rescued file for the original

constexpr const char *SCAN_LOG_NAME = "00check.log";

// The host's directory separator (scanhost.h).
inline const char &SCAN_PATH_SEPARATOR = SCANHOST_PATH_SEPARATOR;

// The rescue lines a kept rescue adds to the report: each says what is now on disk.
enum rescue_report {
	RESCUE_REPORT_NONE,           // nothing kept
	RESCUE_REPORT_CREATE,         // "# create P.rsq"
	RESCUE_REPORT_RECOVER,        // "# recover P" (swapped, backup deleted)
	RESCUE_REPORT_RENAME_RECOVER, // "# rename original file to P.bak" and "# recover P"
	RESCUE_REPORT_RENAME_CREATE,  // the original under P.bak and the copy under P.rsq
};

// Walks the tree under path depth first, examining files and reporting to log.
void scan_directory(const char *path, FILE *log, uint32_t flags);

// Tests one file of size size_high:size_low, reports it and rescues it when asked and when
// compressed is set. Returns the file's status (0 to 3), or -1 when its on-disk size could not
// be read.
int check_file(const char *path, DWORD size_low, DWORD size_high, FILE *log, uint32_t flags,
               bool compressed);

// 1 when the length bytes from start look like repeated data, else 0; *repcode gets the byte
// compared against. A region of length 0, or one that runs past the end of the file, is 0.
int check_repeated_tail(const char *path, int64_t start, int64_t length, int *repcode, FILE *log,
                        uint32_t flags);

// 1 when a rescued copy was kept, 0 when it was identical or unusable and was removed, -1 when
// the rescue file could not be prepared or the swap could not start. *report (may be null) gets
// the rescue lines that describe what was left on disk.
int rescue_file(const char *path, uint32_t flags, rescue_report *report = nullptr);

// Creates the empty rescue file with compression turned off: 0, or -1 (nothing left behind).
int create_rescue_file(const char *path, bool overwrite);

// 0 identical, 1 same length but different, -1 when either cannot be opened or the lengths differ.
int compare_files(const char *a, const char *b);

void show_progress(const char *path);
void console_report(const char *format, ...) NTFS_PRINTF(1, 2);

// The way korvel is started for one rescue: its argument vector (korvel, -o, the rescue file, the
// device, the path inside it). The Windows host makes the command line of it.
struct korvel_command {
	std::vector<std::string> argv;
};

// The Windows command line for full path full and rescue file rsq, whatever the target; false
// without a drive letter and colon at the start of full.
bool korvel_command_line(const char *full, const char *rsq, std::string &line);

// Builds the command for full path full and rescue file rsq; false when the path gives nothing
// the tool can use (no volume found: on Windows, no drive letter and colon).
bool build_korvel_command(const char *full, const char *rsq, korvel_command &cmd);

// The services the scanner calls, one pointer each, so that tests can put failing or recording
// versions in place. Every member starts as the real service.
struct scan_services {
	decltype(&::FindFirstFileExA) FindFirstFileExA;
	decltype(&::FindNextFileA) FindNextFileA;
	decltype(&::FindClose) FindClose;
	decltype(&::GetCompressedFileSizeA) GetCompressedFileSizeA;
	decltype(&::GetFullPathNameA) GetFullPathNameA;
	decltype(&::MoveFileExA) MoveFileExA;
	decltype(&::GetFileAttributesA) GetFileAttributesA;
	decltype(&::SetFileAttributesA) SetFileAttributesA;
	decltype(&::DeleteFileA) DeleteFileA;
	decltype(&::CreateFileA) CreateFileA;
	decltype(&::DeviceIoControl) DeviceIoControl;
	decltype(&::FlushFileBuffers) FlushFileBuffers;
	decltype(&::CloseHandle) CloseHandle;
	decltype(&::GetLastError) GetLastError;
	decltype(&::SetLastError) SetLastError;
	// Makes the directory entries of dir durable: TRUE or FALSE (scanhost_flush_directory).
	BOOL (*flush_directory)(const char *dir);
	// Starts korvel and waits for it: its exit status, or -1 when it could not be started.
	int (*run_korvel)(const korvel_command &cmd);
	// Whether standard output is a terminal.
	bool (*stdout_is_terminal)(void);
};

extern scan_services scan_sys;
// The real services, for tests to restore.
extern const scan_services scan_sys_default;

#endif
