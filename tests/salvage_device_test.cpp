// The salvage device over the memory test device: overlays, skip ranges, the failing-disk read
// policy (retry, single sectors, zeros, the second pass, bounded attempts) and the bad map file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <numeric>

#include "salvage_device.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

// Compares what the salvage device returns with a memory image whose failing ranges and call
// counts the test controls. The read tests fill an image with a known pattern, open it through
// Opened, mark ranges as failing and check the bytes, the recorded ranges and the counters. State
// carries over between the steps of a test: sectors found bad stay known, hits gather until taken
// and attempts add up, so the order of calls matters. The last test needs no device and takes the
// map file through a round trip on disk.
std::vector<uint8_t> pattern(size_t n)
{
	std::vector<uint8_t> v(n);
	// i * 7 alone repeats every 256 bytes and would make all sectors alike; i >> 9 shifts each
	// sector, so data from the wrong one shows up.
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
	return v;
}

struct Opened {
	explicit Opened(std::vector<uint8_t> image) : td(std::move(image)), sd(td.dev())
	{
		EXPECT_EQ(sd.dev()->ops->open(sd.dev(), O_RDONLY), 0);
	}
	// Must stay declared before sd, which is built from td.dev(): members are initialised in
	// declaration order.
	TestDevice td;
	SalvageDevice sd;
};

TEST(SalvageDevice, UnreadableSectorsBecomeZerosAndRangesTheRestIsRead)
{
	std::vector<uint8_t> img = pattern(64 * 1024);
	Opened o(img);
	// Losses are counted in whole sectors: byte 20000 lies in sector 39, so 19968 to 20479 is lost
	// for one bad byte.
	o.td.faults.unreadable = {{4096 + 512, 1024}, {20000, 1}};
	std::vector<uint8_t> buf(img.size(), 0xCC);
	ASSERT_EQ(o.sd.pread(buf.data(), 32768, 1000), 32768);

	std::vector<uint8_t> want(img.begin() + 1000, img.begin() + 1000 + 32768);
	for (int64_t b = 4608; b < 5632; b++)
		want[b - 1000] = 0;
	for (int64_t b = 19968; b < 20480; b++)  // the whole sector of the bad byte
		want[b - 1000] = 0;
	EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
	EXPECT_EQ(buf[32768], 0xCC);
	EXPECT_EQ(o.sd.unreadable(), (std::vector<salvage_range>{{4608, 1024}, {19968, 512}}));
	EXPECT_EQ(o.sd.take_hits(), (std::vector<salvage_range>{{4608, 1024}, {19968, 512}}));
	// Taking the hits empties their list, while unreadable() keeps the total.
	EXPECT_TRUE(o.sd.take_hits().empty());
	EXPECT_EQ(o.sd.stats().failed_reads, 1);
	EXPECT_EQ(o.sd.stats().retries, 1);
	// The whole read, its retry and the single-sector read make three.
	EXPECT_EQ(o.sd.stats().max_attempts, 3);

	// Read again: the known-bad sectors are zeros at once, the device is not asked for them.
	int64_t touched = o.td.faults.unreadable[0].touched;
	ASSERT_EQ(o.sd.pread(buf.data(), 4096, 4096), 4096);
	EXPECT_EQ(o.td.faults.unreadable[0].touched, touched);
	// A known-bad sector still counts as a hit for each read that covers it; this one ends at
	// 8192, before the second range.
	EXPECT_EQ(o.sd.take_hits(), (std::vector<salvage_range>{{4608, 1024}}));
}

TEST(SalvageDevice, SecondPassGetsBackWhatReadsNowAndStopsAtItsBound)
{
	std::vector<uint8_t> img = pattern(16 * 1024);
	Opened o(img);
	// Fails the whole read, the retry and the sector read; the second pass reads it.
	o.td.faults.unreadable = {{2048, 512, 3}, {8192, 512, -1}};
	std::vector<uint8_t> buf(img.size());
	ASSERT_EQ(o.sd.pread(buf.data(), static_cast<int64_t>(buf.size()), 0), 16384);
	EXPECT_EQ(o.sd.unreadable().size(), 2u);
	// The sector at 2048 has used up its three failures; the one at 8192, set to -1, goes on
	// failing.
	EXPECT_EQ(o.sd.second_pass(), 1);
	EXPECT_EQ(o.sd.unreadable(), (std::vector<salvage_range>{{8192, 512}}));
	// The recovered sector must have left the known-bad set, or this read would give zeros for it
	// again.
	ASSERT_EQ(o.sd.pread(buf.data(), static_cast<int64_t>(buf.size()), 0), 16384);
	EXPECT_TRUE(std::equal(img.begin() + 2048, img.begin() + 2560, buf.begin() + 2048));
	EXPECT_EQ(o.sd.stats().max_attempts, SALVAGE_MAX_ATTEMPTS);
	EXPECT_EQ(o.sd.stats().recovered_sectors, 1);
	// Every attempt at the bad sector is one of the bounded ones.
	EXPECT_EQ(o.td.faults.unreadable[1].touched, SALVAGE_MAX_ATTEMPTS);
}

TEST(SalvageDevice, SkipRangesAndOverlaysAreNeverRead)
{
	std::vector<uint8_t> img = pattern(16 * 1024);
	Opened o(img);
	o.td.faults.unreadable = {{0, 512}, {4096, 1024}};
	o.sd.overlay(0, std::vector<uint8_t>(512, 0xAB));
	o.sd.overlay(256, std::vector<uint8_t>(512, 0xCD));  // overlapping: the later one wins
	// Given out of order and touching, the first two come back as one range, 4096 to 5119. The
	// third keeps its exact bytes and is not widened to sectors.
	o.sd.set_skip({{4096 + 512, 512}, {4096, 512}, {12000, 100}});
	std::vector<uint8_t> buf(img.size());
	ASSERT_EQ(o.sd.pread(buf.data(), static_cast<int64_t>(buf.size()), 0), 16384);
	EXPECT_EQ(o.td.faults.unreadable[0].touched, 0);
	EXPECT_EQ(o.td.faults.unreadable[1].touched, 0);
	EXPECT_EQ(buf[255], 0xAB);
	EXPECT_EQ(buf[256], 0xCD);
	EXPECT_EQ(buf[767], 0xCD);
	EXPECT_EQ(buf[768], img[768]);
	EXPECT_EQ(buf[4096], 0);
	EXPECT_EQ(buf[12099], 0);
	EXPECT_EQ(buf[12100], img[12100]);
	EXPECT_EQ(o.sd.unreadable(), (std::vector<salvage_range>{{4096, 1024}, {12000, 100}}));
	// 512 + 512 + 100; the overlaid bytes are not counted.
	EXPECT_EQ(o.sd.stats().skipped_bytes, 1124);
	EXPECT_EQ(o.sd.stats().failed_reads, 0);
}

TEST(SalvageDevice, TheEndOfTheDeviceIsNotAnUnreadableSector)
{
	// Nine full sectors and 392 bytes, so the device ends inside a sector and the read must come
	// back short.
	std::vector<uint8_t> img = pattern(5000);
	Opened o(img);
	std::vector<uint8_t> buf(8192, 0xCC);
	EXPECT_EQ(o.sd.pread(buf.data(), 8192, 0), 5000);
	EXPECT_EQ(o.sd.pread(buf.data(), 100, 6000), 0);
	EXPECT_TRUE(o.sd.unreadable().empty());
	EXPECT_EQ(buf[5000], 0xCC);
	// Never written to: the wrapper refuses writes and read-write opens.
	EXPECT_EQ(o.sd.dev()->ops->pwrite(o.sd.dev(), buf.data(), 1, 0), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(o.td.calls.write + o.td.calls.pwrite, 0);
}

TEST(SalvageMap, WrittenSortedAndMergedReadBackLinesCheckedLengthsBounded)
{
	std::string path = unique_test_file_name(".map");
	// The first two ranges by offset touch and become 0 to 1023; 8300 to 8399 lies inside 8192 to
	// 8703 and vanishes; 9000 stays apart.
	ASSERT_EQ(salvage_map_write(path, {{8192, 512}, {0, 512}, {512, 512}, {9000, 10}, {8300, 100}}), 0);
	std::vector<salvage_range> r;
	std::string err;
	ASSERT_TRUE(salvage_map_read(path, &r, &err)) << err;
	EXPECT_EQ(r, (std::vector<salvage_range>{{0, 1024}, {8192, 512}, {9000, 10}}));

	// Offsets and lengths may be decimal or hex. Refused are a missing or zero length, trailing
	// text, a negative offset, an end past the signed 64-bit range and a number too big for 64
	// bits.
	struct Row {
		const char *text;
		bool ok;
	} rows[] = {
		{"# c\n\n100 5\n0x10 0x20\n", true},
		{"100\n", false},
		{"100 0\n", false},
		{"100 5 junk\n", false},
		{"-1 5\n", false},
		{"0x7fffffffffffffff 2\n", false},
		{"99999999999999999999 1\n", false},
	};
	for (const Row &row : rows) {
		FILE *f = fopen(path.c_str(), "w");
		fputs(row.text, f);
		fclose(f);
		EXPECT_EQ(salvage_map_read(path, &r, &err), row.ok) << row.text;
	}
	remove(path.c_str());
	EXPECT_FALSE(salvage_map_read(path, &r, &err));
}

}  // namespace
