// The scanner's seam over the host services: the table of the real services, the target-specific
// ones taken from the host layer (scanhost.h).
#include "scan.h"

namespace {

int run_korvel_host(const korvel_command &cmd)
{
	return scanhost_run_korvel(cmd.argv);
}

}  // namespace

const scan_services scan_sys_default = {
	::FindFirstFileExA,
	::FindNextFileA,
	::FindClose,
	::GetCompressedFileSizeA,
	::GetFullPathNameA,
	::MoveFileExA,
	::GetFileAttributesA,
	::SetFileAttributesA,
	::DeleteFileA,
	::CreateFileA,
	::DeviceIoControl,
	::FlushFileBuffers,
	::CloseHandle,
	::GetLastError,
	::SetLastError,
	scanhost_flush_directory,
	run_korvel_host,
	scanhost_stdout_is_terminal,
};

scan_services scan_sys = scan_sys_default;
