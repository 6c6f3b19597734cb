// The salvage roads in korvel-tree: scanned and deleted records into the merged tree through
// its feed (seam (a)), their data through the hook under its reads (seam (b)), and unreadable
// sectors mapped back to the bytes of the file that met them.
#include "salvage_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ntfs/attrib.h"
#include "ntfs/dir.h"
#include "ntfs/unistr.h"

namespace {

const char DELETED_NAME[] = "[deleted]";

std::vector<ntfschar> units(const std::u16string &s)
{
	return std::vector<ntfschar>(s.begin(), s.end());
}

// The file ranges that the device ranges hits lie under, by the runs rl (clusters of cs bytes;
// compressed units of unit_clusters are lost whole). A hit may lie outside the read
// [pos, pos + got): the library reads compressed blocks ahead, and a later read of them is
// served from memory without touching the device again; the range is reported all the same.
// Hits under no run of this stream (the record itself, a run not decoded) lose the whole read:
// a range is never reported whole unless it is known to be.
void map_hits(const runlist_element *rl, int64_t cs, int64_t unit_clusters, int64_t pos,
              int64_t got, const std::vector<salvage_range> &hits,
              std::vector<tree_salvage_hook::zeroed> *out)
{
	const int64_t end = pos + got;
	std::vector<tree_salvage_hook::zeroed> z;
	for (const salvage_range &h : hits) {
		bool placed = false;
		for (const runlist_element *r = rl; r && r->length > 0; r++) {
			int64_t dev0, run_len, vcn0, ignored;
			if (r->lcn < 0 || !salvage_run_bytes(r->lcn, r->length, cs, &dev0, &run_len) ||
			    !salvage_run_bytes(r->vcn, r->length, cs, &vcn0, &ignored))
				continue;
			int64_t dev1 = dev0 + run_len;
			int64_t a = std::max(dev0, h.offset), b = std::min(dev1, h.offset + h.length);
			if (a >= b)
				continue;
			int64_t f0 = vcn0 + (a - dev0), f1 = vcn0 + (b - dev0);
			int64_t device = a;
			if (unit_clusters > 1) {
				int64_t unit = unit_clusters * cs;
				f0 = f0 / unit * unit;
				f1 = (f1 + unit - 1) / unit * unit;
				device = -1;
			}
			if (f0 < f1) {
				if (device >= 0)
					device += f0 - (vcn0 + (a - dev0));
				z.push_back({f0, f1, device});
				placed = true;
			}
		}
		if (!placed) {
			z.assign(1, {pos, end, -1});
			break;
		}
	}
	std::sort(z.begin(), z.end(), [](const auto &x, const auto &y) { return x.start < y.start; });
	for (const auto &r : z) {
		if (!out->empty() && r.start <= out->back().end && out->back().start <= r.start) {
			out->back().end = std::max(out->back().end, r.end);
			continue;
		}
		out->push_back(r);
	}
}

}  // namespace

ntfs_volume *salvage_scan_volume(ntfs_device *dev, const salvage_scan_result &scan,
                                 int64_t dev_size)
{
	ntfs_volume *vol = ntfs_volume_alloc();
	if (!vol)
		return nullptr;
	vol->upcase_len = NTFS_UPCASE_DEFAULT_LEN;
	vol->upcase = static_cast<ntfschar *>(malloc(vol->upcase_len * sizeof(ntfschar)));
	if (!vol->upcase) {
		free(vol);
		return nullptr;
	}
	ntfs_upcase_default_build(vol->upcase, vol->upcase_len * sizeof(ntfschar));
	vol->dev = dev;
	vol->state = VOL_STATE_READ_ONLY;
	vol->sector_size = 512;
	vol->sector_size_bits = 9;
	vol->cluster_size = scan.cluster_size ? scan.cluster_size : 4096;
	vol->cluster_size_bits = static_cast<uint8_t>(__builtin_ctz(vol->cluster_size));
	vol->mft_record_size = scan.record_size ? scan.record_size : 1024;
	vol->mft_record_size_bits = static_cast<uint8_t>(__builtin_ctz(vol->mft_record_size));
	vol->indx_record_size = 4096;
	vol->indx_record_size_bits = 12;
	vol->nr_clusters = dev_size / vol->cluster_size;
	return vol;
}

void salvage_scan_volume_free(ntfs_volume *vol)
{
	if (!vol)
		return;
	free(vol->upcase);
	free(vol);
}

void SalvageHook::use_scan(const salvage_scan_result &scan, int64_t dev_size)
{
	scan_ = &scan;
	scan_streams_ = std::make_unique<SalvageStreams>(dev_, scan.records, scan.cluster_size,
	                                                 dev_size);
	// Record numbers come from the disk: only those a record of the volume could have (the
	// records fit the device) size the tree.
	const uint64_t fit = std::min<uint64_t>(
		static_cast<uint64_t>(dev_size) >> t_.vol->mft_record_size_bits, TREE_NO_RECORD - 1);
	for (const auto &[no, s] : scan.records) {
		if (no >= fit)
			break;
		std::vector<uint8_t> b = s.bytes;
		tree_parsed_record r;
		tree_parse_record(t_.vol, no, b.data(), true, r);
		tree_feed(t_, r);
	}
	// The tree's own records end where the scan's numbers do, and hold the root even when no
	// copy of its record was found (virtual folders must not take its number).
	if (t_.recs.size() <= FILE_root)
		t_.recs.resize(FILE_root + 1, TREE_EMPTY_RECORD);
	t_.mft_records = t_.recs.size();
}

void SalvageHook::add_deleted(std::map<uint64_t, salvage_scanned> records,
                              std::vector<salvage_deleted> del, bool force, uint32_t cluster_size,
                              int64_t dev_size)
{
	force_ = force;
	deleted_records_ = std::move(records);
	deleted_streams_ = std::make_unique<SalvageStreams>(dev_, deleted_records_, cluster_size,
	                                                    dev_size);
	if (del.empty())
		return;
	if (t_.recs.size() < t_.mft_records)
		t_.recs.resize(t_.mft_records, TREE_EMPTY_RECORD);
	uint64_t top = tree_add_virtual_dir(t_, FILE_root, DELETED_NAME);
	t_.recs[top].bits |= TR_REACHED;
	std::map<std::string, uint64_t> dirs;  // path below [deleted] -> its folder
	auto folder = [&](const std::string &path) {
		uint64_t parent = top;
		std::string sofar;
		size_t at = 0;
		while (at < path.size()) {
			size_t next = path.find('/', at);
			if (next == std::string::npos)
				next = path.size();
			std::string part = path.substr(at, next - at);
			at = next + 1;
			if (part.empty())
				continue;
			sofar += "/" + part;
			auto it = dirs.find(sofar);
			if (it == dirs.end()) {
				uint64_t d = tree_add_virtual_dir(t_, parent, part);
				it = dirs.emplace(sofar, d).first;
			}
			parent = it->second;
		}
		return parent;
	};
	for (salvage_deleted &d : del) {
		auto rit = deleted_records_.find(d.record);
		if (rit == deleted_records_.end() || d.record >= t_.recs.size())
			continue;
		const salvage_record &sr = rit->second.rec;
		const salvage_name *name = salvage_record_main_name(sr);
		if (!name)
			continue;
		size_t slash = d.path.rfind('/');
		std::string dir = slash == std::string::npos ? std::string() : d.path.substr(0, slash);
		if (sr.directory) {
			folder(d.path);
			continue;
		}
		tree_add_entry(t_, folder(dir), d.record, units(name->name));
		tree_record_full tr{};
		tr.first_lcn = -1;
		tr.data_size = sr.data_size;
		tr.allocated_size = sr.allocated_size;
		tr.initialized_size = sr.data_size;
		tr.creation = sr.creation_time;
		tr.modification = sr.mtime;
		tr.access = sr.atime;
		tr.file_attributes = sr.file_attributes;
		tr.seq = sr.seq;
		tr.names = 1;
		tr.bits = (sr.data_resident ? TR_RESIDENT : 0) | (sr.attr_list ? TR_ATTR_LIST : 0) |
		          (sr.named_streams ? TR_NAMED_STREAMS : 0);
		tree_record_store(t_, d.record, tr);
		deleted_.emplace(d.record, std::move(d));
	}
}

SalvageHook::deleted_counts SalvageHook::counts() const
{
	deleted_counts c;
	for (const auto &[no, d] : deleted_) {
		switch (d.state) {
		case salvage_deleted_state::recoverable: c.recoverable++; break;
		case salvage_deleted_state::partly_overwritten: c.partly++; break;
		case salvage_deleted_state::overwritten: c.overwritten++; break;
		default: c.unknown++; break;
		}
	}
	return c;
}

void SalvageHook::read_starts()
{
	if (sd_)
		sd_->take_hits();
}

bool SalvageHook::serves(uint64_t record) const
{
	return deleted_.count(record) || (scan_ && scan_->records.count(record));
}

const std::map<uint64_t, salvage_scanned> &SalvageHook::records_of(uint64_t record) const
{
	return deleted_.count(record) || !scan_ ? deleted_records_ : scan_->records;
}

const salvage_stream *SalvageHook::open(uint64_t record, const std::vector<ntfschar> &stream)
{
	if (open_record_ == record && open_name_ == stream)
		return open_ok_ ? &open_stream_ : nullptr;
	open_record_ = record;
	open_name_ = stream;
	const SalvageStreams *st = deleted_.count(record) ? deleted_streams_.get() : scan_streams_.get();
	open_ok_ = st && st->open(record, std::u16string(stream.begin(), stream.end()), &open_stream_);
	if (!open_ok_ && errno == ENOENT && stream.empty()) {
		// No unnamed $DATA: an empty file, as the library reads one.
		open_stream_ = salvage_stream{};
		open_stream_.resident = true;
		open_ok_ = true;
	}
	return open_ok_ ? &open_stream_ : nullptr;
}

int64_t SalvageHook::size(uint64_t record, const std::vector<ntfschar> &stream)
{
	const salvage_stream *s = open(record, stream);
	return s ? s->size : -1;
}

std::vector<std::vector<ntfschar>> SalvageHook::streams(uint64_t record)
{
	std::vector<std::vector<ntfschar>> out;
	// Only the unnamed data of a deleted file is checked against the clusters free now.
	if (deleted_.count(record))
		return out;
	const auto &recs = records_of(record);
	auto it = recs.find(record);
	if (it == recs.end())
		return out;
	// Named $DATA of the base record and of its extents.
	for (const auto &[no, s] : recs) {
		if (no != record && MREF(s.rec.base) != record)
			continue;
		std::vector<uint8_t> copy = s.bytes;
		if (copy.size() < sizeof(MFT_RECORD))
			continue;
		salvage_record_bound(reinterpret_cast<MFT_RECORD *>(copy.data()), copy.size());
		ntfs_attr_search_ctx *ctx =
			ntfs_get_search_ctx(nullptr, reinterpret_cast<MFT_RECORD *>(copy.data()));
		if (!ctx)
			continue;
		while (!ntfs_attr_find(AT_DATA, nullptr, 0, CASE_SENSITIVE, nullptr, 0, ctx)) {
			const ATTR_RECORD *a = ctx->attr;
			if (!a->name_length || (a->non_resident && a->lowest_vcn))
				continue;
			const uint8_t *n = reinterpret_cast<const uint8_t *>(a) + a->name_offset;
			std::vector<ntfschar> name(a->name_length);
			memcpy(name.data(), n, 2u * a->name_length);
			if (std::find(out.begin(), out.end(), name) == out.end())
				out.push_back(std::move(name));
		}
		ntfs_put_search_ctx(ctx);
	}
	return out;
}

int64_t SalvageHook::read(uint64_t record, const std::vector<ntfschar> &stream, int64_t pos,
                          int64_t count, void *buf)
{
	const salvage_stream *s = open(record, stream);
	if (!s) {
		errno = EIO;
		return -1;
	}
	const SalvageStreams *st = deleted_.count(record) ? deleted_streams_.get() : scan_streams_.get();
	int64_t got = st->pread(*s, pos, count, buf);
	auto d = deleted_.find(record);
	if (got > 0 && d != deleted_.end() && stream.empty())
		salvage_deleted_zero(d->second, pos, got, static_cast<uint8_t *>(buf));
	return got;
}

void SalvageHook::unreadable(uint64_t record, const std::vector<ntfschar> &stream,
                             const ntfs_attr *na, int64_t pos, int64_t got,
                             std::vector<zeroed> *out)
{
	std::vector<salvage_range> hits;
	if (sd_)
		hits = sd_->take_hits();
	if (hits.empty())
		return;
	unreadable_ranges(record, stream, na, pos, got, hits, out);
}

void SalvageHook::unreadable_ranges(uint64_t record, const std::vector<ntfschar> &stream,
                                    const ntfs_attr *na, int64_t pos, int64_t got,
                                    const std::vector<salvage_range> &hits, std::vector<zeroed> *out)
{
	const int64_t cs = t_.vol ? t_.vol->cluster_size : 4096;
	if (serves(record)) {
		const salvage_stream *s = open(record, stream);
		map_hits(s && !s->resident ? s->rl : nullptr, cs,
		         s && s->compressed ? int64_t{1} << s->compression_unit : 1, pos, got, hits, out);
	} else if (na) {
		map_hits((na->state & NA_NON_RESIDENT) ? na->rl : nullptr, cs,
		         na->compression_block_clusters > 1 ? na->compression_block_clusters : 1, pos, got,
		         hits, out);
	} else if (tree_record_of(t_, record).first_lcn >= 0) {
		// Read straight from its one run.
		const tree_record_full r = tree_record_of(t_, record);
		runlist_element one[2] = {{0, r.first_lcn, (r.allocated_size + cs - 1) / cs},
		                          {0, LCN_ENOENT, 0}};
		map_hits(one, cs, 1, pos, got, hits, out);
	} else {
		map_hits(nullptr, cs, 1, pos, got, hits, out);
	}
}

const char *SalvageHook::state(uint64_t record) const
{
	auto d = deleted_.find(record);
	return d == deleted_.end() ? nullptr : salvage_deleted_state_name(d->second.state);
}

bool SalvageHook::copied(uint64_t record) const
{
	auto d = deleted_.find(record);
	return d == deleted_.end() || salvage_deleted_copied(d->second, force_);
}

bool SalvageHook::second_pass()
{
	return sd_ && sd_->second_pass() > 0;
}
