// Boot sector check and parse over sectors built field by field.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ntfs/bootsect.h"
#include "ntfs/device.h"
#include "ntfs/logging.h"
#include "ntfs/volume.h"
#include "test_device.h"

namespace {

// 512-byte sectors, 4 KiB clusters, 1 KiB MFT records, 4 KiB index blocks, 100000 clusters.
NTFS_BOOT_SECTOR good_sector()
{
	NTFS_BOOT_SECTOR b;
	// Starting from all zeros keeps the fields that must be zero valid and leaves the checksum at
	// 0, which the check takes as "nothing to compare". Test cases can therefore patch a field
	// without tripping the checksum step first.
	memset(&b, 0, sizeof(b));
	memcpy(b.jump, "\xEB\x52\x90", 3);
	// All eight bytes count, the four trailing spaces included; the id padded with NULs or other
	// letters is rejected.
	memcpy(b.oem_id, "NTFS    ", 8);
	b.bytes_per_sector = 512;
	b.sectors_per_cluster = 8;
	b.media_type = 0xF8;
	b.sectors_per_track = 63;
	b.heads = 255;
	b.hidden_sectors = 2048;
	// 800000 sectors at 8 per cluster give the 100000 clusters that the LCN limit cases below are
	// built around.
	b.number_of_sectors = 800000;
	b.mft_lcn = 4;
	b.mftmirr_lcn = 50000;
	// A negative code is a power of two in bytes, here 2^10 = 1024. A positive one counts
	// clusters, so the index code 1 below means one 4096-byte cluster.
	b.clusters_per_mft_record = -10;
	b.clusters_per_index_record = 1;
	b.volume_serial_number = 0x1122334455667788ull;
	b.end_of_sector_marker = 0xAA55;
	return b;
}

// Adds the first 80 bytes of the sector as twenty 32-bit words, wrapping modulo 2^32. The checksum
// field lies just behind those bytes, so storing the result in the sector does not change the sum.
// Patches that use it must alter the other fields first and store the checksum last.
uint32_t checksum_of(const NTFS_BOOT_SECTOR &b)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(&b);
	uint32_t sum = 0;
	for (int i = 0; i < 20; i++) {
		uint32_t w;
		// Copying each word out avoids reading the structure through a pointer of another type or
		// alignment.
		memcpy(&w, p + 4 * i, 4);
		sum += w;
	}
	return sum;
}

// Listed in the order the check runs. The positions are the step numbers used by failed_at and by
// the enum further down, so a step added or moved here must be changed there too. The texts end
// without a newline because the verdict follows as a message of its own.
const std::vector<std::string> check_steps = {
	"Calculating bootsector checksum... ", "Checking OEMid... ",
	"Checking bytes per sector... ",       "Checking sectors per cluster... ",
	"Checking cluster size... ",           "Checking reserved fields are zero... ",
	"Checking clusters per mft record... ", "Checking clusters per index block... ",
};

// The messages of a check that passes every step, or fails at step failed_at (0-based).
std::vector<std::string> expected_check_log(int failed_at, bool marker_ok = true)
{
	std::vector<std::string> out{"\nBeginning bootsector check...\n"};
	for (int i = 0; i < static_cast<int>(check_steps.size()); i++) {
		out.push_back(check_steps[i]);
		// With failed_at at -1 this never matches and every step gets its OK. On a match the list
		// ends after the abort message, with neither the marker warning nor the closing line, as
		// the later steps are not reached.
		if (i == failed_at) {
			out.push_back("FAILED\n");
			out.push_back("Bootsector check failed.  Aborting...\n");
			return out;
		}
		out.push_back("OK\n");
	}
	// A bad end marker is only a warning: it comes after all eight steps have passed, and the
	// check still reports success.
	if (!marker_ok)
		out.push_back("Warning: Bootsector has invalid end of sector marker.\n");
	out.push_back("Bootsector check completed successfully.\n");
	return out;
}

TEST(BootSectorCheck, GoodSectorLogsEveryStep)
{
	NTFS_BOOT_SECTOR b = good_sector();
	TestLog log;
	EXPECT_TRUE(ntfs_boot_sector_is_ntfs(&b));
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG), expected_check_log(-1));
	// The log keeps records of every level while texts() picks one, so equal counts mean that
	// nothing was logged at another level.
	EXPECT_EQ(log.records.size(), log.texts(LOG_LEVEL_DEBUG).size()) << "only debug messages";
}

// The patch is a plain function pointer, so it can only be a lambda without captures, which is
// what PATCH produces.
struct check_case {
	const char *what;
	void (*patch)(NTFS_BOOT_SECTOR &);
	int failed_at;  // step index, -1 when accepted
};

// The instantiation prefix makes this suite "Cases/BootSectorCheck", which keeps it apart from the
// plain TEST above that uses the same first name.
class BootSectorCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(BootSectorCheck, StopsAtTheFirstFailingStep)
{
	const check_case &c = GetParam();
	SCOPED_TRACE(c.what);
	NTFS_BOOT_SECTOR b = good_sector();
	c.patch(b);
	TestLog log;
	// An arbitrary value no real failure would leave behind, so that both setting and clearing
	// errno would show.
	errno = 12345;
	EXPECT_EQ(ntfs_boot_sector_is_ntfs(&b), c.failed_at < 0);
	EXPECT_EQ(errno, 12345) << "the check sets no errno";
	// The marker state is read from the patched sector, so the case without an end marker expects
	// the extra warning and needs no field of its own.
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG), expected_check_log(c.failed_at, b.end_of_sector_marker == 0xAA55));
}

// The body is a single macro argument: separate statements with semicolons, and keep commas inside
// parentheses, as in the memcpy calls, or the preprocessor splits it.
#define PATCH(body) [](NTFS_BOOT_SECTOR &b) { body; }

// Each value is the index of its step in check_steps.
enum { CHECKSUM, OEM, BPS, SPC, CLUSTER, RESERVED, MFTREC, INDX };

// Most cases sit on either side of a limit. Sector sizes pass from 256 to 4096, and 768 passes
// too, since this step tests the range and not the power of two; the parser refuses it later.
// Clusters may reach 512 * 128 = 65536 bytes, while 1024 * 128 = 131072 fails at the cluster size
// step. Negative record codes pass from -9 to -31, with -8 and -32 just outside.
INSTANTIATE_TEST_SUITE_P(
	Cases, BootSectorCheck,
	::testing::Values(
		check_case{"zero checksum ignores content", PATCH(b.jump[0] = 0; b.checksum = 0), -1},
		check_case{"matching checksum", PATCH(b.checksum = checksum_of(b)), -1},
		check_case{"wrong checksum", PATCH(b.checksum = checksum_of(b) + 1), CHECKSUM},
		check_case{"checksum over the first twenty words only",
		           PATCH(b.checksum = checksum_of(b); b.bootstrap[0] ^= 0xFF), -1},
		check_case{"checksum wraps at 32 bits",
		           PATCH(b.mft_lcn = 0xFFFFFFF0FFFFFFF0ll; b.checksum = checksum_of(b)), -1},
		check_case{"OEM id NTFS without spaces", PATCH(memcpy(b.oem_id, "NTFSxxxx", 8)), OEM},
		check_case{"OEM id with NULs", PATCH(memcpy(b.oem_id, "NTFS\0\0\0\0", 8)), OEM},
		check_case{"OEM id other", PATCH(memcpy(b.oem_id, "MSDOS5.0", 8)), OEM},
		check_case{"256 bytes per sector", PATCH(b.bytes_per_sector = 256), -1},
		check_case{"4096 bytes per sector", PATCH(b.bytes_per_sector = 4096), -1},
		check_case{"768 bytes per sector", PATCH(b.bytes_per_sector = 768; b.sectors_per_cluster = 1), -1},
		check_case{"255 bytes per sector", PATCH(b.bytes_per_sector = 255), BPS},
		check_case{"4097 bytes per sector", PATCH(b.bytes_per_sector = 4097), BPS},
		check_case{"0 sectors per cluster", PATCH(b.sectors_per_cluster = 0), SPC},
		check_case{"3 sectors per cluster", PATCH(b.sectors_per_cluster = 3), SPC},
		check_case{"255 sectors per cluster", PATCH(b.sectors_per_cluster = 255), SPC},
		check_case{"64 KiB clusters", PATCH(b.sectors_per_cluster = 128), -1},
		check_case{"128 KiB clusters", PATCH(b.bytes_per_sector = 1024; b.sectors_per_cluster = 128), CLUSTER},
		check_case{"reserved sectors", PATCH(b.reserved_sectors = 1), RESERVED},
		check_case{"fats", PATCH(b.fats = 2), RESERVED},
		check_case{"root entries", PATCH(b.root_entries = 1), RESERVED},
		check_case{"16-bit sectors", PATCH(b.sectors = 1), RESERVED},
		check_case{"sectors per fat", PATCH(b.sectors_per_fat = 1), RESERVED},
		check_case{"large sectors", PATCH(b.large_sectors = 1), RESERVED},
		check_case{"mft record 1 cluster", PATCH(b.clusters_per_mft_record = 1), -1},
		check_case{"mft record 64 clusters", PATCH(b.clusters_per_mft_record = 64), -1},
		check_case{"mft record 2^9", PATCH(b.clusters_per_mft_record = -9), -1},
		check_case{"mft record 2^31", PATCH(b.clusters_per_mft_record = -31), -1},
		check_case{"mft record 0", PATCH(b.clusters_per_mft_record = 0), MFTREC},
		check_case{"mft record 3", PATCH(b.clusters_per_mft_record = 3), MFTREC},
		check_case{"mft record 128 clusters", PATCH(b.clusters_per_mft_record = 127), MFTREC},
		check_case{"mft record -8", PATCH(b.clusters_per_mft_record = -8), MFTREC},
		check_case{"mft record -1", PATCH(b.clusters_per_mft_record = -1), MFTREC},
		check_case{"mft record -32", PATCH(b.clusters_per_mft_record = -32), MFTREC},
		check_case{"mft record -128", PATCH(b.clusters_per_mft_record = -128), MFTREC},
		check_case{"index record -12", PATCH(b.clusters_per_index_record = -12), -1},
		check_case{"index record 0", PATCH(b.clusters_per_index_record = 0), INDX},
		check_case{"index record -32", PATCH(b.clusters_per_index_record = -32), INDX},
		check_case{"no end marker", PATCH(b.end_of_sector_marker = 0), -1}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

// A volume whose device names the partition in messages.
struct ParseVolume {
	TestDevice td{{}, "\\\\.\\E:"};
	// Zeroed, so the values the tests find in it were put there by the parser.
	ntfs_volume vol{};
	ParseVolume() { vol.dev = td.dev(); }
};

TEST(BootSectorParse, GoodSectorFieldsAndMessages)
{
	NTFS_BOOT_SECTOR b = good_sector();
	ParseVolume v;
	TestLog log;
	// Stops the test on failure, since the fields below mean nothing after a failed parse.
	ASSERT_EQ(ntfs_boot_sector_parse(&v.vol, &b), 0);
	EXPECT_EQ(v.vol.sector_size, 512);
	EXPECT_EQ(v.vol.sector_size_bits, 9);
	EXPECT_EQ(v.vol.nr_clusters, 100000);
	EXPECT_EQ(v.vol.mft_lcn, 4);
	EXPECT_EQ(v.vol.mftmirr_lcn, 50000);
	EXPECT_EQ(v.vol.cluster_size, 4096u);
	EXPECT_EQ(v.vol.cluster_size_bits, 12);
	EXPECT_EQ(v.vol.mft_record_size, 1024u);
	EXPECT_EQ(v.vol.mft_record_size_bits, 10);
	EXPECT_EQ(v.vol.indx_record_size, 4096u);
	EXPECT_EQ(v.vol.indx_record_size_bits, 12);
	// Counted in MFT records, not in clusters or bytes.
	EXPECT_EQ(v.vol.mftmirr_size, 4);
	// The whole list must match in order. The record code -10 is printed as a sign-extended 32-bit
	// hex number, hence 0xfffffff6, and 50000 appears as 0xc350.
	EXPECT_EQ(log.texts(LOG_LEVEL_DEBUG),
	          (std::vector<std::string>{
			  "SectorSize = 0x200\n", "SectorSizeBits = 9\n", "NumberOfSectors = 800000\n",
			  "SectorsPerCluster = 0x8\n", "MFT LCN = 0x4\n", "MFTMirr LCN = 0xc350\n",
			  "ClusterSize = 0x1000\n", "ClusterSizeBits = 12\n",
			  "ClustersPerMftRecord = 0xfffffff6\n", "MftRecordSize = 0x400\n",
			  "MftRecordSizeBits = 10\n", "ClustersPerINDXRecord = 0x1\n",
			  "INDXRecordSize = 0x1000\n", "INDXRecordSizeBits = 12\n"}));
}

// Holds the raw sector values and codes, followed by the record sizes in bytes and the mirror
// length in records that they must lead to.
struct geometry_case {
	const char *what;
	uint16_t bps;
	uint8_t spc;
	int8_t mft_code, indx_code;
	uint32_t mft_size, indx_size;
	int32_t mirror;
};

class BootSectorGeometry : public ::testing::TestWithParam<geometry_case> {};

TEST_P(BootSectorGeometry, RecordSizesAndMirror)
{
	const geometry_case &c = GetParam();
	SCOPED_TRACE(c.what);
	NTFS_BOOT_SECTOR b = good_sector();
	b.bytes_per_sector = c.bps;
	b.sectors_per_cluster = c.spc;
	b.clusters_per_mft_record = c.mft_code;
	b.clusters_per_index_record = c.indx_code;
	// At 128 sectors per cluster the volume has only 800000 / 128 = 6250 clusters, so the default
	// mirror LCN of 50000 would be refused.
	b.mftmirr_lcn = 2;  // inside even the smallest cluster count below
	ASSERT_TRUE(ntfs_boot_sector_is_ntfs(&b));
	ParseVolume v;
	ASSERT_EQ(ntfs_boot_sector_parse(&v.vol, &b), 0);
	EXPECT_EQ(v.vol.mft_record_size, c.mft_size);
	// Ties the shift count to the size; the largest case, 2^30, still fits the unsigned shift.
	EXPECT_EQ(1u << v.vol.mft_record_size_bits, c.mft_size);
	EXPECT_EQ(v.vol.indx_record_size, c.indx_size);
	EXPECT_EQ(1u << v.vol.indx_record_size_bits, c.indx_size);
	EXPECT_EQ(v.vol.mftmirr_size, c.mirror);
}

// The mirror holds as many records as fit one cluster, but at least four: 65536 / 1024 = 64 and
// 32768 / 4096 = 8, while 512-byte clusters with 1024-byte records still give 4. Positive codes
// multiply the cluster size, so 2 and 4 clusters of 2048 bytes give 4096 and 8192. The code -30 is
// the largest size the parser takes.
INSTANTIATE_TEST_SUITE_P(
	Cases, BootSectorGeometry,
	::testing::Values(geometry_case{"-10 on 4 KiB clusters", 512, 8, -10, 1, 1024, 4096, 4},
	                  geometry_case{"-10 on 512-byte clusters", 512, 1, -10, -12, 1024, 4096, 4},
	                  geometry_case{"-10 on 64 KiB clusters", 512, 128, -10, -12, 1024, 4096, 64},
	                  geometry_case{"1 cluster on 4 KiB clusters", 4096, 1, 1, 1, 4096, 4096, 4},
	                  geometry_case{"2 clusters of 2 KiB", 2048, 1, 2, 4, 4096, 8192, 4},
	                  geometry_case{"4 KiB records on 32 KiB clusters", 512, 64, -12, -12, 4096, 4096, 8},
	                  geometry_case{"exactly four records per cluster", 512, 8, -10, 1, 1024, 4096, 4},
	                  geometry_case{"2^30-byte records", 512, 8, -30, -30, 0x40000000u, 0x40000000u, 4}));

// The errors are the last messages of the parse, in order; they are logged at debug level like the
// field values.
struct parse_fail_case {
	const char *what;
	void (*patch)(NTFS_BOOT_SECTOR &);
	std::vector<std::string> errors;
};

class BootSectorParseFail : public ::testing::TestWithParam<parse_fail_case> {};

// The parser is called without the boot sector check before it, so it has to refuse these sectors
// by itself, even those the check would also reject.
TEST_P(BootSectorParseFail, EinvalWithItsMessage)
{
	const parse_fail_case &c = GetParam();
	SCOPED_TRACE(c.what);
	NTFS_BOOT_SECTOR b = good_sector();
	c.patch(b);
	ParseVolume v;
	TestLog log;
	errno = 0;
	EXPECT_EQ(ntfs_boot_sector_parse(&v.vol, &b), -1);
	EXPECT_EQ(errno, EINVAL);
	std::vector<std::string> texts = log.texts(LOG_LEVEL_DEBUG);
	// Guards the next line, where stepping back from the end by more messages than were logged
	// would leave the vector.
	ASSERT_GE(texts.size(), c.errors.size());
	// Only the tail is compared, because field values may be logged before the parser reaches the
	// bad one.
	EXPECT_EQ(std::vector<std::string>(texts.end() - c.errors.size(), texts.end()), c.errors);
}

// One sector of 768 bytes per cluster gives a cluster size of 768, which is no power of two. LCN
// 100001 is the first one past the accepted limit for 100000 clusters. The code -31 passes the
// boot sector check but is too large here, one step beyond the -30 accepted above.
INSTANTIATE_TEST_SUITE_P(
	Cases, BootSectorParseFail,
	::testing::Values(
		parse_fail_case{"768-byte sectors", PATCH(b.bytes_per_sector = 768; b.sectors_per_cluster = 1),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! cluster_size is not a power of 2.\n"}},
		parse_fail_case{"3 sectors per cluster", PATCH(b.sectors_per_cluster = 3),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! sectors_per_cluster is not a power of 2.\n"}},
		parse_fail_case{"$MFT past the end", PATCH(b.mft_lcn = 100001),
		                {"Error: \\\\.\\E: is not a valid NTFS partition!\n",
		                 "($Mft LCN or $MftMirr LCN is greater than the number of clusters!)\n"}},
		parse_fail_case{"$MFTMirr past the end", PATCH(b.mftmirr_lcn = 100001),
		                {"Error: \\\\.\\E: is not a valid NTFS partition!\n",
		                 "($Mft LCN or $MftMirr LCN is greater than the number of clusters!)\n"}},
		parse_fail_case{"record size 3 clusters", PATCH(b.clusters_per_mft_record = 3),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! mft_record_size is not a power of 2.\n"}},
		parse_fail_case{"record size code 0", PATCH(b.clusters_per_mft_record = 0),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! mft_record_size is not a power of 2.\n"}},
		parse_fail_case{"record size code -40", PATCH(b.clusters_per_mft_record = -40),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! mft_record_size is not a power of 2.\n"}},
		// Values the volume startup shifts into byte offsets and sizes.
		parse_fail_case{"negative number of sectors", PATCH(b.number_of_sectors = -800000),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! number_of_sectors is negative.\n"}},
		parse_fail_case{"smallest number of sectors", PATCH(b.number_of_sectors = INT64_MIN),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! number_of_sectors is negative.\n"}},
		parse_fail_case{"negative $MFT", PATCH(b.mft_lcn = -1),
		                {"Error: \\\\.\\E: is not a valid NTFS partition!\n",
		                 "($Mft LCN or $MftMirr LCN is negative!)\n"}},
		parse_fail_case{"smallest $MFT", PATCH(b.mft_lcn = INT64_MIN),
		                {"Error: \\\\.\\E: is not a valid NTFS partition!\n",
		                 "($Mft LCN or $MftMirr LCN is negative!)\n"}},
		parse_fail_case{"negative $MFTMirr", PATCH(b.mftmirr_lcn = -2),
		                {"Error: \\\\.\\E: is not a valid NTFS partition!\n",
		                 "($Mft LCN or $MftMirr LCN is negative!)\n"}},
		parse_fail_case{"2 GiB records", PATCH(b.clusters_per_mft_record = -31),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! mft_record_size is too large.\n"}},
		parse_fail_case{"2 GiB index blocks", PATCH(b.clusters_per_index_record = -31),
		                {"Error: \\\\.\\E: is not a valid NTFS partition! indx_record_size is too large.\n"}}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

// The limit itself is accepted for both LCNs; together with the failing 100001 cases this pins the
// comparison to "greater than the cluster count".
TEST(BootSectorParse, LcnEqualToClusterCountPasses)
{
	NTFS_BOOT_SECTOR b = good_sector();
	b.mft_lcn = 100000;
	b.mftmirr_lcn = 100000;
	ParseVolume v;
	EXPECT_EQ(ntfs_boot_sector_parse(&v.vol, &b), 0);
	// Clusters are whole: a trailing partial cluster is not counted.
	b.number_of_sectors = 800007;
	// 800007 / 8 leaves 7 sectors over, which are dropped, so the count stays at 100000 and both
	// LCNs still sit exactly on the limit.
	EXPECT_EQ(ntfs_boot_sector_parse(&v.vol, &b), 0);
	EXPECT_EQ(v.vol.nr_clusters, 100000);
}

}  // namespace
