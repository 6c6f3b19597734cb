// The rescue of a damaged compressed file: the empty uncompressed rescue file, korvel reading
// the file from the raw volume into it, the comparison, and the swap. The original is renamed
// or deleted only after the copy differs from it and every step before has succeeded.
#include <cstring>
#include <memory>
#include <string>

#include "scan.h"

namespace {

constexpr size_t COMPARE_BLOCK = 65536;

struct file_closer {
	void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The directory part of a full path, as the directory flush needs it.
std::string directory_of(const std::string &full)
{
	size_t sep = full.find_last_of(SCAN_PATH_SEPARATOR == '\\' ? "\\/" : "/");
	if (sep == std::string::npos)
		return ".";
	if (sep == 0 || (sep == 2 && full[1] == ':'))
		return full.substr(0, sep + 1);
	return full.substr(0, sep);
}

// Copies the attributes of from onto to; skipped (false) when they cannot be read.
bool copy_attributes(const char *from, const char *to)
{
	DWORD a = scan_sys.GetFileAttributesA(from);
	if (a == INVALID_FILE_ATTRIBUTES)
		return false;
	return scan_sys.SetFileAttributesA(to, a) != FALSE;
}

// Puts the contents of path on disk before it is renamed over anything.
bool flush_file(const char *path)
{
	HANDLE h = scan_sys.CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
	                                FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool ok = scan_sys.FlushFileBuffers(h) != FALSE;
	scan_sys.CloseHandle(h);
	return ok;
}

void report_create_failure(const std::string &rsq)
{
	printf("# Failed to create %s", rsq.c_str());
	fflush(stdout);
}

}  // namespace

namespace {

std::vector<std::string> korvel_argv(const char *rsq, const std::string &device,
                                     const std::string &inner)
{
	return {"korvel", "-o", rsq, device, inner};
}

}  // namespace

bool korvel_command_line(const char *full, const char *rsq, std::string &line)
{
	std::string device, inner;
	if (!scanhost_drive_volume(full, device, inner))
		return false;
	line = scanhost_command_line(korvel_argv(rsq, device, inner));
	return true;
}

bool build_korvel_command(const char *full, const char *rsq, korvel_command &cmd)
{
	std::string device, inner;
	if (!scanhost_locate_volume(full, device, inner))
		return false;
	cmd.argv = korvel_argv(rsq, device, inner);
	return true;
}

int create_rescue_file(const char *path, bool overwrite)
{
	// Overwriting removes the old name and creates a new file, instead of opening what stands
	// there: a link planted under that name would otherwise have its target truncated.
	if (overwrite)
		scan_sys.DeleteFileA(path);
	HANDLE h = scan_sys.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
	                                CREATE_NEW, FILE_ATTRIBUTE_ARCHIVE, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return -1;
	// Stored uncompressed even in a compressed directory.
	WORD format = COMPRESSION_FORMAT_NONE;
	DWORD returned = 0;
	BOOL ok = scan_sys.DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr,
	                                   0, &returned, nullptr);
	scan_sys.CloseHandle(h);
	if (!ok) {
		// Left behind, the empty file would block every later rescue of this file without -f.
		scan_sys.DeleteFileA(path);
		return -1;
	}
	return 0;
}

int compare_files(const char *a, const char *b)
{
	file_ptr fa(fopen(a, "rb"));
	if (!fa)
		return -1;
	file_ptr fb(fopen(b, "rb"));
	if (!fb)
		return -1;
	std::unique_ptr<char[]> ba(new char[COMPARE_BLOCK]), bb(new char[COMPARE_BLOCK]);
	for (;;) {
		size_t na = fread(ba.get(), 1, COMPARE_BLOCK, fa.get());
		size_t nb = fread(bb.get(), 1, COMPARE_BLOCK, fb.get());
		if (na != nb)
			return -1;
		if (memcmp(ba.get(), bb.get(), na) != 0)
			return 1;
		if (na == 0)
			return 0;
	}
}

int rescue_file(const char *path, uint32_t flags, rescue_report *report)
{
	rescue_report ignored;
	if (!report)
		report = &ignored;
	*report = RESCUE_REPORT_NONE;

	char full_buf[MAX_PATH];
	DWORD n = scan_sys.GetFullPathNameA(path, sizeof(full_buf), full_buf, nullptr);
	if (n == 0 || n >= sizeof(full_buf)) {
		report_create_failure(std::string(path) + ".rsq");
		return -1;
	}
	std::string full(full_buf);
	std::string rsq = full + ".rsq";
	std::string bak = full + ".bak";

	korvel_command cmd;
	bool usable = build_korvel_command(full.c_str(), rsq.c_str(), cmd);
	if (create_rescue_file(rsq.c_str(), (flags & SCAN_FORCE) != 0) != 0) {
		report_create_failure(rsq);
		return -1;
	}
	// The tool's exit status is not looked at: the comparison decides.
	if (usable)
		scan_sys.run_korvel(cmd);
	// Only a copy of the same length with other contents is a rescue.
	if (!usable || compare_files(full.c_str(), rsq.c_str()) != 1) {
		scan_sys.DeleteFileA(rsq.c_str());
		return 0;
	}
	if (!(flags & SCAN_SWAP)) {
		copy_attributes(full.c_str(), rsq.c_str());
		*report = RESCUE_REPORT_CREATE;
		return 1;
	}

	// A crash between the renames must leave whole files: the copy goes to disk first.
	if (!flush_file(rsq.c_str())) {
		scan_sys.DeleteFileA(rsq.c_str());
		return -1;
	}
	if (!scan_sys.MoveFileExA(full.c_str(), bak.c_str(), (flags & SCAN_FORCE) ? MOVEFILE_REPLACE_EXISTING : 0)) {
		scan_sys.DeleteFileA(rsq.c_str());
		return -1;
	}
	std::string dir = directory_of(full);
	if (!scan_sys.MoveFileExA(rsq.c_str(), full.c_str(), 0)) {
		// The original goes back; the copy stays beside it, as a rescue without swap would
		// leave it. Should even that fail, the original is whole under P.bak.
		if (scan_sys.MoveFileExA(bak.c_str(), full.c_str(), MOVEFILE_REPLACE_EXISTING)) {
			scan_sys.flush_directory(dir.c_str());
			copy_attributes(full.c_str(), rsq.c_str());
			*report = RESCUE_REPORT_CREATE;
		} else {
			scan_sys.flush_directory(dir.c_str());
			*report = RESCUE_REPORT_RENAME_CREATE;
		}
		return 1;
	}
	bool durable = scan_sys.flush_directory(dir.c_str()) != FALSE;
	bool attributes = copy_attributes(bak.c_str(), full.c_str());
	*report = RESCUE_REPORT_RENAME_RECOVER;
	if (!(flags & SCAN_NO_BACKUP))
		return 1;
	// The backup goes only once the swap is on disk and complete; otherwise it stays and the
	// report names it.
	if (!durable || !attributes)
		return 1;
	if ((flags & SCAN_FORCE) && !scan_sys.SetFileAttributesA(bak.c_str(), FILE_ATTRIBUTE_NORMAL))
		return 1;
	if (!scan_sys.DeleteFileA(bak.c_str()))
		return 1;
	scan_sys.flush_directory(dir.c_str());
	*report = RESCUE_REPORT_RECOVER;
	return 1;
}
