// Reason records: stored, never printed, and from then on the tail of every perror record of
// the stream handlers. The buffer lives for the whole process, so the order of these cases
// matters and nothing else runs in this executable.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "ntfs/logging.h"

namespace {

TEST(LogReason, SystemLogReasonDoesNotReachTheStreams)
{
	LogStateGuard guard;
	ntfs_log_set_sink(ntfs_log_sink_syslog);
	errno = EXDEV;
	EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_REASON, nullptr, "syslog reason"), 1);
	EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_ERROR, nullptr, "to the log %d", 1), 1);
	EXPECT_EQ(errno, EXDEV);
	errno = ENOENT;
	EXPECT_EQ(write_record(LOG_LEVEL_PERROR, "a.cpp", "p").text,
	          std::string("p : ") + strerror(ENOENT) + "\n");
}

TEST(LogReason, StoredReasonReplacesTheErrorText)
{
	LogStateGuard guard;
	FILE *f = capture_open();
	ntfs_log_set_sink(ntfs_log_sink_stream);
	errno = EIO;
	EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_REASON, f, "bad %s", "record"), 10);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(read_all(f), "");
	capture_close(f);
	EXPECT_EQ(write_record(LOG_LEVEL_PERROR, "a.cpp", "Failed").text, "Failed : bad record\n");
	// Other levels are untouched.
	EXPECT_EQ(write_record(LOG_LEVEL_ERROR, "a.cpp", "plain\n").text, "plain\n");
}

TEST(LogReason, LongReasonIsCutTo127Characters)
{
	LogStateGuard guard;
	std::string longer(200, 'r');
	FILE *f = capture_open();
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_REASON, f, "%s", longer.c_str()), 200);
	capture_close(f);
	EXPECT_EQ(write_record(LOG_LEVEL_PERROR, "a.cpp", "x").text,
	          "x : " + std::string(127, 'r') + "\n");
	// A later, shorter reason replaces it entirely.
	f = capture_open();
	ntfs_log_set_sink(ntfs_log_sink_stream);
	ntfs_log_write("f", "a.cpp", 1, LOG_LEVEL_REASON, f, "short");
	capture_close(f);
	EXPECT_EQ(write_record(LOG_LEVEL_PERROR, "a.cpp", "y").text, "y : short\n");
}

}  // namespace
