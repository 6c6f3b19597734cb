// Helpers for the log facility tests: run a handler on a record and read back what it wrote.
#ifndef KORVEL_TESTS_LOG_CAPTURE_H
#define KORVEL_TESTS_LOG_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#ifdef _WIN32
#include <process.h>
#define capture_getpid _getpid
#else
#include <unistd.h>
#define capture_getpid getpid
#endif

#include "ntfs/logging.h"

// What the stream handler writes for one record, and its result.
struct captured {
	std::string text;
	int result;
};

inline int call_handler(ntfs_log_handler *handler, const char *function, const char *file,
                        int line, uint32_t level, void *data, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	int ret = handler(function, file, line, level, data, format, args);
	va_end(args);
	return ret;
}

// A temporary file of our own: the Windows C runtime's tmpfile() names collide between test
// processes running at once. capture_close() closes and removes it.
inline std::map<FILE *, std::string> &capture_names()
{
	static std::map<FILE *, std::string> names;
	return names;
}

inline FILE *capture_open()
{
	static int counter;
	std::string name = "logcapture-" + std::to_string(capture_getpid()) + "-" +
	                   std::to_string(counter++) + ".tmp";
	FILE *f = fopen(name.c_str(), "w+b");
	if (f)
		capture_names()[f] = name;
	return f;
}

inline void capture_close(FILE *f)
{
	std::string name = capture_names()[f];
	capture_names().erase(f);
	fclose(f);
	remove(name.c_str());
}

inline std::string read_all(FILE *f)
{
	std::string s;
	rewind(f);
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	return s;
}

// Sends one record through ntfs_log_write with the stream handler onto a temporary file.
template <typename... Args>
captured write_record(uint32_t level, const char *file, const char *format, Args... args)
{
	FILE *f = capture_open();
	ntfs_log_set_sink(ntfs_log_sink_stream);
	int ret = ntfs_log_write("func", file, 12, level, f, format, args...);
	captured c{read_all(f), ret};
	capture_close(f);
	ntfs_log_set_sink(nullptr);
	return c;
}

// Keeps the process-wide levels, flags and handler as they were before a test.
class LogStateGuard {
public:
	LogStateGuard() : levels_(ntfs_log_levels_get()), flags_(ntfs_log_flags_get()) {}
	~LogStateGuard()
	{
		ntfs_log_levels_clear(0xFFFFFFFF);
		ntfs_log_levels_set(levels_);
		ntfs_log_flags_clear(0xFFFFFFFF);
		ntfs_log_flags_set(flags_);
		ntfs_log_set_sink(nullptr);
	}

private:
	uint32_t levels_;
	uint32_t flags_;
};

#endif
