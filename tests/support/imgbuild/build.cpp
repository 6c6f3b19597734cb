// The volume builder: lays out the system files and the described files, encodes their MFT
// records, attribute records, mapping pairs, directory indexes and journal restart pages, and
// writes everything into a sparse image file. Allocation is first-fit from fixed places, so the
// same description always gives the same bytes.
#include "imgbuild/internal.h"
#include "imgbuild/lznt1.h"
#include "imgbuild/ntfsbuild.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace ntfsbuild {
using namespace detail;

namespace {

constexpr uint64_t FIRST_USER_RECORD = 24;           // 16..23 are kept for $MFT's extent records
// FILE_ATTR_DUP_INDEX goes only into the flags copied to a directory's $FILE_NAME, in fn_value();
// $STANDARD_INFORMATION gets the flags without it.
constexpr uint32_t FILE_ATTR_HIDDEN = 0x2, FILE_ATTR_SYSTEM = 0x4, FILE_ATTR_ARCHIVE = 0x20,
		   FILE_ATTR_SPARSE = 0x200, FILE_ATTR_COMPRESSED = 0x800, FILE_ATTR_ENCRYPTED = 0x4000,
		   FILE_ATTR_DUP_INDEX = 0x10000000;
constexpr uint16_t ATTR_COMPRESSED = 0x0001, ATTR_ENCRYPTED = 0x4000, ATTR_SPARSE = 0x8000;
constexpr uint8_t JUNK = 0xEE;  // written past the initialized size, which readers must not return

struct Rl {  // one run with its VCN; lcn -1 is a hole
	int64_t vcn;
	int64_t lcn;
	uint64_t len;
};

// Appends `len` clusters at the next VCN and merges them into the last run when both are holes or
// the LCNs continue. After {0,100,4}, adding (104,4) gives {0,100,8}, and adding (-1,8) then gives
// a second run {8,-1,8}. A zero length is ignored, so callers may pass an empty remainder.
void rl_append(std::vector<Rl> &rl, int64_t lcn, uint64_t len)
{
	if (!len) return;
	if (!rl.empty()) {
		Rl &b = rl.back();
		bool hole = b.lcn == -1 && lcn == -1;
		if (hole || (b.lcn != -1 && lcn != -1 && b.lcn + (int64_t)b.len == lcn)) {
			b.len += len;
			return;
		}
	}
	int64_t vcn = rl.empty() ? 0 : rl.back().vcn + (int64_t)rl.back().len;
	rl.push_back({vcn, lcn, len});
}

// The VCN just past the last run, holes included. This equals the cluster count because run lists
// start at VCN 0 and have no VCN gaps between runs.
uint64_t rl_clusters(const std::vector<Rl> &rl) { return rl.empty() ? 0 : rl.back().vcn + rl.back().len; }

// One bit per cluster plus a cursor from which the next search starts. Successful searches move
// the cursor, while mark() and release() leave it alone, so the order of the calls decides where
// everything lands.
class Allocator {
public:
	explicit Allocator(int64_t n) : used_((size_t)n), n_(n) {}
	// There is no range check here; callers compare against the cluster count first.
	bool is_used(int64_t l) const { return used_[(size_t)l]; }
	// Takes a given run and fails if it leaves the volume or touches a used cluster, so an overlap
	// stops the build instead of producing an image with cross-linked clusters.
	void mark(int64_t lcn, uint64_t len)
	{
		if (lcn < 0 || lcn + (int64_t)len > n_) fail("run outside the volume");
		for (uint64_t i = 0; i < len; i++) {
			if (used_[(size_t)(lcn + i)]) fail("cluster " + std::to_string(lcn + i) + " allocated twice");
			used_[(size_t)(lcn + i)] = true;
		}
	}
	// The cursor does not go back, so released clusters are reused only when a later search gets
	// round to them. The range is not checked and must have been marked before.
	void release(int64_t lcn, uint64_t len)
	{
		for (uint64_t i = 0; i < len; i++) used_[(size_t)(lcn + i)] = false;
	}
	// First fit of `len` contiguous clusters from the cursor, then from the start.
	int64_t alloc(uint64_t len)
	{
		int64_t lcn = try_alloc(len);
		if (lcn < 0) fail("volume full: no " + std::to_string(len) + " free contiguous clusters");
		return lcn;
	}
	// `len` clusters in one run if there is room for it, else in the free runs met from the
	// cursor on, as a file system fills a fragmented volume.
	std::vector<std::pair<int64_t, uint64_t>> alloc_runs(uint64_t len)
	{
		// A failed try_alloc() marks nothing, so the cluster-by-cluster fallback starts from an
		// unchanged map.
		int64_t lcn = try_alloc(len);
		if (lcn >= 0) return {{lcn, len}};
		std::vector<std::pair<int64_t, uint64_t>> got;
		// Starts at the cursor and wraps round modulo the volume size, so each cluster is looked
		// at no more than once.
		for (int64_t l = 0; l < n_ && len; l++) {
			int64_t at = (cursor_ + l) % n_;
			if (used_[(size_t)at]) continue;
			used_[(size_t)at] = true;
			// Neighbouring clusters grow the last run. After the wrap, cluster 0 does not follow
			// cluster n_-1 and starts a run of its own.
			if (!got.empty() && got.back().first + (int64_t)got.back().second == at) got.back().second++;
			else got.push_back({at, 1});
			len--;
		}
		if (len) fail("volume full");
		cursor_ = got.back().first + (int64_t)got.back().second;
		return got;
	}
	// Returns the first LCN of a free run, already marked, or -1 when there is none, which lets
	// the caller choose another plan. `len` must be at least 1. With the cursor at 10, cluster 12
	// in use and len 3, the count reaches 2, restarts at 13 and completes at 15: the result is 13
	// and the cursor becomes 16.
	int64_t try_alloc(uint64_t len)
	{
		for (int pass = 0; pass < 2; pass++) {
			// The second pass covers the whole volume, not just the part before the cursor, so
			// that a free run lying across the cursor is found too.
			int64_t start = pass ? 0 : cursor_, end = n_;
			int64_t run = 0;
			for (int64_t l = start; l < end; l++) {
				if (used_[(size_t)l]) { run = 0; continue; }
				if ((uint64_t)++run == len) {
					int64_t lcn = l - (int64_t)len + 1;
					mark(lcn, len);
					cursor_ = l + 1;
					return lcn;
				}
			}
		}
		return -1;
	}
	// `len` clusters in `pieces` runs separated by free gaps; `backward` gives later VCNs lower LCNs.
	std::vector<Rl> alloc_fragmented(uint64_t len, uint32_t pieces, bool backward)
	{
		std::vector<Rl> rl;
		// An empty stream ends here with no runs; the searches below need at least one cluster.
		if (!len) return rl;
		// A piece holds at least one cluster, so there cannot be more pieces than clusters.
		pieces = (uint32_t)std::max<uint64_t>(1, std::min<uint64_t>(pieces, len));
		std::vector<std::pair<int64_t, uint64_t>> got;
		std::vector<int64_t> gaps;
		// A single piece may still come back as several runs when the volume has no free run long
		// enough.
		if (pieces == 1) got = alloc_runs(len);
		for (uint32_t i = 0; pieces > 1 && i < pieces; i++) {
			// The remainder is spread over the first pieces: 10 clusters in 4 pieces become 3, 3,
			// 2 and 2.
			uint64_t n = len / pieces + (i < len % pieces ? 1 : 0);
			got.push_back({alloc(n), n});
			// One cluster is held after each piece so the next piece cannot be adjacent to it. The
			// gaps are freed only when all pieces are placed, otherwise a later piece could fill
			// one and join two runs.
			gaps.push_back(alloc(1));
		}
		for (int64_t g : gaps) release(g, 1);
		if (backward)  // the first VCNs take the highest LCNs
			std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.first > b.first; });
		// VCNs are given out after the sort, so the order of `got` is the order of the file's
		// data.
		for (auto &p : got) {
			int64_t vcn = (int64_t)rl_clusters(rl);
			rl.push_back({vcn, p.first, p.second});  // no merge: gaps keep them apart
		}
		return rl;
	}
	const std::vector<bool> &bits() const { return used_; }

private:
	std::vector<bool> used_;
	int64_t n_;
	int64_t cursor_ = 0;
};

// An attribute record ready to place; `instance` is patched when it lands in a record.
struct AttrIn {
	uint32_t type;
	std::u16string name;
	// Kept beside the encoded record because place() sorts by it and copies it into the attribute
	// list entry.
	int64_t lowest_vcn = 0;
	// The complete encoded record, padded to a multiple of 8 bytes, with the instance field at
	// 0x0E still zero.
	std::vector<uint8_t> rec;
};

struct Node {
	std::string path;
	std::u16string name, dos;
	Namespace ns = Namespace::Win32AndDos;
	uint64_t rec = 0;
	uint16_t seq = 1;
	bool dir = false;
	int parent = -1;
	std::vector<int> children;
	const File *file = nullptr;
	uint32_t fattr = FILE_ATTR_ARCHIVE;
	uint64_t fn_alloc = 0, fn_size = 0;
	std::vector<AttrIn> attrs;  // everything but $STANDARD_INFORMATION and $FILE_NAME
	std::vector<std::vector<uint8_t>> fn_values;
	std::vector<int> fn_parent;  // the directory node each of fn_values is indexed in
	std::vector<std::pair<std::u16string, int>> links;  // more names and their directories
	Times times, fn_times;
	bool deleted = false, orphan = false;
	std::vector<Rl> other_runs;  // clusters besides the streams' and the index's (a list's)
	FileLocation loc;
	bool attr_list = false, attr_list_nonres = false;
	uint32_t index_node_entries = 0;
};

std::vector<uint8_t> u16bytes(const std::u16string &s)
{
	std::vector<uint8_t> b(s.size() * 2);
	for (size_t i = 0; i < s.size(); i++) put16(&b[2 * i], s[i]);
	return b;
}

std::string utf16_to_utf8(const std::u16string &s)
{
	std::string o;
	for (size_t i = 0; i < s.size(); i++) {
		uint32_t c = s[i];
		// A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
		// = 0x1F600. A high surrogate at the very end has no partner and is encoded by itself in
		// three bytes.
		if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
		if (c < 0x80) o += (char)c;
		else if (c < 0x800) { o += (char)(0xC0 | c >> 6); o += (char)(0x80 | (c & 0x3F)); }
		else if (c < 0x10000) { o += (char)(0xE0 | c >> 12); o += (char)(0x80 | ((c >> 6) & 0x3F)); o += (char)(0x80 | (c & 0x3F)); }
		else { o += (char)(0xF0 | c >> 18); o += (char)(0x80 | ((c >> 12) & 0x3F)); o += (char)(0x80 | ((c >> 6) & 0x3F)); o += (char)(0x80 | (c & 0x3F)); }
	}
	return o;
}

// Builds header, name and value, with the value and the total length rounded up to 8. For "$I30"
// and a value of 0x30 bytes, the name sits at 0x18, the value at 0x20 and the record is 0x50 long.
// The name length is stored in one byte, so names end at 255 units.
std::vector<uint8_t> resident_attr(uint32_t type, const std::u16string &name, const std::vector<uint8_t> &value,
				   uint16_t flags = 0, uint8_t res_flags = 0)
{
	uint32_t name_ofs = 0x18;
	uint32_t value_ofs = (uint32_t)align_up(name_ofs + 2 * name.size(), 8);
	uint32_t len = (uint32_t)align_up(value_ofs + value.size(), 8);
	std::vector<uint8_t> a(len);
	put32(&a[0], type);
	put32(&a[4], len);
	a[8] = 0;
	a[9] = (uint8_t)name.size();
	put16(&a[0x0A], (uint16_t)(name.empty() ? 0 : name_ofs));
	put16(&a[0x0C], flags);
	put32(&a[0x10], (uint32_t)value.size());
	put16(&a[0x14], (uint16_t)value_ofs);
	a[0x16] = res_flags;
	auto nb = u16bytes(name);
	std::copy(nb.begin(), nb.end(), a.begin() + name_ofs);
	std::copy(value.begin(), value.end(), a.begin() + value_ofs);
	return a;
}

// What an attribute's header and mapping pairs are made from. The runs start at VCN 0. `alloc`,
// `size`, `init` and `comp` are in bytes: `alloc` counts holes and `comp` leaves them out. `cu` is
// the base 2 logarithm of the compression unit in clusters.
struct NonRes {
	std::vector<Rl> rl;
	uint64_t alloc = 0, size = 0, init = 0, comp = 0;
	uint16_t flags = 0;
	uint8_t cu = 0;
};

// Encodes one extent: `mp` must hold the mapping pairs of exactly the VCNs `lowest` to `highest`.
// An attribute without clusters has lowest 0 and highest -1.
std::vector<uint8_t> nonres_attr(uint32_t type, const std::u16string &name, const NonRes &nr, int64_t lowest,
				 int64_t highest, const std::vector<uint8_t> &mp)
{
	// Compressed and sparse attributes carry the compressed size, which lengthens the header.
	bool has_comp = (nr.flags & (ATTR_COMPRESSED | ATTR_SPARSE)) || nr.cu;
	// The name follows the header, so its offset depends on whether the 8-byte compressed size at
	// 0x40 is present.
	uint32_t name_ofs = has_comp ? 0x48 : 0x40;
	uint32_t mp_ofs = (uint32_t)align_up(name_ofs + 2 * name.size(), 8);
	uint32_t len = (uint32_t)align_up(mp_ofs + mp.size(), 8);
	std::vector<uint8_t> a(len);
	put32(&a[0], type);
	put32(&a[4], len);
	a[8] = 1;
	a[9] = (uint8_t)name.size();
	put16(&a[0x0A], (uint16_t)(name.empty() ? 0 : name_ofs));
	put16(&a[0x0C], nr.flags);
	put64(&a[0x10], (uint64_t)lowest);
	put64(&a[0x18], (uint64_t)highest);
	put16(&a[0x20], (uint16_t)mp_ofs);
	a[0x22] = nr.cu;
	if (lowest == 0) {  // later extents leave the sizes zero, as Windows does
		put64(&a[0x28], nr.alloc);
		put64(&a[0x30], nr.size);
		put64(&a[0x38], nr.init);
		if (has_comp) put64(&a[0x40], nr.comp);
	}
	auto nb = u16bytes(name);
	std::copy(nb.begin(), nb.end(), a.begin() + name_ofs);
	std::copy(mp.begin(), mp.end(), a.begin() + mp_ofs);
	return a;
}

// Takes the half-open range from..to and drops the VCNs, which the mapping pairs imply through the
// run lengths.
std::vector<Run> to_runs(const std::vector<Rl> &rl, size_t from, size_t to)
{
	std::vector<Run> r;
	for (size_t i = from; i < to; i++) r.push_back({rl[i].lcn, rl[i].len});
	return r;
}

// Attribute records for a non-resident attribute: `extents` records, more only when the mapping
// pairs of one would not fit in `max_len` bytes.
std::vector<AttrIn> nonres_records(uint32_t type, const std::u16string &name, NonRes nr, uint32_t extents,
				   uint32_t max_len)
{
	// `nr` is a copy, so the splitting below stays out of the caller's run list, which is still
	// used for writing the data.
	std::vector<Rl> &rl = nr.rl;
	// Enough runs for the extents asked for: split the longest runs.
	while (extents > 1 && rl.size() < extents) {
		size_t best = 0;
		for (size_t i = 1; i < rl.size(); i++)
			if (rl[i].len > rl[best].len) best = i;
		// A run of one cluster cannot be halved, so the stream must have at least as many clusters
		// as extents.
		if (rl.empty() || rl[best].len < 2) fail("too few clusters for the extents asked for");
		// Halving changes the description, not the location of the data: {vcn 0, lcn 100, len 5}
		// becomes {0,100,2} and {2,102,3}. A hole splits into two holes, with no LCN to advance.
		Rl a = rl[best], b = a;
		a.len = a.len / 2;
		b.vcn += (int64_t)a.len;
		b.len -= a.len;
		if (b.lcn != -1) b.lcn += (int64_t)a.len;
		rl[best] = a;
		rl.insert(rl.begin() + (ptrdiff_t)best + 1, b);
	}
	std::vector<AttrIn> out;
	// Reckoned with the longer 0x48 header even when the record will use the 0x40 one, so the
	// budget holds for both.
	uint32_t hdr = (uint32_t)align_up(0x48 + 2 * name.size(), 8);
	if (max_len < hdr + 16) fail("record too small for an attribute");
	// The 8 bytes taken off cover the rounding of the mapping pairs.
	uint32_t mp_budget = max_len - hdr - 8;
	size_t i = 0;
	// The body runs once even without runs, because an empty non-resident attribute still needs
	// its record.
	do {
		// Each record's share of the runs left, so that exactly `extents` records come out when
		// every share fits: the first records take one more when the count does not divide.
		size_t left = extents > out.size() + 1 ? extents - out.size() : 1;
		// Rounded up from what is left. Ten runs in three extents give (10+2)/3 = 4, then (6+1)/2
		// = 3, then 3.
		size_t share = (rl.size() - i + left - 1) / left;
		size_t j = i;
		// Greedy: take runs while the encoding fits the budget and the share.
		while (j < rl.size() && (j - i) < std::max<size_t>(share, 1)) {
			// The range is encoded anew with one more run each time, since the size of a pair
			// depends on the run before it. Stopping at the budget leaves the remaining runs to
			// further records, so more than `extents` can come out.
			if (encode_mapping_pairs(to_runs(rl, i, j + 1)).size() > mp_budget) break;
			j++;
		}
		// Without this check an unfitting run would leave `i` where it is and the loop would never
		// end.
		if (j == i && i < rl.size()) fail("a single run does not fit an attribute record");
		int64_t lowest = i < rl.size() ? rl[i].vcn : 0;
		int64_t highest = j > i ? rl[j - 1].vcn + (int64_t)rl[j - 1].len - 1 : -1;
		auto mp = encode_mapping_pairs(to_runs(rl, i, j));
		out.push_back({type, name, lowest, nonres_attr(type, name, nr, lowest, highest, mp)});
		i = j;
	} while (i < rl.size());
	return out;
}

// Hides whether the content lies in memory or comes from the generator; `bytes` wins when it is
// set. Reads must stay within `size`.
struct Source {  // a stream's content as the builder reads it
	const Stream *s = nullptr;
	const std::vector<uint8_t> *bytes = nullptr;
	uint64_t size = 0, init = 0;
	void read(uint64_t off, uint8_t *out, size_t n) const
	{
		if (bytes) memcpy(out, bytes->data() + off, n);
		else s->gen(off, out, n);
	}
	// Bytes a reader must return: zero past the initialized size.
	void read_intended(uint64_t off, uint8_t *out, size_t n) const
	{
		read(off, out, n);
		// With init 1000, a read of 4096 bytes at 0 keeps 1000 bytes and zeroes the rest; a read
		// at 4096 keeps none.
		size_t valid = (size_t)std::min<uint64_t>(n, init > off ? init - off : 0);
		memset(out + valid, 0, n - valid);
	}
};

// Compares upcased units first, then length, and only then the original units. The last step gives
// names that differ only in case a fixed order: "Foo" comes before "foo" because F is the lower
// unit. Only identical names give 0, and units beyond the table stand for themselves.
int collate(const std::u16string &a, const std::u16string &b, const std::vector<uint16_t> &up)
{
	auto u = [&](char16_t c) { return c < up.size() ? up[c] : (uint16_t)c; };
	size_t n = std::min(a.size(), b.size());
	for (size_t i = 0; i < n; i++)
		if (u(a[i]) != u(b[i])) return u(a[i]) < u(b[i]) ? -1 : 1;
	if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
	for (size_t i = 0; i < n; i++)
		if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
	return 0;
}

class Builder {
public:
	Builder(const Volume &v, ImageFile &img, uint64_t vol_off) : v_(v), g_(v.geom), img_(img), vol_off_(vol_off) {}
	Built run(const std::string &path);

private:
	const Volume &v_;
	Geometry g_;
	ImageFile &img_;
	uint64_t vol_off_;
	uint32_t cs_ = 0, rs_ = 0, ss_ = 0;
	uint16_t attrs_ofs_ = 0, usa_count_ = 0;
	int64_t nr_clusters_ = 0;
	uint64_t total_sectors_ = 0;
	std::unique_ptr<Allocator> al_;
	std::vector<uint16_t> upcase_;
	std::vector<Node> nodes_;
	std::map<uint64_t, std::vector<uint8_t>> records_;
	std::vector<std::pair<uint64_t, AttrLocation>> attr_locs_;  // offsets within the record
	uint64_t next_extent_ = 0;
	uint64_t mft_ext_next_ = 16;
	std::vector<ManifestEntry> manifest_;
	std::vector<RecordEntry> record_entries_;
	std::vector<Run> freed_, reused_;  // clusters of deleted files, and those a later file took
	std::map<uint64_t, std::pair<std::vector<Run>, uint64_t>> reuse_of_;  // deleted record -> runs, taker
	// Shift from bytes to the unit in which index blocks are numbered: clusters, or sectors when
	// an index block is smaller than a cluster.
	uint32_t vcn_bits_ = 0;

	uint64_t lcn_off(int64_t lcn) const { return vol_off_ + (uint64_t)lcn * cs_; }
	void write_runs(const std::vector<Rl> &rl, uint64_t off, const uint8_t *p, uint64_t n);
	void fill_runs(const std::vector<Rl> &rl, uint64_t off, uint8_t byte, uint64_t n);
	int add_node(const std::string &path, int parent, bool dir, uint64_t rec);
	NonRes put_data(const std::vector<uint8_t> &bytes, uint32_t fragments = 1);
	NonRes put_stream(const Stream &s, const Source &src, Md5 &md5, const std::vector<Rl> *preset = nullptr);
	std::vector<AttrIn> data_attrs(const std::u16string &name, const NonRes &nr, uint32_t extents = 1)
	{
		return nonres_records(AT_DATA, name, nr, extents, rs_ - attrs_ofs_ - 8);
	}
	void encode_file(Node &n);
	void encode_index(Node &n);
	std::vector<uint8_t> fn_value(const Node &n, const std::u16string &name, Namespace ns, int parent) const;
	std::vector<Rl> take_reused(const File &f, uint64_t clusters, const std::map<std::string, int> &by_path);
	std::vector<uint8_t> si_value(const Node &n) const;
	void place(Node &n, std::vector<AttrIn> attrs, bool mft);
	std::vector<uint8_t> &new_record(uint64_t rec, uint16_t seq, uint16_t flags, uint64_t base_ref, uint16_t links);
	void write_logfile(const std::vector<Rl> &rl, uint64_t size);
};

// Index of the run holding `vcn` (runs are in VCN order), or rl.size() when none does. A
// search, not a walk: streams in hundreds of thousands of fragments are written chunk by chunk.
size_t rl_find(const std::vector<Rl> &rl, uint64_t vcn)
{
	auto it = std::upper_bound(rl.begin(), rl.end(), (int64_t)vcn, [](int64_t v, const Rl &r) { return v < r.vcn; });
	if (it == rl.begin()) return rl.size();
	size_t i = (size_t)(it - rl.begin()) - 1;
	return (int64_t)vcn < rl[i].vcn + (int64_t)rl[i].len ? i : rl.size();
}

void Builder::write_runs(const std::vector<Rl> &rl, uint64_t off, const uint8_t *p, uint64_t n)
{
	size_t i = n ? rl_find(rl, off / cs_) : 0;
	while (n) {
		if (i >= rl.size() || (int64_t)(off / cs_) < rl[i].vcn) fail("write past the allocation");
		const Rl *r = &rl[i++];
		uint64_t run_end = (uint64_t)(r->vcn + (int64_t)r->len) * cs_;
		uint64_t k = std::min<uint64_t>(n, run_end - off);
		if (r->lcn != -1) img_.write(lcn_off(r->lcn) + (off - (uint64_t)r->vcn * cs_), p, (size_t)k);
		off += k;
		p += k;
		n -= k;
	}
}

void Builder::fill_runs(const std::vector<Rl> &rl, uint64_t off, uint8_t byte, uint64_t n)
{
	// One buffer of at most 1 MiB is reused for every step, so filling a large range costs little
	// memory.
	std::vector<uint8_t> chunk((size_t)std::min<uint64_t>(n, 1 << 20), byte);
	for (uint64_t d = 0; d < n;) {
		uint64_t k = std::min<uint64_t>(n - d, chunk.size());
		write_runs(rl, off + d, chunk.data(), k);
		d += k;
	}
}

// For content held in memory: rounds up to clusters, allocates, writes and describes the result.
// Empty content yields no runs and an allocation of 0.
NonRes Builder::put_data(const std::vector<uint8_t> &bytes, uint32_t fragments)
{
	NonRes nr;
	uint64_t clusters = align_up(bytes.size(), cs_) / cs_;
	nr.rl = al_->alloc_fragmented(clusters, fragments, false);
	nr.alloc = clusters * cs_;
	nr.size = nr.init = bytes.size();
	write_runs(nr.rl, 0, bytes.data(), bytes.size());
	return nr;
}

// Allocates and writes one stream's clusters in VCN order, hashing what a reader must return.
NonRes Builder::put_stream(const Stream &s, const Source &src, Md5 &md5, const std::vector<Rl> *preset)
{
	NonRes nr;
	nr.size = src.size;
	nr.init = src.init;
	std::vector<uint8_t> buf;
	const uint64_t CHUNK = 1 << 20;
	if (s.compressed) {
		uint32_t unit_clusters = 1u << s.compression_unit, unit = unit_clusters * cs_;
		nr.flags = ATTR_COMPRESSED;
		nr.cu = s.compression_unit;
		buf.resize(unit);
		uint64_t comp_clusters = 0;
		for (uint64_t off = 0; off < src.size; off += unit) {
			size_t len = (size_t)std::min<uint64_t>(unit, src.size - off);
			src.read_intended(off, buf.data(), len);
			md5.update(buf.data(), len);
			// Readers return zeros past the initialized size; the unit is encoded from those.
			EncodedUnit e = lznt1_encode_unit(buf.data(), len, unit, cs_);
			if (e.kind == UnitKind::Sparse) {
				rl_append(nr.rl, -1, unit_clusters);
				continue;
			}
			int64_t lcn = al_->alloc(e.clusters);
			img_.write(lcn_off(lcn), e.bytes.data(), e.bytes.size());
			rl_append(nr.rl, lcn, e.clusters);
			rl_append(nr.rl, -1, unit_clusters - e.clusters);
			comp_clusters += e.clusters;
		}
		nr.alloc = rl_clusters(nr.rl) * cs_;
		nr.comp = comp_clusters * cs_;
		if (s.sparse) nr.flags |= ATTR_SPARSE;
		return nr;
	}
	uint64_t clusters = align_up(src.size, cs_) / cs_;
	if (!s.runs.empty()) {
		for (const Run &r : s.runs) {
			if (r.lcn != -1) al_->mark(r.lcn, r.length);
			Rl x{(int64_t)rl_clusters(nr.rl), r.lcn, r.length};
			nr.rl.push_back(x);  // kept as given, even where neighbours could merge
		}
		if (rl_clusters(nr.rl) < clusters) fail("explicit runs shorter than the stream");
	} else if (s.sparse) {
		// Windows allocates a sparse stream in whole compression units: a unit of zeros is a
		// hole, any other is allocated whole, also past the end of the data (so a reader that
		// takes the unit for a compression unit finds it stored). Unit 0 works cluster by cluster.
		uint64_t granule = s.compression_unit ? (uint64_t)1 << s.compression_unit : 1;
		uint64_t gbytes = granule * cs_;
		buf.resize((size_t)align_up(CHUNK, gbytes));
		for (uint64_t off = 0; off < src.size; off += buf.size()) {
			size_t len = (size_t)std::min<uint64_t>(buf.size(), src.size - off);
			src.read(off, buf.data(), len);
			for (size_t c = 0; c < len; c += gbytes) {
				size_t k = (size_t)std::min<uint64_t>(gbytes, len - c);
				bool zero = std::all_of(buf.begin() + c, buf.begin() + c + k, [](uint8_t b) { return !b; });
				if (zero) { rl_append(nr.rl, -1, granule); continue; }
				// Extend the previous allocated run when the clusters after it are free.
				int64_t lcn = -1;
				if (!nr.rl.empty() && nr.rl.back().lcn != -1) {
					int64_t next = nr.rl.back().lcn + (int64_t)nr.rl.back().len;
					bool free = next + (int64_t)granule <= nr_clusters_;
					for (uint64_t i = 0; free && i < granule; i++) free = !al_->is_used(next + (int64_t)i);
					if (free) {
						al_->mark(next, granule);
						lcn = next;
					}
				}
				if (lcn < 0) lcn = al_->alloc(granule);
				rl_append(nr.rl, lcn, granule);
			}
		}
	} else if (preset) {
		nr.rl = *preset;
	} else {
		nr.rl = al_->alloc_fragmented(clusters, s.fragments, s.backward);
	}
	if (s.sparse) {
		// Windows gives a sparse stream the compression unit of compressed ones (and so the
		// longer header with the compressed size); unit 0 is the other shape met on volumes.
		nr.flags |= ATTR_SPARSE;
		nr.cu = s.compression_unit;
	}
	nr.alloc = rl_clusters(nr.rl) * cs_;
	uint64_t comp = 0;
	for (const Rl &r : nr.rl)
		if (r.lcn != -1) comp += r.len * cs_;
	nr.comp = comp;
	buf.resize(CHUNK);
	for (uint64_t off = 0; off < src.size; off += CHUNK) {
		size_t len = (size_t)std::min<uint64_t>(CHUNK, src.size - off);
		src.read(off, buf.data(), len);
		size_t valid = (size_t)std::min<uint64_t>(len, src.init > off ? src.init - off : 0);
		memset(buf.data() + valid, JUNK, len - valid);
		write_runs(nr.rl, off, buf.data(), len);
		memset(buf.data() + valid, 0, len - valid);
		// Whatever the content says, a hole reads as zeros.
		for (size_t i = rl_find(nr.rl, off / cs_); i < nr.rl.size(); i++) {
			const Rl &r = nr.rl[i];
			uint64_t a = (uint64_t)r.vcn * cs_, e = a + r.len * cs_;
			if (a >= off + len) break;
			if (r.lcn != -1) continue;
			uint64_t from = std::max(a, off), to = std::min<uint64_t>(e, off + len);
			memset(buf.data() + (from - off), 0, (size_t)(to - from));
		}
		md5.update(buf.data(), len);
	}
	if (src.init < src.size) {  // junk also in the slack of the last cluster
		uint64_t end = std::min<uint64_t>(nr.alloc, align_up(src.size, cs_));
		if (end > src.size) fill_runs(nr.rl, src.size, JUNK, end - src.size);
	}
	return nr;
}

}  // namespace

// Returns the first broken rule as text, or an empty string if the combination can be built. It
// does not fail itself: run() adds the stream and path to the message.
std::string stream_problem(const Stream &s)
{
	// A generated stream has its length in `size`; otherwise the data itself gives it.
	uint64_t size = s.gen ? s.size : s.data.size();
	bool shaped = s.fragments > 1 || s.backward;
	if (s.backward && s.fragments <= 1) return "backward needs fragments=2 or more";
	if (s.compressed && shaped) return "fragments and backward shape uncompressed streams only";
	if (s.compressed && !s.runs.empty()) return "explicit runs and compressed exclude each other";
	if (s.sparse && shaped) return "fragments and backward shape streams that are not sparse";
	if (s.initialized_size && *s.initialized_size > size)
		return "init=" + std::to_string(*s.initialized_size) + " is above the stream size " + std::to_string(size);
	if (s.residency == Residency::Resident) {
		// Picks the first property that only makes sense with clusters; if none is set, the
		// resident request stands.
		const char *what = s.compressed ? "compressed" : s.sparse ? "sparse" : !s.runs.empty() ? "explicit runs"
			: s.fragments > 1 ? "fragments" : s.extents > 1 ? "extents" : s.initialized_size ? "init" : nullptr;
		if (what) return std::string("a resident stream has no clusters for ") + what;
	}
	// 8 means 256 clusters per unit. Checking here also bounds the shifts by this value in
	// put_stream().
	if (s.compression_unit > 8) return "compression unit above 8";
	return "";
}

namespace {

// Returns an index and not a reference, since the next call may move every node. The parent must
// already exist, because the child is registered in it at once.
int Builder::add_node(const std::string &path, int parent, bool dir, uint64_t rec)
{
	Node n;
	n.path = path;
	size_t slash = path.rfind('/');
	n.name = utf8_to_utf16(path.substr(slash + 1));
	n.dir = dir;
	n.parent = parent;
	n.rec = rec;
	// The first sixteen records carry their own number as sequence number, as NTFS has it, except
	// record 0, which gets 1 because 0 means no sequence number. All others start at 1.
	n.seq = rec < 16 ? (uint16_t)(rec ? rec : 1) : 1;
	nodes_.push_back(n);
	int id = (int)nodes_.size() - 1;
	if (parent >= 0) nodes_[(size_t)parent].children.push_back(id);
	return id;
}

std::vector<uint8_t> Builder::si_value(const Node &n) const
{
	std::vector<uint8_t> v(72);
	put64(&v[0], n.times.crtime);
	put64(&v[8], n.times.mtime);
	put64(&v[0x10], n.times.ctime);
	put64(&v[0x18], n.times.atime);
	put32(&v[0x20], n.fattr);
	return v;
}

// `parent` -1 with an orphan: the record it names, with the sequence number that record has.
std::vector<uint8_t> Builder::fn_value(const Node &n, const std::u16string &name, Namespace ns, int parent) const
{
	if (name.empty() || name.size() > 255) fail("bad name length in " + n.path);
	std::vector<uint8_t> v(0x42 + 2 * name.size());
	if (n.orphan) {
		uint64_t r = *n.file->orphan_parent;
		uint16_t seq = r < 16 ? (uint16_t)(r ? r : 1) : 1;
		for (const Node &o : nodes_)
			if (o.rec == r) seq = (uint16_t)(o.seq + (o.deleted ? 1 : 0));
		put64(&v[0], r | (uint64_t)seq << 48);
	} else {
		const Node &p = nodes_[(size_t)(parent >= 0 ? parent : 0)];
		put64(&v[0], p.rec | (uint64_t)p.seq << 48);
	}
	put64(&v[8], n.fn_times.crtime);
	put64(&v[0x10], n.fn_times.mtime);
	put64(&v[0x18], n.fn_times.ctime);
	put64(&v[0x20], n.fn_times.atime);
	put64(&v[0x28], n.fn_alloc);
	put64(&v[0x30], n.fn_size);
	put32(&v[0x38], n.dir ? (n.fattr | FILE_ATTR_DUP_INDEX) : n.fattr);
	v[0x40] = (uint8_t)name.size();
	v[0x41] = (uint8_t)ns;
	auto nb = u16bytes(name);
	std::copy(nb.begin(), nb.end(), v.begin() + 0x42);
	return v;
}

// The clusters `f` takes from the deleted file it names, in that file's VCN order: all of them or
// the first reuse_count, never more than the `clusters` the stream needs. They stay allocated in
// the allocator from the deletion on, so nothing else lands on a deleted file by chance.
std::vector<Rl> Builder::take_reused(const File &f, uint64_t clusters, const std::map<std::string, int> &by_path)
{
	auto it = by_path.find(f.reuse_clusters);
	const Node *d = it == by_path.end() ? nullptr : &nodes_[(size_t)it->second];
	if (!d || !d->deleted || !d->file || d->file >= &f || d->dir)
		fail("reuse-clusters=" + f.reuse_clusters + ": not a deleted file described before " + f.path);
	if (reuse_of_.count(d->rec)) fail("clusters of " + f.reuse_clusters + " reused twice");
	uint64_t held = 0;
	auto runs = d->loc.runs.find("");
	std::vector<Run> from = runs == d->loc.runs.end() ? std::vector<Run>{} : runs->second;
	for (const Run &r : from)
		if (r.lcn != -1) held += r.length;
	if (f.reuse_count > held)
		fail("reuse-clusters=" + f.reuse_clusters + ":" + std::to_string(f.reuse_count) + ": it holds " +
		     std::to_string(held) + " clusters");
	uint64_t want = std::min<uint64_t>(f.reuse_count ? f.reuse_count : held, clusters);
	std::vector<Rl> rl;
	std::vector<Run> taken;
	for (const Run &r : from) {
		if (r.lcn == -1 || rl_clusters(rl) >= want) continue;
		uint64_t k = std::min<uint64_t>(r.length, want - rl_clusters(rl));
		rl_append(rl, r.lcn, k);
		taken.push_back({r.lcn, k});
	}
	if (rl_clusters(rl) < clusters)
		for (auto &[lcn, len] : al_->alloc_runs(clusters - rl_clusters(rl))) rl_append(rl, lcn, len);
	reused_.insert(reused_.end(), taken.begin(), taken.end());
	reuse_of_[d->rec] = {taken, nodes_[(size_t)by_path.at(f.path)].rec};
	return rl;
}

// Creates a formatted record with no attributes, only the end marker. The reference returned
// points into records_, where the caller fills in the attributes. Fixups come later, since they
// overwrite the ends of the 512-byte blocks.
std::vector<uint8_t> &Builder::new_record(uint64_t rec, uint16_t seq, uint16_t flags, uint64_t base_ref, uint16_t links)
{
	if (records_.count(rec)) fail("record " + std::to_string(rec) + " used twice");
	std::vector<uint8_t> &r = records_[rec];
	r.assign(rs_, 0);
	memcpy(&r[0], "FILE", 4);
	put16(&r[4], 0x30);
	put16(&r[6], usa_count_);
	put64(&r[8], 0);
	put16(&r[0x10], seq);
	put16(&r[0x12], links);
	put16(&r[0x14], attrs_ofs_);
	put16(&r[0x16], flags);
	// Bytes in use: header plus the 8 bytes of the end marker. place() raises it once attributes
	// are in.
	put32(&r[0x18], attrs_ofs_ + 8u);
	put32(&r[0x1C], rs_);
	put64(&r[0x20], base_ref);
	put16(&r[0x28], 0);
	put32(&r[0x2C], (uint32_t)rec);
	put32(&r[attrs_ofs_], AT_END);
	return r;
}

// Puts the attribute records of a file into its base record, spilling into extent records
// through an $ATTRIBUTE_LIST when they do not fit or a list was asked for.
void Builder::place(Node &n, std::vector<AttrIn> attrs, bool mft)
{
	// Records and list entries sort alike: by type, name, lowest VCN, then by resident value
	// (the $FILE_NAME of a DOS name before its longer Win32 name), as lookups by value expect.
	auto less = [&](const AttrIn &a, const AttrIn &b) {
		if (a.type != b.type) return a.type < b.type;
		int c = collate(a.name, b.name, upcase_);
		if (c) return c < 0;
		if (a.lowest_vcn != b.lowest_vcn) return a.lowest_vcn < b.lowest_vcn;
		if (a.rec[8] || b.rec[8]) return false;
		auto value = [](const AttrIn &x) { return x.rec.begin() + get16(&x.rec[0x14]); };
		auto vlen = [](const AttrIn &x) { return (size_t)get16(&x.rec[0x10]); };
		return std::lexicographical_compare(value(a), value(a) + (ptrdiff_t)vlen(a), value(b),
						    value(b) + (ptrdiff_t)vlen(b));
	};
	std::stable_sort(attrs.begin(), attrs.end(), less);
	uint32_t cap = rs_ - attrs_ofs_ - 8;
	uint64_t total = 0;
	for (auto &a : attrs) total += a.rec.size();
	// A deleted record keeps its directory flag and loses the in-use one.
	uint16_t rflags = (uint16_t)((n.deleted ? 0 : 1) | (n.dir ? 2 : 0));
	uint16_t rseq = (uint16_t)(n.seq + (n.deleted ? 1 : 0));  // freeing a record raises its number
	uint16_t links = 0;
	for (auto &a : attrs)
		if (a.type == AT_FILE_NAME && a.rec[0x18 + 0x41] != (uint8_t)Namespace::Dos) links++;
	// A DOS name only pairs with a Win32 one; a file named in the DOS space alone has one link.
	if (!links && std::any_of(attrs.begin(), attrs.end(), [](const AttrIn &a) { return a.type == AT_FILE_NAME; }))
		links = 1;
	struct Placed { uint64_t rec; std::vector<AttrIn *> list; };
	std::vector<Placed> recs;
	// Several extents of one attribute can only be found through a list.
	bool split = std::any_of(attrs.begin(), attrs.end(), [](const AttrIn &a) { return a.lowest_vcn > 0; });
	bool use_list = n.attr_list || n.attr_list_nonres || split || total > cap;
	std::vector<uint8_t> al_value;
	std::vector<AttrIn> al_attr;
	if (!use_list) {
		recs.push_back({n.rec, {}});
		for (auto &a : attrs) recs[0].list.push_back(&a);
	} else {
		// Base keeps the standard information, the names and the index root; the rest spill in
		// order, each extent record filled as far as it goes.
		recs.push_back({n.rec, {}});
		uint64_t base_used = 0, list_est = 0x18;
		for (auto &a : attrs) list_est += align_up(0x1A + 2 * a.name.size(), 8);
		std::set<const AttrIn *> in_base;
		for (auto &a : attrs)
			if (a.type == AT_STANDARD_INFORMATION || a.type == AT_FILE_NAME || a.type == AT_INDEX_ROOT) {
				in_base.insert(&a);
				base_used += a.rec.size();
			}
		// The first extent of the unnamed $DATA stays in the base record when it fits, as Windows
		// keeps it; for $MFT it must, since its run list is what finds the extent records.
		for (auto &a : attrs)
			if (a.type == AT_DATA && a.name.empty() && a.lowest_vcn == 0 &&
			    (mft || base_used + a.rec.size() + list_est <= cap)) {
				in_base.insert(&a);
				base_used += a.rec.size();
			}
		for (auto &a : attrs)
			if (in_base.count(&a)) recs[0].list.push_back(&a);
		uint64_t room = 0;
		for (auto &a : attrs) {
			if (in_base.count(&a)) continue;
			if (recs.size() == 1 || room < a.rec.size()) {
				uint64_t r;
				if (mft) {
					if (mft_ext_next_ > 23) fail("$MFT needs more than 8 extent records");
					r = mft_ext_next_++;
				} else {
					r = next_extent_++;
				}
				recs.push_back({r, {}});
				room = cap;
			}
			if (a.rec.size() > room) fail("attribute too large for a record in " + n.path);
			recs.back().list.push_back(&a);
			room -= a.rec.size();
		}
		// The list names every attribute record of the file, itself excepted, sorted like them.
		std::vector<std::pair<const AttrIn *, std::pair<uint64_t, uint16_t>>> entries;
		for (auto &pr : recs)
			for (size_t i = 0; i < pr.list.size(); i++) {
				uint16_t inst = (uint16_t)(i + (pr.rec == n.rec ? 1 : 0));  // 0 is the list itself
				entries.push_back({pr.list[i], {pr.rec, inst}});
			}
		std::stable_sort(entries.begin(), entries.end(), [&](auto &x, auto &y) { return less(*x.first, *y.first); });
		for (auto &e : entries) {
			const AttrIn &a = *e.first;
			uint16_t len = (uint16_t)align_up(0x1A + 2 * a.name.size(), 8);
			size_t at = al_value.size();
			al_value.resize(at + len);
			uint8_t *p = &al_value[at];
			put32(p, a.type);
			put16(p + 4, len);
			p[6] = (uint8_t)a.name.size();
			p[7] = 0x1A;
			put64(p + 8, (uint64_t)a.lowest_vcn);
			uint16_t seq = e.second.first == n.rec ? n.seq : 1;
			put64(p + 0x10, e.second.first | (uint64_t)seq << 48);
			put16(p + 0x18, e.second.second);
			auto nb = u16bytes(a.name);
			std::copy(nb.begin(), nb.end(), al_value.begin() + at + 0x1A);
		}
		std::vector<uint8_t> res = resident_attr(AT_ATTRIBUTE_LIST, u"", al_value);
		if (n.attr_list_nonres || base_used + res.size() > cap) {
			NonRes nr = put_data(al_value);
			n.other_runs.insert(n.other_runs.end(), nr.rl.begin(), nr.rl.end());
			res = nonres_attr(AT_ATTRIBUTE_LIST, u"", nr, 0, (int64_t)rl_clusters(nr.rl) - 1,
					  encode_mapping_pairs(to_runs(nr.rl, 0, nr.rl.size())));
		}
		if (base_used + res.size() > cap) fail("base record overflows in " + n.path);
		al_attr.push_back({AT_ATTRIBUTE_LIST, u"", 0, res});
		// The list comes right after $STANDARD_INFORMATION and takes instance 0.
		recs[0].list.insert(recs[0].list.begin() + 1, &al_attr[0]);
	}
	for (auto &pr : recs) {
		bool base = pr.rec == n.rec;
		std::vector<uint8_t> &r = new_record(pr.rec, base ? rseq : 1, base ? rflags : (n.deleted ? 0 : 1),
						     base ? 0 : (n.rec | (uint64_t)n.seq << 48), base ? links : 0);
		uint32_t off = attrs_ofs_;
		uint16_t inst = 0;
		std::vector<std::pair<AttrIn *, uint16_t>> order;
		for (AttrIn *a : pr.list) order.push_back({a, (uint16_t)order.size()});
		if (use_list && base) {  // the list is instance 0, the others follow as the list recorded
			uint16_t k = 1;
			for (size_t i = 0; i < order.size(); i++)
				order[i].second = order[i].first->type == AT_ATTRIBUTE_LIST ? 0 : k++;
		}
		for (auto &[a, in] : order) {
			if (off + a->rec.size() + 8 > rs_) fail("record overflows in " + n.path);
			std::copy(a->rec.begin(), a->rec.end(), r.begin() + off);
			put16(&r[off + 0x0E], in);
			inst = std::max<uint16_t>(inst, (uint16_t)(in + 1));
			AttrLocation loc{pr.rec, a->type, utf16_to_utf8(a->name), a->lowest_vcn, off, (uint32_t)a->rec.size()};
			attr_locs_.push_back({pr.rec, loc});
			off += (uint32_t)a->rec.size();
		}
		put32(&r[off], AT_END);
		put32(&r[0x18], off + 8);
		put16(&r[0x28], inst);
		if (!base) n.loc.extent_records.push_back(pr.rec);
	}
	n.loc.record = n.rec;
	n.loc.seq = rseq;
}

// Index of a directory: everything in the root when it fits, otherwise a B-tree of index blocks
// built bottom-up, each level's overflow promoted as separators to the level above.
void Builder::encode_index(Node &n)
{
	struct Key { std::u16string name; std::vector<uint8_t> fn; uint64_t ref; };
	std::vector<Key> keys;
	int self = (int)(&n - nodes_.data());
	std::set<int> seen;
	for (int c : n.children) {
		Node &ch = nodes_[(size_t)c];
		if (ch.deleted || !seen.insert(c).second) continue;
		for (size_t i = 0; i < ch.fn_values.size(); i++) {
			if (ch.fn_parent[i] != self) continue;  // a link in another directory
			const std::vector<uint8_t> &fv = ch.fn_values[i];
			std::u16string nm;
			for (unsigned i = 0; i < fv[0x40]; i++) nm += (char16_t)get16(&fv[0x42 + 2 * i]);
			keys.push_back({nm, fv, ch.rec | (uint64_t)ch.seq << 48});
		}
	}
	std::sort(keys.begin(), keys.end(), [&](const Key &a, const Key &b) { return collate(a.name, b.name, upcase_) < 0; });
	// Names equal but for case may only live side by side in the POSIX namespace.
	auto same_ic = [&](const std::u16string &a, const std::u16string &b) {
		if (a.size() != b.size()) return false;
		for (size_t i = 0; i < a.size(); i++)
			if ((a[i] < upcase_.size() ? upcase_[a[i]] : a[i]) != (b[i] < upcase_.size() ? upcase_[b[i]] : b[i])) return false;
		return true;
	};
	for (size_t i = 1; i < keys.size(); i++) {
		const Key &a = keys[i - 1], &b = keys[i];
		bool posix = a.fn[0x41] == (uint8_t)Namespace::Posix && b.fn[0x41] == (uint8_t)Namespace::Posix;
		if (a.name == b.name || (same_ic(a.name, b.name) && !posix))
			fail("duplicate name \"" + utf16_to_utf8(b.name) + "\" in " + n.path);
	}

	struct Item { const Key *k; int64_t child; };
	auto entry_len = [](const Item &it) { return (uint32_t)align_up(0x10 + it.k->fn.size(), 8) + (it.child >= 0 ? 8 : 0); };
	auto write_entries = [&](std::vector<uint8_t> &out, const std::vector<Item> &items, int64_t last_child) {
		for (const Item &it : items) {
			uint32_t len = entry_len(it);
			size_t at = out.size();
			out.resize(at + len);
			put64(&out[at], it.k->ref);
			put16(&out[at + 8], (uint16_t)len);
			put16(&out[at + 10], (uint16_t)it.k->fn.size());
			put16(&out[at + 12], it.child >= 0 ? 1 : 0);
			std::copy(it.k->fn.begin(), it.k->fn.end(), out.begin() + (ptrdiff_t)at + 0x10);
			if (it.child >= 0) put64(&out[at + len - 8], (uint64_t)it.child);
		}
		size_t at = out.size();
		uint32_t len = last_child >= 0 ? 0x18 : 0x10;
		out.resize(at + len);
		put16(&out[at + 8], (uint16_t)len);
		put16(&out[at + 12], (uint16_t)(2 | (last_child >= 0 ? 1 : 0)));
		if (last_child >= 0) put64(&out[at + 0x10], (uint64_t)last_child);
	};

	// Room for the root node in the base record, after the other attributes a directory has.
	uint64_t other = 0x18 + 72;  // $STANDARD_INFORMATION
	for (auto &fv : n.fn_values) other += align_up(0x18 + fv.size(), 8);
	uint64_t fixed = 0x18 + 8 + 0x20;                  // index root attribute header, name, root header
	uint64_t big_extra = (0x48 + 8 + 16) + (0x18 + 8 + 8);  // $INDEX_ALLOCATION and $BITMAP
	uint64_t cap = rs_ - attrs_ofs_ - 8;
	int64_t root_room = (int64_t)cap - (int64_t)other - (int64_t)fixed - (int64_t)big_extra - 0x18;
	uint32_t max_n = n.index_node_entries;
	uint32_t usa = g_.index_block_size / 512 + 1;
	uint32_t entries_start = (uint32_t)align_up(0x28 + 2 * usa, 8);
	int64_t block_room = (int64_t)g_.index_block_size - entries_start - 0x18;

	uint32_t vcns_per_block = g_.index_block_size >> vcn_bits_;
	auto vcn_of = [&](int64_t b) { return b * (int64_t)vcns_per_block; };
	std::vector<Item> level;
	for (const Key &k : keys) level.push_back({&k, -1});
	int64_t last_child = -1;
	std::vector<std::vector<uint8_t>> blocks;  // node contents (entries) by block number
	auto fits = [&](const std::vector<Item> &items, int64_t room) {
		int64_t s = 0;
		for (auto &it : items) s += entry_len(it);
		return s <= room && (!max_n || items.size() <= max_n);
	};
	// An empty level is a root with only its end entry, which always goes in (the other
	// attributes spill through an attribute list if the record is too full).
	while (!level.empty() && !fits(level, root_room)) {
		// Pack this level into blocks; the entry after a full block moves up as separator.
		std::vector<Item> up;
		std::vector<Item> cur;
		int64_t used = 0;
		for (size_t i = 0; i < level.size(); i++) {
			Item it = level[i];
			int64_t need = entry_len(it);
			bool full = used + need > block_room || (max_n && cur.size() >= max_n);
			if (full && !cur.empty()) {
				std::vector<uint8_t> e;
				write_entries(e, cur, it.child);  // the separator's old child ends this block
				int64_t b = (int64_t)blocks.size();
				blocks.push_back(e);
				up.push_back({it.k, vcn_of(b)});
				cur.clear();
				used = 0;
				continue;
			}
			if (need > block_room) fail("index entry larger than an index block");
			cur.push_back(it);
			used += need;
		}
		std::vector<uint8_t> e;
		write_entries(e, cur, last_child);
		last_child = vcn_of((int64_t)blocks.size());
		blocks.push_back(e);
		level = up;
	}
	std::vector<uint8_t> root_entries;
	write_entries(root_entries, level, last_child);

	std::vector<uint8_t> root(0x20);
	put32(&root[0], AT_FILE_NAME);
	put32(&root[4], 1);  // file names collate by the upcase table
	put32(&root[8], g_.index_block_size);
	root[12] = (uint8_t)(g_.index_block_size >= cs_ ? g_.index_block_size / cs_ : vcns_per_block);
	put32(&root[0x10], 0x10);
	put32(&root[0x14], (uint32_t)(0x10 + root_entries.size()));
	put32(&root[0x18], (uint32_t)(0x10 + root_entries.size()));
	root[0x1C] = blocks.empty() ? 0 : 1;
	root.insert(root.end(), root_entries.begin(), root_entries.end());
	n.attrs.push_back({AT_INDEX_ROOT, u"$I30", 0, resident_attr(AT_INDEX_ROOT, u"$I30", root)});
	if (blocks.empty()) return;

	std::vector<uint8_t> ia(blocks.size() * g_.index_block_size);
	for (size_t b = 0; b < blocks.size(); b++) {
		uint8_t *p = &ia[b * g_.index_block_size];
		memcpy(p, "INDX", 4);
		put16(p + 4, 0x28);
		put16(p + 6, (uint16_t)usa);
		put64(p + 0x10, (uint64_t)vcn_of((int64_t)b));
		put32(p + 0x18, entries_start - 0x18);
		put32(p + 0x1C, (uint32_t)(entries_start - 0x18 + blocks[b].size()));
		put32(p + 0x20, g_.index_block_size - 0x18);
		// A node with child pointers is marked as such.
		bool has_children = false;
		for (size_t at = 0; at < blocks[b].size();) {
			uint16_t len = get16(&blocks[b][at + 8]), fl = get16(&blocks[b][at + 12]);
			if (fl & 1) has_children = true;
			if (fl & 2) break;
			at += len;
		}
		p[0x24] = has_children ? 1 : 0;
		memcpy(p + entries_start, blocks[b].data(), blocks[b].size());
		apply_fixups(p, g_.index_block_size, 1);
	}
	NonRes nr = put_data(ia);
	for (auto &r : nr.rl) n.loc.index_runs.push_back({r.lcn, r.len});
	auto recs = nonres_records(AT_INDEX_ALLOCATION, u"$I30", nr, 1, (uint32_t)cap);
	for (auto &a : recs) n.attrs.push_back(a);
	std::vector<uint8_t> bm(align_up((blocks.size() + 7) / 8, 8));
	for (size_t b = 0; b < blocks.size(); b++) bm[b / 8] |= (uint8_t)(1 << (b % 8));
	n.attrs.push_back({AT_BITMAP, u"$I30", 0, resident_attr(AT_BITMAP, u"$I30", bm)});
}

// $STANDARD_INFORMATION and $FILE_NAME values, then the record(s).
void Builder::encode_file(Node &n)
{
	// Works on a copy, to which the standard information and the names are added; their order here
	// is free because place() sorts.
	std::vector<AttrIn> attrs = n.attrs;
	attrs.push_back({AT_STANDARD_INFORMATION, u"", 0, resident_attr(AT_STANDARD_INFORMATION, u"", si_value(n))});
	for (auto &fv : n.fn_values) attrs.push_back({AT_FILE_NAME, u"", 0, resident_attr(AT_FILE_NAME, u"", fv, 0, 1)});
	place(n, attrs, n.rec == 0);
}

void Builder::write_logfile(const std::vector<Rl> &rl, uint64_t size)
{
	// Two restart pages need 8192 bytes, so a smaller journal can only be filled with 0xFF, like
	// an empty one.
	if (v_.logfile == LogFileKind::Empty || size < 8192) {
		fill_runs(rl, 0, 0xFF, size);
		return;
	}
	fill_runs(rl, 8192, 0xFF, size - 8192);
	// Counts the bits of the file size for the sequence number field below: 256 KiB is 2^18, so
	// `bits` is 19 and the field gets 67 - 19 = 48.
	int bits = 0;
	for (uint64_t s = size; s; s >>= 1) bits++;
	for (int page = 0; page < 2; page++) {
		std::vector<uint8_t> p(4096);
		memcpy(&p[0], "RSTR", 4);
		put16(&p[4], 0x1E);
		put16(&p[6], 4096 / 512 + 1);
		put32(&p[0x10], 4096);
		put32(&p[0x14], 4096);
		put16(&p[0x18], 0x30);
		bool badver = v_.logfile == LogFileKind::BadVersion;
		put16(&p[0x1A], badver ? 0 : 1);
		put16(&p[0x1C], badver ? 2 : 1);
		uint8_t *ra = &p[0x30];
		put64(ra, 0x100000 + page);  // the second page is the more recent one
		put16(ra + 8, 1);
		put16(ra + 0x0A, 0xFFFF);
		put16(ra + 0x0C, 0);
		// 2 marks the volume as cleanly unmounted; leaving it out makes the journal look in use.
		put16(ra + 0x0E, v_.logfile == LogFileKind::Dirty ? 0 : 2);
		put32(ra + 0x10, (uint32_t)(67 - bits));
		// The restart area with its one client record: 0x40 bytes of header and 0xA0 for the
		// client.
		put16(ra + 0x14, 0x40 + 0xA0);
		put16(ra + 0x16, 0x40);
		put64(ra + 0x18, size);
		put16(ra + 0x24, 0x30);
		put16(ra + 0x26, 0x40);
		uint8_t *cl = ra + 0x40;
		put16(cl + 0x10, 0xFFFF);
		put16(cl + 0x12, 0xFFFF);
		put16(cl + 0x14, 1);
		put32(cl + 0x1C, 8);
		for (int i = 0; i < 4; i++) put16(cl + 0x20 + 2 * i, (uint16_t)"NTFS"[i]);
		apply_fixups(p.data(), p.size(), 1);
		// Done after the fixups, so the end of the page's second 512-byte block no longer matches
		// the update sequence number, as after an interrupted write.
		if (v_.logfile == LogFileKind::TornSector) put16(&p[1022], 0xBAD0);
		write_runs(rl, (uint64_t)page * 4096, p.data(), p.size());
	}
}

std::vector<uint8_t> attrdef_value()
{
	struct D { const char *name; uint32_t type, coll, flags; uint64_t min, max; };
	static const D defs[] = {
		{"$STANDARD_INFORMATION", 0x10, 0, 0x40, 0x30, 0x48}, {"$ATTRIBUTE_LIST", 0x20, 0, 0x80, 0, ~0ULL},
		{"$FILE_NAME", 0x30, 1, 0x42, 0x44, 0x242},          {"$OBJECT_ID", 0x40, 0, 0x40, 0, 0x100},
		{"$SECURITY_DESCRIPTOR", 0x50, 0, 0x80, 0, ~0ULL},   {"$VOLUME_NAME", 0x60, 0, 0x40, 2, 0x100},
		{"$VOLUME_INFORMATION", 0x70, 0, 0x40, 0xC, 0xC},    {"$DATA", 0x80, 0, 0, 0, ~0ULL},
		{"$INDEX_ROOT", 0x90, 0, 0x40, 0, ~0ULL},            {"$INDEX_ALLOCATION", 0xA0, 0, 0x80, 0, ~0ULL},
		{"$BITMAP", 0xB0, 0, 0x80, 0, ~0ULL},                {"$REPARSE_POINT", 0xC0, 0, 0x80, 0, 0x4000},
		{"$EA_INFORMATION", 0xD0, 0, 0x40, 8, 8},            {"$EA", 0xE0, 0, 0, 0, 0x10000},
		{"$LOGGED_UTILITY_STREAM", 0x100, 0, 0x80, 0, 0x10000},
	};
	// Room for 16 entries of 160 bytes. The table has 15, so the last entry stays zero and ends
	// the list.
	std::vector<uint8_t> v(2560);
	size_t i = 0;
	for (const D &d : defs) {
		uint8_t *p = &v[160 * i++];
		for (size_t k = 0; d.name[k]; k++) put16(p + 2 * k, (uint8_t)d.name[k]);
		put32(p + 0x80, d.type);
		put32(p + 0x88, d.coll);
		put32(p + 0x8C, d.flags);
		put64(p + 0x90, d.min);
		put64(p + 0x98, d.max);
	}
	return v;
}

// Rounds up, and is exact for powers of two: 1024 gives 10. Both 0 and 1 give 0.
unsigned log2u(uint64_t v)
{
	unsigned b = 0;
	while ((1ULL << b) < v) b++;
	return b;
}

bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

Built Builder::run(const std::string &path)
{
	ss_ = g_.sector_size;
	cs_ = g_.cluster_size;
	rs_ = g_.mft_record_size;
	if (ss_ != 512 && ss_ != 1024 && ss_ != 2048 && ss_ != 4096) fail("sector size must be 512 to 4096");
	if (!pow2(cs_) || cs_ < ss_ || cs_ > 65536 || cs_ / ss_ > 128) fail("bad cluster size");
	if (rs_ != 1024 && rs_ != 4096) fail("MFT record size must be 1024 or 4096");
	if (!pow2(g_.index_block_size) || g_.index_block_size < 512 || g_.index_block_size < ss_)
		fail("bad index block size");
	if (g_.index_block_size / cs_ > 64) fail("index block size above 64 clusters has no boot sector code");
	if (g_.volume_size % ss_) fail("volume size not a multiple of the sector size");
	usa_count_ = (uint16_t)(rs_ / 512 + 1);
	attrs_ofs_ = (uint16_t)align_up(0x30 + 2 * usa_count_, 8);
	total_sectors_ = g_.volume_size / ss_;
	if (total_sectors_ < 2) fail("volume too small");
	nr_clusters_ = (int64_t)((total_sectors_ - 1) / (cs_ / ss_));
	vcn_bits_ = g_.index_block_size < cs_ ? log2u(ss_) : log2u(cs_);
	al_ = std::make_unique<Allocator>(nr_clusters_);
	upcase_ = v_.upcase.empty() ? default_upcase() : v_.upcase;

	// Nodes: root first, then the system files in the root, then the described files.
	add_node("/.", -1, true, 5);
	nodes_[0].name.assign(1, u'.');
	nodes_[0].fattr = FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM;
	static const char *sys[] = {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", nullptr,
				    "$Bitmap", "$Boot", "$BadClus", "$Secure", "$UpCase", "$Extend"};
	int sys_node[12];
	for (int r = 0; r < 12; r++) {
		if (r == 5) { sys_node[r] = 0; continue; }
		sys_node[r] = add_node(std::string("/") + sys[r], 0, r == 11, (uint64_t)r);
		nodes_[(size_t)sys_node[r]].fattr = FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM;
	}
	std::vector<File> files = v_.files;
	if (v_.hiberfil != HiberKind::None) {
		File h;
		h.path = "/hiberfil.sys";
		h.hidden_system = true;
		Stream s;
		s.data.resize(65536);
		for (size_t i = 4096; i < s.data.size(); i++) s.data[i] = (uint8_t)(i * 7 + 1);
		if (v_.hiberfil == HiberKind::Hibr) memcpy(s.data.data(), "hibr", 4);
		if (v_.hiberfil == HiberKind::Other) memcpy(s.data.data() + 100, "wake", 4);
		h.streams.push_back(s);
		files.push_back(h);
	}
	std::map<std::string, int> by_path{{"", 0}, {"/", 0}};
	uint64_t rec = FIRST_USER_RECORD;
	for (const File &f : files) {
		if (f.path.size() < 2 || f.path[0] != '/' || f.path.back() == '/') fail("bad path \"" + f.path + "\"");
		auto dir_of = [&](const std::string &p) {
			auto it = by_path.find(p.substr(0, p.rfind('/')));
			if (it == by_path.end() || !nodes_[(size_t)it->second].dir)
				fail("parent directory of " + p + " not described before it");
			return it->second;
		};
		// An orphan is in no directory; its path only names it in the description.
		int parent = f.orphan_parent ? -1 : dir_of(f.path);
		if (by_path.count(f.path)) fail("duplicate path " + f.path);
		int id = add_node(f.path, parent, f.directory, rec++);
		Node &n = nodes_[(size_t)id];
		n.file = &files[(size_t)(&f - files.data())];
		n.ns = f.ns;
		n.orphan = f.orphan_parent.has_value();
		n.deleted = f.deleted;
		n.times = f.times;
		n.fn_times = f.fn_times.value_or(f.times);
		if (f.raw_name) n.name = *f.raw_name;
		if (!f.links.empty() && f.directory) fail("a directory has one name: link to " + f.path);
		for (const std::string &l : f.links) {
			if (l.size() < 2 || l[0] != '/' || l.back() == '/') fail("bad path \"" + l + "\"");
			if (by_path.count(l)) fail("duplicate path " + l);
			int d = dir_of(l);
			n.links.push_back({utf8_to_utf16(l.substr(l.rfind('/') + 1)), d});
			nodes_[(size_t)d].children.push_back(id);
			by_path[l] = id;
		}
		if (!f.dos_name.empty()) {
			n.dos = utf8_to_utf16(f.dos_name);
			n.ns = Namespace::Win32;
		}
		n.fattr = f.directory ? 0 : FILE_ATTR_ARCHIVE;
		if (f.hidden_system) n.fattr |= FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM;
		n.attr_list = f.attr_list;
		n.attr_list_nonres = f.attr_list_nonresident;
		n.index_node_entries = f.index_node_entries;
		by_path[f.path] = id;
	}
	next_extent_ = rec;

	// Fixed areas: $Boot at 0, the MFT zone after it, $MFTMirr in the middle of the volume.
	uint64_t boot_clusters = align_up(8192, cs_) / cs_;
	al_->mark(0, boot_clusters);
	// Records a stream adds are its extents beyond the first, and a guess at the extent records
	// a long run list spills into; the zone left over once every record is known is released.
	uint64_t est = FIRST_USER_RECORD + files.size() + v_.mft_spare_records + 16;
	for (const File &f : files)
		for (const Stream &s : f.streams) est += (s.extents ? s.extents - 1 : 0) + s.fragments / 16;
	// $MFT grows in steps of whole clusters and at least 8 records; the zone is sized the same
	// way, so that a one-run $MFT does not outgrow it by the rounding alone.
	uint64_t mft_step = std::max<uint64_t>(std::max<uint64_t>(1, cs_ / rs_), 8);
	uint64_t zone_clusters = align_up(align_up(est, mft_step) * rs_, cs_) / cs_;
	uint32_t mft_pieces = std::max(v_.mft_fragments, v_.mft_extents);
	if (mft_pieces > 1) zone_clusters = align_up(32 * rs_, cs_) / cs_;  // later pieces come at the end
	int64_t mft_lcn = (int64_t)boot_clusters;
	al_->mark(mft_lcn, zone_clusters);
	int32_t mirr_records = cs_ > 4 * rs_ ? (int32_t)(cs_ / rs_) : 4;
	uint64_t mirr_clusters = align_up((uint64_t)mirr_records * rs_, cs_) / cs_;
	int64_t mirr_lcn = nr_clusters_ / 2;
	bool mid_free = mirr_lcn + (int64_t)mirr_clusters <= nr_clusters_;
	for (uint64_t i = 0; mid_free && i < mirr_clusters; i++) mid_free = !al_->is_used(mirr_lcn + (int64_t)i);
	if (mid_free) al_->mark(mirr_lcn, mirr_clusters);
	else mirr_lcn = al_->alloc(mirr_clusters);

	auto sysn = [&](int r) -> Node & { return nodes_[(size_t)sys_node[r]]; };
	auto set_data = [&](Node &n, const NonRes &nr) {
		for (auto &r : nr.rl) n.loc.runs[""].push_back({r.lcn, r.len});
		n.fn_alloc = nr.alloc;
		n.fn_size = nr.size;
		for (auto &a : data_attrs(u"", nr)) n.attrs.push_back(a);
	};
	// $LogFile
	uint64_t log_size = v_.logfile_size ? v_.logfile_size : 256 * 1024;
	if (v_.logfile == LogFileKind::TooSmall) log_size = 196608;
	if (log_size % cs_) log_size = align_up(log_size, cs_);
	{
		NonRes nr;
		nr.rl.push_back({0, al_->alloc(log_size / cs_), log_size / cs_});
		nr.alloc = nr.size = nr.init = log_size;
		write_logfile(nr.rl, log_size);
		set_data(sysn(2), nr);
	}
	// $AttrDef
	set_data(sysn(4), put_data(attrdef_value()));
	// $Bitmap: clusters now, contents once every allocation is done.
	uint64_t bitmap_bytes = align_up((uint64_t)(nr_clusters_ + 7) / 8, 8);
	NonRes bitmap_nr;
	{
		uint64_t c = align_up(bitmap_bytes, cs_) / cs_;
		bitmap_nr.rl.push_back({0, al_->alloc(c), c});
		bitmap_nr.alloc = c * cs_;
		bitmap_nr.size = bitmap_nr.init = bitmap_bytes;
		set_data(sysn(6), bitmap_nr);
	}
	// $Boot
	{
		NonRes nr;
		nr.rl.push_back({0, 0, boot_clusters});
		nr.alloc = boot_clusters * cs_;
		nr.size = nr.init = boot_clusters * cs_;
		set_data(sysn(7), nr);
	}
	// $BadClus: empty unnamed $DATA and "$Bad", one hole over the whole volume.
	{
		Node &n = sysn(8);
		n.attrs.push_back({AT_DATA, u"", 0, resident_attr(AT_DATA, u"", {})});
		NonRes nr;
		nr.rl.push_back({0, -1, (uint64_t)nr_clusters_});
		nr.alloc = nr.size = (uint64_t)nr_clusters_ * cs_;
		nr.init = nr.size;
		for (auto &a : data_attrs(u"$Bad", nr)) n.attrs.push_back(a);
	}
	// $Secure: no descriptors; its two indexes are empty roots.
	{
		Node &n = sysn(9);
		n.attrs.push_back({AT_DATA, u"$SDS", 0, resident_attr(AT_DATA, u"$SDS", {})});
		for (auto [nm, coll] : {std::pair<std::u16string, uint32_t>{u"$SDH", 0x12}, {u"$SII", 0x10}}) {
			std::vector<uint8_t> root(0x30);
			put32(&root[4], coll);
			put32(&root[8], g_.index_block_size);
			root[12] = (uint8_t)(g_.index_block_size >= cs_ ? g_.index_block_size / cs_ : g_.index_block_size >> vcn_bits_);
			put32(&root[0x10], 0x10);
			put32(&root[0x14], 0x20);
			put32(&root[0x18], 0x20);
			put16(&root[0x20 + 8], 0x10);
			put16(&root[0x20 + 12], 2);
			n.attrs.push_back({AT_INDEX_ROOT, nm, 0, resident_attr(AT_INDEX_ROOT, nm, root)});
		}
	}
	// $UpCase
	{
		std::vector<uint8_t> b(upcase_.size() * 2);
		for (size_t i = 0; i < upcase_.size(); i++) put16(&b[2 * i], upcase_[i]);
		set_data(sysn(10), put_data(b));
	}
	// $Volume
	{
		Node &n = sysn(3);
		if (v_.label) {
			auto nb = u16bytes(utf8_to_utf16(*v_.label));
			n.attrs.push_back({AT_VOLUME_NAME, u"", 0, resident_attr(AT_VOLUME_NAME, u"", nb)});
		}
		std::vector<uint8_t> vi(12);
		vi[8] = v_.major_ver;
		vi[9] = v_.minor_ver;
		put16(&vi[10], v_.vol_flags);
		n.attrs.push_back({AT_VOLUME_INFORMATION, u"", 0, resident_attr(AT_VOLUME_INFORMATION, u"", vi)});
		n.attrs.push_back({AT_DATA, u"", 0, resident_attr(AT_DATA, u"", {})});
	}
	// $MFTMirr: its run is fixed; its bytes are the first records, copied at the end.
	{
		NonRes nr;
		nr.rl.push_back({0, mirr_lcn, mirr_clusters});
		nr.alloc = mirr_clusters * cs_;
		nr.size = nr.init = (uint64_t)mirr_records * rs_;
		set_data(sysn(1), nr);
	}

	// Described files: stream contents first.
	for (Node &n : nodes_) {
		if (!n.file) continue;
		const File &f = *n.file;
		if (f.directory) {
			if (!f.streams.empty()) fail("streams on directory " + f.path);
			continue;
		}
		bool unnamed = false;
		std::set<std::string> seen;
		std::vector<const Stream *> ss;
		for (const Stream &s : f.streams) {
			if (!seen.insert(s.name).second) fail("duplicate stream in " + f.path);
			std::string why = stream_problem(s);
			if (!why.empty()) fail(why + " (stream \"" + s.name + "\" of " + f.path + ")");
			ss.push_back(&s);
			unnamed |= s.name.empty();
		}
		static const Stream empty_stream;
		if (!unnamed) ss.insert(ss.begin(), &empty_stream);
		for (const Stream *sp : ss) {
			const Stream &s = *sp;
			Source src;
			src.s = &s;
			if (s.gen) src.size = s.size;
			else { src.bytes = &s.data; src.size = s.data.size(); }
			src.init = std::min(src.size, s.initialized_size.value_or(src.size));
			std::u16string name = utf8_to_utf16(s.name);
			if (name.size() > 255) fail("stream name longer than 255 units in " + f.path);
			bool reuse = s.name.empty() && !f.reuse_clusters.empty();
			bool resident = s.residency == Residency::Resident ||
					(s.residency == Residency::Auto && src.size <= rs_ / 4 && !s.compressed &&
					 !s.sparse && s.runs.empty() && s.fragments <= 1 && s.extents <= 1 &&
					 !s.initialized_size && !reuse);
			if (reuse && (resident || s.compressed || s.sparse || !s.runs.empty() || s.fragments > 1))
				fail("reuse-clusters takes a stream the builder places itself: not resident, compressed, "
				     "sparse, fragmented or with runs (" + f.path + ")");
			Md5 md5;
			uint64_t alloc;
			uint16_t aflags = f.encrypted && s.name.empty() ? ATTR_ENCRYPTED : 0;
			if (resident) {
				std::vector<uint8_t> val(src.size);
				if (src.size) src.read_intended(0, val.data(), val.size());
				md5.update(val.data(), val.size());
				n.attrs.push_back({AT_DATA, name, 0, resident_attr(AT_DATA, name, val, aflags)});
				alloc = align_up(src.size, 8);
			} else {
				std::vector<Rl> preset;
				if (reuse) preset = take_reused(f, align_up(src.size, cs_) / cs_, by_path);
				NonRes nr = put_stream(s, src, md5, reuse ? &preset : nullptr);
				nr.flags |= aflags;
				for (auto &a : data_attrs(name, nr, s.extents)) n.attrs.push_back(a);
				alloc = nr.alloc;
				std::vector<Run> runs;
				for (auto &r : nr.rl) runs.push_back({r.lcn, r.len});
				n.loc.runs[s.name] = runs;
				if (s.name.empty()) {
					if (nr.flags & ATTR_COMPRESSED) n.fattr |= FILE_ATTR_COMPRESSED;
					if (nr.flags & ATTR_SPARSE) n.fattr |= FILE_ATTR_SPARSE;
				}
			}
			if (s.name.empty()) {
				n.fn_alloc = alloc;
				n.fn_size = src.size;
			}
			std::string sum = md5.hex();
			manifest_.push_back({f.path, n.rec, s.name, src.size, sum, f.deleted});
		}
		if (f.encrypted) n.fattr |= FILE_ATTR_ENCRYPTED;
		// A link is the same file under another path: the same rows again.
		size_t rows = manifest_.size(), first = rows - ss.size();
		for (const std::string &l : f.links)
			for (size_t i = first; i < rows; i++) {
				ManifestEntry e = manifest_[i];
				e.path = l;
				manifest_.push_back(e);
			}
	}

	// Names, then directory indexes (children first so their sizes are final), then records.
	for (Node &n : nodes_) {
		if (n.rec == 5) {
			n.fn_values.push_back(fn_value(n, u".", Namespace::Win32AndDos, 0));
			n.fn_parent.push_back(0);
			continue;
		}
		n.fn_values.push_back(fn_value(n, n.name, n.ns, n.parent));
		n.fn_parent.push_back(n.parent);
		if (!n.dos.empty()) {
			n.fn_values.push_back(fn_value(n, n.dos, Namespace::Dos, n.parent));
			n.fn_parent.push_back(n.parent);
		}
		for (auto &[name, d] : n.links) {
			n.fn_values.push_back(fn_value(n, name, n.ns, d));
			n.fn_parent.push_back(d);
		}
	}
	nodes_[0].children.insert(nodes_[0].children.begin(), 0);  // the root lists itself as "."
	for (size_t i = nodes_.size(); i-- > 0;)
		if (nodes_[i].dir) encode_index(nodes_[i]);
	for (Node &n : nodes_)
		if (n.rec != 0) encode_file(n);

	// $MFT: every record is known now.
	// Exactly the records used plus the spare ones; the clusters round up, and the records in
	// their slack lie past $MFT's data size. $MFT holds at least the records $MFTMirr copies
	// (a cluster's worth on clusters above 4 records), and several pieces a step of records each.
	uint64_t used = next_extent_;
	uint64_t mft_records = std::max<uint64_t>(used + v_.mft_spare_records, (uint64_t)mirr_records);
	if (mft_pieces > 1)
		mft_records = std::max<uint64_t>(mft_records, zone_clusters * cs_ / rs_ + (mft_pieces - 1) * mft_step);
	uint64_t mft_clusters = align_up(mft_records * rs_, cs_) / cs_;
	if (mft_pieces == 1 && mft_clusters > zone_clusters) {
		// More records than the zone holds (extent records of the files): one fragment is one
		// run, grown in place when the clusters after the zone are free, else moved whole.
		bool grow = mft_lcn + (int64_t)mft_clusters <= nr_clusters_;
		for (uint64_t c = zone_clusters; grow && c < mft_clusters; c++) grow = !al_->is_used(mft_lcn + (int64_t)c);
		if (grow) {
			al_->mark(mft_lcn + (int64_t)zone_clusters, mft_clusters - zone_clusters);
		} else {
			int64_t moved = al_->try_alloc(mft_clusters);
			if (moved < 0) fail("volume full: no " + std::to_string(mft_clusters) + " free contiguous clusters for $MFT");
			al_->release(mft_lcn, zone_clusters);
			mft_lcn = moved;
		}
		zone_clusters = mft_clusters;
	}
	NonRes mft_nr;
	mft_nr.rl.push_back({0, mft_lcn, std::min(zone_clusters, mft_clusters)});
	if (mft_clusters > zone_clusters) {
		uint64_t rest = mft_clusters - zone_clusters;
		uint32_t pieces = mft_pieces > 1 ? mft_pieces - 1 : 1;
		int64_t gap = al_->alloc(1);  // keeps the next piece from joining the zone
		auto more = al_->alloc_fragmented(rest, pieces, false);
		al_->release(gap, 1);
		for (auto &r : more) mft_nr.rl.push_back({(int64_t)rl_clusters(mft_nr.rl), r.lcn, r.len});
	} else if (zone_clusters > mft_clusters) {
		al_->release(mft_lcn + (int64_t)mft_clusters, zone_clusters - mft_clusters);
	}
	mft_nr.alloc = mft_clusters * cs_;
	mft_nr.size = mft_nr.init = mft_records * rs_;
	std::vector<uint8_t> mft_bitmap(align_up((mft_records + 7) / 8, 8));
	NonRes mftbmp_nr = put_data(mft_bitmap);
	{
		Node &n = sysn(0);
		for (auto &a : nonres_records(AT_DATA, u"", mft_nr, v_.mft_extents, rs_ - attrs_ofs_ - 8)) n.attrs.push_back(a);
		for (auto &a : nonres_records(AT_BITMAP, u"", mftbmp_nr, 1, rs_ - attrs_ofs_ - 8)) n.attrs.push_back(a);
		n.attr_list = v_.mft_extents > 1;
		encode_file(n);
		if (!n.loc.extent_records.empty() && mft_nr.rl[0].len * cs_ / rs_ <= n.loc.extent_records.back())
			fail("$MFT extent records lie outside its first run");
	}
	for (uint64_t r = 0; r < 16; r++) mft_bitmap[r / 8] |= (uint8_t)(1 << (r % 8));
	std::set<uint64_t> freed_records;
	for (Node &n : nodes_) {
		if (!n.deleted) continue;
		freed_records.insert(n.rec);
		freed_records.insert(n.loc.extent_records.begin(), n.loc.extent_records.end());
		for (auto &[name, runs] : n.loc.runs)
			for (const Run &r : runs)
				if (r.lcn != -1) freed_.push_back(r);
		for (const Run &r : n.loc.index_runs) freed_.push_back(r);
		for (const Rl &r : n.other_runs) freed_.push_back({r.lcn, r.len});
	}
	for (auto &kv : records_)
		if (!freed_records.count(kv.first)) mft_bitmap[kv.first / 8] |= (uint8_t)(1 << (kv.first % 8));
	write_runs(mftbmp_nr.rl, 0, mft_bitmap.data(), mft_bitmap.size());
	// Formatted free records, and the reserved 12..23 never used.
	for (uint64_t r = 0; r < mft_records; r++) {
		if (records_.count(r)) continue;
		new_record(r, r < 16 ? (uint16_t)r : 1, r >= 12 && r < 16 ? 1 : 0, 0, 0);
	}

	// Cluster bitmap, after the last allocation; bits past the volume's end read as in use.
	{
		std::vector<uint8_t> bm(bitmap_bytes);
		const auto &bits = al_->bits();
		for (int64_t l = 0; l < nr_clusters_; l++)
			if (bits[(size_t)l]) bm[(size_t)(l / 8)] |= (uint8_t)(1 << (l % 8));
		for (uint64_t l = (uint64_t)nr_clusters_; l < bitmap_bytes * 8; l++) bm[l / 8] |= (uint8_t)(1 << (l % 8));
		// A deleted file's clusters are free, unless a later file took them.
		for (const Run &r : freed_)
			for (uint64_t i = 0; i < r.length; i++) bm[(size_t)((uint64_t)(r.lcn) + i) / 8] &= (uint8_t)~(1 << ((r.lcn + (int64_t)i) % 8));
		for (const Run &r : reused_)
			for (uint64_t i = 0; i < r.length; i++) bm[(size_t)((uint64_t)(r.lcn) + i) / 8] |= (uint8_t)(1 << ((r.lcn + (int64_t)i) % 8));
		write_runs(bitmap_nr.rl, 0, bm.data(), bm.size());
	}
	// Records with their update sequences, into $MFT and the first ones into $MFTMirr.
	std::vector<uint8_t> mirror;
	for (auto &kv : records_) {
		std::vector<uint8_t> r = kv.second;
		apply_fixups(r.data(), r.size(), 1);
		write_runs(mft_nr.rl, kv.first * rs_, r.data(), r.size());
		if (kv.first < (uint64_t)mirr_records) mirror.insert(mirror.end(), r.begin(), r.end());
	}
	img_.write(lcn_off(mirr_lcn), mirror.data(), mirror.size());

	// Boot sector and its backup in the volume's last sector.
	{
		std::vector<uint8_t> b(ss_);
		b[0] = 0xEB; b[1] = 0x52; b[2] = 0x90;
		memcpy(&b[3], "NTFS    ", 8);
		put16(&b[0x0B], (uint16_t)ss_);
		b[0x0D] = (uint8_t)(cs_ / ss_);
		b[0x15] = 0xF8;
		put16(&b[0x18], 63);
		put16(&b[0x1A], 255);
		put32(&b[0x1C], (uint32_t)v_.hidden_sectors);
		put32(&b[0x24], 0x00800080);
		put64(&b[0x28], total_sectors_ - 1);
		put64(&b[0x30], (uint64_t)mft_lcn);
		put64(&b[0x38], (uint64_t)mirr_lcn);
		auto code = [&](uint32_t size) -> uint8_t {
			return size >= cs_ ? (uint8_t)(size / cs_) : (uint8_t)(int8_t)-(int)log2u(size);
		};
		b[0x40] = code(rs_);
		b[0x44] = code(g_.index_block_size);
		put64(&b[0x48], v_.serial);
		put16(&b[0x1FE], 0xAA55);
		img_.write(vol_off_, b.data(), b.size());
		img_.write(vol_off_ + (total_sectors_ - 1) * ss_, b.data(), b.size());
	}

	Built out;
	out.image = path;
	out.volume_offset = vol_off_;
	out.geom = g_;
	out.nr_clusters = nr_clusters_;
	out.mft_lcn = mft_lcn;
	out.mftmirr_lcn = mirr_lcn;
	out.mftmirr_records = (uint32_t)mirr_records;
	for (auto &r : mft_nr.rl) out.mft_runs.push_back({r.lcn, r.len});
	out.mft_records = mft_records;
	out.manifest = manifest_;
	for (Node &n : nodes_) {
		if (!n.file) continue;
		RecordEntry e;
		e.record = n.rec;
		e.paths.push_back(n.path);
		e.paths.insert(e.paths.end(), n.file->links.begin(), n.file->links.end());
		e.deleted = n.deleted;
		e.orphan = n.orphan;
		e.times = n.times;
		e.fn_times = n.fn_times;
		e.raw_name = n.file->raw_name;
		auto r = reuse_of_.find(n.rec);
		if (r != reuse_of_.end()) {
			e.reused = r->second.first;
			e.reused_by = r->second.second;
		}
		out.records.push_back(e);
	}
	for (Node &n : nodes_) {
		std::string p = n.rec == 5 ? "/" : n.path;
		out.files[p] = n.loc;
	}
	for (auto &[rec_no, loc] : attr_locs_) {
		AttrLocation a = loc;
		a.offset = out.record_offset(rec_no) + loc.offset;
		out.attrs.push_back(a);
	}
	return out;
}

}  // namespace

// Finds where a record starts in the image. With 4096-byte clusters, 1024-byte records and runs of
// 2 clusters at LCN 100 and 4 at LCN 50, record 9 is at byte 9216, so VCN 2, which is LCN 50 plus
// 1024 bytes. The mirror is one run and needs no lookup.
uint64_t Built::record_offset(uint64_t rec, bool mirror) const
{
	uint64_t byte = rec * geom.mft_record_size;
	if (mirror) {
		if (rec >= mftmirr_records) fail("record not mirrored");
		return cluster_offset(mftmirr_lcn) + byte;
	}
	uint64_t vcn = byte / geom.cluster_size, within = byte % geom.cluster_size, at = 0;
	for (const Run &r : mft_runs) {
		if (vcn < at + r.length) return cluster_offset(r.lcn + (int64_t)(vcn - at)) + within;
		at += r.length;
	}
	fail("record " + std::to_string(rec) + " beyond $MFT");
}

// Takes the path as described, "/" for the root; system files are found under names such as
// "/$MFT". An unknown path fails, so the reference returned is valid as long as the result object.
const FileLocation &Built::file(const std::string &path) const
{
	auto it = files.find(path);
	if (it == files.end()) fail("no file " + path);
	return it->second;
}

// Searches the base record and the extent records of the file and returns the first match in the
// order of placement. For an attribute in several extents that is the one with the lowest VCN.
const AttrLocation &Built::attr(const std::string &path, uint32_t type, const std::string &name) const
{
	const FileLocation &f = file(path);
	for (const AttrLocation &a : attrs) {
		bool mine = a.record == f.record ||
			    std::find(f.extent_records.begin(), f.extent_records.end(), a.record) != f.extent_records.end();
		if (mine && a.type == type && a.name == name) return a;
	}
	fail("no such attribute in " + path);
}

// Stream lines as they always were; what else a volume holds goes in lines that start with '#',
// which readers of stream lines skip, and only when the description uses links, times, deletion,
// reuse, raw names or orphans, so that older descriptions give the manifest they always gave:
//   #deleted  PATH RECORD STREAM SIZE MD5   a stream of a deleted file (bytes as written)
//   #record   RECORD STATE CRTIME MTIME CTIME ATIME PATH...   every described record; STATE is
//             in-use, deleted, orphan or deleted+orphan; times of $STANDARD_INFORMATION
//   #fn-times RECORD CRTIME MTIME CTIME ATIME   when the $FILE_NAME copies differ
//   #raw-name RECORD HEX                        the on-disk name, UTF-16 units as written
//   #reused   RECORD LCN:LEN,... BY             clusters of a deleted record now holding BY's data
// All tab-separated; times as "YYYY-MM-DDTHH:MM:SS.fffffffZ".
std::string Built::manifest_text() const
{
	std::string s;
	auto tab = [](std::initializer_list<std::string> cols) {
		std::string l;
		for (const std::string &c : cols) l += (l.empty() ? "" : "\t") + c;
		return l;
	};
	for (const ManifestEntry &m : manifest)
		s += (m.deleted ? "#deleted\t" : "") +
		     tab({m.path, std::to_string(m.record), m.stream, std::to_string(m.size), m.md5}) + "\n";
	bool extended = std::any_of(records.begin(), records.end(), [](const RecordEntry &e) {
		return e.paths.size() > 1 || e.deleted || e.orphan || e.raw_name || !(e.times == Times{}) ||
		       !(e.fn_times == Times{});
	});
	if (!extended) return s;
	auto times = [&](const Times &t) {
		return tab({format_time(t.crtime), format_time(t.mtime), format_time(t.ctime), format_time(t.atime)});
	};
	for (const RecordEntry &e : records) {
		std::string rec = std::to_string(e.record);
		std::string state = e.deleted && e.orphan ? "deleted+orphan" : e.deleted ? "deleted" : e.orphan ? "orphan" : "in-use";
		std::string paths;
		for (const std::string &p : e.paths) paths += "\t" + p;
		s += tab({"#record", rec, state, times(e.times)}) + paths + "\n";
		if (!(e.fn_times == e.times)) s += tab({"#fn-times", rec, times(e.fn_times)}) + "\n";
		if (e.raw_name) {
			std::string hex;
			char b[8];
			for (char16_t c : *e.raw_name) {
				snprintf(b, sizeof b, "%s%04x", hex.empty() ? "" : ":", (unsigned)c);
				hex += b;
			}
			s += tab({"#raw-name", rec, hex}) + "\n";
		}
		if (!e.reused.empty()) {
			std::string runs;
			for (const Run &r : e.reused) runs += (runs.empty() ? "" : ",") + std::to_string(r.lcn) + ":" + std::to_string(r.length);
			s += tab({"#reused", rec, runs, std::to_string(e.reused_by)}) + "\n";
		}
	}
	return s;
}

// The image is the bare volume, without a partition table, so volume and image offsets are the
// same.
Built build_volume(const Volume &vol, const std::string &image)
{
	ImageFile img(image, vol.geom.volume_size);
	Builder b(vol, img, 0);
	return b.run(image);
}

namespace {

constexpr uint64_t DISK_ALIGN = 1 << 20;

// A partition table entry (MBR or EBR) in LBA form; the CHS fields say "use the LBA".
void put_mbr_entry(uint8_t *e, uint8_t type, uint64_t start, uint64_t count)
{
	if (start > UINT32_MAX || count > UINT32_MAX) fail("the disk is too large for an MBR");
	e[0] = 0;
	e[1] = 0xFE; e[2] = 0xFF; e[3] = 0xFF;
	e[4] = type;
	e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
	put32(e + 8, (uint32_t)start);
	put32(e + 12, (uint32_t)count);
}

// GUIDs on disk: the first three fields little-endian, the last eight bytes as written.
void put_guid(uint8_t *g, uint32_t a, uint16_t b, uint16_t c, uint64_t d)
{
	put32(g, a);
	put16(g + 4, b);
	put16(g + 6, c);
	for (int i = 0; i < 8; i++) g[8 + i] = (uint8_t)(d >> (56 - 8 * i));
}

constexpr uint32_t GPT_ENTRIES = 128, GPT_ENTRY_SIZE = 128;

// A GPT header at `lba` whose other copy is at `alternate`, describing entries at `entries_lba`.
std::vector<uint8_t> gpt_header(uint32_t ss, uint64_t lba, uint64_t alternate, uint64_t first_usable,
				uint64_t last_usable, uint64_t entries_lba, uint32_t entries_crc)
{
	std::vector<uint8_t> h(ss);
	memcpy(&h[0], "EFI PART", 8);
	put32(&h[8], 0x00010000);
	put32(&h[12], 92);
	put64(&h[24], lba);
	put64(&h[32], alternate);
	put64(&h[40], first_usable);
	put64(&h[48], last_usable);
	put_guid(&h[56], 0x4B4F5256, 0x4449, 0x4B53, 0x8000000000000001ULL);
	put64(&h[72], entries_lba);
	put32(&h[80], GPT_ENTRIES);
	put32(&h[84], GPT_ENTRY_SIZE);
	put32(&h[88], entries_crc);
	put32(&h[16], crc32(h.data(), 92));
	return h;
}

}  // namespace

uint32_t crc32(const uint8_t *data, size_t len)
{
	uint32_t c = 0xFFFFFFFF;
	for (size_t i = 0; i < len; i++) {
		c ^= data[i];
		for (int k = 0; k < 8; k++) c = c >> 1 ^ (0xEDB88320 & (0 - (c & 1)));
	}
	return ~c;
}

std::vector<Built> build_disk(const std::vector<Volume> &vols, const std::string &image, DiskTable table,
			      DiskLayout *layout)
{
	size_t most = table == DiskTable::Mbr ? 4 : table == DiskTable::Extended ? 64 : GPT_ENTRIES;
	if (vols.empty() || vols.size() > most)
		fail("a disk of this table holds 1 to " + std::to_string(most) + " volumes");
	uint32_t ss = vols[0].geom.sector_size;
	DiskLayout where;
	// Logical volumes each follow their EBR by a MiB, as Windows lays them out.
	uint64_t at = DISK_ALIGN;
	std::vector<uint64_t> starts;
	for (size_t i = 0; i < vols.size(); i++) {
		const Volume &v = vols[i];
		if (v.geom.sector_size != ss) fail("volumes of one disk share its sector size");
		if (table == DiskTable::Extended && i > 0) {
			where.ebrs.push_back(at);
			at += DISK_ALIGN;
		}
		starts.push_back(at);
		at = align_up(at + v.geom.volume_size, DISK_ALIGN);
	}
	uint64_t size = table == DiskTable::Gpt ? at + DISK_ALIGN : at;  // the backup's room
	where.size = size;
	ImageFile img(image, size);
	std::vector<Built> out;
	for (size_t i = 0; i < vols.size(); i++) {
		Volume v = vols[i];
		v.hidden_sectors = starts[i] / ss;
		Builder b(v, img, starts[i]);
		out.push_back(b.run(image));
	}
	std::vector<uint8_t> mbr(ss);
	put32(&mbr[0x1B8], 0x4B4F5256);  // disk signature
	put16(&mbr[0x1FE], 0xAA55);
	auto sectors = [&](size_t i) { return vols[i].geom.volume_size / ss; };
	if (table == DiskTable::Gpt) {
		uint64_t last = size / ss - 1, entry_sectors = GPT_ENTRIES * GPT_ENTRY_SIZE / ss;
		uint64_t first_usable = 2 + entry_sectors, backup_entries = last - entry_sectors;
		put_mbr_entry(&mbr[0x1BE], 0xEE, 1, std::min<uint64_t>(last, UINT32_MAX));
		mbr[0x1BE + 2] = 0x02;  // CHS 0/0/2: the sector after the MBR
		mbr[0x1BE + 1] = 0x00;
		std::vector<uint8_t> entries(GPT_ENTRIES * GPT_ENTRY_SIZE);
		for (size_t i = 0; i < vols.size(); i++) {
			uint8_t *e = &entries[i * GPT_ENTRY_SIZE];
			put_guid(e, 0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ULL);  // Microsoft basic data
			put_guid(e + 16, 0x4B4F5256, 0x5041, 0x4054, 0x8000000000000000ULL | (i + 1));
			put64(e + 32, starts[i] / ss);
			put64(e + 40, starts[i] / ss + sectors(i) - 1);
			std::u16string name = u"Basic data partition";
			for (size_t k = 0; k < name.size(); k++) put16(e + 56 + 2 * k, name[k]);
		}
		uint32_t ecrc = crc32(entries.data(), entries.size());
		std::vector<uint8_t> primary = gpt_header(ss, 1, last, first_usable, backup_entries - 1, 2, ecrc);
		std::vector<uint8_t> backup = gpt_header(ss, last, 1, first_usable, backup_entries - 1, backup_entries, ecrc);
		img.write(ss, primary.data(), primary.size());
		img.write(2 * (uint64_t)ss, entries.data(), entries.size());
		img.write(backup_entries * ss, entries.data(), entries.size());
		img.write(last * ss, backup.data(), backup.size());
		where.gpt_header = ss;
		where.gpt_entries = 2 * (uint64_t)ss;
		where.gpt_backup_entries = backup_entries * ss;
		where.gpt_backup_header = last * ss;
	} else {
		size_t primaries = table == DiskTable::Mbr ? vols.size() : 1;
		for (size_t i = 0; i < primaries; i++)
			put_mbr_entry(&mbr[0x1BE + 16 * i], 0x07, starts[i] / ss, sectors(i));
		if (vols.size() > 1 && table == DiskTable::Extended) {
			uint64_t ext = where.ebrs[0];
			put_mbr_entry(&mbr[0x1BE + 16], 0x0F, ext / ss, (size - ext) / ss);
			for (size_t k = 0; k < where.ebrs.size(); k++) {
				uint64_t ebr = where.ebrs[k];
				std::vector<uint8_t> e(ss);
				put16(&e[0x1FE], 0xAA55);
				put_mbr_entry(&e[0x1BE], 0x07, (starts[k + 1] - ebr) / ss, sectors(k + 1));
				if (k + 1 < where.ebrs.size()) {
					uint64_t next = where.ebrs[k + 1];
					put_mbr_entry(&e[0x1CE], 0x05, (next - ext) / ss,
						      (starts[k + 2] - next) / ss + sectors(k + 2));
				}
				img.write(ebr, e.data(), e.size());
			}
		}
	}
	img.write(0, mbr.data(), mbr.size());
	if (layout) *layout = where;
	return out;
}

// Changes one byte of a mirrored record in the finished image, either inside the used part or
// behind it, so tests can tell which differences a reader cares about. It fails for records that
// the mirror does not cover.
void break_mirror(const Built &b, uint64_t rec, bool beyond_in_use)
{
	uint64_t off = b.record_offset(rec, true);
	uint32_t rs = b.geom.mft_record_size, at = 0x08;  // lsn: compared, and never a sector end
	if (beyond_in_use) {
		std::vector<uint8_t> hdr = read_bytes(b.image, off, 0x20);
		if (hdr.size() < 0x20) fail("no record there");
		// Reads bytes_in_use from the record header. The search for a byte starts there and steps
		// over the last two bytes of each 512, which belong to the fixups.
		at = (uint32_t)(hdr[0x18] | hdr[0x19] << 8 | hdr[0x1A] << 16 | (uint32_t)hdr[0x1B] << 24);
		while (at < rs && at % 512 >= 510) at++;
		if (at >= rs) fail("record " + std::to_string(rec) + " has no byte past bytes_in_use");
	}
	std::vector<uint8_t> x = read_bytes(b.image, off + at, 1);
	// Inverting all bits changes the byte whatever its value was.
	patch(b.image, off + at, {(uint8_t)(x.at(0) ^ 0xFF)});
}

}  // namespace ntfsbuild
