// Images from the builder read back by an independent reader, The Sleuth Kit (fsstat, fls, icat):
// every stream in the manifest must come back with its bytes, across geometries, on MBR disks,
// and with every kind of data layout the builder writes. Also the parts TSK does not look at
// (directory B-tree order and child pointers, journal pages, raw-access helpers) checked here from
// the raw bytes, and the encoders against hand-written encodings.
#include "imgbuild/ntfsbuild.h"
#include "volume_desc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace ntfsbuild;

namespace {

// The directory lies under the working directory and is made on demand, so no test needs a setup
// step. The same name gives the same path: a loop that passes "index.img" in each round hands the
// builder one path again and again, and no image outlives its round there.
std::string tmp_path(const std::string &name)
{
	std::filesystem::path dir = std::filesystem::current_path() / "imgbuild_tmp";
	std::filesystem::create_directories(dir);
	return (dir / name).string();
}

// Reads w bytes at `at` as a little-endian number: the bytes 34 12 with w = 2 give 0x1234. Every
// access goes through at(), so an offset taken from a malformed structure ends in an exception
// instead of a stray read. A width of 0 gives 0, which decode_runs meets when a run has no LCN
// field.
uint64_t le(const std::vector<uint8_t> &b, size_t at, unsigned w)
{
	uint64_t v = 0;
	// The byte is widened before the shift, since an int could not take a shift of 32 or more. w
	// must not exceed 8.
	for (unsigned i = 0; i < w; i++) v |= (uint64_t)b.at(at + i) << (8 * i);
	return v;
}

// Puts the bytes themselves in the stream, where gen_stream sets a size and a generator. Tests use
// it for contents of a few bytes and for the hand-made zero pattern of the sparse files.
Stream bytes_stream(const std::string &name, const std::vector<uint8_t> &data)
{
	Stream s;
	s.name = name;
	s.data = data;
	return s;
}

// The content follows from fill and seed alone, so a test can make the expected bytes again by
// itself. RawAccess and NumbersAreDecimal do so with generate(fill_generator(...)), and RawAccess
// also counts on a short request giving the start of a longer one.
Stream gen_stream(const std::string &name, uint64_t size, Fill fill, uint64_t seed)
{
	Stream s;
	s.name = name;
	s.size = size;
	s.gen = fill_generator(fill, seed);
	return s;
}

// node_entries limits how many entries go in an index node. The feature volume passes 4 for
// "/tree", so that its 87 names make a tree of at least three levels, which the Index test
// demands; other callers leave it at 0.
File dir(const std::string &path, uint32_t node_entries = 0)
{
	File f;
	f.path = path;
	f.directory = true;
	f.index_node_entries = node_entries;
	return f;
}

// Everything the builder can put in a file, scaled to the cluster size.
Volume feature_volume(Geometry g)
{
	Volume v;
	v.geom = g;
	// Three fragments in two attribute records give $MFT an extent record of its own. The
	// Geometries test asserts both, and the 7-Zip test sets the extents back to 1.
	v.mft_fragments = 3;
	v.mft_extents = 2;
	uint32_t cs = g.cluster_size;
	v.files.push_back(file("/small.txt", {bytes_stream("", {'h', 'i', '\n'})}));
	v.files.push_back(file("/empty", {}));
	// The 123 extra bytes leave the last cluster partly filled, so a reader that returned whole
	// clusters would fail the size check.
	v.files.push_back(file("/plain.bin", {gen_stream("", 20 * cs + 123, Fill::Random, 1)}));
	Stream frag = gen_stream("", 12 * cs, Fill::Random, 2);
	// Six fragments placed backward make the run list step to lower LCNs, so the signed deltas of
	// the mapping pairs are read back as well.
	frag.fragments = 6;
	frag.backward = true;
	v.files.push_back(file("/frag.bin", {frag}));
	Stream sparse = gen_stream("", 600 * 1024, Fill::Mixed, 3);
	sparse.sparse = true;
	v.files.push_back(file("/sparse.bin", {sparse}));  // in whole compression units, as Windows
	// Zero clusters inside a unit, a whole unit of zeros, and a short last unit: in the Windows
	// shape only the whole unit is a hole; with unit 0 every zero cluster is.
	std::vector<uint8_t> holey = generate(fill_generator(Fill::Random, 12), 40 * cs + 11);
	// With units of 16 clusters, clusters 1, 4 and 5 are zeros inside unit 0, clusters 16 to 31
	// are the whole of unit 1, and 35 lies in unit 2, which the stream ends after 8 clusters and
	// 11 bytes. The Records test spells out the holes that follow from this list, so the two must
	// change together.
	for (uint32_t c : {1u, 4u, 5u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 35u})
		std::fill_n(holey.begin() + (ptrdiff_t)c * cs, cs, 0);
	Stream sparse4 = bytes_stream("", holey);
	sparse4.sparse = true;
	v.files.push_back(file("/sparse-units.bin", {sparse4}));
	// Copied after the sparse flag is set: content and flag are the same as in the file before,
	// and the unit alone makes the difference in layout.
	Stream sparse0 = sparse4;
	sparse0.compression_unit = 0;  // cluster by cluster
	v.files.push_back(file("/sparse-u0.bin", {sparse0}));
	Stream init = gen_stream("", 5 * cs + 77, Fill::Random, 4);
	// NTFS reads bytes past the initialized size as zeros. The manifest's checksum therefore has
	// to describe 2 * cs + 5 generated bytes followed by zeros up to the full size, not the
	// generator's whole output.
	init.initialized_size = 2 * cs + 5;
	v.files.push_back(file("/init.bin", {init}));
	v.files.push_back(file("/comp.bin", {[] {
		// With 4096-byte clusters and units of 16 clusters this is 48 full units of 64 KiB and a
		// last one of 4321 bytes, so the short final unit is covered too.
		Stream s = gen_stream("", (3 << 20) + 4321, Fill::Mixed, 5);
		s.compressed = true;
		return s;
	}()}));
	if (cs <= 4096) {  // a small unit needs at least 4096 bytes
		Stream c2 = gen_stream("", 300000, Fill::Mixed, 6);
		c2.compressed = true;
		// The unit is a power of two in clusters: 4096-byte clusters give 2 of them, 8 KiB;
		// 2048-byte clusters give 8, 16 KiB; and 512-byte clusters give 8, which is just the 4096
		// bytes needed.
		c2.compression_unit = cs == 4096 ? 1 : 3;
		v.files.push_back(file("/comp-unit.bin", {c2}));
	}
	File al = file("/attrlist.bin", {gen_stream("", 40 * cs, Fill::Random, 7),
					 bytes_stream("Zone.Identifier", {'[', 'Z', ']'}),
					 gen_stream("second", 3 * cs + 1, Fill::Text, 8)});
	// Sixteen fragments in four attribute records bring in an attribute list and extent records.
	// The two named streams share that list, so the lookup by name is tried along with the lookup
	// by VCN.
	al.streams[0].fragments = 16;
	al.streams[0].extents = 4;
	v.files.push_back(al);
	File aln = file("/attrlist-nr.bin", {gen_stream("", 4 * cs, Fill::Text, 9)});
	aln.streams[0].fragments = 3;
	aln.streams[0].extents = 2;  // the list in clusters also leads to an extent record
	// Of the files the Records test looks at, this is the one whose list may lie in clusters; the
	// test fails if another does, or if this one does not.
	aln.attr_list_nonresident = true;
	v.files.push_back(aln);
	File enc = file("/secret.bin", {gen_stream("", 3000, Fill::Random, 10)});
	// No key is involved: the readers return the bytes as stored, and those must match the
	// manifest. What the mark changes are the flags in $STANDARD_INFORMATION and $DATA, which the
	// Records test checks.
	enc.encrypted = true;
	v.files.push_back(enc);
	v.files.push_back(dir("/tree", 4));
	for (int i = 0; i < 80; i++) {
		char n[32];
		// 37 and 80 have no common factor, so i * 37 % 80 takes each value from 0 to 79 once, out
		// of order: 0, 37, 74, 31 and so on. The builder has to sort the names itself. Each file
		// holds its own path as content, so a mix-up of two entries changes a checksum.
		snprintf(n, sizeof n, "/tree/entry %03d.txt", (i * 37) % 80);
		v.files.push_back(file(n, {bytes_stream("", std::vector<uint8_t>(n, n + strlen(n)))}));
	}
	File dosn = file("/tree/A long file name.text", {bytes_stream("", {'d'})});
	// The DOS name becomes a second $FILE_NAME and a second index entry for the same record. It
	// does not count as another link.
	dosn.dos_name = "ALONGF~1.TEX";
	v.files.push_back(dosn);
	File posix = file("/tree/case", {bytes_stream("", {'l'})});
	// "case" and "CASE" are equal once upcased. They can stand in one directory because both are
	// in the POSIX namespace; with the default namespace such a pair is refused, as
	// ImpossibleDescriptionsAreRefused shows.
	posix.ns = Namespace::Posix;
	v.files.push_back(posix);
	File posix2 = file("/tree/CASE", {bytes_stream("", {'u'})});
	posix2.ns = Namespace::Posix;
	v.files.push_back(posix2);
	v.files.push_back(file("/tree/Grüße ☃ 日本語.txt", {bytes_stream("", {'u', '8'})}));
	// 251 letters and ".txt" make 255 UTF-16 units, the longest name the one-byte length field can
	// hold.
	v.files.push_back(file("/tree/" + std::string(251, 'n') + ".txt", {bytes_stream("", {'2', '5', '5'})}));
	v.files.push_back(dir("/tree/sub"));
	// A 255-unit directory name leaves a 1024-byte record no room for index entries in the root.
	std::string longdir = "/" + std::string(255, 'D');
	v.files.push_back(dir(longdir));
	// Forty children under the long name make the root's index and a second directory's index grow
	// at the same time, and put a 255-unit component into every path the readers print.
	for (int i = 0; i < 40; i++) v.files.push_back(file(longdir + "/n" + std::to_string(i), {bytes_stream("", {'x'})}));
	v.files.push_back(file("/tree/sub/deep.bin", {gen_stream("", 2 * cs, Fill::Text, 11)}));
	return v;
}

struct CmdResult {
	// -1 if the shell could not be started, else the raw value of pclose. Zero means the command
	// ended with exit code 0; any other value is a wait status and not an exit code, so tests
	// compare with zero.
	int status;
	// Standard output alone. Callers that want error messages in it append 2>&1 to the command.
	std::string out;
};

// Runs a command through the shell and collects its output as bytes. Commands are put together as
// strings, so file names have to pass through quote().
CmdResult run(const std::string &cmd)
{
	CmdResult r{-1, ""};
	FILE *p = popen(cmd.c_str(), "r");
	if (!p) return r;
	// The pipe is read to its end before pclose waits: a child with more output than the pipe
	// holds would otherwise block for good. Appending by count keeps zero bytes, which icat's
	// output is full of.
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
	r.status = pclose(p);
	return r;
}

// The text must not contain a single quote itself, as nothing here escapes one.
std::string quote(const std::string &s) { return "'" + s + "'"; }

// Reads every manifest entry back through fls and icat; `offset` is the volume's start in sectors.
// Deleted files are found among fls's deleted entries, and read whole unless a later file took
// some of their clusters; raw names and orphans by record number, since no path reaches them.
void expect_readback(const Built &b, uint64_t sector_offset = 0)
{
	// The option is left out for a volume at the start of the image. The ASSERTs below return from
	// this helper and not from the test, so a caller goes on after a failure.
	std::string o = sector_offset ? " -o " + std::to_string(sector_offset) : "";
	// fsstat, fls and icat count the offset in sectors of the size given with -b, 512 if none is
	// given. Callers must therefore divide the byte offset by the same sector size that stands in
	// b.geom.
	if (sector_offset && b.geom.sector_size != 512) o += " -b " + std::to_string(b.geom.sector_size);
	CmdResult fs = run("fsstat" + o + " " + quote(b.image) + " 2>&1");
	ASSERT_EQ(fs.status, 0) << fs.out;
	EXPECT_NE(fs.out.find("File System Type: NTFS"), std::string::npos) << fs.out;
	CmdResult ls = run("fls -r -p" + o + " " + quote(b.image) + " 2>&1");
	ASSERT_EQ(ls.status, 0) << ls.out;
	// Two maps, because a deleted file and a live one may bear the same path; the manifest entry
	// decides which map is asked.
	std::map<std::string, std::string> addr, deleted;  // "/path[:stream]" -> inode address
	size_t pos = 0;
	while (pos < ls.out.size()) {
		size_t nl = ls.out.find('\n', pos);
		std::string line = ls.out.substr(pos, nl - pos);
		pos = nl == std::string::npos ? ls.out.size() : nl + 1;
		// A line such as "r/r 26-128-4:\tdocs/a.txt" is cut at the first space and at the colon
		// with its tab, giving address 26-128-4 and key "/docs/a.txt". The colon before a stream
		// name has no tab behind it, so it stays in the key. Lines of another form are skipped.
		size_t tab = line.find(":\t"), sp = line.find(' ');
		if (tab == std::string::npos || sp == std::string::npos) continue;
		std::string a = line.substr(sp + 1, tab - sp - 1);
		// fls marks a deleted entry with a star before the address: "-/r * 27-128-2:\tgone.bin"
		// leaves "* 27-128-2" here, and substr(2) drops the star and the blank.
		if (!a.empty() && a[0] == '*') deleted["/" + line.substr(tab + 2)] = a.substr(2);
		else addr["/" + line.substr(tab + 2)] = a;
	}
	// Both sets hold record numbers, so that all manifest rows of a record are treated alike,
	// whatever path they carry.
	std::set<uint64_t> unreachable, reused;
	for (const RecordEntry &e : b.records) {
		if (e.raw_name || e.orphan) unreachable.insert(e.record);
		if (!e.reused.empty()) reused.insert(e.record);
	}
	for (const ManifestEntry &m : b.manifest) {
		std::string key = m.path + (m.stream.empty() ? "" : ":" + m.stream);
		std::string a;
		// A bare record number makes icat read the unnamed data stream. A named stream of such a
		// record still needs its full address, so it goes through the maps.
		if (unreachable.count(m.record) && m.stream.empty()) {
			a = std::to_string(m.record);
		} else {
			const auto &from = m.deleted ? deleted : addr;
			auto it = from.find(key);
			ASSERT_NE(it, from.end()) << key << (m.deleted ? " not listed as deleted" : " not listed") << " by fls:\n" << ls.out;
			a = it->second;
		}
		// Error output is not redirected into this one, unlike the calls above: a message in
		// between would change the size and the checksum of the stream.
		CmdResult cat = run("icat" + o + " " + quote(b.image) + " " + a);
		ASSERT_EQ(cat.status, 0) << key;
		EXPECT_EQ(cat.out.size(), m.size) << key;
		std::string sum = md5_hex((const uint8_t *)cat.out.data(), cat.out.size());
		// For a file whose clusters were partly taken, the size must still be right, as the check
		// above has it, but the bytes must differ. An equal checksum would mean that the later
		// file was not written over it.
		if (reused.count(m.record) && m.stream.empty()) EXPECT_NE(sum, m.md5) << key << ": reused clusters read as before";
		else EXPECT_EQ(sum, m.md5) << key;
	}
}

// The Sleuth Kit is a Linux tool: the Windows build skips the read-back; natively it must be there.
#ifdef _WIN32
#define REQUIRE_TSK() GTEST_SKIP() << "The Sleuth Kit runs on the native build only"
#else
// A macro and not a function, because FAIL and GTEST_SKIP leave by a return, which must be the
// test's own. A missing tool is a failure here and not a skip, so a native run cannot pass with
// its read-back left out.
#define REQUIRE_TSK()                                                                     \
	do {                                                                              \
		if (run("fls -V 2>&1").status != 0)                                       \
			FAIL() << "The Sleuth Kit (fls, icat, fsstat) is needed";          \
	} while (0)
#endif

struct GeomCase {
	// Becomes part of the image's file name and of the test's name; googletest takes letters,
	// digits and underscores there.
	const char *name;
	Geometry g;
};

class Geometries : public ::testing::TestWithParam<GeomCase> {};

TEST_P(Geometries, FeatureVolumeReadsBackThroughTsk)
{
	REQUIRE_TSK();
	Volume v = feature_volume(GetParam().g);
	Built b = build_volume(v, tmp_path(std::string("features-") + GetParam().name + ".img"));
	EXPECT_GE(b.mft_runs.size(), 3u);
	EXPECT_FALSE(b.file("/$MFT").extent_records.empty());
	EXPECT_FALSE(b.file("/attrlist.bin").extent_records.empty());
	// Records in use reach the last run of $MFT, described by its later extent only.
	uint64_t last = 0, first_vcn_of_last_run = 0;
	for (const ManifestEntry &m : b.manifest) last = std::max(last, m.record);
	// The loop adds up all runs but the last, so the sum is the VCN at which the last one starts.
	// The check then turns the highest record number into a VCN: record 200 of 1024 bytes on
	// 4096-byte clusters lies in VCN 50. Without it the volume could stop short of the last run
	// and leave the later extent untried.
	for (size_t i = 0; i + 1 < b.mft_runs.size(); i++) first_vcn_of_last_run += b.mft_runs[i].length;
	EXPECT_GE(last * GetParam().g.mft_record_size / GetParam().g.cluster_size, first_vcn_of_last_run);
	expect_readback(b);
}

// The five numbers are the sizes in bytes of sector, cluster, MFT record, index block and volume.
// "odd_size" ends three 512-byte sectors past a multiple of the cluster size, so the volume's last
// cluster is incomplete.
INSTANTIATE_TEST_SUITE_P(
	All, Geometries,
	::testing::Values(GeomCase{"s512c4k", {512, 4096, 1024, 4096, 64u << 20}},
			  GeomCase{"s512c512", {512, 512, 1024, 4096, 48u << 20}},
			  GeomCase{"s512c64k_indexsmall", {512, 65536, 1024, 4096, 160u << 20}},
			  GeomCase{"s1024c2k_rec4k", {1024, 2048, 4096, 4096, 40u << 20}},
			  GeomCase{"s2048c8k_index2k", {2048, 8192, 1024, 2048, 50u << 20}},
			  GeomCase{"s4096c4k_rec4k", {4096, 4096, 4096, 4096, 64u << 20}},
			  GeomCase{"s4096c64k_rec4k", {4096, 65536, 4096, 4096, 200u << 20}},
			  GeomCase{"odd_size", {512, 4096, 1024, 4096, (33u << 20) + 3 * 512}}),
	[](const auto &info) { return std::string(info.param.name); });

// What whole-tree copying and salvage are tested on: links, the four times in both attributes,
// deleted files (one partly overwritten by a later file), a raw name and an orphan. TSK reads
// names, link counts, times, deleted state and the data of deleted files; it lists no orphan
// (neither under its parent nor in $OrphanFiles) and shows unpaired surrogates as '^', so those
// two are read by record number. 7-Zip lists no deleted file and is not asked about them.
void expect_7zip_readback(const Built &b);

Volume tree_volume()
{
	// Records are given out from 24 in the order of the pushes: /docs 24, /other 25, a.txt 26,
	// gone.bin 27, kept.bin 28, taker.bin 29, odd 30, orphan 31. The tests use these numbers, and
	// positions such as files[5] and records.at(3), so a new file belongs at the end.
	Volume v;
	v.files.push_back(dir("/docs"));
	v.files.push_back(dir("/other"));
	File a = file("/docs/a.txt", {bytes_stream("", {'h', 'i'})});
	// The order is created, modified, MFT record changed, accessed. Two values have fractions, of
	// seven digits and of one, so the 100 ns resolution and the padding are both checked.
	a.times = {parse_time("2019-01-02T03:04:05Z"), parse_time("2022-06-07T08:09:10.1234567Z"),
		   parse_time("2023-01-01T00:00:00Z"), parse_time("2024-02-29T12:00:00.5Z")};
	// Four times in another year than those above. The istat output shows both sets, and the year
	// tells which attribute a line came from.
	a.fn_times = Times{parse_time("2018-01-01T00:00:00Z"), parse_time("2018-01-01T00:00:01Z"),
			   parse_time("2018-01-01T00:00:02Z"), parse_time("2018-01-01T00:00:03Z")};
	// Two more names, one in another directory and one beside the first, make a link count of 3.
	a.links = {"/other/a-link.txt", "/docs/again.txt"};
	v.files.push_back(a);
	// The tests count on ten clusters here: offset 9 is the last one looked up with blkstat, and a
	// reuse of 11 is refused.
	File gone = file("/gone.bin", {gen_stream("", 40960, Fill::Random, 3)});
	gone.deleted = true;
	v.files.push_back(gone);
	File kept = file("/kept.bin", {gen_stream("", 20480, Fill::Random, 4)});
	kept.deleted = true;
	v.files.push_back(kept);
	File taker = file("/taker.bin", {gen_stream("", 12288, Fill::Text, 5)});
	taker.reuse_clusters = "/gone.bin";
	// The taker needs three clusters of 4096 bytes and gets two of them from the deleted file; the
	// third has to come from free space, so its data lie partly on old clusters and partly on
	// others.
	taker.reuse_count = 2;
	v.files.push_back(taker);
	File odd = file("/odd", {bytes_stream("", {'r'})});
	// The units include a slash and an unpaired surrogate, which no path string can express. The
	// manifest writes them as hexadecimal units, and the readers get at the file by its record
	// number.
	odd.raw_name = std::u16string{u'.', u'.', (char16_t)0xD800, u'/'};
	v.files.push_back(odd);
	File orphan = file("/orphan", {bytes_stream("", {'o'})});
	orphan.orphan_parent = 24 + 2;  // /docs/a.txt: a file, not a directory
	v.files.push_back(orphan);
	return v;
}

TEST(Tree, LinksTimesDeletedFilesRawNamesAndOrphansReadBack)
{
	REQUIRE_TSK();
	Built b = build_volume(tree_volume(), tmp_path("tree.img"));
	expect_readback(b);
	std::string img = quote(b.image);
	CmdResult ls = run("fls -r -p " + img);
	// In 26-128-4 the parts are the record, the attribute type (128 is $DATA) and the attribute's
	// id. a.txt has id 4 where the files with one name have 2: its two further $FILE_NAME
	// attributes were numbered before the data.
	for (const char *line : {"r/r 26-128-4:\tdocs/a.txt", "r/r 26-128-4:\tdocs/again.txt",
				 "r/r 26-128-4:\tother/a-link.txt", "-/r * 27-128-2:\tgone.bin", "-/r * 28-128-2:\tkept.bin",
				 "r/r 30-128-2:\t..^"})
		EXPECT_NE(ls.out.find(std::string(line) + "\n"), std::string::npos) << line << " not in\n" << ls.out;
	EXPECT_EQ(ls.out.find("orphan"), std::string::npos);
	CmdResult st = run("istat " + img + " 26");
	EXPECT_NE(st.out.find("Links: 3\n"), std::string::npos) << st.out;
	for (const char *t : {"Created:\t2019-01-02 03:04:05.000000000", "File Modified:\t2022-06-07 08:09:10.123456700",
			      "MFT Modified:\t2023-01-01 00:00:00.000000000", "Accessed:\t2024-02-29 12:00:00.500000000"})
		EXPECT_NE(st.out.find(t), std::string::npos) << t << "\n" << st.out;
	// Each of the three $FILE_NAME attributes carries the other times.
	for (const char *t : {"Created:\t2018-01-01 00:00:00.", "File Modified:\t2018-01-01 00:00:01.",
			      "MFT Modified:\t2018-01-01 00:00:02.", "Accessed:\t2018-01-01 00:00:03."}) {
		// Counts the matches in istat's text, one for each $FILE_NAME. The patterns stop at the
		// decimal point, so the fraction does not matter, and the year 2018 keeps the
		// $STANDARD_INFORMATION lines out of the count.
		size_t n = 0;
		for (size_t at = st.out.find(t); at != std::string::npos; at = st.out.find(t, at + 1)) n++;
		EXPECT_EQ(n, 3u) << t << "\n" << st.out;
	}
	st = run("istat " + img + " 27");
	// Freeing a record raises its sequence number, so the deleted file shows 2. References that
	// still carry the old number can thus be told from valid ones.
	EXPECT_NE(st.out.find("Sequence: 2\n"), std::string::npos) << st.out;
	EXPECT_NE(st.out.find("Not Allocated File"), std::string::npos) << st.out;
	st = run("istat " + img + " 31");
	EXPECT_NE(st.out.find("Parent MFT Entry: 26 "), std::string::npos) << st.out;
	// The taker's first two clusters are the deleted file's first two, allocated again; the rest
	// of the deleted file's clusters are free.
	const RecordEntry &g = b.records.at(3);
	ASSERT_EQ(g.paths, std::vector<std::string>{"/gone.bin"});
	// The type is written with its namespace inside test bodies because the plain name would find
	// the member function Run that the test class inherits from googletest.
	ASSERT_EQ(g.reused, (std::vector<ntfsbuild::Run>{{b.file("/gone.bin").runs.at("")[0].lcn, 2}}));
	EXPECT_EQ(b.file("/taker.bin").runs.at("")[0], g.reused[0]);
	EXPECT_EQ(g.reused_by, 29u);
	int64_t first = g.reused[0].lcn;
	for (int64_t l : {first, first + 1, first + 2, first + 9}) {
		CmdResult bs = run("blkstat " + img + " " + std::to_string(l));
		// The leading newline is needed: "Allocated" is also a part of "Not Allocated", and a
		// search without it would succeed for free clusters too. With the first cluster at L, L
		// and L+1 are taken again, while L+2 and L+9 are free.
		EXPECT_NE(bs.out.find(l < first + 2 ? "\nAllocated" : "\nNot Allocated"), std::string::npos) << l << bs.out;
	}
	expect_7zip_readback(b);
}

// The manifest keeps its stream lines for readers of five columns; the '#' lines carry the rest.
TEST(Tree, ManifestRows)
{
	// Needs no outside reader, so it runs on each platform. The patterns end before the checksum
	// column, or in the middle of a row, where the rest is covered by the read-back.
	Built b = build_volume(tree_volume(), tmp_path("tree-man.img"));
	std::string m = b.manifest_text();
	for (const char *line :
	     {"/docs/a.txt\t26\t\t2\t", "/other/a-link.txt\t26\t\t2\t", "#deleted\t/gone.bin\t27\t\t40960\t",
	      "#record\t26\tin-use\t2019-01-02T03:04:05.0000000Z\t2022-06-07T08:09:10.1234567Z\t"
	      "2023-01-01T00:00:00.0000000Z\t2024-02-29T12:00:00.5000000Z\t/docs/a.txt\t/other/a-link.txt\t/docs/again.txt\n",
	      "#fn-times\t26\t2018-01-01T00:00:00.0000000Z\t2018-01-01T00:00:01.0000000Z\t2018-01-01T00:00:02.0000000Z\t"
	      "2018-01-01T00:00:03.0000000Z\n",
	      "#record\t27\tdeleted\t", "#raw-name\t30\t002e:002e:d800:002f\n", "#record\t31\torphan\t"})
		EXPECT_NE(m.find(line), std::string::npos) << line << " not in\n" << m;
	// The row names the old owner's record, the reused run as LCN:length and the record that took
	// it over, 29.
	std::string reused = "#reused\t27\t" + std::to_string(b.records.at(3).reused[0].lcn) + ":2\t29\n";
	EXPECT_NE(m.find(reused), std::string::npos) << m;
	// A volume without the new statements keeps the old manifest: stream lines only.
	Volume plain;
	// The first file of a plain volume gets record 24, and the empty third column stands for the
	// unnamed stream.
	plain.files.push_back(file("/x", {bytes_stream("", {'x'})}));
	EXPECT_EQ(build_volume(plain, tmp_path("plain.img")).manifest_text(), "/x\t24\t\t1\t9dd4e461268c8034f5c8564e155c67a6\n");
}

TEST(Tree, RefusedShapes)
{
	// Each change is made to a fresh copy of tree_volume, which builds as it stands, so the
	// refusal comes from that change alone. files[0] is /docs, files[2] is a.txt and files[5] is
	// taker.bin.
	struct Case {
		const char *what;
		std::function<void(Volume &)> change;
	} cases[] = {
		{"reuse of a live file", [](Volume &v) { v.files[5].reuse_clusters = "/docs/a.txt"; }},
		{"reuse of more clusters than held", [](Volume &v) { v.files[5].reuse_count = 11; }},
		{"reuse into a compressed stream", [](Volume &v) { v.files[5].streams[0].compressed = true; }},
		{"link into a missing directory", [](Volume &v) { v.files[2].links.push_back("/nowhere/x"); }},
		{"link onto a taken path", [](Volume &v) { v.files[2].links.push_back("/gone.bin"); }},
		{"link to a directory", [](Volume &v) { v.files[0].links.push_back("/d2"); }},
	};
	for (const Case &c : cases) {
		Volume v = tree_volume();
		c.change(v);
		EXPECT_THROW(build_volume(v, tmp_path("refused.img")), std::runtime_error) << c.what;
	}
	// 2023 is no leap year, the second date lies before 1601, where NTFS time begins, and eight
	// digits of fraction are finer than the 100 ns unit. All three are refused and not rounded.
	EXPECT_THROW(parse_time("2023-02-29T00:00:00Z"), std::runtime_error);
	EXPECT_THROW(parse_time("1600-12-31T23:59:59Z"), std::runtime_error);
	EXPECT_THROW(parse_time("2023-01-01T00:00:00.12345678Z"), std::runtime_error);
	EXPECT_EQ(parse_time("1601-01-01T00:00:00Z"), 0u);
	EXPECT_EQ(parse_time("2020-01-01T00:00:00Z"), DEFAULT_TIME);
	// The last tick of a year survives the round trip from text to number and back; a conversion
	// through floating point would lose it.
	EXPECT_EQ(format_time(parse_time("2099-12-31T23:59:59.9999999Z")), "2099-12-31T23:59:59.9999999Z");
}

TEST(Disk, TwoVolumesBehindAnMbrReadBack)
{
	REQUIRE_TSK();
	Volume a, c;
	// The two volumes differ in total size and cluster size, so a value carried over from the
	// first volume to the second would show.
	a.geom.volume_size = 20u << 20;
	a.files.push_back(file("/first.txt", {bytes_stream("", {'1'})}));
	c.geom.volume_size = 30u << 20;
	c.geom.cluster_size = 1024;
	c.label = "SECOND";
	c.files.push_back(file("/second.bin", {gen_stream("", 100000, Fill::Random, 3)}));
	std::vector<Built> bs = build_disk({a, c}, tmp_path("disk.img"));
	ASSERT_EQ(bs.size(), 2u);
	// The first partition starts at 1 MiB, sector 2048, and the second at a multiple of 1 MiB
	// behind it.
	EXPECT_EQ(bs[0].volume_offset, 1u << 20);
	EXPECT_EQ(bs[1].volume_offset % (1u << 20), 0u);
	CmdResult mm = run("mmls " + quote(bs[0].image));
	EXPECT_NE(mm.out.find("NTFS"), std::string::npos) << mm.out;
	for (const Built &b : bs) expect_readback(b, b.volume_offset / 512);
	// The boot sector records where its partition starts.
	EXPECT_EQ(le(read_bytes(bs[1].image, bs[1].volume_offset + 0x1C, 4), 0, 4), bs[1].volume_offset / 512);
}

// Every table form, as mmls reads it: each volume at its start (in the disk's sectors), readable
// there by fls and icat; the GPT's checksums and its backup, which mmls does not look at, from the
// raw bytes.
struct TableCase {
	const char *name;
	DiskTable table;
	// The unit in which the table counts. It is given to mmls, and the volumes take it as their
	// own sector size.
	uint32_t sector_size;
	size_t volumes;
	const char *description;  // of each volume in mmls's listing
};

class DiskTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(DiskTables, EveryVolumeWhereAnIndependentReaderFindsIt)
{
	REQUIRE_TSK();
	const TableCase &c = GetParam();
	std::vector<Volume> vols(c.volumes);
	for (size_t i = 0; i < vols.size(); i++) {
		vols[i].geom.sector_size = c.sector_size;
		// A record cannot be smaller than a sector, so 4096-byte sectors bring 4096-byte records,
		// and 512-byte sectors keep the usual 1024.
		vols[i].geom.mft_record_size = std::max(c.sector_size, 1024u);
		vols[i].geom.volume_size = 8u << 20;
		std::string n = std::to_string(i);
		// The digit is made by adding i to '0', which holds for up to ten volumes; the largest
		// case has six.
		vols[i].files.push_back(file("/v" + n + ".txt", {bytes_stream("", {'v', (uint8_t)('0' + i)})}));
	}
	DiskLayout where;
	// `where` receives the positions of the table structures, which the checks below compare with
	// what the raw bytes say.
	std::vector<Built> bs = build_disk(vols, tmp_path(std::string("table-") + c.name + ".img"), c.table, &where);
	ASSERT_EQ(bs.size(), c.volumes);
	CmdResult mm = run("mmls -b " + std::to_string(c.sector_size) + " " + quote(bs[0].image) + " 2>&1");
	ASSERT_EQ(mm.status, 0) << mm.out;
	std::vector<uint64_t> listed;
	size_t pos = 0;
	while (pos < mm.out.size()) {
		// If the output lacks a final newline, find gives npos and min turns that into the end of
		// the text, so the loop ends after the last line.
		size_t nl = std::min(mm.out.find('\n', pos), mm.out.size());
		std::string line = mm.out.substr(pos, nl - pos);
		pos = nl + 1;
		char slot[32];
		unsigned long long start;
		// A volume's line starts like "002:  000:000   0000002048": the number is skipped, the
		// slot is 000:000 and the start 2048. Lines for the tables have the slot "Meta",
		// unallocated gaps have dashes, and headings do not parse. The width 31 leaves room for
		// the terminator in slot.
		if (sscanf(line.c_str(), "%*u: %31s %llu", slot, &start) != 2 || !strcmp(slot, "Meta") || slot[0] == '-')
			continue;
		EXPECT_NE(line.find(c.description), std::string::npos) << line;
		listed.push_back(start);
	}
	std::vector<uint64_t> want;
	for (const Built &b : bs) want.push_back(b.volume_offset / c.sector_size);
	// Compares the whole list and not single entries, so a missing, an extra and a misplaced
	// partition all fail. mmls lists by start, which is also the order in which the volumes were
	// given.
	EXPECT_EQ(listed, want) << mm.out;
	for (const Built &b : bs) {
		expect_readback(b, b.volume_offset / c.sector_size);
		EXPECT_EQ(le(read_bytes(b.image, b.volume_offset + 0x1C, 4), 0, 4), b.volume_offset / c.sector_size)
			<< "hidden sectors";
	}
	// One extended boot record fewer than there are volumes: six volumes give five. The other
	// table forms have none.
	EXPECT_EQ(where.ebrs.size(), c.table == DiskTable::Extended ? c.volumes - 1 : 0);
	if (c.table != DiskTable::Gpt) return;
	// The backup header has to sit in the last sector of the disk, where a reader looks for it
	// when the first copy is damaged.
	uint64_t last = where.size / c.sector_size - 1;
	EXPECT_EQ(where.gpt_backup_header, last * c.sector_size);
	for (uint64_t at : {where.gpt_header, where.gpt_backup_header}) {
		std::vector<uint8_t> h = read_bytes(bs[0].image, at, 92);
		uint32_t stored = (uint32_t)le(h, 16, 4);
		// The header's checksum is computed with its own field as zeros, so the four bytes at 16
		// are cleared after the stored value is saved. Without this no header would match.
		for (int i = 16; i < 20; i++) h[i] = 0;
		EXPECT_EQ(crc32(h.data(), h.size()), stored) << "header at " << at;
		EXPECT_EQ(le(h, 24, 8), at / c.sector_size) << "its own LBA";
		// The two headers point at each other: the one in sector 1 names the last sector, and the
		// one in the last sector names sector 1.
		EXPECT_EQ(le(h, 32, 8), at == where.gpt_header ? last : 1u) << "the other copy's LBA";
		uint64_t entries = le(h, 72, 8) * c.sector_size;
		EXPECT_EQ(entries, at == where.gpt_header ? where.gpt_entries : where.gpt_backup_entries);
		// The table has 128 entries of 128 bytes, 16384 in all, and the checksum covers the unused
		// ones too. Both headers hold a checksum over their own copy of the entries.
		std::vector<uint8_t> e = read_bytes(bs[0].image, entries, 128 * 128);
		EXPECT_EQ(crc32(e.data(), e.size()), le(h, 88, 4)) << "entries of the header at " << at;
		// The usable range must end before the backup entries and, by the next check, start no
		// later than the first volume.
		EXPECT_LT(le(h, 48, 8), where.gpt_backup_entries / c.sector_size) << "last usable LBA";
		EXPECT_LE(le(h, 40, 8) * c.sector_size, bs[0].volume_offset) << "first usable LBA";
	}
}

// Four volumes fill the primary entries of an MBR; six need the extended form. The 4096-byte cases
// catch places that count in 512-byte sectors regardless of the disk.
INSTANTIATE_TEST_SUITE_P(Disk, DiskTables,
			 ::testing::Values(TableCase{"mbr", DiskTable::Mbr, 512, 4, "NTFS / exFAT (0x07)"},
					   TableCase{"extended", DiskTable::Extended, 512, 6, "NTFS / exFAT (0x07)"},
					   TableCase{"extended4k", DiskTable::Extended, 4096, 3, "NTFS / exFAT (0x07)"},
					   TableCase{"gpt", DiskTable::Gpt, 512, 3, "Basic data partition"},
					   TableCase{"gpt4k", DiskTable::Gpt, 4096, 2, "Basic data partition"}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(Disk, Crc32CheckValue)
{
	// The nine digits are the customary check input for this CRC. It ties crc32 to a known value,
	// so the GPT test does not merely compare the function with itself.
	const char *check = "123456789";
	EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
}

// 7-Zip as a second, unrelated reader (its own LZNT1 decoder) over what it supports: 512-byte
// sectors (it takes the update sequence stride from the sector size), no attribute list on $MFT,
// compression unit 4, and sparse streams in the shape Windows writes (unit 4, whole units
// allocated or holes), which it reads as compressed ones; unit 0 it refuses.
// Extracts the image with 7-Zip and compares every stream with the manifest; nothing without
// 7zz (or on the Windows build).
void expect_7zip_readback(const Built &b)
{
#ifndef _WIN32
	// Returns without a failure if the tool is missing, so tests may call this whether or not it
	// is installed.
	if (run("7zz i >/dev/null 2>&1").status != 0) return;
	std::string out = b.image + "-7z";
	// Files left by an earlier run would satisfy the comparison below even if 7-Zip wrote nothing
	// this time.
	std::filesystem::remove_all(out);
	CmdResult x = run("7zz x -y -o" + quote(out) + " " + quote(b.image) + " 2>&1");
	ASSERT_EQ(x.status, 0) << x.out;
	std::set<uint64_t> unlisted;  // deleted files, raw names and orphans: 7-Zip lists none
	for (const RecordEntry &e : b.records)
		if (e.deleted || e.orphan || e.raw_name) unlisted.insert(e.record);
	for (const ManifestEntry &m : b.manifest) {
		if (unlisted.count(m.record)) continue;
		// On Linux a named stream is extracted to a file called "name:stream" beside the main one,
		// so the path is built the same way as the key for fls.
		std::string p = out + m.path + (m.stream.empty() ? "" : ":" + m.stream);
		std::vector<uint8_t> got;
		FILE *f = fopen(p.c_str(), "rb");
		ASSERT_TRUE(f) << p;
		char buf[65536];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.insert(got.end(), buf, buf + n);
		fclose(f);
		EXPECT_EQ(got.size(), m.size) << p;
		EXPECT_EQ(md5_hex(got.data(), got.size()), m.md5) << p;
	}
#else
	(void)b;
#endif
}

TEST(SevenZip, ExtractsTheStreamsItSupports)
{
#ifdef _WIN32
	GTEST_SKIP() << "7zz is run on the native build only";
#endif
	if (run("7zz i >/dev/null 2>&1").status != 0) GTEST_SKIP() << "no 7zz";
	Volume v = feature_volume({512, 4096, 1024, 4096, 64u << 20});
	v.mft_extents = 1;
	std::vector<File> keep;
	for (File &f : v.files) {
		bool ok = true;
		// In this volume the filter drops sparse-u0.bin, which has unit 0, and comp-unit.bin,
		// which has unit 1. Directories and files without streams pass, because no stream of
		// theirs can clear ok.
		for (Stream &s : f.streams) ok &= (!s.sparse && !s.compressed) || s.compression_unit == 4;
		if (ok) keep.push_back(f);
	}
	v.files = keep;
	Built b = build_volume(v, tmp_path("7z.img"));
	expect_7zip_readback(b);
}

TEST(Build, SameDescriptionSameBytes)
{
	Volume v = feature_volume({512, 4096, 1024, 4096, 64u << 20});
	Built a = build_volume(v, tmp_path("same-a.img"));
	Built b = build_volume(v, tmp_path("same-b.img"));
	std::vector<uint8_t> x = read_bytes(a.image, 0, 64u << 20), y = read_bytes(b.image, 0, 64u << 20);
	ASSERT_EQ(x.size(), 64u << 20);
	// Compared as one truth value: EXPECT_EQ would try to print two vectors of 64 MiB on a
	// difference. The equal bytes show that nothing from the clock, the output path or a random
	// source gets into the image.
	EXPECT_TRUE(x == y);
	EXPECT_EQ(a.manifest_text(), b.manifest_text());
}

TEST(Build, ImpossibleDescriptionsAreRefused)
{
	struct Case {
		const char *what;
		std::function<void(Volume &)> change;
	} cases[] = {
		{"cluster below sector", [](Volume &v) { v.geom.sector_size = 4096; v.geom.cluster_size = 2048; }},
		{"record size", [](Volume &v) { v.geom.mft_record_size = 2048; }},
		{"volume too small for the data", [](Volume &v) { v.files.push_back(file("/x", {gen_stream("", 80u << 20, Fill::Random, 1)})); }},
		{"missing parent", [](Volume &v) { v.files.push_back(file("/nodir/x", {})); }},
		{"duplicate name ignoring case", [](Volume &v) { v.files.push_back(file("/a", {})); v.files.push_back(file("/A", {})); }},
		{"index block of 128 clusters", [](Volume &v) { v.geom.cluster_size = 512; v.geom.index_block_size = 65536; }},
		{"stream name of 256 units", [](Volume &v) { v.files.push_back(file("/x", {bytes_stream(std::string(256, 's'), {})})); }},
		{"explicit runs overlap", [](Volume &v) {
			 // The stream needs two clusters of 4096 bytes and names the same cluster for both.
			 Stream s = gen_stream("", 8192, Fill::Random, 1);
			 s.runs = {{3000, 1}, {3000, 1}};
			 v.files.push_back(file("/x", {s}));
		 }},
	};
	// Options the builder cannot honour together are refused, not dropped.
	auto shaped = [](std::function<void(Stream &)> change) {
		// Returns a function that holds its own copy of `change`, as the parameter is gone by the
		// time the case runs. The change is made before the stream is added, so the file carries
		// the result.
		return [change](Volume &v) {
			// 64 KiB is one whole compression unit of 16 clusters of 4096 bytes. It is also too
			// large for a resident stream, which is why the resident cases set a smaller size
			// first.
			Stream s = gen_stream("", 64 * 1024, Fill::Mixed, 1);
			change(s);
			v.files.push_back(file("/x", {s}));
		};
	};
	Case unhonoured[] = {
		{"compressed with fragments", shaped([](Stream &s) { s.compressed = true; s.fragments = 3; })},
		{"compressed backward", shaped([](Stream &s) { s.compressed = true; s.fragments = 3; s.backward = true; })},
		{"compressed with explicit runs", shaped([](Stream &s) { s.compressed = true; s.runs = {{3000, 16}}; })},
		{"sparse with fragments", shaped([](Stream &s) { s.sparse = true; s.fragments = 4; })},
		{"sparse backward", shaped([](Stream &s) { s.sparse = true; s.fragments = 2; s.backward = true; })},
		{"backward in one fragment", shaped([](Stream &s) { s.backward = true; })},
		{"resident compressed", shaped([](Stream &s) { s.size = 100; s.residency = Residency::Resident; s.compressed = true; })},
		{"resident sparse", shaped([](Stream &s) { s.size = 100; s.residency = Residency::Resident; s.sparse = true; })},
		{"resident with init", shaped([](Stream &s) { s.size = 100; s.residency = Residency::Resident; s.initialized_size = 50; })},
		{"resident in extents", shaped([](Stream &s) { s.size = 100; s.residency = Residency::Resident; s.extents = 2; })},
		{"init above the size", shaped([](Stream &s) { s.initialized_size = 64 * 1024 + 1; })},
		{"init above a small size", shaped([](Stream &s) { s.size = 10; s.initialized_size = 11; })},
		{"unit above 8", shaped([](Stream &s) { s.compressed = true; s.compression_unit = 9; })},
	};
	for (auto &c : unhonoured) {
		Volume v;
		c.change(v);
		// Two layers are held to the same rule: stream_problem must name a reason for the stream
		// by itself, and build_volume must refuse the volume that contains it.
		EXPECT_FALSE(stream_problem(v.files.back().streams.back()).empty()) << c.what;
		EXPECT_THROW(build_volume(v, tmp_path("refused.img")), std::runtime_error) << c.what;
	}
	// The same options one at a time, and an initialized size equal to the size, are fine.
	Case honoured[] = {
		{"fragments backward", shaped([](Stream &s) { s.fragments = 3; s.backward = true; })},
		{"sparse", shaped([](Stream &s) { s.sparse = true; })},
		{"compressed", shaped([](Stream &s) { s.compressed = true; })},
		{"resident", shaped([](Stream &s) { s.size = 100; s.residency = Residency::Resident; })},
		{"init equal to the size", shaped([](Stream &s) { s.initialized_size = 64 * 1024; })},
		{"compressed below init", shaped([](Stream &s) { s.compressed = true; s.initialized_size = 5000; })},
	};
	for (auto &c : honoured) {
		Volume v;
		c.change(v);
		// The counterpart to the refusals: an empty text means no objection. It keeps the checks
		// from growing so strict that they refuse valid shapes; an initialized size of 65536 is
		// fine, while 65537 is refused above.
		EXPECT_EQ(stream_problem(v.files.back().streams.back()), "") << c.what;
		EXPECT_NO_THROW(build_volume(v, tmp_path("honoured.img"))) << c.what;
	}
	// These go to build_volume alone, since most of them concern the geometry or the tree and not
	// a single stream.
	for (auto &c : cases) {
		Volume v;
		c.change(v);
		EXPECT_THROW(build_volume(v, tmp_path("refused.img")), std::runtime_error) << c.what;
	}
}

// A small walker over the raw index, independent of TSK, which reads index blocks in disk order
// and so would not notice a wrong child pointer or sort order.
struct IndexWalk {
	const Built &b;
	std::vector<uint8_t> ia;  // the whole $INDEX_ALLOCATION
	// block is the size of an index block in bytes and vcn_size the bytes that one step of a child
	// VCN stands for. The caller fills both from the index root before the walk.
	uint32_t block, vcn_size;
	// Filled in the order of the walk, which is the sort order if the tree is right.
	std::vector<std::u16string> names;
	// Depths at which nodes without children were found. A B-tree has its leaves on one level, so
	// the test wants exactly one value here.
	std::set<int> leaf_depths;
	int blocks_seen = 0;

	// Visits a node's entries in order and goes down into an entry's child before it takes the
	// entry's own name, so names come out in ascending order. hdr is where the index header starts
	// in buf; the first-entry and end offsets in it count from there. The root has depth 0. A
	// failed ASSERT leaves the current level only.
	void node(const std::vector<uint8_t> &buf, size_t hdr, int depth)
	{
		size_t at = hdr + le(buf, hdr, 4), end = hdr + le(buf, hdr + 4, 4);
		bool any_child = false;
		while (at < end) {
			uint16_t len = (uint16_t)le(buf, at + 8, 2), flags = (uint16_t)le(buf, at + 12, 2);
			// An entry has at least its 16-byte header. The check also keeps the loop moving, as a
			// length of 0 would stay at the same entry.
			ASSERT_GE(len, 16);
			if (flags & 1) {
				any_child = true;
				// The child's VCN takes the last 8 bytes of the entry, so it is found from the
				// entry's length. A block must start at a multiple of its own size: with 4096-byte
				// blocks and 512-byte steps the VCN has to be divisible by 8.
				int64_t vcn = (int64_t)le(buf, at + len - 8, 8);
				ASSERT_EQ(vcn % (block / vcn_size), 0);
				size_t off = (size_t)vcn * vcn_size;
				ASSERT_LE(off + block, ia.size());
				// A copy, because the update sequence is undone in it while ia stays as it was on
				// disk.
				std::vector<uint8_t> blk(ia.begin() + (long)off, ia.begin() + (long)(off + block));
				ASSERT_EQ(memcmp(blk.data(), "INDX", 4), 0);
				// A block states its own VCN. Comparing it with the pointer catches one that leads
				// to a well-formed but wrong block.
				EXPECT_EQ((int64_t)le(blk, 0x10, 8), vcn);
				// Undo the update sequence before reading entries.
				uint16_t uo = (uint16_t)le(blk, 4, 2), uc = (uint16_t)le(blk, 6, 2);
				// The last two bytes of every 512-byte stride hold the sequence number, and the
				// bytes that belong there are kept in the array behind it. Entry 0 is the number
				// itself, so strides count from 1. The stride is 512 also on disks with larger
				// sectors.
				for (unsigned i = 1; i < uc; i++) {
					ASSERT_EQ(le(blk, i * 512 - 2, 2), le(blk, uo, 2));
					blk[i * 512 - 2] = blk[uo + 2 * i];
					blk[i * 512 - 1] = blk[uo + 2 * i + 1];
				}
				blocks_seen++;
				// In an INDX block the index header begins at 0x18. Depth goes up by one for each
				// pointer followed.
				node(blk, 0x18, depth + 1);
			}
			// The final entry has no name but may have a child with the greatest names, so this
			// test comes after the descent.
			if (flags & 2) break;
			std::u16string nm;
			// The key is a $FILE_NAME that starts 0x10 into the entry: the name's length in units
			// is at 0x40 of it, the name at 0x42.
			for (unsigned i = 0; i < buf[at + 0x10 + 0x40]; i++) nm += (char16_t)le(buf, at + 0x10 + 0x42 + 2 * i, 2);
			names.push_back(nm);
			at += len;
		}
		if (!any_child) leaf_depths.insert(depth);
	}
};

// Runs of an attribute record, decoded here for the walk (holes are not expected).
std::vector<Run> decode_runs(const std::vector<uint8_t> &a)
{
	std::vector<Run> runs;
	// For a non-resident attribute the offset of its mapping pairs is at 0x20. The list ends with
	// a zero byte, and at() throws if that byte is missing.
	size_t p = le(a, 0x20, 2);
	int64_t lcn = 0;
	while (a.at(p)) {
		// The low four bits give the number of length bytes and the high four bits the number of
		// LCN bytes: 0x21 means one byte of length and then two of LCN.
		unsigned lw = a[p] & 15, dw = a[p] >> 4;
		uint64_t len = le(a, p + 1, lw);
		int64_t d = (int64_t)le(a, p + 1 + lw, dw);
		// The LCN field is signed and relative to the run before. The byte F6 reads as 246; its
		// top bit is set, so 256 is taken off and -10 remains, and a run that follows LCN 100
		// starts at 90.
		if (dw && (a[p + lw + dw] & 0x80)) d -= (int64_t)1 << (8 * dw);
		lcn += d;
		runs.push_back({lcn, len});
		p += 1 + lw + dw;
	}
	return runs;
}

TEST(Index, MultiLevelTreeIsSortedWithValidChildPointers)
{
	// Blocks below the cluster size count their VCNs in sectors, also where a sector is not 512 bytes.
	for (Geometry g : {Geometry{512, 4096, 1024, 4096, 64u << 20}, Geometry{512, 65536, 1024, 4096, 160u << 20},
			   Geometry{2048, 8192, 1024, 2048, 50u << 20}, Geometry{4096, 4096, 4096, 4096, 64u << 20}}) {
		Volume v = feature_volume(g);
		Built b = build_volume(v, tmp_path("index.img"));
		const AttrLocation &ir = b.attr("/tree", AT_INDEX_ROOT, "$I30");
		std::vector<uint8_t> root = read_bytes(b.image, ir.offset, ir.length);
		const AttrLocation &ia_loc = b.attr("/tree", AT_INDEX_ALLOCATION, "$I30");
		std::vector<uint8_t> ia_rec = read_bytes(b.image, ia_loc.offset, ia_loc.length);
		IndexWalk w{b, {}, 0, 0, {}, {}, 0};
		EXPECT_EQ(decode_runs(ia_rec).size(), b.file("/tree").index_runs.size());
		// The runs are joined in VCN order, so a child VCN times vcn_size is directly an offset
		// into ia, even when the index lies in several pieces.
		for (const ntfsbuild::Run &r : b.file("/tree").index_runs) {
			auto part = read_bytes(b.image, b.cluster_offset(r.lcn), r.length * g.cluster_size);
			w.ia.insert(w.ia.end(), part.begin(), part.end());
		}
		size_t value = le(root, 0x14, 2);
		// $INDEX_ROOT holds the block size at 8 of its value and the index header at 0x10, which
		// is where the walk starts.
		w.block = (uint32_t)le(root, value + 8, 4);
		EXPECT_EQ(w.block, g.index_block_size);
		// With 64 KiB clusters and 4096-byte blocks a VCN counts 512-byte sectors, so blocks lie 8
		// apart. With blocks at least as large as a cluster it counts clusters.
		w.vcn_size = w.block < g.cluster_size ? g.sector_size : g.cluster_size;
		w.node(root, value + 0x10, 0);
		// 80 entries, a Win32 and a DOS name, two POSIX names, a non-ASCII and a 255-unit name, "sub".
		EXPECT_EQ(w.names.size(), 80u + 2 + 2 + 1 + 1 + 1);
		EXPECT_EQ(w.leaf_depths.size(), 1u);
		EXPECT_GE(*w.leaf_depths.begin(), 2) << "want root, inner and leaf levels";
		std::vector<uint16_t> up = default_upcase();
		auto key = [&](const std::u16string &s) {
			std::u16string u;
			for (char16_t c : s) u += (char16_t)up[c];
			// Names sort by their upcased form first and by their exact units on a tie: "case" and
			// "CASE" are equal at first, and then 'C' (0x43) puts "CASE" ahead. The comparison
			// below is strict, so a name listed twice fails too.
			return std::make_pair(u, s);
		};
		for (size_t i = 1; i < w.names.size(); i++)
			EXPECT_LT(key(w.names[i - 1]), key(w.names[i])) << i;
	}
}

// An MFT record from the image with its update sequence undone, and its attribute records:
// what a reader of the records sees, for the rules TSK does not hold the builder to.
std::vector<uint8_t> mft_record(const Built &b, uint64_t rec)
{
	std::vector<uint8_t> r = read_bytes(b.image, b.record_offset(rec), b.geom.mft_record_size);
	uint16_t uo = (uint16_t)le(r, 4, 2), uc = (uint16_t)le(r, 6, 2);
	// One entry for each 512 bytes and one for the number itself: 3 for a record of 1024 bytes, 9
	// for 4096.
	EXPECT_EQ(uc, b.geom.mft_record_size / 512 + 1);
	for (unsigned i = 1; i < uc; i++) {
		EXPECT_EQ(le(r, i * 512 - 2, 2), le(r, uo, 2));
		r[i * 512 - 2] = r[uo + 2 * i];
		r[i * 512 - 1] = r[uo + 2 * i + 1];
	}
	return r;
}

struct RawAttr {
	uint32_t type;
	std::u16string name;
	// The first VCN that this record describes; 0 for a resident attribute.
	int64_t lowest;
	uint16_t instance;
	// The whole attribute record with its header, so offsets from the on-disk format apply to it
	// directly.
	std::vector<uint8_t> a;
	// For resident attributes alone: a non-resident record has VCNs where the value's length and
	// offset would be. Callers look at a[8] first.
	std::vector<uint8_t> value() const { return {a.begin() + (long)le(a, 0x14, 2), a.begin() + (long)(le(a, 0x14, 2) + le(a, 0x10, 4))}; }
};

std::vector<RawAttr> raw_attrs(const std::vector<uint8_t> &r)
{
	std::vector<RawAttr> out;
	// Starts at the offset held in 0x14 of the record header and moves on by each attribute's own
	// length until the end marker. The update sequence must be undone before, or a length or name
	// that crosses the end of a stride would be read wrong.
	for (size_t at = le(r, 0x14, 2); le(r, at, 4) != AT_END; at += le(r, at + 4, 4)) {
		std::vector<uint8_t> a(r.begin() + (long)at, r.begin() + (long)(at + le(r, at + 4, 4)));
		std::u16string nm;
		for (unsigned i = 0; i < a.at(9); i++) nm += (char16_t)le(a, le(a, 0x0A, 2) + 2 * i, 2);
		out.push_back({(uint32_t)le(a, 0, 4), nm, a[8] ? (int64_t)le(a, 0x10, 8) : 0, (uint16_t)le(a, 0x0E, 2), a});
	}
	return out;
}

// Sort key of attribute records and list entries: type, name by the upcase table then as is,
// lowest VCN, then (records only) the resident value.
auto attr_key(uint32_t type, const std::u16string &name, int64_t lowest, std::vector<uint8_t> value = {})
{
	// The table has 65536 entries and this runs for each comparison, so it is made once and kept.
	static const std::vector<uint16_t> up = default_upcase();
	std::u16string u;
	for (char16_t c : name) u += (char16_t)up[c];
	return std::make_tuple(type, u, name, lowest, value);
}

TEST(Records, AttributesAndListEntriesSortAndResolveAsLookupsExpect)
{
	Volume v = feature_volume({512, 4096, 1024, 4096, 64u << 20});
	Built b = build_volume(v, tmp_path("records.img"));
	bool nonresident_list = false;
	for (const char *path : {"/$MFT", "/attrlist.bin", "/attrlist-nr.bin", "/tree/A long file name.text"}) {
		SCOPED_TRACE(path);
		const FileLocation &f = b.file(path);
		std::map<uint64_t, std::vector<RawAttr>> recs;
		// Base and extent records go into one map, keyed by record number, so that a reference
		// from the list can be followed whichever record it leads to.
		for (uint64_t r : f.extent_records) recs[r] = raw_attrs(mft_record(b, r));
		std::vector<uint8_t> base = mft_record(b, f.record);
		recs[f.record] = raw_attrs(base);
		for (auto &[r, attrs] : recs)
			for (size_t i = 1; i < attrs.size(); i++) {
				const RawAttr &x = attrs[i - 1], &y = attrs[i];
				// A non-resident attribute takes part with an empty value. The value decides
				// between records alike in type, name and VCN, such as two $FILE_NAME attributes
				// of one file.
				EXPECT_LT(attr_key(x.type, x.name, x.lowest, x.a[8] ? std::vector<uint8_t>{} : x.value()),
					  attr_key(y.type, y.name, y.lowest, y.a[8] ? std::vector<uint8_t>{} : y.value()))
					<< "record " << r << " attribute " << i;
			}
		auto al = std::find_if(recs[f.record].begin(), recs[f.record].end(), [](auto &a) { return a.type == AT_ATTRIBUTE_LIST; });
		if (al == recs[f.record].end()) {
			EXPECT_TRUE(f.extent_records.empty()) << "extent records are found through a list only";
			continue;
		}
		EXPECT_EQ(al->instance, 0);
		std::vector<uint8_t> list;
		if (al->a[8]) {
			EXPECT_EQ(std::string(path), "/attrlist-nr.bin") << "only this list was asked to be non-resident";
			EXPECT_FALSE(f.extent_records.empty());
			nonresident_list = true;
			for (const ntfsbuild::Run &run : decode_runs(al->a)) {
				auto part = read_bytes(b.image, b.cluster_offset(run.lcn), run.length * b.geom.cluster_size);
				list.insert(list.end(), part.begin(), part.end());
			}
			// Clusters were read whole. Cutting to the data size at 0x30 removes the rest of the
			// last cluster, which would otherwise be taken for entries.
			list.resize(le(al->a, 0x30, 8));
		} else {
			list = al->value();
		}
		// Every attribute record but the list itself has one entry; entries of one record come in
		// the order of its attribute records, so a walk that scans forward finds each of them.
		size_t entries = 0, listed = 0;
		for (auto &[r, attrs] : recs) listed += attrs.size();
		std::map<uint64_t, size_t> last_pos;
		// Type 0 and empty names sort before any real entry, so the first one needs no special
		// case.
		std::tuple<uint32_t, std::u16string, std::u16string, int64_t, std::vector<uint8_t>> prev{};
		for (size_t at = 0; at < list.size(); at += le(list, at + 4, 2), entries++) {
			// An entry has a fixed part of 0x1A bytes and is padded to 8, so 0x20 is the least.
			// The check also ensures that the loop advances.
			ASSERT_GE(le(list, at + 4, 2), 0x20u);
			std::u16string nm;
			for (unsigned i = 0; i < list[at + 6]; i++) nm += (char16_t)le(list, at + list[at + 7] + 2 * i, 2);
			auto key = attr_key((uint32_t)le(list, at, 4), nm, (int64_t)le(list, at + 8, 8));
			// Equal neighbours are allowed here, unlike in the records: a Win32 and a DOS name
			// have the same type, no attribute name and VCN 0, and list entries hold no value to
			// tell them apart.
			EXPECT_LE(prev, key) << "entry " << entries;
			prev = key;
			// The low 48 bits of a reference are the record number and the high 16 its sequence
			// number, which must be the one at 0x10 of the record itself.
			uint64_t ref = le(list, at + 0x10, 8), rec = ref & 0xFFFFFFFFFFFFULL;
			ASSERT_TRUE(recs.count(rec)) << rec;
			EXPECT_EQ(ref >> 48, le(mft_record(b, rec), 0x10, 2));
			auto &attrs = recs[rec];
			// An entry names its attribute by the instance number, which is unique within a
			// record. If none matches, pos equals the size and the ASSERT below stops.
			size_t pos = (size_t)(std::find_if(attrs.begin(), attrs.end(), [&](auto &a) { return a.instance == le(list, at + 0x18, 2); }) - attrs.begin());
			ASSERT_LT(pos, attrs.size()) << "entry " << entries;
			EXPECT_EQ(attr_key(attrs[pos].type, attrs[pos].name, attrs[pos].lowest), key);
			if (last_pos.count(rec)) {
				EXPECT_GT(pos, last_pos[rec]);
			}
			last_pos[rec] = pos;
		}
		// One less than the attributes found, as the list has no entry for itself. Together with
		// the order check this shows that no attribute is left out or listed twice.
		EXPECT_EQ(entries, listed - 1);
	}
	EXPECT_TRUE(nonresident_list);
}

TEST(Records, FlagsSizesAndNamesAsReadersExpectThem)
{
	Volume v = feature_volume({512, 4096, 1024, 4096, 64u << 20});
	File dosonly = file("/tree/dos-only", {bytes_stream("", {'8', '3'})});  // TSK does not list it
	dosonly.ns = Namespace::Dos;
	v.files.push_back(dosonly);
	Built b = build_volume(v, tmp_path("flags.img"));
	const uint32_t cs = 4096;
	struct Case {
		const char *path;
		uint32_t si_flags;    // of sparse 0x200, compressed 0x800, encrypted 0x4000
		uint16_t data_flags;  // of the unnamed $DATA
		uint8_t unit;
	} cases[] = {
		{"/plain.bin", 0, 0, 0},          {"/comp.bin", 0x800, 0x0001, 4}, {"/comp-unit.bin", 0x800, 0x0001, 1},
		{"/sparse.bin", 0x200, 0x8000, 4}, {"/sparse-units.bin", 0x200, 0x8000, 4},
		{"/sparse-u0.bin", 0x200, 0x8000, 0},
		{"/secret.bin", 0x4000, 0x4000, 0}, {"/init.bin", 0, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.path);
		const FileLocation &f = b.file(c.path);
		std::vector<RawAttr> attrs = raw_attrs(mft_record(b, f.record));
		ASSERT_EQ(attrs.at(0).type, AT_STANDARD_INFORMATION);
		// The mask joins the three flags 0x200, 0x800 and 0x4000, so other attributes such as
		// archive do not disturb the comparison.
		EXPECT_EQ(le(attrs[0].value(), 0x20, 4) & 0x4A00u, c.si_flags);
		auto d = std::find_if(attrs.begin(), attrs.end(), [](auto &a) { return a.type == AT_DATA && a.name.empty(); });
		ASSERT_NE(d, attrs.end());
		ASSERT_EQ(d->a[8], 1);
		EXPECT_EQ(le(d->a, 0x0C, 2), c.data_flags);
		EXPECT_EQ(d->a[0x22], c.unit);
		uint64_t clusters = 0, stored = 0;
		for (const ntfsbuild::Run &r : f.runs.at("")) {
			// `clusters` counts holes too and gives the allocated size; `stored` leaves out runs
			// with LCN -1 and gives the compressed size. A sparse file with one hole of 16
			// clusters differs by 65536 bytes between the two.
			clusters += r.length;
			if (r.lcn != -1) stored += r.length;
		}
		uint64_t alloc = le(d->a, 0x28, 8), size = le(d->a, 0x30, 8), init = le(d->a, 0x38, 8);
		auto m = std::find_if(b.manifest.begin(), b.manifest.end(), [&](auto &e) { return e.path == c.path && e.stream.empty(); });
		ASSERT_NE(m, b.manifest.end());
		EXPECT_EQ(size, m->size);
		EXPECT_EQ(alloc, clusters * cs);
		EXPECT_EQ(le(d->a, 0x18, 8), clusters - 1) << "highest VCN";
		EXPECT_EQ(init, std::string(c.path) == "/init.bin" ? 2 * cs + 5 : size);
		EXPECT_LE(size, alloc);
		bool has_comp = c.data_flags & 0x8001;
		// A stream flagged compressed or sparse has one more 8-byte field at 0x40, the compressed
		// size, so its mapping pairs start at 0x48.
		EXPECT_EQ(le(d->a, 0x20, 2), has_comp ? 0x48u : 0x40u) << "mapping pairs offset";
		if (has_comp) {
			EXPECT_EQ(le(d->a, 0x40, 8), stored * cs) << "compressed size";
		}
		if (c.unit) {
			// With unit 4 the allocation must be a multiple of 4096 << 4, or 65536 bytes, even
			// where the data end inside a unit.
			EXPECT_EQ(alloc % ((uint64_t)cs << c.unit), 0u) << "whole compression units";
		}
	}
	// The two sparse shapes, hole by hole: whole units of 16 clusters, or every zero cluster.
	using Holes = std::vector<std::pair<uint64_t, uint64_t>>;  // (VCN, clusters)
	auto holes = [&](const char *path) {
		Holes h;
		uint64_t vcn = 0;
		for (const ntfsbuild::Run &r : b.file(path).runs.at("")) {
			if (r.lcn == -1) h.push_back({vcn, r.length});
			vcn += r.length;
		}
		return h;
	};
	EXPECT_EQ(holes("/sparse-units.bin"), (Holes{{16, 16}}));
	EXPECT_EQ(holes("/sparse-u0.bin"), (Holes{{1, 1}, {4, 2}, {16, 16}, {35, 1}}));
	// Names: a DOS name is its own $FILE_NAME (sorting first by value) beside the Win32 one, and one link.
	struct NameCase {
		const char *path;
		// Namespace bytes in the order of the attributes: 0 is POSIX, 1 Win32, 2 DOS, and 3 a
		// single name that serves as both Win32 and DOS. "small.txt" fits the short form, so it
		// has one attribute with 3.
		std::vector<uint8_t> spaces;
	} names[] = {{"/tree/A long file name.text", {2, 1}}, {"/tree/case", {0}}, {"/small.txt", {3}}, {"/tree/dos-only", {2}}};
	for (const NameCase &c : names) {
		std::vector<uint8_t> r = mft_record(b, b.file(c.path).record);
		// "/small.txt" leaves an empty string, which stands for the root, whose path is "/".
		std::string parent = std::string(c.path).substr(0, std::string(c.path).rfind('/'));
		const FileLocation &p = b.file(parent.empty() ? "/" : parent);
		std::vector<uint8_t> got;
		for (const RawAttr &a : raw_attrs(r))
			if (a.type == AT_FILE_NAME) {
				got.push_back(a.value().at(0x41));
				// The parent is stored as a full reference with the sequence number in the top 16
				// bits, so a right record with a stale number fails as well.
				EXPECT_EQ(le(a.value(), 0, 8), p.record | (uint64_t)p.seq << 48) << c.path << " parent";
			}
		EXPECT_EQ(got, c.spaces) << c.path;
		EXPECT_EQ(le(r, 0x12, 2), 1u) << c.path << " link count";
	}
}

// The attribute records of one stream of a file, base and extent records together.
std::vector<AttrLocation> stream_records(const Built &b, const std::string &path, const std::string &stream = "")
{
	// An attribute's record number is matched against the file's base record and its extents,
	// since the pieces of a split stream lie in different records.
	const FileLocation &f = b.file(path);
	std::vector<AttrLocation> out;
	for (const AttrLocation &a : b.attrs)
		if (a.type == AT_DATA && a.name == stream &&
		    (a.record == f.record || std::count(f.extent_records.begin(), f.extent_records.end(), a.record)))
			out.push_back(a);
	return out;
}

// extents=N gives N attribute records, whether N divides the runs or not, and fewer runs than
// records are split; TSK and 7-Zip read every layout back.
TEST(Shapes, ExtentsGiveTheRecordsAsked)
{
	struct Case {
		const char *path;
		uint64_t size;
		// fragments is the number of pieces on disk, extents the number of attribute records that
		// describe them. The cases include fewer pieces than records: one piece split in three.
		uint32_t fragments, extents;
	} cases[] = {
		{"/seven-in-five.bin", 28 * 1024, 7, 5}, {"/nine-in-four.bin", 40 * 4096, 9, 4},
		{"/sixteen-in-four.bin", 40 * 4096, 16, 4}, {"/three-in-three.bin", 30 * 4096, 3, 3},
		{"/one-split-in-three.bin", 12 * 4096, 1, 3}, {"/eleven-in-ten.bin", 11 * 4096, 11, 10},
		{"/two-in-one.bin", 8 * 4096, 2, 1},
	};
	Volume v;
	for (const Case &c : cases) {
		Stream s = gen_stream("", c.size, Fill::Random, c.extents);
		s.fragments = c.fragments;
		s.extents = c.extents;
		v.files.push_back(file(c.path, {s}));
	}
	Built b = build_volume(v, tmp_path("extents.img"));
	for (const Case &c : cases) {
		std::vector<AttrLocation> recs = stream_records(b, c.path);
		EXPECT_EQ(recs.size(), c.extents) << c.path;
		// The records' runs, in VCN order, are the stream's runs.
		std::sort(recs.begin(), recs.end(), [](auto &x, auto &y) { return x.lowest_vcn < y.lowest_vcn; });
		std::vector<ntfsbuild::Run> runs;
		int64_t vcn = 0;
		for (const AttrLocation &a : recs) {
			// A record must begin at the VCN where the one before ended; a gap or an overlap would
			// leave clusters unreachable or described twice.
			EXPECT_EQ(a.lowest_vcn, vcn) << c.path;
			std::vector<uint8_t> rec = mft_record(b, a.record);
			// The attribute's place in the image is turned into an offset inside its record, so
			// the runs are decoded from the copy with the update sequence undone.
			size_t at = (size_t)(a.offset - b.record_offset(a.record));
			for (const ntfsbuild::Run &r : decode_runs({rec.begin() + (long)at, rec.begin() + (long)(at + a.length)})) {
				runs.push_back(r);
				vcn += (int64_t)r.length;
			}
		}
		uint64_t clusters = 0;
		for (const ntfsbuild::Run &r : b.file(c.path).runs.at("")) clusters += r.length;
		EXPECT_EQ((uint64_t)vcn, clusters) << c.path;
		// Splitting one fragment over three records yields at least three decoded runs, so the
		// greater of the two numbers is the lower bound.
		EXPECT_GE(runs.size(), std::max<size_t>(c.fragments, c.extents)) << c.path;
	}
	if (run("fls -V 2>&1").status == 0) expect_readback(b);
	expect_7zip_readback(b);
}

// One $MFT fragment is one run, also when rounding its size to whole clusters takes it past the
// first estimate; more fragments give that many runs, more extents that many records. One piece
// holds exactly the records used and the spare ones, its clusters rounded up.
TEST(Shapes, MftFragmentsAndExtents)
{
	struct Case {
		const char *what;
		Geometry g;
		uint32_t fragments, extents, files;
	} cases[] = {
		{"4 KiB records, one file", {512, 4096, 4096, 4096, 64u << 20}, 1, 1, 1},
		{"4 KiB records on 2 KiB clusters", {512, 2048, 4096, 4096, 64u << 20}, 1, 1, 3},
		{"1 KiB records on 512-byte clusters", {512, 512, 1024, 4096, 48u << 20}, 1, 1, 5},
		{"1 KiB records, many files", {512, 4096, 1024, 4096, 64u << 20}, 1, 1, 90},
		{"64 KiB clusters", {512, 65536, 1024, 4096, 160u << 20}, 1, 1, 7},
		{"ten fragments in six records", {512, 4096, 1024, 4096, 64u << 20}, 10, 6, 40},
		{"four fragments in two records", {512, 4096, 1024, 4096, 64u << 20}, 4, 2, 10},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Volume v;
		v.geom = c.g;
		v.mft_fragments = c.fragments;
		v.mft_extents = c.extents;
		for (uint32_t i = 0; i < c.files; i++) v.files.push_back(file("/f" + std::to_string(i), {bytes_stream("", {'x'})}));
		Built b = build_volume(v, tmp_path("mft-shape.img"));
		EXPECT_EQ(b.mft_runs.size(), c.fragments);
		EXPECT_EQ(stream_records(b, "/$MFT").size(), c.extents);
		EXPECT_EQ(b.mft_runs.at(0).lcn, b.mft_lcn);
		uint64_t clusters = 0;
		for (const ntfsbuild::Run &r : b.mft_runs) clusters += r.length;
		uint64_t bytes = b.mft_records * c.g.mft_record_size;
		// The clusters are the records' bytes rounded up: five records of 1024 bytes would need
		// two clusters of 4096.
		EXPECT_EQ(clusters, (bytes + c.g.cluster_size - 1) / c.g.cluster_size);
		// Starts at 24 because the records below are kept for the system files, whether or not
		// they appear in the map. Extent records count as used too.
		uint64_t used = 24;
		for (const auto &[path, f] : b.files) {
			used = std::max(used, f.record + 1);
			for (uint64_t x : f.extent_records) used = std::max(used, x + 1);
		}
		// A single piece must be exact: the records used and 16 spare ones, or as many as the
		// mirror covers if that is more. Several pieces may need more room to give each its
		// cluster, so there the number is a lower limit.
		if (c.fragments == 1) EXPECT_EQ(b.mft_records, std::max<uint64_t>(used + 16, b.mftmirr_records));
		else EXPECT_GE(b.mft_records, used + 16);
		if (run("fls -V 2>&1").status == 0) expect_readback(b);
		if (c.extents == 1) expect_7zip_readback(b);  // 7-Zip follows no list of $MFT
	}
}

TEST(Journal, RestartPageVariants)
{
	struct Case {
		LogFileKind kind;
		// Read as a little-endian number, so 0x52545352 is the text "RSTR". The empty journal is
		// filled with 0xFF bytes.
		uint32_t magic;  // of the first page
		uint16_t major, flags;
		bool torn;
	} cases[] = {
		{LogFileKind::Clean, 0x52545352, 1, 2, false},      {LogFileKind::Dirty, 0x52545352, 1, 0, false},
		{LogFileKind::BadVersion, 0x52545352, 2, 2, false}, {LogFileKind::TornSector, 0x52545352, 1, 2, true},
		{LogFileKind::Empty, 0xFFFFFFFF, 0, 0, false},      {LogFileKind::TooSmall, 0x52545352, 1, 2, false},
	};
	for (const Case &c : cases) {
		Volume v;
		v.logfile = c.kind;
		Built b = build_volume(v, tmp_path("journal.img"));
		const AttrLocation &d = b.attr("/$LogFile", AT_DATA);
		std::vector<uint8_t> a = read_bytes(b.image, d.offset, d.length);
		uint64_t size = le(a, 0x30, 8);
		EXPECT_EQ(size, c.kind == LogFileKind::TooSmall ? 196608u : 262144u);
		std::vector<uint8_t> page = read_bytes(b.image, b.cluster_offset(decode_runs(a)[0].lcn), 8192);
		// There are two restart pages of 4096 bytes, and a reader may take either, so each variant
		// has to show in both.
		for (size_t p = 0; p < 8192; p += 4096) {
			SCOPED_TRACE(int(c.kind));
			EXPECT_EQ(le(page, p, 4), c.magic);
			if (c.kind == LogFileKind::Empty) continue;
			EXPECT_EQ(le(page, p + 0x1C, 2), c.major);
			// The restart area begins at 0x30 of the page; its flags are at 0x0E and the file size
			// at 0x18 of it. Value 2 marks a cleanly closed journal, and the dirty variant has 0.
			EXPECT_EQ(le(page, p + 0x30 + 0x0E, 2), c.flags);
			EXPECT_EQ(le(page, p + 0x30 + 0x18, 8), size);
			// 1022 is the end of the page's second 512-byte stride and 0x1E holds the sequence
			// number. They agree unless the page was torn.
			bool torn = le(page, p + 1022, 2) != le(page, p + 0x1E, 2);
			EXPECT_EQ(torn, c.torn);
			// The second page carries a number one higher than the first, 0x100001 after 0x100000,
			// so a reader can tell which copy is newer.
			EXPECT_EQ(le(page, p + 0x30, 8), 0x100000u + p / 4096);
		}
	}
}

// The value of resident attribute `type` of a system file, from the raw image.
std::vector<uint8_t> resident_value(const Built &b, const std::string &path, uint32_t type)
{
	const AttrLocation &a = b.attr(path, type);
	std::vector<uint8_t> rec = read_bytes(b.image, a.offset, a.length);
	// Offsets 0x14 and 0x10 mean value offset and value length in the resident form alone, so the
	// flag is checked first.
	EXPECT_EQ(rec.at(8), 0) << "resident";
	return std::vector<uint8_t>(rec.begin() + (long)le(rec, 0x14, 2), rec.begin() + (long)(le(rec, 0x14, 2) + le(rec, 0x10, 4)));
}

TEST(SystemFiles, VolumeVariantsAndBootSectors)
{
	Volume v;
	v.geom = {4096, 65536, 4096, 4096, 100u << 20};
	v.major_ver = 3;
	v.minor_ver = 0;
	v.vol_flags = VOLUME_IS_DIRTY;
	v.label = "Prüf ☃";
	v.upcase = default_upcase();
	// A table of 1000 entries of two bytes gives the 2000 bytes expected below, which shows that
	// the table given is written and not the default one.
	v.upcase.resize(1000);
	v.serial = 0x1122334455667788ULL;
	Built b = build_volume(v, tmp_path("sys.img"));
	std::vector<uint8_t> vi = resident_value(b, "/$Volume", AT_VOLUME_INFORMATION);
	ASSERT_EQ(vi.size(), 12u);
	EXPECT_EQ(vi[8], 3);
	EXPECT_EQ(vi[9], 0);
	// The 12 bytes are 8 reserved ones, the major and the minor version and the 16-bit flags.
	EXPECT_EQ(le(vi, 10, 2), VOLUME_IS_DIRTY);
	std::vector<uint8_t> name = resident_value(b, "/$Volume", AT_VOLUME_NAME);
	std::u16string want = utf8_to_utf16("Prüf ☃");
	// The name is stored as UTF-16 with no terminator, so the length is exactly two bytes for each
	// unit.
	ASSERT_EQ(name.size(), want.size() * 2);
	for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(le(name, 2 * i, 2), (uint64_t)want[i]);
	std::vector<uint8_t> up = read_bytes(b.image, b.attr("/$UpCase", AT_DATA).offset, 0x40);
	EXPECT_EQ(le(up, 0x30, 8), 2000u);
	// Boot sector: geometry codes, and its copy in the last sector of the volume.
	std::vector<uint8_t> boot = read_bytes(b.image, 0, 4096);
	EXPECT_EQ(le(boot, 0x0B, 2), 4096u);
	EXPECT_EQ(boot[0x0D], 16);
	// A record smaller than a cluster cannot be given in clusters, so the byte is negative and
	// stands for a power of two: -12 means 2 to the 12th, 4096 bytes.
	EXPECT_EQ((int8_t)boot[0x40], -12);  // 4096-byte records on 64 KiB clusters
	EXPECT_EQ((int8_t)boot[0x44], -12);
	// 100 MiB are 25600 sectors of 4096 bytes; the count leaves out the last one, which holds the
	// copy of the boot sector, so 25599 is stored.
	EXPECT_EQ(le(boot, 0x28, 8), (100u << 20) / 4096 - 1);
	EXPECT_EQ(le(boot, 0x48, 8), 0x1122334455667788ULL);
	EXPECT_EQ((int64_t)le(boot, 0x30, 8), b.mft_lcn);
	EXPECT_EQ((int64_t)le(boot, 0x38, 8), b.mftmirr_lcn);
	EXPECT_EQ(read_bytes(b.image, (100u << 20) - 4096, 4096), boot);
	// Mirror: one run at the boot sector's LCN, 16 records on 64 KiB clusters.
	EXPECT_EQ(b.mftmirr_records, 16u);
	EXPECT_EQ(b.file("/$MFTMirr").runs.at(""), (std::vector<ntfsbuild::Run>{{b.mftmirr_lcn, 1}}));
	Volume nolabel;
	// Without a label there is no $VOLUME_NAME at all, and attr() throws for an attribute it does
	// not find.
	nolabel.label.reset();
	Built c = build_volume(nolabel, tmp_path("sys2.img"));
	EXPECT_THROW(c.attr("/$Volume", AT_VOLUME_NAME), std::runtime_error);
}

TEST(Hiberfile, HeaderVariants)
{
	for (HiberKind k : {HiberKind::Zero, HiberKind::Hibr, HiberKind::Other}) {
		Volume v;
		v.hiberfil = k;
		Built b = build_volume(v, tmp_path("hiber.img"));
		auto runs = b.file("/hiberfil.sys").runs.at("");
		std::vector<uint8_t> h = read_bytes(b.image, b.cluster_offset(runs[0].lcn), 4096);
		bool zero = std::all_of(h.begin(), h.end(), [](uint8_t x) { return !x; });
		// Three kinds must stay distinct: all zeros, the "hibr" signature, and content that is
		// neither. Comparing with == fails a wrong match as well as a missing one.
		EXPECT_EQ(zero, k == HiberKind::Zero);
		EXPECT_EQ(memcmp(h.data(), "hibr", 4) == 0, k == HiberKind::Hibr);
		EXPECT_EQ(b.manifest.back().size, 65536u);
	}
}

TEST(RawAccess, OffsetsAndCorruptionHelpers)
{
	Volume v;
	v.files.push_back(file("/f.bin", {gen_stream("", 10000, Fill::Random, 1)}));
	Built b = build_volume(v, tmp_path("raw.img"));
	const FileLocation &f = b.file("/f.bin");
	std::vector<uint8_t> rec = read_bytes(b.image, b.record_offset(f.record), 1024);
	EXPECT_EQ(memcmp(rec.data(), "FILE", 4), 0);
	// The record states its own number at 0x2C, which proves that record_offset leads to the
	// record asked for.
	EXPECT_EQ(le(rec, 0x2C, 4), f.record);
	const AttrLocation &d = b.attr("/f.bin", AT_DATA);
	EXPECT_EQ(le(read_bytes(b.image, d.offset, 4), 0, 4), AT_DATA);
	// The first data cluster holds the stream's first bytes.
	std::vector<uint8_t> head = read_bytes(b.image, b.cluster_offset(f.runs.at("")[0].lcn), 16);
	EXPECT_EQ(head, generate(fill_generator(Fill::Random, 1), 16));
	// Mirror equals $MFT for the first records until broken.
	for (uint64_t r = 0; r < b.mftmirr_records; r++)
		EXPECT_EQ(read_bytes(b.image, b.record_offset(r), 1024), read_bytes(b.image, b.record_offset(r, true), 1024)) << r;
	// The default break lies inside bytes_in_use, which a mirror check compares; the other past it.
	for (bool beyond : {false, true}) {
		// Different records for the two rounds, so the second comparison does not meet the byte
		// changed in the first.
		uint64_t r = beyond ? 2 : 3;
		break_mirror(b, r, beyond);
		std::vector<uint8_t> m = read_bytes(b.image, b.record_offset(r), 1024);
		std::vector<uint8_t> c = read_bytes(b.image, b.record_offset(r, true), 1024);
		// The position of the first difference is compared with bytes_in_use at 0x18. The last
		// check then demands equal bytes after it, so the helper changes a single byte.
		size_t diff = (size_t)(std::mismatch(m.begin(), m.end(), c.begin()).first - m.begin());
		ASSERT_LT(diff, 1024u);
		EXPECT_EQ(diff >= le(m, 0x18, 4), beyond) << r;
		EXPECT_TRUE(std::equal(m.begin() + (long)diff + 1, m.end(), c.begin() + (long)diff + 1)) << r;
	}
	// A torn unit no longer carries the update sequence number.
	tear_sector(b.image, b.record_offset(f.record), 1);
	rec = read_bytes(b.image, b.record_offset(f.record), 1024);
	// Unit 0 still ends with the sequence number kept at 0x30, and unit 1, whose end is at 1022,
	// does not. The tear is thus confined to the unit asked for.
	EXPECT_EQ(le(rec, 510, 2), le(rec, 0x30, 2));
	EXPECT_NE(le(rec, 1022, 2), le(rec, 0x30, 2));
	patch_le(b.image, b.record_offset(f.record) + 0x10, 0xBEEF, 2);
	EXPECT_EQ(le(read_bytes(b.image, b.record_offset(f.record) + 0x10, 2), 0, 2), 0xBEEFu);
}

TEST(Encode, MappingPairsUseTheFewestSignedBytes)
{
	struct Case {
		std::vector<ntfsbuild::Run> runs;
		// A header byte, then length and LCN delta in little-endian order, and a final zero. Going
		// from 0x40000000000000 to 0 gives a negative delta whose seven bytes end in C0.
		// 0x80000000000000 needs an eighth byte, as the top bit of the seventh would read as a
		// minus sign.
		std::vector<uint8_t> want;
	} cases[] = {
		{{{0x10, 1}}, {0x11, 0x01, 0x10, 0}},
		{{{0x80, 0x80}}, {0x22, 0x80, 0x00, 0x80, 0x00, 0}},  // 0x80 needs a second byte for the sign
		{{{100, 5}, {90, 2}}, {0x11, 5, 100, 0x11, 2, 0xF6, 0}},  // backward delta -10
		{{{-1, 16}, {5, 1}}, {0x01, 16, 0x11, 1, 5, 0}},           // a hole has no LCN field
		{{{0x123456, 0x10000}}, {0x33, 0x00, 0x00, 0x01, 0x56, 0x34, 0x12, 0}},
		{{{0x7F12345678LL, 1}}, {0x51, 1, 0x78, 0x56, 0x34, 0x12, 0x7F, 0}},
		{{{-1, 0x0100000000000000ULL}}, {0x08, 0, 0, 0, 0, 0, 0, 0, 0x01, 0}},
		{{{0x40000000000000LL, 1}, {0, 1}},
		 {0x71, 1, 0, 0, 0, 0, 0, 0, 0x40, 0x71, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0}},
		{{{0x80000000000000LL, 1}}, {0x81, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0}},
	};
	for (auto &c : cases) EXPECT_EQ(encode_mapping_pairs(c.runs), c.want);
}

TEST(Encode, Md5AndUtf16)
{
	EXPECT_EQ(md5_hex(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
	std::string q = "The quick brown fox jumps over the lazy dog";
	EXPECT_EQ(md5_hex((const uint8_t *)q.data(), q.size()), "9e107d9d372bb6826bd81d3542a419d6");
	// Sequences of one, two, three and four bytes; the last becomes two UTF-16 units, a surrogate
	// pair. The next line has a lead byte without its second byte, which must be refused.
	EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80"), std::u16string(u"a\u00E9\u2603\U0001F600"));
	EXPECT_THROW(utf8_to_utf16("\xC3"), std::runtime_error);
	std::vector<uint16_t> up = default_upcase();
	ASSERT_EQ(up.size(), 65536u);
	EXPECT_EQ(up['a'], 'A');
	// One sample each from Latin-1, Greek, Cyrillic and Latin Extended, and last a capital, which
	// must map to itself.
	EXPECT_EQ(up[0xE9], 0xC9);
	EXPECT_EQ(up[0x3C9], 0x3A9);
	EXPECT_EQ(up[0x430], 0x410);
	EXPECT_EQ(up[0x101], 0x100);
	EXPECT_EQ(up['A'], 'A');
}

#if defined(MKIMAGE_PATH) && !defined(_WIN32)  // shell quoting and TSK: native only
// Runs mkimage and turns its manifest into one Built per volume (only what expect_readback uses).
std::vector<Built> run_mkimage(const std::string &args, const std::string &image, uint32_t sector_size)
{
	std::string man = image + ".manifest";
	// The manifest is read back from its file rather than from the output, so messages in r.out
	// cannot be taken for rows.
	CmdResult r = run(std::string(MKIMAGE_PATH) + " " + args + " -m " + quote(man) + " " + quote(image) + " 2>&1");
	EXPECT_EQ(r.status, 0) << r.out;
	std::vector<Built> out;
	FILE *f = fopen(man.c_str(), "rb");
	if (!f) return out;
	char line[4096];
	while (fgets(line, sizeof line, f)) {
		std::string l(line);
		if (!l.empty() && l.back() == '\n') l.pop_back();
		unsigned long long at = 0;
		// The partition number is skipped by %*d and does not count, so 1 means that the offset
		// was read.
		bool partition = sscanf(l.c_str(), "# partition %*d at byte %llu", &at) == 1;
		if (!partition && !l.empty() && l[0] == '#') continue;  // record rows: not streams
		// A single volume has no partition line, so its first stream row opens the entry with
		// offset 0. For a disk, each partition line opens the next. records stays empty, and
		// expect_readback then looks every stream up by path.
		if (partition || out.empty()) {
			out.emplace_back();
			out.back().image = image;
			out.back().geom.sector_size = sector_size;
			out.back().volume_offset = l[0] == '#' ? at : 0;
			if (l[0] == '#') continue;
		}
		std::vector<std::string> col;
		size_t p = 0, t;
		// Splits at tabs by hand because empty columns matter: the unnamed stream has nothing
		// between two tabs, and a tokenizer would merge them.
		while ((t = l.find('\t', p)) != std::string::npos) { col.push_back(l.substr(p, t - p)); p = t + 1; }
		col.push_back(l.substr(p));
		EXPECT_EQ(col.size(), 5u) << l;
		if (col.size() == 5) out.back().manifest.push_back({col[0], std::stoull(col[1]), col[2], std::stoull(col[3]), col[4]});
	}
	fclose(f);
	return out;
}

TEST(Cli, DescriptionFilesBuildImagesThatReadBack)
{
	REQUIRE_TSK();
	std::string dir = IMGBUILD_DESC_DIR;
	std::vector<Built> f = run_mkimage("-f " + quote(dir + "/features.desc"), tmp_path("cli-features.img"), 4096);
	ASSERT_EQ(f.size(), 1u);
	EXPECT_GT(f[0].manifest.size(), 160u);
	EXPECT_EQ(f[0].manifest.at(0).path, "/readme.txt");
	// The length of 17 counts the escape as one byte, so it shows whether the parser turned it
	// into a newline.
	EXPECT_EQ(f[0].manifest.at(0).size, 17u) << "\\n in a quoted word is a newline";
	expect_readback(f[0]);
	std::vector<Built> d = run_mkimage("-f " + quote(dir + "/disk.desc"), tmp_path("cli-disk.img"), 512);
	ASSERT_EQ(d.size(), 2u);
	for (const Built &b : d) expect_readback(b, b.volume_offset / 512);
}

TEST(Cli, HostTreeImportReadsBack)
{
	REQUIRE_TSK();
	std::filesystem::path root = tmp_path("host-tree");
	// Files left from an earlier run would be imported too and break the comparison of the path
	// set.
	std::filesystem::remove_all(root);
	std::filesystem::create_directories(root / "sub" / "deeper");
	auto put = [](const std::filesystem::path &p, const std::string &text) {
		FILE *f = fopen(p.string().c_str(), "wb");
		ASSERT_TRUE(f);
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	};
	put(root / "a.txt", "alpha");
	put(root / "sub" / "b.bin", std::string(50000, 'b'));
	// An empty file still has a row in the manifest, while directories have none, so the expected
	// set holds three paths.
	put(root / "sub" / "deeper" / "c", "");
	std::vector<Built> b = run_mkimage("-r " + quote(root.string()), tmp_path("cli-tree.img"), 512);
	ASSERT_EQ(b.size(), 1u);
	std::set<std::string> paths;
	for (auto &m : b[0].manifest) paths.insert(m.path);
	EXPECT_EQ(paths, (std::set<std::string>{"/a.txt", "/sub/b.bin", "/sub/deeper/c"}));
	expect_readback(b[0]);
}

TEST(Cli, ManyFillsTheRootAsAnyDirectory)
{
	REQUIRE_TSK();
	std::string desc = tmp_path("many.desc");
	FILE *f = fopen(desc.c_str(), "wb");
	ASSERT_TRUE(f);
	fputs("many / 3 text=x\n", f);
	fclose(f);
	std::vector<Built> b = run_mkimage("-f " + quote(desc), tmp_path("cli-many.img"), 512);
	ASSERT_EQ(b.size(), 1u);
	std::vector<std::string> paths;
	for (auto &m : b[0].manifest) paths.push_back(m.path);
	// The root must not lead to a doubled slash, as in "//f000001". A vector is compared here, so
	// number and order count too.
	EXPECT_EQ(paths, (std::vector<std::string>{"/f000001", "/f000002", "/f000003"}));
	expect_readback(b[0]);
}

// A leading zero is no octal prefix: "010" is ten, and seed "09" is nine.
TEST(Cli, NumbersAreDecimal)
{
	REQUIRE_TSK();
	std::string desc = tmp_path("dec.desc");
	FILE *f = fopen(desc.c_str(), "wb");
	ASSERT_TRUE(f);
	// 010 read as octal would give 8 bytes, and 09 is no octal number at all. The serial may be
	// hexadecimal, while a size in that form is refused, as the next test shows.
	fputs("serial 0x10\nfile /ten size=010 fill=random:09\n", f);
	fclose(f);
	std::vector<Built> b = run_mkimage("-f " + quote(desc), tmp_path("cli-dec.img"), 512);
	ASSERT_EQ(b.size(), 1u);
	ASSERT_EQ(b[0].manifest.size(), 1u);
	EXPECT_EQ(b[0].manifest[0].size, 10u);
	std::vector<uint8_t> want = generate(fill_generator(Fill::Random, 9), 10);
	EXPECT_EQ(b[0].manifest[0].md5, md5_hex(want.data(), want.size()));
	expect_readback(b[0]);
}

TEST(Cli, BadDescriptionNamesTheLine)
{
	std::string desc = tmp_path("bad.desc");
	FILE *f = fopen(desc.c_str(), "wb");
	ASSERT_TRUE(f);
	fputs("cluster-size 4096\nfile /x frobnicate\n", f);
	fclose(f);
	CmdResult r = run(std::string(MKIMAGE_PATH) + " -f " + quote(desc) + " " + quote(tmp_path("bad.img")) + " 2>&1");
	EXPECT_NE(r.status, 0);
	// Both the line number and the offending word must appear, so a user can find the place.
	EXPECT_NE(r.out.find("line 2: unknown option frobnicate"), std::string::npos) << r.out;
	// Options that do not go together are refused on their line, not dropped.
	const struct {
		// The second line of a description and the message it must cause. 1T is 1099511627776, 2
		// to the 40th, which parses and is then too large for the stream; 16777216T would be 2 to
		// the 64th and no longer fits in 64 bits.
		const char *line, *why;
	} cases[] = {
		{"file /x size=28K compressed fragments=7", "fragments and backward shape uncompressed streams only"},
		{"file /x size=28K sparse backward fragments=2", "fragments and backward shape streams that are not sparse"},
		{"file /x size=28K backward", "backward needs fragments=2 or more"},
		{"file /x text=abc resident compressed", "a resident stream has no clusters for compressed"},
		{"file /x size=100 init=101", "init=101 is above the stream size 100"},
		{"stream s size=8K unit=2", "unit= applies to compressed or sparse streams"},
		{"many / 2 size=8K compressed runs=3000:2", "explicit runs and compressed exclude each other"},
		{"file /x size=0x10", "bad number \"0x10\""},
		{"file /x size=100 init=1T", "init=1099511627776 is above the stream size 100"},
		{"file /x size=16777216T", "number \"16777216T\" out of range"},
	};
	for (const auto &c : cases) {
		f = fopen(desc.c_str(), "wb");
		ASSERT_TRUE(f);
		fprintf(f, "file /first text=1\n%s\n", c.line);
		fclose(f);
		r = run(std::string(MKIMAGE_PATH) + " -f " + quote(desc) + " " + quote(tmp_path("bad.img")) + " 2>&1");
		EXPECT_NE(r.status, 0) << c.line;
		// The whole output is compared, so one line must come out and nothing else, neither a
		// second message nor a progress note.
		EXPECT_EQ(r.out, std::string("mkimage: line 2: ") + c.why + "\n") << c.line;
	}
}
#endif

}  // namespace
