// Volume startup, mount and unmount on built images (patched where a failure is wanted) and on
// the memory-backed test device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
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
	// The whole text is compared, trailing newline included, so a caller looking for a debug line
	// must pass "FAILED\n" and not "FAILED". The perror messages in these tests are matched
	// without a newline.
	for (const auto &r : log.records)
		if (r.level == level && r.function == function && r.text == text)
			return true;
	return false;
}

// Everything logged, for failure messages.
std::string dump(const TestLog &log)
{
	std::string s;
	// A newline is added only where a text lacks one, which keeps one record to a line. The empty
	// check has to come first, because back() on an empty string is undefined.
	for (const auto &r : log.records)
		s += r.function + ": " + r.text + (r.text.empty() || r.text.back() != '\n' ? "\n" : "");
	return s;
}

// A small volume: every test builds its own image.
Volume small_volume()
{
	Volume v;
	// 16 << 20 is 16777216 bytes, or 16 MiB. The size matters to the tests that copy a whole image
	// into memory for a test device.
	v.geom.volume_size = 16u << 20;
	return v;
}

// Patches bytes of record rec at offset within the record, in $MFT and in its mirror copy
// when the record is mirrored, so that the mirror comparison still agrees.
void patch_record(const ntfsbuild::Built &b, uint64_t rec, uint64_t offset,
                  const std::vector<uint8_t> &bytes)
{
	// The offset is relative to the record, so the same value serves both copies and only the base
	// passed to patch differs.
	ntfsbuild::patch(b.image, b.record_offset(rec) + offset, bytes);
	// With four mirrored records, record 3 ($Volume) is patched twice, while record 4 ($AttrDef)
	// has no mirror copy and is patched once. Without the second patch a mirrored record would
	// fail the mirror comparison before the code under test runs.
	if (rec < b.mftmirr_records)
		ntfsbuild::patch(b.image, b.record_offset(rec, true) + offset, bytes);
}

// Same as patch_record for an integer field, stored little-endian as NTFS stores it. The width is
// in bytes and may not exceed 8, since the shift below would then reach 64 bits, which is
// undefined.
void patch_record_le(const ntfsbuild::Built &b, uint64_t rec, uint64_t offset, uint64_t value,
                     unsigned width)
{
	std::vector<uint8_t> bytes(width);
	// The lowest byte goes first: 0x100001 with width 8 becomes 01 00 10 00 00 00 00 00.
	for (unsigned i = 0; i < width; i++)
		bytes[i] = static_cast<uint8_t>(value >> (8 * i));
	patch_record(b, rec, offset, bytes);
}

// Offset within its record of the first attribute of type (and name) in file path.
uint64_t attr_in_record(const ntfsbuild::Built &b, const std::string &path, uint32_t type,
                        const std::string &name = "")
{
	// The location holds an absolute image offset and the number of the record the attribute lies
	// in. Subtracting that record's start gives the relative offset that patch_record needs, as it
	// adds the base of each copy itself.
	const ntfsbuild::AttrLocation &a = b.attr(path, type, name);
	return a.offset - b.record_offset(a.record);
}

// Counterpart of the little-endian patches. It takes an absolute image offset, so a
// record-relative one from attr_in_record needs record_offset added first.
uint64_t read_le(const std::string &image, uint64_t offset, unsigned width)
{
	std::vector<uint8_t> b = ntfsbuild::read_bytes(image, offset, width);
	uint64_t v = 0;
	// The loop runs from the last byte down, so the highest byte is shifted in first: bytes 21 01
	// give 0x01, then 0x0121. Testing i-- > 0 lets the unsigned index stop after 0 without
	// wrapping.
	for (unsigned i = width; i-- > 0;)
		v = v << 8 | b[i];
	return v;
}

// The builder's table, extended by identity entries to n entries.
std::vector<uint16_t> upcase_of(uint32_t n)
{
	std::vector<uint16_t> u = ntfsbuild::default_upcase();
	// Nothing is appended when n is no larger than the builder's table. Entries are 16 bits wide,
	// so an entry appended at index 65536 wraps to 0 and one at 65537 to 1.
	for (uint32_t i = static_cast<uint32_t>(u.size()); i < n; i++)
		u.push_back(static_cast<uint16_t>(i));
	// Cuts the table when n is smaller than the builder's, for example to 128 entries. After the
	// loop above it changes nothing for a larger n.
	u.resize(n);
	return u;
}

// ---------------------------------------------------------------------------------------------
// Mounting good volumes

TEST(MountTest, DefaultVolumeMountsReadOnlyWithEverySystemFileLoaded)
{
	// The log is declared before the mounted volume so that it is already there when the
	// constructor mounts and logs.
	TestLog log;
	MountedVolume m;
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	const ntfs_volume *vol = m.vol;
	const ntfsbuild::Built &b = m.built();

	// The expected values come from the builder's own description of the image and not from
	// constants, so this test follows a change of the builder's default geometry.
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

	// The casts give the differently typed pointers one common type, which the braced list needs
	// for its element type to be deduced.
	for (const void *p : {(const void *)vol->mft_ni, (const void *)vol->mft_na,
	                      (const void *)vol->mftbmp_na, (const void *)vol->mftmirr_ni,
	                      (const void *)vol->mftmirr_na, (const void *)vol->lcnbmp_ni,
	                      (const void *)vol->lcnbmp_na, (const void *)vol->vol_ni})
		EXPECT_TRUE(p);
	EXPECT_EQ(vol->vol_ni->mft_no, FILE_Volume);
	EXPECT_EQ(vol->lcnbmp_ni->mft_no, FILE_Bitmap);
	// The bitmap has one bit per cluster, rounded up to whole bytes: 4096 clusters need 512 bytes
	// and 4097 need 513.
	EXPECT_EQ(vol->lcnbmp_na->data_size, (b.nr_clusters + 7) / 8);

	std::vector<uint16_t> upcase = ntfsbuild::default_upcase();
	// This must be an ASSERT: with unequal lengths the memcmp below could read past the end of the
	// shorter table. Each entry takes two bytes, hence the factor 2.
	ASSERT_EQ(vol->upcase_len, upcase.size());
	EXPECT_EQ(memcmp(vol->upcase, upcase.data(), upcase.size() * 2), 0);
	EXPECT_GT(vol->attrdef_len, 0);
	EXPECT_EQ(vol->attrdef_len % 160, 0);  // whole attribute definitions

	// The read-only sequence: no journal or hibernation file is looked at.
	std::string progress;
	// A step and its result are separate records, "Loading $MFT... " and then "OK\n", so joining
	// them in log order pins both the order and the outcome of the steps. Two functions are
	// accepted because the startup logs the steps up to $MFTMirr and the device mount logs those
	// from the comparison on. Other debug lines, such as those on the zones, are filtered out.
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
	// This looks at the records of every function and level, not just the progress lines filtered
	// above.
	for (const auto &r : log.records)
		EXPECT_EQ(r.text.find("LogFile"), std::string::npos) << r.text;
}

// One combination of sizes, each in bytes.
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
	// An index block is kept at least as large as a sector. With the sizes listed below this gives
	// 4096 throughout, as no sector is larger.
	v.geom.index_block_size = std::max<uint32_t>(4096, c.sector);
	TestLog log;
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	EXPECT_EQ(m.vol->sector_size, c.sector);
	// The shift count has to agree with the size, for example 9 for 512-byte sectors and 12 for
	// 4096.
	EXPECT_EQ(1u << m.vol->sector_size_bits, c.sector);
	EXPECT_EQ(m.vol->cluster_size, c.cluster);
	EXPECT_EQ(m.vol->mft_record_size, c.record);
	// The mirror holds four records, or a whole cluster of them when a cluster is larger than
	// that. 65536-byte clusters with 1024-byte records give 64, while 4096 / 1024 is exactly four
	// and 8192 / 4096 would be only two, so both of those use 4.
	EXPECT_EQ(static_cast<uint32_t>(m.vol->mftmirr_size),
	          c.cluster > 4 * c.record ? c.cluster / c.record : 4u);
	EXPECT_EQ(static_cast<uint32_t>(m.vol->mftmirr_size), m.built().mftmirr_records);

	std::vector<uint8_t> rec(c.record);
	// Records are numbered from 0, so the last one is the count less one. Reading it needs a run
	// list that reaches the end of $MFT, which reading record 0 would not show.
	uint64_t last = m.built().mft_records - 1;
	ASSERT_EQ(ntfs_mft_records_read(m.vol, last, 1, reinterpret_cast<MFT_RECORD *>(rec.data())), 0)
	        << strerror(errno);
	// The record must begin with the magic of a file record. The buffer was zeroed when created,
	// so a read that reported success without filling it would fail here.
	EXPECT_EQ(memcmp(rec.data(), "FILE", 4), 0);
}

// Includes clusters smaller than a record (512 against 1024), so that a record spans two clusters,
// and clusters that hold 64 records.
INSTANTIATE_TEST_SUITE_P(Sizes, GeometryTest,
                         ::testing::Values(GeometryCase{512, 512, 1024}, GeometryCase{512, 1024, 1024},
                                           GeometryCase{512, 4096, 1024}, GeometryCase{512, 4096, 4096},
                                           GeometryCase{1024, 1024, 1024}, GeometryCase{1024, 8192, 4096},
                                           GeometryCase{2048, 2048, 4096}, GeometryCase{2048, 32768, 1024},
                                           GeometryCase{4096, 4096, 4096}, GeometryCase{512, 65536, 1024},
                                           GeometryCase{4096, 65536, 4096}),
                         [](const ::testing::TestParamInfo<GeometryCase> &i) {
	                         // googletest requires unique names made of letters, digits and
	                         // underscores, so the sizes are spelled out, as in s512_c4096_r1024.
	                         return "s" + std::to_string(i.param.sector) + "_c" +
	                                std::to_string(i.param.cluster) + "_r" +
	                                std::to_string(i.param.record);
                         });

// The number of runs $MFT is split into, and the number of attribute records that describe those
// runs.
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
	// With a single attribute record there must be no attribute list, and with 3 or 4 there must
	// be one. The double negation turns the masked state bit into a bool, so that it compares
	// equal to the result of the comparison.
	EXPECT_EQ(!!(m.vol->mft_ni->state & INODE_HAS_ATTR_LIST), GetParam().extents > 1);

	std::vector<ntfsbuild::Run> runs;
	const runlist_element *rl = m.vol->mft_na->rl;
	ASSERT_TRUE(rl);
	VCN vcn = 0;
	// An element of length 0 ends the list. Each element must begin where the one before ended:
	// runs of 3 and 5 clusters have to start at VCN 0 and 3, so a gap or overlap where two extents
	// meet is caught.
	for (; rl->length; rl++) {
		EXPECT_EQ(rl->vcn, vcn);
		vcn += rl->length;
		runs.push_back({rl->lcn, static_cast<uint64_t>(rl->length)});
	}
	// After the loop the pointer stands on the terminator, whose LCN must mark the end of the
	// attribute. A list that was only partly mapped would not end this way.
	EXPECT_EQ(rl->lcn, LCN_ENOENT);
	// Comparing against the builder's list also checks the disk location of each run and that no
	// run was split, merged or dropped.
	EXPECT_EQ(runs, b.mft_runs);
	// The loop left the total cluster count in vcn. Shifted to bytes, it must cover exactly the
	// space allocated to $MFT.
	EXPECT_EQ(vcn << m.vol->cluster_size_bits, m.vol->mft_na->allocated_size);

	// One buffer takes all records in a single call, so the read has to cross every boundary
	// between runs.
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
	// A missing label must still give a string, so that callers can use the name without testing
	// it for null.
	ASSERT_TRUE(m.vol->vol_name);
	EXPECT_STREQ(m.vol->vol_name, "");
}

// The C locale cannot represent U+00E9 or U+4E2D: the label is stored one byte per unit, units
// above 0xFF as '_'.
TEST(MountTest, LabelTheLocaleCannotShowIsForcedIntoBytes)
{
	Volume v = small_volume();
	// The bytes are UTF-8 for U+0041, U+00E9 and U+4E2D, which makes three 16-bit units on the
	// volume.
	v.label = "A\xC3\xA9\xE4\xB8\xAD";
	TestLog log;
	MountedVolume m(v);
	ASSERT_TRUE(m.vol) << strerror(m.err) << "\n" << dump(log);
	// Traced by unit, 0x41 stays 'A', 0xE9 fits in a byte and is kept as it is, and 0x4E2D is
	// above 0xFF and becomes '_'. The result is three bytes long and is not valid UTF-8.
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
	// The builder's defaults are flags 0 and version 3.1, as the default volume test shows. Values
	// that differ from them prove that both are read from this image, and that a dirty volume
	// still mounts read-only.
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
	// 524288 entries of two bytes are 1048576 bytes, exactly the bound. One entry more is refused,
	// which the damage case UpcaseAboveOneMiB covers.
	for (uint32_t entries : {65536u, 65537u, 128u, 524288u}) {
		SCOPED_TRACE(entries);
		Volume v = small_volume();
		v.upcase = upcase_of(entries);
		// Makes the table differ from the one the startup sets up. With the builder's table
		// unchanged, the 65536-entry round could pass even if $UpCase were never loaded.
		v.upcase[0x7F] = 0x7E;  // a mark no name uses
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
	// A copy of the device structure, so that its members can be cleared one at a time while the
	// test device itself stays intact.
	ntfs_device bare = *t.dev();
	bare.ops = nullptr;
	// Cleared before the call because the previous refusal left EINVAL there, and a startup that
	// set no error would otherwise pass.
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(&bare, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, EINVAL);
	bare = *t.dev();
	bare.name = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(&bare, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, EINVAL);
	// The device was never opened, so the arguments are checked before anything is done with it.
	EXPECT_EQ(t.calls.open, 0);
}

// A first read that goes wrong, either because the image is too small or because the device
// reports an error, with the errno and the log record that must follow.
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
	// The filler is no boot sector, but that does not matter here: each case fails before the
	// contents are judged.
	TestDevice t(std::vector<uint8_t>(c.image_size, 0x55));
	if (c.read_fails) {
		// The image of this case is large enough for the boot sector, so the injected fault on the
		// first read is the only reason to fail.
		t.faults.read_fail_on_call = 1;
		t.faults.read_errno = EIO;
	}
	TestLog log;
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(t.dev(), MS_RDONLY), nullptr);
	// Closing the device comes after the error and must not overwrite its errno.
	EXPECT_EQ(errno, c.err);
	EXPECT_TRUE(logged(log, c.level, "ntfs_volume_startup", c.message)) << dump(log);
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_volume_startup", "FAILED\n"));
	EXPECT_EQ(t.calls.open, 1);
	// Exactly one close for the one open: none would leak the handle and a second would act on a
	// device already closed.
	EXPECT_EQ(t.calls.close, 1);
	EXPECT_FALSE(t.dev()->state & DEV_STATE_OPEN);
}

// An empty device and a short one both give EINVAL but log differently: no bytes at all has a
// debug message of its own, while 100 bytes count as a failed boot sector read.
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
	// Uses the real file operations, so ENOENT comes from the system and not from an injected
	// fault. Allocating the device does not open it, so a missing file first shows in the startup.
	ntfs_device *dev = ntfs_device_alloc("no-such-image.img", 0, &win32_io_operations,
	                                     nullptr);
	ASSERT_TRUE(dev);
	errno = 0;
	EXPECT_EQ(ntfs_volume_startup(dev, MS_RDONLY), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(logged(log, LOG_LEVEL_PERROR, "ntfs_volume_startup", "Error opening partition device"))
	        << dump(log);
	// A failed startup leaves the device object with its caller, who has to free it.
	EXPECT_EQ(ntfs_device_free(dev), 0);
}

TEST(StartupTest, ReadOnlyOpensTheDeviceReadOnlyAndOtherMountsReadWrite)
{
	TestImage img(small_volume());
	for (uint32_t flags : {MS_RDONLY, 0u, MS_NOATIME, MS_RDONLY | MS_NOATIME}) {
		SCOPED_TRACE(flags);
		// A new device for each set of flags starts with zero call counts, which the check for
		// exactly one close below relies on. The image is built once and copied.
		TestDevice t(ntfsbuild::read_bytes(img.path(), 0, img.built.geom.volume_size));
		ntfs_volume *vol = ntfs_volume_startup(t.dev(), flags);
		ASSERT_TRUE(vol) << strerror(errno);
		EXPECT_EQ(t.calls.last_open_flags, (flags & MS_RDONLY) ? O_RDONLY : O_RDWR);
		// Each mount flag maps to its own state bit and nothing else may be set: MS_RDONLY |
		// MS_NOATIME gives both bits, and flags 0 gives a state of 0.
		EXPECT_EQ(vol->state, ((flags & MS_RDONLY) ? VOL_STATE_READ_ONLY : 0) |
		                              ((flags & MS_NOATIME) ? VOL_STATE_NO_ATIME : 0));
		// A started volume: $MFT and $MFTMirr, nothing of the mount yet.
		EXPECT_TRUE(vol->mft_na && vol->mftbmp_na && vol->mftmirr_na);
		EXPECT_FALSE(vol->lcnbmp_ni || vol->vol_ni || vol->vol_name || vol->attrdef);
		// Until the device mount loads $UpCase, the volume works with the default table. It must
		// already fold 'a' to 'A', as names can be compared before then.
		EXPECT_EQ(vol->upcase_len, NTFS_UPCASE_DEFAULT_LEN);
		EXPECT_EQ(vol->upcase['a'], 'A');
		// Releases the volume and closes the device but leaves the device object alone, which is
		// why it can still be examined below.
		__ntfs_volume_release(vol);
		EXPECT_EQ(t.calls.close, 1);
		EXPECT_FALSE(t.dev()->state & DEV_STATE_OPEN);
	}
}

// A block device that refuses the block size: logged, and the startup goes on.
TEST(StartupTest, RefusedBlockSizeIsOnlyLogged)
{
	TestImage img(small_volume());
	// The block state bit makes the startup treat the memory image as a block device; the other
	// tests do not set it.
	TestDevice t(ntfsbuild::read_bytes(img.path(), 0, img.built.geom.volume_size), "testdev",
	             DEV_STATE_BLOCK);
	t.faults.ioctl_refused = {BLKBSZSET};
	TestLog log;
	ntfs_volume *vol = ntfs_volume_startup(t.dev(), MS_RDONLY);
	ASSERT_TRUE(vol) << strerror(errno) << dump(log);
	__ntfs_volume_release(vol);
	// The expected text is completed with strerror(EOPNOTSUPP), the error of the refused ioctl, so
	// the test does not depend on the wording of the C library.
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_volume_startup",
	                   "Failed to set the device block size to the sector size.  This may affect "
	                   "performance but should be harmless otherwise.  Error: " +
	                           std::string(strerror(EOPNOTSUPP)) + "\n"))
	        << dump(log);
}

// The boot sector of a built volume, to be patched.
std::vector<uint8_t> boot_sector()
{
	// The image is built once, on the first call, and only its first 512 bytes are kept. The
	// function returns a copy, so a caller's patches do not reach the next one.
	static const std::vector<uint8_t> bs = [] {
		TestImage img(small_volume());
		return ntfsbuild::read_bytes(img.path(), 0, 512);
	}();
	return bs;
}

// Writes into a buffer in memory where patch_record_le writes to the image file. There is no
// bounds check: at + width must not exceed the size of the buffer.
void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, unsigned width)
{
	for (unsigned i = 0; i < width; i++)
		b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(StartupTest, BootSectorRefusals)
{
	std::vector<uint8_t> bs = boot_sector();
	bs[3] = 'X';  // OEM id
	{
		// The device is just the 512-byte boot sector. That is enough, since both refusals come
		// before anything else is read.
		TestDevice t(bs);
		TestLog log;
		EXPECT_EQ(ntfs_volume_startup(t.dev(), MS_RDONLY), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_volume_startup",
		                   "Error: testdev is not a valid NTFS partition!\n"))
		        << dump(log);
		EXPECT_EQ(t.calls.close, 1);
	}
	bs = boot_sector();
	put_le(bs, 0x0B, 768, 2);  // passes the check, but 768-byte clusters are no power of two
	bs[0x0D] = 1;
	{
		TestDevice t(bs);
		TestLog log;
		// This sector passes the validity check and is refused by the parse after it, which shows
		// in the different message and level.
		EXPECT_EQ(ntfs_volume_startup(t.dev(), MS_RDONLY), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(logged(log, LOG_LEVEL_PERROR, "ntfs_volume_startup",
		                   "Failed to parse ntfs bootsector"))
		        << dump(log);
		EXPECT_EQ(t.calls.close, 1);
	}
	// Negative sizes and locations pass the check but never reach the zones or $MFT.
	for (auto [at, value] : {std::pair<size_t, int64_t>{0x28, -8}, {0x30, -16}, {0x38, -1}}) {
		// Starts from an unpatched sector each time, so that one field alone is negative. The
		// fields are the sector count at 0x28, the cluster of $MFT at 0x30 and that of its mirror
		// at 0x38. The cast keeps the two's complement pattern, so -8 is stored as F8 followed by
		// seven FF bytes.
		bs = boot_sector();
		put_le(bs, at, static_cast<uint64_t>(value), 8);
		TestDevice t(bs);
		TestLog log;
		EXPECT_EQ(ntfs_volume_startup(t.dev(), MS_RDONLY), nullptr) << at;
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(logged(log, LOG_LEVEL_PERROR, "ntfs_volume_startup",
		                   "Failed to parse ntfs bootsector"))
		        << dump(log);
		EXPECT_EQ(t.calls.close, 1);
	}
}

// The geometry is given in sectors as the boot sector holds it, while the $MFT location and the
// zone bounds are in clusters. The zone end is the first cluster after the zone.
struct ZoneCase {
	const char *label;
	uint16_t sector_size;
	uint8_t sectors_per_cluster;
	int64_t sectors;
	int64_t mft_lcn;
	int64_t zone_start, zone_end;
};

class ZoneTest : public ::testing::TestWithParam<ZoneCase> {};

// The zones are computed and logged before $MFT is read, so a boot sector alone shows them; $MFT
// then lies beyond the device and the startup fails.
TEST_P(ZoneTest, Computed)
{
	const ZoneCase &c = GetParam();
	std::vector<uint8_t> bs = boot_sector();
	// Sets the sector size at 0x0B, the sectors per cluster at 0x0D, the total sectors at 0x28 and
	// the two $MFT locations. The mirror gets the same cluster as $MFT; it only has to pass the
	// parse, as the startup never gets as far as reading it.
	put_le(bs, 0x0B, c.sector_size, 2);
	bs[0x0D] = c.sectors_per_cluster;
	put_le(bs, 0x28, static_cast<uint64_t>(c.sectors), 8);
	put_le(bs, 0x30, static_cast<uint64_t>(c.mft_lcn), 8);
	put_le(bs, 0x38, static_cast<uint64_t>(c.mft_lcn), 8);
	TestDevice t(bs);
	TestLog log;
	EXPECT_EQ(ntfs_volume_startup(t.dev(), MS_RDONLY), nullptr);
	// The device ends after 512 bytes, so reading $MFT record 0 comes back short. EIO therefore
	// also confirms that the boot sector was accepted.
	EXPECT_EQ(errno, EIO);
	EXPECT_TRUE(logged(log, LOG_LEVEL_PERROR, "ntfs_mft_load", "Error reading $MFT")) << dump(log);
	// Formats a value as the startup logs it, newline included, since whole texts are compared.
	// The cast to long long matches the %llx conversion whatever type int64_t is.
	auto hex = [](int64_t v) {
		char buf[32];
		snprintf(buf, sizeof(buf), "0x%llx\n", (long long)v);
		return std::string(buf);
	};
	// In the order logged. The first data zone begins where the $MFT zone ends, and the second
	// always begins at cluster 0.
	std::vector<std::string> expect = {
	        "mft_zone_pos = " + hex(c.mft_lcn), "mft_zone_start = " + hex(c.zone_start),
	        "mft_zone_end = " + hex(c.zone_end), "data1_zone_pos = " + hex(c.zone_end),
	        "data2_zone_pos = 0x0\n"};
	std::vector<std::string> got;
	// Takes every startup message with "_zone_" in it, not just the expected ones, so an
	// additional or reordered zone line makes the comparison fail.
	for (const auto &r : log.records)
		if (r.function == "ntfs_volume_startup" && r.text.find("_zone_") != std::string::npos)
			got.push_back(r.text);
	EXPECT_EQ(got, expect);
}

// The zone is an eighth of the clusters, counted from $MFT: 800000 sectors / 8 are 100000
// clusters, an eighth is 12500, and 4 + 12500 = 12504. Up to the limit the start moves back to 0
// but the end stays. For HalvedUntilInside, 786432 plus 100000, 50000 or 25000 passes the 800000
// clusters, and 12500 fits, ending at 798932. For 64 KiB clusters, 160000 / 16 = 10000 clusters
// give 1250, so the end is 2 + 1250 = 1252.
INSTANTIATE_TEST_SUITE_P(
        Cases, ZoneTest,
        ::testing::Values(
                // 100000 clusters of 4 KiB: the limit is 4 clusters.
                ZoneCase{"MftNearStart", 512, 8, 800000, 4, 0, 12504},
                ZoneCase{"MftAfterLimit", 512, 8, 800000, 5, 5, 12505},
                // 800000 clusters with $MFT at 786432: halved from 100000 to 12500.
                ZoneCase{"HalvedUntilInside", 512, 8, 6400000, 786432, 786432, 798932},
                // 512-byte clusters: 16 KiB is 32 clusters; 64 KiB clusters: two.
                ZoneCase{"SmallClustersAtLimit", 512, 1, 100000, 32, 0, 12532},
                ZoneCase{"SmallClustersPastLimit", 512, 1, 100000, 33, 33, 12533},
                ZoneCase{"LargeClustersAtLimit", 4096, 16, 160000, 2, 0, 1252},
                ZoneCase{"LargeClustersPastLimit", 4096, 16, 160000, 3, 3, 1253},
                // $MFT at the very end: no zone fits, halving stops at an empty zone.
                ZoneCase{"MftAtTheEnd", 512, 8, 8000, 1000, 1000, 1000},
                // Hostile: a sum that would wrap. (A negative cluster count or LCN is
                // refused by the boot sector parse, StartupTest.BootSectorRefusals.)
                ZoneCase{"SumWouldWrap", 512, 1, INT64_MAX, INT64_MAX - 1, INT64_MAX - 1,
                         INT64_MAX - 1}),
        [](const ::testing::TestParamInfo<ZoneCase> &i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------------------------
// $MFT and $MFTMirr damage: the startup fails, the mount says so, and nothing stays open.

struct DamageCase {
	// Doubles as the test name, so it must be unique and made of letters and digits.
	const char *label;
	std::function<void(Volume &)> describe;  // changes to the small volume, may be empty
	std::function<void(const ntfsbuild::Built &)> damage;
	int err;                // 0: the mount succeeds
	const char *function;   // where the message is logged
	uint32_t level;
	const char *message;
};

// googletest finds this overload through the namespace of DamageCase, so it has to stay in the
// same one. Without it, a failing case would be printed as the raw bytes of the structure.
void PrintTo(const DamageCase &c, std::ostream *os)
{
	*os << c.label;
}

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, Mount)
{
	const DamageCase &c = GetParam();
	Volume v = small_volume();
	// An entry of nullptr becomes an empty std::function, and calling that would throw. The damage
	// function is called without such a test, so a case whose description alone causes the failure
	// must pass a lambda that does nothing.
	if (c.describe)
		c.describe(v);
	TestImage img(v);
	// Applied to the finished image, so the builder cannot take the damage into account and
	// everything else on the volume stays consistent.
	c.damage(img.built);
	TestLog log;
	errno = 0;
	VolumePtr vol = mount_image(img.path());
	// For a case that must mount, the function, level and message are placeholders and are not
	// examined.
	if (!c.err) {
		EXPECT_TRUE(vol) << strerror(errno) << "\n" << dump(log);
		return;
	}
	EXPECT_FALSE(vol);
	EXPECT_EQ(errno, c.err) << strerror(errno);
	EXPECT_TRUE(logged(log, c.level, c.function, c.message)) << dump(log);
	// The progress line is closed by whoever opened it. Messages from ntfs_mft_load and
	// ntfs_mftmirr_load therefore go with a FAILED from ntfs_volume_startup, and those of the
	// device mount with its own.
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, std::string(c.function) == "ntfs_device_mount"
	                                                 ? "ntfs_device_mount"
	                                                 : "ntfs_volume_startup",
	                   "FAILED\n"))
	        << dump(log);
}

// Image offset of the header of the $DATA attribute in $MFT. The cases add header offsets to it:
// 0x08 for the non-resident flag, 0x0C for the flags and 0x28 for the allocated size.
uint64_t mft_data(const ntfsbuild::Built &b)
{
	return b.attr("/$MFT", ntfsbuild::AT_DATA).offset;
}

// A second attribute record makes $MFT carry an attribute list, which the attribute list cases
// need something to patch in.
void mft_in_extents(Volume &v)
{
	v.mft_extents = 2;
}

// 65536 / 1024 puts 64 records in the mirror. The file provides a record in use past the system
// files, which UserRecordTorn tears.
void big_clusters(Volume &v)
{
	v.geom.cluster_size = 65536;
	ntfsbuild::File f;
	f.path = "/file";
	v.files.push_back(f);
}

// Damage to $MFT itself is patched in one copy, because the startup fails before the copies are
// compared. Damage meant for the $Volume checks must go to both, or the comparison would stop the
// mount first with another message. In VolumeInformationPastItsRecord, 0x04 is written to the
// second byte of the value length, which makes it at least 0x0400, or 1024 bytes, too long for a
// 1024-byte record.
const DamageCase damage_cases[] = {
        {"MftTorn", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::tear_sector(b.image, b.record_offset(0), 1); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG,
         "Error: Incomplete multi sector transfer detected in $MFT.\n"},
        {"MftBadMagic", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch(b.image, b.record_offset(0), {'F', 'I', 'L', 'X'}); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG, "Error: $MFT has invalid magic.\n"},
        {"MftDataResident", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, mft_data(b) + 8, 0, 1); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG,
         "$MFT must be non-resident but a resident extent was found. $MFT is corrupt. Run chkdsk.\n"},
        {"MftDataCompressed", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, mft_data(b) + 0x0C, 0x0001, 2); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG,
         "$MFT must be uncompressed and unencrypted but a compressed/encrypted extent was found. $MFT is corrupt. Run chkdsk.\n"},
        {"MftDataOtherCompressionBit", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, mft_data(b) + 0x0C, 0x0080, 2); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG,
         "$MFT must be uncompressed and unencrypted but a compressed/encrypted extent was found. $MFT is corrupt. Run chkdsk.\n"},
        {"MftDataEncrypted", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, mft_data(b) + 0x0C, 0x4000, 2); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG,
         "$MFT must be uncompressed and unencrypted but a compressed/encrypted extent was found. $MFT is corrupt. Run chkdsk.\n"},
        // allocated_size claims 21 clusters more than the extents describe.
        {"MftRunListIncomplete", nullptr, [](const ntfsbuild::Built &b) {
	         // The offset 0x28 is the allocated size. Adding whole clusters keeps it a multiple of
	         // the cluster size, so only the missing runs can be the complaint.
	         uint64_t alloc = read_le(b.image, mft_data(b) + 0x28, 8);
	         ntfsbuild::patch_le(b.image, mft_data(b) + 0x28, alloc + 21 * b.geom.cluster_size, 8);
         },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG,
         "Failed to load the complete runlist for $MFT/$DATA. Bug or corrupt $MFT. Run chkdsk.\n"},
        // With highest VCN 0 the extent's end is not compared with the size.
        {"MftOnlyExtentEndsAtZero", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 0, attr_in_record(b, "/$MFT", ntfsbuild::AT_DATA) + 0x18, 0, 8); },
         0, "", 0, ""},
        {"MirrorElsewhere", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, 0x38, b.mftmirr_lcn + 1, 8); },
         EIO, "ntfs_mftmirr_load", LOG_LEVEL_DEBUG, "Error: $MFTMirr location mismatch! Run chkdsk.\n"},
        {"MirrorBrokenInUse", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::break_mirror(b, 2); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "$MFTMirr does not match $MFT. Run chkdsk.\n"},
        {"MirrorBrokenBeyondInUse", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::break_mirror(b, 2, true); },
         0, "", 0, ""},
        {"MftRecordTorn", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::tear_sector(b.image, b.record_offset(3), 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG,
         "$MFT error: Incomplete multi sector transfer detected in $Volume.\n"},
        {"MirrorRecordTorn", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::tear_sector(b.image, b.record_offset(3, true), 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG,
         "$MFTMirr error: Incomplete multi sector transfer detected in $Volume.\n"},
        {"MftRecordBadMagic", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch(b.image, b.record_offset(2), {'X'}); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "$MFT error: Invalid mft record for $LogFile.\n"},
        {"MirrorRecordBadMagic", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch(b.image, b.record_offset(2, true), {'X'}); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "$MFTMirr error: Invalid mft record for $LogFile.\n"},
        {"MftAttrListEmpty", mft_in_extents, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, b.attr("/$MFT", ntfsbuild::AT_ATTRIBUTE_LIST).offset + 0x10, 0, 4); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG, "Error: $MFT/$ATTRIBUTE_LIST has invalid length.\n"},
        // A resident list that long leaves the record; the length is refused before any read.
        {"MftAttrListTooLong", mft_in_extents, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, b.attr("/$MFT", ntfsbuild::AT_ATTRIBUTE_LIST).offset + 0x10, 0x40001, 4); },
         EIO, "ntfs_mft_load", LOG_LEVEL_DEBUG, "Error: $MFT/$ATTRIBUTE_LIST has invalid length.\n"},
        // The mirror's single run made 2 clusters long where 4 records need one.
        {"MirrorTooLong", nullptr, [](const ntfsbuild::Built &b) {
	         uint64_t mp = b.attr("/$MFTMirr", ntfsbuild::AT_DATA).offset;
	         // The 16-bit field at 0x20 holds the offset of the mapping pairs from the attribute
	         // header, so adding it moves mp to the first pair.
	         mp += read_le(b.image, mp + 0x20, 2);
	         // The first byte, 0x21, announces one byte of length and two of LCN, and the 0x01
	         // after it is the length. This layout is checked first because the patch overwrites a
	         // single byte: with a wider length field it would give some other run. An ASSERT is
	         // possible here as the lambda returns void.
	         ASSERT_EQ(read_le(b.image, mp, 2), 0x0121u);  // one length byte: 1 cluster
	         ntfsbuild::patch_le(b.image, mp + 1, 2, 1);
         },
         EIO, "ntfs_mftmirr_load", LOG_LEVEL_DEBUG, "Error: $MFTMirr location mismatch! Run chkdsk.\n"},
        // A bytes_in_use beyond the record: compared over the record, in both copies alike.
        {"HugeBytesInUseBothCopies", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 2, 0x18, 0xFFFFFFF0, 4); },
         0, "", 0, ""},
        {"HugeBytesInUseOneCopy", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, b.record_offset(2) + 0x18, 0xFFFFFFF0, 4); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "$MFTMirr does not match $MFT. Run chkdsk.\n"},
        // 64 KiB clusters mirror 64 records: 12 to 15 are "system file", 16 on "mft record".
        {"SystemFileTorn", big_clusters, [](const ntfsbuild::Built &b) { ntfsbuild::tear_sector(b.image, b.record_offset(13), 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG,
         "$MFT error: Incomplete multi sector transfer detected in system file.\n"},
        {"UserRecordTorn", big_clusters, [](const ntfsbuild::Built &b) { ntfsbuild::tear_sector(b.image, b.record_offset(b.file("/file").record, true), 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG,
         "$MFTMirr error: Incomplete multi sector transfer detected in mft record.\n"},
        // Records 16 to 23 are free: a torn copy is not compared at all.
        {"FreeRecordTorn", big_clusters, [](const ntfsbuild::Built &b) { ntfsbuild::tear_sector(b.image, b.record_offset(20), 1); },
         0, "", 0, ""},
        // $Volume (mirrored: both copies patched) and the other system files.
        {"VolumeInformationMissing", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 3, attr_in_record(b, "/$Volume", ntfsbuild::AT_VOLUME_INFORMATION), 0x78, 4); },
         ENOENT, "ntfs_device_mount", LOG_LEVEL_DEBUG, "$VOLUME_INFORMATION attribute not found in $Volume?!?\n"},
        {"VolumeInformationShort", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 3, attr_in_record(b, "/$Volume", ntfsbuild::AT_VOLUME_INFORMATION) + 0x10, 10, 4); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Error: Attribute $VOLUME_INFORMATION in $Volume is corrupt!\n"},
        // Single bytes that the inode's open steps over: the mount's own checks name them.
        {"VolumeInformationPastItsRecord", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 3, attr_in_record(b, "/$Volume", ntfsbuild::AT_VOLUME_INFORMATION) + 0x11, 0x04, 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Error: Attribute $VOLUME_INFORMATION in $Volume is corrupt!\n"},
        {"VolumeInformationNonResident", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 3, attr_in_record(b, "/$Volume", ntfsbuild::AT_VOLUME_INFORMATION) + 0x08, 1, 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Error: Attribute $VOLUME_INFORMATION must be resident (and it isn't)!\n"},
        {"VolumeNameNonResident", nullptr, [](const ntfsbuild::Built &b) { patch_record_le(b, 3, attr_in_record(b, "/$Volume", ntfsbuild::AT_VOLUME_NAME) + 0x08, 1, 1); },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Error: Attribute $VOLUME_NAME must be resident!\n"},
        {"UpcaseAboveOneMiB", [](Volume &v) { v.upcase = upcase_of(524289); }, [](const ntfsbuild::Built &) {},
         EINVAL, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Error: Upcase table is too big (max 32-bit allowed).\n"},
        {"AttrDefAboveOneMiB", nullptr, [](const ntfsbuild::Built &b) {
	         uint64_t at = attr_in_record(b, "/$AttrDef", ntfsbuild::AT_DATA);
	         // Sets the allocated, data and initialized sizes alike, so that they agree with each
	         // other and the bound is what refuses them. 0x100001 is 1048577, one byte above 1
	         // MiB.
	         for (unsigned field : {0x28u, 0x30u, 0x38u})
		         patch_record_le(b, 4, at + field, 0x100001, 8);
         },
         EINVAL, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Error: Attribute definition table is too big (max 32-bit allowed).\n"},
        {"AttrDefShort", nullptr, [](const ntfsbuild::Built &b) {
	         uint64_t at = attr_in_record(b, "/$AttrDef", ntfsbuild::AT_DATA);
	         // The offset from attr_in_record is relative, so the record's start is added again
	         // for the absolute read.
	         uint64_t alloc = read_le(b.image, b.record_offset(4) + at + 0x28, 8);
	         // Only the data and initialized sizes are raised, to 4096 bytes past the allocated
	         // size. The runs end before that, so the read returns less than the size promises
	         // while the size itself stays below the bound.
	         for (unsigned field : {0x30u, 0x38u})
		         patch_record_le(b, 4, at + field, alloc + 4096, 8);
         },
         EIO, "ntfs_device_mount", LOG_LEVEL_DEBUG, "Amount of data read does not correspond to expected length!\n"},
        {"BitmapDataMissing", nullptr, [](const ntfsbuild::Built &b) { ntfsbuild::patch_le(b.image, b.attr("/$Bitmap", ntfsbuild::AT_DATA).offset, 0x81, 4); },
         ENOENT, "ntfs_device_mount", LOG_LEVEL_PERROR, "Failed to open ntfs attribute"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamageTest, ::testing::ValuesIn(damage_cases),
                         [](const ::testing::TestParamInfo<DamageCase> &i) {
	                         return std::string(i.param.label);
                         });

// Both ends of an incomplete run list are logged.
TEST(MftLoadTest, IncompleteRunListLogsBothEnds)
{
	TestImage img(small_volume());
	uint64_t at = img.built.attr("/$MFT", ntfsbuild::AT_DATA).offset;
	uint64_t clusters = 0;
	for (const auto &r : img.built.mft_runs)
		clusters += r.length;
	// Claims 21 clusters more than the runs hold. The runs are summed here because the expected
	// message needs the true count.
	ntfsbuild::patch_le(img.path(), at + 0x28, (clusters + 21) * img.built.geom.cluster_size, 8);
	TestLog log;
	EXPECT_FALSE(mount_image(img.path()));
	EXPECT_EQ(errno, EIO);
	char text[80];
	// The last cluster described is clusters - 1 and the last one the size asks for is clusters +
	// 20. For a $MFT of 10 clusters the message would show 0x9 and 0x1e.
	snprintf(text, sizeof(text), "highest_vcn = 0x%llx, last_vcn - 1 = 0x%llx\n",
	         (long long)(clusters - 1), (long long)(clusters + 20));
	EXPECT_TRUE(logged(log, LOG_LEVEL_DEBUG, "ntfs_mft_load", text)) << dump(log);
}

// ---------------------------------------------------------------------------------------------
// Unmount and the entry points nothing in the system calls

TEST(UnmountTest, NullIsRefused)
{
	// Both values of the second argument are tried, with errno cleared each time so that an EINVAL
	// left by the previous call cannot pass for a new one.
	errno = 0;
	EXPECT_EQ(ntfs_umount(nullptr, false), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_umount(nullptr, true), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_device_umount(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

// The device mount and unmount leave the device object to the caller, closed.
TEST(UnmountTest, DeviceUmountLeavesTheDeviceObject)
{
	TestImage img(small_volume());
	TestDevice t(ntfsbuild::read_bytes(img.path(), 0, img.built.geom.volume_size));
	ntfs_volume *vol = ntfs_device_mount(t.dev(), MS_RDONLY);
	ASSERT_TRUE(vol) << strerror(errno);
	// The volume refers to the caller's device object itself and not to a copy, so the counters
	// below see everything the mount did.
	EXPECT_EQ(vol->dev, t.dev());
	EXPECT_EQ(ntfs_device_umount(vol), 0);
	EXPECT_EQ(t.calls.open, 1);
	EXPECT_EQ(t.calls.close, 1);
	// The whole round of a read-only mount and unmount neither writes nor flushes.
	EXPECT_EQ(t.calls.write + t.calls.pwrite + t.calls.sync, 0);
	// Mountable again: nothing of the first mount stayed with the device.
	vol = ntfs_device_mount(t.dev(), MS_RDONLY);
	ASSERT_TRUE(vol) << strerror(errno);
	EXPECT_EQ(ntfs_device_umount(vol), 0);
}

// A failed mount through a name frees the device object it made: nothing stays open or allocated
// (the sanitizer build checks the latter).
TEST(UnmountTest, FailedMountLeavesNothing)
{
	TestImage img(small_volume());
	// Record 1 is mirrored and in use, so the comparison refuses the mount after the startup has
	// succeeded. By then both the volume and the device have to be cleaned up.
	ntfsbuild::break_mirror(img.built, 1);
	errno = 0;
	EXPECT_FALSE(mount_image(img.path()));
	EXPECT_EQ(errno, EIO);
	// The image file is not held open: it can be replaced and mounted.
	ASSERT_EQ(remove(img.path().c_str()), 0);
	// Built again at the same path. The new description replaces the old one, which belonged to
	// the removed image.
	img.built = ntfsbuild::build_volume(small_volume(), img.path());
	EXPECT_TRUE(mount_image(img.path())) << strerror(errno);
}

TEST(VersionTest, Supported)
{
	// Of the versions tried, 1.1, 1.2, both 2.x ones, 3.0 and 3.1 are accepted. The neighbours
	// 1.0, 1.3 and 3.2 pin the ends of the ranges.
	struct {
		uint8_t major, minor;
		bool ok;
	} cases[] = {{1, 0, false}, {1, 1, true}, {1, 2, true}, {1, 3, false}, {2, 0, true},
	             {2, 7, true},  {3, 0, true}, {3, 1, true}, {3, 2, false}, {4, 0, false},
	             {0, 0, false}};
	// No mount is needed, since the check is given a zeroed volume with just the two version
	// numbers filled in.
	ntfs_volume vol{};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
		vol.major_ver = c.major;
		vol.minor_ver = c.minor;
		errno = 0;
		EXPECT_EQ(ntfs_version_is_supported(&vol), c.ok ? 0 : -1);
		// A supported version must leave errno as it was, here 0, and not merely return 0.
		EXPECT_EQ(errno, c.ok ? 0 : EOPNOTSUPP);
	}
	EXPECT_EQ(ntfs_version_is_supported(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST(CheckIfMountedTest, ImageFileIsNotMounted)
{
	TestImage img(small_volume());
	// Starts with bits set, so that the 0 expected below proves the function wrote a result.
	unsigned long flags = 0xFF;
	EXPECT_EQ(ntfs_check_if_mounted(img.path().c_str(), &flags), 0) << strerror(errno);
	EXPECT_EQ(flags, 0u);
	errno = 0;
	EXPECT_EQ(ntfs_check_if_mounted(nullptr, &flags), -1);
	EXPECT_EQ(errno, EINVAL);
	// errno still holds EINVAL from the call above, so for the null flags pointer it is the return
	// value that tells a refusal.
	EXPECT_EQ(ntfs_check_if_mounted(img.path().c_str(), nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Every byte of the records the mount reads first, damaged in turn

// Each damaged volume mounts or fails with an error number of its own; never anything else, and
// (under the sanitizers) never a read outside a buffer or a leak.
void expect_every_byte_survives(TestDevice &t, const std::vector<uint64_t> &copies, uint32_t size)
{
	// Kept from before the first change. Each round restores its byte from here, so damage never
	// adds up and a failure points to a single byte.
	std::vector<uint8_t> good = t.image;
	int mounted = 0, failed = 0;
	for (uint32_t i = 0; i < size; i++) {
		// XOR with a nonzero value changes any byte, which writing a constant would not do where
		// the byte already had that value. Each copy gets the same change, so mirrored copies
		// still agree with each other.
		for (uint64_t at : copies)
			t.image[at + i] ^= 0xA5;
		errno = 0;
		ntfs_volume *vol = ntfs_device_mount(t.dev(), MS_RDONLY);
		if (vol) {
			mounted++;
			EXPECT_EQ(ntfs_device_umount(vol), 0);
		} else {
			failed++;
			// The errors a damaged volume may give. errno was cleared before the mount, so a
			// failure that sets none is caught as well.
			EXPECT_TRUE(errno == EIO || errno == EINVAL || errno == ENOENT || errno == ESPIPE ||
			            errno == EOVERFLOW)
			        << "byte " << i << ": " << strerror(errno);
		}
		// Checked on both paths: a mount that fails must close the device just as an unmount does.
		EXPECT_FALSE(t.dev()->state & DEV_STATE_OPEN) << "byte " << i;
		for (uint64_t at : copies)
			t.image[at + i] = good[at + i];
	}
	// Both outcomes have to occur. Without a failure the damage would not be reaching the code,
	// and without a success the undamaged parts of the image could be at fault.
	EXPECT_GT(failed, 0);
	EXPECT_GT(mounted, 0);  // bytes past bytes_in_use, for one
	// Counted over all rounds: no damage may lead a read-only mount to write.
	EXPECT_EQ(t.calls.write + t.calls.pwrite, 0);
}

TEST(ByteDamageTest, MftRecordZero)
{
	Volume v = small_volume();
	v.mft_extents = 2;  // an attribute list and an extent record too
	TestImage img(v);
	// The image is copied to memory once, so each byte costs a mount but no rebuild and no file
	// access.
	TestDevice t(ntfsbuild::read_bytes(img.path(), 0, img.built.geom.volume_size));
	TestLog quiet;  // keeps the log out of the output
	// Only the copy in $MFT is damaged, so a change that the $MFT load lets through still has to
	// get past the mirror comparison.
	expect_every_byte_survives(t, {img.built.record_offset(0)}, img.built.geom.mft_record_size);
}

// $Volume in both copies, so that the damage reaches the label and version code.
TEST(ByteDamageTest, VolumeRecordInBothCopies)
{
	TestImage img(small_volume());
	TestDevice t(ntfsbuild::read_bytes(img.path(), 0, img.built.geom.volume_size));
	TestLog quiet;
	// With one copy damaged, the mirror comparison would refuse a changed byte before $Volume is
	// opened.
	expect_every_byte_survives(t, {img.built.record_offset(3), img.built.record_offset(3, true)},
	                           img.built.geom.mft_record_size);
}

}  // namespace
