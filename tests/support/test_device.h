// A memory-backed device for tests: an image in memory behind the real operations table, with
// injectable faults and call counters, so device-level behaviour is shown against a device and not
// against a mock of the library's own functions. Also a log recorder and an update sequence helper.
#ifndef KORVEL_TESTS_TEST_DEVICE_H
#define KORVEL_TESTS_TEST_DEVICE_H

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "ntfs/device.h"

// Bytes of the image a failing disk cannot read: a read that touches them fails whole with EIO
// (as a disk fails the request), fails_left times (-1: always); touched counts those reads.
struct test_bad_range {
	int64_t offset;
	int64_t length;
	int fails_left = -1;
	int64_t touched = 0;
};

// Faults are counted from the device's creation (or the last reset_counters()). Call numbers are
// 1-based; 0 means never.
struct test_device_faults {
	int64_t read_fail_on_call = 0;       // this read fails once with read_errno
	int64_t read_eintr_on_call = 0;      // this read fails once with EINTR, delivering nothing
	int64_t read_fail_after_bytes = -1;  // reads deliver at most this many bytes in all, then fail
	int64_t read_chunk = 0;              // one read delivers at most this many bytes (0: no limit)
	int read_errno = EIO;
	// Bytes [read_bad_begin, read_bad_end) of the image cannot be read: a read reaching them
	// delivers what lies before them, or fails with read_errno when it starts inside.
	int64_t read_bad_begin = -1, read_bad_end = -1;
	int64_t seek_fail_on_call = 0;  // this seek fails once with seek_errno
	bool seek_fail_always = false;
	int seek_errno = EIO;
	int64_t write_fail_on_call = 0;
	int64_t write_fail_after_bytes = -1;
	int write_errno = EIO;
	bool ioctl_answers_nothing = false;  // every request fails with EOPNOTSUPP
	std::vector<int> ioctl_refused;      // these requests fail with EOPNOTSUPP
	std::vector<test_bad_range> unreadable;
};

struct test_device_counters {
	int64_t open = 0, close = 0, seek = 0, read = 0, write = 0, pread = 0, pwrite = 0, sync = 0,
	        stat = 0, ioctl = 0;
	int64_t bytes_read = 0, bytes_written = 0;
	int last_open_flags = -1;
	int block_size_set = 0;         // last BLKBSZSET argument
	std::vector<int> ioctl_requests;  // in the order they came

	int64_t total() const
	{
		return open + close + seek + read + write + pread + pwrite + sync + stat + ioctl;
	}
};

class TestDevice {
public:
	// A closed device named name over a copy of image. Writes change the image but never grow it.
	explicit TestDevice(std::vector<uint8_t> image = {}, const char *name = "testdev",
	                    uint32_t state = 0);
	// Closes and frees the device object unless release() handed it over.
	~TestDevice();
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;

	ntfs_device *dev() const { return dev_; }
	// Hands the device object to code that frees it (ntfs_umount); the image stays here.
	ntfs_device *release();
	void reset_counters() { calls = test_device_counters{}; }

	std::vector<uint8_t> image;
	test_device_faults faults;
	test_device_counters calls;
	hd_geometry geometry{255, 63, 1024, 2048};
	int sector_size = 512;
	int64_t pos = 0;

	static const ntfs_device_operations ops;

private:
	ntfs_device *dev_;
};

// Records every log message while alive, with all levels enabled; restores the log state after.
class TestLog {
public:
	struct record {
		uint32_t level;
		std::string function;
		std::string text;  // the formatted message, without the perror tail
		int err;           // errno when it was logged
	};
	TestLog();
	~TestLog();
	TestLog(const TestLog &) = delete;
	TestLog &operator=(const TestLog &) = delete;

	std::vector<record> records;
	// The texts of one level, in order.
	std::vector<std::string> texts(uint32_t level) const;
	// Everything of one level concatenated.
	std::string joined(uint32_t level) const;

private:
	uint32_t levels_;
};

// Protects a record in place as a writer would leave it on disk: header with magic, usa_ofs and
// usa_count = size / 512 + 1, sequence number usn at every sector end, the true words in the array.
void test_mst_protect(uint8_t *rec, uint32_t size, uint32_t magic, uint16_t usa_ofs, uint16_t usn);

#endif
