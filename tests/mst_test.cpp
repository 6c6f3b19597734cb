// Update sequence check and restore, and the write-side steps, on records built byte by byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ntfs/mst.h"
#include "test_device.h"

namespace {

// Joins two bytes low byte first, whatever the host's byte order: 0x34, 0x12 reads as 0x1234.
// There is no bounds check, so ofs + 1 must lie inside the record.
uint16_t word_at(const std::vector<uint8_t> &r, size_t ofs)
{
	return static_cast<uint16_t>(r[ofs] | (r[ofs + 1] << 8));
}

// A record of size bytes whose every byte differs from its neighbours, so a misplaced restore shows.
std::vector<uint8_t> pattern(uint32_t size)
{
	std::vector<uint8_t> r(size);
	for (uint32_t i = 0; i < size; i++)
		r[i] = static_cast<uint8_t>(i * 7 + 3);
	return r;
}

// A view of the vector's own storage, not a copy: the fixups change r in place, and the pointer
// holds only until r is resized.
NTFS_RECORD *rec(std::vector<uint8_t> &r)
{
	return reinterpret_cast<NTFS_RECORD *>(r.data());
}

struct good_case {
	uint32_t size;
	uint16_t usa_ofs;
};

class PostReadGood : public ::testing::TestWithParam<good_case> {};

// Entry 0 of the update sequence array is the sequence number and entry i belongs to sector i.
// With size 1024 and usa_ofs 0x30, the word at 0x34 must land at offset 1022.
TEST_P(PostReadGood, RestoresEverySectorEndAndNothingElse)
{
	auto [size, usa_ofs] = GetParam();
	std::vector<uint8_t> original = pattern(size);
	test_mst_protect(original.data(), size, MAGIC_FILE, usa_ofs, 0x0042);
	std::vector<uint8_t> r = original;

	ASSERT_EQ(ntfs_mst_post_read_fixup(rec(r), size), 0) << strerror(errno);
	for (uint32_t i = 1; i <= size / 512; i++) {
		size_t end = i * 512 - 2;
		EXPECT_EQ(word_at(r, end), word_at(original, usa_ofs + 2 * i)) << "sector " << i;
		// Puts the protected sector end back once it is checked, so the final comparison of the
		// whole record fails on a change anywhere else, array and magic included.
		r[end] = original[end];
		r[end + 1] = original[end + 1];
	}
	EXPECT_EQ(r, original) << "bytes other than sector ends changed";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PostReadGood,
                         ::testing::Values(good_case{512, 0x28}, good_case{1024, 0x30},
                                           good_case{4096, 0x28}));

TEST(PostRead, TornSectorMarksBaadAndRestoresNothing)
{
	for (size_t torn : {510u, 1022u}) {
		std::vector<uint8_t> r = pattern(1024);
		test_mst_protect(r.data(), 1024, MAGIC_FILE, 0x30, 0x0007);
		r[torn] ^= 0x01;
		// Taken after the tear, so the damaged word itself counts as content that must stay.
		std::vector<uint8_t> before = r;
		errno = 0;
		EXPECT_EQ(ntfs_mst_post_read_fixup(rec(r), 1024), -1);
		EXPECT_EQ(errno, EIO);
		EXPECT_EQ(rec(r)->magic, MAGIC_BAAD);
		// The magic is the one permitted change; undoing it lets the rest be compared whole.
		memcpy(r.data(), before.data(), 4);
		EXPECT_EQ(r, before) << "torn at " << torn << ": a sector was restored";
		// With the tear at 1022 the first sector still matches, yet its end must keep 0x0007:
		// every sector is checked before one is restored.
		EXPECT_EQ(word_at(r, 510), torn == 510 ? (0x0007 ^ 1) : 0x0007);
	}
}

TEST(PostRead, SecondApplicationFailsAndMarksBaad)
{
	std::vector<uint8_t> r = pattern(1024);
	test_mst_protect(r.data(), 1024, MAGIC_INDX, 0x28, 0x1234);
	ASSERT_EQ(ntfs_mst_post_read_fixup(rec(r), 1024), 0);
	// The first call replaced the 0x1234 at the sector ends with the array's words, so the same
	// check now finds a mismatch, just as in a torn record.
	EXPECT_EQ(ntfs_mst_post_read_fixup(rec(r), 1024), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(rec(r)->magic, MAGIC_BAAD);
}

struct bad_header {
	const char *what;
	uint32_t size;
	uint16_t usa_ofs;
	uint16_t usa_count;
};

class PostReadBadHeader : public ::testing::TestWithParam<bad_header> {};

TEST_P(PostReadBadHeader, RefusedWithEinvalAndUntouched)
{
	const bad_header &c = GetParam();
	SCOPED_TRACE(c.what);
	std::vector<uint8_t> r = pattern(4096);
	// Sector ends all equal the would-be sequence number, so only the header can refuse it.
	for (size_t i = 510; i < r.size(); i += 512)
		r[i] = r[i + 1] = 0;
	memcpy(r.data(), "FILE", 4);
	r[4] = static_cast<uint8_t>(c.usa_ofs);
	r[5] = static_cast<uint8_t>(c.usa_ofs >> 8);
	r[6] = static_cast<uint8_t>(c.usa_count);
	r[7] = static_cast<uint8_t>(c.usa_count >> 8);
	if (c.usa_ofs + 1u < r.size())
		r[c.usa_ofs] = r[c.usa_ofs + 1] = 0;
	std::vector<uint8_t> before = r;
	errno = 0;
	// The buffer is always 4096 bytes; only the size passed here varies with the case.
	EXPECT_EQ(ntfs_mst_post_read_fixup(rec(r), c.size), -1);
	EXPECT_EQ(errno, EINVAL);
	// A refused header leaves even the magic alone, unlike a torn sector, which turns it into
	// BAAD.
	EXPECT_EQ(r, before);
}

// A fitting usa_count is size / 512 + 1, so 3 for 1024 bytes. Size zero comes with the matching
// count 1, leaving only the size to object to. The last two arrays overrun by two bytes: 1020 + 2
// * 3 = 1026 and 4080 + 2 * 9 = 4098.
INSTANTIATE_TEST_SUITE_P(
	Cases, PostReadBadHeader,
	::testing::Values(bad_header{"size not a multiple of 512", 1000, 0x30, 3},
	                  bad_header{"size zero", 0, 0x30, 1},
	                  bad_header{"odd usa_ofs", 1024, 0x31, 3},
	                  bad_header{"usa_count too small", 1024, 0x30, 2},
	                  bad_header{"usa_count too large", 1024, 0x30, 4},
	                  bad_header{"usa_count zero wraps", 1024, 0x30, 0},
	                  bad_header{"array past the record", 1024, 1020, 3},
	                  bad_header{"array past a 4096-byte record", 4096, 4080, 9}),
	[](const auto &info) { return "case" + std::to_string(info.index); });

// The multi-record readers' step: a header that cannot be applied marks the record "BAAD" as a
// torn sector does, since its sector ends still hold the sequence number; a sound record is
// restored as by the plain step.
TEST(PostRead, FixupOrMarkMarksUnappliedHeadersBaad)
{
	struct Case {
		const char *what;
		// Offset of the 16-bit word to overwrite after protection: 4 is usa_ofs, 6 is usa_count. 0
		// means no damage.
		uint32_t at;
		uint16_t value;
		int err;  // 0: restored
	};
	const Case cases[] = {
		{"sound", 0, 0, 0},
		{"odd usa_ofs", 4, 0x31, EINVAL},
		{"usa_count for three sectors", 6, 4, EINVAL},
		{"array past the record", 4, 1020, EINVAL},
		{"torn sector", 1022, 0x1234, EIO},
	};
	for (const Case &k : cases) {
		std::vector<uint8_t> original = pattern(1024);
		test_mst_protect(original.data(), 1024, MAGIC_FILE, 0x30, 0x0042);
		std::vector<uint8_t> r = original;
		if (k.at) {
			r[k.at] = static_cast<uint8_t>(k.value);
			r[k.at + 1] = static_cast<uint8_t>(k.value >> 8);
		}
		errno = 0;
		int ret = ntfs_mst_fixup_or_mark(rec(r), 1024);
		if (!k.err) {
			EXPECT_EQ(ret, 0) << k.what;
			EXPECT_EQ(rec(r)->magic, MAGIC_FILE) << k.what;
			continue;
		}
		EXPECT_EQ(ret, -1) << k.what;
		EXPECT_EQ(errno, k.err) << k.what;
		EXPECT_EQ(rec(r)->magic, MAGIC_BAAD) << k.what;
		// Checked in the torn case too, where only sector 2 is damaged: sector 1 must still hold
		// the sequence number.
		EXPECT_EQ(word_at(r, 510), 0x0042) << k.what << ": a sector end was restored";
	}
}

TEST(PostRead, ArrayEndingAtRecordEndIsAccepted)
{
	// usa_ofs 1018 with three entries ends at 1024 exactly; the last entry overlaps sector 2's end.
	std::vector<uint8_t> r(1024, 0);
	memcpy(r.data(), "FILE", 4);
	r[4] = 1018 & 0xFF;
	r[5] = 1018 >> 8;
	r[6] = 3;
	r[1018] = 0x55;  // sequence number
	r[1019] = 0x00;
	r[510] = 0x55;
	r[1022] = 0x55;
	// Entry 1 at 1020 restores zero to offset 510. Entry 2 at 1022 is also the end of sector 2, so
	// that word is both compared with 0x55 and copied onto itself.
	EXPECT_EQ(ntfs_mst_post_read_fixup(rec(r), 1024), 0);
}

struct usn_case {
	uint16_t before, after;
};

class PreWriteUsn : public ::testing::TestWithParam<usn_case> {};

TEST_P(PreWriteUsn, AdvancesSkippingZeroAndFfff)
{
	auto [before, after] = GetParam();
	std::vector<uint8_t> original = pattern(1024);
	test_mst_protect(original.data(), 1024, MAGIC_FILE, 0x30, before);
	// Undoing the protection gives the in-memory form: real data at the sector ends, and the old
	// sequence number still in the array for pre-write to advance.
	ASSERT_EQ(ntfs_mst_post_read_fixup(rec(original), 1024), 0);
	std::vector<uint8_t> r = original;

	ASSERT_EQ(ntfs_mst_pre_write_fixup(rec(r), 1024), 0);
	EXPECT_EQ(word_at(r, 0x30), after);
	EXPECT_EQ(word_at(r, 510), after);
	EXPECT_EQ(word_at(r, 1022), after);
	EXPECT_EQ(word_at(r, 0x32), word_at(original, 510));
	EXPECT_EQ(word_at(r, 0x34), word_at(original, 1022));

	// What pre-write produced is what a reader accepts, and post-write gives the buffer back.
	std::vector<uint8_t> on_disk = r;
	// Post-write puts the data back at the sector ends but keeps the advanced number, so the
	// expected record differs from the original only in the word at 0x30.
	ntfs_mst_post_write_fixup(rec(r));
	original[0x30] = static_cast<uint8_t>(after);
	original[0x31] = static_cast<uint8_t>(after >> 8);
	EXPECT_EQ(r, original);
	EXPECT_EQ(ntfs_mst_post_read_fixup(rec(on_disk), 1024), 0);
	EXPECT_EQ(on_disk, original);
}

// 0xFFFE would step to 0xFFFF and then to 0, both skipped, so it gives 1; 0xFFFF wraps to 0 and
// also gives 1.
INSTANTIATE_TEST_SUITE_P(Numbers, PreWriteUsn,
                         ::testing::Values(usn_case{1, 2}, usn_case{0x1233, 0x1234},
                                           usn_case{0xFFFD, 0xFFFE}, usn_case{0xFFFE, 1},
                                           usn_case{0xFFFF, 1}, usn_case{0, 1}));

TEST(PreWrite, RefusesNullBaadHoleAndBadHeaders)
{
	errno = 0;
	EXPECT_EQ(ntfs_mst_pre_write_fixup(nullptr, 1024), -1);
	EXPECT_EQ(errno, EINVAL);

	struct {
		uint32_t magic;
		uint32_t size;
		uint16_t usa_ofs;
	} cases[] = {
		{MAGIC_BAAD, 1024, 0x30},
		{MAGIC_HOLE, 1024, 0x30},
		{MAGIC_FILE, 1000, 0x30},  // size not a multiple of 512
		{MAGIC_FILE, 2048, 0x30},  // header claims two sectors
	};
	for (const auto &c : cases) {
		// Twice the protected size, so the case that passes 2048 stays within the buffer. That
		// size needs a usa_count of 5, while the header is built for 1024 bytes.
		std::vector<uint8_t> r = pattern(2048);
		test_mst_protect(r.data(), 1024, c.magic, c.usa_ofs, 5);
		std::vector<uint8_t> before = r;
		errno = 0;
		EXPECT_EQ(ntfs_mst_pre_write_fixup(rec(r), c.size), -1) << std::hex << c.magic;
		EXPECT_EQ(errno, EINVAL);
		// Refusal must come before the number is advanced or a sector end is replaced.
		EXPECT_EQ(r, before);
	}
}

}  // namespace
