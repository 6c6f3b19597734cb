// korvel-tree's salvage run in process over the memory test device: unreadable sectors inside a
// file's data, an index block and $MFT (the rest of the tree back, the ranges reported, a later
// run with the bad map as its skip map touching none of them), and the last pass that gets a
// sector back before the file is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include "salvage_main.h"
#include "image_state.h"
#include "volume_fixture.h"

namespace fs = std::filesystem;

namespace {

namespace nb = ntfsbuild;

nb::Volume volume()
{
	nb::Volume v;
	v.geom.volume_size = 16u << 20;
	nb::File d;
	d.path = "/d";
	d.directory = true;
	d.index_node_entries = 4;
	v.files.push_back(d);
	for (int i = 0; i < 30; i++) {
		nb::File f;
		f.path = "/d/f" + std::to_string(100 + i);
		nb::Stream s;
		s.size = 2000 + 100 * i;
		s.gen = nb::fill_generator(nb::Fill::Text, i + 1);
		f.streams.push_back(s);
		v.files.push_back(f);
	}
	nb::File big;
	big.path = "/big.bin";
	nb::Stream s;
	s.size = 256 * 1024;
	s.gen = nb::fill_generator(nb::Fill::Random, 3);
	big.streams.push_back(s);
	v.files.push_back(big);
	nb::File comp;
	comp.path = "/comp.txt";
	nb::Stream c;
	c.size = 200 * 1024;
	c.gen = nb::fill_generator(nb::Fill::Text, 4);
	c.compressed = true;
	comp.streams.push_back(c);
	v.files.push_back(comp);
	return v;
}

struct SalvageRun {
	int status = -1;
	copy_totals totals;
	std::string out, report, stderr_text;
	std::vector<salvage_range> unreadable;
	salvage_read_stats stats;
};

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// main's road with --salvage (and the options given) over the test device: mount, tree, merge,
// copy of everything, summary.
void salvage_copy(TestDevice &td, salvage_options opt, SalvageRun &r)
{
	opt.salvage = true;
	r.out = unique_test_file_name(".out");
	fs::remove_all(r.out);
	std::string rep = r.out + ".report";
	FILE *report = fopen(rep.c_str(), "w");
	ASSERT_NE(report, nullptr);
	salvage_run sr(opt);
	ntfs_volume *vol = salvage_run_mount(sr, td.dev(), "testdev");
	ASSERT_NE(vol, nullptr) << sr.rep.failure;
	{
		tree t;
		tree_init(t, vol);
		ASSERT_TRUE(tree_read_mft(t));
		tree_read_indexes(t);
		salvage_run_before_merge(sr, t, vol, false);
		tree_merge(t);
		copy_options o;
		o.dest = r.out;
		o.report = report;
		r.status = tree_copy(t, -1, tree_select_options{}, o, r.totals);
		salvage_run_finish(sr, r.totals, true);
		r.unreadable = sr.sd->unreadable();
		r.stats = sr.sd->stats();
	}
	ntfs_device_umount(vol);
	fclose(report);
	r.report = slurp(rep);
	fs::remove(rep);
}

std::string md5_of(const std::string &path)
{
	std::vector<uint8_t> b = file_bytes(path);
	return nb::md5_hex(b.data(), b.size());
}

void expect_manifest(const nb::Built &b, const SalvageRun &r, const std::set<std::string> &skip)
{
	for (const nb::ManifestEntry &e : b.manifest) {
		if (e.stream.empty() && e.path.rfind("/$", 0) && !skip.count(e.path)) {
			EXPECT_EQ(md5_of(r.out + e.path), e.md5) << e.path;
		}
	}
}

TEST(SalvageTree, UnreadableSectorsTheRestComesBackRangesReportedSkipMapReadsNoneAgain)
{
	TestImage img(volume());
	const nb::Built &b = img.built;
	const nb::Run &big = b.file("/big.bin").runs.at("")[0];
	const int64_t in_data = static_cast<int64_t>(b.cluster_offset(big.lcn)) + 10 * 4096 + 1024;
	const nb::Run &comp = b.file("/comp.txt").runs.at("")[0];
	const int64_t in_comp = static_cast<int64_t>(b.cluster_offset(comp.lcn)) + 512;
	const int64_t in_index = static_cast<int64_t>(b.cluster_offset(b.file("/d").index_runs[0].lcn)) + 1024;
	const uint64_t lost = b.file("/d/f117").record;
	const int64_t in_mft = static_cast<int64_t>(b.record_offset(lost)) + 512;
	struct Row {
		const char *name;
		int64_t offset, length;
		std::set<std::string> not_whole;  // files kept with zeros (or lost)
	} rows[] = {
		{"inside a file's data", in_data, 1024, {"/big.bin"}},
		{"inside a compressed file's data", in_comp, 512, {"/comp.txt"}},
		{"inside an index block", in_index, 512, {}},
		{"inside $MFT", in_mft, 512, {"/d/f117"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		TestDevice td(image_bytes(img.path()));
		td.faults.unreadable = {{row.offset, row.length}};
		SalvageRun r;
		salvage_copy(td, salvage_options{}, r);
		EXPECT_EQ(r.unreadable, (std::vector<salvage_range>{{row.offset, row.length}}));
		// The read the sectors were in and its retry, then each sector alone and on the last pass.
		EXPECT_LE(td.faults.unreadable[0].touched, 2 + 2 * row.length / 512);
		EXPECT_EQ(r.stats.max_attempts, SALVAGE_MAX_ATTEMPTS);
		expect_manifest(b, r, row.not_whole);
		EXPECT_EQ(r.status, row.not_whole.empty() ? 0 : 1) << r.report;
		if (row.offset == in_data) {
			// Zeros exactly there; the report has the file's bytes and the device offset.
			std::vector<uint8_t> want = nb::generate(nb::fill_generator(nb::Fill::Random, 3), 256 * 1024);
			std::fill(want.begin() + 10 * 4096 + 1024, want.begin() + 10 * 4096 + 2048, 0);
			EXPECT_EQ(file_bytes(r.out + "/big.bin"), want);
			EXPECT_NE(r.report.find("[41984,43008," + std::to_string(in_data) + "]"), std::string::npos)
				<< r.report;
			EXPECT_EQ(r.totals.partial, 1u);
		}
		if (row.offset == in_comp) {
			// A compression unit is lost whole: its bytes all come from the block.
			EXPECT_NE(r.report.find("\"path\":\"/comp.txt\""), std::string::npos) << r.report;
			EXPECT_NE(r.report.find("[0,65536]"), std::string::npos) << r.report;
		}
		if (row.offset == in_mft) {
			EXPECT_FALSE(fs::exists(r.out + "/d/f117")) << "a record with a zeroed sector is no file";
		}

		// The bad map of this run as the skip map of the next: nothing there is read again.
		std::string map = unique_test_file_name(".map");
		ASSERT_EQ(salvage_map_write(map, r.unreadable), 0);
		int64_t touched = td.faults.unreadable[0].touched;
		salvage_options skip;
		skip.skip_map = map;
		SalvageRun again;
		salvage_copy(td, skip, again);
		EXPECT_EQ(td.faults.unreadable[0].touched, touched);
		EXPECT_EQ(again.stats.failed_reads, 0);
		EXPECT_EQ(again.unreadable, r.unreadable);
		expect_manifest(b, again, row.not_whole);
		fs::remove(map);
		fs::remove_all(r.out);
		fs::remove_all(again.out);
	}
}

TEST(SalvageTree, ASectorTheLastPassGetsBackLeavesTheFileWhole)
{
	TestImage img(volume());
	const nb::Built &b = img.built;
	const nb::Run &big = b.file("/big.bin").runs.at("")[0];
	TestDevice td(image_bytes(img.path()));
	// Fails the read, its retry and the sector read; reads again on the last pass.
	td.faults.unreadable = {{static_cast<int64_t>(b.cluster_offset(big.lcn)) + 4096, 512, 3}};
	SalvageRun r;
	salvage_copy(td, salvage_options{}, r);
	EXPECT_EQ(r.status, 0) << r.report;
	EXPECT_TRUE(r.unreadable.empty());
	EXPECT_EQ(r.stats.recovered_sectors, 1);
	EXPECT_EQ(r.totals.partial, 0u);
	EXPECT_EQ(r.totals.files, 32u);
	expect_manifest(b, r, {});
	fs::remove_all(r.out);
}

}  // namespace
