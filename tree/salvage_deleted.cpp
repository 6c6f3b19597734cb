// Deleted files: which records count as deleted files, and what of their data is still there.
#include "salvage_deleted.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ntfs/attrib.h"
#include "ntfs/mft.h"

namespace {

// Records read from $MFT in one request.
constexpr int64_t MFT_BATCH = 256;
// Bytes of $Bitmap kept in memory at a time (each byte 8 clusters).
constexpr int64_t BITMAP_WINDOW = 64 * 1024;

// A window over a bitmap read by read(offset, count, buf) -> bytes placed.
struct BitmapWindow {
	std::function<int64_t(int64_t, int64_t, uint8_t *)> read;
	std::vector<uint8_t> bytes;
	int64_t start = -1;
	int64_t have = 0;

	int at(int64_t lcn)
	{
		if (lcn < 0)
			return -1;
		int64_t byte = lcn >> 3;
		if (start < 0 || byte < start || byte >= start + have) {
			bytes.resize(BITMAP_WINDOW);
			start = byte / BITMAP_WINDOW * BITMAP_WINDOW;
			have = read(start, BITMAP_WINDOW, bytes.data());
			if (have < 0)
				have = 0;
			if (byte >= start + have)
				return -1;
		}
		return (bytes[static_cast<size_t>(byte - start)] >> (lcn & 7)) & 1;
	}
};

}  // namespace

const char *salvage_deleted_state_name(salvage_deleted_state s)
{
	switch (s) {
	case salvage_deleted_state::recoverable:
		return "recoverable";
	case salvage_deleted_state::partly_overwritten:
		return "partly overwritten";
	case salvage_deleted_state::overwritten:
		return "overwritten";
	default:
		return "unknown";
	}
}

std::map<uint64_t, salvage_scanned> salvage_mft_records(ntfs_volume *vol, int64_t *damaged)
{
	std::map<uint64_t, salvage_scanned> out;
	*damaged = 0;
	if (!vol || !vol->mft_na)
		return out;
	const uint32_t rs = vol->mft_record_size;
	int64_t records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
	std::vector<uint8_t> buf(static_cast<size_t>(MFT_BATCH) * rs);
	for (int64_t m = 0; m < records; m += MFT_BATCH) {
		int64_t n = std::min(MFT_BATCH, records - m);
		int64_t got = ntfs_attr_mst_pread(vol->mft_na, m << vol->mft_record_size_bits, n, rs, buf.data());
		if (got < n)
			*damaged += n - std::max<int64_t>(got, 0);
		for (int64_t i = 0; i < std::max<int64_t>(got, 0); i++) {
			const uint8_t *p = buf.data() + i * rs;
			const auto *mr = reinterpret_cast<const MFT_RECORD *>(p);
			if (mr->magic != MAGIC_FILE) {
				// Never-used records are zeros or formatted without being BAAD.
				if (mr->magic == MAGIC_BAAD)
					(*damaged)++;
				continue;
			}
			salvage_scanned s;
			if (!salvage_record_parse(mr, rs, static_cast<uint64_t>(m + i), &s.rec)) {
				(*damaged)++;
				continue;
			}
			// A record carries its own number; one that disagrees with its place is not it.
			if (s.rec.mft_no != static_cast<uint64_t>(m + i)) {
				(*damaged)++;
				continue;
			}
			s.offset = -1;
			s.bytes.assign(p, p + rs);
			out.emplace(s.rec.mft_no, std::move(s));
		}
	}
	return out;
}

salvage_cluster_in_use salvage_volume_bitmap(ntfs_volume *vol)
{
	auto w = std::make_shared<BitmapWindow>();
	ntfs_attr *na = vol ? vol->lcnbmp_na : nullptr;
	w->read = [na](int64_t off, int64_t n, uint8_t *b) -> int64_t {
		return na ? ntfs_attr_pread(na, off, n, b) : -1;
	};
	return [w](int64_t lcn) { return w->at(lcn); };
}

salvage_cluster_in_use salvage_scanned_bitmap(const SalvageStreams &streams)
{
	auto s = std::make_shared<salvage_stream>();
	bool ok = streams.open(FILE_Bitmap, u"", s.get());
	auto w = std::make_shared<BitmapWindow>();
	w->read = [&streams, s, ok](int64_t off, int64_t n, uint8_t *b) -> int64_t {
		return ok ? streams.pread(*s, off, n, b) : -1;
	};
	return [w](int64_t lcn) { return w->at(lcn); };
}

namespace {

// Clusters [lcn0, lcn1) a deleted record's runs name.
struct claim {
	int64_t lcn0, lcn1;
	size_t who;  // index into the candidates
	uint64_t lsn;
};

// Overlapping claims are compared this many at a time at most; past that a claim counts as
// taken (a hostile run list could make every claim overlap every other).
constexpr int MAX_OVERLAPS = 64;

// Whether the run r (one of a file holding `total` clusters before it) lies on a device of nr
// clusters of cs bytes: clusters past the device's end are no data of it, no file holds more
// clusters than the device has, and its bytes in the file have an offset.
bool run_on_device(const runlist_element *r, int64_t total, int64_t nr, int64_t cs)
{
	int64_t off, len;
	return r->lcn >= 0 && r->lcn <= nr && r->length <= nr - r->lcn && r->length <= nr - total &&
	       salvage_run_bytes(r->vcn, r->length, cs, &off, &len);
}

// Sorted, merged.
std::vector<std::pair<int64_t, int64_t>> merged(std::vector<std::pair<int64_t, int64_t>> v)
{
	std::sort(v.begin(), v.end());
	std::vector<std::pair<int64_t, int64_t>> out;
	for (const auto &r : v) {
		if (!out.empty() && r.first <= out.back().second)
			out.back().second = std::max(out.back().second, r.second);
		else
			out.push_back(r);
	}
	return out;
}

bool taken_by(const std::vector<std::pair<int64_t, int64_t>> &taken, int64_t lcn)
{
	auto it = std::upper_bound(taken.begin(), taken.end(), std::make_pair(lcn, INT64_MAX));
	return it != taken.begin() && lcn < std::prev(it)->second;
}

}  // namespace

std::vector<salvage_deleted> salvage_deleted_find(const std::map<uint64_t, salvage_scanned> &records,
                                                  const SalvageStreams &streams,
                                                  const salvage_cluster_in_use &in_use)
{
	std::map<uint64_t, salvage_record> names;
	for (auto &[no, s] : records)
		if (!s.rec.base)
			names.emplace(no, s.rec);
	struct candidate {
		salvage_deleted d;
		salvage_stream st;
		bool runs = false;  // non-resident data to check cluster by cluster
		bool unknown = false;
		std::vector<std::pair<int64_t, int64_t>> taken;  // clusters a newer deleted file holds
	};
	std::vector<candidate> cs_;
	std::vector<claim> claims;
	const int64_t nr = streams.nr_clusters();
	const int64_t cs = streams.cluster_size();
	for (auto &[no, s] : records) {
		// System records are never deleted files, whatever their flag says.
		if (s.rec.in_use || s.rec.base || s.rec.names.empty() || no < FILE_first_user)
			continue;
		candidate c;
		c.d.record = no;
		c.d.path = salvage_record_path(names, no);
		if (s.rec.directory) {
			c.d.state = salvage_deleted_state::recoverable;
		} else if (!streams.open(no, u"", &c.st)) {
			// A file without an unnamed $DATA has no bytes to lose.
			c.d.state = errno == ENOENT ? salvage_deleted_state::recoverable
			                            : salvage_deleted_state::unknown;
		} else if (c.st.resident) {
			c.d.state = salvage_deleted_state::recoverable;
		} else {
			c.runs = true;
			c.unknown = c.st.broken;
			int64_t total = 0;
			for (const runlist_element *r = c.st.rl; r && r->length; r++) {
				if (r->lcn < 0)
					continue;
				if (!run_on_device(r, total, nr, cs)) {
					c.unknown = true;
					continue;
				}
				total += r->length;
				claims.push_back({r->lcn, r->lcn + r->length, cs_.size(), s.rec.lsn});
			}
		}
		cs_.push_back(std::move(c));
	}
	// A cluster two deleted files name was last written by the newer one (the later record
	// change): for the older it counts as taken, as if another file held it now.
	std::sort(claims.begin(), claims.end(),
	          [](const claim &x, const claim &y) { return x.lcn0 < y.lcn0; });
	for (size_t i = 0; i < claims.size(); i++) {
		int seen = 0;
		for (size_t j = i + 1; j < claims.size() && claims[j].lcn0 < claims[i].lcn1; j++) {
			const claim &x = claims[i], &y = claims[j];
			if (x.who == y.who)
				continue;
			int64_t lo = y.lcn0, hi = std::min(x.lcn1, y.lcn1);
			if (++seen > MAX_OVERLAPS) {
				cs_[x.who].taken.emplace_back(x.lcn0, x.lcn1);
				break;
			}
			if (x.lsn <= y.lsn)
				cs_[x.who].taken.emplace_back(lo, hi);
			if (y.lsn <= x.lsn)
				cs_[y.who].taken.emplace_back(lo, hi);
		}
	}
	std::vector<salvage_deleted> out;
	for (candidate &c : cs_) {
		salvage_deleted &d = c.d;
		if (c.runs) {
			c.taken = merged(std::move(c.taken));
			int64_t total = 0;
			for (const runlist_element *r = c.st.rl; r && r->length; r++) {
				if (!run_on_device(r, total, nr, cs))
					continue;
				total += r->length;
				for (int64_t k = 0; k < r->length; k++) {
					d.clusters++;
					int u = in_use(r->lcn + k);
					if (u < 0) {
						c.unknown = true;
					} else if (u || taken_by(c.taken, r->lcn + k)) {
						d.clusters_in_use++;
						int64_t off = (r->vcn + k) * cs;
						if (!d.overwritten.empty() &&
						    d.overwritten.back().first + d.overwritten.back().second == off)
							d.overwritten.back().second += cs;
						else
							d.overwritten.emplace_back(off, cs);
					}
				}
			}
			if (c.unknown)
				d.state = salvage_deleted_state::unknown;
			else if (!d.clusters_in_use)
				d.state = salvage_deleted_state::recoverable;
			else if (d.clusters_in_use == d.clusters)
				d.state = salvage_deleted_state::overwritten;
			else
				d.state = salvage_deleted_state::partly_overwritten;
		}
		out.push_back(std::move(d));
	}
	return out;
}

bool salvage_deleted_copied(const salvage_deleted &d, bool force)
{
	return d.state == salvage_deleted_state::recoverable || force;
}

void salvage_deleted_zero(const salvage_deleted &d, int64_t pos, int64_t count, uint8_t *buf)
{
	for (auto [off, len] : d.overwritten) {
		int64_t s = std::max(off, pos), e = std::min(off + len, pos + count);
		if (s < e)
			memset(buf + (s - pos), 0, static_cast<size_t>(e - s));
	}
}
