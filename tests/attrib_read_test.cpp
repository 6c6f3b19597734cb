// Reading attribute contents from built volumes: byte-for-byte reads at many positions into
// sentinel-filled buffers, holes, the initialized and data sizes, extents mapped on demand,
// device faults through the memory test device, protected block reads, whole reads and bare
// attribute values, and damaged records in patched images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attrib_mem.h"
#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/mst.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "volume_fixture.h"

using ntfsbuild::Fill;

namespace {

// The tests turn cluster numbers into byte offsets with this, so it has to equal the cluster size
// the builder gives the volume.
constexpr uint32_t CL = 4096;
// Buffers are filled with this before a read; a byte that still holds it afterwards counts as not
// written.
constexpr uint8_t SENTINEL = 0xCC;

// The seed fixes the bytes. Streams below use different seeds, so clusters taken from the wrong
// stream do not compare equal.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
	return ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Random, seed), n);
}

// What is expected of one stream, looked up by path and stream name; an empty stream name means
// the unnamed $DATA.
struct Content {
	std::string path;
	std::string stream;
	std::vector<uint8_t> bytes;  // what a reader must return
};

// The volume every read test uses, and what each of its streams holds.
struct ReadVolume {
	// Fills desc, which the builder turns into an image, and contents, which the tests compare
	// reads with. A stream whose reads differ from its stored bytes needs its own expected bytes
	// here, or no entry at all.
	ReadVolume()
	{
		ntfsbuild::Volume v;
		// Adds a file with one stream. An empty want means that the stream's own data is what a
		// reader gets. The shape callback sets file options before anything is stored, and the
		// expected bytes are copied before s is moved into the file.
		auto add = [&](const std::string &path, ntfsbuild::Stream s, std::vector<uint8_t> want,
		               auto shape) {
			ntfsbuild::File f;
			f.path = path;
			shape(f, s);
			contents.push_back({path, s.name, want.empty() ? s.data : want});
			f.streams.push_back(std::move(s));
			v.files.push_back(std::move(f));
		};
		auto plain = [](ntfsbuild::File &, ntfsbuild::Stream &) {};

		ntfsbuild::Stream frag;
		// 62587 bytes: 15 full clusters and 1147 bytes in a sixteenth, so the last cluster is
		// partial.
		frag.data = random_bytes(61 * 1024 + 123, 1);
		frag.fragments = 4;
		add("/frag.bin", frag, {}, plain);

		// Clusters 3-6 are zero and become a hole; the last cluster is partial.
		ntfsbuild::Stream sparse;
		sparse.data = random_bytes(10 * CL - 100, 2);
		std::fill(sparse.data.begin() + 3 * CL, sparse.data.begin() + 7 * CL, 0);
		sparse.sparse = true;
		sparse.compression_unit = 0;  // holes cluster by cluster, not in whole 16-cluster units
		add("/sparse.bin", sparse, {}, plain);

		ntfsbuild::Stream init;
		init.data = random_bytes(20 * CL, 3);
		// The stored data stays random beyond byte 20780 (5 * 4096 + 300) while the expected bytes
		// are zero from there on. A reader that ignored the initialized size would return the
		// random bytes and fail the comparison.
		init.initialized_size = 5 * CL + 300;
		std::vector<uint8_t> init_want = init.data;
		std::fill(init_want.begin() + 5 * CL + 300, init_want.end(), 0);
		add("/init.bin", init, init_want, plain);

		ntfsbuild::Stream ext;
		// 98321 bytes take 25 clusters, VCN 0 to 24, with only 17 bytes in the last one. Other
		// tests rely on these numbers and on there being three extents.
		ext.data = random_bytes(24 * CL + 17, 4);
		ext.fragments = 6;
		ext.extents = 3;
		add("/ext.bin", ext, {}, plain);

		ntfsbuild::Stream alnr;
		alnr.data = random_bytes(9 * CL + 5, 5);
		alnr.fragments = 3;
		alnr.extents = 2;
		add("/alnr.bin", alnr, {}, [](ntfsbuild::File &f, ntfsbuild::Stream &) {
			f.attr_list_nonresident = true;
		});

		// Compressed, with sparse, compressed and stored units: reads go to the decoder.
		ntfsbuild::Stream comp;
		// Five whole 64 KiB compression units and 1000 bytes of a sixth, so that the short last
		// unit is read as well.
		comp.data = ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Mixed, 9), 5 * 65536 + 1000);
		comp.compressed = true;
		add("/comp.bin", comp, {}, plain);

		ntfsbuild::Stream res;
		res.data = attrmem::bytes("Hello, world!");
		add("/res.txt", res, {}, plain);

		ntfsbuild::Stream enc;
		enc.data = random_bytes(2 * CL, 6);
		add("/enc.bin", enc, {}, [](ntfsbuild::File &f, ntfsbuild::Stream &) { f.encrypted = true; });

		ntfsbuild::File named;
		named.path = "/named";
		ntfsbuild::Stream main_stream, alt, cs;
		main_stream.data = attrmem::bytes("0123456789");
		alt.name = "alt";
		alt.data = random_bytes(9000, 7);
		// Without this the builder would be free to choose where the value lives; the stream is
		// meant to have runs.
		alt.residency = ntfsbuild::Residency::NonResident;
		cs.name = "cs";
		cs.data = ntfsbuild::generate(ntfsbuild::fill_generator(Fill::Text, 8), 3 * 65536 + 77);
		cs.compressed = true;
		// Only the first two streams get an entry in contents. "cs" reads as its stored clusters
		// and not as cs.data, so its test gathers the expected bytes from the image.
		named.streams = {main_stream, alt, cs};
		contents.push_back({"/named", "", main_stream.data});
		contents.push_back({"/named", "alt", alt.data});
		v.files.push_back(named);

		ntfsbuild::File dir;
		dir.path = "/dir";
		dir.directory = true;
		// Four entries to a node and 40 files push the index out of the root into several index
		// blocks; the protected block test needs at least two.
		dir.index_node_entries = 4;
		v.files.push_back(dir);
		for (int i = 0; i < 40; i++) {
			ntfsbuild::File f;
			f.path = "/dir/f" + std::to_string(100 + i);
			v.files.push_back(f);
		}
		desc = v;
	}
	// Throws on an unknown path or stream, so a misspelt name fails the test instead of comparing
	// against nothing.
	const Content &content(const std::string &path, const std::string &stream = "") const
	{
		for (const Content &c : contents)
			if (c.path == path && c.stream == stream)
				return c;
		throw std::runtime_error("no content " + path);
	}
	ntfsbuild::Volume desc;
	std::vector<Content> contents;
};

const ReadVolume &read_volume()
{
	// Set up on the first call and shared from then on. It is handed out as const because the
	// expected bytes must stay in step with images already built from it.
	static ReadVolume rv;
	return rv;
}

std::string errtext()
{
	return strerror(errno);
}

// One open file and attribute of a mounted volume, closed in reverse order.
using Opened = OpenedAttribute;

std::vector<ntfschar> u16(const char *s)
{
	return attrmem::u16(s);
}

// The volume built once for the suite and mounted through the real device layer.
class AttrRead : public ::testing::Test {
protected:
	// One mount serves every test of the suite, so a test must not change the volume. Damage goes
	// into a separate DamagedVolume.
	static void SetUpTestSuite() { mounted = new MountedVolume(read_volume().desc); }
	static void TearDownTestSuite()
	{
		delete mounted;
		mounted = nullptr;
	}
	// A fatal failure here keeps the test body from running, so the tests can use vol() without
	// checking it.
	void SetUp() override { ASSERT_NE(mounted->vol, nullptr) << strerror(mounted->err); }
	static ntfs_volume *vol() { return mounted->vol; }
	static const ntfsbuild::Built &built() { return mounted->built(); }
	static uint64_t record(const std::string &path) { return built().file(path).record; }

	static MountedVolume *mounted;
};
MountedVolume *AttrRead::mounted;

// Reads [pos, pos + count) into a sentinel-filled buffer with room after it and checks the
// result, the bytes and that nothing past the result was written.
void expect_read(ntfs_attr *na, const std::vector<uint8_t> &want, int64_t pos, int64_t count,
                 const std::string &what)
{
	// The 64 extra bytes give an overrun somewhere to land inside the vector, where the last check
	// finds it.
	std::vector<uint8_t> buf(static_cast<size_t>(count) + 64, SENTINEL);
	int64_t size = static_cast<int64_t>(want.size());
	// The result is cut at the end of the stream and is 0 at or past it. With 13 bytes, position 4
	// and count 100 give 9; position 13 gives 0.
	int64_t expect = pos >= size ? 0 : std::min(count, size - pos);
	int64_t n = ntfs_attr_pread(na, pos, count, buf.data());
	// The comparisons below use n as an iterator offset, so a wrong or negative count has to end
	// the helper here. Further down, min(pos, size) keeps the iterator into want valid when pos
	// lies past the end.
	ASSERT_EQ(n, expect) << what << " pos " << pos << " count " << count << ": " << errtext();
	EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want.begin() + std::min(pos, size)))
		<< what << " pos " << pos << " count " << count;
	EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](uint8_t c) { return c == SENTINEL; }))
		<< what << " pos " << pos << " count " << count << ": written past the result";
}

TEST_F(AttrRead, EveryStreamByteForByteAtManyPositions)
{
	for (const Content &c : read_volume().contents) {
		std::vector<ntfschar> name = u16(c.stream.c_str());
		Opened o(vol(), record(c.path), AT_DATA, c.stream.empty() ? AT_UNNAMED : name.data(),
		         static_cast<uint32_t>(name.size()));
		// Opening an encrypted stream works but reading it is refused, which
		// ArgumentsAndEncryptedData checks.
		if (c.path == "/enc.bin")
			continue;
		ASSERT_NE(o.na, nullptr) << c.path << ":" << c.stream << ": " << strerror(o.err);
		int64_t size = static_cast<int64_t>(c.bytes.size());
		ASSERT_EQ(o.na->data_size, size) << c.path;
		std::vector<int64_t> positions = {0, 1, 4095, 4096, 4097, size / 2, size - 4097,
		                                  size - 4096, size - 1, size, size + 1, size + 100000};
		// Both sides of every run boundary.
		const auto &runs = built().file(c.path).runs;
		// A stream without recorded runs has no run boundaries to add and keeps just the fixed
		// positions.
		if (auto it = runs.find(c.stream); it != runs.end()) {
			int64_t vcn = 0;
			for (const ntfsbuild::Run &r : it->second) {
				// After the addition vcn is the first cluster of the next run. For a first run of
				// 4 clusters the positions are 16383 and 16284: a count of 1 stays inside the run,
				// while 4095 and more reach beyond it.
				vcn += static_cast<int64_t>(r.length);
				positions.push_back(vcn * CL - 1);
				positions.push_back(vcn * CL - 100);
			}
		}
		// The last initialized byte, the first one that must read as zero, and the one after it.
		if (c.path == "/init.bin")
			for (int64_t p : {5 * CL + 299, 5 * CL + 300, 5 * CL + 301})
				positions.push_back(p);
		for (int64_t pos : positions) {
			// Short streams make some positions negative, such as 13 - 4097; a negative position
			// is an argument error with a test of its own.
			if (pos < 0)
				continue;
			// The counts lie on both sides of one cluster, and 70000 is more than a 65536-byte
			// compression unit, so one read can span several runs or units.
			for (int64_t count : {0, 1, 4095, 4096, 4097, 3 * 4096 + 5, 70000})
				expect_read(o.na, c.bytes, pos, count, c.path + ":" + c.stream);
		}
		// The whole stream matches the builder's own record of it, too.
		std::vector<uint8_t> all(c.bytes.size() + 1);
		// Asks for one byte more than the stream holds, so the count returned has to come from the
		// data size and not from the request.
		ASSERT_EQ(ntfs_attr_pread(o.na, 0, size + 1, all.data()), size);
		std::string md5 = ntfsbuild::md5_hex(all.data(), static_cast<size_t>(size));
		bool listed = false;
		for (const ntfsbuild::ManifestEntry &m : built().manifest)
			if (m.path == c.path && m.stream == c.stream) {
				// The manifest hash is compared with what the reader returned, which also checks
				// the hand-made expected bytes, such as the zero tail of /init.bin.
				EXPECT_EQ(m.md5, md5) << c.path;
				listed = true;
			}
		// Without this a stream absent from the manifest would pass with no hash compared.
		EXPECT_TRUE(listed) << c.path;
	}
}

TEST_F(AttrRead, ResidentValueCutAtItsEnd)
{
	Opened o(vol(), record("/res.txt"));
	ASSERT_NE(o.na, nullptr) << strerror(o.err);
	EXPECT_FALSE(o.na->state & NA_NON_RESIDENT);
	char buf[128];
	memset(buf, SENTINEL, sizeof(buf));
	ASSERT_EQ(ntfs_attr_pread(o.na, 4, 100, buf), 9);
	EXPECT_EQ(std::string(buf, 9), "o, world!");
	EXPECT_EQ(static_cast<uint8_t>(buf[9]), SENTINEL);
}

TEST_F(AttrRead, ArgumentsAndEncryptedData)
{
	Opened o(vol(), record("/frag.bin"));
	ASSERT_NE(o.na, nullptr);
	char buf[16];
	struct Case {
		ntfs_attr *na;
		int64_t pos, count;
		void *b;
	};
	for (Case k : {Case{nullptr, 0, 1, buf}, Case{o.na, -1, 1, buf}, Case{o.na, 0, -1, buf},
	               Case{o.na, 0, 1, nullptr}}) {
		errno = 0;
		EXPECT_EQ(ntfs_attr_pread(k.na, k.pos, k.count, k.b), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	EXPECT_EQ(ntfs_attr_pread(o.na, 0, 0, buf), 0);

	Opened e(vol(), record("/enc.bin"));
	ASSERT_NE(e.na, nullptr) << strerror(e.err);
	EXPECT_TRUE(e.ni->flags & FILE_ATTRIBUTE_ENCRYPTED);
	for (int64_t count : {0, 16}) {
		errno = 0;
		EXPECT_EQ(ntfs_attr_pread(e.na, 0, count, buf), -1);
		EXPECT_EQ(errno, EACCES);
	}
	// Asked for, the stored bytes (the cipher text) come back.
	ntfs_read_options stored;
	stored.encrypted_as_stored = true;
	std::vector<uint8_t> all(static_cast<size_t>(e.na->data_size));
	EXPECT_EQ(ntfs_attr_pread(e.na, 0, e.na->data_size, all.data(), &stored), e.na->data_size);
	EXPECT_EQ(all, random_bytes(2 * CL, 6));
	// The access-time call changes nothing on a read-only mount.
	EXPECT_EQ(o.ni->state & INODE_DIRTY, 0u);
}

// A compressed named stream is not handed to the decoder: it reads as its stored clusters.
TEST_F(AttrRead, CompressedNamedStreamReadsRaw)
{
	std::vector<ntfschar> name = u16("cs");
	Opened o(vol(), record("/named"), AT_DATA, name.data(), 2);
	ASSERT_NE(o.na, nullptr) << strerror(o.err);
	// The named stream's compressed bit must not reach the inode, although the attribute itself
	// still gets its 64 KiB block size.
	EXPECT_FALSE(o.ni->flags & FILE_ATTRIBUTE_COMPRESSED);
	EXPECT_EQ(o.na->compression_block_size, 65536u);
	std::vector<uint8_t> raw;
	for (const ntfsbuild::Run &r : built().file("/named").runs.at("cs")) {
		// A negative LCN marks a hole: nothing is stored for it, and the raw view shows zeros for
		// its whole length.
		if (r.lcn < 0) {
			raw.resize(raw.size() + r.length * CL, 0);
		} else {
			std::vector<uint8_t> c =
				ntfsbuild::read_bytes(built().image, built().cluster_offset(r.lcn), r.length * CL);
			raw.insert(raw.end(), c.begin(), c.end());
		}
	}
	// The runs cover whole clusters, so the collected bytes are cut back to the data size.
	raw.resize(static_cast<size_t>(o.na->data_size));
	expect_read(o.na, raw, 0, o.na->data_size, "cs");
	// Starts 10 bytes before the end of the first unit, crosses all of the second and ends at
	// 135526 inside the third.
	expect_read(o.na, raw, 65536 - 10, 70000, "cs");
}

// Extents are decoded when a read reaches them, and stay decoded.
TEST_F(AttrRead, ExtentsMappedOnDemand)
{
	const Content &c = read_volume().content("/ext.bin");
	Opened o(vol(), record("/ext.bin"));
	ASSERT_NE(o.na, nullptr) << strerror(o.err);
	ASSERT_TRUE(o.ni->state & INODE_HAS_ATTR_LIST);
	EXPECT_EQ(o.na->rl, nullptr);
	// Byte 98221 lies in VCN 23, and the 100 bytes run on into VCN 24, the final cluster.
	int64_t last = static_cast<int64_t>(c.bytes.size()) - 100;
	expect_read(o.na, c.bytes, last, 100, "last bytes");
	ASSERT_NE(o.na->rl, nullptr);
	EXPECT_GE(ntfs_rl_translate_vcn(o.na->rl, last / CL), 0);
	// Only the extent holding the end has been decoded. The start must still be marked as not
	// mapped, which differs from a hole and from being past the end.
	EXPECT_EQ(ntfs_rl_translate_vcn(o.na->rl, 0), LCN_RL_NOT_MAPPED);
	expect_read(o.na, c.bytes, 0, static_cast<int64_t>(c.bytes.size()), "whole");
	EXPECT_GE(ntfs_rl_translate_vcn(o.na->rl, 0), 0);

	// A second open has a run list of its own, so it starts unmapped whatever the reads above
	// decoded.
	Opened w(vol(), record("/ext.bin"));
	ASSERT_EQ(ntfs_attr_map_whole_runlist(w.na), 0) << strerror(errno);
	// Every element must be a real cluster or a hole. LCN_RL_NOT_MAPPED is below LCN_HOLE, so a
	// gap left between extents would fail here.
	for (const runlist_element *r = w.na->rl; r->length; r++)
		EXPECT_GE(r->lcn, LCN_HOLE) << r->vcn;
	// The 25 clusters are VCN 0 to 24, which makes 25 the first one past the end.
	EXPECT_EQ(ntfs_rl_translate_vcn(w.na->rl, 25), LCN_ENOENT);
}

TEST_F(AttrRead, ProtectedBlocks)
{
	Opened o(vol(), record("/dir"), AT_INDEX_ALLOCATION, NAME_I30, 4);
	ASSERT_NE(o.na, nullptr) << strerror(o.err);
	ASSERT_GE(o.na->data_size, 2 * 4096);
	std::vector<uint8_t> blocks(2 * 4096), raw(2 * 4096);
	// The result counts blocks, not bytes. The plain read after it returns the same blocks with
	// their sector ends still replaced, so they must become equal once the fixup is applied to
	// each by hand.
	ASSERT_EQ(ntfs_attr_mst_pread(o.na, 0, 2, 4096, blocks.data()), 2);
	ASSERT_EQ(ntfs_attr_pread(o.na, 0, 2 * 4096, raw.data()), 2 * 4096);
	for (int i = 0; i < 2; i++) {
		uint32_t magic;
		memcpy(&magic, blocks.data() + i * 4096, 4);
		EXPECT_EQ(magic, MAGIC_INDX) << i;
		ASSERT_EQ(ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(raw.data() + i * 4096), 4096), 0);
	}
	EXPECT_EQ(blocks, raw);

	errno = 0;
	EXPECT_EQ(ntfs_attr_mst_pread(o.na, 0, 1, 1000, blocks.data()), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_attr_mst_pread(o.na, 0, -1, 4096, blocks.data()), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	// The product of count and block size would not fit in 64 bits, so it has to be refused before
	// it is used as a length.
	EXPECT_EQ(ntfs_attr_mst_pread(o.na, 0, INT64_MAX / 1024, 4096, blocks.data()), -1);
	EXPECT_EQ(errno, EINVAL);

	// Three 1024-byte blocks where 2560 bytes remain: two whole blocks, the third left alone.
	Opened f(vol(), record("/frag.bin"));
	ASSERT_NE(f.na, nullptr);
	std::vector<uint8_t> three(3 * 1024, SENTINEL);
	// The result follows from the bytes read: 2560 / 1024 gives 2 whole blocks and 512 bytes over.
	// Those 512 bytes do land in the buffer but are not counted, as the next checks show.
	EXPECT_EQ(ntfs_attr_mst_pread(f.na, f.na->data_size - 2560, 3, 1024, three.data()), 2);
	const Content &c = read_volume().content("/frag.bin");
	EXPECT_TRUE(std::equal(three.begin() + 2048, three.begin() + 2560, c.bytes.end() - 512));
	EXPECT_EQ(three[2560], SENTINEL);
	EXPECT_EQ(ntfs_attr_mst_pread(f.na, f.na->data_size, 3, 1024, three.data()), 0);
}

TEST_F(AttrRead, ReadAll)
{
	const Content &c = read_volume().content("/ext.bin");
	Opened o(vol(), record("/ext.bin"));
	ASSERT_NE(o.ni, nullptr);
	// Starts at a value that no stream size can have, so a size that was not stored is noticed.
	int64_t size = -1;
	auto *data = static_cast<uint8_t *>(ntfs_attr_readall(o.ni, AT_DATA, AT_UNNAMED, 0, &size));
	ASSERT_NE(data, nullptr) << strerror(errno);
	EXPECT_EQ(size, static_cast<int64_t>(c.bytes.size()));
	EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), data));
	// The buffer belongs to the caller and is released with free.
	free(data);

	attrmem::LogRecorder log;
	// The inode has no AT_EA attribute. ENOENT from the failed open must still be in errno after
	// the message has been logged.
	errno = 0;
	EXPECT_EQ(ntfs_attr_readall(o.ni, AT_EA, AT_UNNAMED, 0, &size), nullptr);
	EXPECT_EQ(errno, ENOENT);
	const attrmem::LogRecorder::Entry *e = log.find("ntfs_attr_open failed");
	ASSERT_NE(e, nullptr) << log.summary();
	EXPECT_EQ(e->level, LOG_LEVEL_PERROR);
}

// The bare attribute record reads of volume startup and inode opening.
TEST_F(AttrRead, AttributeValueOfABareRecord)
{
	Opened o(vol(), record("/alnr.bin"));
	ASSERT_NE(o.ni, nullptr) << strerror(o.err);
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(o.ni, nullptr);
	ASSERT_EQ(ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx), 0);
	ATTR_RECORD *al = ctx->attr;
	ASSERT_TRUE(al->non_resident);
	// A stale value is put in errno to show that success clears it. A size of 0 is also what a
	// failure returns, so errno is what tells the two apart.
	errno = 5;
	int64_t size = ntfs_get_attribute_value_size(al);
	EXPECT_EQ(errno, 0);
	ASSERT_EQ(size, o.ni->attr_list_size);
	std::vector<uint8_t> value(static_cast<size_t>(size));
	// An attribute list's flags do not matter.
	al->flags = ATTR_FLAG_COMPRESSED;
	EXPECT_EQ(ntfs_get_attribute_value(vol(), al, value.data()), size) << strerror(errno);
	// The list loaded when the inode was opened is a second reading of the same clusters to
	// compare with.
	EXPECT_TRUE(std::equal(value.begin(), value.end(), o.ni->attr_list));
	ntfs_put_search_ctx(ctx);

	// A non-resident $DATA whose size ends inside its last cluster: nothing is written past it.
	const Content &c = read_volume().content("/frag.bin");
	Opened f(vol(), record("/frag.bin"));
	ctx = ntfs_get_search_ctx(f.ni, nullptr);
	ASSERT_EQ(ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx), 0);
	// The last cluster holds 1147 bytes of the stream. Storing that cluster whole would write 2949
	// bytes too many and overwrite the sentinels.
	std::vector<uint8_t> data(c.bytes.size() + 64, SENTINEL);
	EXPECT_EQ(ntfs_get_attribute_value(vol(), ctx->attr, data.data()), static_cast<int64_t>(c.bytes.size()));
	EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), data.begin()));
	EXPECT_TRUE(std::all_of(data.begin() + c.bytes.size(), data.end(), [](uint8_t b) { return b == SENTINEL; }));

	// Copies of the record, changed: flags, an overlong resident value, empty and negative sizes.
	std::vector<uint8_t> copy(reinterpret_cast<uint8_t *>(ctx->attr),
	                          reinterpret_cast<uint8_t *>(ctx->attr) + ctx->attr->length);
	// The record was copied first because ctx->attr may not be used once the context is released.
	// The cases below change only the copy.
	ntfs_put_search_ctx(ctx);
	auto *a = reinterpret_cast<ATTR_RECORD *>(copy.data());
	{
		attrmem::LogRecorder log;
		// Flags that were ignored on the attribute list are refused on $DATA, with a result of 0
		// and EOPNOTSUPP.
		a->flags = ATTR_FLAG_SPARSE;
		errno = 0;
		EXPECT_EQ(ntfs_get_attribute_value(vol(), a, data.data()), 0);
		EXPECT_EQ(errno, EOPNOTSUPP);
		const attrmem::LogRecorder::Entry *e =
			log.find("Non-zero (8000) attribute flags. Cannot handle this yet.\n");
		ASSERT_NE(e, nullptr) << log.summary();
		EXPECT_EQ(e->level, LOG_LEVEL_ERROR);
		// Cleared so that the size cases below are not stopped by the flags first.
		a->flags = 0;
	}
	// An empty value and a negative size both return 0: errno is 0 for the first and EIO for the
	// second.
	a->data_size = 0;
	errno = 5;
	EXPECT_EQ(ntfs_get_attribute_value(vol(), a, data.data()), 0);
	EXPECT_EQ(errno, 0);
	a->data_size = -4096;
	errno = 0;
	EXPECT_EQ(ntfs_get_attribute_value(vol(), a, data.data()), 0);
	EXPECT_EQ(errno, EIO);

	attrmem::Record rec;
	rec.resident(AT_FILE_NAME, "", attrmem::bytes("value"));
	ATTR_RECORD *r = rec.attr(0);
	std::vector<uint8_t> small(8, SENTINEL);
	EXPECT_EQ(ntfs_get_attribute_value(vol(), r, small.data()), 5);
	EXPECT_EQ(ntfs_get_attribute_value_size(r), 5);
	// With a value_offset of 0x18 the 32-bit sum would be 8, which looks as if it fits. The value
	// must be refused without a copy into the 8-byte buffer, and errno keeps its earlier value.
	r->value_length = 0xFFFFFFF0;  // the 32-bit sum with value_offset wraps round
	errno = 7;
	EXPECT_EQ(ntfs_get_attribute_value(vol(), r, small.data()), 0);
	EXPECT_EQ(errno, 7);
	errno = 0;
	EXPECT_EQ(ntfs_get_attribute_value(nullptr, r, small.data()), 0);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_get_attribute_value_size(nullptr), 0);
	EXPECT_EQ(errno, EINVAL);
}

// --- through the memory test device -----------------------------------------------------------

class AttrReadDevice : public AttrRead {
protected:
	static void SetUpTestSuite()
	{
		// The base suite must be set up first, because the image bytes are read from the file
		// behind its mount. Teardown goes the other way round.
		AttrRead::SetUpTestSuite();
		image = new std::vector<uint8_t>(file_bytes(mounted->built().image));
	}
	static void TearDownTestSuite()
	{
		delete image;
		AttrRead::TearDownTestSuite();
	}
	static std::vector<uint8_t> *image;
};
std::vector<uint8_t> *AttrReadDevice::image;

// Holes and the part past the initialized size cost no device access.
TEST_F(AttrReadDevice, HolesAndUninitializedBytesNeedNoDevice)
{
	DeviceMount m(*image, "attrdev");
	ASSERT_NE(m.vol, nullptr) << strerror(m.err);
	struct Case {
		const char *path;
		int64_t pos, count;
	};
	// The cases are the whole hole, a part of it, the bytes right after the initialized size, and
	// a read from the last cluster that is also cut at the data size, giving 4096 of the 8192
	// bytes asked for.
	for (Case k : {Case{"/sparse.bin", 3 * CL, 4 * CL}, Case{"/sparse.bin", 3 * CL + 5, 100},
	               Case{"/init.bin", 5 * CL + 300, 4 * CL}, Case{"/init.bin", 19 * CL, 2 * CL}}) {
		Opened o(m.vol, record(k.path));
		ASSERT_NE(o.na, nullptr) << k.path;
		ASSERT_NE(ntfs_attr_find_vcn(o.na, 0), nullptr);  // map first: mapping reads nothing
		// Mounting, opening and mapping may have read from the device; only the read under test is
		// to be counted.
		m.td.reset_counters();
		expect_read(o.na, read_volume().content(k.path).bytes, k.pos, k.count, k.path);
		EXPECT_EQ(m.td.calls.read, 0) << k.path << " " << k.pos;
	}
}

// A device that fails part-way: the bytes that arrived are returned, each at its position, and
// nothing after them is touched; with nothing placed the device's error comes back.
TEST_F(AttrReadDevice, DeviceFaults)
{
	struct Case {
		const char *what;
		const char *path;
		int64_t pos, count;
		test_device_faults faults;
		int64_t result;  // -1: fails with errno ENXIO
	};
	// Builds a fault where the device delivers the given number of bytes and then fails with
	// ENXIO; 0 makes the first read fail.
	auto fail_after = [](int64_t bytes) {
		test_device_faults f;
		f.read_fail_after_bytes = bytes;
		f.read_errno = ENXIO;
		return f;
	};
	auto eintr = [] {
		test_device_faults f;
		f.read_eintr_on_call = 1;
		return f;
	};
	auto chunks = [] {
		test_device_faults f;
		f.read_chunk = 1000;
		return f;
	};
	// Zeros of a hole count as delivered: the third case places clusters 3 to 6, 16384 bytes,
	// before the first device read fails. In the fourth, 100 bytes arrive and the zero tail beyond
	// the failed part is not counted, as the result must be one unbroken stretch. An interrupted
	// or short transfer is carried on until the full count is reached.
	const Case cases[] = {
		{"fails at once", "/frag.bin", 0, 20000, fail_after(0), -1},
		{"fails inside the first run", "/frag.bin", 100, 20000, fail_after(5000), 5000},
		{"fails after a hole", "/sparse.bin", 3 * CL, 6 * CL, fail_after(0), 4 * CL},
		{"fails before the uninitialized tail", "/init.bin", 4 * CL, 4 * CL, fail_after(100), 100},
		{"interrupted once", "/frag.bin", 10, 30000, eintr(), 30000},
		{"short transfers", "/ext.bin", 7, 90000, chunks(), 90000},
	};
	for (const Case &k : cases) {
		DeviceMount m(*image, "attrdev");
		ASSERT_NE(m.vol, nullptr) << strerror(m.err);
		Opened o(m.vol, record(k.path));
		ASSERT_NE(o.na, nullptr) << k.path;
		ASSERT_NE(ntfs_attr_find_vcn(o.na, 0), nullptr);
		// All extents are decoded before the faults are switched on, so that a fault hits the data
		// read and not the loading of an extent record.
		ASSERT_EQ(ntfs_attr_map_whole_runlist(o.na), 0);
		m.td.reset_counters();
		m.td.faults = k.faults;
		const std::vector<uint8_t> &want = read_volume().content(k.path).bytes;
		std::vector<uint8_t> buf(static_cast<size_t>(k.count) + 64, SENTINEL);
		errno = 0;
		int64_t n = ntfs_attr_pread(o.na, k.pos, k.count, buf.data());
		EXPECT_EQ(n, k.result) << k.what;
		if (k.result < 0) {
			EXPECT_EQ(errno, ENXIO) << k.what;
			// With nothing delivered, the check below then covers the whole buffer and expects
			// every byte untouched.
			n = 0;
		}
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want.begin() + k.pos)) << k.what;
		EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](uint8_t c) { return c == SENTINEL; }))
			<< k.what;
	}
}

// --- damaged images ------------------------------------------------------------------------------

// Writes value into MFT record bytes the way a writer would: a byte at a sector end lives in the
// update sequence array.
void patch_record(const std::string &image, uint64_t rec_ofs, uint32_t at, uint64_t value,
                  unsigned width)
{
	std::vector<uint8_t> hdr = ntfsbuild::read_bytes(image, rec_ofs, 8);
	// Bytes 4 and 5 of a record header hold the offset of the update sequence array, low byte
	// first.
	uint16_t usa_ofs = static_cast<uint16_t>(hdr[4] | hdr[5] << 8);
	for (unsigned i = 0; i < width; i++) {
		uint32_t p = at + i;
		uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
		uint64_t where = rec_ofs + p;
		// The array's first entry is the sequence number itself, so the saved bytes of sector k
		// are in entry k + 1. For p = 1023, the last byte of the second sector, the target is
		// usa_ofs + 2 * 2 + 1. Patching the sector end directly would break the fixup check
		// instead of changing the field.
		if (p % NTFS_BLOCK_SIZE >= NTFS_BLOCK_SIZE - 2)
			where = rec_ofs + usa_ofs + 2 * (p / NTFS_BLOCK_SIZE + 1) + p % NTFS_BLOCK_SIZE -
			        (NTFS_BLOCK_SIZE - 2);
		ntfsbuild::patch(image, where, {byte});
	}
}

// Reads a little-endian number of up to 8 bytes as stored in the image, without undoing the
// fixups, so the field must not lie on the last two bytes of a sector.
uint64_t read_le(const std::string &image, uint64_t ofs, unsigned width)
{
	std::vector<uint8_t> b = ntfsbuild::read_bytes(image, ofs, width);
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= static_cast<uint64_t>(b[i]) << (8 * i);
	return v;
}

// A copy of the read volume, damaged by the patch, then mounted.
struct DamagedVolume {
	// The image member is already built when this body runs, and the patch has to be in the file
	// before the mount reads it. A failed mount leaves vol null for the caller to check.
	template <typename Patch>
	DamagedVolume(Patch patch)
	{
		patch(image.built);
		volume = mount_image(image.path());
		vol = volume.get();
	}
	// Declared before volume so that it is destroyed after it: the volume is unmounted while its
	// image still exists.
	TestImage image{read_volume().desc};
	VolumePtr volume;
	ntfs_volume *vol;
};

// Reads a whole stream the way the extraction tool does: 4096 bytes at a time until a read
// fails or returns 0. The bytes delivered must be a prefix of the true contents.
int64_t read_prefix(ntfs_volume *vol, const ntfsbuild::Built &b, const std::string &path,
                    const char *stream, int *err)
{
	std::vector<ntfschar> name = u16(stream);
	Opened o(vol, b.file(path).record, AT_DATA, *stream ? name.data() : AT_UNNAMED,
	         static_cast<uint32_t>(name.size()));
	*err = o.err;
	// Returns -1 only when the inode or attribute did not open; a read error gives the number of
	// bytes delivered before it, with the error in err.
	if (!o.na)
		return -1;
	const std::vector<uint8_t> &want = read_volume().content(path, stream).bytes;
	int64_t pos = 0;
	std::vector<uint8_t> buf(4096 + 64);
	for (;;) {
		// Refilled each round, since the check of buf[n] would otherwise look at bytes left by an
		// earlier read.
		std::fill(buf.begin(), buf.end(), SENTINEL);
		int64_t n = ntfs_attr_pread(o.na, pos, 4096, buf.data());
		// A read that fails part-way returns the bytes it placed, so its error appears in the next
		// round, when nothing can be delivered.
		if (n <= 0) {
			*err = n ? errno : 0;
			return pos;
		}
		// Past the true size (a damaged data size) the stored bytes are not known here.
		int64_t known = std::max<int64_t>(0, std::min<int64_t>(n, static_cast<int64_t>(want.size()) - pos));
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + known, want.begin() + pos)) << path << " at " << pos;
		EXPECT_EQ(buf[n], SENTINEL);
		pos += n;
	}
}

// Hostile records in patched images: every case ends with EIO at the open or a read that stops
// with EIO after a true prefix; no crash, no hang, no byte outside a buffer (run under ASan).
TEST_F(AttrRead, DamagedRecordsInImages)
{
	auto data_attr = [](const ntfsbuild::Built &b, const std::string &path, int64_t lowest = 0) {
		for (const ntfsbuild::AttrLocation &a : b.attrs)
			if (a.record == b.file(path).record || std::count(b.file(path).extent_records.begin(), b.file(path).extent_records.end(), a.record))
				if (a.type == AT_DATA && a.name.empty() && a.lowest_vcn == lowest)
					return a;
		throw std::runtime_error("no extent");
	};
	// Byte offset of list entry i of a resident attribute list.
	auto list_entry = [](const ntfsbuild::Built &b, const std::string &path, int i) {
		const ntfsbuild::AttrLocation &al = b.attr(path, AT_ATTRIBUTE_LIST);
		uint64_t e = al.offset + read_le(b.image, al.offset + 0x14, 2);
		while (i--)
			e += read_le(b.image, e + 4, 2);
		return e;
	};
	auto rec_of = [](const ntfsbuild::Built &b, uint64_t image_ofs) {
		uint64_t rec_size = b.geom.mft_record_size;
		for (uint64_t r = 0; r < b.mft_records; r++) {
			uint64_t o = b.record_offset(r);
			if (image_ofs >= o && image_ofs < o + rec_size)
				return o;
		}
		throw std::runtime_error("not in a record");
	};
	auto patch_at = [&](const ntfsbuild::Built &b, uint64_t image_ofs, uint64_t v, unsigned w) {
		uint64_t r = rec_of(b, image_ofs);
		patch_record(b.image, r, static_cast<uint32_t>(image_ofs - r), v, w);
	};
	// The $DATA entries of /ext.bin's list: SI, FN, then DATA 0, DATA x, DATA y.
	auto data_entry = [&](const ntfsbuild::Built &b, int k) {
		for (int i = 0;; i++) {
			uint64_t e = list_entry(b, "/ext.bin", i);
			if (read_le(b.image, e, 4) == AT_DATA && k-- == 0)
				return e;
		}
	};
	struct Case {
		const char *what;
		std::function<void(const ntfsbuild::Built &)> patch;
		const char *path;
		const char *stream;
		bool opens;        // the inode and attribute open
		bool reads_whole;  // the whole stream reads
	};
	const Case cases[] = {
		{"attribute length 0", [&](const ntfsbuild::Built &b) { patch_at(b, data_attr(b, "/frag.bin").offset + 4, 0, 4); },
		 "/frag.bin", "", false, false},
		// The search hands the record out; the mapping pairs decoder refuses it at the read.
		{"mapping pairs offset past the record", [&](const ntfsbuild::Built &b) { patch_at(b, data_attr(b, "/frag.bin").offset + 0x20, 0x7FF8, 2); },
		 "/frag.bin", "", true, false},
		{"name offset past the record", [&](const ntfsbuild::Built &b) { patch_at(b, b.attr("/named", AT_DATA, "alt").offset + 0x0A, 0xFFF0, 2); },
		 "/named", "alt", false, false},
		{"list entry length 0", [&](const ntfsbuild::Built &b) { patch_at(b, list_entry(b, "/ext.bin", 0) + 4, 0, 2); },
		 "/ext.bin", "", false, false},
		{"extent entry naming its own base", [&](const ntfsbuild::Built &b) {
			 uint64_t e = data_entry(b, 1);
			 patch_at(b, e + 0x10, MK_MREF(b.file("/ext.bin").record, b.file("/ext.bin").seq), 8);
			 patch_at(b, e + 0x18, 0x7777, 2);
		 }, "/ext.bin", "", true, false},
		{"extent naming another base", [&](const ntfsbuild::Built &b) {
			 uint64_t x = b.file("/ext.bin").extent_records.at(0);
			 patch_at(b, b.record_offset(x) + 0x20, MK_MREF(b.file("/frag.bin").record, 1), 8);
		 }, "/ext.bin", "", true, false},
		{"two extents naming each other", [&](const ntfsbuild::Built &b) {
			 uint64_t x = b.file("/ext.bin").extent_records.at(0);
			 uint64_t y = b.file("/alnr.bin").extent_records.at(0);
			 patch_at(b, b.record_offset(x) + 0x20, MK_MREF(y, 1), 8);
			 patch_at(b, b.record_offset(y) + 0x20, MK_MREF(x, 1), 8);
		 }, "/ext.bin", "", true, false},
		{"extent entry with a wrong sequence number", [&](const ntfsbuild::Built &b) {
			 uint64_t e = data_entry(b, 2);
			 uint64_t ref = read_le(b.image, e + 0x10, 8);
			 patch_at(b, e + 0x10, MK_MREF(MREF(ref), static_cast<uint16_t>(MSEQNO(ref) + 1)), 8);
		 }, "/ext.bin", "", true, false},
		{"extent with lowest VCN above highest", [&](const ntfsbuild::Built &b) {
			 const auto &xs = b.file("/ext.bin").extent_records;
			 for (const ntfsbuild::AttrLocation &x : b.attrs)
				 if (x.type == AT_DATA && x.lowest_vcn > 0 && x.record == xs.at(0)) {
					 patch_at(b, x.offset + 0x18, static_cast<uint64_t>(x.lowest_vcn - 2), 8);
					 return;
				 }
			 FAIL() << "no later extent";
		 }, "/ext.bin", "", true, false},
		{"initialized size above the data size", [&](const ntfsbuild::Built &b) {
			 patch_at(b, data_attr(b, "/frag.bin").offset + 0x38, 400000, 8);
		 }, "/frag.bin", "", true, true},
		// Past the allocation nothing is stored: the read ends there, not a terabyte later.
		{"data size past the allocation", [&](const ntfsbuild::Built &b) {
			 patch_at(b, data_attr(b, "/frag.bin").offset + 0x35, 1, 1);
		 }, "/frag.bin", "", true, false},
		{"data size beyond the runs", [&](const ntfsbuild::Built &b) {
			 uint64_t a = data_attr(b, "/frag.bin").offset;
			 patch_at(b, a + 0x30, 400000, 8);
			 patch_at(b, a + 0x38, 400000, 8);
		 }, "/frag.bin", "", true, false},
	};
	for (const Case &k : cases) {
		DamagedVolume d([&](const ntfsbuild::Built &b) { k.patch(b); });
		ASSERT_NE(d.vol, nullptr) << k.what << ": " << strerror(errno);
		int err = 0;
		int64_t got = read_prefix(d.vol, d.image.built, k.path, k.stream, &err);
		int64_t size = static_cast<int64_t>(read_volume().content(k.path, k.stream).bytes.size());
		if (!k.opens) {
			EXPECT_EQ(got, -1) << k.what;
			EXPECT_EQ(err, EIO) << k.what << ": " << strerror(err);
			continue;
		}
		EXPECT_GE(got, 0) << k.what << ": " << strerror(err);
		if (k.reads_whole) {
			EXPECT_EQ(got, size) << k.what;
		} else {
			EXPECT_LT(got, std::max<int64_t>(size, 400000)) << k.what;
			EXPECT_EQ(err, EIO) << k.what << ": " << strerror(err);
		}
	}
}

}  // namespace
