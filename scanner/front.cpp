// The command line (options set flags for the paths after them), the log file, and the run after
// the dialog with its summary and final message.
#include <cerrno>
#include <cstring>

#include "dialog.h"
#include "front.h"
#include "ntfs/logging.h"
#include "scan.h"

namespace {

struct option_flag {
	const char *option;
	uint32_t flag;
};

constexpr option_flag OPTIONS[] = {
	{"-a", SCAN_ALL},   {"-d", SCAN_REPORT_DIRS}, {"-e", SCAN_EXACT}, {"-f", SCAN_FORCE},
	{"-n", SCAN_NO_BACKUP}, {"-r", SCAN_RESCUE}, {"-s", SCAN_SWAP},
};

// The summary's order, which is not the table's.
constexpr option_flag SUMMARY[] = {
	{"-a ", SCAN_ALL},    {"-d ", SCAN_REPORT_DIRS}, {"-e ", SCAN_EXACT},
	{"-r ", SCAN_RESCUE}, {"-f ", SCAN_FORCE},       {"-s ", SCAN_SWAP},
};

// Text mode: each "\n" is written as CR LF on Windows; POSIX text files end lines in LF alone.
// Without the log the walk would have nowhere to report: say so and scan nothing.
FILE *open_scan_log()
{
	FILE *log = scanhost_open_log(SCAN_LOG_NAME);
	if (!log)
		ntfs_log_perror("Cannot create %s", SCAN_LOG_NAME);
	return log;
}

int run_dialog()
{
	std::string path;
	uint32_t flags = 0;
	int r = dialog_run(path, flags);
	if (r != 0)
		return r;
	printf("\nSearch path: %s\nOptions: ", path.c_str());
	for (const option_flag &o : SUMMARY)
		if (flags & o.flag)
			fputs(o.option, stdout);
	fputs("\n\n", stdout);
	fflush(stdout);
	FILE *log = open_scan_log();
	if (!log)
		return DASHMIRE_LOG_FAILED;
	scan_directory(path.c_str(), log, flags);
	fclose(log);
	dialog_message(dialog_string(IDS_COMPLETED));
	return 0;
}

}  // namespace

int dashmire_main(int argc, char **argv)
{
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	if (argc < 2) {
		fputs(DASHMIRE_USAGE, stdout);
		fflush(stdout);
		return run_dialog();
	}
	FILE *log = open_scan_log();
	if (!log)
		return DASHMIRE_LOG_FAILED;
	uint32_t flags = 0;
	for (int i = 1; i < argc; i++) {
		bool option = false;
		for (const option_flag &o : OPTIONS)
			if (strcmp(argv[i], o.option) == 0) {
				flags |= o.flag;
				option = true;
			}
		// Flags are never cleared: each applies to the paths after it.
		if (!option)
			scan_directory(argv[i], log, flags);
	}
	fclose(log);
	return 0;
}
