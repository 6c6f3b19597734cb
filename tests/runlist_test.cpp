// Run lists: mapping pairs decoding on attribute records built byte by byte and by the image
// builder's independent encoder, hostile arrays, merging extents in every order, VCN
// translation, the dump, and allocation failures at every step of a merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "../lib/runlist_internal.h"
#include "imgbuild/ntfsbuild.h"
#include "log_capture.h"
#include "ntfs/attrib.h"
#include "ntfs/debug.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"

bool operator==(const runlist_element &a, const runlist_element &b)
{
	return a.vcn == b.vcn && a.lcn == b.lcn && a.length == b.length;
}

void PrintTo(const runlist_element &e, std::ostream *os)
{
	*os << "{" << e.vcn << ", " << e.lcn << ", " << e.length << "}";
}

namespace {

using List = std::vector<runlist_element>;

constexpr LCN HOLE = LCN_HOLE;
constexpr LCN NM = LCN_RL_NOT_MAPPED;
constexpr LCN END = LCN_ENOENT;

// --- log capture -------------------------------------------------------------------------------

struct Record {
	uint32_t level;
	std::string function;
	std::string text;
};

std::vector<Record> g_log;

int capture_handler(const char *function, const char *, int, uint32_t level, void *,
                    const char *format, va_list args)
{
	char buf[512];
	int n = vsnprintf(buf, sizeof(buf), format, args);
	g_log.push_back({level, function, buf});
	return n;
}

// Captures every debug, trace and perror record while it lives.
class LogCapture {
public:
	LogCapture()
	{
		g_log.clear();
		ntfs_log_levels_set(LOG_LEVEL_DEBUG | LOG_LEVEL_TRACE | LOG_LEVEL_PERROR);
		ntfs_log_set_sink(capture_handler);
	}
	// The texts logged at level, in order.
	static std::vector<std::string> texts(uint32_t level = LOG_LEVEL_DEBUG)
	{
		std::vector<std::string> out;
		for (const Record &r : g_log)
			if (r.level == level)
				out.push_back(r.text);
		return out;
	}
	static bool has(const std::string &text, uint32_t level = LOG_LEVEL_DEBUG)
	{
		for (const Record &r : g_log)
			if (r.level == level && r.text == text)
				return true;
		return false;
	}
	static std::string last()
	{
		return g_log.empty() ? "(nothing logged)" : g_log.back().text;
	}

private:
	LogStateGuard guard_;
};

// --- allocator that fails on demand ------------------------------------------------------------

int g_alloc_calls;
int g_alloc_fail_at = -1;

void *failing_realloc(void *p, size_t n)
{
	if (g_alloc_calls++ == g_alloc_fail_at) {
		errno = ENOMEM;
		return nullptr;
	}
	return realloc(p, n);
}

// Fails the run list allocation number fail_at (0 = the next one) while it lives.
class FailingAlloc {
public:
	explicit FailingAlloc(int fail_at)
	{
		g_alloc_calls = 0;
		g_alloc_fail_at = fail_at;
		ntfs_rl_realloc_fn = failing_realloc;
	}
	~FailingAlloc()
	{
		ntfs_rl_realloc_fn = realloc;
		g_alloc_fail_at = -1;
	}
	static int calls() { return g_alloc_calls; }
};

// --- lists and records -------------------------------------------------------------------------

struct RlFree {
	void operator()(runlist_element *p) const { free(p); }
};
using RlPtr = std::unique_ptr<runlist_element, RlFree>;

// The elements of rl up to and including its terminator.
List to_vec(const runlist_element *rl)
{
	List v;
	for (int i = 0;; i++) {
		v.push_back(rl[i]);
		if (!rl[i].length)
			return v;
	}
}

// A heap list as the library keeps them, in a block of its size for the count.
runlist_element *make_rl(const List &l)
{
	size_t bytes = ntfs_rl_block_bytes(static_cast<int64_t>(l.size()));
	auto *rl = static_cast<runlist_element *>(malloc(bytes));
	std::copy(l.begin(), l.end(), rl);
	return rl;
}

ntfs_volume test_volume()
{
	ntfs_volume vol{};
	vol.cluster_size = 4096;
	vol.cluster_size_bits = 12;
	return vol;
}

void put_le(std::vector<uint8_t> &b, size_t ofs, uint64_t v, unsigned width)
{
	for (unsigned i = 0; i < width; i++)
		b[ofs + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The low width bytes of v, little-endian.
std::vector<uint8_t> le(uint64_t v, unsigned width)
{
	std::vector<uint8_t> b(width);
	put_le(b, 0, v, width);
	return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A non-resident $DATA record of exactly 0x40 + mp.size() bytes with the mapping pairs right
// after the header, so a read past the record's length is a read past the buffer.
std::vector<uint8_t> nonres_record(VCN lowest, VCN highest, int64_t alloc_clusters,
                                   const std::vector<uint8_t> &mp)
{
	std::vector<uint8_t> r(0x40 + mp.size());
	put_le(r, 0x00, AT_DATA, 4);
	put_le(r, 0x04, r.size(), 4);
	r[0x08] = 1;
	put_le(r, 0x10, static_cast<uint64_t>(lowest), 8);
	put_le(r, 0x18, static_cast<uint64_t>(highest), 8);
	put_le(r, 0x20, 0x40, 2);
	put_le(r, 0x28, static_cast<uint64_t>(alloc_clusters) * 4096, 8);
	std::copy(mp.begin(), mp.end(), r.begin() + 0x40);
	return r;
}

const ATTR_RECORD *as_attr(const std::vector<uint8_t> &r)
{
	return reinterpret_cast<const ATTR_RECORD *>(r.data());
}

// Decodes r on its own; NULL with errno.
RlPtr decode(const std::vector<uint8_t> &r)
{
	ntfs_volume vol = test_volume();
	return RlPtr(ntfs_mapping_pairs_decompress(&vol, as_attr(r), nullptr));
}

// The whole list of runs laid end to end from VCN 0, ended by LCN_ENOENT.
List whole_list(const std::vector<ntfsbuild::Run> &runs)
{
	List l;
	VCN vcn = 0;
	for (const auto &r : runs) {
		l.push_back({vcn, r.lcn < 0 ? HOLE : r.lcn, static_cast<int64_t>(r.length)});
		vcn += static_cast<int64_t>(r.length);
	}
	l.push_back({vcn, END, 0});
	return l;
}

// The list with neighbours that describe one range folded together; lists that only differ in
// how a range is cut into elements compare equal then.
List folded(const List &l)
{
	List out;
	for (const runlist_element &e : l) {
		if (!out.empty() && e.length) {
			runlist_element &p = out.back();
			bool real = p.lcn >= 0 && e.lcn >= 0 && e.lcn == p.lcn + p.length;
			bool same = p.lcn < 0 && p.lcn == e.lcn;
			if (real || same) {
				p.length += e.length;
				continue;
			}
		}
		out.push_back(e);
	}
	return out;
}

// Elements follow one another without gap or overlap from VCN 0 and only the last has length 0.
::testing::AssertionResult well_formed(const List &l)
{
	if (l.empty() || l[0].vcn != 0)
		return ::testing::AssertionFailure() << "does not start at VCN 0";
	for (size_t i = 0; i + 1 < l.size(); i++) {
		if (l[i].length <= 0)
			return ::testing::AssertionFailure() << "element " << i << " has length "
			                                     << l[i].length;
		if (l[i].vcn + l[i].length != l[i + 1].vcn)
			return ::testing::AssertionFailure() << "gap or overlap after element " << i;
	}
	if (l.back().length)
		return ::testing::AssertionFailure() << "no terminator";
	return ::testing::AssertionSuccess();
}

// --- decoding ----------------------------------------------------------------------------------

struct DecodeCase {
	const char *name;
	std::vector<uint8_t> mp;
	VCN lowest, highest;
	int64_t alloc_clusters;
	List expected;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheRuns)
{
	const DecodeCase &c = GetParam();
	std::vector<uint8_t> r = nonres_record(c.lowest, c.highest, c.alloc_clusters, c.mp);
	LogCapture log;
	RlPtr rl = decode(r);
	ASSERT_TRUE(rl) << strerror(errno) << "; last log: " << LogCapture::last();
	EXPECT_EQ(to_vec(rl.get()), c.expected);
	EXPECT_TRUE(LogCapture::has("Mapping pairs array successfully decompressed:\n"));
	EXPECT_TRUE(LogCapture::has("Entering for attr 0x80.\n", LOG_LEVEL_TRACE));
}

// A length field of w bytes and two LCN deltas of w bytes, the second negative.
DecodeCase width_case(unsigned w)
{
	static const char *names[] = {"", "Width1", "Width2", "Width3", "Width4",
	                              "Width5", "Width6", "Width7", "Width8"};
	int64_t shift = 8 * (w - 1);
	int64_t length = (int64_t{0x12} << shift) | 0x05;
	int64_t up = (int64_t{0x23} << shift) | 0x07;
	int64_t down = -(int64_t{0x11} << shift);
	uint8_t header = static_cast<uint8_t>(w << 4 | w);
	std::vector<uint8_t> mp = cat({{header}, le(length, w), le(up, w), {header}, le(length, w),
	                               le(static_cast<uint64_t>(down), w), {0}});
	return {names[w], mp, 1, 0, 0,
	        {{0, NM, 1}, {1, up, length}, {1 + length, up + down, length},
	         {1 + 2 * length, NM, 0}}};
}

std::vector<DecodeCase> decode_cases()
{
	std::vector<DecodeCase> v = {
		// Hex bytes 21 18 00 01 11 30 F0 01 10 00: a positive delta, a negative one, a hole.
		{"RunsDeltasAndHole",
		 {0x21, 0x18, 0x00, 0x01, 0x11, 0x30, 0xF0, 0x01, 0x10, 0x00},
		 0, 0x57, 0x58,
		 {{0, 0x100, 0x18}, {0x18, 0xF0, 0x30}, {0x48, HOLE, 0x10}, {0x58, END, 0}}},
		// No LCN field in the first pair: a hole, and the next delta counts from 0.
		{"AbsentFirstLcnField",
		 {0x01, 0x05, 0x11, 0x03, 0x20, 0x00},
		 0, 7, 8,
		 {{0, HOLE, 5}, {5, 0x20, 3}, {8, END, 0}}},
		// A running LCN of exactly -1 is stored and the next delta starts from it.
		{"RunningLcnMinusOne",
		 {0x11, 0x02, 0xFF, 0x11, 0x03, 0x11, 0x00},
		 0, 4, 5,
		 {{0, -1, 2}, {2, 0x10, 3}, {5, END, 0}}},
		{"ZeroByteAlone", {0x00}, 0, 0, 0, {{0, END, 0}}},
		// A run of length 0 is accepted; it ends every later walk.
		{"ZeroLengthRun",
		 {0x11, 0x04, 0x10, 0x11, 0x00, 0x20, 0x11, 0x02, 0x05, 0x00},
		 0, 5, 6,
		 {{0, 0x10, 4}, {4, 0x30, 0}}},
		// Fields of 9 and more bytes keep their low 64 bits.
		{"NineByteFieldsKeepLow64Bits",
		 cat({{0x99}, le(0x0A, 8), {0x7F}, le(0x40, 8), {0xFF}, {0x00}}),
		 0, 9, 10,
		 {{0, 0x40, 10}, {10, END, 0}}},
		{"FifteenByteLengthField",
		 cat({{0x1F}, le(0x03, 8), std::vector<uint8_t>(7, 0x55), {0x10}, {0x00}}),
		 0, 2, 3,
		 {{0, 0x10, 3}, {3, END, 0}}},
		// A first extent that ends before the allocation does.
		{"FirstExtentOfSeveral",
		 {0x11, 0x0A, 0x30, 0x00},
		 0, 9, 30,
		 {{0, 0x30, 10}, {10, NM, 20}, {30, END, 0}}},
		// A first extent of one cluster has highest_vcn 0, which used to end the
		// list at VCN 1 although the allocation went on.
		{"RegressionOneClusterFirstExtentEndedTheList",
		 {0x11, 0x01, 0x30, 0x00},
		 0, 0, 30,
		 {{0, 0x30, 1}, {1, NM, 29}, {30, END, 0}}},
		{"FirstExtentOfOneClusterAlone",
		 {0x11, 0x01, 0x30, 0x00},
		 0, 0, 1,
		 {{0, 0x30, 1}, {1, END, 0}}},
		// highest_vcn 0 turns the check against the header off.
		{"HighestVcnZeroSkipsTheEndCheck",
		 {0x11, 0x08, 0x30, 0x00},
		 0, 0, 4,
		 {{0, 0x30, 8}, {8, END, 0}}},
		// A later extent: what comes before and after it is not decoded.
		{"LaterExtent",
		 {0x11, 0x05, 0x40, 0x01, 0x02, 0x00},
		 10, 16, 0,
		 {{0, NM, 10}, {10, 0x40, 5}, {15, HOLE, 2}, {17, NM, 0}}},
	};
	for (unsigned w = 1; w <= 8; w++)
		v.push_back(width_case(w));
	return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, Decode, ::testing::ValuesIn(decode_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DecodeExtentEnd, MoreExtentsMessageGivesBothValues)
{
	std::vector<uint8_t> r = nonres_record(0, 9, 30, {0x11, 0x0A, 0x30, 0x00});
	LogCapture log;
	RlPtr rl = decode(r);
	ASSERT_TRUE(rl);
	EXPECT_TRUE(LogCapture::has("More extents to follow; deltaxcn = 0x9, max_cluster = 0x1d\n"));
}

// The allocation rounds up to whole clusters.
TEST(DecodeExtentEnd, PartialLastClusterBelongsToTheAllocation)
{
	std::vector<uint8_t> r = nonres_record(0, 0, 0, {0x11, 0x01, 0x30, 0x00});
	put_le(r, 0x28, 4096 + 1, 8);
	RlPtr rl = decode(r);
	ASSERT_TRUE(rl);
	EXPECT_EQ(to_vec(rl.get()), (List{{0, 0x30, 1}, {1, NM, 1}, {2, END, 0}}));
}

// --- hostile arrays ----------------------------------------------------------------------------

struct BadCase {
	const char *name;
	std::vector<uint8_t> mp;
	VCN lowest, highest;
	int64_t alloc_clusters;
	std::function<void(std::vector<uint8_t> &)> patch;  // applied to the whole record
	int err;
	std::vector<std::string> messages;  // the debug records, in order
};

class DecodeRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeRefuses, WithErrnoAndMessages)
{
	const BadCase &c = GetParam();
	std::vector<uint8_t> r = nonres_record(c.lowest, c.highest, c.alloc_clusters, c.mp);
	if (c.patch)
		c.patch(r);
	LogCapture log;
	errno = 0;
	RlPtr rl = decode(r);
	int err = errno;
	EXPECT_FALSE(rl);
	EXPECT_EQ(err, c.err) << strerror(err);
	EXPECT_EQ(LogCapture::texts(), c.messages);
}

const std::string CORRUPT = "Corrupt attribute.\n";
const std::string CORRUPT_MP = "Corrupt mapping pairs array in non-resident attribute.\n";
const std::string INVALID_LENGTH = "Invalid length in mapping pairs array.\n";

std::vector<BadCase> bad_cases()
{
	auto set_length = [](uint32_t len) {
		return [len](std::vector<uint8_t> &r) { put_le(r, 0x04, len, 4); };
	};
	return {
		{"LengthNibbleZero", {0x10, 0x05, 0x00}, 0, 0, 0, nullptr, EIO,
		 {"Missing length entry in mapping pairs array.\n", INVALID_LENGTH}},
		{"NegativeLength", {0x11, 0xFF, 0x05, 0x00}, 0, 0, 0, nullptr, EIO, {INVALID_LENGTH}},
		{"LengthFieldPastRecord", {0x08, 0x01, 0x02, 0x03}, 0, 0, 0, nullptr, EIO, {CORRUPT}},
		{"NineByteLengthFieldPastRecord", cat({{0x09}, le(1, 8)}), 0, 0, 0, nullptr, EIO,
		 {CORRUPT}},
		{"LcnFieldPastRecord", {0x81, 0x05, 0x01, 0x02}, 0, 0, 0, nullptr, EIO, {CORRUPT}},
		{"WidestFieldsPastRecord", {0xFF, 0x01, 0x02}, 0, 0, 0, nullptr, EIO, {CORRUPT}},
		{"NoZeroByte", {0x11, 0x05, 0x10}, 0, 4, 5, nullptr, EIO, {CORRUPT}},
		{"MappingPairsOffsetPastRecord", {0x00}, 0, 0, 0,
		 [](std::vector<uint8_t> &r) { put_le(r, 0x20, r.size() + 1, 2); }, EIO, {CORRUPT}},
		{"MappingPairsOffsetAtRecordEnd", {0x00}, 0, 0, 0,
		 [](std::vector<uint8_t> &r) { put_le(r, 0x20, r.size(), 2); }, EIO, {CORRUPT}},
		// A record length that cuts the array short is the end the decoder keeps to.
		{"RecordLengthCutsTheArray", {0x11, 0x05, 0x10, 0x00}, 0, 4, 5, set_length(0x42), EIO,
		 {CORRUPT}},
		// The buffer ends with the record: a read of a header field past it would show.
		{"RecordShorterThanItsHeader", {0x00}, 0, 0, 0,
		 [](std::vector<uint8_t> &r) {
			 r = std::vector<uint8_t>(r.begin(), r.begin() + 0x1C);
			 put_le(r, 0x04, r.size(), 4);
		 },
		 EIO, {CORRUPT}},
		{"LcnBelowMinusOne", {0x11, 0x05, 0xFE, 0x00}, 0, 4, 5, nullptr, EIO,
		 {"Invalid LCN < -1 in mapping pairs array.\n"}},
		// 2^62 clusters twice: the running VCN would pass 2^63.
		{"VcnOverflow", cat({{0x08}, le(1ULL << 62, 8), {0x08}, le(1ULL << 62, 8), {0x00}}), 0,
		 0, 0, nullptr, EIO, {CORRUPT}},
		{"VcnOverflowFromLowestVcn", {0x01, 0x05, 0x00}, INT64_MAX - 2, 0, 0, nullptr, EIO,
		 {CORRUPT}},
		{"LcnOverflow",
		 cat({{0x81}, {0x01}, le(1ULL << 62, 8), {0x81}, {0x01}, le(1ULL << 62, 8), {0x00}}), 0,
		 0, 0, nullptr, EIO, {CORRUPT}},
		{"LcnOverflowBelow",
		 cat({{0x11, 0x01, 0xFF}, {0x81}, {0x01}, le(1ULL << 63, 8), {0x00}}), 0, 0, 0,
		 nullptr, EIO, {CORRUPT}},
		// A run whose clusters would run past the largest LCN.
		{"RunPastLargestLcn", cat({{0x81}, {0x02}, le(INT64_MAX, 8), {0x00}}), 0, 0, 0, nullptr,
		 EIO, {CORRUPT}},
		{"HighestVcnDisagrees", {0x11, 0x05, 0x10, 0x00}, 0, 5, 6, nullptr, EIO, {CORRUPT_MP}},
		{"HighestVcnBeyondAllocation", {0x11, 0x05, 0x10, 0x00}, 0, 4, 3, nullptr, EIO,
		 {"Corrupt attribute. deltaxcn = 0x4, max_cluster = 0x2\n", CORRUPT_MP}},
		{"Resident", {0x00}, 0, 0, 0, [](std::vector<uint8_t> &r) { r[0x08] = 0; }, EINVAL, {}},
		{"NegativeLowestVcn", {0x00}, -1, 0, 0, nullptr, EINVAL, {}},
	};
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeRefuses, ::testing::ValuesIn(bad_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Every way to cut a small valid array short, and every header byte in place of its first
// one: never a read outside the record (the sanitizer build checks), never a list that runs
// past the VCNs the array can describe.
TEST(DecodeHostile, TruncatedArraysAndEveryHeaderByte)
{
	const std::vector<uint8_t> good = {0x21, 0x18, 0x00, 0x01, 0x11, 0x30, 0xF0, 0x01, 0x10, 0x00};
	for (size_t n = 0; n < good.size(); n++) {
		std::vector<uint8_t> mp(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
		RlPtr rl = decode(nonres_record(0, 0, 0x58, mp));
		EXPECT_FALSE(rl) << n << " bytes";
		EXPECT_EQ(errno, EIO) << n << " bytes";
	}
	for (int h = 0; h < 256; h++) {
		std::vector<uint8_t> mp = good;
		mp[0] = static_cast<uint8_t>(h);
		RlPtr rl = decode(nonres_record(0, 0, 0, mp));
		if (rl) {
			EXPECT_TRUE(well_formed(to_vec(rl.get()))) << "header " << h;
		}
	}
}

// --- translation -------------------------------------------------------------------------------

TEST(Translate, EveryVcnOfAFragmentedList)
{
	const List l = {{0, 100, 3}, {3, HOLE, 2}, {5, 50, 4}, {9, NM, 3}, {12, 7, 1}, {13, END, 0}};
	// What each VCN holds, written out.
	const LCN want[] = {100, 101, 102, HOLE, HOLE, 50, 51, 52, 53, NM, NM, NM, 7};
	RlPtr rl(make_rl(l));
	for (VCN v = 0; v < 13; v++)
		EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), v), want[v]) << "vcn " << v;
	EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), 13), END);
	EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), 1000), END);
	EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), -1), LCN_EINVAL);
	EXPECT_EQ(ntfs_rl_translate_vcn(nullptr, 0), NM);
	EXPECT_EQ(ntfs_rl_translate_vcn(nullptr, -5), LCN_EINVAL);
}

TEST(Translate, EndsOfPartialLists)
{
	struct Case {
		List l;
		VCN vcn;
		LCN want;
	};
	const Case cases[] = {
		{{{0, NM, 10}, {10, 30, 5}, {15, NM, 0}}, 15, NM},   // more extents may follow
		{{{0, NM, 10}, {10, 30, 5}, {15, NM, 0}}, 99, NM},
		{{{5, 30, 5}, {10, END, 0}}, 4, END},              // before the first element
		{{{0, 0x10, 4}, {4, 0x30, 0}}, 6, END},            // a zero-length run ends the list
		{{{0, END, 0}}, 0, END},
	};
	for (const Case &c : cases) {
		RlPtr rl(make_rl(c.l));
		EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), c.vcn), c.want) << "vcn " << c.vcn;
	}
}

// --- dump --------------------------------------------------------------------------------------

TEST(Dump, EveryKindOfElement)
{
	RlPtr rl(make_rl({{0, 0x1a2b, 0x10},
	                  {0x10, HOLE, 2},
	                  {0x12, NM, 3},
	                  {0x15, LCN_EINVAL, 1},
	                  {0x16, -9, 1},
	                  {0x17, END, 0},
	                  {0x99, 0x99, 0x99}}));
	LogCapture log;
	ntfs_debug_runlist_dump(rl.get());
	const std::vector<std::string> want = {
		"Quillfs DEBUG: Dumping runlist (values in hex):\n",
		"VCN              LCN               Run length\n",
		"0                1a2b              10              \n",
		"10               LCN_HOLE          2               \n",
		"12               LCN_RL_NOT_MAPPED 3               \n",
		"15               LCN_EINVAL        1               \n",
		"16               LCN_unknown       1               \n",
		"17               LCN_ENOENT        0                (runlist end)\n",
	};
	EXPECT_EQ(LogCapture::texts(), want);
	for (const Record &r : g_log)
		EXPECT_EQ(r.function, "ntfs_debug_runlist_dump");
}

TEST(Dump, RealTerminatorAndNullList)
{
	RlPtr rl(make_rl({{4, 0x30, 0}}));
	LogCapture log;
	ntfs_debug_runlist_dump(rl.get());
	ntfs_debug_runlist_dump(nullptr);
	const std::vector<std::string> want = {
		"Quillfs DEBUG: Dumping runlist (values in hex):\n",
		"VCN              LCN               Run length\n",
		"4                30                0                (runlist end)\n",
		"Quillfs DEBUG: Dumping runlist (values in hex):\n",
		"Run list not present.\n",
	};
	EXPECT_EQ(LogCapture::texts(), want);
}

// --- merging -----------------------------------------------------------------------------------

// Enough rounds to meet every join shape many times; longer runs found nothing more.
constexpr int ROUNDS = 3000;

// Records of one attribute split into extents at the given run indices (cuts ascending, the
// first 0), each with its own LCN deltas from 0, as a volume would hold them.
std::vector<std::vector<uint8_t>> extent_records(const std::vector<ntfsbuild::Run> &runs,
                                                 const std::vector<size_t> &cuts)
{
	int64_t total = 0;
	for (const auto &r : runs)
		total += static_cast<int64_t>(r.length);
	std::vector<std::vector<uint8_t>> out;
	VCN vcn = 0;
	for (size_t k = 0; k < cuts.size(); k++) {
		size_t from = cuts[k], to = k + 1 < cuts.size() ? cuts[k + 1] : runs.size();
		std::vector<ntfsbuild::Run> part(runs.begin() + static_cast<ptrdiff_t>(from),
		                                 runs.begin() + static_cast<ptrdiff_t>(to));
		VCN lowest = vcn;
		for (const auto &r : part)
			vcn += static_cast<int64_t>(r.length);
		out.push_back(nonres_record(lowest, vcn - 1, lowest ? 0 : total,
		                            ntfsbuild::encode_mapping_pairs(part)));
	}
	return out;
}

// Decodes the records in the order given, each merged into what came before, through the
// decoder's own merge. NULL with errno.
RlPtr decode_in_order(const std::vector<std::vector<uint8_t>> &recs,
                      const std::vector<size_t> &order)
{
	ntfs_volume vol = test_volume();
	runlist_element *rl = nullptr;
	for (size_t i : order) {
		runlist_element *next = ntfs_mapping_pairs_decompress(&vol, as_attr(recs[i]), rl);
		if (!next) {
			int err = errno;
			free(rl);
			errno = err;
			return nullptr;
		}
		rl = next;
	}
	return RlPtr(rl);
}

// Decodes and merges the records in every order; each result is the whole list.
void expect_every_order_gives(const std::vector<std::vector<uint8_t>> &recs, const List &whole)
{
	std::vector<size_t> order(recs.size());
	std::iota(order.begin(), order.end(), 0);
	do {
		std::string o;
		for (size_t i : order)
			o += std::to_string(i);
		RlPtr rl = decode_in_order(recs, order);
		ASSERT_TRUE(rl) << "order " << o << ": " << strerror(errno);
		List got = to_vec(rl.get());
		EXPECT_TRUE(well_formed(got)) << "order " << o;
		EXPECT_EQ(folded(got), folded(whole)) << "order " << o;
		for (VCN v = 0; v <= whole.back().vcn; v++)
			EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), v), ntfs_rl_translate_vcn(whole.data(), v))
			    << "order " << o << ", vcn " << v;
	} while (std::next_permutation(order.begin(), order.end()));
}

TEST(Merge, ExtentsInEveryOrderGiveTheWholeList)
{
	// Holes, backward deltas, and physically contiguous runs on both sides of a cut (the join
	// folds them).
	const std::vector<ntfsbuild::Run> runs = {
		{500, 4}, {-1, 3}, {200, 2}, {202, 5}, {900, 1}, {-1, 6}, {-1, 2}, {40, 3}, {43, 2}};
	const List whole = whole_list(runs);
	expect_every_order_gives(extent_records(runs, {0, 2, 3, 6}), whole);
	expect_every_order_gives(extent_records(runs, {0, 1, 4, 7, 8}), whole);
	// A first extent of a single cluster (highest_vcn 0).
	const std::vector<ntfsbuild::Run> one = {{77, 1}, {300, 4}, {-1, 2}, {10, 3}};
	expect_every_order_gives(extent_records(one, {0, 1, 3}), whole_list(one));
}

// After the first extent, a later one takes the front of the not-decoded rest; the last one
// leaves nothing of it.
TEST(Merge, LaterExtentsFillTheNotDecodedRest)
{
	const std::vector<ntfsbuild::Run> runs = {{100, 10}, {300, 5}, {600, 5}};
	auto recs = extent_records(runs, {0, 1, 2});
	RlPtr rl = decode_in_order(recs, {0, 1});
	ASSERT_TRUE(rl);
	EXPECT_EQ(to_vec(rl.get()), (List{{0, 100, 10}, {10, 300, 5}, {15, NM, 5}, {20, END, 0}}));
	rl = decode_in_order(recs, {0, 1, 2});
	ASSERT_TRUE(rl);
	EXPECT_EQ(to_vec(rl.get()), (List{{0, 100, 10}, {10, 300, 5}, {15, 600, 5}, {20, END, 0}}));
	// The last extent first, then the first: the end is known once the first arrives.
	rl = decode_in_order(recs, {2});
	ASSERT_TRUE(rl);
	EXPECT_EQ(to_vec(rl.get()), (List{{0, NM, 15}, {15, 600, 5}, {20, NM, 0}}));
	LogCapture log;
	rl = decode_in_order(recs, {2, 0});
	ASSERT_TRUE(rl);
	EXPECT_EQ(to_vec(rl.get()), (List{{0, 100, 10}, {10, NM, 5}, {15, 600, 5}, {20, END, 0}}));
	EXPECT_TRUE(LogCapture::has("Triggering marker code.\n"));
	EXPECT_TRUE(LogCapture::has("Merged runlist:\n"));
}

TEST(Merge, NullListsAndTheNotDecodedFront)
{
	RlPtr d(make_rl({{0, 5, 3}, {3, END, 0}}));
	EXPECT_EQ(ntfs_runlists_merge(d.get(), nullptr), d.get());
	EXPECT_EQ(ntfs_runlists_merge(nullptr, nullptr), nullptr);

	runlist_element *s = make_rl({{0, 5, 3}, {3, NM, 0}});
	RlPtr r(ntfs_runlists_merge(nullptr, s));
	EXPECT_EQ(r.get(), s);
	EXPECT_EQ(to_vec(r.get()), (List{{0, 5, 3}, {3, NM, 0}}));

	r.reset(ntfs_runlists_merge(nullptr, make_rl({{8, 5, 3}, {11, NM, 0}})));
	ASSERT_TRUE(r);
	EXPECT_EQ(to_vec(r.get()), (List{{0, NM, 8}, {8, 5, 3}, {11, NM, 0}}));
}

// A later extent that lies past the end the first extent gave (an allocated size too small) is
// kept, after a not-decoded gap or running on from the last not-decoded range; the end moves
// and the list stays one that every walk can follow.
TEST(Merge, ExtentPastTheAllocationEnd)
{
	RlPtr r(ntfs_runlists_merge(make_rl({{0, 100, 10}, {10, END, 0}}),
	                            make_rl({{0, NM, 20}, {20, 300, 5}, {25, NM, 0}})));
	ASSERT_TRUE(r);
	EXPECT_EQ(to_vec(r.get()), (List{{0, 100, 10}, {10, NM, 10}, {20, 300, 5}, {25, END, 0}}));
	r.reset(ntfs_runlists_merge(make_rl({{0, 100, 10}, {10, NM, 5}, {15, END, 0}}),
	                            make_rl({{0, NM, 12}, {12, 300, 8}, {20, NM, 0}})));
	ASSERT_TRUE(r);
	EXPECT_EQ(to_vec(r.get()), (List{{0, 100, 10}, {10, NM, 2}, {12, 300, 8}, {20, END, 0}}));
}

// A zero-length run ends a list early; an extent joined after that end gets a not-decoded gap
// in front, not clusters at the zero-length run's LCN.
TEST(Merge, AfterAListCutShortByAZeroLengthRun)
{
	ntfs_volume vol = test_volume();
	auto cut = nonres_record(10, 0, 0, {0x11, 0x05, 0x64, 0x11, 0x00, 0x64, 0x11, 0x05, 0x0A, 0x00});
	auto later = nonres_record(30, 39, 0, ntfsbuild::encode_mapping_pairs({{900, 10}}));
	RlPtr rl(ntfs_mapping_pairs_decompress(&vol, as_attr(cut), nullptr));
	ASSERT_TRUE(rl);
	ASSERT_EQ(to_vec(rl.get()), (List{{0, NM, 10}, {10, 100, 5}, {15, 200, 0}}));
	runlist_element *m = ntfs_mapping_pairs_decompress(&vol, as_attr(later), rl.get());
	ASSERT_TRUE(m) << strerror(errno);
	rl.release();
	rl.reset(m);
	EXPECT_EQ(to_vec(rl.get()),
	          (List{{0, NM, 10}, {10, 100, 5}, {15, NM, 15}, {30, 900, 10}, {40, NM, 0}}));
}

// A first extent that exactly fills the not-decoded range in front of a later
// extent (its allocation ending there) left an empty element behind it, which ended the list
// and lost the later extent's runs.
TEST(Merge, RegressionEmptyElementAfterAFirstExtentLostTheLaterExtent)
{
	RlPtr r(ntfs_runlists_merge(make_rl({{0, NM, 8}, {8, 445, 7}, {15, NM, 0}}),
	                            make_rl({{0, 290, 4}, {4, HOLE, 4}, {8, END, 0}})));
	ASSERT_TRUE(r);
	EXPECT_EQ(to_vec(r.get()), (List{{0, 290, 4}, {4, HOLE, 4}, {8, 445, 7}, {15, NM, 0}}));
}

// A list ended by a zero-length hole lost its terminator when a source ending in a
// hole was joined in front of it (the two holes looked mergeable), and walks ran off the block.
TEST(Merge, RegressionZeroLengthEndLostItsTerminator)
{
	RlPtr r(ntfs_runlists_merge(make_rl({{0, HOLE, 2}, {2, NM, 8}, {10, HOLE, 0}}),
	                            make_rl({{0, NM, 6}, {6, 471, 2}, {8, HOLE, 2}, {10, NM, 0}})));
	ASSERT_TRUE(r);
	EXPECT_EQ(to_vec(r.get()),
	          (List{{0, HOLE, 2}, {2, NM, 4}, {6, 471, 2}, {8, HOLE, 2}, {10, HOLE, 0}}));
	// The same when the source takes the whole not-decoded range.
	r.reset(ntfs_runlists_merge(make_rl({{0, HOLE, 2}, {2, NM, 8}, {10, HOLE, 0}}),
	                            make_rl({{0, NM, 2}, {2, 471, 4}, {6, HOLE, 4}, {10, NM, 0}})));
	ASSERT_TRUE(r);
	EXPECT_EQ(to_vec(r.get()), (List{{0, HOLE, 2}, {2, 471, 4}, {6, HOLE, 4}, {10, HOLE, 0}}));
}

struct RefuseCase {
	const char *name;
	List dst, src;
	int err;
	std::string message;
};

class MergeRefuses : public ::testing::TestWithParam<RefuseCase> {};

// Both lists are left as they were and the source is not released (the sanitizer build would
// see the double free when the test releases it).
TEST_P(MergeRefuses, LeavingBothLists)
{
	const RefuseCase &c = GetParam();
	RlPtr d(make_rl(c.dst));
	RlPtr s(make_rl(c.src));
	LogCapture log;
	errno = 0;
	EXPECT_EQ(ntfs_runlists_merge(d.get(), s.get()), nullptr);
	EXPECT_EQ(errno, c.err);
	EXPECT_EQ(to_vec(d.get()), c.dst);
	EXPECT_EQ(to_vec(s.get()), c.src);
	EXPECT_TRUE(LogCapture::has(c.message)) << LogCapture::last();
}

const std::string OVERLAP = "Run lists overlap. Cannot merge!\n";
const List FIRST = {{0, 100, 10}, {10, NM, 20}, {30, END, 0}};

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRefuses,
    ::testing::Values(
        RefuseCase{"SameStartAsARealRun", FIRST, {{0, 500, 4}, {4, NM, 0}}, ERANGE, OVERLAP},
        RefuseCase{"InsideARealRun", FIRST, {{0, NM, 5}, {5, 500, 3}, {8, NM, 0}}, ERANGE,
                   OVERLAP},
        RefuseCase{"FromNotDecodedIntoARealRun",
                   {{0, NM, 10}, {10, 100, 10}, {20, NM, 0}},
                   {{0, NM, 5}, {5, 500, 10}, {15, NM, 0}}, ERANGE, OVERLAP},
        RefuseCase{"AcrossARealRun",
                   {{0, NM, 10}, {10, 100, 10}, {20, NM, 10}, {30, END, 0}},
                   {{0, NM, 5}, {5, 500, 20}, {25, NM, 0}}, ERANGE, OVERLAP},
        RefuseCase{"HoleOverAHole",
                   {{0, 100, 10}, {10, HOLE, 5}, {15, NM, 15}, {30, END, 0}},
                   {{0, NM, 10}, {10, HOLE, 5}, {15, NM, 0}}, ERANGE, OVERLAP},
        RefuseCase{"SecondFirstExtent",
                   {{0, HOLE, 10}, {10, NM, 20}, {30, END, 0}},
                   {{0, 700, 10}, {10, NM, 20}, {30, END, 0}}, ERANGE, OVERLAP},
        RefuseCase{"FirstExtentPastTheEndOfAnother",
                   {{0, NM, 10}, {10, END, 0}},
                   {{0, 100, 5}, {5, 200, 10}, {15, END, 0}}, ERANGE, OVERLAP},
        RefuseCase{"EntirelyNotDecoded", FIRST, {{0, NM, 30}, {30, NM, 0}}, EINVAL,
                   "Eeek! ntfs_runlists_merge() received entirely unmapped source runlist.\n"},
        RefuseCase{"OnlyATerminator", FIRST, {{0, NM, 0}}, EINVAL,
                   "Eeek! ntfs_runlists_merge() received entirely unmapped source runlist.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Through the decoder: the extent merged a second time, or one that covers clusters another
// extent already described, fails with the merge's errno and leaves the list as it was.
TEST(Merge, OverlappingExtentsThroughTheDecoder)
{
	ntfs_volume vol = test_volume();
	const std::vector<ntfsbuild::Run> runs = {{100, 10}, {300, 5}, {600, 5}};
	auto recs = extent_records(runs, {0, 1, 2});
	// An extent claiming VCNs 12 to 17: into the second extent and the third.
	auto cross = nonres_record(12, 17, 0, ntfsbuild::encode_mapping_pairs({{800, 6}}));
	for (const auto *bad : {&recs[1], &cross}) {
		RlPtr rl = decode_in_order(recs, {0, 1});
		ASSERT_TRUE(rl);
		List before = to_vec(rl.get());
		LogCapture log;
		errno = 0;
		EXPECT_EQ(ntfs_mapping_pairs_decompress(&vol, as_attr(*bad), rl.get()), nullptr);
		EXPECT_EQ(errno, ERANGE);
		EXPECT_EQ(to_vec(rl.get()), before);
		EXPECT_TRUE(LogCapture::has("Failed to merge runlists.\n"));
	}
}

// Random attributes (holes, physically contiguous runs across the cuts) cut into random extents
// and decoded in a random order.
TEST(Merge, RandomCutsInRandomOrdersGiveTheWholeList)
{
	uint64_t seed = 0xD1B54A32D192ED03ULL;
	auto next = [&seed](uint64_t n) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		return (seed >> 33) % n;
	};
	for (int round = 0; round < ROUNDS; round++) {
		std::vector<ntfsbuild::Run> runs;
		int64_t cont = 1000;
		for (int r = 0, m = 1 + static_cast<int>(next(12)); r < m; r++) {
			uint64_t kind = next(5);
			// Two holes in a row are one hole to every encoder.
			if (kind == 0 && !runs.empty() && runs.back().lcn < 0)
				kind = 1;
			int64_t lcn = kind == 0 ? -1 : kind < 3 ? cont : static_cast<int64_t>(next(5000));
			runs.push_back({lcn, 1 + next(9)});
			if (lcn >= 0)
				cont = lcn + static_cast<int64_t>(runs.back().length);
		}
		std::vector<size_t> cuts = {0};
		for (size_t i = 1; i < runs.size(); i++)
			if (next(2))
				cuts.push_back(i);
		auto recs = extent_records(runs, cuts);
		std::vector<size_t> order(recs.size());
		std::iota(order.begin(), order.end(), 0);
		for (size_t i = order.size(); i > 1; i--)
			std::swap(order[i - 1], order[next(i)]);
		RlPtr rl = decode_in_order(recs, order);
		ASSERT_TRUE(rl) << "round " << round << ": " << strerror(errno);
		const List whole = whole_list(runs);
		List got = to_vec(rl.get());
		ASSERT_TRUE(well_formed(got)) << "round " << round;
		ASSERT_EQ(folded(got), folded(whole)) << "round " << round;
	}
}

// Mapping pairs with fixed field widths that, unlike the builder's encoder, also write runs of
// length 0.
std::vector<uint8_t> encode_allowing_empty_runs(const std::vector<ntfsbuild::Run> &runs)
{
	std::vector<uint8_t> out;
	int64_t prev = 0;
	for (const auto &r : runs) {
		if (r.lcn < 0) {
			out.insert(out.end(), {0x01, static_cast<uint8_t>(r.length)});
			continue;
		}
		std::vector<uint8_t> delta = le(static_cast<uint64_t>(r.lcn - prev), 2);
		out.insert(out.end(), {0x21, static_cast<uint8_t>(r.length), delta[0], delta[1]});
		prev = r.lcn;
	}
	out.push_back(0);
	return out;
}

// Extents of random placement, valid, overlapping, repeated or past the end, merged one after
// another: a merge either fails leaving the list as it was, or keeps it one that every walk can
// follow, in which (without runs of length 0, which cut lists short) every VCN an accepted
// extent described still translates as it did.
void random_extent_rounds(bool empty_runs)
{
	ntfs_volume vol = test_volume();
	uint64_t seed = 0x9E3779B97F4A7C15ULL;
	auto next = [&seed](uint64_t n) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		return (seed >> 33) % n;
	};
	int accepted = 0, refused = 0;
	for (int round = 0; round < ROUNDS; round++) {
		int64_t alloc = 1 + static_cast<int64_t>(next(40));
		RlPtr rl;
		std::vector<std::pair<VCN, LCN>> known;  // VCNs of accepted extents and their LCNs
		int64_t cont = 300;
		for (int e = 0, n = 1 + static_cast<int>(next(10)); e < n; e++) {
			VCN lowest = next(3) ? static_cast<VCN>(next(static_cast<uint64_t>(alloc) + 4)) : 0;
			// Often physically contiguous with the run before, so joins fold neighbours.
			std::vector<ntfsbuild::Run> runs;
			for (int r = 0, m = 1 + static_cast<int>(next(4)); r < m; r++) {
				uint64_t kind = next(5);
				int64_t lcn = kind == 0 ? -1 : kind < 3 ? cont : static_cast<int64_t>(100 + next(500));
				runs.push_back({lcn, empty_runs ? next(6) : 1 + next(8)});
				if (lcn >= 0)
					cont = lcn + static_cast<int64_t>(runs.back().length);
			}
			VCN vcn = lowest;
			std::vector<std::pair<VCN, LCN>> described;
			for (const auto &r : runs)
				for (uint64_t i = 0; i < r.length; i++, vcn++)
					described.push_back({vcn, r.lcn < 0 ? HOLE : r.lcn + static_cast<LCN>(i)});
			auto rec = nonres_record(lowest, next(5) ? vcn - 1 : 0, lowest ? 0 : alloc,
			                         empty_runs ? encode_allowing_empty_runs(runs)
			                                    : ntfsbuild::encode_mapping_pairs(runs));
			List before = rl ? to_vec(rl.get()) : List{};
			errno = 0;
			runlist_element *m = ntfs_mapping_pairs_decompress(&vol, as_attr(rec), rl.get());
			if (!m) {
				refused++;
				EXPECT_TRUE(errno == EIO || errno == ERANGE || errno == EINVAL) << strerror(errno);
				if (rl) {
					EXPECT_EQ(to_vec(rl.get()), before);
				}
				continue;
			}
			accepted++;
			rl.release();
			rl.reset(m);
			known.insert(known.end(), described.begin(), described.end());
			List got = to_vec(rl.get());
			ASSERT_TRUE(well_formed(got)) << "round " << round << ", extent " << e;
			if (empty_runs)
				continue;
			for (const auto &[v, lcn] : known)
				ASSERT_EQ(ntfs_rl_translate_vcn(rl.get(), v), lcn)
				    << "round " << round << ", extent " << e << ", vcn " << v;
		}
	}
	EXPECT_GT(accepted, 1000);
	EXPECT_GT(refused, 1000);
}

TEST(MergeHostile, RandomExtentsNeverBreakTheList)
{
	random_extent_rounds(false);
}

TEST(MergeHostile, RandomExtentsWithEmptyRunsNeverBreakTheList)
{
	random_extent_rounds(true);
}

namespace {

// How many leading elements of l have a positive length and end where the next begins.
size_t linked_prefix(const List &l)
{
	size_t i = 0;
	int64_t end;
	while (i + 1 < l.size() && l[i].length > 0 &&
	       !__builtin_add_overflow(l[i].vcn, l[i].length, &end) && end == l[i + 1].vcn)
		i++;
	return i;
}

struct MergeOutcome {
	runlist_element *rl;  // NULL on failure
	int err;
	std::vector<std::string> log;
};

// Decodes rec into a heap copy of dst (none when dst is empty) with the hint given. On failure
// the copy is checked unchanged and released.
MergeOutcome merge_into_copy(const List &dst, const std::vector<uint8_t> &rec,
                             ntfs_rl_merge_hint *hint)
{
	ntfs_volume vol = test_volume();
	runlist_element *d = dst.empty() ? nullptr : make_rl(dst);
	LogCapture cap;
	errno = 0;
	runlist_element *m = ntfs_mapping_pairs_decompress(&vol, as_attr(rec), d, hint);
	MergeOutcome out{m, errno, LogCapture::texts()};
	if (!m && d) {
		EXPECT_EQ(to_vec(d), dst);
		free(d);
	}
	return out;
}

}  // namespace

// What a caller tells a merge of its destination, and what the merge says it kept, never change
// a result: the same kind of extents as in the hostile rounds, merged into lists now and then
// damaged by hand (a run moved, emptied, given a negative or another length), each merged once
// without a hint and once with a linked prefix no longer than the real one. Lists, errnos and
// messages agree, and the kept prefix is the destination's own.
TEST(MergeHint, NeverChangesAResultAndKeepsWhatItSays)
{
	uint64_t seed = 0x2545F4914F6CDD1DULL;
	auto next = [&seed](uint64_t n) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		return (seed >> 33) % n;
	};
	int hinted = 0, kept_some = 0;
	for (int round = 0; round < ROUNDS; round++) {
		int64_t alloc = 1 + static_cast<int64_t>(next(60));
		List rl;  // empty: nothing decoded yet
		int64_t cont = 300;
		for (int e = 0, n = 1 + static_cast<int>(next(12)); e < n; e++) {
			VCN lowest = next(3) ? static_cast<VCN>(next(static_cast<uint64_t>(alloc) + 4)) : 0;
			std::vector<ntfsbuild::Run> runs;
			for (int r = 0, m = 1 + static_cast<int>(next(4)); r < m; r++) {
				uint64_t kind = next(5);
				int64_t lcn = kind == 0 ? -1 : kind < 3 ? cont : static_cast<int64_t>(100 + next(500));
				runs.push_back({lcn, 1 + next(8)});
				if (lcn >= 0)
					cont = lcn + static_cast<int64_t>(runs.back().length);
			}
			VCN end = lowest;
			for (const auto &r : runs)
				end += static_cast<int64_t>(r.length);
			auto rec = nonres_record(lowest, next(5) ? end - 1 : 0, lowest ? 0 : alloc,
			                         ntfsbuild::encode_mapping_pairs(runs));
			if (rl.size() > 2 && !next(4)) {
				runlist_element &x = rl[next(rl.size() - 1)];
				switch (next(3)) {
				case 0: x.vcn += static_cast<int64_t>(next(5)) - 2; break;
				case 1: x.length = static_cast<int64_t>(next(6)) - 2; break;
				default: x.length += static_cast<int64_t>(next(3)) - 1; break;
				}
				rl = to_vec(rl.data());  // an emptied run ends the list there
			}
			ntfs_rl_merge_hint hint{rl.empty() ? 0 : static_cast<size_t>(next(linked_prefix(rl) + 1)), 0};
			MergeOutcome plain = merge_into_copy(rl, rec, nullptr);
			MergeOutcome with = merge_into_copy(rl, rec, &hint);
			std::string where = "round " + std::to_string(round) + ", extent " + std::to_string(e);
			ASSERT_EQ(!plain.rl, !with.rl) << where;
			EXPECT_EQ(with.err, plain.err) << where;
			EXPECT_EQ(with.log, plain.log) << where;
			if (!plain.rl)
				continue;
			List got = to_vec(with.rl);
			EXPECT_EQ(got, to_vec(plain.rl)) << where;
			ASSERT_LE(hint.kept, std::min(rl.size(), got.size())) << where;
			for (size_t i = 0; i < hint.kept; i++)
				ASSERT_EQ(got[i], rl[i]) << where << ", element " << i;
			hinted += hint.linked > 0;
			kept_some += hint.kept > 0;
			free(plain.rl);
			free(with.rl);
			rl = got;
		}
	}
	// The rounds must reach the search by halves and report kept elements.
	EXPECT_GT(hinted, 1000);
	EXPECT_GT(kept_some, 1000);
}

// --- allocation failures -----------------------------------------------------------------------

// n one-cluster runs, each apart from the one before; a hole every seventh run.
std::vector<ntfsbuild::Run> many_runs(int n, int64_t base)
{
	std::vector<ntfsbuild::Run> runs;
	for (int i = 0; i < n; i++)
		runs.push_back({i % 7 == 3 ? -1 : base + 2 * i, 1});
	return runs;
}

TEST(AllocFailure, DecoderReleasesWhatItHolds)
{
	auto runs = many_runs(400, 1000);  // past the first 4096-byte block
	std::vector<uint8_t> r = extent_records(runs, {0})[0];
	{
		FailingAlloc f(-1);
		RlPtr rl = decode(r);
		ASSERT_TRUE(rl);
		EXPECT_EQ(folded(to_vec(rl.get())), folded(whole_list(runs)));
		EXPECT_GE(FailingAlloc::calls(), 3);
	}
	for (int k : {0, 1, 2}) {
		FailingAlloc f(k);
		errno = 0;
		RlPtr rl = decode(r);
		EXPECT_FALSE(rl) << "allocation " << k;
		EXPECT_EQ(errno, ENOMEM) << "allocation " << k;
	}
}

// Fails each allocation of the last merge in turn, in every order of three extents large enough
// to make every join grow: each failure leaves the list so far as it was and the caller's, and
// the decoded extent released once (the sanitizer build sees a double free or a leak).
TEST(AllocFailure, EveryAllocationOfEveryMerge)
{
	std::vector<ntfsbuild::Run> runs = many_runs(120, 1000);
	auto more = many_runs(200, 5000);
	runs.insert(runs.end(), more.begin(), more.end());
	more = many_runs(150, 9000);
	runs.insert(runs.end(), more.begin(), more.end());
	auto recs = extent_records(runs, {0, 120, 320});
	const List whole = whole_list(runs);
	ntfs_volume vol = test_volume();

	std::vector<size_t> order = {0, 1, 2};
	int failures = 0;
	do {
		for (size_t prefix = 1; prefix < order.size(); prefix++) {
			std::vector<size_t> head(order.begin(), order.begin() + static_cast<ptrdiff_t>(prefix));
			const std::vector<uint8_t> &last = recs[order[prefix]];
			for (int k = 0;; k++) {
				RlPtr rl = decode_in_order(recs, head);
				ASSERT_TRUE(rl);
				List before = to_vec(rl.get());
				runlist_element *merged;
				{
					FailingAlloc f(k);
					errno = 0;
					merged = ntfs_mapping_pairs_decompress(&vol, as_attr(last), rl.get());
				}
				if (merged) {
					rl.release();
					rl.reset(merged);
					EXPECT_TRUE(well_formed(to_vec(rl.get())));
					break;
				}
				failures++;
				EXPECT_EQ(errno, ENOMEM);
				EXPECT_EQ(to_vec(rl.get()), before) << "allocation " << k;
			}
		}
	} while (std::next_permutation(order.begin(), order.end()));
	EXPECT_GT(failures, 12);
	RlPtr all = decode_in_order(recs, {2, 0, 1});
	ASSERT_TRUE(all);
	EXPECT_EQ(folded(to_vec(all.get())), folded(whole));
}

int g_regrowths;

void *counting_realloc(void *p, size_t n)
{
	if (p)
		g_regrowths++;
	return realloc(p, n);
}

// A long list mapped extent by extent, in order, as a file of 800,000 fragments is: the block
// grows by a share of itself, not by a fixed step, so it is moved a few dozen times and not on
// nearly every extent (quadratic under the Windows heap).
TEST(AllocGrowth, LongListRegrowsGeometrically)
{
	constexpr int EXTENTS = 1000, RUNS = 100;
	std::vector<ntfsbuild::Run> runs = many_runs(EXTENTS * RUNS, 1000);
	std::vector<size_t> cuts, order;
	for (size_t k = 0; k < EXTENTS; k++) {
		cuts.push_back(k * RUNS);
		order.push_back(k);
	}
	auto recs = extent_records(runs, cuts);
	g_regrowths = 0;
	ntfs_rl_realloc_fn = counting_realloc;
	RlPtr rl = decode_in_order(recs, order);
	ntfs_rl_realloc_fn = realloc;
	ASSERT_TRUE(rl);
	EXPECT_EQ(folded(to_vec(rl.get())), folded(whole_list(runs)));
	EXPECT_LE(g_regrowths, 60);
	// The sizes stay whole 4096-byte steps, and a step is at most a quarter of the block.
	for (int64_t n : {1, 170, 171, 2730, 2731, 100000, 800000, 5000000}) {
		size_t b = ntfs_rl_block_bytes(n);
		EXPECT_EQ(b % 4096, 0u) << n;
		EXPECT_GE(b, n * sizeof(runlist_element)) << n;
		EXPECT_LE(b, n * sizeof(runlist_element) * 5 / 4 + 4096) << n;
	}
	EXPECT_EQ(ntfs_rl_block_bytes(-1), 0u);
}

// The end marker's elements are reserved before the join: when that fails, the merge fails
// before it has changed or released anything.
TEST(AllocFailure, EndMarkerReservationFailsCleanly)
{
	// 170 elements fill the first block; the marker step adds one more.
	List d;
	d.push_back({0, NM, 10});
	for (int i = 0; i < 168; i++)
		d.push_back({10 + i, 1000 + 2 * i, 1});
	d.push_back({178, NM, 0});
	runlist_element *src = make_rl({{0, 50, 10}, {10, NM, 190}, {200, END, 0}});
	RlPtr dst(make_rl(d));
	RlPtr s(src);
	{
		LogCapture log;
		FailingAlloc f(0);
		errno = 0;
		EXPECT_EQ(ntfs_runlists_merge(dst.get(), s.get()), nullptr);
		EXPECT_EQ(errno, ENOMEM);
		EXPECT_TRUE(LogCapture::has("Merge failed", LOG_LEVEL_PERROR));
	}
	EXPECT_EQ(to_vec(dst.get()), d);
	// Without the failure the same merge succeeds and marks the end.
	runlist_element *m = ntfs_runlists_merge(dst.get(), s.release());
	ASSERT_TRUE(m);
	dst.release();
	dst.reset(m);
	List got = to_vec(dst.get());
	EXPECT_TRUE(well_formed(got));
	EXPECT_EQ(got.back(), (runlist_element{200, END, 0}));
	EXPECT_EQ(got[got.size() - 2], (runlist_element{178, NM, 22}));
}

// --- real records from the image builder -------------------------------------------------------

class BuiltVolume : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ntfsbuild::Volume v;
		auto add = [&v](const char *path, uint64_t clusters, uint32_t fragments, bool backward,
		                uint32_t extents) {
			ntfsbuild::File f;
			f.path = path;
			ntfsbuild::Stream s;
			s.size = clusters * 4096;
			s.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Random);
			s.residency = ntfsbuild::Residency::NonResident;
			s.fragments = fragments;
			s.backward = backward;
			s.extents = extents;
			f.streams.push_back(s);
			v.files.push_back(f);
		};
		add("/backward.bin", 40, 9, true, 4);
		add("/forward.bin", 30, 6, false, 3);
		add("/single.bin", 3, 3, false, 3);  // a first extent of one cluster
		ntfsbuild::File sp;
		sp.path = "/sparse.bin";
		ntfsbuild::Stream s;
		s.data.assign(12 * 4096, 0);
		for (int c : {0, 1, 5, 9, 10})
			std::fill_n(s.data.begin() + c * 4096, 4096, static_cast<uint8_t>(c + 1));
		s.sparse = true;
		s.compression_unit = 0;  // holes cluster by cluster, not in whole 16-cluster units
		s.extents = 3;
		sp.streams.push_back(s);
		v.files.push_back(sp);
		image_ = "runlist-test-" + std::to_string(capture_getpid()) + ".img";
		built_ = new ntfsbuild::Built(ntfsbuild::build_volume(v, image_));
	}
	static void TearDownTestSuite()
	{
		delete built_;
		built_ = nullptr;
		remove(image_.c_str());
	}

	// The $DATA attribute records of path, in the order the builder placed them.
	static std::vector<std::vector<uint8_t>> data_records(const std::string &path)
	{
		const ntfsbuild::FileLocation &f = built_->file(path);
		std::vector<uint64_t> recs = f.extent_records;
		recs.push_back(f.record);
		std::vector<ntfsbuild::AttrLocation> attrs;
		for (const auto &a : built_->attrs)
			if (a.type == AT_DATA && a.name.empty() &&
			    std::find(recs.begin(), recs.end(), a.record) != recs.end())
				attrs.push_back(a);
		std::sort(attrs.begin(), attrs.end(),
		          [](const auto &a, const auto &b) { return a.lowest_vcn < b.lowest_vcn; });
		std::vector<std::vector<uint8_t>> out;
		for (const auto &a : attrs) {
			// The record as a reader sees it: the update sequence words back in place, as an
			// attribute may span the end of a 512-byte unit.
			uint64_t at = built_->record_offset(a.record);
			std::vector<uint8_t> rec =
				ntfsbuild::read_bytes(built_->image, at, built_->geom.mft_record_size);
			size_t usa = rec[4] | rec[5] << 8, count = rec[6] | rec[7] << 8;
			for (size_t i = 1; i < count; i++) {
				rec[i * 512 - 2] = rec[usa + 2 * i];
				rec[i * 512 - 1] = rec[usa + 2 * i + 1];
			}
			auto from = rec.begin() + static_cast<ptrdiff_t>(a.offset - at);
			out.emplace_back(from, from + a.length);
		}
		return out;
	}

	static std::string image_;
	static ntfsbuild::Built *built_;
};

std::string BuiltVolume::image_;
ntfsbuild::Built *BuiltVolume::built_;

TEST_F(BuiltVolume, ExtentsInEveryOrderGiveTheRunsWritten)
{
	for (const char *path : {"/backward.bin", "/forward.bin", "/single.bin", "/sparse.bin"}) {
		SCOPED_TRACE(path);
		auto recs = data_records(path);
		ASSERT_GE(recs.size(), 3u);
		expect_every_order_gives(recs, whole_list(built_->file(path).runs.at("")));
	}
}

TEST_F(BuiltVolume, SingleClusterFirstExtentLeavesTheRestToLaterExtents)
{
	auto recs = data_records("/single.bin");
	ASSERT_EQ(as_attr(recs[0])->highest_vcn, 0);
	RlPtr rl = decode(recs[0]);
	ASSERT_TRUE(rl);
	EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), 1), NM);
	EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), 2), NM);
	EXPECT_EQ(ntfs_rl_translate_vcn(rl.get(), 3), END);
}

}  // namespace
