// Compressed reads that may not map decode their blocks on several threads. Each such read must
// give what a read going block by block gives: the same count, errno and bytes, on sound blocks
// and damaged ones, with the device failing or cutting transfers short, and must leave the
// decoded block it keeps fit for the reads after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../lib/pool.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

ntfsbuild::Volume batch_volume()
{
	ntfsbuild::Volume v;
	auto add = [&](const char *path, ntfsbuild::Fill fill, uint64_t size, uint64_t seed) {
		ntfsbuild::Stream s;
		s.gen = ntfsbuild::fill_generator(fill, seed);
		s.size = size;
		s.compressed = true;
		ntfsbuild::File f;
		f.path = path;
		f.streams.push_back(std::move(s));
		v.files.push_back(std::move(f));
	};
	// Sparse, compressed and stored blocks in turn.
	add("/mixed.bin", ntfsbuild::Fill::Mixed, 40 * 65536 + 3000, 1);
	add("/text.bin", ntfsbuild::Fill::Text, 30 * 65536, 2);
	add("/damaged.bin", ntfsbuild::Fill::Text, 30 * 65536 - 100, 3);
	return v;
}

struct read_result {
	int64_t n;
	int err;
	std::vector<uint8_t> bytes;
};

read_result read_at(ntfs_attr *na, int64_t pos, size_t count, ntfs_read_options *opts = nullptr)
{
	read_result r;
	r.bytes.assign(count + 16, 0xa5);
	errno = 0;
	r.n = ntfs_attr_pread(na, pos, static_cast<int64_t>(count), r.bytes.data(), opts);
	r.err = r.n < 0 ? errno : 0;
	r.bytes.resize(r.n > 0 ? static_cast<size_t>(r.n) : 0);
	return r;
}

}  // namespace

TEST(CompressedBatches, AgreeWithReadsBlockByBlock)
{
	ASSERT_EQ(ntfs_log_levels_get() & (LOG_LEVEL_DEBUG | LOG_LEVEL_TRACE), 0u)
	        << "batches are made only with debug and trace records off";
	TestImage built(batch_volume());
	std::vector<uint8_t> image = file_bytes(built.path());
	ASSERT_FALSE(image.empty());
	// Damage some compressed blocks of one file: one byte in the first cluster of every third
	// block's allocation, so that some fail to decode and others decode to other bytes.
	const ntfsbuild::Built &b = built.built;
	const std::vector<ntfsbuild::Run> &runs = b.file("/damaged.bin").runs.at("");
	std::mt19937 rng(5);
	int64_t vcn = 0;
	for (const ntfsbuild::Run &r : runs) {
		if (r.lcn >= 0 && (vcn / 16) % 3 == 1) {
			uint64_t at = b.cluster_offset(r.lcn) + rng() % 64;
			image[at] = static_cast<uint8_t>(image[at] ^ (1 + rng() % 255));
		}
		vcn += static_cast<int64_t>(r.length);
	}

	// Workers however many processors the host has, so that the batches really run on threads.
	ntfs_pool_set_workers(3);
	uint64_t on_workers = ntfs_pool_jobs_on_workers();
	DeviceMount m(image, "batchdev");
	ASSERT_NE(m.vol, nullptr) << strerror(m.err);
	TestDevice &td = m.td;
	int short_reads = 0;  // reads of the damaged file cut short by a block, not by the device
	for (const char *path : {"/mixed.bin", "/text.bin", "/damaged.bin"}) {
		SCOPED_TRACE(path);
		uint64_t record = b.file(path).record;
		OpenedAttribute batched(m.vol, record), plain(m.vol, record);
		ASSERT_NE(batched.na, nullptr);
		ASSERT_NE(plain.na, nullptr);
		// Everything mapped first, so that a read that may not map never has to stop for it.
		ASSERT_EQ(ntfs_attr_map_whole_runlist(batched.na), 0);
		ASSERT_EQ(ntfs_attr_map_whole_runlist(plain.na), 0);
		int64_t size = plain.na->data_size;
		std::mt19937_64 pick(std::hash<std::string>()(path));
		for (int i = 0; i < 300; i++) {
			int64_t pos = static_cast<int64_t>(pick() % static_cast<uint64_t>(size + 65536));
			if (pick() % 2)
				pos -= pos % 65536;
			size_t count = pick() % 4 == 0 ? pick() % 70000 : pick() % (2u << 20);
			test_device_faults faults;
			switch (pick() % 6) {
			case 0: faults.read_fail_after_bytes = static_cast<int64_t>(pick() % 400000); break;
			case 1: faults.read_chunk = 1 + static_cast<int64_t>(pick() % 9000); break;
			default: break;
			}
			// The batched attribute also reads block by block now and then, through the block
			// its batches keep.
			ntfs_read_options ahead;
			ahead.may_map = false;
			ahead.may_read_ahead = pick() % 5 != 0;
			td.reset_counters();
			td.faults = faults;
			read_result got = read_at(batched.na, pos, count, &ahead);
			td.reset_counters();
			td.faults = faults;
			read_result want = read_at(plain.na, pos, count);
			td.faults = test_device_faults{};
			ASSERT_EQ(got.n, want.n) << "read " << i << " at " << pos << ", " << count << " bytes";
			ASSERT_EQ(got.err, want.err) << "read " << i;
			ASSERT_TRUE(got.bytes == want.bytes) << "read " << i << " at " << pos;
			int64_t whole = pos < size ? std::min<int64_t>(static_cast<int64_t>(count), size - pos) : 0;
			if (!strcmp(path, "/damaged.bin") && faults.read_fail_after_bytes < 0 &&
			    !faults.read_chunk && want.n < whole)
				short_reads++;
		}
	}
	EXPECT_GT(short_reads, 0) << "no damaged block ended a read";
	EXPECT_GT(ntfs_pool_jobs_on_workers(), on_workers) << "no block was decoded on a worker";
	ntfs_pool_set_workers(0);
}
