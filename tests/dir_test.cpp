// Directory lookup and path resolution on volumes from the image builder, mounted read-only:
// names in the root node and in multi-level trees, the case rules of the name spaces, both
// duplicate rules, damaged index roots and blocks (patched bytes, expected error and message),
// and path resolution with and without a parent directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"
#include "log_capture.h"
#include "test_device.h"
#include "volume_fixture.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/volume.h"

namespace {

using ntfsbuild::Built;

// --- log records ---------------------------------------------------------------------------

struct record {
	std::string function;
	uint32_t level;
	std::string text;
};
std::vector<record> records;

int capture_handler(const char *function, const char *, int, uint32_t level, void *,
                    const char *format, va_list args)
{
	int err = errno;
	char buf[2048];
	vsnprintf(buf, sizeof(buf), format, args);
	std::string text = buf;
	if (level == LOG_LEVEL_PERROR)
		text += std::string(" : ") + strerror(err) + "\n";
	// The layers below log their own progress; only this module's records are looked at.
	std::string fn = function ? function : "";
	if (fn == "ntfs_inode_lookup_by_name" || fn == "ntfs_pathname_to_inode")
		records.push_back({fn, level, text});
	return static_cast<int>(text.size());
}

// Collects the records of the directory module, debug ones included, while it lives.
class LogCapture {
public:
	LogCapture()
	{
		records.clear();
		ntfs_log_levels_set(0xFFFFFFFF & ~LOG_LEVEL_TRACE);
		ntfs_log_set_sink(capture_handler);
	}
	std::string text() const
	{
		std::string all;
		for (const record &r : records)
			all += r.text;
		return all;
	}

private:
	LogStateGuard guard_;
};

// --- raw access to protected structures -------------------------------------------------------

uint64_t le(const std::vector<uint8_t> &b, size_t at, unsigned w)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < w; i++)
		v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
	return v;
}

// A multi-sector protected structure as a reader sees it: sector-end words restored.
std::vector<uint8_t> read_protected(const std::string &image, uint64_t at, size_t size)
{
	std::vector<uint8_t> b = ntfsbuild::read_bytes(image, at, size);
	size_t usa = le(b, 4, 2), count = le(b, 6, 2);
	for (size_t i = 1; i < count; i++) {
		b[i * 512 - 2] = b[usa + 2 * i];
		b[i * 512 - 1] = b[usa + 2 * i + 1];
	}
	return b;
}

// Writes bytes at offset `at` of the protected structure at `base`; bytes that fall on a
// sector-end word go to its slot in the update sequence array, so the check still passes.
void patch_protected(const std::string &image, uint64_t base, uint64_t at,
                     const std::vector<uint8_t> &bytes)
{
	uint64_t usa = le(ntfsbuild::read_bytes(image, base, 8), 4, 2);
	for (size_t i = 0; i < bytes.size(); i++) {
		uint64_t o = at + i;
		uint64_t pos = base + o;
		if (o % 512 >= 510)
			pos = base + usa + 2 * (o / 512 + 1) + (o % 512 - 510);
		ntfsbuild::patch(image, pos, {bytes[i]});
	}
}

void patch_protected_le(const std::string &image, uint64_t base, uint64_t at, uint64_t value,
                        unsigned width)
{
	std::vector<uint8_t> b(width);
	for (unsigned i = 0; i < width; i++)
		b[i] = static_cast<uint8_t>(value >> (8 * i));
	patch_protected(image, base, at, b);
}

struct raw_entry {
	uint64_t at;  // offset in its node's structure (record or block)
	uint16_t length;
	uint16_t flags;
	std::u16string name;
	int64_t child;
};

// The entries of the node whose header is at `hdr` in b.
std::vector<raw_entry> raw_entries(const std::vector<uint8_t> &b, size_t hdr)
{
	std::vector<raw_entry> out;
	size_t at = hdr + le(b, hdr, 4), end = hdr + le(b, hdr + 4, 4);
	while (at < end) {
		raw_entry e{at, static_cast<uint16_t>(le(b, at + 8, 2)),
		            static_cast<uint16_t>(le(b, at + 12, 2)), {}, -1};
		if (e.flags & ENTRY_HAS_CHILD)
			e.child = static_cast<int64_t>(le(b, at + e.length - 8, 8));
		if (!(e.flags & ENTRY_IS_LAST)) {
			unsigned n = b.at(at + 16 + 0x40);
			for (unsigned i = 0; i < n; i++)
				e.name += static_cast<char16_t>(le(b, at + 16 + 0x42 + 2 * i, 2));
		}
		out.push_back(e);
		if (e.flags & ENTRY_IS_LAST)
			break;
		at += e.length;
	}
	return out;
}

// The $I30 index of one directory of a built image, read and patched from the raw bytes.
struct raw_index {
	const Built &b;
	std::string dir;
	uint64_t record_at;  // image offset of the directory's MFT record
	uint64_t attr_ofs;   // offset of the $INDEX_ROOT attribute record in the record
	uint64_t value_ofs;  // offset of the INDEX_ROOT value in the record
	uint32_t block_size;
	unsigned vcn_bits;

	raw_index(const Built &built, const std::string &dirpath) : b(built), dir(dirpath)
	{
		const ntfsbuild::AttrLocation &ir = b.attr(dir, ntfsbuild::AT_INDEX_ROOT, "$I30");
		record_at = b.record_offset(ir.record);
		std::vector<uint8_t> rec = record();
		attr_ofs = ir.offset - record_at;
		value_ofs = attr_ofs + le(rec, attr_ofs + 0x14, 2);
		block_size = static_cast<uint32_t>(le(rec, value_ofs + 8, 4));
		uint32_t unit = block_size < b.geom.cluster_size ? b.geom.sector_size
		                                                 : b.geom.cluster_size;
		vcn_bits = 0;
		while ((1u << vcn_bits) < unit)
			vcn_bits++;
	}
	std::vector<uint8_t> record() const
	{
		return read_protected(b.image, record_at, b.geom.mft_record_size);
	}
	std::vector<raw_entry> root_entries() const
	{
		return raw_entries(record(), value_ofs + 0x10);
	}
	uint64_t block_at(int64_t vcn) const
	{
		uint64_t pos = static_cast<uint64_t>(vcn) << vcn_bits;
		for (const ntfsbuild::Run &r : b.file(dir).index_runs) {
			uint64_t bytes = r.length * b.geom.cluster_size;
			if (pos < bytes)
				return b.cluster_offset(r.lcn) + pos;
			pos -= bytes;
		}
		ADD_FAILURE() << "vcn " << vcn << " outside the allocation";
		return 0;
	}
	std::vector<uint8_t> block(int64_t vcn) const
	{
		return read_protected(b.image, block_at(vcn), block_size);
	}
	std::vector<raw_entry> block_entries(int64_t vcn) const
	{
		return raw_entries(block(vcn), 0x18);
	}
	// Every index block, parents before their children.
	std::vector<int64_t> all_blocks() const
	{
		std::vector<int64_t> out;
		for (const raw_entry &e : root_entries())
			if (e.child >= 0)
				out.push_back(e.child);
		for (size_t i = 0; i < out.size() && i < 10000; i++)
			for (const raw_entry &e : block_entries(out[i]))
				if (e.child >= 0)
					out.push_back(e.child);
		return out;
	}
	// An inner block of two names or more whose last child is an inner block too; -1 if none.
	int64_t inner_block() const
	{
		for (int64_t vcn : all_blocks()) {
			std::vector<raw_entry> e = block_entries(vcn);
			if (e.size() >= 3 && e.back().child >= 0 && block_entries(e.back().child).back().child >= 0)
				return vcn;
		}
		return -1;
	}
};

raw_index index_of(const Built &b, const std::string &dir)
{
	return raw_index(b, dir);
}

// --- volumes -------------------------------------------------------------------------------

ntfsbuild::File file(const std::string &path, const std::string &text = "x",
                     ntfsbuild::Namespace ns = ntfsbuild::Namespace::Win32AndDos)
{
	ntfsbuild::File f;
	f.path = path;
	f.ns = ns;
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

constexpr int TREE_FILES = 200;

std::string tree_name(int i)
{
	char name[16];
	snprintf(name, sizeof(name), "f%06d", i);
	return name;
}

// 4096-byte records leave room for the root-only directories.
constexpr ntfsbuild::Geometry BIG_RECORDS{512, 4096, 4096, 4096, 0};

// Root-only directories for the name rules, a tree of several levels, a directory of letter
// names two to a node for duplicates inside blocks, and a file to stand where a directory
// should.
ntfsbuild::Volume lookup_volume(ntfsbuild::Geometry g = BIG_RECORDS)
{
	using ntfsbuild::Namespace;
	ntfsbuild::Volume v;
	v.geom = g;
	v.geom.volume_size = 24u << 20;
	v.files.push_back(dir("/small"));
	v.files.push_back(file("/small/aaa"));
	v.files.push_back(file("/small/aab"));
	v.files.push_back(file("/small/Abc", "win32", Namespace::Win32));
	v.files.push_back(file("/small/abd", "posix", Namespace::Posix));  // becomes "abc"
	v.files.push_back(file("/small/POSIX.TXT", "p", Namespace::Posix));
	v.files.push_back(file("/small/README.TXT", "r", Namespace::Win32));
	v.files.push_back(dir("/names"));
	ntfsbuild::File longname = file("/names/A file with a long name.txt");
	longname.dos_name = "AFILEW~1.TXT";
	v.files.push_back(longname);
	v.files.push_back(file("/names/\xE6\x97\xA5\xE6\x9C\xAC.txt"));  // two CJK characters
	v.files.push_back(dir("/tree", 3));
	for (int i = 1; i <= TREE_FILES; i++)
		v.files.push_back(file("/tree/" + tree_name(i)));
	v.files.push_back(dir("/tree/sub"));
	v.files.push_back(file("/tree/sub/leaf.txt", "leaf"));
	v.files.push_back(dir("/letters", 2));
	for (char c = 'a'; c <= 'z'; c++)
		v.files.push_back(file(std::string("/letters/k") + c));
	v.files.push_back(file("/file.txt", "plain"));
	return v;
}

std::u16string u16(const std::string &utf8)
{
	return ntfsbuild::utf8_to_utf16(utf8);
}

const ntfschar *units(const std::u16string &s)
{
	return reinterpret_cast<const ntfschar *>(s.data());
}

// A built volume mounted read-only; unmounted when the test ends.
class Mounted {
public:
	explicit Mounted(const Built &b) : vol_(mount_image(b.image))
	{
		int err = errno;
		EXPECT_NE(vol_, nullptr) << b.image << ": " << strerror(err);
	}
	ntfs_volume *vol() const { return vol_.get(); }

private:
	VolumePtr vol_;
};

// An open inode, closed when it goes.
struct inode_ptr {
	ntfs_inode *ni;
	explicit inode_ptr(ntfs_inode *n) : ni(n) {}
	~inode_ptr() { ntfs_inode_close(ni); }
	inode_ptr(const inode_ptr &) = delete;
	inode_ptr &operator=(const inode_ptr &) = delete;
};

constexpr MFT_REF FAILED = static_cast<MFT_REF>(-1);

MFT_REF ref_of(const Built &b, const std::string &path)
{
	const ntfsbuild::FileLocation &f = b.file(path);
	return MK_MREF(f.record, f.seq);
}

// One lookup in the directory at dirpath: the result and errno.
struct lookup_result {
	MFT_REF ref;
	int err;
};

lookup_result lookup(ntfs_volume *vol, const std::string &dirpath, const std::u16string &name)
{
	inode_ptr d(ntfs_pathname_to_inode(vol, nullptr, dirpath.c_str()));
	if (!d.ni) {
		ADD_FAILURE() << "cannot open " << dirpath << ": " << strerror(errno);
		return {FAILED, errno};
	}
	errno = 0;
	MFT_REF r = ntfs_inode_lookup_by_name(d.ni, units(name), static_cast<int32_t>(name.size()));
	return {r, errno};
}

class DirTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		image_ = new TestImage(lookup_volume());
		// A POSIX "abc" next to the Win32 "Abc", which the builder refuses to write.
		raw_index ix = index_of(image_->built, "/small");
		for (const raw_entry &e : ix.root_entries())
			if (e.name == u"abd")
				patch_protected(image_->path(), ix.record_at, e.at + 16 + 0x42 + 4, {'c'});
		std::vector<raw_entry> root = ix.root_entries();
		ASSERT_GE(root.size(), 4u);
		ASSERT_EQ(root[2].name, u"Abc");
		ASSERT_EQ(root[3].name, u"abc");
	}
	static void TearDownTestSuite()
	{
		delete image_;
		image_ = nullptr;
	}
	static const Built &b() { return image_->built; }
	static TestImage *image_;
};
TestImage *DirTest::image_ = nullptr;

// --- lookups in intact directories --------------------------------------------------------------

TEST_F(DirTest, NamesInTheRootNodeAndTheirNameSpaces)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	ASSERT_TRUE(b().file("/small").index_runs.empty()) << "want a directory of one node";
	ASSERT_TRUE(b().file("/names").index_runs.empty()) << "want a directory of one node";
	const std::string L = "/names/A file with a long name.txt";
	const std::string J = "/names/\xE6\x97\xA5\xE6\x9C\xAC.txt";
	struct {
		std::string dir;
		const char *name;
		std::string want;  // path of the file found; empty: ENOENT
	} cases[] = {
		{"/small", "aaa", "/small/aaa"},
		{"/small", "README.TXT", "/small/README.TXT"},
		{"/small", "readme.txt", "/small/README.TXT"},  // Win32: found ignoring case
		{"/small", "ReadMe.Txt", "/small/README.TXT"},
		{"/small", "POSIX.TXT", "/small/POSIX.TXT"},
		{"/small", "posix.txt", ""},  // POSIX names match exactly only
		{"/small", "abc", "/small/abd"},  // exact (POSIX) match after a Win32 one ignoring case
		{"/small", "Abc", "/small/Abc"},
		{"/small", "ABC", "/small/Abc"},  // only the Win32 entry matches ignoring case
		{"/small", "abd", ""},
		{"/small", "aa", ""},
		{"/small", "aaaa", ""},
		{"/small", "zzz", ""},
		{"/small", "!", ""},
		{"/names", "A file with a long name.txt", L},
		{"/names", "a FILE with a long name.TXT", L},
		{"/names", "AFILEW~1.TXT", L},  // its DOS name
		{"/names", "afilew~1.txt", L},
		{"/names", "AFILEW~2.TXT", ""},
		{"/names", "\xE6\x97\xA5\xE6\x9C\xAC.txt", J},
		{"/names", "\xE6\x97\xA5\xE6\x9C\xAC.TXT", J},
		{"/names", "\xE6\x97\xA5.txt", ""},
	};
	for (const auto &c : cases) {
		LogCapture log;
		lookup_result r = lookup(m.vol(), c.dir, u16(c.name));
		if (!c.want.empty()) {
			EXPECT_EQ(r.ref, ref_of(b(), c.want)) << c.name;
			EXPECT_EQ(log.text(), "") << c.name;
		} else {
			EXPECT_EQ(r.ref, FAILED) << c.name;
			EXPECT_EQ(r.err, ENOENT) << c.name;
			EXPECT_EQ(log.text(), "Entry not found.\n") << c.name;
		}
	}
}

TEST_F(DirTest, CaseSensitiveVolumeMatchesExactlyOnly)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	m.vol()->state |= VOL_STATE_CASE_SENSITIVE;
	EXPECT_EQ(lookup(m.vol(), "/small", u16("README.TXT")).ref, ref_of(b(), "/small/README.TXT"));
	lookup_result r = lookup(m.vol(), "/small", u16("readme.txt"));
	EXPECT_EQ(r.ref, FAILED);
	EXPECT_EQ(r.err, ENOENT);
}

// Every name of a tree several levels deep, on geometries where index VCNs count clusters and
// where they count sectors; names between, before and after the keys are missing.
TEST(DirTree, EveryNameOfAMultiLevelTree)
{
	const ntfsbuild::Geometry geometries[] = {
		{512, 4096, 1024, 4096, 0},
		{512, 16384, 1024, 4096, 0},   // blocks below a cluster: VCNs in sectors
		{2048, 8192, 1024, 2048, 0},   // in 2048-byte sectors
		{4096, 4096, 4096, 4096, 0},
		{512, 512, 1024, 4096, 0},     // blocks of eight clusters
		{512, 4096, 4096, 65536, 0},   // the largest block
	};
	for (const ntfsbuild::Geometry &g : geometries) {
		SCOPED_TRACE(testing::Message() << "sector " << g.sector_size << " cluster "
		                                << g.cluster_size << " block " << g.index_block_size);
		TestImage img(lookup_volume(g));
		const Built &b = img.built;
		raw_index ix = index_of(b, "/tree");
		ASSERT_EQ(ix.block_size, g.index_block_size);
		ASSERT_GE(ix.inner_block(), 0) << "want four levels or more";
		Mounted m(b);
		ASSERT_TRUE(m.vol());
		inode_ptr d(ntfs_pathname_to_inode(m.vol(), nullptr, "/tree"));
		ASSERT_TRUE(d.ni);
		auto find = [&](const std::string &name) {
			std::u16string n = u16(name);
			return ntfs_inode_lookup_by_name(d.ni, units(n), static_cast<int32_t>(n.size()));
		};
		for (int i = 1; i <= TREE_FILES; i++)
			ASSERT_EQ(find(tree_name(i)), ref_of(b, "/tree/" + tree_name(i))) << tree_name(i);
		EXPECT_EQ(find("SUB"), ref_of(b, "/tree/sub"));
		EXPECT_EQ(find("F000117"), ref_of(b, "/tree/f000117"));
		for (const char *missing : {"f000000", "f0001", "f000100a", "f000201", "zzz", "e"}) {
			errno = 0;
			EXPECT_EQ(find(missing), FAILED) << missing;
			EXPECT_EQ(errno, ENOENT) << missing;
		}
	}
}

// A lookup reads one index block per level of the tree below the root, each once, and keeps
// nothing for the next lookup: on a memory device, the bytes read are the depth of the name's
// node times the block size.
TEST(DirTree, OneBlockReadPerLevel)
{
	TestImage img(lookup_volume());
	const Built &b = img.built;
	raw_index ix = index_of(b, "/tree");
	std::map<std::u16string, int> depth;  // blocks on the way to each name
	std::vector<std::pair<int64_t, int>> todo;
	for (const raw_entry &e : ix.root_entries()) {
		if (!e.name.empty())
			depth[e.name] = 0;
		if (e.child >= 0)
			todo.push_back({e.child, 1});
	}
	int deepest = 0;
	while (!todo.empty()) {
		auto [vcn, d] = todo.back();
		todo.pop_back();
		deepest = std::max(deepest, d);
		for (const raw_entry &e : ix.block_entries(vcn)) {
			if (!e.name.empty())
				depth[e.name] = d;
			if (e.child >= 0)
				todo.push_back({e.child, d + 1});
		}
	}
	ASSERT_GE(deepest, 3);
	ASSERT_EQ(depth.size(), TREE_FILES + 1u);  // and "sub"

	std::vector<uint8_t> bytes = ntfsbuild::read_bytes(b.image, 0, b.geom.volume_size);
	TestDevice td(bytes, "dirdev");
	ntfs_volume *vol = ntfs_device_mount(td.dev(), MS_RDONLY);
	ASSERT_TRUE(vol) << strerror(errno);
	ntfs_inode *d = ntfs_pathname_to_inode(vol, nullptr, "/tree");
	ASSERT_TRUE(d);
	std::map<int, int> seen;  // lookups per depth
	for (const auto &[name, levels] : depth) {
		for (int again = 0; again < 2; again++) {
			td.reset_counters();
			MFT_REF r = ntfs_inode_lookup_by_name(d, units(name), static_cast<int32_t>(name.size()));
			EXPECT_NE(r, FAILED);
			EXPECT_EQ(td.calls.bytes_read, int64_t(levels) * ix.block_size)
				<< std::string(name.begin(), name.end());
		}
		seen[levels]++;
	}
	EXPECT_GE(seen.size(), 3u) << "names at several depths";
	// A missing name goes down to a leaf, never further.
	td.reset_counters();
	std::u16string missing = u"f000100a";
	EXPECT_EQ(ntfs_inode_lookup_by_name(d, units(missing), 8), FAILED);
	EXPECT_LE(td.calls.bytes_read, int64_t(deepest) * ix.block_size);
	EXPECT_GT(td.calls.bytes_read, 0);
	ntfs_inode_close(d);
	ntfs_device_umount(vol);
}

TEST_F(DirTest, BadArguments)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	inode_ptr root(ntfs_pathname_to_inode(m.vol(), nullptr, "/"));
	ASSERT_TRUE(root.ni);
	std::u16string n = u16("file.txt");
	struct {
		const char *what;
		ntfs_inode *ni;
		const ntfschar *name;
		int32_t len;
	} cases[] = {
		{"no directory", nullptr, units(n), 8},
		{"no name", root.ni, nullptr, 8},
		{"length 0", root.ni, units(n), 0},
		{"negative length", root.ni, units(n), -1},
	};
	for (const auto &c : cases) {
		errno = 0;
		EXPECT_EQ(ntfs_inode_lookup_by_name(c.ni, c.name, c.len), FAILED) << c.what;
		EXPECT_EQ(errno, EINVAL) << c.what;
	}
	MFT_RECORD *mrec = root.ni->mrec;
	root.ni->mrec = nullptr;
	errno = 0;
	EXPECT_EQ(ntfs_inode_lookup_by_name(root.ni, units(n), 8), FAILED);
	EXPECT_EQ(errno, EINVAL);
	root.ni->mrec = mrec;
	EXPECT_EQ(ntfs_inode_lookup_by_name(root.ni, units(n), 8), ref_of(b(), "/file.txt"));
}

TEST_F(DirTest, AFileIsNoDirectory)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	LogCapture log;
	lookup_result r = lookup(m.vol(), "/file.txt", u16("x"));
	EXPECT_EQ(r.ref, FAILED);
	EXPECT_EQ(r.err, EIO);
	unsigned long long rec = b().file("/file.txt").record;
	char want[160];
	snprintf(want, sizeof(want), "Index root attribute missing in directory inode 0x%llx : %s\n"
	         "Corrupt directory. Aborting lookup.\n", rec, strerror(ENOENT));
	EXPECT_EQ(log.text(), want);
}

// A block that failed its update sequence check is still walked: names away from the torn
// sector end are found.
TEST(DirDamage, TornIndexBlockIsStillWalked)
{
	TestImage img(lookup_volume());
	const Built &b = img.built;
	raw_index ix = index_of(b, "/tree");
	int64_t vcn = -1;
	std::vector<raw_entry> entries;
	for (int64_t v : ix.all_blocks()) {
		entries = ix.block_entries(v);
		if (entries.size() >= 2 && entries.front().at + entries.front().length < 510) {
			vcn = v;
			break;
		}
	}
	ASSERT_GE(vcn, 0);
	ntfsbuild::tear_sector(b.image, ix.block_at(vcn), 1);
	Mounted m(b);
	ASSERT_TRUE(m.vol());
	std::string name(entries.front().name.begin(), entries.front().name.end());
	EXPECT_EQ(lookup(m.vol(), "/tree", entries.front().name).ref, ref_of(b, "/tree/" + name));
}

// --- damaged index roots ----------------------------------------------------------------------

TEST(DirDamage, DamagedIndexRootIsCorrupt)
{
	const std::string corrupt = "Corrupt directory. Aborting lookup.\n";
	struct {
		const char *what;
		std::function<void(const raw_index &)> patch;
		std::string log;
	} cases[] = {
		{"value too short for the root",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.attr_ofs + 0x10, 0x18, 4); },
		 "Index root of directory inode {dir} does not fit its attribute.\n" + corrupt},
		{"block size not a power of two",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.value_ofs + 8, 1000, 4); },
		 "Index block size 1000 is invalid.\n" + corrupt},
		{"block size below 512",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.value_ofs + 8, 256, 4); },
		 "Index block size 256 is invalid.\n" + corrupt},
		{"block size 0",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.value_ofs + 8, 0, 4); },
		 "Index block size 0 is invalid.\n" + corrupt},
		{"block size beyond the largest cluster",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.value_ofs + 8, 1u << 20, 4); },
		 "Index block size 1048576 is invalid.\n" + corrupt},
		{"node end beyond the value",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.value_ofs + 0x14, 0x10000, 4); },
		 corrupt},
		{"first entry beyond the node",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.value_ofs + 0x10, 0x4000, 4); },
		 corrupt},
		{"entry length 0",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.root_entries()[0].at + 8, 0, 2); },
		 corrupt},
		{"entry length not a multiple of 8",
		 [](const raw_index &ix) {
			 raw_entry e = ix.root_entries()[0];
			 patch_protected_le(ix.b.image, ix.record_at, e.at + 8, e.length + 2, 2);
		 },
		 corrupt},
		{"key beyond its entry",
		 [](const raw_index &ix) {
			 raw_entry e = ix.root_entries()[0];
			 patch_protected_le(ix.b.image, ix.record_at, e.at + 10, e.length, 2);
		 },
		 corrupt},
		{"key too short for a name",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.root_entries()[0].at + 10, 0x40, 2); },
		 corrupt},
		{"name beyond its key",
		 [](const raw_index &ix) { patch_protected_le(ix.b.image, ix.record_at, ix.root_entries()[0].at + 16 + 0x40, 200, 1); },
		 corrupt},
	};
	for (const auto &c : cases) {
		TestImage img(lookup_volume());
		const Built &b = img.built;
		c.patch(index_of(b, "/small"));
		Mounted m(b);
		ASSERT_TRUE(m.vol());
		LogCapture log;
		lookup_result r = lookup(m.vol(), "/small", u16("zzz"));
		EXPECT_EQ(r.ref, FAILED) << c.what;
		EXPECT_EQ(r.err, EIO) << c.what;
		std::string want = c.log;
		size_t at = want.find("{dir}");
		if (at != std::string::npos) {
			char dirno[32];
			snprintf(dirno, sizeof(dirno), "0x%llx", (unsigned long long)b.file("/small").record);
			want.replace(at, 5, dirno);
		}
		EXPECT_EQ(log.text(), want) << c.what;
	}
}

// Two entries that match one name ignoring case: in the root the lookup fails as corrupt, in
// an index block with the phase 2 message alone; both with EIO.
TEST(DirDamage, TwoEntriesMatchingIgnoringCase)
{
	const std::string phase = "Found already cached mft reference in phase %d. Please run chkdsk "
	                          "and if that doesn't find any errors please report you saw this "
	                          "message to (none)\n";
	{
		TestImage img(lookup_volume());
		const Built &b = img.built;
		raw_index ix = index_of(b, "/small");
		std::vector<raw_entry> root = ix.root_entries();
		ASSERT_EQ(root[0].name, u"aaa");
		ASSERT_EQ(root[1].name, u"aab");
		// "aaa" becomes "AAB", which sorts just before "aab".
		patch_protected(b.image, ix.record_at, root[0].at + 16 + 0x42, {'A', 0, 'A', 0, 'B', 0});
		Mounted m(b);
		ASSERT_TRUE(m.vol());
		EXPECT_EQ(lookup(m.vol(), "/small", u"AAB").ref, ref_of(b, "/small/aaa"));
		EXPECT_EQ(lookup(m.vol(), "/small", u"aab").ref, ref_of(b, "/small/aab"));
		LogCapture log;
		lookup_result r = lookup(m.vol(), "/small", u"Aab");
		EXPECT_EQ(r.ref, FAILED);
		EXPECT_EQ(r.err, EIO);
		char want[400];
		snprintf(want, sizeof(want), phase.c_str(), 1);
		EXPECT_EQ(log.text(), std::string(want) + "Corrupt directory. Aborting lookup.\n");
		ASSERT_EQ(records.size(), 2u);
		EXPECT_EQ(records[0].level, LOG_LEVEL_ERROR);
	}
	{
		TestImage img(lookup_volume());
		const Built &b = img.built;
		raw_index ix = index_of(b, "/letters");
		// A leaf block holding two names: the first becomes the upper-case form of the second.
		int64_t leaf = -1;
		std::vector<raw_entry> entries;
		for (int64_t vcn : ix.all_blocks()) {
			entries = ix.block_entries(vcn);
			if (entries.size() >= 3 && entries.back().child < 0) {
				leaf = vcn;
				break;
			}
		}
		ASSERT_GE(leaf, 0) << "want a leaf block with two names";
		std::u16string second = entries[1].name;
		ASSERT_EQ(second.size(), 2u);
		patch_protected(b.image, ix.block_at(leaf), entries[0].at + 16 + 0x42,
		                {'K', 0, static_cast<uint8_t>(second[1] - 'a' + 'A'), 0});
		Mounted m(b);
		ASSERT_TRUE(m.vol());
		LogCapture log;
		std::u16string mixed = u"K" + second.substr(1);
		lookup_result r = lookup(m.vol(), "/letters", mixed);
		EXPECT_EQ(r.ref, FAILED);
		EXPECT_EQ(r.err, EIO);
		char want[400];
		snprintf(want, sizeof(want), phase.c_str(), 2);
		EXPECT_EQ(log.text(), want);
	}
}

// --- damaged index blocks -----------------------------------------------------------------------

TEST(DirDamage, DamagedIndexBlocksFailWithEIO)
{
	struct patch_ctx {
		const raw_index &ix;
		int64_t vcn;       // an inner block
		uint64_t at;       // its image offset
		raw_entry first;   // its first entry
		raw_entry last;    // its last entry, which has a child
		int64_t child;     // the last entry's child, an inner block
		unsigned long long dir;
	};
	auto hex = [](const char *fmt, auto... v) {
		char s[300];
		snprintf(s, sizeof(s), fmt, v...);
		return std::string(s);
	};
	struct {
		const char *what;
		std::function<std::string(const patch_ctx &)> patch;  // returns the expected log
	} cases[] = {
		{"block VCN differs from the pointer", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, 0x10, p.vcn + 1, 8);
			 return hex("Actual VCN (0x%llx) of index buffer is different from expected VCN "
			            "(0x%llx).\n", (long long)p.vcn + 1, (long long)p.vcn);
		 }},
		{"allocated size differs from the block size", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, 0x18 + 8, p.ix.block_size - 0x18 - 8, 4);
			 return hex("Index buffer (VCN 0x%llx) of directory inode 0x%llx has a size (%u) "
			            "differing from the directory specified size (%u).\n",
			            (long long)p.vcn, p.dir, p.ix.block_size - 8, p.ix.block_size);
		 }},
		{"node end beyond the block", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, 0x18 + 4, p.ix.block_size - 0x18 + 8, 4);
			 return hex("Size of index buffer (VCN 0x%llx) of directory inode 0x%llx exceeds "
			            "maximum size.\n", (long long)p.vcn, p.dir);
		 }},
		{"first entry beyond the node", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, 0x18, 0xFFFFFFF0u, 4);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"entry length 0", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.first.at + 8, 0, 2);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"entry length not a multiple of 8", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.first.at + 8, p.first.length - 4, 2);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"entry beyond the node", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.first.at + 8, 0xFFF8, 2);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"key beyond its entry", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.first.at + 10, 0xFFFF, 2);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"name beyond its key", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.first.at + 16 + 0x40, 255, 1);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"child pointer beyond its entry", [&](const patch_ctx &p) {
			 // The end entry without a key: 16 bytes cannot hold a child VCN.
			 patch_protected_le(p.ix.b.image, p.at, p.last.at + 8, 16, 2);
			 return hex("Index entry out of bounds in directory inode 0x%llx.\n", p.dir);
		 }},
		{"child in a leaf node", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, 0x18 + 12, 0, 1);
			 return hex("Index entry with child node found in a leaf node in directory inode "
			            "0x%llx.\n", p.dir);
		 }},
		{"negative child VCN", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.last.at + p.last.length - 8,
			                    static_cast<uint64_t>(-8LL), 8);
			 return hex("Negative child node vcn in directory inode 0x%llx.\n", p.dir);
		 }},
		{"child VCN past the allocation", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.last.at + p.last.length - 8, 0x100000, 8);
			 return hex("Failed to read vcn 0x100000 : %s\n", strerror(EIO));
		 }},
		{"child VCN without a byte position", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.last.at + p.last.length - 8,
			                    0x7FFFFFFFFFFFFFF0ULL, 8);
			 return hex("Failed to read vcn 0x7ffffffffffffff0 : %s\n", strerror(EIO));
		 }},
		{"child pointing at its own block", [&](const patch_ctx &p) {
			 patch_protected_le(p.ix.b.image, p.at, p.last.at + p.last.length - 8, p.vcn, 8);
			 return hex("Index block (VCN 0x%llx) of directory inode 0x%llx is its own "
			            "descendant.\n", (long long)p.vcn, p.dir);
		 }},
		{"child pointing back at its parent", [&](const patch_ctx &p) {
			 // The name sorts before every name of the child: its walk stops at the first
			 // entry.
			 uint64_t g = p.ix.block_at(p.child);
			 raw_entry first = p.ix.block_entries(p.child).front();
			 EXPECT_GE(first.child, 0);
			 patch_protected_le(p.ix.b.image, g, first.at + first.length - 8, p.vcn, 8);
			 return hex("Index block (VCN 0x%llx) of directory inode 0x%llx is its own "
			            "descendant.\n", (long long)p.vcn, p.dir);
		 }},
	};
	for (const auto &c : cases) {
		TestImage img(lookup_volume());
		const Built &b = img.built;
		raw_index ix = index_of(b, "/tree");
		int64_t vcn = ix.inner_block();
		ASSERT_GE(vcn, 0);
		std::vector<raw_entry> entries = ix.block_entries(vcn);
		patch_ctx p{ix, vcn, ix.block_at(vcn), entries.front(), entries.back(),
		            entries.back().child, (unsigned long long)b.file("/tree").record};
		// Just after the block's last name: the lookup reaches the block, walks every entry
		// of it and goes on through its last child.
		std::u16string name = entries[entries.size() - 2].name + u"a";
		std::string want = c.patch(p);
		Mounted m(b);
		ASSERT_TRUE(m.vol());
		LogCapture log;
		lookup_result r = lookup(m.vol(), "/tree", name);
		EXPECT_EQ(r.ref, FAILED) << c.what;
		EXPECT_EQ(r.err, EIO) << c.what;
		EXPECT_EQ(log.text(), want) << c.what;
	}
}

// Every byte of the root node and of an inner block damaged in turn, with the volume mounted
// once (nothing is cached between lookups, so each lookup reads the patched bytes): the lookup
// returns a reference or fails with ENOENT or EIO, and never reads outside its buffers.
TEST(DirDamage, EveryIndexByteDamagedInTurn)
{
	TestImage img(lookup_volume());
	const Built &b = img.built;
	raw_index ix = index_of(b, "/tree");
	int64_t vcn = ix.inner_block();
	ASSERT_GE(vcn, 0);
	std::vector<raw_entry> entries = ix.block_entries(vcn);
	const std::u16string inside = entries.front().name;  // found in the block itself
	const std::u16string after = entries[entries.size() - 2].name + u"a";  // goes below it
	struct region {
		uint64_t base;  // the protected structure holding the bytes
		uint64_t from, to;
	};
	std::vector<uint8_t> rec = ix.record();
	uint64_t root_end = ix.value_ofs + 0x10 + le(rec, ix.value_ofs + 0x14, 4);
	uint64_t block_end = 0x18 + le(ix.block(vcn), 0x18 + 4, 4);
	const region regions[] = {
		{ix.record_at, ix.value_ofs, root_end},
		{ix.block_at(vcn), 0x10, block_end},
	};
	Mounted m(b);
	ASSERT_TRUE(m.vol());
	LogStateGuard quiet;
	size_t lookups = 0, corrupt = 0;
	for (const region &g : regions) {
		for (uint64_t at = g.from; at < g.to; at++) {
			std::vector<uint8_t> old = ntfsbuild::read_bytes(b.image, g.base + at, 1);
			for (uint8_t v : {static_cast<uint8_t>(0x00), static_cast<uint8_t>(0xFF),
			                  static_cast<uint8_t>(old[0] ^ 0x80)}) {
				if (v == old[0])
					continue;
				ntfsbuild::patch(b.image, g.base + at, {v});
				// A damaged sector end of the record fails the open of the directory itself.
				inode_ptr d(ntfs_pathname_to_inode(m.vol(), nullptr, "/tree"));
				if (!d.ni) {
					ASSERT_EQ(errno, EIO) << "byte " << at << " = " << int(v);
					continue;
				}
				for (const std::u16string &name : {inside, after}) {
					errno = 0;
					lookup_result r{ntfs_inode_lookup_by_name(d.ni, units(name),
					                                          static_cast<int32_t>(name.size())),
					                errno};
					lookups++;
					corrupt += r.ref == FAILED && r.err == EIO;
					if (r.ref == FAILED) {
						ASSERT_TRUE(r.err == ENOENT || r.err == EIO)
							<< "byte " << at << " = " << int(v) << ": " << strerror(r.err);
					}
				}
			}
			ntfsbuild::patch(b.image, g.base + at, old);
		}
	}
	EXPECT_GT(lookups, 1000u);
	EXPECT_GT(corrupt, 100u) << "the damage must reach the lookups";
	EXPECT_EQ(lookup(m.vol(), "/tree", inside).ref,
	          ref_of(b, "/tree/" + std::string(inside.begin(), inside.end())));
}

// --- path resolution ---------------------------------------------------------------------------

TEST_F(DirTest, PathsResolveFromTheRoot)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	struct {
		const char *path;
		uint64_t want;
	} cases[] = {
		{"/", FILE_root},
		{"", FILE_root},
		{"///", FILE_root},
		{"/file.txt", b().file("/file.txt").record},
		{"file.txt", b().file("/file.txt").record},
		{"//tree//sub/", b().file("/tree/sub").record},
		{"/tree/sub/leaf.txt", b().file("/tree/sub/leaf.txt").record},
		{"/TREE/Sub/LEAF.TXT", b().file("/tree/sub/leaf.txt").record},
		{"/tree/f000150", b().file("/tree/f000150").record},
		{"/names/afilew~1.txt", b().file("/names/A file with a long name.txt").record},
	};
	for (const auto &c : cases) {
		inode_ptr ni(ntfs_pathname_to_inode(m.vol(), nullptr, c.path));
		ASSERT_TRUE(ni.ni) << c.path << ": " << strerror(errno);
		EXPECT_EQ(ni.ni->mft_no, c.want) << c.path;
	}
}

TEST_F(DirTest, PathFailures)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	std::string long511(511, 'a'), long512(512, 'a');
	struct {
		std::string path;
		int err;
		std::string log_end;  // the last record
	} cases[] = {
		{"/tree/nosuch/leaf.txt", ENOENT,
		 "Couldn't find name 'nosuch' in pathname '/tree/nosuch/leaf.txt'.\n"},
		{"/nosuch", ENOENT, "Couldn't find name 'nosuch' in pathname '/nosuch'.\n"},
		{"/small/posix.txt", ENOENT,
		 "Couldn't find name 'posix.txt' in pathname '/small/posix.txt'.\n"},
		// A file in the middle: its lookup is corrupt (EIO), the path reports ENOENT.
		{"/file.txt/x", ENOENT, "Couldn't find name 'x' in pathname '/file.txt/x'.\n"},
		{"/" + long511, ENOENT,
		 "Couldn't find name '" + long511 + "' in pathname '/" + long511 + "'.\n"},
		{"/tree/" + long512 + "/x", EILSEQ,
		 "Couldn't convert name to Unicode: " + long512 + ".\n"},
	};
	for (const auto &c : cases) {
		LogCapture log;
		errno = 0;
		EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), nullptr, c.path.c_str()), nullptr) << c.path;
		EXPECT_EQ(errno, c.err) << c.path;
		ASSERT_FALSE(records.empty()) << c.path;
		EXPECT_EQ(records.back().text, c.log_end) << c.path;
	}
	errno = 0;
	EXPECT_EQ(ntfs_pathname_to_inode(nullptr, nullptr, "/"), nullptr);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), nullptr, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(DirTest, ParentStaysTheCallers)
{
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	inode_ptr parent(ntfs_pathname_to_inode(m.vol(), nullptr, "/tree"));
	ASSERT_TRUE(parent.ni);
	{
		inode_ptr leaf(ntfs_pathname_to_inode(m.vol(), parent.ni, "sub/leaf.txt"));
		ASSERT_TRUE(leaf.ni);
		EXPECT_EQ(leaf.ni->mft_no, b().file("/tree/sub/leaf.txt").record);
	}
	// A leading '/' is skipped: the path still starts at the parent.
	{
		inode_ptr sub(ntfs_pathname_to_inode(m.vol(), parent.ni, "/sub"));
		ASSERT_TRUE(sub.ni);
		EXPECT_EQ(sub.ni->mft_no, b().file("/tree/sub").record);
	}
	EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), parent.ni, "nosuch"), nullptr);
	EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), parent.ni, "sub/nosuch"), nullptr);
	EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), parent.ni, "f000001/x"), nullptr);
	EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), parent.ni, "/"), parent.ni);
	EXPECT_EQ(ntfs_pathname_to_inode(m.vol(), parent.ni, ""), parent.ni);
	// Still open and usable after every outcome.
	std::u16string n = u"f000007";
	EXPECT_EQ(ntfs_inode_lookup_by_name(parent.ni, units(n), 7), ref_of(b(), "/tree/f000007"));
}

#ifndef _WIN32
// Components convert through the user's multibyte text; the Windows code page of the test
// host cannot spell these names.
TEST_F(DirTest, MultibyteComponents)
{
	const char *old = setlocale(LC_ALL, nullptr);
	std::string saved = old ? old : "C";
	ASSERT_TRUE(setlocale(LC_ALL, "C.UTF-8"));
	Mounted m(b());
	ASSERT_TRUE(m.vol());
	inode_ptr ni(ntfs_pathname_to_inode(m.vol(), nullptr, "/names/\xE6\x97\xA5\xE6\x9C\xAC.TXT"));
	EXPECT_TRUE(ni.ni);
	if (ni.ni) {
		EXPECT_EQ(ni.ni->mft_no, b().file("/names/\xE6\x97\xA5\xE6\x9C\xAC.txt").record);
	}
	setlocale(LC_ALL, saved.c_str());
}
#endif

}  // namespace
