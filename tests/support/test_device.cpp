// The memory-backed test device, the log recorder and the update sequence helper.
#include "test_device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "ntfs/logging.h"

namespace {

// Emulates a device in memory behind the ntfs_device operations table, so that tests can count
// calls and inject failures. Operations find their TestDevice through private_data and count a
// call before checking anything, so refused calls count too. Seek, read and write share one
// position, while the open and read-only flags live in dev->state. Separately, TestLog collects
// log records through a process-wide sink, and test_mst_protect seals a record with an update
// sequence.
TestDevice *td(ntfs_device *dev)
{
	return static_cast<TestDevice *>(dev->private_data);
}

// Sets errno and yields -1, so an operation can report a failure in one return statement.
int fail(int err)
{
	errno = err;
	return -1;
}

bool is_open(ntfs_device *dev)
{
	return dev->state & DEV_STATE_OPEN;
}

int td_open(ntfs_device *dev, int flags)
{
	TestDevice *t = td(dev);
	t->calls.open++;
	t->calls.last_open_flags = flags;
	if (is_open(dev))
		return fail(EBUSY);
	dev->state |= DEV_STATE_OPEN;
	// O_RDWR alone decides: flags without it mark the device read-only.
	if (flags & O_RDWR)
		dev->state &= ~DEV_STATE_READ_ONLY;
	else
		dev->state |= DEV_STATE_READ_ONLY;
	dev->state &= ~DEV_STATE_DIRTY;
	t->pos = 0;
	return 0;
}

int td_close(ntfs_device *dev)
{
	td(dev)->calls.close++;
	if (!is_open(dev))
		return fail(EBADF);
	dev->state &= ~DEV_STATE_OPEN;
	return 0;
}

int64_t td_seek(ntfs_device *dev, int64_t offset, int whence)
{
	TestDevice *t = td(dev);
	int64_t n = ++t->calls.seek;
	if (!is_open(dev))
		return fail(EBADF);
	// Calls are numbered from 1, so a seek_fail_on_call of 0 matches none.
	if (t->faults.seek_fail_always || n == t->faults.seek_fail_on_call)
		return fail(t->faults.seek_errno);
	// An unknown whence gives base -1, which the next check turns into EINVAL.
	int64_t base = whence == SEEK_SET ? 0
	               : whence == SEEK_CUR ? t->pos
	               : whence == SEEK_END ? static_cast<int64_t>(t->image.size())
	                                    : -1;
	// Refuses positions before the start: from 10, an offset of -11 fails and -10 goes to 0.
	// Positions past the end are allowed, and transfers there move nothing.
	if (base < 0 || offset < -base)
		return fail(EINVAL);
	t->pos = base + offset;
	return t->pos;
}

// What one transfer of count bytes at the current position may move, after the faults.
int64_t td_transfer_size(TestDevice *t, int64_t count, int64_t done, int64_t limit, int *err)
{
	int64_t size = static_cast<int64_t>(t->image.size());
	int64_t n = t->pos >= size ? 0 : std::min(count, size - t->pos);
	// A negative limit means no limit. Otherwise the transfer reaching it is cut short and the one
	// after it fails: with limit 1000 and 900 bytes done, a request for 512 moves 100.
	if (limit >= 0) {
		if (done >= limit) {
			*err = 1;
			return 0;
		}
		n = std::min(n, limit - done);
	}
	return n;
}

// Faults that fail the whole call come first, then those that shorten it. A failed read leaves the
// position and byte count unchanged, so a retry starts at the same place.
int64_t td_read(ntfs_device *dev, void *buf, int64_t count)
{
	TestDevice *t = td(dev);
	int64_t call = ++t->calls.read;
	if (!is_open(dev))
		return fail(EBADF);
	if (call == t->faults.read_eintr_on_call)
		return fail(EINTR);
	if (call == t->faults.read_fail_on_call)
		return fail(t->faults.read_errno);
	if (count < 0)
		return fail(EINVAL);
	bool bad = false;
	for (test_bad_range &r : t->faults.unreadable) {
		// Tests the full requested span, before any shortening. A positive fails_left runs down to
		// 0, after which the range reads normally; a negative one never runs out. The loop goes on
		// after a hit, so each overlapping range is counted.
		if (t->pos < r.offset + r.length && t->pos + count > r.offset && r.fails_left != 0) {
			r.touched++;
			if (r.fails_left > 0)
				r.fails_left--;
			bad = true;
		}
	}
	if (bad)
		return fail(EIO);
	int stop = 0;
	int64_t n = td_transfer_size(t, count, t->calls.bytes_read, t->faults.read_fail_after_bytes, &stop);
	if (stop)
		return fail(t->faults.read_errno);
	if (t->faults.read_chunk > 0)
		n = std::min(n, t->faults.read_chunk);
	// A read that starts before the bad span stops at its edge, and the next one fails. With the
	// span at 1000, reading 512 bytes from 900 returns 100.
	if (t->faults.read_bad_begin >= 0 && t->pos < t->faults.read_bad_end &&
	    t->pos + n > t->faults.read_bad_begin) {
		if (t->pos >= t->faults.read_bad_begin)
			return fail(t->faults.read_errno);
		n = t->faults.read_bad_begin - t->pos;
	}
	if (n > 0)
		memcpy(buf, t->image.data() + t->pos, static_cast<size_t>(n));
	t->pos += n;
	t->calls.bytes_read += n;
	return n;
}

// The image never grows: a write across its end is shortened, and one at or past the end returns
// 0.
int64_t td_write(ntfs_device *dev, const void *buf, int64_t count)
{
	TestDevice *t = td(dev);
	int64_t call = ++t->calls.write;
	if (!is_open(dev))
		return fail(EBADF);
	if (call == t->faults.write_fail_on_call)
		return fail(t->faults.write_errno);
	if (count < 0)
		return fail(EINVAL);
	int stop = 0;
	int64_t n = td_transfer_size(t, count, t->calls.bytes_written, t->faults.write_fail_after_bytes,
	                             &stop);
	if (stop)
		return fail(t->faults.write_errno);
	if (n > 0)
		memcpy(t->image.data() + t->pos, buf, static_cast<size_t>(n));
	t->pos += n;
	t->calls.bytes_written += n;
	return n;
}

// Like the Windows table: the positioned slots forward to the library's transfers.
int64_t td_pread(ntfs_device *dev, void *buf, int64_t count, int64_t offset)
{
	td(dev)->calls.pread++;
	return ntfs_pread(dev, offset, count, buf);
}

int64_t td_pwrite(ntfs_device *dev, const void *buf, int64_t count, int64_t offset)
{
	td(dev)->calls.pwrite++;
	return ntfs_pwrite(dev, offset, count, buf);
}

int td_sync(ntfs_device *dev)
{
	td(dev)->calls.sync++;
	if (!is_open(dev))
		return fail(EBADF);
	dev->state &= ~DEV_STATE_DIRTY;
	return 0;
}

// Answers on a closed device too, and reports a regular file as large as the image.
int td_stat(ntfs_device *dev, struct stat *buf)
{
	TestDevice *t = td(dev);
	t->calls.stat++;
	memset(buf, 0, sizeof(*buf));
	buf->st_mode = S_IFREG;
	buf->st_size = static_cast<decltype(buf->st_size)>(t->image.size());
	return 0;
}

int td_ioctl(ntfs_device *dev, int request, void *argp)
{
	TestDevice *t = td(dev);
	t->calls.ioctl++;
	// Recorded before the refusal check, so tests also see requests that were turned down.
	t->calls.ioctl_requests.push_back(request);
	const auto &refused = t->faults.ioctl_refused;
	if (t->faults.ioctl_answers_nothing ||
	    std::find(refused.begin(), refused.end(), request) != refused.end())
		return fail(EOPNOTSUPP);
	uint64_t size = t->image.size();
	switch (request) {
	case BLKGETSIZE64:
		*static_cast<uint64_t *>(argp) = size;
		return 0;
	// Answers in units of 512 bytes whatever sector_size says, so a 1 MiB image gives 2048.
	case BLKGETSIZE:
		*static_cast<uint32_t *>(argp) = static_cast<uint32_t>(size / 512);
		return 0;
	case HDIO_GETGEO:
		*static_cast<hd_geometry *>(argp) = t->geometry;
		return 0;
	case BLKSSZGET:
		*static_cast<int *>(argp) = t->sector_size;
		return 0;
	case BLKBSZSET:
		// The size is just noted for the test; transfers do not depend on it.
		t->calls.block_size_set = *static_cast<int *>(argp);
		return 0;
	default:
		return fail(EOPNOTSUPP);
	}
}

}  // namespace

// Filled by position, so the order must match the fields of ntfs_device_operations.
const ntfs_device_operations TestDevice::ops = {
	td_open, td_close, td_seek, td_read, td_write, td_pread, td_pwrite, td_sync, td_stat, td_ioctl,
};

// The device keeps a pointer to this object, which must therefore stay at its address while the
// device is in use.
TestDevice::TestDevice(std::vector<uint8_t> img, const char *name, uint32_t state)
	: image(std::move(img)), dev_(ntfs_device_alloc(name, state, &ops, this))
{
}

TestDevice::~TestDevice()
{
	if (!dev_)
		return;
	if (dev_->state & DEV_STATE_OPEN)
		ops.close(dev_);
	ntfs_device_free(dev_);
}

// Hands the device to the caller, and the destructor then leaves it alone. Its private_data still
// points here, so this object must outlive it.
ntfs_device *TestDevice::release()
{
	ntfs_device *d = dev_;
	dev_ = nullptr;
	return d;
}

namespace {

// Holds a single recorder, so just one TestLog can receive records at a time.
TestLog *current_log;

int test_log_sink(const char *function, const char *, int, uint32_t level, void *,
                  const char *format, va_list args)
{
	// Saved first because formatting may change errno; the record keeps the caller's value, and it
	// is restored on the way out.
	int err = errno;
	va_list copy;
	// A va_list can be walked just once, so the measuring pass uses a copy and leaves args for the
	// second pass.
	va_copy(copy, args);
	int len = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
	if (len > 0)
		vsnprintf(text.data(), text.size() + 1, format, args);
	if (current_log)
		current_log->records.push_back({level, function, text, err});
	errno = err;
	return len;
}

}  // namespace

TestLog::TestLog() : levels_(ntfs_log_levels_get())
{
	ntfs_log_levels_set(0xFFFFFFFF);
	// Set before the sink is installed, so the first record already has a place to go. The
	// destructor undoes the two in reverse order.
	current_log = this;
	ntfs_log_set_sink(test_log_sink);
}

TestLog::~TestLog()
{
	ntfs_log_set_sink(nullptr);
	current_log = nullptr;
	ntfs_log_levels_clear(0xFFFFFFFF);
	ntfs_log_levels_set(levels_);
}

// Matches the exact level, not a mask, and keeps records separate in the order they arrived.
std::vector<std::string> TestLog::texts(uint32_t level) const
{
	std::vector<std::string> out;
	for (const auto &r : records)
		if (r.level == level)
			out.push_back(r.text);
	return out;
}

std::string TestLog::joined(uint32_t level) const
{
	std::string out;
	for (const auto &r : records)
		if (r.level == level)
			out += r.text;
	return out;
}

// Call it after the record's content is final, as it moves the sector-end words into the array.
// The array needs 2 * (size / 512 + 1) bytes at usa_ofs: 6 for a 1024-byte record.
void test_mst_protect(uint8_t *rec, uint32_t size, uint32_t magic, uint16_t usa_ofs, uint16_t usn)
{
	auto put16 = [](uint8_t *p, uint32_t v) {
		p[0] = static_cast<uint8_t>(v);
		p[1] = static_cast<uint8_t>(v >> 8);
	};
	for (int i = 0; i < 4; i++)
		rec[i] = static_cast<uint8_t>(magic >> (8 * i));
	uint32_t sectors = size / 512;
	put16(rec + 4, usa_ofs);
	put16(rec + 6, sectors + 1);
	uint8_t *usa = rec + usa_ofs;
	put16(usa, usn);
	for (uint32_t i = 1; i <= sectors; i++) {
		uint8_t *end = rec + i * 512 - 2;
		// The original word is saved before the number overwrites it, so a reader can put it back.
		usa[2 * i] = end[0];
		usa[2 * i + 1] = end[1];
		put16(end, usn);
	}
}
