// Reads into a buffer named for reuse skip clearing the zeros earlier holes left there. Whatever
// a read finds there, each read must place exactly the bytes a read into a fresh buffer places:
// random reads of sparse, compressed, partly initialized, fragmented and resident streams land
// anywhere in and around the buffer, on a device that also fails and cuts transfers short.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../lib/known_zeros.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

constexpr uint64_t CL = 4096;

ntfsbuild::Volume reuse_volume()
{
	ntfsbuild::Volume v;
	auto add = [&](const char *path, ntfsbuild::Stream s) {
		ntfsbuild::File f;
		f.path = path;
		f.streams.push_back(std::move(s));
		v.files.push_back(std::move(f));
	};
	// Data and holes of many lengths, some shorter than a cluster's worth of a read.
	ntfsbuild::Stream sparse;
	sparse.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 7);
	std::mt19937 rng(11);
	int64_t lcn = 2000;
	uint64_t clusters = 0;
	for (int i = 0; i < 60; i++) {
		uint64_t len = 1 + rng() % 24;
		if (i % 2) {
			sparse.runs.push_back({-1, len});
		} else {
			sparse.runs.push_back({lcn, len});
			lcn += static_cast<int64_t>(len) + 3;
		}
		clusters += len;
	}
	sparse.size = clusters * CL - 777;
	add("/sparse.bin", sparse);

	ntfsbuild::Stream sparse0;  // holes cluster by cluster, unit 0
	sparse0.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Mixed, 8);
	sparse0.size = 40 * 65536;
	sparse0.sparse = true;
	sparse0.compression_unit = 0;
	add("/sparse0.bin", sparse0);

	ntfsbuild::Stream comp;
	comp.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Mixed, 9);
	comp.size = 24 * 65536 + 1000;
	comp.compressed = true;
	add("/comp.bin", comp);

	ntfsbuild::Stream init;
	init.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 10);
	init.size = 300 * CL;
	init.initialized_size = 170 * CL + 123;
	init.fragments = 5;
	add("/init.bin", init);

	ntfsbuild::Stream small;
	small.data.assign(150, 0x3c);
	add("/small.bin", small);
	return v;
}

}  // namespace

TEST(ReuseBuffer, EveryReadPlacesWhatAFreshBufferGets)
{
	TestImage built(reuse_volume());
	std::vector<uint8_t> image = file_bytes(built.path());
	ASSERT_FALSE(image.empty());
	DeviceMount m(image, "reusedev");
	ASSERT_NE(m.vol, nullptr) << strerror(m.err);

	constexpr size_t REGION = 384 * 1024;  // the reuse buffer is its middle 256 KiB
	constexpr size_t BUFFER_AT = 64 * 1024, BUFFER_SIZE = 256 * 1024;
	for (const char *path : {"/sparse.bin", "/sparse0.bin", "/comp.bin", "/init.bin", "/small.bin"}) {
		SCOPED_TRACE(path);
		uint64_t record = built.built.file(path).record;
		OpenedAttribute reused(m.vol, record), fresh(m.vol, record);
		ASSERT_NE(reused.na, nullptr);
		ASSERT_NE(fresh.na, nullptr);
		std::vector<uint8_t> region(REGION, 0x5a);
		ntfs_attr_reuse_buffer(reused.na, region.data() + BUFFER_AT, BUFFER_SIZE);
		int64_t size = reused.na->data_size;

		std::mt19937_64 rng(std::hash<std::string>()(path));
		for (int i = 0; i < 1500; i++) {
			size_t count = rng() % 4 == 0 ? rng() % 600 : rng() % (BUFFER_SIZE + 1);
			size_t at = rng() % (REGION - count + 1);
			int64_t pos = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 2 * CL));
			if (rng() % 3 == 0)
				pos -= pos % static_cast<int64_t>(CL);
			// Now and then a device that fails part-way or delivers in short pieces, so that reads
			// end early with some bytes of a run placed.
			test_device_faults faults;
			switch (rng() % 8) {
			case 0: faults.read_fail_after_bytes = static_cast<int64_t>(rng() % 20000); break;
			case 1: faults.read_chunk = 1 + static_cast<int64_t>(rng() % 5000); break;
			default: break;
			}

			std::vector<uint8_t> want(count + 1, 0xa5);
			m.td.reset_counters();
			m.td.faults = faults;
			errno = 0;
			int64_t want_n = ntfs_attr_pread(fresh.na, pos, static_cast<int64_t>(count), want.data());
			int want_err = errno;
			m.td.reset_counters();
			m.td.faults = faults;
			errno = 0;
			int64_t got_n = ntfs_attr_pread(reused.na, pos, static_cast<int64_t>(count),
			                                region.data() + at);
			m.td.faults = test_device_faults{};
			ASSERT_EQ(got_n, want_n) << "read " << i << " at " << pos << ", " << count << " bytes";
			if (want_n < 0) {
				EXPECT_EQ(errno, want_err) << "read " << i;
				continue;
			}
			ASSERT_EQ(memcmp(region.data() + at, want.data(), static_cast<size_t>(want_n)), 0)
			        << "read " << i << " at " << pos << ", " << count << " bytes into " << at;
			// The reader is not to write there, but the bytes it did not ask for may be anything
			// to it: scribble some outside the buffer, where nothing is remembered.
			if (rng() % 4 == 0)
				memset(region.data() + (rng() % 2 ? 0 : BUFFER_AT + BUFFER_SIZE), 0x77, BUFFER_AT);
		}
		ntfs_attr_reuse_buffer(reused.na, nullptr, 0);
	}
}

// A buffer named again starts over: what was known of it before is gone.
TEST(ReuseBuffer, NamingItAgainForgetsWhatWasKnown)
{
	TestImage built(reuse_volume());
	VolumePtr vol = mount_image(built.path());
	ASSERT_TRUE(vol) << strerror(errno);
	OpenedAttribute o(vol.get(), built.built.file("/sparse.bin").record);
	ASSERT_NE(o.na, nullptr);
	std::vector<uint8_t> buf(64 * CL, 0x11);
	ntfs_attr_reuse_buffer(o.na, buf.data(), buf.size());
	// The second run (VCNs after the first data run) is a hole: read it to learn zeros there.
	ASSERT_GE(ntfs_attr_find_vcn(o.na, 0), o.na->rl);
	int64_t hole_at = o.na->rl[1].vcn * static_cast<int64_t>(CL);
	int64_t hole_len = o.na->rl[1].length * static_cast<int64_t>(CL);
	ASSERT_EQ(o.na->rl[1].lcn, LCN_HOLE);
	ASSERT_EQ(ntfs_attr_pread(o.na, hole_at, hole_len, buf.data()), hole_len);
	ASSERT_NE(o.na->reuse, nullptr);
	EXPECT_EQ(o.na->reuse->end - o.na->reuse->begin, static_cast<size_t>(hole_len));
	// The caller wrote there itself, then named the buffer again: the hole is cleared anew.
	memset(buf.data(), 0x22, buf.size());
	ntfs_attr_reuse_buffer(o.na, buf.data(), buf.size());
	ASSERT_EQ(ntfs_attr_pread(o.na, hole_at, hole_len, buf.data()), hole_len);
	for (int64_t i = 0; i < hole_len; i++)
		ASSERT_EQ(buf[static_cast<size_t>(i)], 0) << i;
}
