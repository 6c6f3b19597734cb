// korvel-tree's merged tree and copy, in process: damaged indexes, lost directories and
// unreadable ranges, each against the builder's manifest.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "copy.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/dir.h"
#include "ntfs/mft.h"
#include "ntfs/volume.h"
#include "tree.h"
#include "volume_fixture.h"

namespace fs = std::filesystem;

namespace {

ntfsbuild::File text_file(const std::string &path, const std::string &text)
{
	ntfsbuild::File f;
	f.path = path;
	ntfsbuild::Stream s;
	s.data.assign(text.begin(), text.end());
	f.streams.push_back(s);
	return f;
}

ntfsbuild::File dir(const std::string &path, uint32_t node_entries = 0)
{
	ntfsbuild::File f;
	f.path = path;
	f.directory = true;
	f.index_node_entries = node_entries;
	return f;
}

// /d holds 60 files over several index blocks; /p/q/x is two levels down.
ntfsbuild::Volume damage_volume()
{
	ntfsbuild::Volume v;
	v.files.push_back(dir("/d", 5));
	for (int i = 0; i < 60; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/d/f%03d", i);
		v.files.push_back(text_file(name, std::string("contents of ") + name));
	}
	v.files.push_back(dir("/p"));
	v.files.push_back(dir("/p/q"));
	v.files.push_back(text_file("/p/q/x", "deep"));
	ntfsbuild::File big;
	big.path = "/big.bin";
	ntfsbuild::Stream s;
	s.size = 256 * 1024;
	s.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 3);
	big.streams.push_back(s);
	v.files.push_back(big);
	return v;
}

struct TreeRun {
	tree t;
	copy_totals totals;
	int status = -1;
	std::string out;
	std::string report;
};

// Builds the merged tree of vol and copies it all into a fresh folder.
void run_copy(ntfs_volume *vol, TreeRun &r)
{
	tree_init(r.t, vol);
	ASSERT_TRUE(tree_read_mft(r.t));
	tree_read_indexes(r.t);
	tree_merge(r.t);
	r.out = unique_test_file_name(".out");
	fs::remove_all(r.out);
	std::string rep = r.out + ".report";
	FILE *report = fopen(rep.c_str(), "w");
	ASSERT_NE(report, nullptr);
	copy_options o;
	o.dest = r.out;
	o.report = report;
	r.status = tree_copy(r.t, -1, tree_select_options{}, o, r.totals);
	fclose(report);
	r.report.clear();
	{
		std::ifstream in(rep);
		std::stringstream ss;
		ss << in.rdbuf();
		r.report = ss.str();
	}
	fs::remove(rep);
}

std::string md5_of(const std::string &path)
{
	std::vector<uint8_t> b = file_bytes(path);
	return ntfsbuild::md5_hex(b.data(), b.size());
}

// Every unnamed stream of the manifest at its path under out, with its bytes; paths the
// caller moved (orphans) are mapped first.
void expect_manifest(const ntfsbuild::Built &b, const std::string &out,
                     const std::map<std::string, std::string> &moved = {},
                     const std::string &skip = "")
{
	for (const ntfsbuild::ManifestEntry &e : b.manifest) {
		if (!e.stream.empty() || e.path == skip)
			continue;
		std::string path = e.path;
		for (const auto &m : moved)
			if (path.rfind(m.first, 0) == 0)
				path = m.second + path.substr(m.first.size());
		EXPECT_EQ(md5_of(out + path), e.md5) << e.path << " as " << path;
	}
}

uint64_t index_block_offset(const ntfsbuild::Built &b, const std::string &dir, size_t block)
{
	const ntfsbuild::FileLocation &f = b.file(dir);
	EXPECT_FALSE(f.index_runs.empty());
	uint64_t per_cluster = b.geom.cluster_size;
	return b.cluster_offset(f.index_runs[0].lcn) + block * std::max<uint64_t>(per_cluster, 4096);
}

// Finds the index entry of name (UTF-16 in its key) in the image bytes of the block at ofs.
uint64_t entry_offset(const std::string &image, uint64_t ofs, size_t size, const std::string &name)
{
	std::vector<uint8_t> blk = ntfsbuild::read_bytes(image, ofs, size);
	std::u16string u = ntfsbuild::utf8_to_utf16(name);
	std::vector<uint8_t> pat;
	for (char16_t c : u) {
		pat.push_back(static_cast<uint8_t>(c));
		pat.push_back(static_cast<uint8_t>(c >> 8));
	}
	auto it = std::search(blk.begin(), blk.end(), pat.begin(), pat.end());
	if (it == blk.end())
		return 0;
	// The key's name follows the 16-byte entry header and the 0x42-byte $FILE_NAME header.
	return ofs + static_cast<uint64_t>(it - blk.begin()) - 0x42 - 16;
}

}  // namespace

// A zeroed index block, a directory whose index blocks are all gone, an entry naming the wrong
// record: every file still comes back whole, from the records' own names, and the
// disagreements are counted.
TEST(TreeDamagedIndex, EveryFileStillCopied)
{
	enum class damage { zeroed_block, blocks_gone, wrong_record };
	for (damage d : {damage::zeroed_block, damage::blocks_gone, damage::wrong_record}) {
		SCOPED_TRACE(static_cast<int>(d));
		TestImage img(damage_volume());
		const ntfsbuild::Built &b = img.built;
		const ntfsbuild::FileLocation &dl = b.file("/d");
		uint64_t block = b.geom.index_block_size;
		switch (d) {
		case damage::zeroed_block:
			ntfsbuild::patch(img.path(), index_block_offset(b, "/d", 0),
			                 std::vector<uint8_t>(block, 0));
			break;
		case damage::blocks_gone:
			for (const ntfsbuild::Run &run : dl.index_runs)
				ntfsbuild::patch(img.path(), b.cluster_offset(run.lcn),
				                 std::vector<uint8_t>(run.length * b.geom.cluster_size, 0));
			break;
		case damage::wrong_record: {
			uint64_t at = 0;
			uint64_t run_bytes = dl.index_runs[0].length * b.geom.cluster_size;
			for (uint64_t o = 0; !at && o < run_bytes; o += block)
				at = entry_offset(img.path(), b.cluster_offset(dl.index_runs[0].lcn) + o, block,
				                  "f010");
			ASSERT_NE(at, 0u);
			ASSERT_LT(at % 512, 504u);  // the reference is clear of the update sequence words
			ntfsbuild::patch_le(img.path(), at, b.file("/d/f011").record, 6);
			break;
		}
		}
		VolumePtr v = mount_image(img.path());
		ASSERT_TRUE(v) << strerror(errno);
		TreeRun r;
		run_copy(v.get(), r);
		EXPECT_EQ(r.status, 0) << r.report;
		EXPECT_GT(r.t.counts.disagreements, 0u);
		EXPECT_EQ(r.t.counts.orphans, 0u);
		expect_manifest(b, r.out);
		fs::remove_all(r.out);
	}
}

// A directory whose own record is torn while its parent's index still names it: the records
// naming it as their parent hang below it at their own paths, and the lost folder is reported
// (status 1). Torn one level further down as well, nothing names /p/q any more: /p/q/x comes
// back under [orphans]/<q's record>.
TEST(TreeOrphans, LostDirectoryKeepsItsPathOrItsSubtree)
{
	for (bool below_too : {false, true}) {
		SCOPED_TRACE(below_too);
		TestImage img(damage_volume());
		const ntfsbuild::Built &b = img.built;
		uint64_t p = b.file("/p").record, q = b.file("/p/q").record;
		ntfsbuild::tear_sector(img.path(), b.record_offset(p), 1);
		if (below_too)
			ntfsbuild::tear_sector(img.path(), b.record_offset(q), 1);
		VolumePtr v = mount_image(img.path());
		ASSERT_TRUE(v) << strerror(errno);
		TreeRun r;
		run_copy(v.get(), r);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.t.counts.orphans, below_too ? 1u : 0u);
		if (below_too)
			expect_manifest(b, r.out, {{"/p/q/", "/[orphans]/" + std::to_string(q) + "/"}});
		else
			expect_manifest(b, r.out);
		EXPECT_NE(r.report.find("\"path\":\"/p\""), std::string::npos) << r.report;
		EXPECT_TRUE(fs::is_directory(r.out + "/p") || below_too);
		fs::remove_all(r.out);
	}
}

// Unreadable bytes in the middle of a file (through the test device): the file is kept with
// zeros there, the range is in the report, the rest of the tree is whole, the status is 1.
TEST(TreeUnreadable, FileKeptWithZerosAndReported)
{
	TestImage img(damage_volume());
	const ntfsbuild::Built &b = img.built;
	DeviceMount m(file_bytes(img.path()));
	ASSERT_NE(m.vol, nullptr) << strerror(m.err);
	const ntfsbuild::Run &run = b.file("/big.bin").runs.at("")[0];
	int64_t bad = static_cast<int64_t>(b.cluster_offset(run.lcn)) + 10 * 4096;
	m.td.faults.read_bad_begin = bad;
	m.td.faults.read_bad_end = bad + 8192;
	TreeRun r;
	run_copy(m.vol, r);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.totals.partial, 1u);
	expect_manifest(b, r.out, {}, "/big.bin");
	std::vector<uint8_t> want = ntfsbuild::generate(b.manifest.empty() ? ntfsbuild::Generator()
	                                                : ntfsbuild::fill_generator(
	                                                          ntfsbuild::Fill::Random, 3),
	                                                256 * 1024);
	std::fill(want.begin() + 40960, want.begin() + 40960 + 8192, 0);
	EXPECT_EQ(file_bytes(r.out + "/big.bin"), want);
	EXPECT_NE(r.report.find("\"path\":\"/big.bin\""), std::string::npos) << r.report;
	EXPECT_NE(r.report.find("[40960,49152]"), std::string::npos) << r.report;
	fs::remove_all(r.out);
}

// The 48-byte record keeps what fits in 32 bits and the rest beside it: every value fed must
// come back exactly, whichever way it was stored.
TEST(TreeRecordStore, EveryValueComesBackAsFed)
{
	static_assert(sizeof(tree_record) == 48);
	struct Case {
		const char *what;
		bool resident;
		int64_t size, alloc, init, lcn;
		uint16_t flags;
		int names;  // long names
		bool dos_only;
		bool wide;  // expected to need the side table
	};
	const int64_t big = int64_t(1) << 40;
	const Case cases[] = {
	        {"plain", false, 5000, 8192, 5000, 100, 0, 1, false, false},
	        {"resident", true, 41, 48, 41, -1, 0, 1, false, false},
	        {"no data", false, 0, 0, 0, -1, 0, 1, false, false},
	        {"flags", false, 70000, 65536, 70000, 7, ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE, 1,
	         false, false},
	        {"encrypted", false, 10, 4096, 10, 9, ATTR_FLAG_ENCRYPTED, 1, false, false},
	        {"cluster past 32 bits", false, 4096, 4096, 4096, int64_t(1) << 33, 0, 1, false, true},
	        {"allocation past 32 bits of clusters", false, big * 20, big * 20, big * 20, 5, 0, 1,
	         false, true},
	        {"allocation off a cluster", false, 100, 5000, 100, 5, 0, 1, false, true},
	        {"initialized short", false, 9000, 12288, 4096, 5, 0, 1, false, true},
	        {"hostile negatives", false, -5, -1, -3, -7, 0, 1, false, true},
	        {"three names", false, 10, 4096, 10, 11, 0, 3, false, true},
	        {"no name", false, 10, 4096, 10, 11, 0, 0, false, true},
	        {"dos name only", false, 10, 4096, 10, 11, 0, 0, true, false},  // counts as one
	};
	tree t;
	t.cluster_bits = 12;
	uint64_t number = 30;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		tree_parsed_record r;
		r.record = number++;
		r.in_use = true;
		r.seq = 3;
		r.has_data = true;
		r.data_resident = c.resident;
		r.data_size = c.size;
		r.allocated_size = c.alloc;
		r.initialized_size = c.init;
		r.first_lcn = c.lcn;
		r.data_flags = c.flags;
		for (int i = 0; i < c.names; i++)
			r.names.push_back({FILE_root, 0, NAMESPACE_WIN32, {'a', ntfschar('0' + i)}});
		if (c.dos_only)
			r.names.push_back({FILE_root, 0, NAMESPACE_DOS, {'A'}});
		size_t wide_before = t.wide.size();
		tree_feed(t, r);
		tree_record_full f = tree_record_of(t, r.record);
		EXPECT_EQ(f.data_size, c.size);
		EXPECT_EQ(f.allocated_size, c.alloc);
		EXPECT_EQ(f.initialized_size, c.init);
		EXPECT_EQ(f.first_lcn, c.lcn);
		EXPECT_EQ(f.data_flags, c.flags);
		EXPECT_EQ(f.names, c.names + (c.dos_only ? 1 : 0));
		EXPECT_EQ(f.seq, 3);
		EXPECT_EQ(bool(f.bits & TR_RESIDENT), c.resident);
		EXPECT_EQ(t.wide.size() - wide_before, c.wide ? 1u : 0u);
	}
	// An extent carrying the data after its base: the base's name and the extent's sizes both
	// stay; a later base with one name leaves the side table.
	tree_parsed_record base;
	base.record = 100;
	base.in_use = true;
	base.names.push_back({FILE_root, 0, NAMESPACE_POSIX, {'b'}});
	tree_feed(t, base);
	tree_parsed_record ext;
	ext.record = 101;
	ext.in_use = true;
	ext.extent = true;
	ext.base = 100;
	ext.has_data = true;
	ext.data_size = 3;
	ext.allocated_size = 4096;
	ext.initialized_size = 1;
	ext.first_lcn = 50;
	tree_feed(t, ext);
	tree_record_full f = tree_record_of(t, 100);
	EXPECT_EQ(f.names, 1);
	EXPECT_EQ(f.initialized_size, 1);
	EXPECT_EQ(f.first_lcn, 50);
	EXPECT_TRUE(tree_record_of(t, 101).bits & TR_EXTENT);
	// Past the table: nothing, and no cluster.
	EXPECT_EQ(tree_record_of(t, 5000).first_lcn, -1);
}

// A file's $FILE_NAME value offsets zeroed: read over the attribute's own header they gave an
// empty name and a parent made of header fields, and the file went under [orphans]; the values
// are refused and the directory's index entry names the file at its path.
TEST(TreeDamagedRecord, FileNameValueOverItsHeaderLeavesTheIndexName)
{
	TestImage img(damage_volume());
	const ntfsbuild::Built &b = img.built;
	uint64_t rec = b.record_offset(b.file("/big.bin").record);
	std::vector<uint8_t> r = ntfsbuild::read_bytes(img.path(), rec, 512);
	int names = 0;
	for (uint32_t a = r[0x14] | r[0x15] << 8; a + 24 <= r.size() && r[a] != 0xFF;) {
		uint32_t len = r[a + 4] | r[a + 5] << 8;
		if (r[a] == 0x30 && !r[a + 1]) {
			ntfsbuild::patch_le(img.path(), rec + a + 0x14, 0, 2);
			names++;
		}
		ASSERT_GE(len, 24u);
		a += len;
	}
	ASSERT_GT(names, 0);
	VolumePtr v = mount_image(img.path());
	ASSERT_TRUE(v) << strerror(errno);
	TreeRun r2;
	run_copy(v.get(), r2);
	EXPECT_EQ(r2.t.counts.orphans, 0u);
	expect_manifest(b, r2.out);
	fs::remove_all(r2.out);
}
