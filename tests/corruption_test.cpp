// The corruption battery: one rich volume from the image builder, and per row one mutation of it.
// Each row says where the damage must show (the mount, resolving the damaged file's path, opening
// its stream, reading it, or the journal check), with which errno and which logged message, and
// for a read how many bytes come back first; the damaged stream then extracts as the row says
// and every stream the mutation did not touch still extracts byte-identical (files below a
// damaged index through their record numbers).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imgbuild/lznt1.h"
#include "ntfs/attrib.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/logfile.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_desc.h"
#include "volume_fixture.h"

namespace {

using ntfsbuild::Built;
using ntfsbuild::Run;

constexpr uint32_t CLUSTER = 4096;
constexpr uint32_t UNIT = 16 * CLUSTER;  // compression unit 4

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

ntfsbuild::Stream stream(std::vector<uint8_t> data, const std::string &name = "")
{
	ntfsbuild::Stream s;
	s.name = name;
	s.data = std::move(data);
	return s;
}

// The rich volume: a three-level directory, resident, fragmented, compressed (three units),
// sparse, partly initialized and listed files (an attribute list with two extent records), a
// named stream, and files elsewhere that no row damages.
ntfsbuild::Volume rich_description()
{
	using ntfsbuild::Fill;
	ntfsbuild::Volume v;
	v.geom.volume_size = 16u << 20;
	ntfsbuild::File docs;
	docs.path = "/docs";
	docs.directory = true;
	docs.index_node_entries = 2;
	v.files.push_back(docs);
	v.files.push_back(file("/docs/readme.txt", {stream(bytes_of("hello from the battery\n"))}));
	ntfsbuild::File frag = file("/docs/frag.bin", {stream(ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Random, 2), 40000))});
	frag.streams[0].fragments = 4;
	v.files.push_back(frag);
	ntfsbuild::File comp = file("/docs/comp.bin", {stream(ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Text, 3), 3 * UNIT))});
	comp.streams[0].compressed = true;
	v.files.push_back(comp);
	ntfsbuild::File sparse = file("/docs/sparse.bin", {stream(ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Mixed, 4), 4 * UNIT))});
	sparse.streams[0].sparse = true;
	v.files.push_back(sparse);
	ntfsbuild::File init = file("/docs/init.bin", {stream(ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Random, 5), 20000))});
	init.streams[0].initialized_size = 9000;
	v.files.push_back(init);
	ntfsbuild::File listed = file("/docs/listed.bin", {stream(ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Random, 6), 48000))});
	listed.streams[0].fragments = 6;
	listed.streams[0].extents = 3;
	v.files.push_back(listed);
	v.files.push_back(file("/docs/named.txt", {stream(bytes_of("main stream\n")),
	                                           stream(bytes_of("[ZoneTransfer]\nZoneId=3\n"), "Zone.Identifier")}));
	for (const char *n : {"/docs/k1", "/docs/k2", "/docs/k3", "/docs/k4", "/docs/k5", "/docs/k6"})
		v.files.push_back(file(n, {stream(bytes_of(std::string("key ") + n))}));
	ntfsbuild::File other;
	other.path = "/other";
	other.directory = true;
	v.files.push_back(other);
	v.files.push_back(file("/other/far.txt", {stream(bytes_of("far away\n"))}));
	v.files.push_back(file("/top.bin", {stream(ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Random, 7), 30000))}));
	return v;
}

// The expected bytes of every stream, by path and stream name (the decoded bytes; zeros past an
// initialized size).
std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> rich_contents()
{
	std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> c;
	for (const ntfsbuild::File &f : rich_description().files)
		for (const ntfsbuild::Stream &s : f.streams) {
			std::vector<uint8_t> d = s.data;
			if (s.initialized_size)
				std::fill(d.begin() + static_cast<ptrdiff_t>(*s.initialized_size), d.end(), 0);
			c[{f.path, s.name}] = d;
		}
	return c;
}

// --- the damage a row does -------------------------------------------------------------------

// A copy of the rich image to damage, with the builder's positions of everything in it.
struct Damage {
	const Built &b;
	std::string path;

	uint64_t rec(const std::string &file) const { return b.record_offset(b.file(file).record); }
	uint64_t attr(const std::string &file, uint32_t type, const std::string &name = "") const
	{
		return b.attr(file, type, name).offset;
	}
	void le(uint64_t offset, uint64_t value, unsigned width) const
	{
		ntfsbuild::patch_le(path, offset, value, width);
	}
	void bytes(uint64_t offset, const std::vector<uint8_t> &v) const { ntfsbuild::patch(path, offset, v); }
	std::vector<uint8_t> read(uint64_t offset, size_t len) const { return ntfsbuild::read_bytes(path, offset, len); }

	// Changes bytes of a protected structure (record, index block, restart page) as a writer
	// would: the update sequence stays consistent even where the change meets a sector end.
	void protected_le(uint64_t start, uint32_t size, uint32_t at, uint64_t value, unsigned width) const
	{
		std::vector<uint8_t> s = read(start, size);
		uint16_t ofs, count;
		memcpy(&ofs, &s[4], 2);
		memcpy(&count, &s[6], 2);
		for (uint32_t i = 1; i < count; i++)
			memcpy(&s[i * 512 - 2], &s[ofs + 2 * i], 2);
		for (unsigned k = 0; k < width; k++)
			s[at + k] = static_cast<uint8_t>(value >> (8 * k));
		for (uint32_t i = 1; i < count; i++) {
			memcpy(&s[ofs + 2 * i], &s[i * 512 - 2], 2);
			memcpy(&s[i * 512 - 2], &s[ofs], 2);
		}
		bytes(start, s);
	}

	// Offset in the image of the index block of /docs at VCN-order position i.
	uint64_t index_block(size_t i) const
	{
		const std::vector<Run> &runs = b.file("/docs").index_runs;
		uint64_t cl = i * (4096 / CLUSTER);
		for (const Run &r : runs) {
			if (cl < r.length)
				return b.cluster_offset(r.lcn + static_cast<int64_t>(cl));
			cl -= r.length;
		}
		throw std::runtime_error("no such index block");
	}
	// Offset within an index block (at block) of its n-th entry, and whether it has a child.
	uint32_t index_entry(uint64_t block, int n, bool *child = nullptr) const
	{
		std::vector<uint8_t> s = read(block, 4096);
		uint32_t first;
		memcpy(&first, &s[0x18], 4);
		uint32_t at = 0x18 + first;
		for (int i = 0; i < n; i++) {
			uint16_t len;
			memcpy(&len, &s[at + 8], 2);
			at += len;
		}
		if (child)
			*child = s[at + 12] & 1;
		return at;
	}
	// The path of the file named by the n-th entry of the index block at block.
	std::string entry_path(uint64_t block, int n) const
	{
		uint32_t e = index_entry(block, n);
		std::vector<uint8_t> key = read(block + e + 0x10, 0x42 + 2 * 255);
		std::string name;
		for (uint8_t i = 0; i < key[0x40]; i++)
			name += static_cast<char>(key[0x42 + 2 * i]);
		return "/docs/" + name;
	}
	// A non-leaf index block of /docs and its position, the first one in VCN order.
	size_t index_node_with_children() const
	{
		for (size_t i = 0;; i++) {
			bool child;
			index_entry(index_block(i), 0, &child);
			if (child)
				return i;
		}
	}
	// Image offset of the start of compression unit u of the compressed /docs/comp.bin.
	uint64_t unit(uint64_t u) const
	{
		uint64_t vcn = u * 16;
		for (const Run &r : b.file("/docs/comp.bin").runs.at("")) {
			if (vcn < r.length)
				return b.cluster_offset(r.lcn + static_cast<int64_t>(vcn));
			vcn -= r.length;
		}
		throw std::runtime_error("no such unit");
	}
	// The mapping pairs of a non-resident attribute replaced by `pairs` (the rest of the
	// attribute record zeroed).
	void mapping_pairs(const std::string &file, const std::vector<uint8_t> &pairs) const
	{
		const ntfsbuild::AttrLocation &a = b.attr(file, 0x80);
		uint16_t mp;
		std::vector<uint8_t> rec = read(a.offset, a.length);
		memcpy(&mp, &rec[0x20], 2);
		if (mp + pairs.size() > a.length)
			throw std::runtime_error("mapping pairs do not fit");
		std::vector<uint8_t> v(a.length - mp, 0);
		std::copy(pairs.begin(), pairs.end(), v.begin());
		bytes(a.offset + mp, v);
	}
	// The start of an attribute list entry of /docs/listed.bin: the n-th.
	uint64_t list_entry(int n) const
	{
		uint64_t at = attr("/docs/listed.bin", 0x20);
		std::vector<uint8_t> a = read(at, 0x18);
		uint16_t vofs;
		memcpy(&vofs, &a[0x14], 2);
		at += vofs;
		for (int i = 0; i < n; i++) {
			std::vector<uint8_t> e = read(at, 6);
			at += static_cast<uint16_t>(e[4] | (e[5] << 8));
		}
		return at;
	}
	// The list entry of /docs/listed.bin's $DATA extent starting at a VCN above 0 (the first).
	uint64_t later_data_entry() const
	{
		for (int n = 0;; n++) {
			uint64_t e = list_entry(n);
			std::vector<uint8_t> v = read(e, 0x10);
			uint32_t type;
			int64_t lowest;
			memcpy(&type, &v[0], 4);
			memcpy(&lowest, &v[8], 8);
			if (type == 0x80 && lowest > 0)
				return e;
			if (type == 0xFFFFFFFF || n > 16)
				throw std::runtime_error("no later extent");
		}
	}
};

// --- what a row expects ----------------------------------------------------------------------

enum class Stage {
	None,     // the damage changes nothing a reader uses: the stream extracts whole
	Mount,    // the read-only mount fails
	Path,     // resolving the path of the damaged file (or opening its inode) fails
	Open,     // opening the damaged stream fails
	Read,     // reading stops after `partial` bytes; the next read fails
	Journal,  // the journal check fails (a read-only mount never reads the journal)
};

struct Row {
	const char *name;
	const char *file;    // the damaged file ("" when the damage is the volume's)
	const char *stream;  // its damaged stream
	std::function<void(const Damage &)> damage;
	Stage stage;
	int err;
	const char *message;  // a substring of a record logged by the failing step
	int64_t partial = 0;  // Read: bytes returned before the failure
	// Files whose path the damage breaks though their records are sound: read by record number.
	std::vector<const char *> by_record = {};
	// When set, the damaged file's path, found in the undamaged copy (it replaces `file`).
	std::function<std::string(const Damage &)> victim = nullptr;
};

// Rows print as their names in failure messages.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

std::string errtext(int e) { return std::string(strerror(e)) + " (" + std::to_string(e) + ")"; }

class CorruptionBattery : public testing::TestWithParam<Row> {
protected:
	static void SetUpTestSuite()
	{
		image_ = new TestImage(rich_description());
		contents_ = new std::map<std::pair<std::string, std::string>, std::vector<uint8_t>>(rich_contents());
		std::ifstream in(image_->path(), std::ios::binary);
		pristine_ = new std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}
	static void TearDownTestSuite()
	{
		delete pristine_;
		delete contents_;
		delete image_;
	}

	static TestImage *image_;
	static std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> *contents_;
	static std::vector<char> *pristine_;
};

TestImage *CorruptionBattery::image_;
std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> *CorruptionBattery::contents_;
std::vector<char> *CorruptionBattery::pristine_;

// Reads a whole stream 4096 bytes at a time as korvel does: the bytes placed before the first
// read that returns no more, and that read's result and errno.
struct ReadOutcome {
	std::vector<uint8_t> got;
	int64_t last;
	int err;
};

ReadOutcome read_stream(ntfs_attr *na)
{
	ReadOutcome o{{}, 0, 0};
	std::vector<uint8_t> buf(4096);
	for (;;) {
		errno = 0;
		o.last = ntfs_attr_pread(na, static_cast<int64_t>(o.got.size()), 4096, buf.data());
		o.err = errno;
		if (o.last <= 0)
			return o;
		o.got.insert(o.got.end(), buf.begin(), buf.begin() + o.last);
	}
}

std::vector<ntfschar> u16(const std::string &s)
{
	std::u16string w = ntfsbuild::utf8_to_utf16(s);
	return std::vector<ntfschar>(w.begin(), w.end());
}

ntfs_attr *open_stream(ntfs_inode *ni, const std::string &name)
{
	if (name.empty())
		return ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	std::vector<ntfschar> n = u16(name);
	return ntfs_attr_open(ni, AT_DATA, n.data(), static_cast<uint32_t>(n.size()));
}

bool logged(const TestLog &log, const char *message)
{
	for (const TestLog::record &r : log.records)
		if (r.text.find(message) != std::string::npos)
			return true;
	return false;
}

std::string last_records(const TestLog &log)
{
	std::string s;
	size_t from = log.records.size() > 6 ? log.records.size() - 6 : 0;
	for (size_t i = from; i < log.records.size(); i++)
		s += "  [" + log.records[i].function + "] " + log.records[i].text;
	return s;
}

TEST_P(CorruptionBattery, DamageShowsWhereExpectedAndNothingElseChanges)
{
	const Row &row = GetParam();
	std::string path = unique_test_file_name(".img");
	{
		std::ofstream out(path, std::ios::binary);
		out.write(pristine_->data(), static_cast<std::streamsize>(pristine_->size()));
	}
	struct Remove {
		std::string p;
		~Remove() { remove(p.c_str()); }
	} remover{path};
	Damage d{image_->built, path};
	std::string victim = row.file;
	if (row.victim) {
		ASSERT_NO_THROW(victim = row.victim(d));
	}
	ASSERT_NO_THROW(row.damage(d));
	std::string md5_before = file_md5(path);

	TestLog log;
	errno = 0;
	VolumePtr vol = mount_image(path);
	int mount_err = errno;
	if (row.stage == Stage::Mount) {
		EXPECT_FALSE(vol) << "the mount succeeded";
		EXPECT_EQ(mount_err, row.err) << errtext(mount_err);
		EXPECT_TRUE(logged(log, row.message)) << "no \"" << row.message << "\" in\n" << last_records(log);
		EXPECT_EQ(file_md5(path), md5_before);
		return;
	}
	ASSERT_TRUE(vol) << errtext(mount_err) << "\n" << last_records(log);

	if (!victim.empty()) {
		SCOPED_TRACE(victim);
		size_t mark = log.records.size();
		errno = 0;
		ntfs_inode *ni = ntfs_pathname_to_inode(vol.get(), nullptr, victim.c_str());
		int path_err = errno;
		std::unique_ptr<ntfs_inode, int (*)(ntfs_inode *)> hold(ni, ntfs_inode_close);
		if (row.stage == Stage::Path) {
			EXPECT_FALSE(ni) << "the path resolved";
			EXPECT_EQ(path_err, row.err) << errtext(path_err);
		} else {
			ASSERT_TRUE(ni) << errtext(path_err) << "\n" << last_records(log);
			errno = 0;
			ntfs_attr *na = open_stream(ni, row.stream);
			int open_err = errno;
			std::unique_ptr<ntfs_attr, void (*)(ntfs_attr *)> hold_na(na, ntfs_attr_release);
			if (row.stage == Stage::Open) {
				EXPECT_FALSE(na) << "the stream opened";
				EXPECT_EQ(open_err, row.err) << errtext(open_err);
			} else {
				ASSERT_TRUE(na) << errtext(open_err) << "\n" << last_records(log);
				ReadOutcome o = read_stream(na);
				const std::vector<uint8_t> &want = contents_->at({victim, row.stream});
				if (row.stage == Stage::Read) {
					EXPECT_EQ(static_cast<int64_t>(o.got.size()), row.partial);
					EXPECT_EQ(o.last, -1);
					EXPECT_EQ(o.err, row.err) << errtext(o.err);
				} else {
					EXPECT_EQ(o.got.size(), want.size()) << "read stopped with " << errtext(o.err);
				}
				size_t n = std::min(o.got.size(), want.size());
				EXPECT_TRUE(std::equal(o.got.begin(), o.got.begin() + static_cast<ptrdiff_t>(n), want.begin()))
				        << "the bytes read differ from the stream";
			}
		}
		if (row.stage != Stage::None && row.stage != Stage::Journal) {
			bool found = false;
			for (size_t i = mark; i < log.records.size(); i++)
				found = found || log.records[i].text.find(row.message) != std::string::npos;
			EXPECT_TRUE(found) << "no \"" << row.message << "\" in\n" << last_records(log);
		}
	}
	if (row.stage == Stage::Journal) {
		errno = 0;
		EXPECT_EQ(ntfs_volume_check_logfile(vol.get()), -1);
		EXPECT_EQ(errno, row.err) << errtext(errno);
		EXPECT_TRUE(logged(log, row.message)) << "no \"" << row.message << "\" in\n" << last_records(log);
	}

	// Everything the mutation did not touch, byte for byte.
	std::set<std::string> by_record(row.by_record.begin(), row.by_record.end());
	for (const ntfsbuild::ManifestEntry &e : image_->built.manifest) {
		if (e.path == victim)
			continue;
		SCOPED_TRACE(e.path + ":" + e.stream);
		ntfs_inode *ni = by_record.count(e.path) ? ntfs_inode_open(vol.get(), e.record)
		                                         : ntfs_pathname_to_inode(vol.get(), nullptr, e.path.c_str());
		ASSERT_TRUE(ni) << errtext(errno) << "\n" << last_records(log);
		std::unique_ptr<ntfs_inode, int (*)(ntfs_inode *)> hold(ni, ntfs_inode_close);
		ntfs_attr *na = open_stream(ni, e.stream);
		ASSERT_TRUE(na) << errtext(errno);
		std::unique_ptr<ntfs_attr, void (*)(ntfs_attr *)> hold_na(na, ntfs_attr_release);
		ReadOutcome o = read_stream(na);
		EXPECT_EQ(o.last, 0) << errtext(o.err);
		EXPECT_EQ(ntfsbuild::md5_hex(o.got.data(), o.got.size()), e.md5);
	}
	vol.reset();
	EXPECT_EQ(file_md5(path), md5_before) << "the image changed";
}

// --- the rows --------------------------------------------------------------------------------

const char *const README = "/docs/readme.txt";
const char *const FRAG = "/docs/frag.bin";
const char *const COMP = "/docs/comp.bin";
const char *const LISTED = "/docs/listed.bin";
const char *const NAMED = "/docs/named.txt";
constexpr uint32_t DATA = 0x80;
const char *const FILE_CORRUPT = "ntfs_file_record_read(): file is corrupt.";
const char *const ATTR_FIND = "ntfs_attr_find(): File is corrupt. Run chkdsk.";

// Files below /docs, for rows that break its index.
const std::vector<const char *> DOCS_FILES = {README, FRAG, COMP, "/docs/sparse.bin", "/docs/init.bin",
                                              LISTED, NAMED, "/docs/k1", "/docs/k2", "/docs/k3",
                                              "/docs/k4", "/docs/k5", "/docs/k6"};

const Row BOOT_ROWS[] = {
	{"BootBytesPerSector", "", "", [](const Damage &d) { d.le(0x0B, 0x300, 2); },
	 Stage::Mount, EINVAL, "cluster_size is not a power of 2"},
	{"BootSectorsPerCluster", "", "", [](const Damage &d) { d.le(0x0D, 3, 1); },
	 Stage::Mount, EINVAL, "Checking sectors per cluster... "},
	{"BootOemId", "", "", [](const Damage &d) { d.bytes(3, bytes_of("NTFX    ")); },
	 Stage::Mount, EINVAL, "Checking OEMid... "},
	{"BootMftLcnPastTheVolume", "", "", [](const Damage &d) { d.le(0x30, 1u << 30, 8); },
	 Stage::Mount, EINVAL, "($Mft LCN or $MftMirr LCN is greater than the number of clusters!)"},
	{"BootTotalSectorsZero", "", "", [](const Damage &d) { d.le(0x28, 0, 8); },
	 Stage::Mount, EINVAL, "greater than the number of clusters"},
	{"BootClustersPerMftRecordZero", "", "", [](const Damage &d) { d.le(0x40, 0, 1); },
	 Stage::Mount, EINVAL, "Checking clusters per mft record... "},
	{"BootEndMarkerOnlyWarns", "", "", [](const Damage &d) { d.le(0x1FE, 0, 2); },
	 Stage::None, 0, ""},
};

const Row RECORD_ROWS[] = {
	{"RecordMagic", README, "", [](const Damage &d) { d.bytes(d.rec(README), bytes_of("FILX")); },
	 Stage::Path, EIO, FILE_CORRUPT},
	// An update sequence that cannot be applied leaves the sector ends unrestored, holding the
	// sequence number instead of the record's bytes: the record is refused as a torn one is.
	{"RecordUsaOffsetOddIsRefused", README, "", [](const Damage &d) { d.le(d.rec(README) + 4, 0x31, 2); },
	 Stage::Path, EIO, FILE_CORRUPT},
	{"RecordUsaOffsetPastTheSector", README, "", [](const Damage &d) { d.le(d.rec(README) + 4, 0x1FC, 2); },
	 Stage::Path, EIO, FILE_CORRUPT},
	{"RecordUsaCountIsRefused", README, "", [](const Damage &d) { d.le(d.rec(README) + 6, 4, 2); },
	 Stage::Path, EIO, FILE_CORRUPT},
	{"RecordTornSector", README, "", [](const Damage &d) { ntfsbuild::tear_sector(d.path, d.rec(README), 1); },
	 Stage::Path, EIO, FILE_CORRUPT},
	{"RecordFirstAttributePastTheRecord", README, "", [](const Damage &d) { d.le(d.rec(README) + 0x14, 0x3FE, 2); },
	 Stage::Path, EIO, FILE_CORRUPT},
	// The record is read at the volume's record size whatever its header says.
	{"RecordBytesInUseBeyondTheRecord", README, "", [](const Damage &d) { d.le(d.rec(README) + 0x18, 0x408, 4); },
	 Stage::None, 0, ""},
	{"RecordBytesAllocatedBeyondTheRecord", README, "", [](const Damage &d) { d.le(d.rec(README) + 0x1C, 0x10000, 4); },
	 Stage::None, 0, ""},
	{"RecordBaseReferenceToItself", README, "",
	 [](const Damage &d) { d.le(d.rec(README) + 0x20, MK_MREF(d.b.file(README).record, d.b.file(README).seq), 8); },
	 Stage::None, 0, ""},
};

const Row ATTRIBUTE_ROWS[] = {
	{"AttrLengthZero", FRAG, "", [](const Damage &d) { d.le(d.attr(FRAG, DATA) + 4, 0, 4); },
	 Stage::Path, EIO, ATTR_FIND},
	// The damaged length of the attribute found is never stepped over.
	{"AttrLengthUnaligned", FRAG, "", [](const Damage &d) { d.le(d.attr(FRAG, DATA) + 4, d.b.attr(FRAG, DATA).length + 4, 4); },
	 Stage::None, 0, ""},
	{"AttrLengthOverrunning", FRAG, "", [](const Damage &d) { d.le(d.attr(FRAG, DATA) + 4, 0x7F8, 4); },
	 Stage::Path, EIO, ATTR_FIND},
	{"AttrNameOverrunning", NAMED, "Zone.Identifier", [](const Damage &d) { d.le(d.attr(NAMED, DATA, "Zone.Identifier") + 9, 200, 1); },
	 Stage::Open, EIO, ATTR_FIND},
	// Values and mapping pairs are checked by the readers that use them.
	{"AttrValueOverrunning", README, "", [](const Damage &d) { d.le(d.attr(README, DATA) + 0x10, 0x10000, 4); },
	 Stage::Read, EIO, "", 0},
	{"AttrMappingPairsPastTheRecord", FRAG, "", [](const Damage &d) { d.le(d.attr(FRAG, DATA) + 0x20, 0x400, 2); },
	 Stage::Read, EIO, "Corrupt attribute.", 0},
	{"AttrLowestVcnAboveHighest", LISTED, "",
	 [](const Damage &d) {
		 // The second extent's record: lowest VCN past its own highest.
		 const ntfsbuild::AttrLocation *ext = nullptr;
		 for (const ntfsbuild::AttrLocation &a : d.b.attrs)
			 if (a.record != d.b.file(LISTED).record && a.type == DATA && a.lowest_vcn > 0 &&
			     (!ext || a.lowest_vcn < ext->lowest_vcn))
				 for (uint64_t r : d.b.file(LISTED).extent_records)
					 if (r == a.record)
						 ext = &a;
		 if (!ext)
			 throw std::runtime_error("no second extent");
		 std::vector<uint8_t> v = d.read(ext->offset + 0x18, 8);
		 int64_t highest;
		 memcpy(&highest, v.data(), 8);
		 d.le(ext->offset + 0x10, static_cast<uint64_t>(highest + 2), 8);
	 },
	 Stage::Read, EIO, "Corrupt mapping pairs array in non-resident attribute.", 4 * CLUSTER},
	{"AttrInitializedAboveDataSize", FRAG, "", [](const Damage &d) { d.le(d.attr(FRAG, DATA) + 0x38, 80000, 8); },
	 Stage::None, 0, ""},
	{"AttrCompressionUnitEight", COMP, "", [](const Damage &d) { d.le(d.attr(COMP, DATA) + 0x22, 8, 1); },
	 Stage::Open, EIO, "has corrupt sizes or geometry"},
	{"AttrCompressionUnitOnPlainData", FRAG, "", [](const Damage &d) { d.le(d.attr(FRAG, DATA) + 0x22, 4, 1); },
	 Stage::None, 0, ""},
};

const Row RUN_ROWS[] = {
	{"RunLengthNibbleZero", FRAG, "", [](const Damage &d) { d.mapping_pairs(FRAG, {0x20, 0x10, 0x00, 0x00}); },
	 Stage::Read, EIO, "Invalid length in mapping pairs array."},
	{"RunLengthNibbleNine", FRAG, "", [](const Damage &d) {
		 d.mapping_pairs(FRAG, {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x00}); },
	 Stage::Read, EIO, "Corrupt mapping pairs array in non-resident attribute."},
	{"RunLengthZero", FRAG, "", [](const Damage &d) { d.mapping_pairs(FRAG, {0x21, 0x00, 0x20, 0x00}); },
	 Stage::Read, EIO, "Corrupt mapping pairs array in non-resident attribute."},
	{"RunLengthTwoToThe63", FRAG, "", [](const Damage &d) {
		 d.mapping_pairs(FRAG, {0x18, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x20, 0x00}); },
	 Stage::Read, EIO, "Invalid length in mapping pairs array."},
	{"RunLcnOverflow", FRAG, "", [](const Damage &d) {
		 d.mapping_pairs(FRAG, {0x81, 0x02, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
		                        0x21, 0x08, 0x00, 0x01, 0x00}); },
	 Stage::Read, EIO, "Corrupt attribute."},
	{"RunLcnUnderflow", FRAG, "", [](const Damage &d) { d.mapping_pairs(FRAG, {0x11, 0x0A, 0xFB, 0x00}); },
	 Stage::Read, EIO, "Invalid LCN < -1 in mapping pairs array."},
	{"RunMissingTerminator", FRAG, "",
	 [](const Damage &d) {
		 const ntfsbuild::AttrLocation &a = d.b.attr(FRAG, DATA);
		 std::vector<uint8_t> rec = d.read(a.offset, a.length);
		 uint16_t mp;
		 memcpy(&mp, &rec[0x20], 2);
		 std::vector<uint8_t> v;
		 while (v.size() < a.length - mp)
			 v.insert(v.end(), {0x11, 0x01, 0x01});
		 v.resize(a.length - mp);
		 d.bytes(a.offset + mp, v);
	 },
	 Stage::Read, EIO, "Corrupt attribute."},
};

const Row LIST_ROWS[] = {
	{"ListEntryLengthZero", LISTED, "", [](const Damage &d) { d.le(d.list_entry(1) + 4, 0, 2); },
	 Stage::Path, EIO, "Inode is corrupt."},
	{"ListEntryNamesItsOwnRecord", LISTED, "",
	 [](const Damage &d) { d.le(d.later_data_entry() + 0x10, MK_MREF(d.b.file(LISTED).record, d.b.file(LISTED).seq), 8); },
	 Stage::Read, EIO, "Inode is corrupt.", 4 * CLUSTER},
	{"ListEntryNamesAnotherFilesRecord", LISTED, "",
	 [](const Damage &d) { d.le(d.later_data_entry() + 0x10, MK_MREF(d.b.file(README).record, d.b.file(README).seq), 8); },
	 Stage::Read, EIO, "Inode is corrupt.", 4 * CLUSTER},
	{"ListEntryWrongSequenceNumber", LISTED, "",
	 [](const Damage &d) {
		 uint64_t e = d.later_data_entry() + 0x16;
		 std::vector<uint8_t> v = d.read(e, 2);
		 d.le(e, static_cast<uint16_t>(v[0] + 1) | (v[1] << 8), 2);
	 },
	 Stage::Read, EIO, "Failed to open extent inode", 4 * CLUSTER},
	{"ExtentRecordNamesAnotherBase", LISTED, "",
	 [](const Damage &d) {
		 uint64_t ext = d.b.record_offset(d.b.file(LISTED).extent_records.at(0));
		 d.le(ext + 0x20, MK_MREF(d.b.file(README).record, d.b.file(README).seq), 8);
	 },
	 Stage::Read, EIO, "Inode is corrupt.", 4 * CLUSTER},
};

// Index damage in /docs: the name the damaged entry holds (or leads to) no longer resolves; the
// other files of /docs still open by record number.
std::string first_entry_of_block0(const Damage &d) { return d.entry_path(d.index_block(0), 0); }

void first_entry_of_block0_le(const Damage &d, uint32_t at, uint64_t value, unsigned width)
{
	uint64_t b = d.index_block(0);
	d.protected_le(b, 4096, d.index_entry(b, 0) + at, value, width);
}

// The child VCN field of entry n of index block b, and the VCN it holds.
uint32_t child_field(const Damage &d, uint64_t b, int n, uint64_t *vcn)
{
	uint32_t e = d.index_entry(b, n);
	std::vector<uint8_t> v = d.read(b + e + 8, 2);
	uint32_t at = e + static_cast<uint16_t>(v[0] | (v[1] << 8)) - 8;
	std::vector<uint8_t> c = d.read(b + at, 8);
	memcpy(vcn, c.data(), 8);
	return at;
}

// A name below the first entry of the first index node that has children.
std::string below_first_node(const Damage &d)
{
	uint64_t b = d.index_block(d.index_node_with_children()), vcn;
	child_field(d, b, 0, &vcn);
	return d.entry_path(d.index_block(vcn * CLUSTER / 4096), 0);
}

void first_node_child(const Damage &d, bool own)
{
	uint64_t b = d.index_block(d.index_node_with_children()), vcn;
	uint32_t at = child_field(d, b, 0, &vcn);
	std::vector<uint8_t> own_vcn = d.read(b + 0x10, 8);
	uint64_t v = 1000;
	if (own)
		memcpy(&v, own_vcn.data(), 8);
	d.protected_le(b, 4096, at, v, 8);
}

const Row INDEX_ROWS[] = {
	{"IndexEntryPastTheBlock", "", "", [](const Damage &d) { first_entry_of_block0_le(d, 8, 0x2000, 2); },
	 Stage::Path, ENOENT, "Index entry out of bounds in directory inode 0x18.", 0, DOCS_FILES, first_entry_of_block0},
	{"IndexEntryLengthZero", "", "", [](const Damage &d) { first_entry_of_block0_le(d, 8, 0, 2); },
	 Stage::Path, ENOENT, "Index entry out of bounds in directory inode 0x18.", 0, DOCS_FILES, first_entry_of_block0},
	{"IndexKeyOverrunning", "", "", [](const Damage &d) { first_entry_of_block0_le(d, 10, 0x400, 2); },
	 Stage::Path, ENOENT, "Index entry out of bounds in directory inode 0x18.", 0, DOCS_FILES, first_entry_of_block0},
	{"IndexNameOverrunning", "", "", [](const Damage &d) { first_entry_of_block0_le(d, 0x10 + 0x40, 0xF0, 1); },
	 Stage::Path, ENOENT, "Index entry out of bounds in directory inode 0x18.", 0, DOCS_FILES, first_entry_of_block0},
	{"IndexChildVcnOutOfRange", "", "", [](const Damage &d) { first_node_child(d, false); },
	 Stage::Path, ENOENT, "Failed to read vcn 0x3e8", 0, DOCS_FILES, below_first_node},
	{"IndexChildVcnIsItsOwnBlock", "", "", [](const Damage &d) { first_node_child(d, true); },
	 Stage::Path, ENOENT, "is its own descendant.", 0, DOCS_FILES, below_first_node},
};

// LZNT1 damage in the second compression unit of /docs/comp.bin: the first unit still reads.
const Row LZNT1_ROWS[] = {
	{"Lznt1SubBlockPastTheInput", COMP, "",
	 [](const Damage &d) {
		 uint64_t u = d.unit(1);
		 std::vector<uint8_t> s = d.read(u, 8 * CLUSTER);
		 uint32_t pos = 0, last = 0;
		 while (pos + 2 <= s.size()) {
			 uint16_t h = static_cast<uint16_t>(s[pos] | (s[pos + 1] << 8));
			 if (!h)
				 break;
			 last = pos;
			 pos += (h & 0xFFF) + 3;
		 }
		 d.le(u + last, 0xBFFF, 2);
	 },
	 Stage::Read, EOVERFLOW, "Failed. Returning -EOVERFLOW.", UNIT},
	{"Lznt1BackReferenceBeforeTheSubBlock", COMP, "",
	 [](const Damage &d) { d.le(d.unit(1) + 2, 0x01, 1); },
	 Stage::Read, EOVERFLOW, "Failed. Returning -EOVERFLOW.", UNIT},
	{"Lznt1MoreThan4096BytesOut", COMP, "",
	 // One literal, then a match of offset 1 and length 4098 at position 1.
	 [](const Damage &d) { d.bytes(d.unit(1), {0x05, 0xB0, 0x02, 'a', 0xFF, 0x0F, 0x00, 0x00}); },
	 Stage::Read, EOVERFLOW, "Failed. Returning -EOVERFLOW.", UNIT},
};

// The journal: both restart pages damaged alike (a read-only mount never reads them).
void both_restart_pages(const Damage &d, uint32_t at, uint64_t value, unsigned width)
{
	const std::vector<Run> &runs = d.b.file("/$LogFile").runs.at("");
	uint64_t start = d.b.cluster_offset(runs.at(0).lcn);
	d.protected_le(start, 4096, at, value, width);
	d.protected_le(start + 4096, 4096, at, value, width);
}

const Row JOURNAL_ROWS[] = {
	{"JournalSystemPageSize", "", "", [](const Damage &d) { both_restart_pages(d, 0x10, 3000, 4); },
	 Stage::Journal, EOPNOTSUPP, "$LogFile uses unsupported page size."},
	{"JournalLogPageSize", "", "", [](const Damage &d) { both_restart_pages(d, 0x14, 100, 4); },
	 Stage::Journal, EOPNOTSUPP, "$LogFile uses unsupported page size."},
	{"JournalRestartAreaOffsetUnaligned", "", "", [](const Damage &d) { both_restart_pages(d, 0x18, 0x31, 2); },
	 Stage::Journal, EOPNOTSUPP, "$LogFile restart page specifies inconsistent restart area offset."},
	{"JournalRestartAreaOffsetPastThePage", "", "", [](const Damage &d) { both_restart_pages(d, 0x18, 0xFF8, 2); },
	 Stage::Journal, EOPNOTSUPP, "$LogFile restart area specifies inconsistent file offset."},
	{"JournalClientArrayOffsetPastThePage", "", "", [](const Damage &d) {
		 std::vector<uint8_t> h = d.read(d.b.cluster_offset(d.b.file("/$LogFile").runs.at("").at(0).lcn) + 0x18, 2);
		 both_restart_pages(d, (h[0] | (h[1] << 8)) + 0x16, 0x1000, 2); },
	 Stage::Journal, EOPNOTSUPP, "$LogFile restart area specifies inconsistent client array offset."},
};

std::string row_name(const testing::TestParamInfo<Row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Boot, CorruptionBattery, testing::ValuesIn(BOOT_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(Record, CorruptionBattery, testing::ValuesIn(RECORD_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(Attribute, CorruptionBattery, testing::ValuesIn(ATTRIBUTE_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(Run, CorruptionBattery, testing::ValuesIn(RUN_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(List, CorruptionBattery, testing::ValuesIn(LIST_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(Index, CorruptionBattery, testing::ValuesIn(INDEX_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(Lznt1, CorruptionBattery, testing::ValuesIn(LZNT1_ROWS), row_name);
INSTANTIATE_TEST_SUITE_P(Journal, CorruptionBattery, testing::ValuesIn(JOURNAL_ROWS), row_name);

}  // namespace
