// While the startup loads $MFT's run list extent by extent, an attribute list entry
// naming an extent record in a part of $MFT not decoded yet made the record read map $MFT's run
// list on demand, which opened that same extent record again: unbounded recursion (a stack
// overflow found by the whole-volume fuzz target). The read now fails with EIO, and so the mount.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "imgbuild/ntfsbuild.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

TEST(MftRecordsRead, RegressionExtentRecordInAnUnloadedPartOfMftRecursedUnbounded)
{
	ntfsbuild::Volume desc;
	desc.geom.volume_size = 16u << 20;
	desc.mft_fragments = 2;
	desc.mft_extents = 2;
	TestImage img(desc);
	const ntfsbuild::Built &b = img.built;
	// The first $DATA extent of $MFT ends at its highest VCN; the records after it are read
	// through the second extent, which the list entry below names.
	const ntfsbuild::AttrLocation &first = b.attr("/$MFT", ntfsbuild::AT_DATA);
	ASSERT_EQ(first.lowest_vcn, 0);
	int64_t highest;
	std::vector<uint8_t> h = ntfsbuild::read_bytes(img.path(), first.offset + 0x18, 8);
	memcpy(&highest, h.data(), 8);
	uint64_t unloaded = static_cast<uint64_t>(highest + 1) * b.geom.cluster_size / b.geom.mft_record_size;
	ASSERT_LT(unloaded, b.mft_records);

	const ntfsbuild::AttrLocation &list = b.attr("/$MFT", ntfsbuild::AT_ATTRIBUTE_LIST);
	std::vector<uint8_t> a = ntfsbuild::read_bytes(img.path(), list.offset, list.length);
	uint16_t vofs;
	uint32_t vlen;
	memcpy(&vofs, &a[0x14], 2);
	memcpy(&vlen, &a[0x10], 4);
	uint64_t entry = 0;
	for (uint32_t at = vofs; at + 0x1A <= vofs + vlen;) {
		uint32_t type;
		uint16_t len;
		int64_t lowest;
		memcpy(&type, &a[at], 4);
		memcpy(&len, &a[at + 4], 2);
		memcpy(&lowest, &a[at + 8], 8);
		if (type == ntfsbuild::AT_DATA && lowest > 0) {
			entry = list.offset + at;
			break;
		}
		ASSERT_GT(len, 0);
		at += len;
	}
	ASSERT_NE(entry, 0u) << "no later $DATA extent in $MFT's list";
	uint64_t field = entry + 0x10;
	ASSERT_LT((field - b.record_offset(0)) % 512, 504u) << "the reference meets a sector end";
	ntfsbuild::patch_le(img.path(), field, unloaded, 8);

	TestLog log;
	errno = 0;
	VolumePtr vol = mount_image(img.path());
	EXPECT_FALSE(vol);
	EXPECT_EQ(errno, EIO);
	char want[96];
	snprintf(want, sizeof(want), "$MFT record 0x%llx is in a part of $MFT not loaded yet.\n",
	         static_cast<unsigned long long>(unloaded));
	bool found = false;
	for (const TestLog::record &r : log.records)
		found = found || r.text == want;
	EXPECT_TRUE(found) << want;
}

}  // namespace
