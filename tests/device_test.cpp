// The device object and its transfers and queries, driven against the memory-backed test device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "ntfs/device.h"
#include "ntfs/logging.h"
#include "ntfs/mst.h"
#include "ntfs/volume.h"
#include "test_device.h"

namespace {

// Byte i is the low byte of i ^ (i >> 8), so data taken from a nearby wrong offset shows up: bytes
// 0 and 256 would be equal with a plain counter, but here they are 0 and 1. The pattern depends on
// the low 16 bits of i alone and so repeats after 65536 bytes. Tests recompute it to get the
// expected contents.
std::vector<uint8_t> numbered(size_t size)
{
	std::vector<uint8_t> v(size);
	for (size_t i = 0; i < size; i++)
		v[i] = static_cast<uint8_t>(i ^ (i >> 8));
	return v;
}

// An open device over a numbered image.
struct OpenDevice {
	explicit OpenDevice(size_t size, int flags = O_RDONLY) : td(numbered(size))
	{
		// EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
		// cannot be used in a constructor. A failed open is reported and the test body still runs.
		EXPECT_EQ(TestDevice::ops.open(td.dev(), flags), 0);
		// Opening goes through the counted operations, so the counters restart here and a later
		// total of 0 means that the call under test used no operation.
		td.reset_counters();
	}
	TestDevice td;
};

TEST(DeviceAlloc, CopiesTheNameAndStoresTheRest)
{
	// A writable array, so that the test can change the caller's string after the allocation and
	// see whether the device kept its own copy.
	char name[] = "\\\\.\\PhysicalDrive0";
	// Only the address matters, as an opaque private_data value; the int is not read, so it needs
	// no initial value.
	int marker;
	ntfs_device *dev = ntfs_device_alloc(name, DEV_STATE_BLOCK, &TestDevice::ops, &marker);
	ASSERT_NE(dev, nullptr);
	name[0] = 'X';
	EXPECT_STREQ(dev->name, "\\\\.\\PhysicalDrive0");
	EXPECT_NE(dev->name, name);
	EXPECT_EQ(dev->state, DEV_STATE_BLOCK);
	EXPECT_EQ(dev->ops, &TestDevice::ops);
	EXPECT_EQ(dev->private_data, &marker);
	EXPECT_EQ(ntfs_device_free(dev), 0);

	// Clearing errno first shows that the value checked afterwards was set by this call and is not
	// left over from an earlier one. The same pattern is used throughout.
	errno = 0;
	EXPECT_EQ(ntfs_device_alloc(nullptr, 0, &TestDevice::ops, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST(DeviceFree, RefusesNullAndOpenDevicesWithoutClosing)
{
	errno = 0;
	EXPECT_EQ(ntfs_device_free(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);

	TestDevice td(numbered(1024));
	ASSERT_EQ(TestDevice::ops.open(td.dev(), O_RDONLY), 0);
	// Freeing an open device must fail with EBUSY and must not close it on the caller's behalf;
	// the close counter and the read that follows show that it stays usable.
	errno = 0;
	EXPECT_EQ(ntfs_device_free(td.dev()), -1);
	EXPECT_EQ(errno, EBUSY);
	EXPECT_EQ(td.calls.close, 0);
	// Untouched: still readable through its name and operations.
	EXPECT_STREQ(td.dev()->name, "testdev");
	uint8_t b[16];
	EXPECT_EQ(ntfs_pread(td.dev(), 0, 16, b), 16);

	// Once closed, the device can be freed. It is taken out of the fixture with release() because
	// ntfs_device_free ends its lifetime here.
	ASSERT_EQ(TestDevice::ops.close(td.dev()), 0);
	EXPECT_EQ(ntfs_device_free(td.release()), 0);
}

TEST(Pread, ZeroBytesTouchesNoOperationEvenWhenClosed)
{
	// The device is deliberately left unopened: a result of 0 with no operation called shows that
	// a zero count is answered before the device is involved.
	TestDevice td(numbered(1024));
	uint8_t b[1];
	EXPECT_EQ(ntfs_pread(td.dev(), 100, 0, b), 0);
	EXPECT_EQ(td.calls.total(), 0);
}

TEST(Pread, BadArgumentsFailBeforeAnySeek)
{
	OpenDevice d(4096);
	uint8_t b[16];
	// The last row pairs a negative position with a zero count: the position is still rejected, so
	// the argument check comes ahead of the zero-count shortcut.
	struct {
		int64_t pos, count;
		void *buf;
	} cases[] = {{-1, 16, b}, {0, -1, b}, {0, 16, nullptr}, {INT64_MIN, 0, b}};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(ntfs_pread(d.td.dev(), c.pos, c.count, c.buf), -1);
		EXPECT_EQ(errno, EINVAL);
		errno = 0;
		// The device is open read-only, yet the expected error is EINVAL and not EROFS: pwrite
		// checks its arguments before it checks for write access.
		EXPECT_EQ(ntfs_pwrite(d.td.dev(), c.pos, c.count, c.buf), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(d.td.calls.total(), 0);
}

// One row of the read table: the request, the faults to inject and the expected outcome. The read
// count includes calls that fail, are interrupted or return 0 at the end of the image.
struct pread_case {
	const char *what;
	int64_t pos, count;
	test_device_faults faults;
	int64_t result;
	int err;            // for result -1
	int64_t reads;      // read operations called
};

// Builds a fault set inside a table row by starting from the defaults and letting the callback
// change a few fields. The captureless lambdas in the table convert to this plain function
// pointer.
test_device_faults with(void (*set)(test_device_faults &))
{
	test_device_faults f;
	set(f);
	return f;
}

class PreadPartial : public ::testing::TestWithParam<pread_case> {};

// The partial-result rule: what was placed is returned; -1 only when nothing was placed.
TEST_P(PreadPartial, ReturnsWhatWasPlaced)
{
	const pread_case &c = GetParam();
	// The generated test names carry just an index, so the row's description is added to failure
	// messages here.
	SCOPED_TRACE(c.what);
	OpenDevice d(8192);
	d.td.faults = c.faults;
	// The buffer has 16 bytes more than requested and is filled with 0xCC, so a write beyond the
	// returned length, or beyond the request itself, can be seen.
	std::vector<uint8_t> buf(static_cast<size_t>(c.count) + 16, 0xCC);
	errno = 0;
	int64_t r = ntfs_pread(d.td.dev(), c.pos, c.count, buf.data());
	EXPECT_EQ(r, c.result);
	if (c.result == -1) {
		EXPECT_EQ(errno, c.err) << strerror(errno);
	}
	// One seek serves the whole transfer: short reads and EINTR retries carry on from the device's
	// current position.
	EXPECT_EQ(d.td.calls.seek, 1);
	EXPECT_EQ(d.td.calls.read, c.reads);
	// A result of -1 counts as nothing placed, so in that case the whole buffer must still hold
	// the filler.
	int64_t placed = r > 0 ? r : 0;
	for (int64_t i = 0; i < placed; i++)
		ASSERT_EQ(buf[i], d.td.image[c.pos + i]) << "byte " << i;
	for (size_t i = placed; i < buf.size(); i++)
		ASSERT_EQ(buf[i], 0xCC) << "byte " << i << " past the result was written";
}

// The read counts follow from the loop, which goes on until the request is filled, a read returns
// 0 or a read fails. From 6144 one read gives the last 2048 bytes and a second returns 0. Chunks
// of 100 need 40 reads for 4000 bytes and one for the last 96, so 41. Chunks of 1024 with one
// EINTR take 4 + 1 = 5. A failure after two chunks of 512 yields 1024, not -1.
INSTANTIATE_TEST_SUITE_P(
	Faults, PreadPartial,
	::testing::Values(
		pread_case{"whole", 0, 4096, {}, 4096, 0, 1},
		pread_case{"2048 before the end", 6144, 4096, {}, 2048, 0, 2},
		pread_case{"at the end", 8192, 512, {}, 0, 0, 1},
		pread_case{"past the end", 100000, 512, {}, 0, 0, 1},
		pread_case{"first read fails", 0, 4096,
		           with([](test_device_faults &f) { f.read_fail_on_call = 1; f.read_errno = ENXIO; }),
		           -1, ENXIO, 1},
		pread_case{"fails after 512 bytes", 0, 4096,
		           with([](test_device_faults &f) { f.read_fail_after_bytes = 512; }), 512, 0, 2},
		pread_case{"fails after 1 byte", 100, 4096,
		           with([](test_device_faults &f) { f.read_fail_after_bytes = 1; }), 1, 0, 2},
		pread_case{"short reads", 10, 4096,
		           with([](test_device_faults &f) { f.read_chunk = 100; }), 4096, 0, 41},
		pread_case{"short reads then failure", 0, 4096,
		           with([](test_device_faults &f) { f.read_chunk = 512; f.read_fail_on_call = 3; }),
		           1024, 0, 3},
		pread_case{"EINTR first", 0, 4096,
		           with([](test_device_faults &f) { f.read_eintr_on_call = 1; }), 4096, 0, 2},
		pread_case{"EINTR in the middle", 0, 4096,
		           with([](test_device_faults &f) { f.read_chunk = 1024; f.read_eintr_on_call = 2; }),
		           4096, 0, 5},
		pread_case{"EINTR then failure", 0, 4096,
		           with([](test_device_faults &f) { f.read_eintr_on_call = 1; f.read_fail_on_call = 2; }),
		           -1, EIO, 2}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Pread, SeekFailureKeepsItsErrorAndLogsOnce)
{
	OpenDevice d(8192);
	d.td.faults.seek_fail_on_call = 1;
	d.td.faults.seek_errno = ENODEV;
	TestLog log;
	uint8_t b[64];
	errno = 0;
	EXPECT_EQ(ntfs_pread(d.td.dev(), 0x1234, 64, b), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(d.td.calls.read, 0);
	ASSERT_EQ(log.texts(LOG_LEVEL_PERROR),
	          std::vector<std::string>{"ntfs_pread: device seek to 0x1234 returned error"});
	// The record keeps the errno of the failure, and it is the last record because the trace
	// message is logged on entry, before the seek.
	EXPECT_EQ(log.records.back().err, ENODEV);
	EXPECT_EQ(log.texts(LOG_LEVEL_TRACE),
	          std::vector<std::string>{"Entering for pos 0x1234, count 0x40.\n"});
}

TEST(Pwrite, ReadOnlyDeviceRefusesWithoutTouchingIt)
{
	OpenDevice d(4096, O_RDONLY);
	std::vector<uint8_t> before = d.td.image;
	uint8_t b[512] = {};
	errno = 0;
	EXPECT_EQ(ntfs_pwrite(d.td.dev(), 0, 512, b), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_FALSE(d.td.dev()->state & DEV_STATE_DIRTY);
	EXPECT_EQ(d.td.calls.total(), 0);
	EXPECT_EQ(d.td.image, before);
}

TEST(Pwrite, WritesAndMarksDirty)
{
	OpenDevice d(4096, O_RDWR);
	std::vector<uint8_t> data(1000, 0x5A);
	// The fault strikes after 600 bytes, so the write from 3000 covers 3000 to 3599 and leaves
	// 3600 as it was. The partial count is returned, and the device is dirty although the request
	// was not completed.
	d.td.faults.write_fail_after_bytes = 600;
	EXPECT_EQ(ntfs_pwrite(d.td.dev(), 3000, 1000, data.data()), 600);
	EXPECT_TRUE(d.td.dev()->state & DEV_STATE_DIRTY);
	EXPECT_EQ(d.td.image[3599], 0x5A);
	EXPECT_EQ(d.td.image[3600], numbered(4096)[3600]);

	// Past the end nothing more fits: a write of 0 bytes ends the loop.
	d.td.faults = {};
	// From 4000 just 4096 - 4000 = 96 bytes fit. Starting exactly at the end gives 0, which is not
	// an error.
	EXPECT_EQ(ntfs_pwrite(d.td.dev(), 4000, 1000, data.data()), 96);
	EXPECT_EQ(ntfs_pwrite(d.td.dev(), 4096, 10, data.data()), 0);
	// Syncing is what clears the dirty flag that the writes set.
	ASSERT_EQ(TestDevice::ops.sync(d.td.dev()), 0);
	EXPECT_FALSE(d.td.dev()->state & DEV_STATE_DIRTY);
}

// Unlike a read, a write interrupted by EINTR is not repeated: the caller gets -1 with that errno
// after a single write call.
TEST(Pwrite, FailuresAreNotRetried)
{
	OpenDevice d(4096, O_RDWR);
	uint8_t b[512] = {};
	TestLog log;

	d.td.faults.write_fail_on_call = 1;
	d.td.faults.write_errno = EINTR;
	errno = 0;
	EXPECT_EQ(ntfs_pwrite(d.td.dev(), 0, 512, b), -1);
	EXPECT_EQ(errno, EINTR);
	EXPECT_EQ(d.td.calls.write, 1);

	// A failed seek leaves the device clean.
	TestDevice::ops.sync(d.td.dev());
	d.td.faults = {};
	d.td.faults.seek_fail_always = true;
	EXPECT_EQ(ntfs_pwrite(d.td.dev(), 0x200, 512, b), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_FALSE(d.td.dev()->state & DEV_STATE_DIRTY);
	EXPECT_EQ(log.texts(LOG_LEVEL_PERROR),
	          std::vector<std::string>{"ntfs_pwrite: seek to 0x200 returned error"});
}

// An image of protected blocks; block i has sequence number i + 1.
std::vector<uint8_t> protected_blocks(size_t blocks, uint32_t bksize, size_t extra = 0)
{
	// The pattern fills the image first, then protection overwrites the headers, the arrays at
	// 0x30 and the sector ends. Bytes requested through extra follow the last block and stay
	// unprotected.
	std::vector<uint8_t> img = numbered(blocks * bksize + extra);
	for (size_t i = 0; i < blocks; i++)
		test_mst_protect(img.data() + i * bksize, bksize, MAGIC_FILE, 0x30,
		                 static_cast<uint16_t>(i + 1));
	return img;
}

TEST(MstPread, BlockSizeMustBeAPowerOfTwoMultipleOf512)
{
	OpenDevice d(8192);
	std::vector<uint8_t> buf(8192);
	// Each value breaks the rule in its own way: 256 is a power of two but below 512, 1536 is a
	// multiple of 512 but not a power of two, and 0, 511 and 3000 are neither usable powers nor
	// multiples.
	for (uint32_t bad : {0u, 256u, 1536u, 3000u, 511u}) {
		errno = 0;
		EXPECT_EQ(ntfs_mst_pread(d.td.dev(), 0, 1, bad, buf.data()), -1) << bad;
		EXPECT_EQ(errno, EINVAL);
	}
	// A count whose byte total is negative or cannot be represented never reaches the device
	// (2^54 + 1 blocks of 1024 bytes would wrap to one block).
	for (int64_t count : {int64_t{-1}, (int64_t{1} << 54) + 1, INT64_MAX}) {
		errno = 0;
		EXPECT_EQ(ntfs_mst_pread(d.td.dev(), 0, count, 1024, buf.data()), -1) << count;
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(d.td.calls.total(), 0);
}

TEST(MstPread, FixesUpOnlyWholeBlocks)
{
	// Two whole 1024-byte blocks and 600 bytes of a third (past its first sector end).
	std::vector<uint8_t> img = protected_blocks(3, 1024);
	// The image now ends at 2648, so a request for three blocks gets 2648 / 1024 = 2 whole ones,
	// which is the expected result.
	img.resize(2048 + 600);
	TestDevice td(img);
	ASSERT_EQ(TestDevice::ops.open(td.dev(), O_RDONLY), 0);
	std::vector<uint8_t> buf(3072, 0xCC);
	EXPECT_EQ(ntfs_mst_pread(td.dev(), 0, 3, 1024, buf.data()), 2);

	// In fixed-up blocks the sector ends hold the original pattern again. The header and the array
	// stay excluded: for two sectors the array has one number and two saved values of 2 bytes
	// each, hence 0x30 to 0x35.
	std::vector<uint8_t> plain = numbered(3072);
	for (size_t blk = 0; blk < 2; blk++)
		for (size_t i = 8; i < 1024; i++)  // past the header
			if (i < 0x30 || i >= 0x36) {      // and the array
				ASSERT_EQ(buf[blk * 1024 + i], plain[blk * 1024 + i]) << blk << ":" << i;
			}
	// The partial block is as read: its first sector still ends in its sequence number.
	EXPECT_EQ(buf[2048 + 510], 3);
	EXPECT_EQ(buf[2048 + 511], 0);
	EXPECT_EQ(memcmp(buf.data() + 2048, img.data() + 2048, 600), 0);
	// The first byte after the 600 that were read still holds the filler.
	EXPECT_EQ(buf[2048 + 600], 0xCC);
}

// A block that fails its check does not lower the count or stop the loop: all three are returned,
// the second has its magic replaced by BAAD, and the third is still restored. Callers therefore
// have to look at each block's magic and cannot rely on the count alone.
TEST(MstPread, TornBlockIsCountedAndMarked)
{
	std::vector<uint8_t> img = protected_blocks(3, 1024);
	img[1024 + 1022] ^= 0xFF;  // second block, second sector torn
	TestDevice td(img);
	ASSERT_EQ(TestDevice::ops.open(td.dev(), O_RDONLY), 0);
	std::vector<uint8_t> buf(3072);
	EXPECT_EQ(ntfs_mst_pread(td.dev(), 0, 3, 1024, buf.data()), 3);
	EXPECT_EQ(memcmp(buf.data(), "FILE", 4), 0);
	EXPECT_EQ(memcmp(buf.data() + 1024, "BAAD", 4), 0);
	EXPECT_EQ(memcmp(buf.data() + 2048, "FILE", 4), 0);
	EXPECT_EQ(buf[2048 + 510], numbered(3072)[2048 + 510]) << "third block not restored";
}

TEST(MstPread, ReadFailurePassesThrough)
{
	OpenDevice d(4096);
	d.td.faults.read_fail_on_call = 1;
	d.td.faults.read_errno = EACCES;
	std::vector<uint8_t> buf(2048);
	errno = 0;
	EXPECT_EQ(ntfs_mst_pread(d.td.dev(), 0, 2, 1024, buf.data()), -1);
	EXPECT_EQ(errno, EACCES);
}

TEST(MstPwrite, WritesProtectedBlocksAndRestoresTheBuffer)
{
	std::vector<uint8_t> blocks = protected_blocks(2, 1024);
	// Undoing the protection gives plain blocks as a caller would hold them in memory, with their
	// sequence numbers 1 and 2 still stored at 0x30.
	for (size_t i = 0; i < 2; i++)
		ASSERT_EQ(ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(&blocks[i * 1024]), 1024), 0);
	std::vector<uint8_t> clean = blocks;

	OpenDevice d(4096, O_RDWR);
	// Writing protects the blocks inside the caller's buffer, which is why it is not const, and
	// undoes that afterwards. The two blocks land at 1024 and 2048 on the device.
	EXPECT_EQ(ntfs_mst_pwrite(d.td.dev(), 1024, 2, 1024, blocks.data()), 2);
	// The buffer is usable again: only the sequence numbers advanced.
	clean[0x30] = 2;
	// The second block went from sequence number 2 to 3, as the first went from 1 to 2.
	clean[1024 + 0x30] = 3;
	EXPECT_EQ(blocks, clean);
	// On the device each block carries its new number at every sector end, and reads back clean.
	EXPECT_EQ(d.td.image[1024 + 510], 2);
	EXPECT_EQ(d.td.image[2048 + 1022], 3);
	std::vector<uint8_t> back(2048);
	EXPECT_EQ(ntfs_mst_pread(d.td.dev(), 1024, 2, 1024, back.data()), 2);
	EXPECT_EQ(back, clean);
}

TEST(MstPwrite, StopsBeforeTheFirstUnpreparableBlock)
{
	std::vector<uint8_t> blocks = protected_blocks(2, 1024);
	// The first block can still be prepared, so it is written and counted: the result is 1 and
	// exactly 1024 bytes reach the device.
	memcpy(&blocks[1024], "BAAD", 4);
	OpenDevice d(4096, O_RDWR);
	EXPECT_EQ(ntfs_mst_pwrite(d.td.dev(), 0, 2, 1024, blocks.data()), 1);
	EXPECT_EQ(d.td.calls.bytes_written, 1024);

	// With the first block unusable as well there is nothing to write, so the result turns from a
	// short count into -1 with EINVAL and the device is not touched.
	memcpy(&blocks[0], "HOLE", 4);
	d.td.reset_counters();
	errno = 0;
	EXPECT_EQ(ntfs_mst_pwrite(d.td.dev(), 0, 2, 1024, blocks.data()), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(d.td.calls.total(), 0);

	for (auto [count, bksize] : {std::pair<int64_t, uint32_t>{-1, 1024}, {1, 1000}}) {
		errno = 0;
		EXPECT_EQ(ntfs_mst_pwrite(d.td.dev(), 0, count, bksize, blocks.data()), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	// A count of 0 succeeds even though the buffer starts with an unusable block, since no block
	// has to be prepared.
	EXPECT_EQ(ntfs_mst_pwrite(d.td.dev(), 0, 0, 1024, blocks.data()), 0);
}

// A volume of four 4096-byte clusters.
struct ClusterVolume {
	explicit ClusterVolume(size_t image_size, int flags = O_RDONLY) : td(numbered(image_size))
	{
		EXPECT_EQ(TestDevice::ops.open(td.dev(), flags), 0);
		vol.dev = td.dev();
		// The volume keeps four clusters whatever the image size, so a test can make the image
		// shorter than the volume claims to be.
		vol.nr_clusters = 4;
		vol.cluster_size = 4096;
		// Must agree with cluster_size: 1 << 12 is 4096.
		vol.cluster_size_bits = 12;
		td.reset_counters();
	}
	TestDevice td;
	ntfs_volume vol{};
};

TEST(ClusterRead, RangeChecks)
{
	ClusterVolume v(16384);
	std::vector<uint8_t> buf(3 * 4096);
	// Negative values and a null volume give EINVAL, while a range running past the volume gives
	// ESPIPE. The INT64_MAX rows would overflow if lcn + count were simply added and compared with
	// nr_clusters.
	struct {
		const ntfs_volume *vol;
		LCN lcn;
		int64_t count;
		int64_t result;
		int err;
	} cases[] = {
		{&v.vol, 2, 2, 2, 0},            // ends exactly at nr_clusters
		{&v.vol, 0, 0, 0, 0},
		{&v.vol, 3, 2, -1, ESPIPE},
		{&v.vol, 4, 1, -1, ESPIPE},
		{&v.vol, 1, INT64_MAX, -1, ESPIPE},
		{&v.vol, INT64_MAX, 1, -1, ESPIPE},
		{&v.vol, -1, 1, -1, EINVAL},
		{&v.vol, 0, -1, -1, EINVAL},
		{nullptr, 0, 1, -1, EINVAL},
	};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(ntfs_cluster_read(c.vol, c.lcn, c.count, buf.data()), c.result)
			<< c.lcn << "+" << c.count;
		if (c.result < 0) {
			EXPECT_EQ(errno, c.err);
		}
	}
	// The buffer still holds clusters 2 and 3 from the first row, starting at 2 * 4096 = 8192, so
	// the rejected requests after it wrote nothing there.
	EXPECT_EQ(memcmp(buf.data(), v.td.image.data() + 8192, 8192), 0);
}

TEST(ClusterRead, HostileClusterCountCannotWrapTheOffset)
{
	ClusterVolume v(16384);
	// The claimed cluster count is large enough for the LCN 2^55 - 1 to pass the range check. Its
	// byte offset would be 2^67 - 4096, which wraps to -4096 in 64 bits, so the request must fail
	// before any device operation.
	v.vol.nr_clusters = INT64_MAX >> 4;
	uint8_t b[4096];
	errno = 0;
	EXPECT_EQ(ntfs_cluster_read(&v.vol, INT64_MAX >> 8, 1, b), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(v.td.calls.total(), 0);
}

TEST(ClusterRead, CountsWholeClustersAndLogsFailures)
{
	ClusterVolume v(14000);  // the last cluster is short
	std::vector<uint8_t> buf(8192);
	// From offset 8192 the image has 5808 bytes left: one whole cluster and 1712 bytes that are
	// not counted.
	EXPECT_EQ(ntfs_cluster_read(&v.vol, 2, 2, buf.data()), 1);

	TestLog log;
	// The fault is keyed to the running number of read calls, so adding 1 to the current count
	// hits the next read.
	v.td.faults.read_fail_on_call = v.td.calls.read + 1;
	errno = 0;
	EXPECT_EQ(ntfs_cluster_read(&v.vol, 0, 1, buf.data()), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(log.texts(LOG_LEVEL_PERROR), std::vector<std::string>{"Error reading cluster(s)"});
}

TEST(ClusterWrite, ReadOnlyVolumeReportsAllWrittenAndWritesNothing)
{
	// The device itself is writable, so it is the volume's read-only state that holds back the
	// data.
	ClusterVolume v(16384, O_RDWR);
	std::vector<uint8_t> before = v.td.image;
	std::vector<uint8_t> data(8192, 0x77);
	v.vol.state = VOL_STATE_READ_ONLY;
	EXPECT_EQ(ntfs_cluster_write(&v.vol, 1, 2, data.data()), 2);
	EXPECT_EQ(v.td.image, before);
	EXPECT_EQ(v.td.calls.total(), 0);
	errno = 0;
	// The range check applies to a read-only volume too; pretended success is limited to requests
	// that would be valid.
	EXPECT_EQ(ntfs_cluster_write(&v.vol, 3, 2, data.data()), -1);
	EXPECT_EQ(errno, ESPIPE);

	v.vol.state = 0;
	// With the state cleared, the same call writes clusters 1 and 2, bytes 4096 to 12287, and
	// leaves 12288 alone.
	EXPECT_EQ(ntfs_cluster_write(&v.vol, 1, 2, data.data()), 2);
	EXPECT_EQ(v.td.image[4096], 0x77);
	EXPECT_EQ(v.td.image[12287], 0x77);
	EXPECT_EQ(v.td.image[12288], before[12288]);

	TestLog log;
	v.td.faults.write_fail_on_call = v.td.calls.write + 1;
	EXPECT_EQ(ntfs_cluster_write(&v.vol, 0, 1, data.data()), -1);
	EXPECT_EQ(log.texts(LOG_LEVEL_PERROR), std::vector<std::string>{"Error writing cluster(s)"});
}

TEST(DeviceSize, BadBlockSizes)
{
	OpenDevice d(1000);
	// A block size of 1000 equals the image size but is still refused because it is not a power of
	// two.
	for (int bad : {0, -512, 3, 1000}) {
		errno = 0;
		EXPECT_EQ(ntfs_device_size_get(d.td.dev(), bad), -1) << bad;
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(ntfs_device_size_get(nullptr, 512), -1);
	EXPECT_EQ(d.td.calls.total(), 0);
}

TEST(DeviceSize, AsksBytesThenSectors)
{
	OpenDevice d(5 * 1024 * 1024 + 100);
	TestLog log;
	// 5242980 / 4096 is a little over 1280, and the partial block at the end is dropped.
	EXPECT_EQ(ntfs_device_size_get(d.td.dev(), 4096), 1280);
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG),
	          std::vector<std::string>{"BLKGETSIZE64 nr bytes = 5242980 (0x500064)\n"});
	EXPECT_EQ(d.td.calls.ioctl_requests, std::vector<int>{BLKGETSIZE64});

	// With the byte query refused, the size comes from the 512-byte sector count: 10240 * 512 =
	// 5242880, so the last 100 bytes are lost. As one query did answer, no probing read takes
	// place.
	d.td.faults.ioctl_refused = {BLKGETSIZE64};
	log.records.clear();
	d.td.reset_counters();
	EXPECT_EQ(ntfs_device_size_get(d.td.dev(), 1), 5 * 1024 * 1024);  // whole sectors only
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG),
	          std::vector<std::string>{"BLKGETSIZE nr 512 byte blocks = 10240 (0x2800)\n"});
	EXPECT_EQ(d.td.calls.ioctl_requests, (std::vector<int>{BLKGETSIZE64, BLKGETSIZE}));
	EXPECT_EQ(d.td.calls.read, 0);
}

// The result is in units of block_size, rounded down: 1000 bytes are 1 block of 512, and 3145735
// bytes are 6144.
struct probe_case {
	size_t image;
	int block_size;
	int64_t result;
};

class DeviceSizeProbe : public ::testing::TestWithParam<probe_case> {};

TEST_P(DeviceSizeProbe, FindsTheLastReadableByte)
{
	auto [image, block_size, result] = GetParam();
	OpenDevice d(image);
	// Neither size query answers, which forces the search by seeking and reading. Both are still
	// tried first, hence two ioctl calls.
	d.td.faults.ioctl_answers_nothing = true;
	// Starting away from 0 makes the final check meaningful: the position has to be moved back to
	// the start.
	d.td.pos = 77;
	EXPECT_EQ(ntfs_device_size_get(d.td.dev(), block_size), result);
	EXPECT_EQ(d.td.pos, 0) << "not sought back to the start";
	EXPECT_EQ(d.td.calls.ioctl, 2);
}

INSTANTIATE_TEST_SUITE_P(Images, DeviceSizeProbe,
                         ::testing::Values(probe_case{1000, 1, 1000}, probe_case{1000, 512, 1},
                                           probe_case{1024, 1, 1024}, probe_case{1025, 1, 1025},
                                           probe_case{2, 1, 2}, probe_case{4096, 4096, 1},
                                           probe_case{3 * 1024 * 1024 + 7, 512, 6144}));

TEST(DeviceSize, ProbeTreatsAFailedSeekAsUnreadable)
{
	OpenDevice d(1 << 20);
	d.td.faults.ioctl_answers_nothing = true;
	// With seeks failing, every probed offset counts as unreadable, so the 1 MiB image is reported
	// as a single byte and no read is attempted.
	d.td.faults.seek_fail_always = true;
	// Only offset 0, which is never probed, counts.
	EXPECT_EQ(ntfs_device_size_get(d.td.dev(), 1), 1);
	EXPECT_EQ(d.td.calls.read, 0);
}

TEST(Geometry, GettersAnswerFromHdioGetgeo)
{
	OpenDevice d(4096);
	// Heads, sectors per track, cylinders and start sector, in that order; no getter tested here
	// returns the cylinders.
	d.td.geometry = {16, 63, 500, 0x800};
	d.td.sector_size = 4096;
	TestLog log;
	EXPECT_EQ(ntfs_device_partition_start_sector_get(d.td.dev()), 0x800);
	EXPECT_EQ(ntfs_device_heads_get(d.td.dev()), 16);
	EXPECT_EQ(ntfs_device_sectors_per_track_get(d.td.dev()), 63);
	EXPECT_EQ(ntfs_device_sector_size_get(d.td.dev()), 4096);
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG),
	          (std::vector<std::string>{"HDIO_GETGEO start_sect = 2048 (0x800)\n",
	                                    "HDIO_GETGEO heads = 16 (0x10)\n",
	                                    "HDIO_GETGEO sectors_per_track = 63 (0x3f)\n",
	                                    "BLKSSZGET sector size = 4096 bytes\n"}));

	d.td.faults.ioctl_answers_nothing = true;
	// The unary plus turns each lambda into a function pointer, and the casts give them the same
	// return type, so the list has one element type and can be looped over.
	for (auto get : {+[](ntfs_device *x) { return ntfs_device_partition_start_sector_get(x); },
	                 +[](ntfs_device *x) { return (int64_t)ntfs_device_heads_get(x); },
	                 +[](ntfs_device *x) { return (int64_t)ntfs_device_sectors_per_track_get(x); },
	                 +[](ntfs_device *x) { return (int64_t)ntfs_device_sector_size_get(x); }}) {
		errno = 0;
		EXPECT_EQ(get(d.td.dev()), -1);
		EXPECT_EQ(errno, EOPNOTSUPP);
		errno = 0;
		EXPECT_EQ(get(nullptr), -1);
		EXPECT_EQ(errno, EINVAL);
	}
}

TEST(BlockSizeSet, FailureMattersOnlyForBlockDevices)
{
	OpenDevice d(4096);
	TestLog log;
	EXPECT_EQ(ntfs_device_block_size_set(d.td.dev(), 512), 0);
	EXPECT_EQ(d.td.calls.block_size_set, 512);
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG),
	          std::vector<std::string>{"Used BLKBSZSET to set block size to 512 bytes.\n"});

	// The earlier message is dropped so that the empty log below shows that the ignored failure is
	// not reported.
	log.records.clear();
	d.td.faults.ioctl_answers_nothing = true;
	EXPECT_EQ(ntfs_device_block_size_set(d.td.dev(), 512), 0);
	EXPECT_TRUE(log.records.empty());

	// Setting the flag by hand makes the same refused request count as a failure: without it the
	// call returned 0, with it the result is -1 and EOPNOTSUPP.
	d.td.dev()->state |= DEV_STATE_BLOCK;
	errno = 0;
	EXPECT_EQ(ntfs_device_block_size_set(d.td.dev(), 512), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);

	errno = 0;
	EXPECT_EQ(ntfs_device_block_size_set(nullptr, 512), -1);
	EXPECT_EQ(errno, EINVAL);
}

}  // namespace
