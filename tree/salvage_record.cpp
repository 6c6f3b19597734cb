// Record parsing for the salvage roads: the library checks the header and walks the attributes;
// this file only picks out the values the tree needs.
#include "salvage_record.h"

#include <cstring>
#include <set>

#include "ntfs/attrib.h"
#include "ntfs/dir.h"
#include "ntfs/mst.h"

namespace {

// Paths deeper than this come from a loop the sequence numbers did not show.
constexpr int MAX_PATH_DEPTH = 4096;

// Copies with memcpy because p points into raw record bytes and need not be aligned for a 64-bit
// load.
int64_t le64(const uint8_t *p)
{
	int64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

uint32_t le32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}

// Returns a pointer into the record itself, so it is good only while the record's buffer lives.
// The sum is taken in 64 bits so that a damaged value_length cannot wrap past the check.
const uint8_t *resident_value(const ATTR_RECORD *a, uint32_t min_len)
{
	// The search checks an attribute's header, not its value: that must lie inside it, past
	// the header's 0x18 bytes.
	if (a->non_resident || a->value_length < min_len || a->value_offset < 0x18 ||
	    static_cast<uint64_t>(a->value_offset) + a->value_length > a->length)
		return nullptr;
	return reinterpret_cast<const uint8_t *>(a) + a->value_offset;
}

// Runs once for each attribute that the walk in salvage_record_parse meets. A value that fails its
// checks is passed over and leaves the fields in out as they were.
void take_attribute(const ATTR_RECORD *a, salvage_record *out)
{
	switch (a->type) {
	case AT_STANDARD_INFORMATION:
		// 36 bytes cover the four 8-byte times at 0 to 31 and the 4-byte flags at 32.
		if (const uint8_t *v = resident_value(a, 36)) {
			out->creation_time = le64(v);
			out->mtime = le64(v + 8);
			out->mft_change_time = le64(v + 16);
			out->atime = le64(v + 24);
			out->file_attributes = le32(v + 32);
		}
		break;
	case AT_ATTRIBUTE_LIST:
		out->attr_list = true;
		break;
	case AT_FILE_NAME:
		if (const uint8_t *v = resident_value(a, sizeof(FILE_NAME_ATTR))) {
			FILE_NAME_ATTR fn;
			memcpy(&fn, v, sizeof fn);
			// name_length counts UTF-16 units, so a name of 5 needs 10 bytes after the fixed part.
			// The break drops this name only; the walk goes on.
			if (sizeof fn + 2u * fn.name_length > a->value_length || !fn.name_length)
				break;
			salvage_name n;
			n.parent = fn.parent_ref;
			n.name_space = fn.name_space;
			n.name.resize(fn.name_length);
			memcpy(n.name.data(), v + sizeof fn, 2u * fn.name_length);
			out->names.push_back(std::move(n));
		}
		break;
	case AT_DATA:
		if (a->name_length) {
			out->named_streams = true;
		} else if (!a->non_resident) {
			out->data_found = out->data_resident = true;
			out->data_size = out->allocated_size = a->value_length;
		} else if (a->lowest_vcn == 0) {
			// Later extents start at a higher VCN and do not carry the stream's sizes, so only the
			// extent at VCN 0 sets them.
			out->data_found = true;
			out->data_size = a->data_size;
			out->allocated_size = a->allocated_size;
		}
		break;
	default:
		break;
	}
}

}  // namespace

bool salvage_record_fixup(const uint8_t *raw, uint32_t size, std::vector<uint8_t> *out)
{
	// The size test comes first, as le32 would otherwise read past a short buffer.
	if (size < sizeof(MFT_RECORD) || le32(raw) != MAGIC_FILE)
		return false;
	// From here on out is filled, so after a false return its bytes are not to be used.
	out->assign(raw, raw + size);
	auto *m = reinterpret_cast<MFT_RECORD *>(out->data());
	if (ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(m), size))
		return false;
	if (!ntfs_mft_record_check(m, 0, size))
		return false;
	salvage_record_bound(m, size);
	return true;
}

void salvage_record_bound(MFT_RECORD *m, size_t size)
{
	if (m->bytes_allocated > size)
		m->bytes_allocated = static_cast<uint32_t>(size);
}

bool salvage_record_parse(const MFT_RECORD *m, uint32_t size, uint64_t rec_no_hint,
                          salvage_record *out)
{
	if (!ntfs_mft_record_check(m, 0, size))
		return false;
	*out = salvage_record{};
	// An update sequence array at 0x30 or later leaves room in the header for the record's own
	// number, which then wins over the hint.
	if (m->usa_ofs >= 0x30)
		out->mft_no = m->mft_record_number;
	else if (rec_no_hint != UINT64_MAX)
		out->mft_no = rec_no_hint;
	else
		return false;
	out->seq = m->sequence_number;
	out->in_use = m->flags & MFT_REC_IN_USE;
	out->directory = m->flags & MFT_REC_DIRECTORY;
	out->base = m->base_mft_record;
	out->lsn = m->lsn;
	// The search only reads the record; a copy is taken where its walk must be bounded first.
	std::vector<uint8_t> bounded;
	if (m->bytes_allocated > size) {
		const auto *p = reinterpret_cast<const uint8_t *>(m);
		// m is const and belongs to the caller, so the cap goes into this copy. The copy must live
		// until the walk below ends.
		bounded.assign(p, p + size);
		m = reinterpret_cast<const MFT_RECORD *>(bounded.data());
		salvage_record_bound(const_cast<MFT_RECORD *>(m), size);
	}
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(nullptr, const_cast<MFT_RECORD *>(m));
	if (!ctx)
		return false;
	// Type 0 matches every attribute. The loop ends alike at the end of the record and at an
	// error, and what was gathered so far is kept.
	while (!ntfs_attr_find(static_cast<ATTR_TYPES>(0), nullptr, 0, CASE_SENSITIVE, nullptr, 0, ctx))
		take_attribute(ctx->attr, out);
	ntfs_put_search_ctx(ctx);
	return true;
}

const salvage_name *salvage_record_main_name(const salvage_record &r)
{
	const salvage_name *dos = nullptr;
	for (const salvage_name &n : r.names) {
		// The first name outside the DOS namespace wins, in record order; the result points into
		// r.
		if (n.name_space != NAMESPACE_DOS)
			return &n;
		dos = &n;
	}
	return dos;
}

std::string salvage_utf16_to_utf8(const std::u16string &s)
{
	std::string o;
	for (size_t i = 0; i < s.size(); i++) {
		uint32_t c = s[i];
		if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
			// D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips
			// the low half.
			c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
			i++;
		} else if (c >= 0xD800 && c < 0xE000) {
			c = 0xFFFD;  // an unpaired surrogate
		}
		if (c < 0x80) {
			o += static_cast<char>(c);
		} else if (c < 0x800) {
			o += static_cast<char>(0xC0 | (c >> 6));
			o += static_cast<char>(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			// FFFD, for one, becomes EF BF BD.
			o += static_cast<char>(0xE0 | (c >> 12));
			o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
			o += static_cast<char>(0x80 | (c & 0x3F));
		} else {
			o += static_cast<char>(0xF0 | (c >> 18));
			o += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
			o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
			o += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	return o;
}

// Climbs from rec towards the root, putting each name in front: "/b.txt", then "/a/b.txt".
std::string salvage_record_path(const std::map<uint64_t, salvage_record> &records, uint64_t rec)
{
	std::string path;
	std::set<uint64_t> seen;
	uint64_t cur = rec;
	for (int depth = 0; depth < MAX_PATH_DEPTH; depth++) {
		// The root is record 5 whether or not its own record was found.
		if (cur == FILE_root)
			return path.empty() ? "/" : path;
		auto it = records.find(cur);
		const salvage_name *n = it == records.end() ? nullptr : salvage_record_main_name(it->second);
		// A record without a name, or one met before, stops the climb with cur still at its
		// number.
		if (!n || !seen.insert(cur).second)
			break;
		path = "/" + salvage_utf16_to_utf8(n->name) + path;
		uint64_t parent = MREF(n->parent);
		// A reference with sequence number 0 accepts any parent. Freeing a record raises its
		// number by one, so a reference with 7 also fits a parent no longer in use that now has 8.
		auto p = records.find(parent);
		// A parent whose record was reused since is not this file's parent.
		if (p == records.end() || (MSEQNO(n->parent) && MSEQNO(n->parent) != p->second.seq &&
		                           !(!p->second.in_use && MSEQNO(n->parent) + 1 == p->second.seq))) {
			// The prefix then shows the parent that was refused, as in "[record 40]/b.txt".
			cur = parent;
			break;
		}
		cur = parent;
	}
	return "[record " + std::to_string(cur) + "]" + path;
}
