// The scanner's target services on POSIX (see scanhost.h).
#include "scanhost.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Implements the scanner's host services with stdio and POSIX calls, leaving directory flushes and
// volume lookup to the posix_win32 layer. korvel inherits this process's environment through
// environ.
extern char **environ;

extern const char SCANHOST_PATH_SEPARATOR = '/';

FILE *scanhost_open_log(const char *name)
{
	// The "e" sets close-on-exec, which keeps the log out of the spawned korvel.
	return fopen(name, "we");
}

int scanhost_seek(FILE *f, int64_t offset)
{
	return fseeko(f, (off_t)offset, SEEK_SET);
}

bool scanhost_stdout_is_terminal(void)
{
	return isatty(fileno(stdout)) != 0;
}

BOOL scanhost_flush_directory(const char *dir)
{
	return posix_win32_flush_directory(dir);
}

bool scanhost_locate_volume(const char *full, std::string &device, std::string &inner)
{
	return posix_win32_locate_volume(full, device, inner);
}

// Each argument its own: no shell, so no file name can change what runs.
int scanhost_run_korvel(const std::vector<std::string> &args)
{
	if (args.empty())
		return -1;
	std::vector<char *> argv;
	// The pointers borrow from args, which outlives the spawn call.
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	// Buffered text goes out first, so it precedes korvel's own output.
	fflush(stdout);
	fflush(stderr);
	struct stat st;
	pid_t pid;
	int r;
	// A directory can pass X_OK too, hence the S_ISREG test.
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
	// Exit status 3 returns 3; death by a signal returns -1.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
