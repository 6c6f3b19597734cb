// The log facility: filtering, the record layout under every flag, colours, the error-text
// tail, errno preservation, the handlers and the "--log-" options.
// The reason buffer is sticky for the whole process, so its cases live in logging_reason_test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "log_capture.h"
#include "ntfs/logging.h"

namespace {

// Checks the logger end to end by comparing the exact bytes and return values it produces with
// literal expectations. Records either pass through ntfs_log_write, which applies the level mask
// and the installed sink, or are handed straight to one handler through call_handler. The level
// mask, flag mask and sink are state shared by the whole process, so the hexadecimal masks below
// hold only if a case starts from the initial values. The first case reads those values with no
// guard, which is why it has to stay ahead of the cases that change them.
const char ESC = '\033';

// First, while the process-wide state is still the initial one.
TEST(LogInitialState, DropsEverythingUntilAHandlerIsInstalled)
{
	// 0x7EC lacks the bits for debug (0x1), trace (0x2) and verbose (0x10), so those three are
	// dropped until a case or an option turns them on.
	EXPECT_EQ(ntfs_log_levels_get(), 0x7ECu);
	EXPECT_EQ(ntfs_log_flags_get(), 0x10u);
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	// Doubling visits one level bit at a time, up to and including the reason level. Levels inside
	// the mask must return 0 as well, because no handler is installed yet.
	for (uint32_t level = 1; level <= LOG_LEVEL_REASON; level <<= 1)
		EXPECT_EQ(ntfs_log_write("f", "x.cpp", 1, level, nullptr, "record %u\n", level), 0)
			<< "level " << level;
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// googletest builds a new fixture object for each case, so the guard is constructed before the
// test body and destroyed after it.
class Log : public testing::Test {
protected:
	LogStateGuard guard;
};

TEST_F(Log, SettersReturnThePreviousValue)
{
	// Setting adds bits and clearing removes them; neither replaces the mask. 0x7EC with debug
	// becomes 0x7ED, and taking away quiet (0x4) and debug (0x1) leaves 0x7E8.
	EXPECT_EQ(ntfs_log_levels_set(LOG_LEVEL_DEBUG), 0x7ECu);
	EXPECT_EQ(ntfs_log_levels_clear(LOG_LEVEL_QUIET | LOG_LEVEL_DEBUG), 0x7EDu);
	EXPECT_EQ(ntfs_log_levels_get(), 0x7E8u);
	EXPECT_EQ(ntfs_log_flags_set(LOG_FLAG_PREFIX), 0x10u);
	EXPECT_EQ(ntfs_log_flags_clear(LOG_FLAG_BASENAME), 0x11u);
	EXPECT_EQ(ntfs_log_flags_get(), 0x01u);
}

// The two options work in opposite directions: debug records are off until their option sets the
// bit, while quiet records are shown until theirs clears it.
TEST_F(Log, DebugAndQuietFollowTheirOptions)
{
	EXPECT_EQ(write_record(LOG_LEVEL_DEBUG, "a.cpp", "dbg\n").text, "");
	EXPECT_EQ(write_record(LOG_LEVEL_QUIET, "a.cpp", "q\n").text, "q\n");
	EXPECT_EQ(ntfs_log_parse_option("--log-debug"), 1);
	EXPECT_EQ(ntfs_log_parse_option("--log-quiet"), 1);
	EXPECT_EQ(write_record(LOG_LEVEL_DEBUG, "a.cpp", "dbg\n").text, "dbg\n");
	captured quiet = write_record(LOG_LEVEL_QUIET, "a.cpp", "q\n");
	EXPECT_EQ(quiet.text, "");
	EXPECT_EQ(quiet.result, 0);
}

// The parts come in a fixed order: prefix, file, line, function, message. A trace record names its
// function even with no flag set.
TEST_F(Log, RecordLayoutUnderEachFlag)
{
	struct {
		uint32_t flags;
		uint32_t level;
		const char *file;
		const char *want;
	} cases[] = {
		{LOG_FLAG_BASENAME, LOG_LEVEL_ERROR, "/src/lib/attrib.cpp", "msg 7\n"},
		{LOG_FLAG_PREFIX, LOG_LEVEL_ERROR, "/src/attrib.cpp", "ERROR: msg 7\n"},
		{LOG_FLAG_PREFIX, LOG_LEVEL_CRITICAL, "a.cpp", "CRITICAL: msg 7\n"},
		{LOG_FLAG_PREFIX, LOG_LEVEL_DEBUG, "a.cpp", "DEBUG: msg 7\n"},
		{LOG_FLAG_PREFIX, LOG_LEVEL_PROGRESS, "a.cpp", "PROGRESS: msg 7\n"},
		{LOG_FLAG_FILENAME | LOG_FLAG_BASENAME, LOG_LEVEL_INFO, "/src/lib/attrib.cpp",
		 "attrib.cpp msg 7\n"},
		{LOG_FLAG_FILENAME, LOG_LEVEL_INFO, "/src/lib/attrib.cpp", "/src/lib/attrib.cpp msg 7\n"},
		{LOG_FLAG_FILENAME | LOG_FLAG_BASENAME, LOG_LEVEL_INFO, "attrib.cpp",
		 "attrib.cpp msg 7\n"},
		{LOG_FLAG_LINE, LOG_LEVEL_INFO, "a.cpp", "(12) msg 7\n"},
		{LOG_FLAG_FUNCTION, LOG_LEVEL_INFO, "a.cpp", "func(): msg 7\n"},
		{0, LOG_LEVEL_TRACE, "a.cpp", "func(): msg 7\n"},
		{LOG_FLAG_PREFIX | LOG_FLAG_FILENAME | LOG_FLAG_LINE | LOG_FLAG_FUNCTION |
		     LOG_FLAG_BASENAME,
		 LOG_LEVEL_WARNING, "/src/lib/attrib.cpp", "WARNING: attrib.cpp (12) func(): msg 7\n"},
	};
	// Neither level is in the initial mask, so without this the debug and trace rows would come
	// back empty.
	ntfs_log_levels_set(LOG_LEVEL_DEBUG | LOG_LEVEL_TRACE);
	for (const auto &c : cases) {
		// Setting only adds flags, so those of the previous row have to be cleared first.
		ntfs_log_flags_clear(0xFFFFFFFF);
		ntfs_log_flags_set(c.flags);
		captured got = write_record(c.level, c.file, "msg %d\n", 7);
		EXPECT_EQ(got.text, c.want) << "flags " << c.flags << " level " << c.level;
		// The result counts the whole record, not just the message: "ERROR: msg 7\n" gives 13.
		EXPECT_EQ(got.result, static_cast<int>(strlen(c.want)));
	}
}

TEST_F(Log, UnknownLevelHasNoPrefixAndNoColour)
{
	ntfs_log_flags_set(LOG_FLAG_PREFIX | LOG_FLAG_COLOUR);
	FILE *f = capture_open();
	// 0x800 lies outside the level mask, so the record goes directly to the handler instead of
	// through the filter.
	int ret = call_handler(ntfs_log_sink_stream, "func", "a.cpp", 1, 0x800, f, "odd\n");
	EXPECT_EQ(read_all(f), "odd\n");
	EXPECT_EQ(ret, 4);
	capture_close(f);
}

TEST_F(Log, ColourWrapsTheRecordAfterItsNewline)
{
	EXPECT_EQ(ntfs_log_parse_option("--log-colour"), 1);
	// The string has to be built first: ESC + "[01;31m" would add a char to a pointer and not join
	// text.
	EXPECT_EQ(write_record(LOG_LEVEL_ERROR, "a.cpp", "bad\n").text,
	          std::string(1, ESC) + "[01;31mbad\n" + ESC + "[0m");
	EXPECT_EQ(write_record(LOG_LEVEL_INFO, "a.cpp", "plain\n").text, "plain\n");
	EXPECT_EQ(write_record(LOG_LEVEL_CRITICAL, "a.cpp", "x\n").text,
	          std::string(1, ESC) + "[01;07;31mx\n" + ESC + "[0m");
	ntfs_log_levels_set(LOG_LEVEL_DEBUG);
	EXPECT_EQ(write_record(LOG_LEVEL_DEBUG, "a.cpp", "d\n").text,
	          std::string(1, ESC) + "[32md\n" + ESC + "[0m");
	// The perror tail is taken from errno, so it is set right before the write. The newline comes
	// with that tail, and the colour reset still follows it.
	errno = EIO;
	EXPECT_EQ(write_record(LOG_LEVEL_PERROR, "a.cpp", "p").text,
	          std::string(1, ESC) + "[01;31mp : " + strerror(EIO) + "\n" + ESC + "[0m");
}

TEST_F(Log, PerrorEndsWithTheErrorTextAndKeepsErrno)
{
	errno = ENOENT;
	captured got = write_record(LOG_LEVEL_PERROR, "a.cpp", "Couldn't open '%s'", "x");
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(got.text, std::string("Couldn't open 'x' : ") + strerror(ENOENT) + "\n");
	EXPECT_EQ(got.result, static_cast<int>(got.text.size()));
}

// Reports the errno it was entered with through data, then spoils errno. The 42 is a value the
// caller can recognise as passed through.
int clobbering_handler(const char *, const char *, int, uint32_t, void *data, const char *,
                       va_list)
{
	*static_cast<int *>(data) = errno;
	errno = EBADF;
	return 42;
}

TEST_F(Log, HandlerSeesTheCallersErrnoAndCannotChangeIt)
{
	ntfs_log_set_sink(clobbering_handler);
	int seen = 0;
	errno = ENOSPC;
	EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_ERROR, &seen, "x"), 42);
	EXPECT_EQ(seen, ENOSPC);
	EXPECT_EQ(errno, ENOSPC);
	errno = ERANGE;
	// Debug is masked out here, so the result is 0 and not the handler's 42.
	EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_DEBUG, &seen, "filtered"), 0);
	EXPECT_EQ(errno, ERANGE);
}

TEST_F(Log, MacrosCarryTheCallersFunctionAndLine)
{
	ntfs_log_flags_set(LOG_FLAG_FUNCTION | LOG_FLAG_LINE | LOG_FLAG_FILENAME);
	testing::internal::CaptureStderr();
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	// The expected number is that of the very next line, so the macro call must stay directly
	// below this one.
	int line = __LINE__ + 1;
	ntfs_log_error("via macro\n");
	std::string got = testing::internal::GetCapturedStderr();
	EXPECT_EQ(got, "logging_test.cpp (" + std::to_string(line) + ") TestBody(): via macro\n");
}

TEST_F(Log, StreamHandlersPickTheirStream)
{
	// Verbose is not in the initial mask; its row would otherwise find both streams empty.
	ntfs_log_levels_set(LOG_LEVEL_VERBOSE);
	struct {
		ntfs_log_handler *handler;
		uint32_t level;
		bool to_stdout;
	} cases[] = {
		{ntfs_log_sink_stdout, LOG_LEVEL_ERROR, true},
		{ntfs_log_sink_stderr, LOG_LEVEL_INFO, false},
		{ntfs_log_sink_split, LOG_LEVEL_QUIET, true},
		{ntfs_log_sink_split, LOG_LEVEL_INFO, true},
		{ntfs_log_sink_split, LOG_LEVEL_VERBOSE, true},
		{ntfs_log_sink_split, LOG_LEVEL_PROGRESS, true},
		{ntfs_log_sink_split, LOG_LEVEL_WARNING, false},
		{ntfs_log_sink_split, LOG_LEVEL_ERROR, false},
		{ntfs_log_sink_split, LOG_LEVEL_CRITICAL, false},
	};
	// Both streams are captured for each row, so a record sent to the wrong one, or to both,
	// fails.
	for (const auto &c : cases) {
		ntfs_log_set_sink(c.handler);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		ntfs_log_write("f", "a.cpp", 1, c.level, nullptr, "to %s\n", "somewhere");
		std::string out = testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(out, c.to_stdout ? "to somewhere\n" : "") << "level " << c.level;
		EXPECT_EQ(err, c.to_stdout ? "" : "to somewhere\n") << "level " << c.level;
	}
	// A given stream wins over the handler's choice.
	FILE *f = capture_open();
	EXPECT_EQ(call_handler(ntfs_log_sink_split, "f", "a.cpp", 1, LOG_LEVEL_INFO, f, "given\n"), 6);
	EXPECT_EQ(read_all(f), "given\n");
	capture_close(f);
	// With no stream given, this handler has none of its own to fall back on: it writes nothing
	// and returns 0.
	EXPECT_EQ(call_handler(ntfs_log_sink_stream, "f", "a.cpp", 1, LOG_LEVEL_INFO, nullptr, "x"), 0);
	EXPECT_EQ(call_handler(ntfs_log_sink_null, "f", "a.cpp", 1, LOG_LEVEL_INFO, nullptr, "x"), 0);
}

TEST_F(Log, OptionsAreRecognisedOnlyExactly)
{
	struct {
		const char *option;
		int result;
		uint32_t levels;  // expected level mask afterwards (from the initial 0x7EC)
		uint32_t flags;
	} cases[] = {
		{"--log-debug", 1, 0x7ED, 0x10},
		{"--log-verbose", 1, 0x7FC, 0x10},
		{"--log-quiet", 1, 0x7E8, 0x10},
		{"--log-trace", 1, 0x7EE, 0x10},
		{"--log-colour", 1, 0x7EC, 0x30},
		{"--log-color", 1, 0x7EC, 0x30},
		{"--log-debug=1", 0, 0x7EC, 0x10},
		{"--LOG-DEBUG", 0, 0x7EC, 0x10},
		{"--log-", 0, 0x7EC, 0x10},
		{"--log-prefix", 0, 0x7EC, 0x10},
		{"", 0, 0x7EC, 0x10},
	};
	for (const auto &c : cases) {
		// Each row must start from the same masks, or options would pile up. From there quiet
		// gives 0x7EC - 0x4 = 0x7E8, and colour gives 0x10 + 0x20 = 0x30.
		ntfs_log_levels_clear(0xFFFFFFFF);
		ntfs_log_levels_set(0x7EC);
		ntfs_log_flags_clear(0xFFFFFFFF);
		ntfs_log_flags_set(0x10);
		EXPECT_EQ(ntfs_log_parse_option(c.option), c.result) << c.option;
		EXPECT_EQ(ntfs_log_levels_get(), c.levels) << c.option;
		EXPECT_EQ(ntfs_log_flags_get(), c.flags) << c.option;
	}
}

TEST_F(Log, UnknownOptionIsADebugMessage)
{
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	testing::internal::CaptureStderr();
	EXPECT_EQ(ntfs_log_parse_option("--log-nope"), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	ntfs_log_levels_set(LOG_LEVEL_DEBUG);
	// Reading the captured text ended the first capture, so a second one is started for the run
	// with debug enabled.
	testing::internal::CaptureStderr();
	EXPECT_EQ(ntfs_log_parse_option("--log-nope"), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown logging option '--log-nope'\n");
}

}  // namespace
