// The directory walk, the two damage tests (a tail of repeated bytes; an on-disk size larger
// than the file's own) and the report lines in the log file and on the console. The rescue
// itself is in rescue.cpp.
#include <cstdarg>
#include <cstring>
#include <string>

#include "scan.h"

namespace {

constexpr uint64_t BLOCK_UNIT = 4096;      // both size tests count in 4096-byte blocks
constexpr uint64_t TAIL_THRESHOLD = 3072;  // a shorter tail of a normal-sized file is good
constexpr int64_t NORMAL_TAIL = 512;
constexpr int MARKER_BYTE = 0xDF;          // what exact mode looks for

const char *const STATUS_TEXT[4] = {
	"Good",
	"Repeated data",
	"Larger than normal",
	"Repeated data and Larger than normal",
};

std::string join_path(const char *dir, const char *sep, const char *name)
{
	std::string s(dir);
	s += sep;
	s += name;
	return s;
}

bool is_dot_entry(const char *name)
{
	return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

void log_line(FILE *log, const char *format, const char *path)
{
	fprintf(log, format, path);
	fflush(log);
}

// The rescue lines of a report, for path p (the path of the walk).
std::string rescue_lines(rescue_report report, const char *p)
{
	std::string rsq = std::string("# create ") + p + ".rsq\n";
	std::string rename = std::string("# rename original file to ") + p + ".bak\n";
	std::string recover = std::string("# recover ") + p + "\n";
	switch (report) {
	case RESCUE_REPORT_CREATE:
		return rsq;
	case RESCUE_REPORT_RECOVER:
		return recover;
	case RESCUE_REPORT_RENAME_RECOVER:
		return rename + recover;
	case RESCUE_REPORT_RENAME_CREATE:
		return rename + rsq;
	case RESCUE_REPORT_NONE:
		break;
	}
	return std::string();
}

}  // namespace

void show_progress(const char *path)
{
	// Off a terminal the carriage return overwrites nothing: one line per file would only
	// flood a redirected output.
	if (!scan_sys.stdout_is_terminal())
		return;
	printf("Scanning %-69.69s \r", path);
	fflush(stdout);
}

void console_report(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	putchar('\n');
	vprintf(format, ap);
	va_end(ap);
}

void scan_directory(const char *path, FILE *log, uint32_t flags)
{
	size_t len = strlen(path);
	const char *sep = "";
	if (len == 0 || path[len - 1] != SCAN_PATH_SEPARATOR)
		sep = SCAN_PATH_SEPARATOR == '\\' ? "\\" : "/";
	std::string pattern = std::string(path) + sep + "*.*";
	WIN32_FIND_DATAA fd;
	HANDLE h = scan_sys.FindFirstFileExA(pattern.c_str(), FindExInfoStandard, &fd,
	                                     FindExSearchNameMatch, nullptr, 0);
	if (h == INVALID_HANDLE_VALUE)
		return;
	do {
		fd.cFileName[sizeof(fd.cFileName) - 1] = '\0';
		DWORD attr = fd.dwFileAttributes;
		if (attr & FILE_ATTRIBUTE_DIRECTORY) {
			if (is_dot_entry(fd.cFileName))
				continue;
			std::string sub = join_path(path, sep, fd.cFileName);
			// A link or junction may lead back up the tree (a walk without end) or onto
			// another volume, which the rescue would look for on this one.
			if (attr & FILE_ATTRIBUTE_REPARSE_POINT)
				continue;
			if ((attr & FILE_ATTRIBUTE_COMPRESSED) && (flags & SCAN_REPORT_DIRS)) {
				log_line(log, "# Info: Compression directory: %s\n", sub.c_str());
				console_report("# Info: Compression directory: %s\n", sub.c_str());
				fflush(stdout);
			}
			scan_directory(sub.c_str(), log, flags);
		} else if ((flags & SCAN_ALL) || (attr & (FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED))) {
			std::string file = join_path(path, sep, fd.cFileName);
			show_progress(file.c_str());
			check_file(file.c_str(), fd.nFileSizeLow, fd.nFileSizeHigh, log, flags,
			           (attr & FILE_ATTRIBUTE_COMPRESSED) != 0);
		}
	} while (scan_sys.FindNextFileA(h, &fd));
	scan_sys.FindClose(h);
}

// Sizes are 64-bit throughout: a file of 2 GiB or more is tested and reported like any other.
int check_file(const char *path, DWORD size_low, DWORD size_high, FILE *log, uint32_t flags,
               bool compressed)
{
	uint64_t size = ((uint64_t)size_high << 32) | size_low;
	uint64_t size_blocks = size / BLOCK_UNIT;

	DWORD disk_high = 0;
	scan_sys.SetLastError(NO_ERROR);
	DWORD disk_low = scan_sys.GetCompressedFileSizeA(path, &disk_high);
	// A low word of all ones is also a valid size (4 GiB - 1): only the last error tells.
	if (disk_low == INVALID_FILE_SIZE && scan_sys.GetLastError() != NO_ERROR) {
		log_line(log, "# GetCFS failed: %s\n", path);
		return -1;
	}
	uint64_t disk = ((uint64_t)disk_high << 32) | disk_low;
	uint64_t disk_blocks = disk / BLOCK_UNIT;

	int status = size_blocks < disk_blocks ? 2 : 0;
	uint64_t tail = size % BLOCK_UNIT;
	if (status == 0 && tail <= TAIL_THRESHOLD)
		return 0;

	int64_t region;
	if (flags & SCAN_EXACT)
		region = tail ? (int64_t)tail : (int64_t)BLOCK_UNIT;
	else
		region = NORMAL_TAIL;
	if (size < (uint64_t)region)
		region = (int64_t)size;
	int repcode = 0;
	status += check_repeated_tail(path, (int64_t)(size - (uint64_t)region), region, &repcode, log, flags);

	// Off a terminal there is no progress line: the console names the file itself, or its
	// report lines (and a rescue's) could not be matched to it.
	if (status != 0 && !scan_sys.stdout_is_terminal())
		printf("%s\n", path);

	int rescued = 0;
	rescue_report report = RESCUE_REPORT_NONE;
	if ((flags & SCAN_RESCUE) && compressed && status != 0)
		rescued = rescue_file(path, flags, &report);
	if (status == 0)
		return 0;

	char line[160];
	snprintf(line, sizeof(line), "# size=%X%08X compressed=%X%08X status=[%s]",
	         (unsigned)size_high, (unsigned)size_low, (unsigned)disk_high, (unsigned)disk_low,
	         STATUS_TEXT[status]);
	std::string text = line;
	if (status & 1) {
		snprintf(line, sizeof(line), " repcode=%02X \n", (unsigned)repcode);
		text += line;
	} else {
		text += "\n";
	}
	if (rescued == 1)
		text += rescue_lines(report, path);

	fprintf(log, "%s\n%s", path, text.c_str());
	fflush(log);
	console_report("%s\n", text.c_str());
	fflush(stdout);
	return status;
}

int check_repeated_tail(const char *path, int64_t start, int64_t length, int *repcode, FILE *log,
                        uint32_t flags)
{
	FILE *f = fopen(path, "rb");
	if (!f) {
		log_line(log, "# OpenErr: %s\n", path);
		return 0;
	}
	int result = 0;
	bool exact = (flags & SCAN_EXACT) && !(flags & SCAN_RESCUE);
	// An empty region shows nothing repeated; a byte missing past the end (the file shrank
	// since it was listed) shows nothing either.
	if (length <= 0 || start < 0) {
		result = 0;
	} else if (exact) {
		*repcode = MARKER_BYTE;
		bool continues = false;
		if (start > 0) {
			int before = scanhost_seek(f, start - 1) == 0 ? fgetc(f) : EOF;
			continues = before == MARKER_BYTE || before == EOF;
		}
		if (!continues && scanhost_seek(f, start) == 0) {
			int64_t i = 0;
			while (i < length && fgetc(f) == MARKER_BYTE)
				i++;
			result = i == length;
		}
	} else if (scanhost_seek(f, start) == 0) {
		int first = fgetc(f);
		if (first != EOF) {
			*repcode = first;
			int64_t i = 1;
			// A tail of zero bytes is not repeated data.
			if (first != 0) {
				while (i < length && fgetc(f) == first)
					i++;
				result = i == length;
			}
		}
	}
	fclose(f);
	return result;
}
