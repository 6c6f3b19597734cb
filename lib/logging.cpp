// The log facility: level mask, flag word and the replaceable handler, the stream handlers with
// their reason buffer, and the system-log handler (syslog on POSIX, the event log on Windows).
// This is the only module of libmerrow that reaches the system log.
#include "ntfs/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include "win32.h"  // the event log
#else
#include <syslog.h>
#endif

namespace {

// Debug, verbose and trace records start disabled. ntfs_log_write tests this mask before calling
// the handler, so a masked level reaches no handler at all, including the counting one of
// ntfs_log_hold.
uint32_t log_levels = LOG_LEVEL_QUIET | LOG_LEVEL_INFO | LOG_LEVEL_PROGRESS | LOG_LEVEL_WARNING |
                      LOG_LEVEL_ERROR | LOG_LEVEL_PERROR | LOG_LEVEL_CRITICAL | LOG_LEVEL_REASON;
uint32_t log_flags = LOG_FLAG_BASENAME;
// Never null: ntfs_log_set_sink replaces a null argument with the null sink, which lets
// ntfs_log_write call through it unchecked. Until a sink is set, records are dropped.
ntfs_log_handler *log_handler = ntfs_log_sink_null;

// Reason texts: one buffer for all stream handlers, one for the system log; kept until exit.
constexpr size_t REASON_SIZE = 128;
char *stream_reason;
char *syslog_reason;

#ifdef _WIN32
HANDLE event_source;
#endif

struct level_style {
	uint32_t level;
	const char *prefix;
	const char *colour;  // after ESC; nullptr: not coloured
};

// LOG_LEVEL_REASON has no row because the stream sink either stores such a record or turns it into
// LOG_LEVEL_PERROR before printing.
constexpr level_style LEVEL_STYLES[] = {
	{LOG_LEVEL_DEBUG, "DEBUG: ", "[32m"},
	{LOG_LEVEL_TRACE, "TRACE: ", "[36m"},
	{LOG_LEVEL_QUIET, "QUIET: ", nullptr},
	{LOG_LEVEL_INFO, "INFO: ", nullptr},
	{LOG_LEVEL_VERBOSE, "VERBOSE: ", nullptr},
	{LOG_LEVEL_PROGRESS, "PROGRESS: ", nullptr},
	{LOG_LEVEL_WARNING, "WARNING: ", "[01;33m"},
	{LOG_LEVEL_ERROR, "ERROR: ", "[01;31m"},
	{LOG_LEVEL_PERROR, "ERROR: ", "[01;31m"},
	{LOG_LEVEL_CRITICAL, "CRITICAL: ", "[01;07;31m"},
};

// Matches one exact level, not a mask: a value with two level bits set finds nothing, and
// print_record then prints it without prefix or colour.
const level_style *style_of(uint32_t level)
{
	for (const level_style &s : LEVEL_STYLES)
		if (s.level == level)
			return &s;
	return nullptr;
}

// Allocates a reason buffer on first use; stores the message cut to 127 characters.
// Returns the formatting result, or -1 (errno untouched) when no buffer could be had.
int store_reason(char **buffer, const char *format, va_list args)
{
	if (!*buffer)
		*buffer = static_cast<char *>(malloc(REASON_SIZE));
	if (!*buffer)
		return -1;
	memset(*buffer, 0, REASON_SIZE);
	// The result is the untruncated length: a 200-character reason returns 200 although 127
	// characters are kept.
	return vsnprintf(*buffer, REASON_SIZE, format, args);
}

// Keeps a failed fprintf from lowering the count: add(10, -1) stays 10.
int add(int total, int n)
{
	return n > 0 ? total + n : total;
}

// Prints one record; `literal`, when given, is printed instead of format+args.
int print_record(FILE *stream, const char *function, const char *file, int line, uint32_t level,
                 const char *format, va_list args, const char *literal, int saved_errno)
{
	int count = 0;
	const level_style *style = style_of(level);
	bool coloured = false;

	if ((log_flags & LOG_FLAG_COLOUR) && style && style->colour) {
		count = add(count, fprintf(stream, "\033%s", style->colour));
		coloured = true;
	}
	// strrchr and the %s below need a real string, so a null file becomes an empty one.
	if (!file)
		file = "";
	if (log_flags & LOG_FLAG_BASENAME) {
		// With the basename flag "lib/logging.cpp" prints as "logging.cpp"; a name without a slash
		// stays whole.
		const char *slash = strrchr(file, '/');
		if (slash)
			file = slash + 1;
	}
	if (log_flags & LOG_FLAG_PREFIX)
		count = add(count, fprintf(stream, "%s", style ? style->prefix : ""));
	if (log_flags & LOG_FLAG_FILENAME)
		count = add(count, fprintf(stream, "%s ", file));
	if (log_flags & LOG_FLAG_LINE)
		count = add(count, fprintf(stream, "(%d) ", line));
	// Trace records name their function even when the flag is off.
	if ((log_flags & LOG_FLAG_FUNCTION) || level == LOG_LEVEL_TRACE)
		count = add(count, fprintf(stream, "%s(): ", function ? function : ""));
	if (literal)
		count = add(count, fprintf(stream, "%s", literal));
	else
		count = add(count, vfprintf(stream, format, args));
	// This suffix also supplies the newline, so a perror message should come without one. The text
	// of errno is used only while no reason buffer has been allocated.
	if (level == LOG_LEVEL_PERROR)
		count = add(count, fprintf(stream, " : %s\n",
		                           stream_reason ? stream_reason : strerror(saved_errno)));
	if (coloured)
		count = add(count, fprintf(stream, "\033[0m"));
	fflush(stream);
	return count;
}

void open_system_log()
{
#ifdef _WIN32
	if (!event_source)
		event_source = RegisterEventSourceA(nullptr, "libmerrow");
#else
	// openlog may keep the pointer it is given rather than a copy, so the name has to outlive the
	// call; a string literal does.
	openlog("libmerrow", LOG_PID, LOG_USER);
#endif
}

void send_to_system_log(const char *message)
{
#ifdef _WIN32
	if (event_source) {
		const char *strings[1] = {message};
		ReportEventA(event_source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
	}
#else
	// The message is passed as an argument, not as the format, so a percent sign in it is logged
	// as it stands.
	syslog(LOG_NOTICE, "%s", message);
#endif
}

// Sets or clears bits of word; returns the word as it was.
uint32_t update_bits(uint32_t &word, uint32_t bits, bool set)
{
	// With word 0x5 and bits 0x4, clearing leaves 0x1 and returns 0x5, which lets a caller put the
	// earlier state back.
	uint32_t old = word;
	word = set ? (word | bits) : (word & ~bits);
	return old;
}

}  // namespace

int ntfs_log_write(const char *function, const char *file, int line, uint32_t level, void *data,
                   const char *format, ...)
{
	int saved_errno = errno;
	if (!(level & log_levels))
		return 0;
	va_list args;
	va_start(args, format);
	// The handler must see the caller's errno, since the stream sink turns it into text for perror
	// records.
	errno = saved_errno;
	int ret = log_handler(function, file, line, level, data, format, args);
	va_end(args);
	// Logging between a failing call and the check of errno must not disturb it, whatever the
	// handler did.
	errno = saved_errno;
	return ret;
}

uint32_t ntfs_log_levels_get(void)
{
	return log_levels;
}

uint32_t ntfs_log_levels_set(uint32_t levels)
{
	return update_bits(log_levels, levels, true);
}

uint32_t ntfs_log_levels_clear(uint32_t levels)
{
	return update_bits(log_levels, levels, false);
}

uint32_t ntfs_log_flags_get(void)
{
	return log_flags;
}

uint32_t ntfs_log_flags_set(uint32_t flags)
{
	return update_bits(log_flags, flags, true);
}

uint32_t ntfs_log_flags_clear(uint32_t flags)
{
	return update_bits(log_flags, flags, false);
}

ntfs_log_handler *ntfs_log_get_sink(void)
{
	return log_handler;
}

namespace {

unsigned held_records;  // by the innermost ntfs_log_hold alive

int hold_record(const char *, const char *, int, uint32_t, void *, const char *, va_list)
{
	held_records++;
	return 0;
}

}  // namespace

// Holds nest: each saves the handler and count it found, then counts from zero. They must end in
// reverse order of creation, or a stale handler is put back.
ntfs_log_hold::ntfs_log_hold() : saved_(log_handler), saved_held_(held_records)
{
	held_records = 0;
	log_handler = hold_record;
}

ntfs_log_hold::~ntfs_log_hold()
{
	log_handler = saved_;
	// The outer hold also takes over the inner one's records: 2 held before and 3 inside give 5
	// afterwards.
	held_records += saved_held_;
}

unsigned ntfs_log_hold::held() const
{
	return held_records;
}

void ntfs_log_set_sink(ntfs_log_handler *handler)
{
	log_handler = handler ? handler : ntfs_log_sink_null;
	// The system log is opened when its sink is chosen, so the sink itself can send without
	// checking.
	if (log_handler == ntfs_log_sink_syslog)
		open_system_log();
}

int ntfs_log_sink_null(const char *, const char *, int, uint32_t, void *, const char *, va_list)
{
	return 0;
}

int ntfs_log_sink_stream(const char *function, const char *file, int line, uint32_t level,
                         void *data, const char *format, va_list args)
{
	FILE *stream = static_cast<FILE *>(data);
	if (!stream)
		return 0;
	int saved_errno = errno;
	const char *literal = nullptr;
	if (level == LOG_LEVEL_REASON) {
		int ret = store_reason(&stream_reason, format, args);
		// Success is judged by the buffer, not by ret, which is also negative when formatting
		// fails. A stored reason prints nothing now; a later perror record shows it.
		if (stream_reason) {
			errno = saved_errno;
			return ret;
		}
		// Without a buffer the reason is replaced by a fixed text, printed as a perror record so
		// that the errno text still follows it.
		level = LOG_LEVEL_PERROR;
		literal = "Couldn't create reason";
	}
	int count = print_record(stream, function, file, line, level, format, args, literal, saved_errno);
	errno = saved_errno;
	return count;
}

int ntfs_log_sink_stdout(const char *function, const char *file, int line, uint32_t level,
                         void *data, const char *format, va_list args)
{
	return ntfs_log_sink_stream(function, file, line, level, data ? data : stdout, format, args);
}

int ntfs_log_sink_stderr(const char *function, const char *file, int line, uint32_t level,
                         void *data, const char *format, va_list args)
{
	return ntfs_log_sink_stream(function, file, line, level, data ? data : stderr, format, args);
}

int ntfs_log_sink_split(const char *function, const char *file, int line, uint32_t level,
                        void *data, const char *format, va_list args)
{
	if (!data) {
		// Used only when the caller gave no stream. Levels outside this set, debug and trace
		// included, go to stderr.
		const uint32_t to_stdout =
			LOG_LEVEL_QUIET | LOG_LEVEL_INFO | LOG_LEVEL_VERBOSE | LOG_LEVEL_PROGRESS;
		data = (level & to_stdout) ? stdout : stderr;
	}
	return ntfs_log_sink_stream(function, file, line, level, data, format, args);
}

int ntfs_log_sink_syslog(const char *, const char *, int, uint32_t level, void *,
                         const char *format, va_list args)
{
	int saved_errno = errno;
	if (level == LOG_LEVEL_REASON) {
		store_reason(&syslog_reason, format, args);
		if (!syslog_reason)
			send_to_system_log("Couldn't create reason");
	} else {
		// The system log gets the bare message, whatever the level.
		va_list copy;
		// The measuring pass uses up its va_list, so it works on a copy and args stays fresh for
		// the real formatting.
		va_copy(copy, args);
		int n = vsnprintf(nullptr, 0, format, copy);
		va_end(copy);
		if (n >= 0) {
			// One byte more than the text, for the terminator vsnprintf writes: "abc" measures 3,
			// needs 4, and is then resized back to 3.
			std::string message(static_cast<size_t>(n) + 1, '\0');
			vsnprintf(message.data(), message.size(), format, args);
			message.resize(static_cast<size_t>(n));
			send_to_system_log(message.c_str());
		}
	}
	errno = saved_errno;
	return 1;
}

// Returns 1 when the option was recognised and applied, 0 for null or unknown text. The whole
// string must match, so "--log-debug=1" is unknown.
int ntfs_log_parse_option(const char *option)
{
	static const struct {
		const char *text;
		bool is_flag;
		bool set;
		uint32_t bits;
	} OPTIONS[] = {
		{"--log-debug", false, true, LOG_LEVEL_DEBUG},
		{"--log-verbose", false, true, LOG_LEVEL_VERBOSE},
		{"--log-quiet", false, false, LOG_LEVEL_QUIET},
		{"--log-trace", false, true, LOG_LEVEL_TRACE},
		{"--log-colour", true, true, LOG_FLAG_COLOUR},
		{"--log-color", true, true, LOG_FLAG_COLOUR},
	};
	if (!option)
		return 0;
	for (const auto &o : OPTIONS) {
		if (strcmp(option, o.text) != 0)
			continue;
		if (o.is_flag)
			ntfs_log_flags_set(o.bits);
		else if (o.set)
			ntfs_log_levels_set(o.bits);
		else
			ntfs_log_levels_clear(o.bits);
		return 1;
	}
	ntfs_log_debug("Unknown logging option '%s'\n", option);
	return 0;
}
