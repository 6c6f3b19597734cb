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

std::vector<salvage_deleted> salvage_deleted_find(const std::map<uint64_t, salvage_scanned> &records,
                                                  const SalvageStreams &streams,
                                                  const salvage_cluster_in_use &in_use)
{
	std::map<uint64_t, salvage_record> names;
	for (auto &[no, s] : records)
		if (!s.rec.base)
			names.emplace(no, s.rec);
	std::vector<salvage_deleted> out;
	for (auto &[no, s] : records) {
		// System records are never deleted files, whatever their flag says.
		if (s.rec.in_use || s.rec.base || s.rec.names.empty() || no < FILE_first_user)
			continue;
		salvage_deleted d;
		d.record = no;
		d.path = salvage_record_path(names, no);
		salvage_stream st;
		if (s.rec.directory) {
			d.state = salvage_deleted_state::recoverable;
		} else if (!streams.open(no, u"", &st)) {
			// A file without an unnamed $DATA has no bytes to lose.
			d.state = errno == ENOENT ? salvage_deleted_state::recoverable : salvage_deleted_state::unknown;
		} else if (st.resident) {
			d.state = salvage_deleted_state::recoverable;
		} else {
			bool unknown = st.broken;
			const int64_t cs = streams.cluster_size();
			for (const runlist_element *r = st.rl; r && r->length; r++) {
				if (r->lcn < 0)
					continue;
				// Clusters past the device's end are no data of it; the walk stops at its size.
				int64_t off0, len;
				// Nor can one file hold more clusters than the device has.
				if (r->lcn > streams.nr_clusters() || r->length > streams.nr_clusters() - r->lcn ||
				    r->length > streams.nr_clusters() - d.clusters ||
				    !salvage_run_bytes(r->vcn, r->length, cs, &off0, &len)) {
					unknown = true;
					continue;
				}
				for (int64_t c = 0; c < r->length; c++) {
					d.clusters++;
					int u = in_use(r->lcn + c);
					if (u < 0) {
						unknown = true;
					} else if (u) {
						d.clusters_in_use++;
						int64_t off = (r->vcn + c) * cs;
						if (!d.overwritten.empty() &&
						    d.overwritten.back().first + d.overwritten.back().second == off)
							d.overwritten.back().second += cs;
						else
							d.overwritten.emplace_back(off, cs);
					}
				}
			}
			if (unknown)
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
