// Volume startup, mount and unmount on built images (patched where a failure is wanted) and on
// the memory-backed test device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "ntfs/attrib.h"
#include "ntfs/device.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"
#include "ntfs/win32_io.h"
#include "test_device.h"
#include "volume_fixture.h"

namespace {

using ntfsbuild::Volume;

// True when a record of that level, logged by that function, has exactly that text.
bool logged(const TestLog &log, uint32_t level, const std::string &function, const std::string &text)
{
	for (const auto &r : log.records)
		if (r.level == level && r.function == function && r.text == text)
			return true;
	return false;
}

// Everything logged, for failure messages.
std::string dump(const TestLog &log)
{
	std::string s;
	for (const auto &r : log.records)
		s += r.function + ": " + r.text + (r.text.empty() || r.text.back() != '\n' ? "\n" : "");
	return s;
}

// A small volume: every test builds its own image.
Volume small_volume()
{
	Volume v;
	v.geom.volume_size = 16u << 20;
	return v;
}

// Patches bytes of record rec at offset within the record, in $MFT and in its mirror copy
// when the record is mirrored, so that the mirror comparison still agrees.
void patch_record(const ntfsbuild::Built &b, uint64_t rec, uint64_t offset,
                  const std::vector<uint8_t> &bytes)
{
	ntfsbuild::patch(b.image, b.record_offset(rec) + offset, bytes);
	if (rec < b.mftmirr_records)
		ntfsbuild::patch(b.image, b.record_offset(rec, true) + offset, bytes);
}

void patch_record_le(const ntfsbuild::Built &b, uint64_t rec, uint64_t offset, uint64_t value,
                     unsigned width)
{
	std::vector<uint8_t> bytes(width);
	for (unsigned i = 0; i < width; i++)
		bytes[i] = static_cast<uint8_t>(value >> (8 * i));
	patch_record(b, rec, offset, bytes);
}

// Offset within its record of the first attribute of type (and name) in file path.
uint64_t attr_in_record(const ntfsbuild::Built &b, const std::string &path, uint32_t type,
                        const std::string &name = "")
{
	const ntfsbuild::AttrLocation &a = b.attr(path, type, name);
	return a.offset - b.record_offset(a.record);
}

std::vector<uint8_t> image_bytes(const ntfsbuild::Built &b, size_t len)
{
	return ntfsbuild::read_bytes(b.image, 0, len);
}

// ---------------------------------------------------------------------------------------------
// Mounting good volumes

TEST(MountTest, DefaultVolumeMountsReadOnlyWithEverySystemFileLoaded)
{
	TestLog log;
	MountedVolume m;
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	const ntfs_volume *vol = m.vol;
	const ntfsbuild::Built &b = m.built();

	EXPECT_EQ(vol->sector_size, b.geom.sector_size);
	EXPECT_EQ(vol->cluster_size, b.geom.cluster_size);
	EXPECT_EQ(vol->mft_record_size, b.geom.mft_record_size);
	EXPECT_EQ(vol->indx_record_size, b.geom.index_block_size);
	EXPECT_EQ(vol->nr_clusters, b.nr_clusters);
	EXPECT_EQ(vol->mft_lcn, b.mft_lcn);
	EXPECT_EQ(vol->mftmirr_lcn, b.mftmirr_lcn);
	EXPECT_EQ(static_cast<uint32_t>(vol->mftmirr_size), b.mftmirr_records);
	EXPECT_EQ(vol->state, VOL_STATE_READ_ONLY);
	EXPECT_EQ(vol->mft_zone_multiplier, 1);
	EXPECT_EQ(vol->mft_data_pos, 24);
	EXPECT_EQ(vol->major_ver, 3);
	EXPECT_EQ(vol->minor_ver, 1);
	EXPECT_EQ(vol->flags, 0);
	EXPECT_STREQ(vol->vol_name, "KORVELTEST");
	ASSERT_TRUE(vol->dev);
	EXPECT_TRUE(vol->dev->state & DEV_STATE_READ_ONLY);

	for (const void *p : {(const void *)vol->mft_ni, (const void *)vol->mft_na,
	                      (const void *)vol->mftbmp_na, (const void *)vol->mftmirr_ni,
	                      (const void *)vol->mftmirr_na, (const void *)vol->lcnbmp_ni,
	                      (const void *)vol->lcnbmp_na, (const void *)vol->vol_ni})
		EXPECT_TRUE(p);
	EXPECT_EQ(vol->vol_ni->mft_no, FILE_Volume);
	EXPECT_EQ(vol->lcnbmp_ni->mft_no, FILE_Bitmap);
	EXPECT_EQ(vol->lcnbmp_na->data_size, (b.nr_clusters + 7) / 8);

	std::vector<uint16_t> upcase = ntfsbuild::default_upcase();
	ASSERT_EQ(vol->upcase_len, upcase.size());
	EXPECT_EQ(memcmp(vol->upcase, upcase.data(), upcase.size() * 2), 0);
	EXPECT_GT(vol->attrdef_len, 0);
	EXPECT_EQ(vol->attrdef_len % 160, 0);  // whole attribute definitions

	// The read-only sequence: no journal or hibernation file is looked at.
	std::string progress;
	for (const auto &r : log.records)
		if (r.level == LOG_LEVEL_DEBUG &&
		    (r.function == "ntfs_volume_startup" || r.function == "ntfs_device_mount") &&
		    (r.text.rfind("Loading ", 0) == 0 || r.text.rfind("Reading ", 0) == 0 ||
		                                   r.text.rfind("Comparing ", 0) == 0 ||
		                                   r.text == "OK\n" || r.text == "FAILED\n"))
			progress += r.text;
	EXPECT_EQ(progress, "Reading bootsector... OK\nLoading $MFT... OK\nLoading $MFTMirr... OK\nComparing $MFTMirr to "
	                    "$MFT... OK\nLoading $Bitmap... OK\nLoading $UpCase... OK\nLoading "
	                    "$Volume... OK\nLoading $AttrDef... OK\n");
	for (const auto &r : log.records)
		EXPECT_EQ(r.text.find("LogFile"), std::string::npos) << r.text;
}

struct GeometryCase {
	uint32_t sector, cluster, record;
};

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Every sector size, clusters from one sector to 64 KiB, both record sizes: the volume mounts,
// the geometry is the builder's and the last record of $MFT reads through mft_na.
TEST_P(GeometryTest, Mounts)
{
	const GeometryCase &c = GetParam();
	Volume v = small_volume();
	v.geom.sector_size = c.sector;
	v.geom.cluster_size = c.cluster;
	v.geom.mft_record_size = c.record;
	v.geom.index_block_size = std::max<uint32_t>(4096, c.sector);
	TestLog log;
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	EXPECT_EQ(m.vol->sector_size, c.sector);
	EXPECT_EQ(1u << m.vol->sector_size_bits, c.sector);
	EXPECT_EQ(m.vol->cluster_size, c.cluster);
	EXPECT_EQ(m.vol->mft_record_size, c.record);
	EXPECT_EQ(static_cast<uint32_t>(m.vol->mftmirr_size),
	          c.cluster > 4 * c.record ? c.cluster / c.record : 4u);
	EXPECT_EQ(static_cast<uint32_t>(m.vol->mftmirr_size), m.built().mftmirr_records);

	std::vector<uint8_t> rec(c.record);
	uint64_t last = m.built().mft_records - 1;
	ASSERT_EQ(ntfs_mft_records_read(m.vol, last, 1, reinterpret_cast<MFT_RECORD *>(rec.data())), 0)
	        << strerror(errno);
	EXPECT_EQ(memcmp(rec.data(), "FILE", 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeometryTest,
                         ::testing::Values(GeometryCase{512, 512, 1024}, GeometryCase{512, 1024, 1024},
                                           GeometryCase{512, 4096, 1024}, GeometryCase{512, 4096, 4096},
                                           GeometryCase{1024, 1024, 1024}, GeometryCase{1024, 8192, 4096},
                                           GeometryCase{2048, 2048, 4096}, GeometryCase{2048, 32768, 1024},
                                           GeometryCase{4096, 4096, 4096}, GeometryCase{512, 65536, 1024},
                                           GeometryCase{4096, 65536, 4096}),
                         [](const ::testing::TestParamInfo<GeometryCase> &i) {
	                         return "s" + std::to_string(i.param.sector) + "_c" +
	                                std::to_string(i.param.cluster) + "_r" +
	                                std::to_string(i.param.record);
                         });

struct MftShape {
	uint32_t fragments, extents;
};

class MftShapeTest : public ::testing::TestWithParam<MftShape> {};

// $MFT in several runs and in several attribute records (an attribute list with extent
// records): the whole run list is decoded at startup, and every record reads.
TEST_P(MftShapeTest, WholeRunListLoaded)
{
	Volume v = small_volume();
	v.mft_fragments = GetParam().fragments;
	v.mft_extents = GetParam().extents;
	for (int i = 0; i < 40; i++) {
		ntfsbuild::File f;
		f.path = "/f" + std::to_string(i);
		v.files.push_back(f);
	}
	TestLog log;
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	const ntfsbuild::Built &b = m.built();
	EXPECT_EQ(!!(m.vol->mft_ni->state & INODE_HAS_ATTR_LIST), GetParam().extents > 1);

	std::vector<ntfsbuild::Run> runs;
	const runlist_element *rl = m.vol->mft_na->rl;
	ASSERT_TRUE(rl);
	VCN vcn = 0;
	for (; rl->length; rl++) {
		EXPECT_EQ(rl->vcn, vcn);
		vcn += rl->length;
		runs.push_back({rl->lcn, static_cast<uint64_t>(rl->length)});
	}
	EXPECT_EQ(rl->lcn, LCN_ENOENT);
	EXPECT_EQ(runs, b.mft_runs);
	EXPECT_EQ(vcn << m.vol->cluster_size_bits, m.vol->mft_na->allocated_size);

	std::vector<uint8_t> recs(b.mft_records * m.vol->mft_record_size);
	EXPECT_EQ(ntfs_mft_records_read(m.vol, 0, b.mft_records,
	                                reinterpret_cast<MFT_RECORD *>(recs.data())),
	          0)
	        << strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MftShapeTest,
                         ::testing::Values(MftShape{1, 1}, MftShape{4, 1}, MftShape{3, 3},
                                           MftShape{8, 4}),
                         [](const ::testing::TestParamInfo<MftShape> &i) {
	                         return "runs" + std::to_string(i.param.fragments) + "_extents" +
	                                std::to_string(i.param.extents);
                         });

TEST(MountTest, VolumeWithoutLabelHasEmptyName)
{
	Volume v = small_volume();
	v.label.reset();
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err);
	ASSERT_TRUE(m.vol->vol_name);
	EXPECT_STREQ(m.vol->vol_name, "");
}

// The C locale cannot represent U+00E9 or U+4E2D: the label is stored one byte per unit, units
// above 0xFF as '_'.
TEST(MountTest, LabelTheLocaleCannotShowIsForcedIntoBytes)
{
	Volume v = small_volume();
	v.label = "A\xC3\xA9\xE4\xB8\xAD";
	TestLog log;
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	EXPECT_EQ(std::string(m.vol->vol_name), "A\xE9_");
	EXPECT_TRUE(logged(log, LOG_LEVEL_PERROR, "ntfs_device_mount",
	                   "Error: Volume name could not be converted to current locale"));
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_device_mount",
	                   "Forcing name into ASCII by replacing non-ASCII characters with "
	                   "underscores.\n"));
}

TEST(MountTest, DirtyFlagIsReported)
{
	Volume v = small_volume();
	v.vol_flags = ntfsbuild::VOLUME_IS_DIRTY;
	v.major_ver = 3;
	v.minor_ver = 0;
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err);
	EXPECT_EQ(m.vol->flags, ntfsbuild::VOLUME_IS_DIRTY);
	EXPECT_EQ(m.vol->minor_ver, 0);
}

// $UpCase replaces the startup's table, whatever its length (up to the 1 MiB bound).
TEST(MountTest, UpcaseOfAnyLengthReplacesTheDefault)
{
	for (uint32_t entries : {65536u, 65537u, 128u, 524288u}) {
		SCOPED_TRACE(entries);
		Volume v = small_volume();
		v.upcase.resize(entries);
		for (uint32_t i = 0; i < entries; i++)
			v.upcase[i] = static_cast<uint16_t>(i ^ 0x5A5A);
		MountedVolume m(v);
		ASSERT_TRUE(m.vol) << strerror(m.err);
		ASSERT_EQ(m.vol->upcase_len, entries);
		EXPECT_EQ(memcmp(m.vol->upcase, v.upcase.data(), entries * 2), 0);
	}
}

// ---------------------------------------------------------------------------------------------
// Startup on the test device

TEST(StartupTest, RefusesMissingDeviceParts)
{
	EXPECT_EQ(ntfs_volume_startup(nullptr, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, EINVAL);
	TestDevice t;
	ntfs_device bare = *t.dev();
	bare.ops = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(&bare, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, EINVAL);
	bare = *t.dev();
	bare.name = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(&bare, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(t.calls.open, 0);
}

struct BootReadCase {
	const char *label;
	size_t image_size;
	bool read_fails;
	int err;
	uint32_t level;
	const char *message;
};

class BootReadTest : public ::testing::TestWithParam<BootReadCase> {};

TEST_P(BootReadTest, FailsAndClosesTheDevice)
{
	const BootReadCase &c = GetParam();
	TestDevice t(std::vector<uint8_t>(c.image_size, 0x55));
	if (c.read_fails) {
		t.faults.read_fail_on_call = 1;
		t.faults.read_errno = EIO;
	}
	TestLog log;
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(t.dev(), MS_RDONLY), nullptr);
	EXPECT_EQ(errno, c.err);
	EXPECT_TRUE(logged(log, c.level, "ntfs_volume_startup", c.message)) << dump(log);
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_volume_startup", "FAILED\n"));
	EXPECT_EQ(t.calls.open, 1);
	EXPECT_EQ(t.calls.close, 1);
	EXPECT_FALSE(t.dev()->state & DEV_STATE_OPEN);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, BootReadTest,
        ::testing::Values(BootReadCase{"Empty", 0, false, EINVAL, LOG_LEVEL_DEBUG,
                                       "Error: partition is smaller than bootsector size. Weird!\n"},
                          BootReadCase{"Short", 100, false, EINVAL, LOG_LEVEL_PERROR,
                                       "Error reading bootsector"},
                          BootReadCase{"ReadError", 4096, true, EIO, LOG_LEVEL_PERROR,
                                       "Error reading bootsector"}),
        [](const ::testing::TestParamInfo<BootReadCase> &i) { return std::string(i.param.label); });

TEST(StartupTest, OpenFailureKeepsTheDeviceError)
{
	TestLog log;
	ntfs_device *dev = ntfs_device_alloc("no-such-image.img", 0, &win32_io_operations,
	                                     nullptr);
	ASSERT_TRUE(dev);
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(dev, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(logged(log, LOG_LEVEL_PERROR, "ntfs_volume_startup", "Error opening partition device"))
	        << dump(log);
	EXPECT_EQ(ntfs_device_free(dev), 0);
}

}  // namespace
