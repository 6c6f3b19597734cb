// The scanner's seam over the host services: the table of the real services, and the two that
// differ by target, starting korvel and flushing a directory.
#ifdef _WIN32
#include <io.h>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "scan.h"

#ifndef _WIN32
extern char **environ;
#endif

namespace {

#ifdef _WIN32

// NTFS logs its directory changes itself, and flushing a directory handle would need backup
// semantics and write access to the directory: nothing to do.
BOOL flush_directory_win32(const char *)
{
	return TRUE;
}

// korvel.exe by its bare name in the current directory, then on the search path, as the command
// interpreter looks for it. Only an .exe: a batch file would bring the interpreter back.
bool find_korvel(std::string &exe)
{
	std::string search;
	char cwd[MAX_PATH];
	DWORD n = GetCurrentDirectoryA(sizeof(cwd), cwd);
	if (n > 0 && n < sizeof(cwd))
		search = cwd;
	DWORD need = GetEnvironmentVariableA("PATH", nullptr, 0);
	if (need > 0) {
		std::vector<char> path(need);
		DWORD got = GetEnvironmentVariableA("PATH", path.data(), need);
		if (got > 0 && got < need) {
			if (!search.empty())
				search += ';';
			search += path.data();
		}
	}
	if (search.empty())
		return false;
	char found[MAX_PATH];
	DWORD len = SearchPathA(search.c_str(), "korvel", ".exe", sizeof(found), found, nullptr);
	if (len == 0 || len >= sizeof(found))
		return false;
	exe = found;
	return true;
}

// No command interpreter: it would expand %NAME% and other metacharacters in a file name.
int run_korvel_win32(const korvel_command &cmd)
{
	std::string exe;
	if (!find_korvel(exe))
		return -1;
	std::vector<char> line(cmd.command_line.begin(), cmd.command_line.end());
	line.push_back('\0');
	STARTUPINFOA si{};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi{};
	fflush(stdout);
	fflush(stderr);
	// Inheriting handles lets korvel's messages reach wherever ours go, as under system().
	if (!CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
		return -1;
	WaitForSingleObject(pi.hProcess, INFINITE);
	DWORD code = (DWORD)-1;
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return (int)code;
}

bool stdout_is_terminal_win32(void)
{
	return _isatty(_fileno(stdout)) != 0;
}

#else

// Each argument its own: no shell, so no file name can change what runs. korvel in the current
// directory comes first, then the search path.
int run_korvel_posix(const korvel_command &cmd)
{
	if (cmd.argv.empty())
		return -1;
	std::vector<char *> argv;
	for (const std::string &a : cmd.argv)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	fflush(stdout);
	fflush(stderr);
	struct stat st;
	pid_t pid;
	int r;
	if (stat("./korvel", &st) == 0 && S_ISREG(st.st_mode) && access("./korvel", X_OK) == 0)
		r = posix_spawn(&pid, "./korvel", nullptr, nullptr, argv.data(), environ);
	else
		r = posix_spawnp(&pid, "korvel", nullptr, nullptr, argv.data(), environ);
	if (r != 0)
		return -1;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool stdout_is_terminal_posix(void)
{
	return isatty(fileno(stdout)) != 0;
}

#endif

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
#ifdef _WIN32
	flush_directory_win32,
	run_korvel_win32,
	stdout_is_terminal_win32,
#else
	posix_win32_flush_directory,
	run_korvel_posix,
	stdout_is_terminal_posix,
#endif
};

scan_services scan_sys = scan_sys_default;
