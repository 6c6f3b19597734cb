// What reads remember between calls must never show: run lookups by VCN against a walk of the
// list from its start, on lists sound and unsound, replaced, mapped extent by extent and read in
// every order, with what the lookups remember checked true of the list; the decoded block of
// compressed reads against a block read again through other runs; and reads that may not map,
// which end at the first extent to map and leave the run list as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/runlist.h"
#include "../lib/attrib_internal.h"
#include "support/volume_fixture.h"

namespace {

// Where a walk from the start stops for vcn: the index returned, or -errno.
int64_t walk(const std::vector<runlist_element> &rl, VCN vcn)
{
	if (vcn < rl[0].vcn)
		return -EAGAIN;  // to be mapped, which these lists defer
	size_t i = 0;
	for (; rl[i].length; i++)
		if (vcn < rl[i + 1].vcn)
			break;
	LCN lcn = rl[i].lcn;
	if (rl[i].length && lcn >= LCN_HOLE)
		return static_cast<int64_t>(i);
	if (lcn == LCN_ENOENT)
		return -ENOENT;
	if (lcn == LCN_EINVAL)
		return -EINVAL;
	if (lcn == LCN_RL_NOT_MAPPED)
		return -EAGAIN;
	return -EIO;
}

struct list_case {
	const char *what;
	std::vector<runlist_element> rl;
};

runlist_element *heap_copy(const std::vector<runlist_element> &v)
{
	auto *p = static_cast<runlist_element *>(malloc(v.size() * sizeof(runlist_element)));
	memcpy(p, v.data(), v.size() * sizeof(runlist_element));
	return p;
}

std::vector<runlist_element> long_list(size_t n)
{
	std::vector<runlist_element> rl;
	for (size_t i = 0; i < n; i++)
		rl.push_back({static_cast<VCN>(3 * i), i % 7 == 3 ? LCN_HOLE : static_cast<LCN>(1000 + 5 * i), 3});
	rl.push_back({static_cast<VCN>(3 * n), LCN_ENOENT, 0});
	return rl;
}

}  // namespace

TEST(RunLookup, EveryAnswerIsTheWalkFromTheStart)
{
	std::vector<list_case> cases = {
		{"sound, with holes", long_list(500)},
		{"not mapped in the middle and at the end",
		 {{0, 10, 4}, {4, LCN_RL_NOT_MAPPED, 6}, {10, 40, 5}, {15, LCN_RL_NOT_MAPPED, 5},
		  {20, LCN_ENOENT, 0}}},
		{"starting after VCN 0", {{8, 10, 4}, {12, 20, 4}, {16, LCN_ENOENT, 0}}},
		{"a VCN going back", {{0, 10, 4}, {4, 20, 4}, {2, 30, 8}, {10, 40, 4}, {14, LCN_ENOENT, 0}}},
		{"equal VCNs", {{0, 10, 4}, {4, 20, 4}, {4, 30, 4}, {8, 40, 4}, {12, LCN_ENOENT, 0}}},
		{"an empty element before the end", {{0, 10, 4}, {4, 20, 0}, {8, 30, 4}, {12, LCN_ENOENT, 0}}},
		{"a bad LCN", {{0, 10, 4}, {4, -7, 4}, {8, 30, 4}, {12, LCN_EINVAL, 0}}},
	};
	ntfs_inode ni{};
	std::mt19937 rng(14);
	for (const list_case &c : cases) {
		ntfs_attr na{};
		na.ni = &ni;
		na.state = NA_NON_RESIDENT;
		ntfs_read_options no_map;
		no_map.may_map = false;
		ntfs_attr_set_runlist(&na, heap_copy(c.rl));
		VCN end = c.rl.back().vcn + 4;
		std::vector<VCN> order;
		for (VCN v = 0; v < end; v++)
			order.push_back(v);  // ascending, as a copy reads
		for (VCN v = end; v-- > 0;)
			order.push_back(v);
		for (int i = 0; i < 2000; i++)
			order.push_back(static_cast<VCN>(rng() % end));
		for (VCN v : order) {
			errno = 0;
			runlist_element *got = ntfs_attr_find_vcn(&na, v, &no_map);
			int64_t want = walk(c.rl, v);
			int64_t seen = got ? got - na.rl : -errno;
			ASSERT_EQ(seen, want) << c.what << ", vcn " << v;
		}
		free(na.rl);
	}
}

TEST(RunLookup, ForgetsAReplacedList)
{
	ntfs_inode ni{};
	ntfs_attr na{};
	na.ni = &ni;
	na.state = NA_NON_RESIDENT;
	std::vector<runlist_element> first = long_list(300);
	ntfs_attr_set_runlist(&na, heap_copy(first));
	for (VCN v = 0; v < 900; v++)
		ASSERT_EQ(ntfs_attr_find_vcn(&na, v) - na.rl, walk(first, v));
	// The same memory, shorter and shifted: what was learnt of the first list must not count.
	std::vector<runlist_element> second = {{0, 5, 10}, {10, 50, 1}, {11, LCN_ENOENT, 0}};
	memcpy(na.rl, second.data(), second.size() * sizeof(runlist_element));
	ntfs_attr_set_runlist(&na, na.rl);
	for (VCN v : {VCN{0}, VCN{9}, VCN{10}, VCN{600}, VCN{11}, VCN{3}}) {
		errno = 0;
		runlist_element *got = ntfs_attr_find_vcn(&na, v);
		ASSERT_EQ(got ? got - na.rl : -errno, walk(second, v)) << "vcn " << v;
	}
	free(na.rl);
}

namespace {

constexpr uint32_t CL = 4096;
constexpr uint32_t BLOCK = 16 * CL;

ntfsbuild::Volume cache_volume()
{
	ntfsbuild::Volume v;
	ntfsbuild::File f;
	f.path = "/mixed.bin";
	ntfsbuild::Stream s;
	s.size = 8 * BLOCK;  // blocks in turn zero, text, random, text
	s.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Mixed, 3);
	s.compressed = true;
	f.streams.push_back(s);
	v.files.push_back(f);
	ntfsbuild::File g;
	g.path = "/listed.bin";
	ntfsbuild::Stream t;
	t.size = 64 * CL;
	t.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 4);
	t.fragments = 16;
	t.extents = 4;
	g.streams.push_back(t);
	v.files.push_back(g);
	return v;
}

struct open_file {
	ntfs_inode *ni = nullptr;
	ntfs_attr *na = nullptr;
	~open_file()
	{
		ntfs_attr_release(na);
		if (ni)
			ntfs_inode_close(ni);
	}
};

std::vector<uint8_t> read_at(ntfs_attr *na, int64_t pos, int64_t count,
                             ntfs_read_options *opts = nullptr)
{
	std::vector<uint8_t> b(static_cast<size_t>(count), 0xCC);
	int64_t got = ntfs_attr_pread(na, pos, count, b.data(), opts);
	b.resize(got > 0 ? static_cast<size_t>(got) : 0);
	return b;
}

}  // namespace

namespace {

ntfsbuild::Volume many_extents_volume()
{
	ntfsbuild::Volume v;
	ntfsbuild::File f;
	f.path = "/many.bin";
	ntfsbuild::Stream s;
	s.size = 400 * CL;
	s.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 5);
	s.fragments = 200;
	s.extents = 10;
	f.streams.push_back(s);
	v.files.push_back(f);
	return v;
}

std::vector<runlist_element> snapshot(const runlist_element *rl)
{
	std::vector<runlist_element> v;
	for (;; rl++) {
		v.push_back(*rl);
		if (!rl->length)
			return v;
	}
}

struct damage_case {
	const char *what;
	void (*apply)(runlist_element *rl);  // on a list of whole extents mapped so far
};

// What ntfs_attr_find_vcn must give for vcn, as a walk from the start after the call: the
// index, or -errno; where the walk meets a not-decoded run, the lookup failed to map it and
// gives the errno of that mapping.
int64_t expected_lookup(ntfs_attr *na, VCN vcn)
{
	int64_t want = walk(snapshot(na->rl), vcn);
	if (want != -EAGAIN)
		return want;
	errno = 0;
	if (ntfs_attr_map_runlist(na, vcn) == 0)
		return -EEXIST;  // it would have been mapped: never what a lookup gives
	return errno == EINVAL || errno == ENOENT ? -EIO : -errno;
}

// What the attribute remembers of its current list is true of it: the sorted and the linked
// prefix, which let lookups and merges skip walks. Empty when so, else what is wrong.
std::string remembered_is_true(const ntfs_attr *na)
{
	if (na->rl_cursor.seen != na->rl || na->rl_cursor.seen_generation != na->rl_cursor.generation)
		return "";
	std::vector<runlist_element> l = snapshot(na->rl);
	if (na->rl_cursor.sorted >= l.size() || na->rl_cursor.linked >= l.size())
		return "a prefix longer than the list";
	for (size_t i = 0; i < na->rl_cursor.sorted; i++)
		if (!l[i].length || l[i].vcn > l[i + 1].vcn)
			return "not sorted at element " + std::to_string(i);
	for (size_t i = 0; i < na->rl_cursor.linked; i++)
		if (l[i].length <= 0 || l[i].vcn + l[i].length != l[i + 1].vcn)
			return "not linked at element " + std::to_string(i);
	return "";
}

void no_damage(runlist_element *) {}
void end_past_next(runlist_element *rl) { rl[1].length += 1; }
void end_past_later_extents(runlist_element *rl) { rl[1].length += 1000; }
void vcn_going_back(runlist_element *rl) { rl[2].vcn = rl[1].vcn - 1; }

}  // namespace

// Mapping extent after extent keeps what the lookups learnt of the part of the list a merge left
// as it was. Lookups, translations and mappings in every order, on the list as mapped and on one
// damaged by hand after the first extents, give what a walk of the list from its start gives.
TEST(RunLookup, AnswersAcrossMappedExtentsAreTheWalkFromTheStart)
{
	MountedVolume m(many_extents_volume());
	ASSERT_TRUE(m.vol) << strerror(m.err);
	const damage_case damages[] = {
		{"sound", no_damage},
		{"a run ending past the next one's start", end_past_next},
		{"a run ending past the later extents", end_past_later_extents},
		{"a VCN going back", vcn_going_back},
	};
	constexpr VCN CLUSTERS = 400;
	std::mt19937 rng(21);
	for (const damage_case &d : damages) {
		for (int order = 0; order < 3; order++) {
			open_file f;
			f.ni = ntfs_inode_open(m.vol, m.built().file("/many.bin").record);
			ASSERT_TRUE(f.ni);
			f.na = ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0);
			ASSERT_TRUE(f.na);
			// The first extents, by hand, then the damage.
			for (VCN v : {VCN{0}, VCN{60}, VCN{130}})
				ASSERT_EQ(ntfs_attr_map_runlist(f.na, v), 0) << strerror(errno);
			ASSERT_GT(snapshot(f.na->rl).size(), 8u);
			d.apply(f.na->rl);
			ntfs_attr_set_runlist(f.na, f.na->rl);
			std::vector<VCN> vcns;
			for (VCN v = 0; v < CLUSTERS + 2; v++)
				vcns.push_back(v);
			if (order == 1)
				std::reverse(vcns.begin(), vcns.end());
			if (order == 2)
				std::shuffle(vcns.begin(), vcns.end(), rng);
			for (size_t k = 0; k < vcns.size(); k++) {
				VCN v = vcns[k];
				std::string where = std::string(d.what) + ", order " + std::to_string(order) +
				                    ", vcn " + std::to_string(v);
				switch (k % 3) {
				case 0: {
					errno = 0;
					runlist_element *got = ntfs_attr_find_vcn(f.na, v);
					int64_t seen = got ? got - f.na->rl : -errno;
					ASSERT_EQ(seen, expected_lookup(f.na, v)) << where;
					break;
				}
				case 1: {
					LCN got = ntfs_attr_vcn_to_lcn(f.na, v);
					LCN want = ntfs_rl_translate_vcn(f.na->rl, v);
					if (want == LCN_RL_NOT_MAPPED)
						want = LCN_MAP_ERROR;
					ASSERT_EQ(got, want) << where;
					break;
				}
				default:
					// A damaged list may refuse an extent as overlapping; the lookups
					// above and below still must agree with the walk.
					if (!ntfs_attr_map_runlist(f.na, v) || d.apply == no_damage) {
						ASSERT_NE(ntfs_rl_translate_vcn(f.na->rl, v), LCN_RL_NOT_MAPPED)
						    << where << ": " << strerror(errno);
					}
				}
				ASSERT_EQ(remembered_is_true(f.na), "") << where;
				// Each lookup is also checked right after the one before, on what it left.
				VCN u = vcns[(k * 7 + 3) % vcns.size()];
				if (u >= f.na->rl[0].vcn) {
					errno = 0;
					runlist_element *got = ntfs_attr_find_vcn(f.na, u);
					int64_t seen = got ? got - f.na->rl : -errno;
					ASSERT_EQ(seen, expected_lookup(f.na, u)) << where << ", then vcn " << u;
					ASSERT_EQ(remembered_is_true(f.na), "") << where << ", then vcn " << u;
				}
			}
			if (d.apply == no_damage) {
				// Everything mapped: the whole file, in one run per fragment at most.
				std::vector<runlist_element> all = snapshot(f.na->rl);
				EXPECT_EQ(all.back().vcn, CLUSTERS);
				for (const runlist_element &e : all)
					EXPECT_NE(e.lcn, LCN_RL_NOT_MAPPED);
			}
		}
	}
}

TEST(CompressedBlockCache, ABlockReadThroughOtherRunsIsDecodedAgain)
{
	MountedVolume m(cache_volume());
	ASSERT_TRUE(m.vol) << strerror(m.err);
	open_file f;
	f.ni = ntfs_inode_open(m.vol, m.built().file("/mixed.bin").record);
	ASSERT_TRUE(f.ni);
	f.na = ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0);
	ASSERT_TRUE(f.na);
	std::vector<uint8_t> want =
		ntfsbuild::generate(ntfsbuild::fill_generator(ntfsbuild::Fill::Mixed, 3), 8 * BLOCK);
	auto block = [&](int k, int64_t ofs = 0, int64_t n = 4096) {
		return std::vector<uint8_t>(want.begin() + k * BLOCK + ofs, want.begin() + k * BLOCK + ofs + n);
	};
	// Pieces of blocks in turn, back and forth: each comes from its own block.
	for (int k : {1, 3, 1, 1, 2, 3, 0, 3, 5, 1})
		for (int64_t ofs : {int64_t{0}, int64_t{12288}, int64_t{61440}})
			ASSERT_EQ(read_at(f.na, k * BLOCK + ofs, 4096), block(k, ofs)) << "block " << k;

	// Block 1 (text, compressed) now stored where block 3 is: it must read as block 3.
	std::vector<LCN> lcns;  // per cluster
	for (const runlist_element *e = f.na->rl; e->length; e++)
		for (int64_t i = 0; i < e->length; i++)
			lcns.push_back(e->lcn >= 0 ? e->lcn + i : e->lcn);
	ASSERT_EQ(lcns.size(), 8u * 16);
	std::copy(lcns.begin() + 48, lcns.begin() + 64, lcns.begin() + 16);
	std::vector<runlist_element> swapped;
	for (size_t v = 0; v < lcns.size(); v++) {
		runlist_element *b = swapped.empty() ? nullptr : &swapped.back();
		bool joins = b && ((b->lcn == LCN_HOLE && lcns[v] == LCN_HOLE) ||
		                   (b->lcn >= 0 && lcns[v] == b->lcn + b->length));
		if (joins)
			b->length++;
		else
			swapped.push_back({static_cast<VCN>(v), lcns[v], 1});
	}
	swapped.push_back({static_cast<VCN>(lcns.size()), LCN_ENOENT, 0});
	free(f.na->rl);
	ntfs_attr_set_runlist(f.na, heap_copy(swapped));
	EXPECT_EQ(read_at(f.na, BLOCK + 4096, 4096), block(3, 4096));
	EXPECT_EQ(read_at(f.na, 3 * BLOCK + 4096, 4096), block(3, 4096));
	EXPECT_EQ(read_at(f.na, 2 * BLOCK, 4096), block(2));
}

TEST(DeferredMapping, AReadEndsAtTheFirstExtentToMapAndChangesNothing)
{
	MountedVolume m(cache_volume());
	ASSERT_TRUE(m.vol) << strerror(m.err);
	open_file f;
	f.ni = ntfs_inode_open(m.vol, m.built().file("/listed.bin").record);
	ASSERT_TRUE(f.ni);
	f.na = ntfs_attr_open(f.ni, AT_DATA, AT_UNNAMED, 0);
	ASSERT_TRUE(f.na);
	std::vector<uint8_t> want =
		ntfsbuild::generate(ntfsbuild::fill_generator(ntfsbuild::Fill::Random, 4), 64 * CL);

	// Nothing mapped yet: the first lookup would map, so nothing is read.
	ntfs_read_options trial;
	trial.may_map = false;
	errno = 0;
	EXPECT_EQ(read_at(f.na, 0, 64 * CL, &trial).size(), 0u);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_TRUE(trial.stopped_at_mapping);
	EXPECT_EQ(f.na->rl, nullptr);

	// Map the first extent by an ordinary read, then read on trial again: the read ends where
	// the second extent begins, and the list is the one the first read left.
	ASSERT_EQ(read_at(f.na, 0, 4096), std::vector<uint8_t>(want.begin(), want.begin() + 4096));
	std::vector<runlist_element> before;
	for (const runlist_element *e = f.na->rl;; e++) {
		before.push_back(*e);
		if (!e->length)
			break;
	}
	VCN unmapped = -1;
	for (const runlist_element &e : before)
		if (e.lcn == LCN_RL_NOT_MAPPED && unmapped < 0)
			unmapped = e.vcn;
	ASSERT_GT(unmapped, 0) << "the file should be in several extents";
	ntfs_read_options again;
	again.may_map = false;
	std::vector<uint8_t> got = read_at(f.na, 0, 64 * CL, &again);
	EXPECT_TRUE(again.stopped_at_mapping);
	ASSERT_EQ(got.size(), static_cast<size_t>(unmapped * CL));
	EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
	for (size_t i = 0; i < before.size(); i++) {
		EXPECT_EQ(f.na->rl[i].vcn, before[i].vcn);
		EXPECT_EQ(f.na->rl[i].lcn, before[i].lcn);
		EXPECT_EQ(f.na->rl[i].length, before[i].length);
	}
	// With the default options the same read maps on and returns the whole file.
	ntfs_read_options plain;
	EXPECT_EQ(read_at(f.na, 0, 64 * CL, &plain), want);
	EXPECT_FALSE(plain.stopped_at_mapping);
}
