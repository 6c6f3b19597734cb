// The scanner's target services on Windows (see scanhost.h).
#include "scanhost.h"

#include <io.h>

extern const char SCANHOST_PATH_SEPARATOR = '\\';

FILE *scanhost_open_log(const char *name)
{
	return fopen(name, "wN");
}

int scanhost_seek(FILE *f, int64_t offset)
{
	return _fseeki64(f, offset, SEEK_SET);
}

bool scanhost_stdout_is_terminal(void)
{
	return _isatty(_fileno(stdout)) != 0;
}

BOOL scanhost_flush_directory(const char *)
{
	return TRUE;
}

bool scanhost_locate_volume(const char *full, std::string &device, std::string &inner)
{
	return scanhost_drive_volume(full, device, inner);
}

namespace {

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

}  // namespace

int scanhost_run_korvel(const std::vector<std::string> &argv)
{
	std::string exe;
	if (argv.empty() || !find_korvel(exe))
		return -1;
	std::string command = scanhost_command_line(argv);
	std::vector<char> line(command.begin(), command.end());
	line.push_back('\0');
	STARTUPINFOA si{};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi{};
	fflush(stdout);
	fflush(stderr);
	// Inheriting handles lets korvel's messages reach wherever ours go, as under system().
	if (!CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
	                    &pi))
		return -1;
	WaitForSingleObject(pi.hProcess, INFINITE);
	DWORD code = static_cast<DWORD>(-1);
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	return static_cast<int>(code);
}
