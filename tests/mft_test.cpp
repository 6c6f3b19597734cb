// MFT record reading: consecutive records through $MFT and one validated record, on volumes made
// by the image builder and patched where a case needs a damaged record.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntfs/attrib.h"
#include "ntfs/mft.h"
#include "ntfs/volume.h"
#include "record_image.h"
#include "test_device.h"

namespace {

using ntfsbuild::File;
using ntfsbuild::Stream;

constexpr uint32_t RS = 1024;  // record size of the volumes below

// A few plain files: records 24 on, each with a resident unnamed $DATA.
ntfsbuild::Volume small_volume(int files = 3)
{
	ntfsbuild::Volume v;
	for (int i = 0; i < files; i++) {
		File f;
		f.path = "/f" + std::to_string(i);
		Stream s;
		s.data.assign(40 + i, static_cast<uint8_t>('a' + i));
		f.streams.push_back(s);
		v.files.push_back(f);
	}
	return v;
}

// Nothing was logged above trace level (debug lines are below it).
bool nothing_above_trace(const TestLog &log)
{
	for (const auto &r : log.records)
		if (r.level > LOG_LEVEL_TRACE)
			return false;
	return true;
}

// What the record reader itself logged at debug level (the device layer below logs too).
std::string reader_debug(const TestLog &log)
{
	std::string out;
	for (const auto &r : log.records)
		if (r.level == LOG_LEVEL_DEBUG && r.function == "ntfs_file_record_read")
			out += r.text;
	return out;
}

MFT_RECORD *as_rec(std::vector<uint8_t> &b)
{
	return reinterpret_cast<MFT_RECORD *>(b.data());
}

TEST(MftRecordsRead, RefusesBadArguments)
{
	ntfs_volume vol{};
	ntfs_attr mft{};
	vol.mft_record_size = RS;
	vol.mft_record_size_bits = 10;
	mft.initialized_size = 64 * RS;
	std::vector<uint8_t> b(RS);
	struct {
		const char *what;
		const ntfs_volume *vol;
		bool has_mft;
		MFT_RECORD *buf;
		int64_t count;
	} cases[] = {
		{"no volume", nullptr, true, as_rec(b), 1},
		{"no $MFT attribute", &vol, false, as_rec(b), 1},
		{"no buffer", &vol, true, nullptr, 1},
		{"negative count", &vol, true, as_rec(b), -1},
	};
	for (const auto &c : cases) {
		vol.mft_na = c.has_mft ? &mft : nullptr;
		errno = 0;
		EXPECT_EQ(ntfs_mft_records_read(c.vol, 5, c.count, c.buf), -1) << c.what;
		EXPECT_EQ(errno, EINVAL) << c.what;
	}
}

// The bound is checked before anything is read, so a volume without a readable $MFT shows it.
TEST(MftRecordsRead, BeyondInitializedSizeIsEspipeWithoutMessage)
{
	ntfs_volume vol{};
	ntfs_attr mft{};
	vol.mft_record_size = RS;
	vol.mft_record_size_bits = 10;
	vol.mft_na = &mft;
	mft.initialized_size = 64 * RS + 100;  // a partial record does not count
	std::vector<uint8_t> b(RS);
	struct {
		MFT_REF mref;
		int64_t count;
	} cases[] = {
		{64, 1}, {63, 2}, {0, 65}, {MK_MREF(MFT_REF_MASK, 0), 1}, {1, INT64_MAX},
		{MK_MREF(64, 3), 1},  // the sequence number plays no part
	};
	for (const auto &c : cases) {
		TestLog log;
		errno = 0;
		EXPECT_EQ(ntfs_mft_records_read(&vol, c.mref, c.count, as_rec(b)), -1)
			<< c.mref << "+" << c.count;
		EXPECT_EQ(errno, ESPIPE) << c.mref << "+" << c.count;
		EXPECT_TRUE(nothing_above_trace(log));
	}
	// A negative initialized size leaves no readable record at all.
	mft.initialized_size = -static_cast<int64_t>(RS);
	errno = 0;
	EXPECT_EQ(ntfs_mft_records_read(&vol, 0, 0, as_rec(b)), -1);
	EXPECT_EQ(errno, ESPIPE);
}

TEST(MftRecordsRead, CountZeroInsideSucceedsWithoutReading)
{
	ntfs_volume vol{};
	ntfs_attr mft{};  // no inode: any read through it would fail
	vol.mft_record_size = RS;
	vol.mft_record_size_bits = 10;
	vol.mft_na = &mft;
	mft.initialized_size = 64 * RS;
	std::vector<uint8_t> b(RS, 0xCC);
	EXPECT_EQ(ntfs_mft_records_read(&vol, 10, 0, as_rec(b)), 0);
	EXPECT_EQ(ntfs_mft_records_read(&vol, 64, 0, as_rec(b)), 0);
	EXPECT_EQ(b, std::vector<uint8_t>(RS, 0xCC));
}

TEST(FileRecordRead, RefusesBadArguments)
{
	ntfs_volume vol{};
	vol.mft_record_size = RS;
	MFT_RECORD *m = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_file_record_read(nullptr, 0, &m, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_file_record_read(&vol, 0, nullptr, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	vol.mft_record_size = 0;
	errno = 0;
	EXPECT_EQ(ntfs_file_record_read(&vol, 0, &m, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(m, nullptr);
}

TEST(MftVolume, RecordZeroReadsWithUpdateSequenceRestored)
{
	TestImage img;
	img.build(small_volume());
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);

	MFT_RECORD *m = nullptr;
	ATTR_RECORD *a = nullptr;
	ASSERT_EQ(ntfs_file_record_read(vol, FILE_MFT, &m, &a), 0) << strerror(errno);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->magic, MAGIC_FILE);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(a), reinterpret_cast<uint8_t *>(m) + m->attrs_offset);
	std::vector<uint8_t> want = img.record(FILE_MFT);
	EXPECT_EQ(memcmp(m, want.data(), RS), 0) << "sector ends not restored";
	free(m);

	// Into the caller's buffer: the same record, and the buffer is the caller's still.
	std::vector<uint8_t> buf(RS, 0xCC);
	MFT_RECORD *mine = as_rec(buf);
	m = mine;
	ASSERT_EQ(ntfs_file_record_read(vol, FILE_MFT, &m, nullptr), 0);
	EXPECT_EQ(m, mine);
	EXPECT_EQ(buf, want);
}

TEST(MftVolume, ConsecutiveRecordsInOneRead)
{
	TestImage img;
	img.build(small_volume(5));
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	std::vector<uint8_t> buf(5 * RS, 0xCC);
	ASSERT_EQ(ntfs_mft_records_read(vol, 24, 5, as_rec(buf)), 0) << strerror(errno);
	for (uint64_t r = 0; r < 5; r++) {
		std::vector<uint8_t> want = img.record(24 + r);
		EXPECT_EQ(memcmp(&buf[r * RS], want.data(), RS), 0) << "record " << 24 + r;
	}
}

TEST(MftVolume, SequenceNumberOfTheReference)
{
	TestImage img;
	const ntfsbuild::Built &b = img.build(small_volume());
	uint64_t rec = b.file("/f1").record;
	img.patch_le(rec, 0x10, 8, 2);  // the record's sequence number
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	struct {
		uint16_t seq;
		bool ok;
	} cases[] = {{0, true}, {8, true}, {7, false}, {9, false}, {0xFFFF, false}};
	for (const auto &c : cases) {
		TestLog log;
		MFT_RECORD *m = nullptr;
		errno = 0;
		int ret = ntfs_file_record_read(vol, MK_MREF(rec, c.seq), &m, nullptr);
		if (c.ok) {
			EXPECT_EQ(ret, 0) << "seq " << c.seq << ": " << strerror(errno);
			EXPECT_NE(m, nullptr);
		} else {
			EXPECT_EQ(ret, -1) << "seq " << c.seq;
			EXPECT_EQ(errno, EIO);
			EXPECT_EQ(m, nullptr);
			EXPECT_EQ(reader_debug(log), "ntfs_file_record_read(): file is corrupt.\n");
		}
		free(m);
	}
}

TEST(MftVolume, LastRecordReadsAndTheNextIsEspipe)
{
	TestImage img;
	img.build(small_volume());
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	int64_t records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
	ASSERT_GT(records, 24);
	std::vector<uint8_t> buf(RS);
	EXPECT_EQ(ntfs_mft_records_read(vol, static_cast<MFT_REF>(records - 1), 1, as_rec(buf)), 0)
		<< strerror(errno);
	EXPECT_EQ(as_rec(buf)->magic, MAGIC_FILE);
	TestLog log;
	MFT_RECORD *m = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_file_record_read(vol, static_cast<MFT_REF>(records), &m, nullptr), -1);
	EXPECT_EQ(errno, ESPIPE);
	EXPECT_EQ(m, nullptr);
	EXPECT_TRUE(nothing_above_trace(log));
}

TEST(MftVolume, TornRecordIsEioAndCallerBufferStays)
{
	TestImage img;
	const ntfsbuild::Built &b = img.build(small_volume());
	uint64_t rec = b.file("/f2").record;
	ntfsbuild::tear_sector(img.path, b.record_offset(rec), 1);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);

	{
		TestLog log;
		MFT_RECORD *m = nullptr;  // allocated inside, freed on failure (the leak check sees it)
		errno = 0;
		EXPECT_EQ(ntfs_file_record_read(vol, rec, &m, nullptr), -1);
		EXPECT_EQ(errno, EIO);
		EXPECT_EQ(m, nullptr);
		EXPECT_EQ(reader_debug(log), "ntfs_file_record_read(): file is corrupt.\n");
	}
	MFT_RECORD *mine = static_cast<MFT_RECORD *>(malloc(RS));
	MFT_RECORD *m = mine;
	errno = 0;
	EXPECT_EQ(ntfs_file_record_read(vol, rec, &m, nullptr), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(m, mine);
	EXPECT_EQ(mine->magic, MAGIC_BAAD);
	free(mine);  // still ours: a double free would show here
}

// Header fields a reader bounds its work by; offsets are record offsets.
TEST(MftVolume, HeaderChecks)
{
	struct hdr_case {
		const char *what;
		uint32_t ofs;
		uint64_t value;
		unsigned width;
		bool ok;
	} cases[] = {
		{"magic not FILE", 0, 0x58444E49, 4, false},
		{"attrs_offset past the record", 0x14, RS + 8, 2, false},
		{"attrs_offset at the record end", 0x14, RS, 2, false},
		{"attrs_offset without room for the type", 0x14, RS - 3, 2, false},
		{"attrs_offset leaving exactly the type", 0x14, RS - 4, 2, true},
		{"unaligned attrs_offset", 0x14, 0x3A, 2, true},
		// Walks are bounded by the record buffer whatever these two say.
		{"bytes_in_use beyond the record", 0x18, RS + 1, 4, true},
		{"bytes_in_use equal to the record", 0x18, RS, 4, true},
		{"bytes_allocated beyond the record", 0x1C, 0x10000, 4, true},
		{"bytes_allocated below the record", 0x1C, 512, 4, true},
		{"record number field wrong", 0x2C, 7, 4, true},  // not compared
	};
	TestImage img;
	const ntfsbuild::Built &b = img.build(small_volume(static_cast<int>(std::size(cases))));
	for (size_t i = 0; i < std::size(cases); i++)
		img.patch_le(b.file("/f" + std::to_string(i)).record, cases[i].ofs, cases[i].value,
		             cases[i].width);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	for (size_t i = 0; i < std::size(cases); i++) {
		const hdr_case &c = cases[i];
		TestLog log;
		MFT_RECORD *m = nullptr;
		ATTR_RECORD *a = nullptr;
		errno = 0;
		int ret = ntfs_file_record_read(vol, b.file("/f" + std::to_string(i)).record, &m, &a);
		if (c.ok) {
			EXPECT_EQ(ret, 0) << c.what << ": " << strerror(errno);
			ASSERT_NE(m, nullptr) << c.what;
			EXPECT_EQ(reinterpret_cast<uint8_t *>(a),
			          reinterpret_cast<uint8_t *>(m) + m->attrs_offset)
				<< c.what;
			EXPECT_LE(m->bytes_allocated, RS) << c.what;
		} else {
			EXPECT_EQ(ret, -1) << c.what;
			EXPECT_EQ(errno, EIO) << c.what;
			EXPECT_EQ(m, nullptr) << c.what;
			EXPECT_EQ(reader_debug(log), "ntfs_file_record_read(): file is corrupt.\n")
				<< c.what;
		}
		free(m);
	}
}

// Records written before version 3.1 keep the update sequence array at 0x2A, where later ones
// hold the record number; both kinds read alike, also side by side in one read.
TEST(MftVolume, OldUpdateSequenceOffsetMixedWithNew)
{
	TestImage plain("-plain");
	plain.build(small_volume(6));
	TestImage img;
	const ntfsbuild::Built &b = img.build(small_volume(6));
	std::vector<std::vector<uint8_t>> want;
	for (uint64_t r = 24; r < 30; r++)
		want.push_back(plain.record(r));
	for (uint64_t r : {24, 26, 27}) {
		std::vector<uint8_t> raw = ntfsbuild::read_bytes(img.path, b.record_offset(r), 0x38);
		std::vector<uint8_t> moved(raw.begin() + 0x30, raw.begin() + 0x36);  // usa_count 3
		ntfsbuild::patch(img.path, b.record_offset(r) + 0x2A, moved);
		ntfsbuild::patch(img.path, b.record_offset(r) + 0x30, std::vector<uint8_t>(6, 0));
		ntfsbuild::patch_le(img.path, b.record_offset(r) + 4, 0x2A, 2);
	}
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	std::vector<uint8_t> buf(6 * RS);
	ASSERT_EQ(ntfs_mft_records_read(vol, 24, 6, as_rec(buf)), 0) << strerror(errno);
	for (uint64_t i = 0; i < 6; i++) {
		uint8_t *got = &buf[i * RS];
		bool old = i == 0 || i == 2 || i == 3;
		EXPECT_EQ(reinterpret_cast<MFT_RECORD *>(got)->usa_ofs, old ? 0x2A : 0x30) << i;
		// Past the header and its array the record is the same as written; so are the sector
		// ends the array restored.
		EXPECT_EQ(memcmp(got + 0x38, want[i].data() + 0x38, RS - 0x38), 0) << "record " << 24 + i;
	}
	for (uint64_t r = 24; r < 30; r++) {
		MFT_RECORD *m = nullptr;
		EXPECT_EQ(ntfs_file_record_read(vol, r, &m, nullptr), 0) << r << ": " << strerror(errno);
		free(m);
	}
}

}  // namespace
