// The merged tree: the MFT pass, the index walks, the merge of their names, orphans, the host
// names and path resolution. The seams are described in tree.h.
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "names.h"
#include "ntfs/attrib.h"
#include "ntfs/bitops.h"
#include "ntfs/device.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "outtree.h"

namespace {

// $MFT is read this many bytes at a time: long sequential reads, memory flat.
constexpr int64_t MFT_CHUNK = 1 << 20;
// $STANDARD_INFORMATION: the four times, then the file attributes at 0x20.
constexpr uint32_t STD_INFO_MIN = 0x24;
const char ORPHANS_NAME[] = "[orphans]";

tree_recno recno(uint64_t r)
{
	return r < TREE_NO_RECORD ? static_cast<tree_recno>(r) : TREE_NO_RECORD;
}

uint32_t add_name(tree &t, const ntfschar *name, size_t len)
{
	uint32_t off = static_cast<uint32_t>(t.names.size());
	t.names.insert(t.names.end(), name, name + len);
	return off;
}

uint32_t add_ascii_name(tree &t, const std::string &s, uint8_t *len)
{
	std::vector<ntfschar> u(s.begin(), s.end());
	*len = static_cast<uint8_t>(u.size());
	return add_name(t, u.data(), u.size());
}

// A resident attribute's header; its value starts at or after its end.
constexpr uint32_t RESIDENT_HEADER = 0x18;

void parse_attribute(ntfs_volume *vol, const ATTR_RECORD *a, tree_parsed_record &r)
{
	const uint8_t *base = reinterpret_cast<const uint8_t *>(a);
	const uint8_t *value = nullptr;
	uint32_t vlen = 0;
	if (!a->non_resident) {
		// The search checked the record's length; the value must lie inside it, past the
		// header (a value over the header would read its fields as a name and a parent).
		if (a->value_offset < RESIDENT_HEADER ||
		    static_cast<uint64_t>(a->value_offset) + a->value_length > a->length)
			return;
		value = base + a->value_offset;
		vlen = a->value_length;
	}
	switch (a->type) {
	case AT_STANDARD_INFORMATION:
		if (value && vlen >= STD_INFO_MIN) {
			r.has_std_info = true;
			r.creation = sle64_at(value);
			r.modification = sle64_at(value + 8);
			r.access = sle64_at(value + 24);
			r.file_attributes = le32_at(value + 32);
		}
		break;
	case AT_ATTRIBUTE_LIST:
		r.attr_list = true;
		break;
	case AT_FILE_NAME: {
		if (!value || vlen < sizeof(FILE_NAME_ATTR))
			break;
		FILE_NAME_ATTR fn;
		memcpy(&fn, value, sizeof(fn));
		if (sizeof(fn) + fn.name_length * 2u > vlen)
			break;
		tree_parsed_name n;
		n.parent = MREF(fn.parent_ref);
		n.parent_seq = MSEQNO(fn.parent_ref);
		n.ns = fn.name_space;
		n.name.resize(fn.name_length);
		if (fn.name_length)
			memcpy(n.name.data(), value + sizeof(fn), fn.name_length * 2u);
		r.names.push_back(std::move(n));
		break;
	}
	case AT_DATA:
		if (a->name_length) {
			r.named_streams = true;
			break;
		}
		if (!a->non_resident) {
			r.has_data = true;
			r.data_resident = true;
			r.data_size = r.initialized_size = vlen;
			r.allocated_size = (vlen + 7) & ~7u;
			break;
		}
		if (a->lowest_vcn != 0)
			break;
		r.has_data = true;
		r.data_size = a->data_size;
		r.allocated_size = a->allocated_size;
		r.initialized_size = a->initialized_size;
		r.data_flags = a->flags;
		{
			runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
			if (rl) {
				if (rl[0].length > 0 && rl[0].lcn >= 0)
					r.first_lcn = rl[0].lcn;
				// One run from VCN 0 holding every allocated cluster, and nothing after it.
				int64_t clusters = a->allocated_size >> vol->cluster_size_bits;
				r.single_run = rl[0].length > 0 && rl[0].lcn >= 0 && rl[0].vcn == 0 &&
				               rl[1].length == 0 && rl[0].length >= clusters &&
				               a->highest_vcn + 1 == rl[0].length;
				free(rl);
			}
		}
		break;
	default:
		break;
	}
}

struct walk_ctx {
	tree *t;
	uint64_t dir;
};

void take_index_item(void *ctx, const ntfs_index_item *item)
{
	walk_ctx *w = static_cast<walk_ctx *>(ctx);
	tree &t = *w->t;
	uint64_t rec = MREF(item->file_ref);
	if (rec == w->dir)
		return;  // the root's "." names itself
	const uint8_t len = item->fn->name_length;
	bool stale = rec < t.mft_records && MSEQNO(item->file_ref) &&
	             MSEQNO(item->file_ref) != t.recs[rec].seq && (t.recs[rec].bits & TR_IN_USE);
	// The usual case: the record names itself so in this directory; that entry gains the mark.
	if (rec + 1 < t.rec_first.size()) {
		for (uint32_t i = t.rec_first[rec]; i < t.rec_first[rec + 1]; i++) {
			tree_entry &e = t.entries[i];
			if (e.parent == w->dir && e.name_len == len &&
			    (!len || !memcmp(t.names.data() + e.name_off, item->name, len * sizeof(ntfschar)))) {
				e.flags |= TE_IN_INDEX | (stale ? TE_STALE_SEQ : 0);
				return;
			}
		}
	}
	// A DOS entry beside its long name is the same entry again.
	if (item->fn->name_space == NAMESPACE_DOS &&
	    !(rec < t.recs.size() && (t.recs[rec].bits & TR_DOS_ONLY)))
		return;
	tree_entry e{};
	e.parent = recno(w->dir);
	e.record = recno(rec);
	e.name_len = len;
	e.ns = item->fn->name_space;
	e.flags = TE_IN_INDEX | (stale ? TE_STALE_SEQ : 0);
	e.name_off = add_name(t, item->name, len);
	t.index_only.push_back(e);
}

// The name count a record in recs stands for: one for an in-use record of the volume; any
// other count is kept in t.wide.
uint8_t compact_names(uint16_t bits)
{
	return (bits & TR_IN_USE) && !(bits & TR_VIRTUAL) ? 1 : 0;
}

constexpr tree_record EMPTY_RECORD = TREE_EMPTY_RECORD;

// Packs the record's sizes, first cluster and name count back into recs[rec], or into
// t.wide when any of them does not fit.
void store_sizes(tree &t, uint64_t rec, const tree_record_full &f)
{
	tree_record &r = t.recs[rec];
	r.data_size = f.data_size;
	const bool resident = r.bits & TR_RESIDENT;
	const int64_t unit = resident ? 0 : t.cluster_bits;
	const int64_t alloc = f.allocated_size >> unit;
	const bool fits = f.names == compact_names(r.bits) && f.initialized_size == f.data_size &&
	                  f.allocated_size >= 0 && (alloc << unit) == f.allocated_size &&
	                  alloc < TREE_WIDE && f.first_lcn >= -1 && f.first_lcn < TREE_NO_LCN;
	const uint32_t key = static_cast<uint32_t>(rec);
	if (fits) {
		if (r.alloc == TREE_WIDE)
			t.wide.erase(key);
		r.alloc = static_cast<uint32_t>(alloc);
		r.lcn = f.first_lcn < 0 ? TREE_NO_LCN : static_cast<uint32_t>(f.first_lcn);
		return;
	}
	r.alloc = TREE_WIDE;
	r.lcn = TREE_NO_LCN;
	t.wide[key] = {f.allocated_size, f.initialized_size, f.first_lcn, f.names};
}

uint64_t new_virtual(tree &t)
{
	tree_record r = EMPTY_RECORD;
	r.bits = TR_IN_USE | TR_DIR | TR_VIRTUAL;
	t.recs.push_back(r);
	return t.recs.size() - 1;
}

void add_virtual_entry(tree &t, uint64_t parent, uint64_t record, const std::string &name)
{
	tree_entry e{};
	e.parent = recno(parent);
	e.record = recno(record);
	e.name_off = add_ascii_name(t, name, &e.name_len);
	e.ns = NAMESPACE_POSIX;
	e.flags = TE_IN_INDEX | TE_IN_RECORD;
	t.entries.push_back(e);
}

// Marks every record reachable from dir through the entries (sorted by parent). Iterative: a
// hostile tree may be deep.
void reach(tree &t, uint64_t dir)
{
	std::vector<uint64_t> stack{dir};
	t.recs[dir].bits |= TR_REACHED;
	while (!stack.empty()) {
		uint64_t d = stack.back();
		stack.pop_back();
		size_t first, last;
		tree_children(t, d, &first, &last);
		for (size_t i = first; i < last; i++) {
			uint64_t r = t.entries[i].record;
			if (r >= t.recs.size() || (t.recs[r].bits & TR_REACHED))
				continue;
			t.recs[r].bits |= TR_REACHED;
			if (t.recs[r].bits & TR_DIR)
				stack.push_back(r);
		}
	}
}

size_t measure_host(const std::string &s)
{
	return outtree_name_length(s);
}

// Host case folding for collisions: the volume's upcase table over the name's units.
std::u16string fold(const tree &t, const std::string &host)
{
	std::u16string u = names_utf8_to_utf16(host);
	const ntfs_volume *vol = t.vol;
	for (char16_t &c : u)
		if (vol && vol->upcase && c < vol->upcase_len)
			c = vol->upcase[c];
	return u;
}

}  // namespace

tree_record_full tree_record_of(const tree &t, uint64_t rec)
{
	tree_record_full f{};
	f.first_lcn = -1;
	if (rec >= t.recs.size())
		return f;
	const tree_record &r = t.recs[rec];
	f.data_size = r.data_size;
	f.creation = r.creation;
	f.modification = r.modification;
	f.access = r.access;
	f.file_attributes = r.file_attributes;
	f.bits = r.bits;
	f.seq = r.seq;
	f.data_flags = static_cast<uint16_t>((r.bits & TR_COMPRESSED ? ATTR_FLAG_COMPRESSED : 0) |
	                                     (r.bits & TR_SPARSE ? ATTR_FLAG_SPARSE : 0) |
	                                     (r.bits & TR_ENCRYPTED ? ATTR_FLAG_ENCRYPTED : 0));
	if (r.alloc == TREE_WIDE) {
		auto it = t.wide.find(static_cast<uint32_t>(rec));
		if (it != t.wide.end()) {
			f.allocated_size = it->second.allocated_size;
			f.initialized_size = it->second.initialized_size;
			f.first_lcn = it->second.first_lcn;
			f.names = it->second.names;
		}
		return f;
	}
	f.allocated_size = static_cast<int64_t>(r.alloc) << ((r.bits & TR_RESIDENT) ? 0 : t.cluster_bits);
	f.initialized_size = r.data_size;
	f.first_lcn = r.lcn == TREE_NO_LCN ? -1 : static_cast<int64_t>(r.lcn);
	f.names = compact_names(r.bits);
	return f;
}

void tree_record_store(tree &t, uint64_t rec, const tree_record_full &f)
{
	tree_record &r = t.recs[rec];
	r.creation = f.creation;
	r.modification = f.modification;
	r.access = f.access;
	r.file_attributes = f.file_attributes;
	r.seq = f.seq;
	r.bits = static_cast<uint16_t>(
	        (f.bits & ~(TR_COMPRESSED | TR_SPARSE | TR_ENCRYPTED)) |
	        (f.data_flags & ATTR_FLAG_COMPRESSED ? TR_COMPRESSED : 0) |
	        (f.data_flags & ATTR_FLAG_SPARSE ? TR_SPARSE : 0) |
	        (f.data_flags & ATTR_FLAG_ENCRYPTED ? TR_ENCRYPTED : 0));
	store_sizes(t, rec, f);
}

void tree_init(tree &t, ntfs_volume *vol)
{
	t.vol = vol;
	// A volume without $MFT (a disk scan's) gets its records from tree_feed alone.
	t.mft_records = vol->mft_na ? static_cast<uint64_t>(vol->mft_na->initialized_size >>
	                                                    vol->mft_record_size_bits)
	                            : 0;
	// A damaged $MFT size must not decide how much is allocated: the records fit the volume.
	uint64_t fit = (static_cast<uint64_t>(vol->nr_clusters) << vol->cluster_size_bits) >>
	               vol->mft_record_size_bits;
	t.mft_records = std::min<uint64_t>({t.mft_records, fit, TREE_NO_RECORD - 1});
	t.recs.assign(t.mft_records, EMPTY_RECORD);
	t.cluster_bits = static_cast<uint8_t>(vol->cluster_size_bits);
	// About one name per record: growing by doubling would hold twice that at the end.
	t.entries.reserve(t.mft_records);
	t.names.reserve(t.mft_records * 8);
	t.case_insensitive_host = outtree_case_insensitive();
	t.host_name_limit = outtree_name_limit();
}

uint64_t tree_add_virtual_dir(tree &t, uint64_t parent, const std::string &name)
{
	uint64_t r = new_virtual(t);
	add_virtual_entry(t, parent, r, name);
	return r;
}

void tree_add_entry(tree &t, uint64_t parent, uint64_t record, const std::vector<ntfschar> &name)
{
	if (name.empty() || name.size() > 255)
		return;
	tree_entry e{};
	e.parent = parent;
	e.record = record;
	e.name_len = static_cast<uint8_t>(name.size());
	e.ns = NAMESPACE_POSIX;
	e.flags = TE_IN_INDEX | TE_IN_RECORD;
	e.name_off = add_name(t, name.data(), name.size());
	t.entries.push_back(e);
}

void tree_feed(tree &t, const tree_parsed_record &r)
{
	if (r.record >= t.recs.size())
		t.recs.resize(r.record + 1, EMPTY_RECORD);
	if (r.unreadable) {
		t.recs[r.record].bits |= TR_UNREADABLE;
		return;
	}
	if (!r.in_use)
		return;
	uint64_t owner = r.extent ? r.base : r.record;
	if (owner >= t.recs.size())
		return;  // an extent naming a base past $MFT
	if (r.extent)
		t.recs[r.record].bits |= TR_EXTENT;
	tree_record &rec = t.recs[owner];
	tree_record_full f = tree_record_of(t, owner);  // before its bits change
	if (!r.extent) {
		rec.bits |= TR_IN_USE;
		rec.seq = r.seq;
		if (r.directory)
			rec.bits |= TR_DIR;
	}
	if (r.has_std_info) {
		rec.creation = r.creation;
		rec.modification = r.modification;
		rec.access = r.access;
		rec.file_attributes = r.file_attributes;
	}
	if (r.attr_list)
		rec.bits |= TR_ATTR_LIST;
	if (r.named_streams)
		rec.bits |= TR_NAMED_STREAMS;
	if (r.has_data) {
		rec.bits &= static_cast<uint16_t>(
		        ~(TR_RESIDENT | TR_SINGLE_RUN | TR_COMPRESSED | TR_SPARSE | TR_ENCRYPTED));
		if (r.data_resident)
			rec.bits |= TR_RESIDENT;
		if (r.single_run)
			rec.bits |= TR_SINGLE_RUN;
		if (r.data_flags & ATTR_FLAG_COMPRESSED)
			rec.bits |= TR_COMPRESSED;
		if (r.data_flags & ATTR_FLAG_SPARSE)
			rec.bits |= TR_SPARSE;
		if (r.data_flags & ATTR_FLAG_ENCRYPTED)
			rec.bits |= TR_ENCRYPTED;
		f.data_size = r.data_size;
		f.allocated_size = r.allocated_size;
		f.initialized_size = r.initialized_size;
		f.first_lcn = r.first_lcn;
	}
	bool long_name = false;
	for (const tree_parsed_name &n : r.names)
		if (n.ns != NAMESPACE_DOS)
			long_name = true;
	int names = 0;
	for (const tree_parsed_name &n : r.names) {
		// A DOS name beside its long name is the same entry a second time.
		if (n.ns == NAMESPACE_DOS && long_name)
			continue;
		if (n.name.size() > 255)
			continue;
		tree_entry e{};
		e.parent = recno(n.parent);
		e.record = recno(owner);
		e.name_len = static_cast<uint8_t>(n.name.size());
		e.ns = n.ns;
		e.flags = TE_IN_RECORD;
		e.name_off = add_name(t, n.name.data(), n.name.size());
		t.entries.push_back(e);
		names++;
	}
	f.names = static_cast<uint8_t>(std::min(255, f.names + names));
	if (!r.names.empty() && !long_name)
		rec.bits |= TR_DOS_ONLY;
	store_sizes(t, owner, f);
}

bool tree_parse_record(ntfs_volume *vol, uint64_t number, uint8_t *buf, bool fixup_ok,
                       tree_parsed_record &r)
{
	r = tree_parsed_record{};
	r.record = number;
	MFT_RECORD m;
	memcpy(&m, buf, sizeof(m));
	if (m.magic != MAGIC_FILE) {
		// A free record that was never used has no magic; a torn one was marked by the fixup.
		r.unreadable = !fixup_ok || m.magic != 0;
		return false;
	}
	if (!(m.flags & MFT_REC_IN_USE))
		return false;
	const uint32_t size = vol->mft_record_size;
	if (!fixup_ok || m.attrs_offset < sizeof(MFT_RECORD) - 8 || m.attrs_offset + 8u > size ||
	    m.bytes_in_use > size || m.bytes_in_use < m.attrs_offset + 4u) {
		r.unreadable = true;
		return false;
	}
	// A bare record's attribute walk is bounded by its bytes_allocated: never past this record
	// into the next one of the chunk, or past the chunk.
	if (m.bytes_allocated > size)
		memcpy(buf + offsetof(MFT_RECORD, bytes_allocated), &size, sizeof(size));
	r.in_use = true;
	r.directory = (m.flags & MFT_REC_DIRECTORY) != 0;
	r.extent = m.base_mft_record != 0;
	r.base = MREF(m.base_mft_record);
	r.seq = m.sequence_number;
	MFT_RECORD *mrec = reinterpret_cast<MFT_RECORD *>(buf);
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(nullptr, mrec);
	if (!ctx)
		return true;
	while (ntfs_attr_find(0, nullptr, 0, CASE_SENSITIVE, nullptr, 0, ctx) == 0)
		parse_attribute(vol, ctx->attr, r);
	ntfs_put_search_ctx(ctx);
	return true;
}

bool tree_read_mft(tree &t)
{
	ntfs_volume *vol = t.vol;
	const uint32_t rs = vol->mft_record_size;
	const int64_t per_chunk = std::max<int64_t>(1, MFT_CHUNK / rs);
	// Aligned, so the device reads land here directly instead of through a bounce buffer
	// taken and zeroed for every chunk.
	ntfs_aligned_buffer mem = {};
	if (!ntfs_aligned_alloc(&mem, static_cast<size_t>(per_chunk) * rs))
		return false;
	uint8_t *buf = mem.data;
	tree_parsed_record r;
	bool any = false;
	for (uint64_t at = 0; at < t.mft_records;) {
		int64_t n = std::min<int64_t>(per_chunk, static_cast<int64_t>(t.mft_records - at));
		int64_t got = ntfs_attr_mst_pread(vol->mft_na, static_cast<int64_t>(at) * rs, n, rs, buf);
		if (got != n) {
			// One record at a time through the damaged stretch: only what fails is lost.
			for (int64_t i = 0; i < n; i++) {
				uint8_t *rb = buf + i * rs;
				if (ntfs_attr_mst_pread(vol->mft_na, static_cast<int64_t>(at + i) * rs, 1, rs,
				                        rb) != 1) {
					ntfs_log_error("Couldn't read MFT record %llu.\n",
					               static_cast<unsigned long long>(at + i));
					r = tree_parsed_record{};
					r.record = at + i;
					r.unreadable = true;
					tree_feed(t, r);
					continue;
				}
				any = true;
				if (tree_parse_record(vol, at + i, rb, le32_at(rb) != MAGIC_BAAD, r) ||
				    r.unreadable)
					tree_feed(t, r);
			}
		} else {
			any = true;
			for (int64_t i = 0; i < n; i++) {
				uint8_t *rb = buf + i * rs;
				// A record failing its update sequence check is marked "BAAD".
				if (tree_parse_record(vol, at + i, rb, le32_at(rb) != MAGIC_BAAD, r) ||
				    r.unreadable)
					tree_feed(t, r);
			}
		}
		at += static_cast<uint64_t>(n);
	}
	ntfs_aligned_free(&mem);
	if (!any)
		errno = EIO;
	return any;
}

void tree_read_indexes(tree &t)
{
	// The records' own names by record number, for the index entries to find theirs.
	std::vector<tree_entry> &es = t.entries;
	auto by_record = [](const tree_entry &a, const tree_entry &b) { return a.record < b.record; };
	if (!std::is_sorted(es.begin(), es.end(), by_record))
		std::stable_sort(es.begin(), es.end(), by_record);
	t.rec_first.assign(t.recs.size() + 1, 0);
	for (const tree_entry &e : es)
		if (e.record < t.recs.size())
			t.rec_first[e.record + 1]++;
	for (size_t r = 0; r < t.recs.size(); r++)
		t.rec_first[r + 1] += t.rec_first[r];
	for (uint64_t rec = 0; rec < t.mft_records; rec++) {
		tree_record &r = t.recs[rec];
		if ((r.bits & (TR_IN_USE | TR_DIR)) != (TR_IN_USE | TR_DIR) || (r.bits & TR_VIRTUAL))
			continue;
		r.bits |= TR_INDEX_WALKED;
		ntfs_inode *ni = ntfs_inode_open(t.vol, rec);
		if (!ni) {
			ntfs_log_perror("Couldn't open directory record %llu",
			                static_cast<unsigned long long>(rec));
			t.recs[rec].bits |= TR_INDEX_DAMAGED;
			t.counts.damaged_indexes++;
			continue;
		}
		walk_ctx w{&t, rec};
		if (ntfs_index_walk(ni, take_index_item, &w) != 0) {
			ntfs_log_error("The index of directory record %llu is damaged; its files are "
			               "taken from their own records.\n",
			               static_cast<unsigned long long>(rec));
			t.recs[rec].bits |= TR_INDEX_DAMAGED;
			t.counts.damaged_indexes++;
		}
		ntfs_inode_close(ni);
	}
}

namespace {

void collation_sort(tree &t)
{
	const ntfschar *up = t.vol->upcase;
	const uint32_t up_len = t.vol->upcase_len;
	std::sort(t.entries.begin(), t.entries.end(), [&](const tree_entry &a, const tree_entry &b) {
		if (a.parent != b.parent)
			return a.parent < b.parent;
		const ntfschar *na = t.names.data() + a.name_off, *nb = t.names.data() + b.name_off;
		int c = ntfs_ucs_names_collate(na, a.name_len, nb, b.name_len, IGNORE_CASE, up, up_len);
		if (!c)
			c = ntfs_ucs_names_collate(na, a.name_len, nb, b.name_len, CASE_SENSITIVE, up,
			                           up_len);
		if (c)
			return c < 0;
		return a.record < b.record;
	});
}

bool orphan(const tree &t, uint64_t r)
{
	const tree_record &rec = t.recs[r];
	return (rec.bits & TR_IN_USE) && !(rec.bits & (TR_REACHED | TR_EXTENT | TR_VIRTUAL)) &&
	       (r >= FILE_first_user || tree_record_of(t, r).names);
}

// Orphans: in-use base records that no directory reaches, each under its last known parent's
// record number, so that a lost directory keeps its own subtree. Records inside a loop of
// lost directories are placed lowest first. Leaves the entries in collation order.
void place_orphans(tree &t)
{
	std::vector<tree_entry> &es = t.entries;
	std::unordered_map<uint64_t, uint64_t> groups;  // parent record -> its group folder
	auto orphans_folder = [&]() {
		if (!t.orphans_record) {
			t.orphans_record = new_virtual(t);
			add_virtual_entry(t, FILE_root, t.orphans_record, ORPHANS_NAME);
			t.recs[t.orphans_record].bits |= TR_REACHED;
		}
		return t.orphans_record;
	};
	auto group_of = [&](uint64_t parent) {
		uint64_t folder = orphans_folder();
		auto it = groups.find(parent);
		if (it != groups.end())
			return it->second;
		uint64_t g = new_virtual(t);
		groups.emplace(parent, g);
		add_virtual_entry(t, folder, g, std::to_string(parent));
		t.recs[g].bits |= TR_REACHED;
		return g;
	};
	std::vector<std::pair<uint64_t, size_t>> by_record;
	auto index_records = [&]() {
		by_record.clear();
		for (size_t i = 0; i < es.size(); i++)
			by_record.emplace_back(es[i].record, i);
		std::sort(by_record.begin(), by_record.end());
	};
	// Moves r's names under [orphans]; unless force, only when no lost directory holds it.
	auto place = [&](uint64_t r, bool force) {
		auto lo = std::lower_bound(by_record.begin(), by_record.end(),
		                           std::make_pair(r, static_cast<size_t>(0)));
		bool any = false, parent_lost = true;
		for (auto it = lo; it != by_record.end() && it->first == r; ++it) {
			any = true;
			uint64_t p = es[it->second].parent;
			if (p < t.mft_records && orphan(t, p) && (t.recs[p].bits & TR_DIR))
				parent_lost = false;
		}
		if (!any) {
			add_virtual_entry(t, orphans_folder(), r, "record-" + std::to_string(r));
			return true;
		}
		if (!parent_lost && !force)
			return false;
		for (auto it = lo; it != by_record.end() && it->first == r; ++it)
			es[it->second].parent = group_of(es[it->second].parent);
		return true;
	};
	index_records();
	std::vector<uint64_t> roots;
	for (uint64_t r = 0; r < t.mft_records; r++)
		if (orphan(t, r) && place(r, false))
			roots.push_back(r);
	for (;;) {
		collation_sort(t);
		for (uint64_t r : roots) {
			t.recs[r].bits |= TR_REACHED;
			t.counts.orphans++;
			if (t.recs[r].bits & TR_DIR)
				reach(t, r);
		}
		roots.clear();
		uint64_t r = 0;
		while (r < t.mft_records && !orphan(t, r))
			r++;
		if (r == t.mft_records)
			break;
		index_records();
		place(r, true);
		roots.push_back(r);
	}
}

// Whether the host takes the two names as one name in one directory.
bool same_on_host(const tree &t, const tree_entry &a, const tree_entry &b)
{
	if (a.parent != b.parent)
		return false;
	const ntfschar *na = t.names.data() + a.name_off, *nb = t.names.data() + b.name_off;
	return ntfs_ucs_names_equal(na, a.name_len, nb, b.name_len,
	                            t.case_insensitive_host ? IGNORE_CASE : CASE_SENSITIVE,
	                            t.vol->upcase, t.vol->upcase_len);
}

// Host names: a numbered suffix where two names would be one on this host, or where a name
// must be cut to the host's length. Names the host takes as one sort next to each other (the
// escaping keeps names apart and keeps their case), so only such runs, and cut names, are
// compared.
void give_suffixes(tree &t)
{
	std::vector<tree_entry> &es = t.entries;
	std::unordered_set<std::u16string> taken;
	uint64_t dir = static_cast<uint64_t>(-1);
	// A unit escapes to at most six bytes (or units) of host text.
	const size_t safe_len = t.host_name_limit / 6;
	for (size_t k = 0; k < es.size(); k++) {
		tree_entry &e = es[k];
		if (e.parent != dir) {
			dir = e.parent;
			taken.clear();
		}
		bool run = (k > 0 && same_on_host(t, es[k - 1], e)) ||
		           (k + 1 < es.size() && same_on_host(t, e, es[k + 1]));
		if (!run && e.name_len <= safe_len)
			continue;
		std::string esc = names_escape(t.names.data() + e.name_off, e.name_len);
		std::string host = names_with_suffix(esc, 0, t.host_name_limit, measure_host);
		unsigned n = host != esc ? 1 : 0;
		if (!run && !n)
			continue;
		for (;;) {
			if (n)
				host = names_with_suffix(esc, n, t.host_name_limit, measure_host);
			std::u16string key = t.case_insensitive_host ? fold(t, host)
			                                             : names_utf8_to_utf16(host);
			if (taken.insert(key).second)
				break;
			n++;
		}
		if (n) {
			e.suffix = static_cast<uint16_t>(std::min(n, 65535u));
			e.flags |= TE_RENAMED;
		}
	}
}

}  // namespace

void tree_merge(tree &t)
{
	std::vector<tree_entry> &es = t.entries;
	auto rec_of = [&](uint64_t r) -> const tree_record * {
		return r < t.recs.size() ? &t.recs[r] : nullptr;
	};
	// What one source lacks. An index name for a record that names itself elsewhere is left
	// out (the record is listed once, under its own names); one for a record that cannot be
	// read, or that has no names of its own, stays, so that it shows.
	size_t out = 0;
	for (size_t i = 0; i < es.size(); i++) {
		tree_entry &e = es[i];
		// The root's own name in itself is no entry. Any other record naming itself as its
		// parent is damaged: it keeps its name, and goes under [orphans] by its own number.
		if (e.record == e.parent && e.record == FILE_root)
			continue;
		const tree_record *p = rec_of(e.parent);
		if (!(e.flags & TE_IN_INDEX) && p && (p->bits & TR_INDEX_WALKED)) {
			t.counts.disagreements++;
			e.flags |= TE_DISAGREE;
		} else if (e.flags & TE_STALE_SEQ) {
			t.counts.disagreements++;
			e.flags |= TE_DISAGREE;
		}
		es[out++] = e;
	}
	es.resize(out);
	// A directory whose record is lost (unreadable, or no longer marked in use) while its
	// parent's index still names it keeps its place: the records that name it as their parent
	// hang below it, at their own paths, rather than under [orphans]. Such a record is the one
	// kind with TR_DIR and without TR_IN_USE.
	std::vector<bool> named_parent;
	if (!t.index_only.empty()) {
		named_parent.assign(t.recs.size(), false);
		for (const tree_entry &e : es)
			if (e.parent < named_parent.size() && e.record < t.recs.size() &&
			    (t.recs[e.record].bits & TR_IN_USE))
				named_parent[e.parent] = true;
	}
	for (tree_entry &e : t.index_only) {
		const tree_record *r = rec_of(e.record);
		t.counts.disagreements++;
		const bool lost_dir = r && !(r->bits & (TR_IN_USE | TR_VIRTUAL)) &&
		                      e.record >= FILE_first_user && named_parent[e.record];
		bool keep = r && ((r->bits & TR_UNREADABLE) || lost_dir ||
		                  ((r->bits & TR_IN_USE) && tree_record_of(t, e.record).names == 0 && !(r->bits & TR_DOS_ONLY)));
		if (!keep)
			continue;
		if (lost_dir)
			t.recs[e.record].bits |= TR_DIR;
		e.flags |= TE_DISAGREE;
		es.push_back(e);
	}
	std::vector<tree_entry>().swap(t.index_only);
	std::vector<uint32_t>().swap(t.rec_first);

	collation_sort(t);
	// The root is a directory by its number: with its record lost, its children still hang
	// from it.
	if (FILE_root < t.recs.size()) {
		t.recs[FILE_root].bits |= TR_DIR;
		reach(t, FILE_root);
	}
	bool lost = false;
	for (uint64_t r = 0; r < t.mft_records && !lost; r++)
		lost = orphan(t, r);
	if (lost)
		place_orphans(t);

	// System files: the $ names of the root's first records.
	size_t first, last;
	tree_children(t, FILE_root, &first, &last);
	for (size_t i = first; i < last; i++) {
		tree_entry &e = es[i];
		if (e.record < FILE_first_user && e.name_len && t.names[e.name_off] == '$')
			e.flags |= TE_SYSTEM;
	}
	give_suffixes(t);
}

void tree_children(const tree &t, uint64_t dir, size_t *first, size_t *last)
{
	auto lo = std::lower_bound(t.entries.begin(), t.entries.end(), dir,
	                           [](const tree_entry &e, uint64_t d) { return e.parent < d; });
	auto hi = lo;
	while (hi != t.entries.end() && hi->parent == dir)
		++hi;
	*first = static_cast<size_t>(lo - t.entries.begin());
	*last = static_cast<size_t>(hi - t.entries.begin());
}

const ntfschar *tree_entry_name(const tree &t, const tree_entry &e)
{
	return t.names.data() + e.name_off;
}

std::string tree_host_name(const tree &t, const tree_entry &e)
{
	std::string esc = names_escape(t.names.data() + e.name_off, e.name_len);
	return names_with_suffix(esc, e.suffix, t.host_name_limit, measure_host);
}

int64_t tree_resolve(const tree &t, const std::string &path)
{
	const bool back = outtree_backslash_separates();
	const bool ic = !(t.vol->state & VOL_STATE_CASE_SENSITIVE);
	uint64_t dir = FILE_root;
	int64_t at = -1;
	size_t i = 0;
	while (i < path.size()) {
		size_t j = i;
		while (j < path.size() && path[j] != '/' && !(back && path[j] == '\\'))
			j++;
		std::string comp = path.substr(i, j - i);
		i = j + 1;
		if (comp.empty() || comp == ".")
			continue;
		if (at >= 0 && !(t.recs[dir].bits & TR_DIR))
			return -2;
		std::u16string u = names_utf8_to_utf16(comp);
		size_t first, last;
		tree_children(t, dir, &first, &last);
		int64_t exact = -1, folded = -1, host = -1;
		for (size_t k = first; k < last; k++) {
			const tree_entry &e = t.entries[k];
			const ntfschar *n = t.names.data() + e.name_off;
			const ntfschar *un = reinterpret_cast<const ntfschar *>(u.data());
			if (u.size() == e.name_len && (!e.name_len || !memcmp(n, un, e.name_len * 2u))) {
				exact = static_cast<int64_t>(k);
				break;
			}
			if (ic && folded < 0 &&
			    ntfs_ucs_names_equal(un, static_cast<uint32_t>(u.size()), n, e.name_len,
			                         IGNORE_CASE, t.vol->upcase, t.vol->upcase_len))
				folded = static_cast<int64_t>(k);
			if (host < 0 && tree_host_name(t, e) == comp)
				host = static_cast<int64_t>(k);
		}
		at = exact >= 0 ? exact : host >= 0 ? host : folded;
		if (at < 0)
			return -2;
		dir = t.entries[static_cast<size_t>(at)].record;
		if (dir >= t.recs.size())
			return -2;
	}
	return at;
}
