// Opening attributes and mapping their run lists, on records in memory: which attribute a name
// selects, sizes and compression geometry, the inode flag setters, refused sizes, and the
// mapping operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attrib_mem.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"

using namespace attrmem;

namespace {

struct AttrPtr {
	explicit AttrPtr(ntfs_attr *a) : na(a) {}
	~AttrPtr() { ntfs_attr_release(na); }
	ntfs_attr *operator->() const { return na; }
	ntfs_attr *na;
};

const std::vector<uint8_t> NO_RUNS = {0};

// Runs as the builder encodes them: the pairs are written by code that shares nothing with ours.
std::vector<uint8_t> pairs(const std::vector<ntfsbuild::Run> &runs)
{
	return ntfsbuild::encode_mapping_pairs(runs);
}

std::string name_of(const ntfs_attr *na)
{
	std::string s;
	for (uint32_t i = 0; i < na->name_len; i++)
		s += static_cast<char>(na->name[i]);
	return s;
}

TEST(AttrOpen, NameSelectsTheAttribute)
{
	Volume v;
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_DATA, "", bytes("unnamed"));
	rec.resident(AT_DATA, "alt", bytes("alternate"));
	Inode ino(v, 30, rec);

	AttrPtr any(ntfs_attr_open(&ino.ni, AT_DATA, nullptr, 0));
	ASSERT_NE(any.na, nullptr) << strerror(errno);
	EXPECT_EQ(any->name, AT_UNNAMED);
	EXPECT_EQ(any->name_len, 0u);
	EXPECT_EQ(any->data_size, 7);

	std::vector<ntfschar> alt = u16("alt");
	AttrPtr named(ntfs_attr_open(&ino.ni, AT_DATA, alt.data(), 3));
	ASSERT_NE(named.na, nullptr);
	EXPECT_NE(named->name, alt.data());  // a copy of its own
	EXPECT_EQ(name_of(named.na), "alt");
	EXPECT_EQ(named->data_size, 9);

	// Names compare exactly.
	std::vector<ntfschar> upper = u16("ALT");
	errno = 0;
	EXPECT_EQ(ntfs_attr_open(&ino.ni, AT_DATA, upper.data(), 3), nullptr);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(ntfs_attr_open(&ino.ni, AT_INDEX_ROOT, AT_UNNAMED, 0), nullptr);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(ntfs_attr_open(nullptr, AT_DATA, nullptr, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST(AttrOpen, OnlyNamedStreamsOpenTheFirstWithItsWholeName)
{
	Volume v;
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_DATA, "a\x01" "b", bytes("first"));
	rec.resident(AT_DATA, "zz", bytes("second"));
	// An on-disk name may hold a 0 unit: the copy keeps every unit the length counts.
	put16(rec.bytes() + rec.offsets[1] + 0x18 + 2, 0);
	Inode ino(v, 30, rec);
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, nullptr, 0));
	ASSERT_NE(na.na, nullptr) << strerror(errno);
	ASSERT_EQ(na->name_len, 3u);
	EXPECT_NE(na->name, AT_UNNAMED);
	EXPECT_EQ(na->name[0], 'a');
	EXPECT_EQ(na->name[1], 0);
	EXPECT_EQ(na->name[2], 'b');
	EXPECT_EQ(na->name[3], 0);
	EXPECT_EQ(na->data_size, 5);
}

TEST(AttrOpen, SizesAndGeometry)
{
	Volume v;
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_FILE_NAME, "", bytes("Hello, world!"));  // 13 bytes
	rec.nonresident(AT_DATA, "", 0, 9, pairs({{100, 10}}), 40960, 40000, 30000, ATTR_FLAG_SPARSE, 0);
	rec.nonresident(AT_DATA, "c", 0, 15, pairs({{200, 16}}), 65536, 60000, 60000, ATTR_FLAG_COMPRESSED, 4);
	rec.nonresident(AT_DATA, "p", 0, 0, pairs({{300, 1}}), 4096, 4096, 4096, 0, 4);
	Inode ino(v, 30, rec);

	AttrPtr res(ntfs_attr_open(&ino.ni, AT_FILE_NAME, nullptr, 0));
	ASSERT_NE(res.na, nullptr);
	EXPECT_EQ(res->allocated_size, 16);
	EXPECT_EQ(res->data_size, 13);
	EXPECT_EQ(res->initialized_size, 13);
	EXPECT_EQ(res->rl, nullptr);
	EXPECT_EQ(res->state, NA_READY);
	EXPECT_EQ(res->compression_block_size, 0u);

	struct Want {
		const char *name;
		int64_t allocated, data, initialized, compressed;
		uint32_t cb_size;
		uint8_t cb_bits, cb_clusters;
	};
	const Want want[] = {
		{"", 40960, 40000, 30000, 40960, 4096, 12, 1},     // sparse, unit 0: one cluster
		{"c", 65536, 60000, 60000, 65536, 65536, 16, 16},  // unit 4
		{"p", 4096, 4096, 4096, 0, 0, 0, 0},               // plain: the unit is not looked at
	};
	for (const Want &w : want) {
		std::vector<ntfschar> n = u16(w.name);
		AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, *w.name ? n.data() : AT_UNNAMED,
		                          static_cast<uint32_t>(n.size())));
		ASSERT_NE(na.na, nullptr) << w.name << ": " << strerror(errno);
		EXPECT_EQ(na->state, NA_READY | NA_NON_RESIDENT) << w.name;
		EXPECT_EQ(na->allocated_size, w.allocated) << w.name;
		EXPECT_EQ(na->data_size, w.data) << w.name;
		EXPECT_EQ(na->initialized_size, w.initialized) << w.name;
		EXPECT_EQ(na->compressed_size, w.compressed) << w.name;
		EXPECT_EQ(na->compression_block_size, w.cb_size) << w.name;
		EXPECT_EQ(na->compression_block_size_bits, w.cb_bits) << w.name;
		EXPECT_EQ(na->compression_block_clusters, w.cb_clusters) << w.name;
		EXPECT_EQ(na->rl, nullptr) << w.name;  // nothing decoded at open
	}
}

// The unnamed $DATA's compressed, encrypted and sparse bits go into the inode's flags; any other
// attribute only logs the trace, under the setter's name and its header.
TEST(AttrOpen, FlagSettersMarkTheInodeForTheUnnamedDataOnly)
{
	struct Case {
		const char *name;
		uint16_t flags;
		uint32_t inode_flags;
		const char *setter;  // expected to log, or NULL
	};
	const Case cases[] = {
		{"", ATTR_FLAG_COMPRESSED, FILE_ATTRIBUTE_COMPRESSED, nullptr},
		{"", ATTR_FLAG_SPARSE, FILE_ATTRIBUTE_SPARSE_FILE, nullptr},
		{"", ATTR_FLAG_ENCRYPTED, FILE_ATTRIBUTE_ENCRYPTED, nullptr},
		{"s", ATTR_FLAG_COMPRESSED, 0, "NAttrSetCompressed"},
		{"s", ATTR_FLAG_SPARSE, 0, "NAttrSetSparse"},
		{"s", ATTR_FLAG_ENCRYPTED, 0, "NAttrSetEncrypted"},
	};
	for (const Case &k : cases) {
		Volume v;
		Record rec;
		rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
		rec.nonresident(AT_DATA, k.name, 0, 15, pairs({{200, 16}}), 65536, 65536, 65536, k.flags,
		                (k.flags & ATTR_FLAG_COMPRESSED) ? 4 : 0);
		Inode ino(v, 30, rec);
		ino.ni.flags = 0x20;
		LogRecorder log;
		std::vector<ntfschar> n = u16(k.name);
		AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, nullptr, 0));
		ASSERT_NE(na.na, nullptr) << strerror(errno);
		EXPECT_EQ(ino.ni.flags, 0x20 | k.inode_flags) << k.name << " " << k.flags;
		const LogRecorder::Entry *e =
			log.find("BUG! Should be called only for unnamed data attribute.\n");
		if (!k.setter) {
			EXPECT_EQ(e, nullptr);
			continue;
		}
		ASSERT_NE(e, nullptr) << k.name << " " << k.flags;
		EXPECT_EQ(e->function, k.setter);
		EXPECT_EQ(e->level, LOG_LEVEL_TRACE);
		EXPECT_NE(e->file.find("attrib.h"), std::string::npos) << e->file;
	}
}

TEST(AttrOpen, AttributeListOpensPlain)
{
	Volume v;
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_ATTRIBUTE_LIST, "", std::vector<uint8_t>(32, 0));
	put16(rec.bytes() + rec.offsets[1] + 0x0C, ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE);
	Inode ino(v, 30, rec);
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_ATTRIBUTE_LIST, AT_UNNAMED, 0));
	ASSERT_NE(na.na, nullptr);
	EXPECT_EQ(rec.attr(1)->flags, 0);
	EXPECT_EQ(na->compression_block_size, 0u);
	EXPECT_EQ(ino.ni.flags, 0u);
}

// Sizes or geometry that no attribute can have are refused at open with EIO.
TEST(AttrOpen, ImpossibleSizesAndGeometryAreRefused)
{
	struct Case {
		const char *what;
		int64_t lowest, allocated, data, initialized;
		uint16_t flags;
		uint8_t unit;
		uint8_t cluster_bits;
		bool opens;
	};
	const Case cases[] = {
		{"unit 7: 128 clusters", 0, 1 << 20, 1 << 20, 1 << 20, ATTR_FLAG_COMPRESSED, 7, 12, true},
		{"unit 7 with 64 KiB clusters", 0, 1 << 23, 1 << 23, 1 << 23, ATTR_FLAG_COMPRESSED, 7, 16, true},
		{"unit 8: 256 clusters", 0, 1 << 20, 1 << 20, 1 << 20, ATTR_FLAG_COMPRESSED, 8, 12, false},
		{"unit 255", 0, 1 << 20, 1 << 20, 1 << 20, ATTR_FLAG_SPARSE, 255, 12, false},
		{"unit 7 and a block of 2^32 bytes", 0, 1 << 20, 1 << 20, 1 << 20, ATTR_FLAG_COMPRESSED, 7, 25, false},
		{"negative allocated size", 0, -4096, 0, 0, 0, 0, 12, false},
		{"negative data size", 0, 4096, -1, 0, 0, 0, 12, false},
		// Damage to the top byte, not a size: the other bytes give it, capped at the data size.
		{"negative initialized size", 0, 4096, 4096, -4096, 0, 0, 12, true},
		{"initialized size with its top byte damaged", 0, 8192, 8000, static_cast<int64_t>(0x8000000000000BB8ull), 0, 0, 12, true},
		{"first extent not at VCN 0", 16, 4096, 4096, 4096, 0, 0, 12, false},
		// Initialized beyond the data size is left to the reads, which cut at the data size.
		{"initialized above data size", 0, 4096, 100, 4096, 0, 0, 12, true},
	};
	for (const Case &k : cases) {
		Volume v;
		v.vol.cluster_size_bits = k.cluster_bits;
		Record rec;
		rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
		rec.nonresident(AT_DATA, "", k.lowest, k.lowest, pairs({{200, 1}}), k.allocated, k.data,
		                k.initialized, k.flags, k.unit);
		Inode ino(v, 30, rec);
		LogRecorder log;
		errno = 0;
		AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, AT_UNNAMED, 0));
		EXPECT_EQ(na.na != nullptr, k.opens) << k.what;
		if (!k.opens) {
			EXPECT_EQ(errno, EIO) << k.what;
			EXPECT_EQ(ino.ni.flags, 0u) << k.what;
		} else if (na.na) {
			int64_t mended = std::min<int64_t>(k.initialized & 0x00FFFFFFFFFFFFFF, k.data);
			EXPECT_EQ(na.na->initialized_size, k.initialized < 0 ? mended : k.initialized) << k.what;
		}
	}
}

// --- run list mapping ---------------------------------------------------------------------------

// $DATA of 30 clusters: 10 at LCN 100, a hole of 5, 15 at LCN 300.
struct Mapped : ::testing::Test {
	Mapped()
	{
		rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
		rec.resident(AT_FILE_NAME, "", bytes("name"));
		rec.nonresident(AT_DATA, "", 0, 29, pairs({{100, 10}, {-1, 5}, {300, 15}}), 30 * 4096,
		                30 * 4096, 30 * 4096, ATTR_FLAG_SPARSE);
	}
	Volume v;
	Record rec;
	Inode ino{v, 30, rec};
};

TEST_F(Mapped, FindVcnMapsOnDemandAndKeepsTheList)
{
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, AT_UNNAMED, 0));
	ASSERT_NE(na.na, nullptr);
	ASSERT_EQ(na->rl, nullptr);
	runlist_element *r = ntfs_attr_find_vcn(na.na, 12);
	ASSERT_NE(r, nullptr) << strerror(errno);
	EXPECT_EQ(r->vcn, 10);
	EXPECT_EQ(r->lcn, LCN_HOLE);
	EXPECT_EQ(r->length, 5);
	ASSERT_NE(na->rl, nullptr);
	r = ntfs_attr_find_vcn(na.na, 29);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->lcn, 300);
	errno = 0;
	EXPECT_EQ(ntfs_attr_find_vcn(na.na, 30), nullptr);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(ntfs_attr_find_vcn(na.na, -1), nullptr);
	EXPECT_EQ(errno, EINVAL);

	// Decoded runs and holes are not mapped again: the record is not even looked at.
	rec.attr(2)->type = AT_BITMAP;
	EXPECT_EQ(ntfs_attr_map_runlist(na.na, 3), 0);
	EXPECT_EQ(ntfs_attr_map_runlist(na.na, 11), 0);
	EXPECT_EQ(ntfs_attr_find_vcn(na.na, 20)->lcn, 300);
}

TEST_F(Mapped, VcnToLcn)
{
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, AT_UNNAMED, 0));
	ASSERT_NE(na.na, nullptr);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(na.na, 3), 103);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(na.na, 14), LCN_HOLE);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(na.na, 16), 301);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(na.na, 30), LCN_ENOENT);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(na.na, -2), LCN_EINVAL);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(nullptr, 0), LCN_EINVAL);
}

TEST_F(Mapped, ResidentAttributesHaveNoRuns)
{
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_FILE_NAME, AT_UNNAMED, 0));
	ASSERT_NE(na.na, nullptr);
	errno = 0;
	EXPECT_EQ(ntfs_attr_find_vcn(na.na, 0), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(ntfs_attr_vcn_to_lcn(na.na, 0), LCN_EINVAL);
}

TEST_F(Mapped, WholeRunListOfOneExtent)
{
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, AT_UNNAMED, 0));
	ASSERT_NE(na.na, nullptr);
	ASSERT_EQ(ntfs_attr_map_whole_runlist(na.na), 0) << strerror(errno);
	ASSERT_NE(na->rl, nullptr);
	EXPECT_EQ(na->rl[0].lcn, 100);
	EXPECT_EQ(na->rl[2].lcn, 300);
	EXPECT_EQ(na->rl[3].length, 0);
	EXPECT_EQ(na->rl[3].lcn, LCN_ENOENT);
}

// A mapping that fails leaves the list as it was and the error with the caller: corrupt pairs
// are EIO from the decoder, and a lookup that cannot find the extent is EIO from find_vcn.
TEST_F(Mapped, FailedMappingKeepsTheList)
{
	AttrPtr na(ntfs_attr_open(&ino.ni, AT_DATA, AT_UNNAMED, 0));
	ASSERT_NE(na.na, nullptr);
	rec.attr(2)->type = AT_BITMAP;
	errno = 0;
	EXPECT_EQ(ntfs_attr_find_vcn(na.na, 0), nullptr);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(na->rl, nullptr);
	rec.attr(2)->type = AT_DATA;
	uint8_t *mp = rec.bytes() + rec.offsets[2] + rec.attr(2)->mapping_pairs_offset;
	mp[0] = 0x10;  // a run header without a length field
	errno = 0;
	EXPECT_EQ(ntfs_attr_map_runlist(na.na, 0), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(na->rl, nullptr);
}

// Releasing an attribute that holds a shared name leaves the name alone (ASan reports a free of
// a static object).
TEST(AttrRelease, SharedNamesAreNotFreed)
{
	Volume v;
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_DATA, "", bytes("x"));
	rec.resident(AT_INDEX_ROOT, "$I30", std::vector<uint8_t>(32, 0));
	Inode ino(v, 30, rec);
	ntfs_attr *a = ntfs_attr_open(&ino.ni, AT_INDEX_ROOT, NAME_I30, 4);
	ASSERT_NE(a, nullptr) << strerror(errno);
	EXPECT_EQ(a->name, NAME_I30);
	ntfs_attr_release(a);
	a = ntfs_attr_open(&ino.ni, AT_DATA, AT_UNNAMED, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->name, AT_UNNAMED);
	ntfs_attr_release(a);
	ntfs_attr_release(nullptr);
	EXPECT_EQ(NAME_I30[0], '$');
	EXPECT_EQ(NAME_I30[3], '0');
	EXPECT_EQ(NAME_I30[4], 0);
}

}  // namespace
