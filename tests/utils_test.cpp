// korvel's number parser: bases, range ends, suffixes, and the messages of each refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "log_capture.h"
#include "ntfs/logging.h"
#include "utils.h"

namespace {

// One row gives the text and scale flag passed to utils_parse_size, the return value expected and
// what must follow from it. In a refused row the 0 in value is only a filler and is not compared.
struct parse_case {
	const char *text;
	int scale;
	int result;
	int64_t value;  // when result is 1
	const char *message;  // what is logged at error level
};

TEST(UtilsParseSize, Table)
{
	// With scale 0 a suffix is refused; with scale 1 suffixes multiply by powers of 1000, so "4k"
	// is 4000 and not 4096. A leading 0 means octal, which makes "010" 8, and a '-' after digits
	// ends the number, so "12-junk" is 12.
	const parse_case cases[] = {
		{"0x1F", 0, 1, 31, ""},
		{"0X1f", 0, 1, 31, ""},
		{"010", 0, 1, 8, ""},
		{"12", 0, 1, 12, ""},
		{"12-", 0, 1, 12, ""},
		{"12-junk", 0, 1, 12, ""},
		{"", 0, 1, 0, ""},
		{"-", 0, 1, 0, ""},
		{"  7", 0, 1, 7, ""},
		{"+7", 0, 1, 7, ""},
		{"9223372036854775807", 0, 1, INT64_MAX, ""},
		{"12abc", 0, 0, 0, "Invalid number '12a'.\n"},
		{"abc", 0, 0, 0, "Invalid number 'a'.\n"},
		{"4k", 0, 0, 0, "Invalid number '4k'.\n"},
		{"-1", 0, 0, 0, "Invalid size '-1'.\n"},
		{"9223372036854775808", 0, 0, 0, "Invalid size '9223372036854775808'.\n"},
		{"-9223372036854775809", 0, 0, 0, "Invalid size '-9223372036854775809'.\n"},
		{"4k", 1, 1, 4000, ""},
		{"4K", 1, 1, 4000, ""},
		{"2M", 1, 1, 2000000, ""},
		{"2m", 1, 1, 2000000, ""},
		{"3g", 1, 1, 3000000000LL, ""},
		{"5T", 1, 1, 5000000000000LL, ""},
		{"1KB", 1, 1, 1000, ""},
		{"7", 1, 1, 7, ""},
		{"7-9", 1, 1, 7, ""},
		{"3x", 1, 0, 0, "Invalid size suffix 'x'.  Use T, G, M, or K.\n"},
		{"3xyz", 1, 0, 0, "Invalid size suffix 'xyz'.  Use T, G, M, or K.\n"},
		// A scaled value that no longer fits in 64 bits is refused.
		{"9223372036854776T", 1, 0, 0, "Invalid size '9223372036854776T'.\n"},
		{"9223372036854775G", 1, 0, 0, "Invalid size '9223372036854775G'.\n"},
	};
	LogStateGuard guard;
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	for (const parse_case &c : cases) {
		// No row parses to -77, so finding it again after a refusal shows that the output was left
		// untouched.
		int64_t value = -77;
		// Capturing per row ties each message to its own text; an empty message demands that
		// nothing was logged.
		testing::internal::CaptureStderr();
		int result = utils_parse_size(c.text, &value, c.scale);
		std::string logged = testing::internal::GetCapturedStderr();
		EXPECT_EQ(result, c.result) << "'" << c.text << "' scale " << c.scale;
		EXPECT_EQ(value, c.result ? c.value : -77) << "'" << c.text << "' scale " << c.scale;
		EXPECT_EQ(logged, c.message) << "'" << c.text << "' scale " << c.scale;
	}
}

TEST(UtilsParseSize, DebugRecordsAndMissingArguments)
{
	LogStateGuard guard;
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	// Debug records are switched on here so that the trace before and after parsing reaches the
	// captured text.
	ntfs_log_levels_set(LOG_LEVEL_DEBUG);
	int64_t value = 0;
	testing::internal::CaptureStderr();
	EXPECT_EQ(utils_parse_size("0x10", &value, 0), 1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parsing size '0x10'.\nParsed size = 16.\n");

	// Cleared before each call, so that EINVAL cannot be left over from an earlier one.
	errno = 0;
	EXPECT_EQ(utils_parse_size(nullptr, &value, 0), 0);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(utils_parse_size("1", nullptr, 0), 0);
	EXPECT_EQ(errno, EINVAL);
}

TEST(UtilsMountVolume, NoDeviceIsEinval)
{
	errno = 0;
	EXPECT_EQ(utils_mount_volume(nullptr, 1, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

}  // namespace
