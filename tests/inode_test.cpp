// Inodes: opening base records with their flags, times, sizes and attribute list, the extent
// cache, closing, attaching all extents and the access-time marks. In-memory inodes where the
// case stands alone; otherwise volumes made by the image builder, patched for damaged records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "record_image.h"
#include "test_device.h"

namespace {

using ntfsbuild::File;
using ntfsbuild::Stream;

constexpr uint32_t RS = 1024;
constexpr int32_t BUILDER_TIME = 1577836800;  // 2020-01-01, every time the builder writes

uint64_t le_at(const std::vector<uint8_t> &b, size_t ofs, unsigned width)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= static_cast<uint64_t>(b[ofs + i]) << (8 * i);
	return v;
}

// --- inodes in memory ------------------------------------------------------------------------

// A zero-filled inode with a blank record, as the open functions make them.
ntfs_inode *mem_inode(ntfs_volume *vol, uint64_t mft_no)
{
	auto ni = static_cast<ntfs_inode *>(calloc(1, sizeof(ntfs_inode)));
	ni->vol = vol;
	ni->mft_no = mft_no;
	ni->mrec = static_cast<MFT_RECORD *>(calloc(1, RS));
	return ni;
}

// Extent inodes attached by hand, in an array of the capacity the cache keeps.
void mem_attach(ntfs_inode *base, const std::vector<ntfs_inode *> &ext)
{
	size_t cap = (ext.size() + 3) / 4 * 4;
	base->extent_inodes = static_cast<ntfs_inode **>(malloc(cap * sizeof(ntfs_inode *)));
	for (size_t i = 0; i < ext.size(); i++) {
		ext[i]->nr_extents = -1;
		ext[i]->base_inode = base;
		base->extent_inodes[i] = ext[i];
	}
	base->nr_extents = static_cast<int32_t>(ext.size());
}

TEST(InodeMem, NullArguments)
{
	errno = 0;
	EXPECT_EQ(ntfs_inode_open(nullptr, 5), nullptr);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_extent_inode_open(nullptr, 30), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(ntfs_inode_close(nullptr), 0);
	errno = 0;
	EXPECT_EQ(ntfs_inode_sync(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	ntfs_inode_touch_atime(nullptr);
	ntfs_inode_touch_times(nullptr);
}

// An extent inode's union member is its base pointer, not a cache.
TEST(InodeMem, ExtentOpenThroughAnExtentIsEinval)
{
	ntfs_volume vol{};
	vol.mft_record_size = RS;
	ntfs_inode *base = mem_inode(&vol, 30);
	ntfs_inode *ext = mem_inode(&vol, 31);
	mem_attach(base, {ext});
	errno = 0;
	EXPECT_EQ(ntfs_extent_inode_open(ext, 32), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(base->nr_extents, 1);
	EXPECT_EQ(ntfs_inode_close(base), 0);
}

TEST(InodeMem, CloseBaseClosesEveryExtentAndFreesTheArray)
{
	ntfs_volume vol{};
	ntfs_inode *base = mem_inode(&vol, 30);
	std::vector<ntfs_inode *> ext;
	for (uint64_t i = 0; i < 5; i++)
		ext.push_back(mem_inode(&vol, 40 + i));
	mem_attach(base, ext);
	EXPECT_EQ(ntfs_inode_close(base), 0);  // the leak checker sees any extent left behind
}

// Closing single extents keeps the order of the others and shrinks the array at multiples of 4.
TEST(InodeMem, CloseExtentDetachesAndShrinks)
{
	ntfs_volume vol{};
	ntfs_inode *base = mem_inode(&vol, 30);
	std::vector<ntfs_inode *> ext;
	for (uint64_t i = 0; i < 6; i++)
		ext.push_back(mem_inode(&vol, 40 + i));
	mem_attach(base, ext);

	EXPECT_EQ(ntfs_inode_close(ext[1]), 0);
	ASSERT_EQ(base->nr_extents, 5);
	EXPECT_EQ(base->extent_inodes[0], ext[0]);
	EXPECT_EQ(base->extent_inodes[1], ext[2]);
	EXPECT_EQ(base->extent_inodes[4], ext[5]);
	EXPECT_EQ(ntfs_inode_close(ext[5]), 0);
	ASSERT_EQ(base->nr_extents, 4);
	std::vector<ntfs_inode *> left(base->extent_inodes, base->extent_inodes + 4);
	EXPECT_EQ(left, (std::vector<ntfs_inode *>{ext[0], ext[2], ext[3], ext[4]}));
#if defined(__GLIBC__)
	EXPECT_LT(malloc_usable_size(base->extent_inodes), 8 * sizeof(ntfs_inode *))
		<< "array not shrunk to 4 entries";
#endif
	for (ntfs_inode *e : {ext[0], ext[2], ext[3], ext[4]})
		EXPECT_EQ(ntfs_inode_close(e), 0);
	EXPECT_EQ(base->nr_extents, 0);
	EXPECT_EQ(base->extent_inodes, nullptr);
	EXPECT_EQ(ntfs_inode_close(base), 0);
}

TEST(InodeMem, CloseExtentMissingFromItsBaseIsWeirdButFreed)
{
	ntfs_volume vol{};
	ntfs_inode *base = mem_inode(&vol, 30);
	ntfs_inode *other = mem_inode(&vol, 41);
	mem_attach(base, {other});
	ntfs_inode *stray = mem_inode(&vol, 40);
	stray->nr_extents = -1;
	stray->base_inode = base;
	{
		TestLog log;
		EXPECT_EQ(ntfs_inode_close(stray), 0);
		EXPECT_EQ(log.joined(LOG_LEVEL_DEBUG),
		          "Extent inode was not attached to base inode! Weird! Continuing regardless.\n");
	}
	EXPECT_EQ(base->nr_extents, 1);
	EXPECT_EQ(base->extent_inodes[0], other);
	EXPECT_EQ(ntfs_inode_close(base), 0);
}

// Without a write road a dirty inode cannot be written: closing fails and it stays open.
TEST(InodeMem, DirtyInodeStaysOpen)
{
	ntfs_volume vol{};
	for (uint32_t bits : {INODE_DIRTY, INODE_ATTR_LIST_DIRTY, INODE_DIRTY | INODE_FILE_NAME_DIRTY}) {
		ntfs_inode *ni = mem_inode(&vol, 30);
		ni->state = bits;
		errno = 0;
		EXPECT_EQ(ntfs_inode_close(ni), -1) << bits;
		EXPECT_EQ(errno, EBUSY) << bits;
		EXPECT_EQ(ni->state, bits);
		ni->state = 0;
		EXPECT_EQ(ntfs_inode_close(ni), 0);
	}
	// A dirty extent keeps its base open too, with every extent still attached.
	ntfs_inode *base = mem_inode(&vol, 30);
	ntfs_inode *e0 = mem_inode(&vol, 40);
	ntfs_inode *e1 = mem_inode(&vol, 41);
	mem_attach(base, {e0, e1});
	e1->state = INODE_DIRTY;
	errno = 0;
	EXPECT_EQ(ntfs_inode_close(base), -1);
	EXPECT_EQ(errno, EBUSY);
	ASSERT_EQ(base->nr_extents, 1);
	EXPECT_EQ(base->extent_inodes[0], e1);
	e1->state = 0;
	EXPECT_EQ(ntfs_inode_close(base), 0);
}

TEST(InodeMem, ReleaseOfDirtyInodeSaysSo)
{
	ntfs_volume vol{};
	ntfs_inode *ni = mem_inode(&vol, 30);
	ni->state = INODE_DIRTY | INODE_HAS_ATTR_LIST;
	ni->attr_list = static_cast<uint8_t *>(malloc(32));
	ni->attr_list_size = 32;
	TestLog log;
	errno = 1234;
	__ntfs_inode_release(ni);
	EXPECT_EQ(errno, 1234);
	ASSERT_EQ(log.texts(LOG_LEVEL_DEBUG), std::vector<std::string>{"Eeek. Discarding dirty inode!\n"});
	EXPECT_EQ(log.records.back().function, "__ntfs_inode_release");
}

TEST(InodeMem, AccessTimeRule)
{
	struct {
		uint32_t vol_state;
		uint64_t mft_no;
		bool changes;
	} cases[] = {
		{VOL_STATE_READ_ONLY, 30, false}, {VOL_STATE_NO_ATIME, 30, false},
		{VOL_STATE_READ_ONLY | VOL_STATE_NO_ATIME, 5, false},
		{0, 0, false}, {0, 3, false}, {0, 15, false},
		{0, 5, true}, {0, 16, true}, {0, 30, true},
	};
	for (const auto &c : cases) {
		ntfs_volume vol{};
		vol.state = c.vol_state;
		for (bool all : {false, true}) {
			ntfs_inode *ni = mem_inode(&vol, c.mft_no);
			ni->access_time = ni->modify_time = ni->change_time = ni->create_time = 7;
			if (all)
				ntfs_inode_touch_times(ni);
			else
				ntfs_inode_touch_atime(ni);
			std::string what = "state " + std::to_string(c.vol_state) + " record " +
			                   std::to_string(c.mft_no) + (all ? " times" : " atime");
			EXPECT_EQ(ni->create_time, 7) << what;
			if (c.changes) {
				EXPECT_NE(ni->access_time, 7) << what;
				EXPECT_EQ(ni->modify_time != 7, all) << what;
				EXPECT_EQ(ni->change_time != 7, all) << what;
				EXPECT_EQ(ni->state, INODE_DIRTY | INODE_FILE_NAME_DIRTY) << what;
			} else {
				EXPECT_EQ(ni->access_time, 7) << what;
				EXPECT_EQ(ni->modify_time, 7) << what;
				EXPECT_EQ(ni->change_time, 7) << what;
				EXPECT_EQ(ni->state, 0u) << what;
			}
			ni->state = 0;
			ntfs_inode_close(ni);
		}
	}
}

// One attribute list entry of 0x20 bytes naming record rec.
void list_entry(std::vector<uint8_t> &list, uint32_t type, uint16_t len, uint64_t rec)
{
	size_t at = list.size();
	list.resize(at + 0x20);
	for (int i = 0; i < 4; i++)
		list[at + i] = static_cast<uint8_t>(type >> (8 * i));
	list[at + 4] = static_cast<uint8_t>(len);
	list[at + 5] = static_cast<uint8_t>(len >> 8);
	list[at + 7] = 0x1A;
	for (int i = 0; i < 8; i++)
		list[at + 0x10 + i] = static_cast<uint8_t>(MK_MREF(rec, 1) >> (8 * i));
}

TEST(InodeMem, AttachAllExtentsRefusals)
{
	ntfs_volume vol{};
	{
		TestLog log;
		errno = 0;
		EXPECT_EQ(ntfs_inode_attach_all_extents(nullptr), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(log.joined(LOG_LEVEL_TRACE), "Invalid arguments.\n");
	}
	ntfs_inode *ni = mem_inode(&vol, 30);
	EXPECT_EQ(ntfs_inode_attach_all_extents(ni), 0);  // no list
	ni->state = INODE_HAS_ATTR_LIST;
	{
		TestLog log;
		errno = 0;
		EXPECT_EQ(ntfs_inode_attach_all_extents(ni), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(log.joined(LOG_LEVEL_TRACE), "Corrupt in-memory struct.\n");
	}
	// Lists naming only the base record, damaged at their end: nothing is opened, the walk
	// ends with EIO instead of repeating an entry or reading past the list.
	struct {
		const char *what;
		uint16_t last_len;
		size_t cut;  // bytes removed from the end of the list
		int ret;
	} cases[] = {
		{"intact", 0x20, 0, 0},
		{"zero-length entry", 0, 0, -1},
		{"entry longer than the rest", 0x28, 0, -1},
		{"entry cut before its reference", 0x20, 0x10, -1},
		{"a few bytes left after the last entry", 0x20, 0x1C, -1},
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> list;
		list_entry(list, AT_STANDARD_INFORMATION, 0x20, 30);
		list_entry(list, AT_FILE_NAME, 0x20, 30);
		list_entry(list, AT_DATA, c.last_len, 30);
		list.resize(list.size() - c.cut);
		ni->attr_list = list.data();
		ni->attr_list_size = static_cast<uint32_t>(list.size());
		errno = 0;
		EXPECT_EQ(ntfs_inode_attach_all_extents(ni), c.ret) << c.what;
		if (c.ret) {
			EXPECT_EQ(errno, EIO) << c.what;
		}
		EXPECT_EQ(ni->nr_extents, 0) << c.what;
	}
	ni->attr_list = nullptr;
	ni->state = 0;
	ntfs_inode_close(ni);
}

// --- inodes of built volumes -----------------------------------------------------------------

Stream data_stream(std::vector<uint8_t> bytes)
{
	Stream s;
	s.data = std::move(bytes);
	return s;
}

File named_file(const std::string &path)
{
	File f;
	f.path = path;
	return f;
}

// The raw value bytes of the resident attribute at record offset ofs of record rec.
std::vector<uint8_t> raw_value(const TestImage &img, uint64_t rec, uint32_t ofs)
{
	std::vector<uint8_t> r = img.record(rec);
	uint32_t vlen = static_cast<uint32_t>(le_at(r, ofs + 0x10, 4));
	uint32_t voff = static_cast<uint32_t>(le_at(r, ofs + 0x14, 2));
	return std::vector<uint8_t>(r.begin() + ofs + voff, r.begin() + ofs + voff + vlen);
}

// The value of a non-resident attribute, read from the image along its mapping pairs.
std::vector<uint8_t> raw_nonresident_value(const TestImage &img, uint64_t rec, uint32_t ofs)
{
	std::vector<uint8_t> r = img.record(rec);
	uint64_t size = le_at(r, ofs + 0x30, 8);
	size_t p = ofs + le_at(r, ofs + 0x20, 2);
	std::vector<uint8_t> out;
	int64_t lcn = 0;
	while (r[p] && out.size() < size) {
		unsigned ls = r[p] & 0xF, os = r[p] >> 4;
		uint64_t len = le_at(r, p + 1, ls);
		int64_t delta = static_cast<int64_t>(le_at(r, p + 1 + ls, os));
		if (os && os < 8 && (delta >> (8 * os - 1)) & 1)
			delta -= static_cast<int64_t>(1) << (8 * os);
		lcn += delta;
		std::vector<uint8_t> run = ntfsbuild::read_bytes(
			img.path, img.built.cluster_offset(lcn), len * img.built.geom.cluster_size);
		out.insert(out.end(), run.begin(), run.end());
		p += 1 + ls + os;
	}
	out.resize(size);
	return out;
}

// A volume with every kind of file the inode must describe.
ntfsbuild::Volume rich_volume()
{
	ntfsbuild::Volume v;
	auto add = [&v](const std::string &path, auto shape) {
		File f;
		f.path = path;
		shape(f);
		v.files.push_back(f);
	};
	auto stream = [](uint64_t size, ntfsbuild::Fill fill) {
		Stream s;
		s.size = size;
		s.gen = ntfsbuild::fill_generator(fill, size);
		return s;
	};
	add("/small.txt", [](File &f) { f.streams.push_back(data_stream({'h', 'e', 'l', 'l', 'o'})); });
	add("/empty.dat", [](File &) {});
	add("/big.bin", [&](File &f) { f.streams.push_back(stream(100000, ntfsbuild::Fill::Random)); });
	add("/compressed.bin", [&](File &f) {
		Stream s = stream(300000, ntfsbuild::Fill::Mixed);
		s.compressed = true;
		f.streams.push_back(s);
	});
	add("/sparse.bin", [&](File &f) {
		Stream s = stream(300000, ntfsbuild::Fill::Mixed);
		s.sparse = true;
		f.streams.push_back(s);
	});
	add("/encrypted.bin", [&](File &f) {
		f.encrypted = true;
		f.streams.push_back(stream(3000, ntfsbuild::Fill::Random));
	});
	add("/hidden.sys", [](File &f) {
		f.hidden_system = true;
		f.streams.push_back(data_stream({1, 2, 3}));
	});
	add("/listed.txt", [](File &f) {
		f.attr_list = true;
		f.streams.push_back(data_stream({'l', 'i', 's', 't'}));
	});
	add("/list-nonresident.bin", [&](File &f) {
		f.attr_list_nonresident = true;
		Stream s = stream(16384, ntfsbuild::Fill::Text);
		s.fragments = 4;
		s.extents = 2;
		f.streams.push_back(s);
	});
	add("/split.bin", [&](File &f) {
		Stream s = stream(200000, ntfsbuild::Fill::Text);
		s.fragments = 30;
		s.extents = 5;
		f.streams.push_back(s);
		Stream named = stream(20000, ntfsbuild::Fill::Random);
		named.name = "side";
		f.streams.push_back(named);
	});
	add("/Dir", [](File &f) {
		f.directory = true;
		f.index_node_entries = 3;
	});
	for (int i = 0; i < 12; i++)
		add("/Dir/n" + std::to_string(i), [i](File &f) {
			f.streams.push_back(data_stream(std::vector<uint8_t>(10 + i, 'x')));
		});
	return v;
}

std::string path_of_record(const ntfsbuild::Built &b, uint64_t rec)
{
	for (const auto &[path, loc] : b.files)
		if (loc.record == rec)
			return path;
	return "";
}

const ntfsbuild::AttrLocation *find_attr(const ntfsbuild::Built &b, uint64_t rec, uint32_t type)
{
	for (const auto &a : b.attrs)
		if (a.record == rec && a.type == type && a.name.empty() && a.lowest_vcn == 0)
			return &a;
	return nullptr;
}

// The first extent of the unnamed $DATA of the file based at rec, in its base record or in one
// of its extent records.
const ntfsbuild::AttrLocation *data_attr(const ntfsbuild::Built &b, uint64_t rec)
{
	std::vector<uint64_t> recs{rec};
	std::string path = path_of_record(b, rec);
	if (!path.empty())
		for (uint64_t e : b.file(path).extent_records)
			recs.push_back(e);
	for (const auto &a : b.attrs)
		if (a.type == AT_DATA && a.name.empty() && a.lowest_vcn == 0 &&
		    std::find(recs.begin(), recs.end(), a.record) != recs.end())
			return &a;
	return nullptr;
}

// Every record of the volume: those with $STANDARD_INFORMATION open with exactly what the
// builder wrote, the others (free, reserved and extent records) fail with ENOENT.
TEST(InodeVolume, EveryRecordOfARichVolume)
{
	TestImage img;
	const ntfsbuild::Built &b = img.build(rich_volume());
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	int opened = 0, lists = 0;
	for (uint64_t rec = 0; rec < b.mft_records; rec++) {
		std::string what = "record " + std::to_string(rec) + " " + path_of_record(b, rec);
		const ntfsbuild::AttrLocation *si = find_attr(b, rec, AT_STANDARD_INFORMATION);
		errno = 0;
		ntfs_inode *ni = ntfs_inode_open(vol, rec);
		if (!si) {
			EXPECT_EQ(ni, nullptr) << what;
			EXPECT_EQ(errno, ENOENT) << what;
			ntfs_inode_close(ni);
			continue;
		}
		ASSERT_NE(ni, nullptr) << what << ": " << strerror(errno);
		opened++;
		uint32_t si_ofs = static_cast<uint32_t>(si->offset - b.record_offset(rec));
		std::vector<uint8_t> si_val = raw_value(img, rec, si_ofs);
		EXPECT_EQ(ni->mft_no, rec);
		EXPECT_EQ(ni->flags, le_at(si_val, 0x20, 4)) << what;
		EXPECT_EQ(ni->create_time, BUILDER_TIME) << what;
		EXPECT_EQ(ni->modify_time, BUILDER_TIME) << what;
		EXPECT_EQ(ni->change_time, BUILDER_TIME) << what;
		EXPECT_EQ(ni->access_time, BUILDER_TIME) << what;
		EXPECT_EQ(ni->nr_extents >= 0, true) << what;

		const ntfsbuild::AttrLocation *data = data_attr(b, rec);
		if (!data) {
			EXPECT_EQ(ni->data_size, 0) << what;
			EXPECT_EQ(ni->allocated_size, 0) << what;
		} else {
			std::vector<uint8_t> r = img.record(data->record);
			uint32_t ofs = static_cast<uint32_t>(data->offset - b.record_offset(data->record));
			if (r[ofs + 8]) {
				EXPECT_EQ(ni->data_size, static_cast<int64_t>(le_at(r, ofs + 0x30, 8))) << what;
				EXPECT_EQ(ni->allocated_size, static_cast<int64_t>(le_at(r, ofs + 0x28, 8))) << what;
			} else {
				int64_t len = static_cast<int64_t>(le_at(r, ofs + 0x10, 4));
				EXPECT_EQ(ni->data_size, len) << what;
				EXPECT_EQ(ni->allocated_size, (len + 7) / 8 * 8) << what;
			}
		}
		for (const auto &m : b.manifest)
			if (m.record == rec && m.stream.empty()) {
				EXPECT_EQ(ni->data_size, static_cast<int64_t>(m.size)) << what;
			}

		const ntfsbuild::AttrLocation *al = find_attr(b, rec, AT_ATTRIBUTE_LIST);
		EXPECT_EQ((ni->state & INODE_HAS_ATTR_LIST) != 0, al != nullptr) << what;
		EXPECT_EQ(ni->state & ~INODE_HAS_ATTR_LIST, 0u) << what;
		if (al) {
			lists++;
			uint32_t ofs = static_cast<uint32_t>(al->offset - b.record_offset(rec));
			std::vector<uint8_t> r = img.record(rec);
			std::vector<uint8_t> want = r[ofs + 8] ? raw_nonresident_value(img, rec, ofs)
			                                       : raw_value(img, rec, ofs);
			ASSERT_EQ(ni->attr_list_size, want.size()) << what;
			EXPECT_EQ(std::vector<uint8_t>(ni->attr_list, ni->attr_list + ni->attr_list_size), want)
				<< what;
		} else {
			EXPECT_EQ(ni->attr_list, nullptr) << what;
		}
		EXPECT_EQ(ntfs_inode_close(ni), 0) << what;
	}
	EXPECT_GT(opened, 30);
	EXPECT_GE(lists, 3);
}

TEST(InodeVolume, KindsOfFileCarryTheirFlags)
{
	TestImage img;
	img.build(rich_volume());
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	constexpr uint32_t ARCHIVE = 0x20, HIDDEN_SYSTEM = 0x6;
	struct {
		const char *path;
		uint32_t flags;
	} cases[] = {
		{"/small.txt", ARCHIVE},
		{"/compressed.bin", ARCHIVE | FILE_ATTRIBUTE_COMPRESSED},
		{"/sparse.bin", ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE},
		{"/encrypted.bin", ARCHIVE | FILE_ATTRIBUTE_ENCRYPTED},
		{"/hidden.sys", ARCHIVE | HIDDEN_SYSTEM},
		{"/Dir", 0},
	};
	for (const auto &c : cases) {
		ntfs_inode *ni = ntfs_inode_open(vol, img.built.file(c.path).record);
		ASSERT_NE(ni, nullptr) << c.path << ": " << strerror(errno);
		EXPECT_EQ(ni->flags, c.flags) << c.path;
		ntfs_inode_close(ni);
	}
	// The root directory has no unnamed $DATA.
	ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
	ASSERT_NE(root, nullptr) << strerror(errno);
	EXPECT_EQ(root->data_size, 0);
	EXPECT_EQ(root->allocated_size, 0);
	EXPECT_EQ(root->flags, HIDDEN_SYSTEM);
	EXPECT_EQ(root->create_time, BUILDER_TIME);
	EXPECT_EQ(root->access_time, BUILDER_TIME);
	ntfs_inode_close(root);
}

bool nothing_above_trace(const TestLog &log)
{
	for (const auto &r : log.records)
		if (r.level > LOG_LEVEL_TRACE)
			return false;
	return true;
}

TEST(InodeVolume, RecordNotInUseIsEnoentWithoutMessage)
{
	TestImage img;
	const ntfsbuild::Built &b = img.build(rich_volume());
	uint64_t rec = b.file("/small.txt").record;
	img.patch_le(rec, 0x16, 0, 2);  // flags: in-use bit clear
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	for (uint64_t r : {rec, b.mft_records - 1}) {  // the last record is a formatted free one
		TestLog log;
		errno = 0;
		EXPECT_EQ(ntfs_inode_open(vol, r), nullptr) << r;
		EXPECT_EQ(errno, ENOENT) << r;
		EXPECT_TRUE(nothing_above_trace(log)) << r;
	}
}

// Times: (t - 116444736000000000) / 10^7 truncated toward zero, low 32 bits kept.
TEST(InodeVolume, TimesConvertFromNtfsTime)
{
	constexpr int64_t EPOCH = 116444736000000000LL;
	struct {
		int64_t t;
		int32_t want;
	} cases[] = {
		{EPOCH, 0},
		{EPOCH + 10000000, 1},
		{EPOCH + 9999999, 0},
		{EPOCH - 1, 0},
		{EPOCH - 10000000, -1},
		{EPOCH - 15000000, -1},
		{132223104000000000LL, 1577836800},
		{0, static_cast<int32_t>(static_cast<uint32_t>(-11644473600LL))},
		{INT64_MIN, static_cast<int32_t>(static_cast<uint32_t>(INT64_MIN / 10000000 - 11644473600LL))},
		{INT64_MAX, static_cast<int32_t>(static_cast<uint32_t>(INT64_MAX / 10000000 - 11644473600LL))},
	};
	ntfsbuild::Volume v;
	for (size_t i = 0; i < std::size(cases); i += 4)
		v.files.push_back(named_file("/t" + std::to_string(i)));
	TestImage img;
	img.build(v);
	for (size_t i = 0; i < std::size(cases); i++) {
		std::string path = "/t" + std::to_string(i / 4 * 4);
		uint64_t rec = img.built.file(path).record;
		uint32_t ofs = img.attr_ofs(path, AT_STANDARD_INFORMATION);
		uint32_t voff = static_cast<uint32_t>(le_at(img.record(rec), ofs + 0x14, 2));
		img.patch_le(rec, ofs + voff + 8 * (i % 4), static_cast<uint64_t>(cases[i].t), 8);
	}
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	for (size_t i = 0; i < std::size(cases); i++) {
		ntfs_inode *ni = ntfs_inode_open(vol, img.built.file("/t" + std::to_string(i / 4 * 4)).record);
		ASSERT_NE(ni, nullptr) << strerror(errno);
		int32_t times[] = {ni->create_time, ni->modify_time, ni->change_time, ni->access_time};
		EXPECT_EQ(times[i % 4], cases[i].want) << "t = " << cases[i].t;
		ntfs_inode_close(ni);
	}
}

// $STANDARD_INFORMATION must hold its 0x24 bytes inside the record.
TEST(InodeVolume, StandardInformationChecks)
{
	struct si_case {
		const char *what;
		uint32_t field;  // offset in the attribute record
		uint64_t value;
		unsigned width;
		bool ok;
	} cases[] = {
		{"value of 0x24 bytes", 0x10, 0x24, 4, true},
		{"value of 0x23 bytes", 0x10, 0x23, 4, false},
		{"empty value", 0x10, 0, 4, false},
		{"value running past the record", 0x10, 0xFFFFFF00, 4, false},
		{"value offset past the record", 0x14, 0xFFF0, 2, false},
		{"non-resident", 0x08, 1, 1, false},
	};
	ntfsbuild::Volume v;
	for (size_t i = 0; i < std::size(cases); i++)
		v.files.push_back(named_file("/s" + std::to_string(i)));
	TestImage img;
	img.build(v);
	for (size_t i = 0; i < std::size(cases); i++) {
		std::string path = "/s" + std::to_string(i);
		img.patch_le(img.built.file(path).record,
		             img.attr_ofs(path, AT_STANDARD_INFORMATION) + cases[i].field, cases[i].value,
		             cases[i].width);
	}
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	for (size_t i = 0; i < std::size(cases); i++) {
		errno = 0;
		ntfs_inode *ni = ntfs_inode_open(vol, img.built.file("/s" + std::to_string(i)).record);
		if (cases[i].ok) {
			ASSERT_NE(ni, nullptr) << cases[i].what << ": " << strerror(errno);
			EXPECT_EQ(ni->flags, 0x20u) << cases[i].what;
			EXPECT_EQ(ni->access_time, BUILDER_TIME) << cases[i].what;
		} else {
			EXPECT_EQ(ni, nullptr) << cases[i].what;
			EXPECT_EQ(errno, EIO) << cases[i].what;
		}
		ntfs_inode_close(ni);
	}
}

// Named streams large enough to need one extent record each.
File file_with_extent_records(const std::string &path, int records)
{
	File f;
	f.path = path;
	for (int i = 0; i < records; i++) {
		Stream s;
		s.name = "stream" + std::to_string(i);
		s.data.assign(700, static_cast<uint8_t>('A' + i));
		s.residency = ntfsbuild::Residency::Resident;
		f.streams.push_back(s);
	}
	return f;
}

TEST(InodeVolume, ExtentCacheGrowsAndShrinksInStepsOfFour)
{
	ntfsbuild::Volume v;
	v.files.push_back(file_with_extent_records("/five", 5));
	TestImage img;
	const ntfsbuild::Built &b = img.build(v);
	const std::vector<uint64_t> &recs = b.file("/five").extent_records;
	ASSERT_EQ(recs.size(), 5u);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	ntfs_inode *ni = ntfs_inode_open(vol, b.file("/five").record);
	ASSERT_NE(ni, nullptr) << strerror(errno);
	ASSERT_TRUE(ni->state & INODE_HAS_ATTR_LIST);

	ASSERT_EQ(ntfs_inode_attach_all_extents(ni), 0) << strerror(errno);
	ASSERT_EQ(ni->nr_extents, 5);
#if defined(__GLIBC__)
	EXPECT_GE(malloc_usable_size(ni->extent_inodes), 8 * sizeof(ntfs_inode *));
#endif
	for (int i = 0; i < 5; i++) {
		ntfs_inode *e = ni->extent_inodes[i];
		EXPECT_EQ(e->mft_no, recs[static_cast<size_t>(i)]);
		EXPECT_EQ(e->nr_extents, -1);
		EXPECT_EQ(e->base_inode, ni);
		EXPECT_EQ(e->flags, 0u);
		EXPECT_EQ(e->mrec->base_mft_record & MFT_REF_MASK, ni->mft_no);
	}
	// A second attach, and each record again by reference, come from the cache.
	ntfs_inode *third = ni->extent_inodes[2];
	EXPECT_EQ(ntfs_inode_attach_all_extents(third), 0);  // through an extent: its base
	EXPECT_EQ(ni->nr_extents, 5);
	EXPECT_EQ(ntfs_extent_inode_open(ni, MK_MREF(recs[2], 0)), third);
	EXPECT_EQ(ntfs_extent_inode_open(ni, MK_MREF(recs[2], third->mrec->sequence_number)), third);
	EXPECT_EQ(ni->nr_extents, 5);
	{
		TestLog log;
		errno = 0;
		uint16_t stale = static_cast<uint16_t>(third->mrec->sequence_number + 1);
		EXPECT_EQ(ntfs_extent_inode_open(ni, MK_MREF(recs[2], stale)), nullptr);
		EXPECT_EQ(errno, EIO);
		EXPECT_EQ(log.joined(LOG_LEVEL_DEBUG),
		          "Found stale extent mft reference! Corrupt file system. Run chkdsk.\n");
		EXPECT_EQ(ni->nr_extents, 5);
	}
	// The base record never enters its own cache.
	errno = 0;
	EXPECT_EQ(ntfs_extent_inode_open(ni, ni->mft_no), nullptr);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(ni->nr_extents, 5);

	EXPECT_EQ(ntfs_inode_close(third), 0);
	EXPECT_EQ(ni->nr_extents, 4);
#if defined(__GLIBC__)
	EXPECT_LT(malloc_usable_size(ni->extent_inodes), 8 * sizeof(ntfs_inode *));
#endif
	EXPECT_EQ(ntfs_inode_close(ni), 0);  // closes the other four and frees the array
}

TEST(InodeVolume, FailedExtentOpenLeavesTheCacheAlone)
{
	ntfsbuild::Volume v;
	v.files.push_back(file_with_extent_records("/two", 2));
	TestImage img;
	const ntfsbuild::Built &b = img.build(v);
	uint64_t torn = b.file("/two").extent_records[1];
	ntfsbuild::tear_sector(img.path, b.record_offset(torn), 1);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	ntfs_inode *ni = ntfs_inode_open(vol, b.file("/two").record);
	ASSERT_NE(ni, nullptr) << strerror(errno);
	int before = ni->nr_extents;
	ASSERT_EQ(before, 0);  // the unnamed $DATA is in the base record
	struct {
		MFT_REF mref;
		int err;
	} cases[] = {{torn, EIO}, {MK_MREF(b.file("/two").extent_records[0], 9), EIO},
	             {b.mft_records + 5, ESPIPE}};
	for (const auto &c : cases) {
		TestLog log;
		errno = 0;
		EXPECT_EQ(ntfs_extent_inode_open(ni, c.mref), nullptr) << c.mref;
		EXPECT_EQ(errno, c.err) << c.mref;
		EXPECT_EQ(ni->nr_extents, before) << c.mref;
		ASSERT_FALSE(log.texts(LOG_LEVEL_PERROR).empty()) << c.mref;
		EXPECT_EQ(log.texts(LOG_LEVEL_PERROR).back(), "Failed to open extent inode");
		EXPECT_EQ(log.records.back().err, c.err);
	}
	// Attaching all extents stops at the torn record.
	errno = 0;
	EXPECT_EQ(ntfs_inode_attach_all_extents(ni), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(ntfs_inode_close(ni), 0);
}

// Named streams whose list entries add up to exactly 0x40000 bytes: 0x20 each for the
// standard information, the name and the unnamed $DATA, then the named streams' entries of
// 0x1A + 2 * name length rounded up to 8 bytes.
File file_with_list_of(const std::string &path, uint32_t list_size)
{
	File f;
	f.path = path;
	uint32_t left = list_size - 3 * 0x20;
	int i = 0;
	auto add = [&](uint32_t name_len) {
		Stream s;
		std::string n = std::to_string(i++) + "-";
		n.append(name_len - n.size(), 'n');
		s.name = n;
		s.residency = ntfsbuild::Residency::Resident;
		f.streams.push_back(s);
	};
	// An entry of e bytes (a multiple of 8) has a name of (e - 0x1A) / 2 units; the last one
	// gets at least 0x28 bytes so that its name holds its number.
	constexpr uint32_t LONG_ENTRY = 0x1A + 2 * 255;
	static_assert(LONG_ENTRY % 8 == 0);
	while (left > LONG_ENTRY + 0x28) {
		add(255);
		left -= LONG_ENTRY;
	}
	if (left > LONG_ENTRY) {
		add((left - 0x28 - 0x1A) / 2);
		left = 0x28;
	}
	add((left - 0x1A) / 2);
	return f;
}

TEST(InodeVolume, AttributeListOfTheLargestSizeOpensAndOneByteMoreIsEio)
{
	ntfsbuild::Volume v;
	v.geom.volume_size = 96u << 20;
	v.files.push_back(file_with_list_of("/biglist", 0x40000));
	TestImage img;
	const ntfsbuild::Built &b = img.build(v);
	uint64_t rec = b.file("/biglist").record;
	uint32_t ofs = img.attr_ofs("/biglist", AT_ATTRIBUTE_LIST);
	std::vector<uint8_t> r = img.record(rec);
	ASSERT_EQ(r[ofs + 8], 1) << "list expected non-resident";
	ASSERT_EQ(le_at(r, ofs + 0x30, 8), 0x40000u) << "the builder wrote another list size";

	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	ntfs_inode *ni = ntfs_inode_open(vol, rec);
	ASSERT_NE(ni, nullptr) << strerror(errno);
	EXPECT_EQ(ni->attr_list_size, 0x40000u);
	EXPECT_EQ(std::vector<uint8_t>(ni->attr_list, ni->attr_list + 0x40000),
	          raw_nonresident_value(img, rec, ofs));
	EXPECT_EQ(ni->data_size, 0);
	ntfs_inode_close(ni);
	img.umount();

	img.patch_le(rec, ofs + 0x30, 0x40001, 8);  // data size
	img.patch_le(rec, ofs + 0x38, 0x40001, 8);  // initialized size
	vol = img.mount();
	ASSERT_NE(vol, nullptr);
	errno = 0;
	EXPECT_EQ(ntfs_inode_open(vol, rec), nullptr);
	EXPECT_EQ(errno, EIO);
}

// Lengths of an attribute list value that cannot be loaded, resident and non-resident.
TEST(InodeVolume, AttributeListLengthRefusals)
{
	struct list_case {
		const char *what;
		bool nonresident;
		uint32_t field;
		uint64_t value;
		unsigned width;
	} cases[] = {
		{"resident, empty", false, 0x10, 0, 4},
		{"non-resident, empty", true, 0x30, 0, 8},
		{"non-resident, negative", true, 0x30, static_cast<uint64_t>(-4096), 8},
		{"non-resident, beyond its clusters", true, 0x30, 0x30000, 8},
		{"non-resident, larger than any list", true, 0x30, 0x7FFFFFFFFFFFFFFFULL, 8},
	};
	ntfsbuild::Volume v;
	for (size_t i = 0; i < std::size(cases); i++) {
		File f;
		f.path = "/l" + std::to_string(i);
		f.attr_list = true;
		f.attr_list_nonresident = cases[i].nonresident;
		f.streams.push_back(data_stream({'x'}));
		v.files.push_back(f);
	}
	TestImage img;
	img.build(v);
	for (size_t i = 0; i < std::size(cases); i++) {
		std::string path = "/l" + std::to_string(i);
		uint64_t rec = img.built.file(path).record;
		uint32_t ofs = img.attr_ofs(path, AT_ATTRIBUTE_LIST);
		ASSERT_EQ(img.record(rec)[ofs + 8] != 0, cases[i].nonresident) << cases[i].what;
		img.patch_le(rec, ofs + cases[i].field, cases[i].value, cases[i].width);
		if (cases[i].nonresident)  // initialized size alike
			img.patch_le(rec, ofs + 0x38, cases[i].value, cases[i].width);
	}
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	for (size_t i = 0; i < std::size(cases); i++) {
		errno = 0;
		EXPECT_EQ(ntfs_inode_open(vol, img.built.file("/l" + std::to_string(i)).record), nullptr)
			<< cases[i].what;
		EXPECT_EQ(errno, EIO) << cases[i].what;
	}
}

// A record without $FILE_NAME (its type patched below the list's) puts $DATA first after the
// place where an attribute list would be: the failed list search stops on $DATA, and the $DATA
// search must still find it.
TEST(InodeVolume, DataRightWhereTheListSearchStops)
{
	ntfsbuild::Volume v;
	v.files.push_back(named_file("/d.bin"));
	v.files.back().streams.push_back(data_stream(std::vector<uint8_t>(5000, 7)));
	TestImage img;
	img.build(v);
	uint64_t rec = img.built.file("/d.bin").record;
	img.patch_le(rec, img.attr_ofs("/d.bin", AT_FILE_NAME), 0x18, 4);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	ntfs_inode *ni = ntfs_inode_open(vol, rec);
	ASSERT_NE(ni, nullptr) << strerror(errno);
	EXPECT_EQ(ni->data_size, 5000);
	EXPECT_EQ(ni->allocated_size, 8192);
	ntfs_inode_close(ni);
}

// A failed open releases the extent inodes its lookups opened (the leak checker sees any left).
TEST(InodeVolume, FailedOpenReleasesTheExtentsItOpened)
{
	ntfsbuild::Volume v;
	File f = file_with_list_of("/far", 0x40 * 0x20 + 8 * (0x1A + 2 * 255));
	f.streams.push_back(data_stream({'d', 'a', 't', 'a'}));
	v.files.push_back(f);
	TestImage img;
	const ntfsbuild::Built &b = img.build(v);
	const ntfsbuild::AttrLocation &data = b.attr("/far", AT_DATA);
	ASSERT_NE(data.record, b.file("/far").record) << "$DATA expected in an extent record";
	img.patch_le(data.record, static_cast<uint32_t>(data.offset - b.record_offset(data.record)) + 4,
	             0, 4);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	errno = 0;
	EXPECT_EQ(ntfs_inode_open(vol, b.file("/far").record), nullptr);
	EXPECT_EQ(errno, EIO);
}

// Reading $DATA on a read-only mount touches neither the access time nor the state.
TEST(InodeVolume, ReadOnlyReadLeavesTheInodeClean)
{
	ntfsbuild::Volume v;
	v.files.push_back(named_file("/r.bin"));
	v.files.back().streams.push_back(data_stream(std::vector<uint8_t>(5000, 7)));
	TestImage img;
	img.build(v);
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	ntfs_inode *ni = ntfs_inode_open(vol, img.built.file("/r.bin").record);
	ASSERT_NE(ni, nullptr) << strerror(errno);
	ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	ASSERT_NE(na, nullptr) << strerror(errno);
	std::vector<uint8_t> buf(5000);
	EXPECT_EQ(ntfs_attr_pread(na, 0, 5000, buf.data()), 5000);
	EXPECT_EQ(ntfs_attr_pread(na, 0, 0, buf.data()), 0);
	EXPECT_EQ(ni->access_time, BUILDER_TIME);
	EXPECT_EQ(ni->state, 0u);
	ntfs_attr_release(na);
	EXPECT_EQ(ntfs_inode_close(ni), 0);
}

// Damaged base records, each of which must fail to open with EIO (or ENOENT where the damage
// hides an attribute) and never read outside the record.
TEST(InodeVolume, HostileRecordsFailCleanly)
{
	struct hostile {
		const char *what;
		const char *file;  // which kind of file is damaged
		uint32_t type;     // attribute whose record is patched (0: the MFT record header)
		uint32_t field;
		uint64_t value;
		unsigned width;
		int err;  // 0: EIO or ENOENT, depending on what the damaged bytes read as
	};
	const hostile cases[] = {
		{"attrs_offset at the last byte", "/plain", 0, 0x14, RS - 1, 2, EIO},
		{"attrs_offset pointing at the update sequence array", "/plain", 0, 0x14, 0x30, 2, 0},
		{"bytes_allocated 0", "/plain", 0, 0x1C, 0, 4, EIO},
		{"standard information of length 0", "/plain", AT_STANDARD_INFORMATION, 0x04, 0, 4, EIO},
		{"standard information longer than the record", "/plain", AT_STANDARD_INFORMATION, 0x04,
		 0x10000, 4, EIO},
		// Named, it is not the unnamed attribute asked for.
		{"standard information name outside", "/plain", AT_STANDARD_INFORMATION, 0x09, 0xFF, 1, ENOENT},
		{"list length 0 in its record", "/listed", AT_ATTRIBUTE_LIST, 0x04, 0, 4, EIO},
		{"list value beyond its record", "/listed", AT_ATTRIBUTE_LIST, 0x10, 0x8000, 4, EIO},
		{"data record of length 0", "/plain", AT_DATA, 0x04, 0, 4, EIO},
		{"data record past the record end", "/plain", AT_DATA, 0x04, 0x1000, 4, EIO},
	};
	ntfsbuild::Volume v;
	for (size_t i = 0; i < std::size(cases); i++) {
		File f;
		f.path = "/h" + std::to_string(i);
		f.attr_list = std::string(cases[i].file) == "/listed";
		f.streams.push_back(data_stream(std::vector<uint8_t>(20, 'h')));
		v.files.push_back(f);
	}
	TestImage img;
	img.build(v);
	for (size_t i = 0; i < std::size(cases); i++) {
		std::string path = "/h" + std::to_string(i);
		uint32_t base = cases[i].type ? img.attr_ofs(path, cases[i].type) : 0;
		img.patch_le(img.built.file(path).record, base + cases[i].field, cases[i].value,
		             cases[i].width);
	}
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	for (size_t i = 0; i < std::size(cases); i++) {
		errno = 0;
		ntfs_inode *ni = ntfs_inode_open(vol, img.built.file("/h" + std::to_string(i)).record);
		EXPECT_EQ(ni, nullptr) << cases[i].what;
		if (cases[i].err)
			EXPECT_EQ(errno, cases[i].err) << cases[i].what << ": " << strerror(errno);
		else
			EXPECT_TRUE(errno == EIO || errno == ENOENT) << cases[i].what << ": " << strerror(errno);
		ntfs_inode_close(ni);
	}
}

// Every byte of a base record changed in turn (all its bits, then its lowest one), one file per
// change, plain and with an attribute list: each open succeeds or fails with an error number of
// record damage, never reading outside a buffer (the sanitizer build checks) nor leaving anything
// allocated.
TEST(InodeVolume, EveryByteOfARecordDamaged)
{
	constexpr uint32_t N = 4 * RS;  // file i: byte i / 4, list when i is odd, flip 0x01 when i & 2
	ntfsbuild::Volume v;
	v.geom.volume_size = 96u << 20;
	for (uint32_t i = 0; i < N; i++) {
		File f = named_file("/b" + std::to_string(i));
		f.attr_list = i % 2;
		f.streams.push_back(data_stream(std::vector<uint8_t>(40, 'b')));
		v.files.push_back(f);
	}
	TestImage img;
	img.build(v);
	for (uint32_t i = 0; i < N; i++) {
		uint64_t rec = img.built.file("/b" + std::to_string(i)).record;
		uint32_t ofs = i / 4;
		uint8_t flip = (i & 2) ? 0x01 : 0xFF;
		img.patch(rec, ofs, {static_cast<uint8_t>(img.record(rec)[ofs] ^ flip)});
	}
	ntfs_volume *vol = img.mount();
	ASSERT_NE(vol, nullptr);
	int opened = 0;
	for (uint32_t i = 0; i < N; i++) {
		std::string what = "byte " + std::to_string(i / 4) + ((i & 2) ? " ^ 0x01" : " ^ 0xFF") +
		                   (i % 2 ? " with list" : "");
		errno = 0;
		ntfs_inode *ni = ntfs_inode_open(vol, img.built.file("/b" + std::to_string(i)).record);
		if (!ni) {
			EXPECT_TRUE(errno == EIO || errno == ENOENT || errno == EINVAL)
				<< what << ": " << strerror(errno);
			continue;
		}
		opened++;
		// A damaged reference may name a record that cannot be opened as an extent.
		errno = 0;
		if (ntfs_inode_attach_all_extents(ni)) {
			EXPECT_TRUE(errno == EIO || errno == ESPIPE) << "attach, " << what << ": " << strerror(errno);
		}
		EXPECT_EQ(ntfs_inode_close(ni), 0);
	}
	EXPECT_GT(opened, 0);
}

}  // namespace
