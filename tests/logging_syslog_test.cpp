// The system-log handler as the system log receives it: ident "libmerrow" with the process id,
// the user facility, priority notice for every level, and the bare message.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "log_capture.h"
#include "ntfs/logging.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char *const LOG_SOCKET = "/dev/log";

// Stands in for the system logger at /dev/log while no real one runs.
class FakeSyslog {
public:
	FakeSyslog()
	{
		struct stat st;
		if (stat(LOG_SOCKET, &st) == 0)
			return;  // a real logger is there: leave it alone
		fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", LOG_SOCKET);
		if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
			if (fd_ >= 0)
				close(fd_);
			fd_ = -1;
			return;
		}
		timeval tv{5, 0};
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	}
	~FakeSyslog()
	{
		if (fd_ >= 0) {
			close(fd_);
			unlink(LOG_SOCKET);
		}
	}
	bool ready() const { return fd_ >= 0; }
	std::string receive()
	{
		char buf[1024];
		ssize_t n = recv(fd_, buf, sizeof(buf), 0);
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
	}

private:
	int fd_ = -1;
};

// "<13>Mmm dd hh:mm:ss libmerrow[pid]: message": priority, then after the time stamp the rest.
std::string without_timestamp(const std::string &datagram)
{
	size_t close = datagram.find('>');
	size_t ident = datagram.find("libmerrow");
	if (close == std::string::npos || ident == std::string::npos)
		return datagram;
	return datagram.substr(0, close + 1) + datagram.substr(ident);
}

TEST(LogSyslog, EveryRecordIsABareNoticeOfTheUserFacility)
{
	FakeSyslog logger;
	if (!logger.ready())
		GTEST_SKIP() << "a system logger runs at /dev/log, or it cannot be stood in for";
	LogStateGuard guard;
	ntfs_log_flags_set(LOG_FLAG_PREFIX | LOG_FLAG_FUNCTION | LOG_FLAG_LINE);
	ntfs_log_set_sink(ntfs_log_sink_syslog);
	const std::string tail = "libmerrow[" + std::to_string(getpid()) + "]: ";
	struct {
		uint32_t level;
		const char *text;
	} cases[] = {
		{LOG_LEVEL_ERROR, "error 1"},
		{LOG_LEVEL_INFO, "info 2"},
		{LOG_LEVEL_PERROR, "perror 3"},
		{LOG_LEVEL_CRITICAL, "critical 4"},
	};
	for (const auto &c : cases) {
		errno = ENOENT;
		EXPECT_EQ(ntfs_log_write("f", "a.cpp", 1, c.level, nullptr, "%s", c.text), 1);
		EXPECT_EQ(errno, ENOENT);
		// LOG_USER | LOG_NOTICE = 8 + 5; no prefix, function, line or error text.
		EXPECT_EQ(without_timestamp(logger.receive()), "<13>" + tail + c.text) << c.text;
	}
}

}  // namespace
#endif
