// The log facility: one entry point for every message of korvel and libmerrow, a level mask,
// format flags and one replaceable handler.
#ifndef NTFS_LOGGING_H
#define NTFS_LOGGING_H

#include <cstdarg>
#include <cstdint>

#if defined(__MINGW32__)
#define NTFS_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define NTFS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Levels: one bit each; a record carries exactly one.
constexpr uint32_t LOG_LEVEL_DEBUG = 0x001;
constexpr uint32_t LOG_LEVEL_TRACE = 0x002;
constexpr uint32_t LOG_LEVEL_QUIET = 0x004;
constexpr uint32_t LOG_LEVEL_INFO = 0x008;
constexpr uint32_t LOG_LEVEL_VERBOSE = 0x010;
constexpr uint32_t LOG_LEVEL_PROGRESS = 0x020;
constexpr uint32_t LOG_LEVEL_WARNING = 0x040;
constexpr uint32_t LOG_LEVEL_ERROR = 0x080;
constexpr uint32_t LOG_LEVEL_PERROR = 0x100;
constexpr uint32_t LOG_LEVEL_CRITICAL = 0x200;
constexpr uint32_t LOG_LEVEL_REASON = 0x400;

// Flags of the stream handlers.
constexpr uint32_t LOG_FLAG_PREFIX = 0x01;
constexpr uint32_t LOG_FLAG_FILENAME = 0x02;
constexpr uint32_t LOG_FLAG_LINE = 0x04;
constexpr uint32_t LOG_FLAG_FUNCTION = 0x08;
constexpr uint32_t LOG_FLAG_BASENAME = 0x10;
constexpr uint32_t LOG_FLAG_COLOUR = 0x20;

// A handler gets the record and returns the number of characters it produced.
typedef int ntfs_log_handler(const char *function, const char *file, int line, uint32_t level,
                             void *data, const char *format, va_list args);

// The single entry: 0 for a filtered record, otherwise the handler's result.
// Never changes the caller's errno; the handler sees the errno current at the call.
int ntfs_log_write(const char *function, const char *file, int line, uint32_t level, void *data,
                   const char *format, ...) NTFS_PRINTF(6, 7);

// The setters OR in or remove bits and return the value as it was before.
uint32_t ntfs_log_levels_get(void);
uint32_t ntfs_log_levels_set(uint32_t levels);
uint32_t ntfs_log_levels_clear(uint32_t levels);
uint32_t ntfs_log_flags_get(void);
uint32_t ntfs_log_flags_set(uint32_t flags);
uint32_t ntfs_log_flags_clear(uint32_t flags);

// Installs the handler (NULL: the null handler). Installing ntfs_log_sink_syslog opens the
// system log at once with the ident "libmerrow".
void ntfs_log_set_sink(ntfs_log_handler *handler);

// The handler installed now.
ntfs_log_handler *ntfs_log_get_sink(void);

// While it lives, every record that passes the level mask is counted and goes nowhere; the
// handler installed before comes back as it was when it goes (a system log is not opened again).
class ntfs_log_hold {
public:
	ntfs_log_hold();
	~ntfs_log_hold();
	ntfs_log_hold(const ntfs_log_hold &) = delete;
	ntfs_log_hold &operator=(const ntfs_log_hold &) = delete;
	// Records held back so far.
	unsigned held() const;

private:
	ntfs_log_handler *saved_;
	unsigned saved_held_;
};

ntfs_log_handler ntfs_log_sink_null;
ntfs_log_handler ntfs_log_sink_stream;
ntfs_log_handler ntfs_log_sink_stdout;
ntfs_log_handler ntfs_log_sink_stderr;
ntfs_log_handler ntfs_log_sink_split;
ntfs_log_handler ntfs_log_sink_syslog;

// 1 when the "--log-" option was recognised and applied, 0 otherwise.
int ntfs_log_parse_option(const char *option);

// Every convenience form passes the caller's function, file and line, and no data pointer.
#define NTFS_LOG_AT(LEVEL, FORMAT, ...) \
	ntfs_log_write(__func__, __FILE__, __LINE__, LEVEL, nullptr, FORMAT __VA_OPT__(,) __VA_ARGS__)
#define ntfs_log_debug(...) NTFS_LOG_AT(LOG_LEVEL_DEBUG, __VA_ARGS__)
#define ntfs_log_trace(...) NTFS_LOG_AT(LOG_LEVEL_TRACE, __VA_ARGS__)
#define ntfs_log_quiet(...) NTFS_LOG_AT(LOG_LEVEL_QUIET, __VA_ARGS__)
#define ntfs_log_info(...) NTFS_LOG_AT(LOG_LEVEL_INFO, __VA_ARGS__)
#define ntfs_log_verbose(...) NTFS_LOG_AT(LOG_LEVEL_VERBOSE, __VA_ARGS__)
#define ntfs_log_progress(...) NTFS_LOG_AT(LOG_LEVEL_PROGRESS, __VA_ARGS__)
#define ntfs_log_warning(...) NTFS_LOG_AT(LOG_LEVEL_WARNING, __VA_ARGS__)
#define ntfs_log_error(...) NTFS_LOG_AT(LOG_LEVEL_ERROR, __VA_ARGS__)
#define ntfs_log_perror(...) NTFS_LOG_AT(LOG_LEVEL_PERROR, __VA_ARGS__)
#define ntfs_log_critical(...) NTFS_LOG_AT(LOG_LEVEL_CRITICAL, __VA_ARGS__)
// The reason record is stored, not printed: a later perror record ends with its text.
#define ntfs_log_reason(...) NTFS_LOG_AT(LOG_LEVEL_REASON, __VA_ARGS__)

#endif
