// Attribute search on records and attribute lists held in memory: order rules, insertion
// positions, enumeration across base and extent records, and every corruption path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "attrib_mem.h"
#include "imgbuild/ntfsbuild.h"
#include "volume_fixture.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"

using namespace attrmem;

namespace {

constexpr const char *FIND_CORRUPT = "ntfs_attr_find(): File is corrupt. Run chkdsk.\n";
constexpr const char *INODE_CORRUPT = "Inode is corrupt.\n";

struct CtxPtr {
	explicit CtxPtr(ntfs_attr_search_ctx *c) : ctx(c) {}
	~CtxPtr() { ntfs_put_search_ctx(ctx); }
	ntfs_attr_search_ctx *operator->() const { return ctx; }
	ntfs_attr_search_ctx *ctx;
};

const std::vector<uint8_t> NO_RUNS = {0};

// A record holding, in order: $STANDARD_INFORMATION, two $FILE_NAME (values "abc", "abd"),
// $DATA "Bbb", $DATA "ccc", $INDEX_ROOT.
struct PlainRecord : ::testing::Test {
	PlainRecord()
	{
		rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
		rec.resident(AT_FILE_NAME, "", bytes("abc"));
		rec.resident(AT_FILE_NAME, "", bytes("abd"));
		rec.resident(AT_DATA, "Bbb", bytes("one"));
		rec.nonresident(AT_DATA, "ccc", 0, 0, NO_RUNS);
		rec.resident(AT_INDEX_ROOT, "", bytes("root"));
	}
	ntfs_attr_search_ctx *ctx() { return ntfs_get_search_ctx(&ino.ni, nullptr); }

	Volume v;
	Record rec;
	Inode ino{v, 30, rec};
};

TEST_F(PlainRecord, EnumerationReturnsEveryRecordInOrderThenStaysAtTheEndMarker)
{
	CtxPtr c(ctx());
	for (size_t i = 0; i < rec.offsets.size(); i++) {
		ASSERT_EQ(ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0) << i;
		EXPECT_EQ(c->attr, rec.attr(i));
	}
	for (int again = 0; again < 2; again++) {
		errno = 0;
		EXPECT_EQ(ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), -1);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(c->attr, rec.end_marker());
	}
}

TEST_F(PlainRecord, NotFoundLeavesTheInsertionPosition)
{
	struct Case {
		ATTR_TYPES type;
		const ntfschar *name;
		std::vector<ntfschar> named;
		size_t at;  // index of the attribute record left in ctx->attr; SIZE_MAX: end marker
	};
	const Case cases[] = {
		{AT_OBJECT_ID, nullptr, {}, 3},           // between $FILE_NAME and $DATA
		{AT_END, nullptr, {}, SIZE_MAX},
		{AT_BITMAP, nullptr, {}, SIZE_MAX},       // past the last type
		{AT_DATA, AT_UNNAMED, {}, 3},             // the first $DATA is named: stop there
		{AT_DATA, nullptr, u16("Bba"), 3},        // sorts before "Bbb"
		{AT_DATA, nullptr, u16("bzz"), 4},        // between "Bbb" and "ccc"
		{AT_DATA, nullptr, u16("ddd"), 5},        // after "ccc": at $INDEX_ROOT
	};
	for (const Case &k : cases) {
		CtxPtr c(ctx());
		const ntfschar *name = k.named.empty() ? k.name : k.named.data();
		errno = 0;
		EXPECT_EQ(ntfs_attr_lookup(k.type, name, static_cast<uint32_t>(k.named.size()),
		                           IGNORE_CASE, 0, nullptr, 0, c.ctx),
		          -1);
		EXPECT_EQ(errno, ENOENT) << std::hex << k.type;
		EXPECT_EQ(c->attr, k.at == SIZE_MAX ? rec.end_marker() : rec.attr(k.at)) << std::hex << k.type;
	}
}

TEST_F(PlainRecord, NamesMatchByTheCaseRuleAndTheTwoCollationsDecide)
{
	struct Case {
		const char *name;
		int ic;
		int found;  // index of the record found, or -1 with the record where the search stopped
		size_t at;
	};
	const Case cases[] = {
		{"Bbb", CASE_SENSITIVE, 3, 3},
		{"bbb", IGNORE_CASE, 3, 3},
		{"BBB", IGNORE_CASE, 3, 3},
		// Exactly: "bbb" equals "Bbb" ignoring case but collates after it, so the search goes on
		// and stops at "ccc".
		{"bbb", CASE_SENSITIVE, -1, 4},
		// "BBB" collates before "Bbb" exactly: the search stops at "Bbb".
		{"BBB", CASE_SENSITIVE, -1, 3},
		{"CCC", IGNORE_CASE, 4, 4},
	};
	for (const Case &k : cases) {
		std::vector<ntfschar> n = u16(k.name);
		CtxPtr c(ctx());
		int rc = ntfs_attr_lookup(AT_DATA, n.data(), static_cast<uint32_t>(n.size()), k.ic, 0,
		                          nullptr, 0, c.ctx);
		EXPECT_EQ(rc, k.found >= 0 ? 0 : -1) << k.name << " ic " << k.ic;
		if (rc) {
			EXPECT_EQ(errno, ENOENT) << k.name;
		}
		EXPECT_EQ(c->attr, rec.attr(k.at)) << k.name << " ic " << k.ic;
	}
}

TEST_F(PlainRecord, ValuesCompareAsUnsignedBytesAndByLength)
{
	struct Case {
		const char *value;
		int found;
		size_t at;
	};
	const Case cases[] = {
		{"abc", 0, 1},
		{"abd", 0, 2},
		{"ab", -1, 1},     // the beginning of a longer value: not found there
		{"abcd", -1, 2},   // longer than "abc" with its beginning equal: goes on, stops at "abd"
		{"abb", -1, 1},
		{"abz", -1, 3},    // after both: insertion before the next type
	};
	for (const Case &k : cases) {
		CtxPtr c(ctx());
		std::vector<uint8_t> val = bytes(k.value);
		int rc = ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, val.data(),
		                          static_cast<uint32_t>(val.size()), c.ctx);
		EXPECT_EQ(rc, k.found) << k.value;
		if (rc) {
			EXPECT_EQ(errno, ENOENT) << k.value;
		}
		EXPECT_EQ(c->attr, rec.attr(k.at)) << k.value;
	}
	// A value of 0x80 and more sorts after 0x7F: the bytes compare unsigned.
	CtxPtr c(ctx());
	uint8_t high[] = {'a', 'b', 0x80};
	EXPECT_EQ(ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, high, 3, c.ctx), -1);
	EXPECT_EQ(c->attr, rec.attr(3));
}

TEST_F(PlainRecord, RepeatedLookupsReturnSuccessiveMatchesAndALaterTypeContinues)
{
	CtxPtr c(ctx());
	ASSERT_EQ(ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->attr, rec.attr(1));
	ASSERT_EQ(ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->attr, rec.attr(2));
	ASSERT_EQ(ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->attr, rec.attr(3));
	EXPECT_EQ(ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), -1);
	ntfs_reinit_search_ctx(c.ctx);
	ASSERT_EQ(ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->attr, rec.attr(1));
}

TEST(AttrSearchContext, BareRecordAndArgumentErrors)
{
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_DATA, "s", bytes("x"));
	errno = 0;
	EXPECT_EQ(ntfs_get_search_ctx(nullptr, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);

	CtxPtr c(ntfs_get_search_ctx(nullptr, rec.mrec()));
	ASSERT_NE(c.ctx, nullptr);
	EXPECT_EQ(c->mrec, rec.mrec());
	EXPECT_EQ(c->attr, rec.attr(0));
	EXPECT_TRUE(c->is_fresh);
	EXPECT_EQ(c->ntfs_ino, nullptr);
	EXPECT_EQ(c->list_entry, nullptr);
	// Without an inode there is no upcase table: only "any name" and "unnamed" can be asked for.
	ASSERT_EQ(ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->attr, rec.attr(1));
	ntfs_reinit_search_ctx(c.ctx);
	std::vector<ntfschar> s = u16("s");
	errno = 0;
	EXPECT_EQ(ntfs_attr_find(AT_DATA, s.data(), 1, CASE_SENSITIVE, nullptr, 0, c.ctx), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_attr_lookup(AT_DATA, s.data(), 1, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
}

// Hard links whose $FILE_NAME values are stored out of value order: the sorted value search
// stops at the first greater value and misses the later one; the enumeration still sees both.
TEST(AttrSearchOrder, FileNamesOutOfValueOrder)
{
	Volume v;
	Record rec;
	rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	rec.resident(AT_FILE_NAME, "", bytes("zed"));
	rec.resident(AT_FILE_NAME, "", bytes("abc"));
	Inode ino(v, 30, rec);
	CtxPtr c(ntfs_get_search_ctx(&ino.ni, nullptr));
	std::vector<uint8_t> abc = bytes("abc");
	errno = 0;
	EXPECT_EQ(ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, abc.data(), 3, c.ctx), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(c->attr, rec.attr(1));

	ntfs_reinit_search_ctx(c.ctx);
	std::vector<std::string> names;
	while (!ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx))
		if (c->attr->type == AT_FILE_NAME)
			names.emplace_back(reinterpret_cast<char *>(c->attr) + c->attr->value_offset, 3);
	EXPECT_EQ(names, (std::vector<std::string>{"zed", "abc"}));
}

// Sound resident records of 24 bytes from the end marker up to the end of the buffer.
void fill_without_end(Record &r)
{
	uint8_t *e = reinterpret_cast<uint8_t *>(r.end_marker());
	for (uint8_t *end = r.bytes() + REC_SIZE; e < end; e += 0x18) {
		memset(e, 0, end - e < 0x18 ? end - e : 0x18);
		if (end - e >= 8) {
			put32(e, AT_DATA);
			put32(e + 4, 0x18);
		}
	}
}

// Damaged records: each patch of a sound record makes the search fail with EIO and the message,
// without reading outside the record buffer (run under ASan). A search that only steps over the
// damaged attribute (to the end marker) needs its type and length alone: damage elsewhere in it
// fails only the searches that compare its name or return it (USED). Values and mapping pairs
// are the readers' to check (READERS): no search fails on them.
TEST(AttrSearchCorrupt, DamagedAttributeRecords)
{
	enum Fails { EVERY, USED, READERS };
	struct Case {
		const char *what;
		std::function<void(Record &)> patch;
		Fails fails = EVERY;
	};
	// Record: $STANDARD_INFORMATION (0), $DATA "name" resident (1), $DATA non-resident (2).
	const Case cases[] = {
		{"length 0", [](Record &r) { put32(r.bytes() + r.offsets[1] + 4, 0); }},
		{"unaligned length", [](Record &r) { put32(r.bytes() + r.offsets[1] + 4, 0x3C); }},
		{"length past the record", [](Record &r) { put32(r.bytes() + r.offsets[1] + 4, 0x1000); }},
		{"length wrapping round", [](Record &r) { put32(r.bytes() + r.offsets[1] + 4, 0xFFFFFFF8); }},
		{"name past the record", [](Record &r) { r.bytes()[r.offsets[1] + 9] = 0xFF; }, USED},
		{"name at an odd offset", [](Record &r) { put16(r.bytes() + r.offsets[1] + 0x0A, 0x19); }, USED},
		{"value past the record", [](Record &r) { put32(r.bytes() + r.offsets[1] + 0x10, 0x10000); }, READERS},
		{"value offset past the record", [](Record &r) { put16(r.bytes() + r.offsets[1] + 0x14, 0xFFF0); }, READERS},
		{"resident header cut short", [](Record &r) {
			 put32(r.bytes() + r.offsets[1] + 4, 0x10);
			 put32(r.bytes() + r.offsets[1] + 0x10, 0xFFFFFFFF);  // read as an end marker
		 }, USED},
		{"mapping pairs offset past the record", [](Record &r) { put16(r.bytes() + r.offsets[2] + 0x20, 0x400); }, READERS},
		{"non-resident header cut short", [](Record &r) { put32(r.bytes() + r.offsets[2] + 4, 0x38); }},
		{"no end marker", [](Record &r) { fill_without_end(r); }},
		{"length 8 in the last 8 bytes of the buffer", [](Record &r) {
			 uint8_t *e = reinterpret_cast<uint8_t *>(r.end_marker());
			 uint8_t *end = r.bytes() + REC_SIZE;
			 memset(e, 0, static_cast<size_t>(end - e));
			 put32(e, AT_DATA);  // a sound empty resident value up to there
			 put32(e + 4, static_cast<uint32_t>(end - e - 8));
			 put16(e + 0x14, 0x18);
			 put32(end - 8, AT_DATA);
			 put32(end - 4, 8);
		 }},
		{"first attribute outside the record", [](Record &r) { put16(r.bytes() + 0x14, 0x3FE); }},
		{"bytes_allocated beyond the buffer", [](Record &r) {
			 put32(r.bytes() + 0x1C, 0x10000);
			 fill_without_end(r);
		 }},
	};
	for (const Case &k : cases) {
		Volume v;
		Record rec;
		rec.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
		rec.resident(AT_DATA, "name", bytes("value"));
		rec.nonresident(AT_DATA, "z", 0, 0, NO_RUNS);
		k.patch(rec);
		Inode ino(v, 30, rec);
		for (ATTR_TYPES type : {ATTR_TYPES(0), AT_DATA, AT_END}) {
			LogRecorder log;
			CtxPtr c(ntfs_get_search_ctx(&ino.ni, nullptr));
			int rc;
			int calls = 0;
			do
				rc = ntfs_attr_lookup(type, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx);
			while (!rc && ++calls < 100);
			EXPECT_EQ(rc, -1) << k.what;
			if (k.fails == READERS || (k.fails == USED && type == AT_END)) {
				EXPECT_EQ(errno, ENOENT) << k.what << " type " << type;
				EXPECT_EQ(c->attr->type, AT_END) << k.what << " type " << type;
				EXPECT_EQ(log.find(FIND_CORRUPT), nullptr) << k.what << " type " << type;
				continue;
			}
			EXPECT_EQ(errno, EIO) << k.what << " type " << type;
			const LogRecorder::Entry *e = log.find(FIND_CORRUPT);
			ASSERT_NE(e, nullptr) << k.what << ": " << log.summary();
			EXPECT_EQ(e->function, "ntfs_attr_find");
			EXPECT_EQ(e->level, LOG_LEVEL_DEBUG);
		}
	}
}

// --- attribute lists ------------------------------------------------------------------------

// Base record 40 (sequence 3) with $STANDARD_INFORMATION, $ATTRIBUTE_LIST, $FILE_NAME and the
// first $DATA extent (VCNs 0-99); extent record 41 holds VCNs 100-199 and $BITMAP, extent record
// 42 VCNs 200-299 and the named stream "s". The list names them all in the usual order.
struct Listed {
	Listed()
	{
		base.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));  // inst 0
		base.resident(AT_ATTRIBUTE_LIST, "", std::vector<uint8_t>(8, 0));       // inst 1
		base.resident(AT_FILE_NAME, "", bytes("name"));                          // inst 2
		base.nonresident(AT_DATA, "", 0, 99, NO_RUNS, 300 * 4096, 300 * 4096, 300 * 4096);  // 3
		ext1.nonresident(AT_DATA, "", 100, 199, NO_RUNS);  // inst 0
		ext1.resident(AT_BITMAP, "", bytes("\x01"));      // inst 1
		ext2.nonresident(AT_DATA, "", 200, 299, NO_RUNS);  // inst 0
		ext2.resident(AT_DATA, "s", bytes("stream"));     // inst 1
		list.entry(AT_STANDARD_INFORMATION, "", 0, MK_MREF(40, 3), 0);
		list.entry(AT_FILE_NAME, "", 0, MK_MREF(40, 3), 2);
		list.entry(AT_DATA, "", 0, MK_MREF(40, 3), 3);
		list.entry(AT_DATA, "", 100, MK_MREF(41, 5), 0);
		list.entry(AT_DATA, "", 200, MK_MREF(42, 6), 0);
		list.entry(AT_DATA, "s", 0, MK_MREF(42, 6), 1);
		list.entry(AT_BITMAP, "", 0, MK_MREF(41, 5), 1);
	}
	void open()
	{
		ino.set_list(list.bytes);
		ino.add_extent(41, ext1);
		ino.add_extent(42, ext2);
	}
	ntfs_attr_search_ctx *ctx() { return ntfs_get_search_ctx(&ino.ni, nullptr); }

	Volume v;
	Record base{3};
	Record ext1{5, MK_MREF(40, 3)};
	Record ext2{6, MK_MREF(40, 3)};
	List list;
	Inode ino{v, 40, base};
};

struct ListedFile : ::testing::Test, Listed {};

TEST_F(ListedFile, LowestVcnSelectsTheExtentHoldingIt)
{
	open();
	struct Case {
		VCN vcn;
		uint64_t record;
		VCN lowest;
	};
	for (Case k : {Case{0, 40, 0}, Case{99, 40, 0}, Case{100, 41, 100}, Case{150, 41, 100},
	               Case{250, 42, 200}, Case{5000, 42, 200}}) {
		CtxPtr c(ctx());
		ASSERT_EQ(ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, k.vcn, nullptr, 0, c.ctx), 0)
			<< k.vcn << ": " << strerror(errno);
		EXPECT_EQ(c->ntfs_ino->mft_no, k.record) << k.vcn;
		EXPECT_EQ(c->mrec, c->ntfs_ino->mrec);
		EXPECT_TRUE(c->attr->non_resident);
		EXPECT_EQ(c->attr->lowest_vcn, k.lowest) << k.vcn;
	}
	// Successive lookups without a VCN walk the extents in order.
	CtxPtr c(ctx());
	for (VCN lowest : {0, 100, 200}) {
		ASSERT_EQ(ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
		EXPECT_EQ(c->attr->lowest_vcn, lowest);
	}
	std::vector<ntfschar> s = u16("S");
	ASSERT_EQ(ntfs_attr_lookup(AT_DATA, s.data(), 1, IGNORE_CASE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->ntfs_ino->mft_no, 42u);
	EXPECT_EQ(c->attr, ext2.attr(1));
}

TEST_F(ListedFile, EnumerationCrossesRecordsAndReturnsTheListWhereItSorts)
{
	open();
	struct Want {
		uint64_t record;
		ATTR_RECORD *attr;
	};
	const Want want[] = {
		{40, base.attr(0)}, {40, base.attr(1)}, {40, base.attr(2)}, {40, base.attr(3)},
		{41, ext1.attr(0)}, {42, ext2.attr(0)}, {42, ext2.attr(1)}, {41, ext1.attr(1)},
	};
	CtxPtr c(ctx());
	for (const Want &w : want) {
		ASSERT_EQ(ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0)
			<< strerror(errno);
		EXPECT_EQ(c->ntfs_ino->mft_no, w.record);
		EXPECT_EQ(c->attr, w.attr);
	}
	errno = 0;
	EXPECT_EQ(ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(c->ntfs_ino, &ino.ni);
	EXPECT_EQ(c->attr, base.end_marker());
	// An enumeration that reaches the list attribute with a name given is refused.
	ntfs_reinit_search_ctx(c.ctx);
	ASSERT_EQ(ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	errno = 0;
	EXPECT_EQ(ntfs_attr_lookup(0, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(ListedFile, NotFoundGoesBackToTheBaseRecordAtTheInsertionPosition)
{
	open();
	struct Case {
		ATTR_TYPES type;
		const char *name;
		ATTR_RECORD *at;
	};
	for (Case k : {Case{AT_OBJECT_ID, nullptr, base.attr(3)}, Case{AT_DATA, "t", base.end_marker()},
	               Case{AT_INDEX_ROOT, nullptr, base.end_marker()},
	               Case{AT_END, nullptr, base.end_marker()}}) {
		CtxPtr c(ctx());
		std::vector<ntfschar> n = k.name ? u16(k.name) : std::vector<ntfschar>();
		errno = 0;
		EXPECT_EQ(ntfs_attr_lookup(k.type, k.name ? n.data() : nullptr,
		                           static_cast<uint32_t>(n.size()), CASE_SENSITIVE, 0, nullptr, 0,
		                           c.ctx),
		          -1);
		EXPECT_EQ(errno, ENOENT) << std::hex << k.type;
		EXPECT_EQ(c->ntfs_ino, &ino.ni);
		EXPECT_EQ(c->mrec, base.mrec());
		EXPECT_EQ(c->attr, k.at) << std::hex << k.type;
		EXPECT_EQ(c->base_ino, nullptr);
		// The context stays usable: a later type continues without reading past the list.
		errno = 0;
		EXPECT_EQ(ntfs_attr_lookup(AT_LOGGED_UTILITY_STREAM, nullptr, 0, CASE_SENSITIVE, 0,
		                           nullptr, 0, c.ctx),
		          -1);
		EXPECT_EQ(errno, ENOENT);
	}
}

TEST_F(ListedFile, AttributeListLookupSearchesTheBaseRecordOnly)
{
	open();
	CtxPtr c(ctx());
	ASSERT_EQ(ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx), 0);
	EXPECT_EQ(c->attr, base.attr(1));
	EXPECT_EQ(c->list_entry, nullptr);
	EXPECT_EQ(c->base_ino, nullptr);
}

TEST_F(ListedFile, ValueLookupThroughTheList)
{
	open();
	CtxPtr c(ctx());
	std::vector<uint8_t> stream = bytes("stream"), other = bytes("strean");
	std::vector<ntfschar> s = u16("s");
	ASSERT_EQ(ntfs_attr_lookup(AT_DATA, s.data(), 1, CASE_SENSITIVE, 0, stream.data(), 6, c.ctx), 0);
	EXPECT_EQ(c->attr, ext2.attr(1));
	ntfs_reinit_search_ctx(c.ctx);
	errno = 0;
	EXPECT_EQ(ntfs_attr_lookup(AT_DATA, s.data(), 1, CASE_SENSITIVE, 0, other.data(), 6, c.ctx), -1);
	EXPECT_EQ(errno, ENOENT);
}

// Damaged lists and extent records: EIO after the message, the context back on the base record,
// nothing read outside the list or a record, no loop.
TEST_F(ListedFile, DamagedListsAndExtents)
{
	struct Case {
		const char *what;
		std::function<void(Listed &)> patch;
		const char *message;  // logged before "Inode is corrupt.\n", or NULL
	};
	auto entry = [](Listed &f, size_t i) { return f.list.bytes.data() + f.list.offsets.at(i); };
	const Case cases[] = {
		{"entry of length 0", [&](Listed &f) { put16(entry(f, 2) + 4, 0); }, nullptr},
		{"entry past the list", [&](Listed &f) { put16(entry(f, 6) + 4, 0x100); }, nullptr},
		{"entry shorter than its header", [&](Listed &f) { put16(entry(f, 2) + 4, 8); }, nullptr},
		{"entry name past the entry", [&](Listed &f) { entry(f, 5)[6] = 40; }, nullptr},
		{"list cut inside an entry", [&](Listed &f) { f.list.bytes.resize(f.list.offsets[6] + 3); }, nullptr},
		{"stale reference to the current record",
		 [&](Listed &f) { put64(entry(f, 1) + 0x10, MK_MREF(40, 4)); },
		 "Found stale mft reference in attribute list!\n"},
		{"stale reference back to the base",
		 [&](Listed &f) { put64(entry(f, 5) + 0x10, MK_MREF(40, 9)); put16(entry(f, 5) + 0x18, 3); },
		 "Found stale mft reference in attribute list!\n"},
		{"extent naming another base", [&](Listed &f) { put64(f.ext1.bytes() + 0x20, MK_MREF(42, 6)); }, nullptr},
		{"two extents naming each other", [&](Listed &f) {
			 put64(f.ext1.bytes() + 0x20, MK_MREF(42, 6));
			 put64(f.ext2.bytes() + 0x20, MK_MREF(41, 5));
		 }, nullptr},
		{"extent that is a base record", [&](Listed &f) { put64(f.ext2.bytes() + 0x20, 0); }, nullptr},
		{"extent record that cannot be opened", [&](Listed &f) { put64(entry(f, 3) + 0x10, MK_MREF(77, 1)); },
		 "Failed to map extent inode"},
		{"instance with another type", [&](Listed &f) { put32(f.ext1.bytes() + f.ext1.offsets[0], AT_INDEX_ROOT); }, nullptr},
		{"instance with another name", [&](Listed &f) { put16(entry(f, 5) + 0x1A, 't'); }, nullptr},
		{"attribute of length 0 in an extent", [&](Listed &f) { put32(f.ext1.bytes() + f.ext1.offsets[0] + 4, 0); }, nullptr},
		{"extent without an end marker", [&](Listed &f) {
			 put32(f.ext1.bytes() + f.ext1.offsets[0] + 0x0E, 9);  // instance not found: scan on
			 put32(f.ext1.bytes() + f.ext1.offsets[1] + 0x0E, 9);
			 put32(reinterpret_cast<uint8_t *>(f.ext1.end_marker()), AT_DATA);
		 }, nullptr},
	};
	for (const Case &k : cases) {
		Listed f;
		k.patch(f);
		f.open();
		LogRecorder log;
		CtxPtr c(f.ctx());
		int rc;
		int calls = 0;
		do
			rc = ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx);
		while (!rc && ++calls < 20);
		EXPECT_EQ(rc, -1) << k.what;
		EXPECT_EQ(errno, EIO) << k.what;
		EXPECT_TRUE(log.has(INODE_CORRUPT)) << k.what << ": " << log.summary();
		if (k.message) {
			EXPECT_TRUE(log.has(k.message)) << k.what << ": " << log.summary();
		}
		EXPECT_EQ(c->ntfs_ino, &f.ino.ni) << k.what;
		EXPECT_EQ(c->mrec, f.base.mrec()) << k.what;

		// A direct lookup of the extents meets the same damage, or never reaches it.
		CtxPtr d(f.ctx());
		rc = ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 250, nullptr, 0, d.ctx);
		if (rc) {
			EXPECT_TRUE(errno == EIO || errno == ENOENT) << k.what << ": " << strerror(errno);
		}
	}
}

// Entries that all name one attribute of the base record: each walk step finds it or passes the
// end marker, and the enumeration ends.
TEST(AttrSearchList, EntriesRepeatingOneBaseAttributeEnd)
{
	Volume v;
	Record base(3);
	base.resident(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 0));
	base.resident(AT_ATTRIBUTE_LIST, "", std::vector<uint8_t>(8, 0));
	List list;
	for (int i = 0; i < 50; i++)
		list.entry(AT_STANDARD_INFORMATION, "", 0, MK_MREF(40, 3), 0);
	Inode ino(v, 40, base);
	ino.set_list(list.bytes);
	CtxPtr c(ntfs_get_search_ctx(&ino.ni, nullptr));
	int found = 0;
	while (!ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx))
		ASSERT_LT(++found, 200);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_LE(found, 51);
}

// --- on a built volume ------------------------------------------------------------------------

// Files whose attributes spill into extent records, one with its list in clusters: enumeration
// returns each attribute record the builder wrote exactly once, in the order of the list with
// the list attribute where it sorts, and lookups by VCN land in the builder's extents.
TEST(AttrSearchVolume, ListedFilesAgainstTheBuilder)
{
	ntfsbuild::Volume desc;
	for (int nonres = 0; nonres < 2; nonres++) {
		ntfsbuild::File f;
		f.path = nonres ? "/listnr.bin" : "/list.bin";
		f.attr_list_nonresident = nonres;
		ntfsbuild::Stream s;
		s.data = ntfsbuild::generate(ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 3), 40 * 4096);
		s.fragments = 8;
		s.extents = 4;
		ntfsbuild::Stream named;
		named.name = "side";
		named.data = std::vector<uint8_t>(3000, 'n');
		named.residency = ntfsbuild::Residency::NonResident;
		f.streams = {s, named};
		desc.files.push_back(f);
	}
	MountedVolume m(desc);
	ASSERT_NE(m.vol, nullptr) << strerror(m.err);
	const ntfsbuild::Built &b = m.built();
	for (const char *path : {"/list.bin", "/listnr.bin"}) {
		const ntfsbuild::FileLocation &fl = b.file(path);
		ntfs_inode *ni = ntfs_inode_open(m.vol, fl.record);
		ASSERT_NE(ni, nullptr) << strerror(errno);
		ASSERT_TRUE(ni->state & INODE_HAS_ATTR_LIST);
		std::vector<const ntfsbuild::AttrLocation *> wanted;
		for (const ntfsbuild::AttrLocation &a : b.attrs)
			if (a.record == fl.record ||
			    std::find(fl.extent_records.begin(), fl.extent_records.end(), a.record) !=
			            fl.extent_records.end())
				wanted.push_back(&a);

		CtxPtr c(ntfs_get_search_ctx(ni, nullptr));
		std::vector<uint64_t> seen;
		std::vector<ATTR_TYPES> types;
		while (!ntfs_attr_lookup(0, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, c.ctx)) {
			seen.push_back(b.record_offset(c->ntfs_ino->mft_no) +
			               (reinterpret_cast<uint8_t *>(c->attr) - reinterpret_cast<uint8_t *>(c->mrec)));
			types.push_back(c->attr->type);
			ASSERT_LT(seen.size(), 100u);
		}
		EXPECT_EQ(errno, ENOENT) << path;
		std::vector<uint64_t> want_offsets;
		for (const ntfsbuild::AttrLocation *a : wanted)
			want_offsets.push_back(a->offset);
		std::vector<uint64_t> sorted = seen;
		std::sort(sorted.begin(), sorted.end());
		std::sort(want_offsets.begin(), want_offsets.end());
		EXPECT_EQ(sorted, want_offsets) << path;
		EXPECT_TRUE(std::is_sorted(types.begin(), types.end())) << path;
		EXPECT_EQ(std::count(types.begin(), types.end(), AT_ATTRIBUTE_LIST), 1) << path;

		for (const ntfsbuild::AttrLocation *a : wanted) {
			if (a->type != AT_DATA || !a->name.empty())
				continue;
			for (VCN vcn : {a->lowest_vcn, a->lowest_vcn + 1}) {
				ntfs_reinit_search_ctx(c.ctx);
				ASSERT_EQ(ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, vcn, nullptr, 0, c.ctx), 0)
					<< path << " " << vcn;
				EXPECT_EQ(c->ntfs_ino->mft_no, a->record) << path << " " << vcn;
				EXPECT_EQ(c->attr->lowest_vcn, a->lowest_vcn) << path << " " << vcn;
			}
		}
		ntfs_inode_close(ni);
	}
}

}  // namespace
