// The deep scan and the reads of scanned streams. Records are checked by the library (update
// sequence, header, attribute walk); run lists are decoded by its mapping pairs decoder and
// compression blocks by its decompressor. What is found where, and which copy wins, is here.
#include "salvage_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "ntfs/attrib.h"
#include "ntfs/bootsect.h"
#include "ntfs/compress.h"

namespace {

// Read a chunk at a time, with room for a record that starts near the chunk's end.
constexpr int64_t SCAN_CHUNK = 4 << 20;
// Records are 1 KiB or 4 KiB in practice; a larger claimed size is not believed.
constexpr uint32_t MAX_SCAN_RECORD = 64 * 1024;
// Clusters a record's runs are tried against when no boot sector gives the cluster size.
constexpr uint32_t MIN_CLUSTER = 512, MAX_CLUSTER = 2u << 20;
// Enough runs to outvote a stray record; each costs one sector read per cluster size tried.
constexpr int MAX_CLUSTER_WITNESSES = 64;
// The records read before $MFT's run list is known: record 0 and its extents, which Windows and
// the builder keep among the first records.
constexpr int64_t MFT_HEAD_RECORDS = 64;
constexpr int64_t MIRROR_RECORDS = 4;
// A compression block larger than this is refused rather than allocated.
constexpr uint64_t MAX_COMPRESSION_BLOCK = 2u << 20;

uint32_t le32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

bool power_of_two(uint64_t x)
{
	return x && !(x & (x - 1));
}

uint8_t log2_of(uint64_t x)
{
	return static_cast<uint8_t>(__builtin_ctzll(x));
}

constexpr uint32_t RESIDENT_HEADER = 0x18, NONRESIDENT_HEADER = 0x40;

// The attribute records of type (and, for AT_DATA, of name) in the fixed-up record copy rec,
// copied out so that they outlive it.
void attrs_of(const std::vector<uint8_t> &bytes, ATTR_TYPES type, const std::u16string *name,
              std::vector<std::vector<uint8_t>> *out)
{
	std::vector<uint8_t> copy = bytes;
	if (copy.size() < sizeof(MFT_RECORD))
		return;
	auto *m = reinterpret_cast<MFT_RECORD *>(copy.data());
	salvage_record_bound(m, copy.size());
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(nullptr, m);
	if (!ctx)
		return;
	while (!ntfs_attr_find(type, nullptr, 0, CASE_SENSITIVE, nullptr, 0, ctx)) {
		const ATTR_RECORD *a = ctx->attr;
		if (name) {
			if (a->name_length != name->size())
				continue;
			const uint8_t *n = reinterpret_cast<const uint8_t *>(a) + a->name_offset;
			if (memcmp(n, name->data(), 2 * name->size()))
				continue;
		}
		// The search vouches for the header inside the record, not inside the attribute's own
		// length, which is all that is copied: an attribute too short for its form's header is
		// damage, and the copy is padded so that every header field read lies inside it.
		if (a->length < (a->non_resident ? NONRESIDENT_HEADER : RESIDENT_HEADER))
			continue;
		const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
		std::vector<uint8_t> attr(p, p + a->length);
		if (attr.size() < sizeof(ATTR_RECORD))
			attr.resize(sizeof(ATTR_RECORD));
		out->push_back(std::move(attr));
	}
	ntfs_put_search_ctx(ctx);
}

const ATTR_RECORD *as_attr(const std::vector<uint8_t> &a)
{
	return reinterpret_cast<const ATTR_RECORD *>(a.data());
}

// The LCN of a non-resident attribute's first run, or -1.
LCN first_lcn(ntfs_volume *geo, const std::vector<uint8_t> &a)
{
	if (!as_attr(a)->non_resident || as_attr(a)->lowest_vcn != 0)
		return -1;
	runlist_element *rl = ntfs_mapping_pairs_decompress(geo, as_attr(a), nullptr);
	if (!rl)
		return -1;
	LCN l = rl[0].length ? rl[0].lcn : -1;
	free(rl);
	return l;
}

struct Scanner {
	ntfs_device *dev;
	int64_t dev_size;
	salvage_scan_result *out;
	std::map<int64_t, uint64_t> copies;  // device offset of every sound copy -> its number

	std::vector<salvage_scanned> aside;  // copies that differ from the one kept so far

	void add(int64_t offset, salvage_record &&rec, std::vector<uint8_t> &&bytes)
	{
		copies[offset] = rec.mft_no;
		auto it = out->records.find(rec.mft_no);
		if (it == out->records.end()) {
			out->records.emplace(rec.mft_no, salvage_scanned{std::move(rec), offset, std::move(bytes)});
			return;
		}
		salvage_scanned &have = it->second;
		uint32_t used = std::min<uint32_t>(reinterpret_cast<const MFT_RECORD *>(bytes.data())->bytes_in_use,
		                                   static_cast<uint32_t>(bytes.size()));
		// The $MFTMirr copies of the first records are the same bytes: nothing to choose.
		if (have.bytes.size() == bytes.size() && !memcmp(have.bytes.data(), bytes.data(), used))
			return;
		salvage_scanned other{std::move(rec), offset, std::move(bytes)};
		if (other.rec.lsn > have.rec.lsn)
			std::swap(have, other);
		aside.push_back(std::move(other));
	}

	void infer_cluster_size();
	void choose_copies();

	// The records starting in [start, end) (start a multiple of step), a chunk at a time.
	void scan_range(int64_t start, int64_t end, uint32_t step, uint32_t rs, std::vector<uint8_t> &buf)
	{
		int64_t next = start;  // first offset the next chunk may start a record at
		end = std::min(end, dev_size);
		for (int64_t pos = start; pos < end; pos += SCAN_CHUNK) {
			int64_t want = std::min<int64_t>(SCAN_CHUNK + MAX_SCAN_RECORD, dev_size - pos);
			int64_t got = ntfs_pread(dev, pos, want, buf.data());
			if (got <= 0)
				break;
			int64_t from = std::max<int64_t>(next - pos, 0);
			next = pos + scan_chunk(buf.data(), pos, got, from,
			                        std::min<int64_t>({SCAN_CHUNK, got, end - pos}), step, rs);
		}
	}

	// One chunk's candidates from first (a multiple of step) below limit; the first byte not
	// taken by a record is returned so the next chunk starts past it.
	int64_t scan_chunk(const uint8_t *buf, int64_t base, int64_t got, int64_t from, int64_t limit,
	                   uint32_t step, uint32_t rs)
	{
		int64_t o = from;
		while (o < limit && o + static_cast<int64_t>(sizeof(MFT_RECORD)) <= got) {
			if (le32(buf + o) != MAGIC_FILE) {
				o += step;
				continue;
			}
			out->signatures++;
			uint32_t size = rs ? rs : le32(buf + o + 0x1C);
			std::vector<uint8_t> bytes;
			if (!power_of_two(size) || size < 512 || size > MAX_SCAN_RECORD || o + size > got ||
			    !salvage_record_fixup(buf + o, size, &bytes)) {
				out->rejected++;
				o += step;
				continue;
			}
			salvage_record rec;
			if (!salvage_record_parse(reinterpret_cast<const MFT_RECORD *>(bytes.data()), size,
			                          UINT64_MAX, &rec)) {
				out->unnumbered++;
				o += step;
				continue;
			}
			if (!out->record_size)
				out->record_size = size;
			// A free record that names nothing (formatted ahead, or its file long gone) is of
			// no use to the tree, to the deleted files or to a record's extents.
			if (rec.in_use || !rec.names.empty() || rec.base || rec.mft_no < FILE_first_user)
				add(base + o, std::move(rec), std::move(bytes));
			o += std::max(size, step);
		}
		return o;
	}

};

void Scanner::infer_cluster_size()
{
	ntfs_volume *geo = ntfs_volume_alloc();
	if (!geo)
		return;
	// The decoder checks runs against the allocated size in clusters; the smallest cluster
	// size makes that bound the loosest, and the first run's LCN does not depend on it.
	geo->cluster_size = MIN_CLUSTER;
	geo->cluster_size_bits = 9;
	std::map<uint32_t, int> votes;
	int mft_witnesses = 0, index_witnesses = 0, witnesses = 0;
	std::set<int64_t> record0;
	for (auto &[off, no] : copies)
		if (no == 0)
			record0.insert(off);
	for (auto &[no, s] : out->records) {
		if (witnesses >= MAX_CLUSTER_WITNESSES)
			break;
		std::vector<std::vector<uint8_t>> attrs;
		bool mft_run = no == FILE_MFT || no == FILE_MFTMirr;
		if (mft_run) {
			std::u16string unnamed;
			attrs_of(s.bytes, AT_DATA, &unnamed, &attrs);
		} else if (s.rec.directory && s.rec.in_use) {
			attrs_of(s.bytes, AT_INDEX_ALLOCATION, nullptr, &attrs);
		}
		if (attrs.empty())
			continue;
		LCN l = first_lcn(geo, attrs[0]);
		if (l <= 0)
			continue;
		witnesses++;
		for (uint64_t c = MIN_CLUSTER; c <= MAX_CLUSTER; c <<= 1) {
			int64_t at;
			if (__builtin_mul_overflow(l, static_cast<int64_t>(c), &at) || at + 512 > dev_size)
				break;
			bool lands;
			if (mft_run) {
				// $MFT and $MFTMirr both start with a copy of record 0.
				lands = record0.count(at) != 0;
			} else {
				uint8_t sec[512];
				lands = ntfs_pread(dev, at, sizeof sec, sec) == 512 && le32(sec) == MAGIC_INDX;
			}
			if (lands) {
				votes[static_cast<uint32_t>(c)]++;
				(mft_run ? mft_witnesses : index_witnesses)++;
			}
		}
	}
	free(geo);
	uint32_t best = 0;
	int best_votes = 0;
	for (auto &[c, v] : votes)
		if (v > best_votes) {
			best = c;
			best_votes = v;
		}
	if (!best) {
		out->cluster_size = 4096;
		out->cluster_size_how = "no sound boot sector and no run that shows it: 4096 bytes assumed";
		return;
	}
	out->cluster_size = best;
	out->cluster_size_how = std::to_string(best) + " bytes, inferred from " +
	                        std::to_string(best_votes) + " of " + std::to_string(witnesses) +
	                        " runs that land on what they describe at that size (" +
	                        std::to_string(mft_witnesses) + " of $MFT/$MFTMirr on a copy of record 0, " +
	                        std::to_string(index_witnesses) + " of directory indexes on an index block)";
}

// Where $MFT itself is known (a copy of record 0 whose runs hold most records found), a copy
// inside its runs (or those of $MFTMirr) is this volume's record; one outside is a stale copy or
// part of something stored in a file (a volume image), whatever its log sequence number, and is
// set aside. Otherwise the copy with the higher log sequence number is kept.
void Scanner::choose_copies()
{
	std::vector<std::pair<int64_t, int64_t>> mft;
	auto r0 = out->records.find(FILE_MFT);
	if (r0 != out->records.end() && out->cluster_size) {
		SalvageStreams st(dev, out->records, out->cluster_size, dev_size);
		for (uint64_t rec : {FILE_MFT, FILE_MFTMirr}) {
			salvage_stream s;
			if (st.open(rec, u"", &s) && !s.resident)
				for (auto &r : st.device_ranges(s, 0, s.size))
					mft.push_back(r);
		}
	}
	auto inside = [&](int64_t off) {
		for (auto &[start, len] : mft)
			if (off >= start && off - start < len)
				return true;
		return false;
	};
	int64_t in = 0, all = 0;
	for (auto &[no, s] : out->records) {
		all++;
		in += inside(s.offset);
	}
	for (const salvage_scanned &a : aside)
		in += inside(a.offset);
	bool by_place = !mft.empty() && 2 * in > all;
	if (by_place) {
		for (salvage_scanned &a : aside) {
			salvage_scanned &have = out->records.at(a.rec.mft_no);
			bool a_in = inside(a.offset), have_in = inside(have.offset);
			if (a_in && (!have_in || a.rec.lsn > have.rec.lsn))
				std::swap(have, a);
		}
	}
	for (const salvage_scanned &a : aside) {
		const salvage_scanned &have = out->records.at(a.rec.mft_no);
		out->duplicates.push_back(
			"record " + std::to_string(a.rec.mft_no) + ": copy at byte " +
			std::to_string(have.offset) + " (LSN " + std::to_string(have.rec.lsn) + ") kept" +
			(by_place && inside(have.offset) ? " (inside $MFT)" : "") + ", copy at byte " +
			std::to_string(a.offset) + " (LSN " + std::to_string(a.rec.lsn) + ") set aside");
	}
	if (!by_place)
		return;
	int64_t outside = 0;
	for (auto it = out->records.begin(); it != out->records.end();) {
		if (inside(it->second.offset)) {
			++it;
			continue;
		}
		outside++;
		it = out->records.erase(it);
	}
	if (outside)
		out->duplicates.push_back(std::to_string(outside) +
		                          " records outside the runs of $MFT and $MFTMirr set aside "
		                          "(stale copies, or a volume image stored in a file)");
}

}  // namespace

bool salvage_run_bytes(int64_t c, int64_t n, int64_t cs, int64_t *offset, int64_t *length)
{
	int64_t end;
	return c >= 0 && n >= 0 && !__builtin_mul_overflow(c, cs, offset) &&
	       !__builtin_mul_overflow(n, cs, length) && !__builtin_add_overflow(*offset, *length, &end);
}

namespace {

// The geometry a sound boot sector gives the scan: record size, cluster size, the scan's step,
// and where $MFT and $MFTMirr start. false when b is NULL or does not parse.
struct scan_geometry {
	uint32_t rs = 0, cs = 0, step = 512;
	int64_t mft = 0, mirror = 0;
};

bool boot_geometry(ntfs_device *dev, const NTFS_BOOT_SECTOR *b, scan_geometry *g)
{
	if (!b)
		return false;
	ntfs_volume *geo = ntfs_volume_alloc();
	if (!geo)
		return false;
	geo->dev = dev;
	bool ok = ntfs_boot_sector_parse(geo, b) == 0 && geo->mft_record_size <= MAX_SCAN_RECORD;
	if (ok) {
		g->rs = geo->mft_record_size;
		g->cs = geo->cluster_size;
		// Records follow each other from the start of a run, and runs start on clusters.
		g->step = std::min(g->rs, g->cs);
		g->mft = geo->mft_lcn << geo->cluster_size_bits;
		g->mirror = geo->mftmirr_lcn << geo->cluster_size_bits;
	}
	geo->dev = nullptr;
	free(geo);
	return ok;
}

}  // namespace

int salvage_scan(ntfs_device *dev, int64_t dev_size, const NTFS_BOOT_SECTOR *boot,
                 salvage_scan_result *out)
{
	if (!dev || dev_size <= 0 || !out) {
		errno = EINVAL;
		return -1;
	}
	*out = salvage_scan_result{};
	scan_geometry g;
	if (boot_geometry(dev, boot, &g)) {
		out->cluster_size = g.cs;
		out->cluster_size_how = std::to_string(g.cs) + " bytes, from the boot sector";
	}
	Scanner sc{dev, dev_size, out, {}, {}};
	std::vector<uint8_t> buf(static_cast<size_t>(SCAN_CHUNK + MAX_SCAN_RECORD));
	sc.scan_range(0, dev_size, g.step, g.rs, buf);
	if (!out->cluster_size)
		sc.infer_cluster_size();
	sc.choose_copies();
	return 0;
}

int salvage_scan_mft(ntfs_device *dev, int64_t dev_size, const NTFS_BOOT_SECTOR *boot,
                     salvage_scan_result *out)
{
	if (!dev || dev_size <= 0 || !out) {
		errno = EINVAL;
		return -1;
	}
	*out = salvage_scan_result{};
	scan_geometry g;
	if (!boot_geometry(dev, boot, &g)) {
		errno = EINVAL;
		return -1;
	}
	out->cluster_size = g.cs;
	out->cluster_size_how = std::to_string(g.cs) + " bytes, from the boot sector";
	Scanner sc{dev, dev_size, out, {}, {}};
	std::vector<uint8_t> buf(static_cast<size_t>(SCAN_CHUNK + MAX_SCAN_RECORD));
	// Record 0 and the extents of its run list lie among the first records; the mirror holds
	// copies of the first four.
	sc.scan_range(g.mft, g.mft + MFT_HEAD_RECORDS * g.rs, g.step, g.rs, buf);
	sc.scan_range(g.mirror, g.mirror + MIRROR_RECORDS * g.rs, g.step, g.rs, buf);
	std::vector<std::pair<int64_t, int64_t>> runs;
	{
		SalvageStreams st(dev, out->records, g.cs, dev_size);
		salvage_stream s;
		if (!st.open(FILE_MFT, u"", &s) || s.resident || s.broken) {
			errno = EIO;
			return -1;
		}
		runs = st.device_ranges(s, 0, s.initialized);
	}
	for (auto &[off, len] : runs)
		if (off % g.step == 0)
			sc.scan_range(off, off + len, g.step, g.rs, buf);
	sc.choose_copies();
	return 0;
}

salvage_stream::~salvage_stream()
{
	free(rl);
}

salvage_stream::salvage_stream(salvage_stream &&o) noexcept
{
	*this = std::move(o);
}

salvage_stream &salvage_stream::operator=(salvage_stream &&o) noexcept
{
	if (this != &o) {
		free(rl);
		size = o.size;
		initialized = o.initialized;
		resident = o.resident;
		compressed = o.compressed;
		encrypted = o.encrypted;
		compression_unit = o.compression_unit;
		value = std::move(o.value);
		rl = o.rl;
		broken = o.broken;
		o.rl = nullptr;
	}
	return *this;
}

SalvageStreams::SalvageStreams(ntfs_device *dev, const std::map<uint64_t, salvage_scanned> &records,
                               uint32_t cluster_size, int64_t dev_size)
	: dev_(dev), records_(records), cluster_size_(power_of_two(cluster_size) ? cluster_size : 4096)
{
	for (auto &[no, s] : records)
		if (s.rec.base)
			extents_.emplace(MREF(s.rec.base), no);
	geo_ = ntfs_volume_alloc();
	if (geo_) {
		geo_->cluster_size = cluster_size_;
		geo_->cluster_size_bits = log2_of(cluster_size_);
		geo_->nr_clusters = dev_size / cluster_size_;
	}
}

SalvageStreams::~SalvageStreams()
{
	free(geo_);
}

bool SalvageStreams::open(uint64_t rec, const std::u16string &name, salvage_stream *s) const
{
	*s = salvage_stream{};
	auto base = records_.find(rec);
	if (base == records_.end() || !geo_) {
		errno = base == records_.end() ? ENOENT : ENOMEM;
		return false;
	}
	std::vector<std::vector<uint8_t>> attrs;
	attrs_of(base->second.bytes, AT_DATA, &name, &attrs);
	auto range = extents_.equal_range(rec);
	for (auto it = range.first; it != range.second; ++it) {
		const salvage_scanned &e = records_.at(it->second);
		// An extent of an earlier file that used this record number is not this file's.
		if (MSEQNO(e.rec.base) && MSEQNO(e.rec.base) != base->second.rec.seq)
			continue;
		attrs_of(e.bytes, AT_DATA, &name, &attrs);
	}
	if (attrs.empty()) {
		errno = ENOENT;
		return false;
	}
	if (!as_attr(attrs[0])->non_resident) {
		const ATTR_RECORD *a = as_attr(attrs[0]);
		if (static_cast<uint64_t>(a->value_offset) + a->value_length > a->length) {
			errno = EIO;
			return false;
		}
		const uint8_t *v = attrs[0].data() + a->value_offset;
		s->resident = true;
		s->value.assign(v, v + a->value_length);
		s->size = s->initialized = a->value_length;
		return true;
	}
	std::erase_if(attrs, [](const std::vector<uint8_t> &a) { return !as_attr(a)->non_resident; });
	std::sort(attrs.begin(), attrs.end(), [](const auto &x, const auto &y) {
		return as_attr(x)->lowest_vcn < as_attr(y)->lowest_vcn;
	});
	const ATTR_RECORD *first = as_attr(attrs[0]);
	if (first->lowest_vcn != 0 || first->data_size < 0 || first->initialized_size < 0) {
		errno = EIO;
		return false;
	}
	// A size past the allocation is no stream's: the copy would write that much of nothing.
	if (first->data_size > first->allocated_size) {
		errno = EIO;
		return false;
	}
	s->size = first->data_size;
	s->initialized = std::min<int64_t>(int64_t{first->initialized_size}, int64_t{first->data_size});
	s->compressed = first->flags & ATTR_FLAG_COMPRESSED;
	s->encrypted = first->flags & ATTR_FLAG_ENCRYPTED;
	s->compression_unit = first->compression_unit;
	if (s->compressed &&
	    (first->compression_unit > 16 ||
	     (static_cast<uint64_t>(cluster_size_) << first->compression_unit) > MAX_COMPRESSION_BLOCK)) {
		errno = EIO;
		return false;
	}
	for (const auto &a : attrs) {
		runlist_element *rl = ntfs_mapping_pairs_decompress(geo_, as_attr(a), s->rl);
		if (!rl) {
			// What was decoded stays; the rest reads as zeros and the caller is told.
			s->broken = true;
			break;
		}
		s->rl = rl;
	}
	// An extent that was not found leaves its part of the run list unmapped.
	for (const runlist_element *r = s->rl; r && r->length; r++)
		if (r->lcn == LCN_RL_NOT_MAPPED)
			s->broken = true;
	if (!s->rl)
		s->broken = true;
	return true;
}

namespace {

// The LCN of vcn and the clusters left in its run from there; LCN_HOLE with 0 past the end.
LCN run_at(const runlist_element *rl, VCN vcn, int64_t *left)
{
	*left = 0;
	if (!rl)
		return LCN_ENOENT;
	for (; rl->length; rl++) {
		if (vcn >= rl->vcn && vcn < rl->vcn + rl->length) {
			*left = rl->vcn + rl->length - vcn;
			return rl->lcn < 0 ? rl->lcn : rl->lcn + (vcn - rl->vcn);
		}
	}
	return LCN_ENOENT;
}

}  // namespace

// n clusters from vcn into buf; holes and runs not decoded are zeros. Clusters placed.
int64_t SalvageStreams::read_clusters(const salvage_stream &s, VCN vcn, int64_t n, uint8_t *buf) const
{
	int64_t done = 0;
	while (done < n) {
		int64_t left;
		LCN lcn = run_at(s.rl, vcn + done, &left);
		int64_t k = left ? std::min(left, n - done) : n - done;
		uint8_t *at = buf + done * cluster_size_;
		int64_t bytes = k * cluster_size_, off;
		if (lcn < 0 || __builtin_mul_overflow(lcn, static_cast<int64_t>(cluster_size_), &off)) {
			memset(at, 0, static_cast<size_t>(bytes));
		} else {
			int64_t got = ntfs_pread(dev_, off, bytes, at);
			if (got < bytes)
				memset(at + (got > 0 ? got : 0), 0, static_cast<size_t>(bytes - (got > 0 ? got : 0)));
		}
		done += k;
	}
	return done;
}

int64_t SalvageStreams::pread(const salvage_stream &s, int64_t pos, int64_t count, void *buf) const
{
	if (pos < 0 || count < 0 || (count && !buf)) {
		errno = EINVAL;
		return -1;
	}
	if (pos >= s.size)
		return 0;
	count = std::min(count, s.size - pos);
	uint8_t *out = static_cast<uint8_t *>(buf);
	if (s.resident) {
		memcpy(out, s.value.data() + pos, static_cast<size_t>(count));
		return count;
	}
	const int64_t cs = cluster_size_;
	uint32_t unit_clusters = s.compressed ? 1u << s.compression_unit : 1;
	const int64_t unit = cs * unit_clusters;
	std::vector<uint8_t> block(static_cast<size_t>(unit)), cb;
	int64_t done = 0;
	while (done < count) {
		int64_t p = pos + done;
		VCN u0 = p / unit * unit_clusters;
		int64_t in = p - u0 * cs;
		int64_t n = std::min(count - done, unit - in);
		if (!s.compressed) {
			// Whole runs at a time outside compression: up to the end of the run at p.
			int64_t left;
			run_at(s.rl, u0, &left);
			int64_t k = std::min<int64_t>(std::max<int64_t>(left, 1), (in + count - done + cs - 1) / cs);
			k = std::min<int64_t>(k, (8 << 20) / cs + 1);
			if (static_cast<int64_t>(block.size()) < k * cs)
				block.resize(static_cast<size_t>(k * cs));
			read_clusters(s, u0, k, block.data());
			n = std::min(count - done, k * cs - in);
			memcpy(out + done, block.data() + in, static_cast<size_t>(n));
		} else {
			// A unit with every cluster allocated is stored as it is; with none, it is zeros;
			// otherwise its allocated clusters hold one compressed block.
			int64_t allocated = 0;
			for (int64_t v = 0; v < unit_clusters;) {
				int64_t left;
				LCN l = run_at(s.rl, u0 + v, &left);
				int64_t k = std::min<int64_t>(std::max<int64_t>(left, 1), unit_clusters - v);
				if (l >= 0)
					allocated += k;
				v += k;
			}
			if (allocated == 0) {
				memset(out + done, 0, static_cast<size_t>(n));
			} else if (allocated == unit_clusters) {
				read_clusters(s, u0, unit_clusters, block.data());
				memcpy(out + done, block.data() + in, static_cast<size_t>(n));
			} else {
				cb.assign(static_cast<size_t>(unit), 0);
				read_clusters(s, u0, allocated, cb.data());
				if (ntfs_decompress(block.data(), static_cast<uint32_t>(unit), cb.data(),
				                    static_cast<uint32_t>(unit))) {
					if (!done)
						return -1;
					return done;
				}
				memcpy(out + done, block.data() + in, static_cast<size_t>(n));
			}
		}
		done += n;
	}
	// Past the initialized size a stream reads as zeros whatever its clusters hold.
	if (pos + count > s.initialized) {
		int64_t from = std::max<int64_t>(s.initialized - pos, 0);
		memset(out + from, 0, static_cast<size_t>(count - from));
	}
	return count;
}

std::vector<std::pair<int64_t, int64_t>> SalvageStreams::device_ranges(const salvage_stream &s,
                                                                       int64_t pos, int64_t count) const
{
	std::vector<std::pair<int64_t, int64_t>> r;
	if (s.resident || pos < 0 || count <= 0)
		return r;
	const int64_t cs = cluster_size_;
	uint32_t unit_clusters = s.compressed ? 1u << s.compression_unit : 1;
	// A compressed unit's bytes come from all of its clusters.
	VCN v = pos / cs / unit_clusters * unit_clusters;
	VCN end = ((pos + count + cs - 1) / cs + unit_clusters - 1) / unit_clusters * unit_clusters;
	while (v < end) {
		int64_t left;
		LCN l = run_at(s.rl, v, &left);
		if (!left)
			break;
		int64_t k = std::min(left, end - v);
		int64_t off, len;
		if (l >= 0 && salvage_run_bytes(l, k, cs, &off, &len))
			r.emplace_back(off, len);
		v += k;
	}
	return r;
}
