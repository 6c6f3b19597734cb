// Directory lookup: one name in a directory's $I30 index (the root node in $INDEX_ROOT, index
// blocks in $INDEX_ALLOCATION), and path resolution from the root directory or a given one.
// Index nodes come from disk: every entry is checked against its node before it is read.
#include "ntfs/dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"

namespace {

constexpr MFT_REF LOOKUP_FAILED = static_cast<MFT_REF>(-1);
constexpr uint32_t I30_LEN = 4;
constexpr uint32_t MIN_INDEX_BLOCK_SIZE = 512;
// The largest cluster; a block size from a damaged root must not decide how much we allocate.
constexpr uint32_t MAX_INDEX_BLOCK_SIZE = 65536;
// A balanced tree of 2^32 names with only two children per node is 33 levels deep; a descent
// deeper than this is a damaged tree.
constexpr size_t MAX_INDEX_DEPTH = 64;
// Offset of the index block's node header; allocated_size counts from there.
constexpr uint64_t INDEX_BLOCK_HEADER_OFFSET = offsetof(INDEX_BLOCK, index);
constexpr uint64_t CHILD_VCN_SIZE = sizeof(int64_t);
// One name buffer for path components: 512 units, so at most 511 and the terminating 0.
constexpr uint32_t PATH_NAME_UNITS = 512;
const char *const BUG_ADDRESS = "(none)";

// What the walk of one node ended with.
enum class walk_result {
	found,          // an entry of exactly this name: *ref is set
	stopped,        // at the entry whose child would hold the name, or at the last entry
	out_of_bounds,  // an entry does not fit its node
	duplicate,      // a second entry matches ignoring case
};

// The name sought and what the walk remembers across the nodes of one lookup.
struct lookup_key {
	const ntfschar *uname;
	uint32_t uname_len;
	const ntfschar *upcase;
	uint32_t upcase_len;
	bool ignore_case_matches;  // the volume is not case-sensitive
	bool have_cached;
	MFT_REF cached;  // the one entry that matched ignoring case so far
};

// Walks the entries of one node held in buf, from entry_ofs to node_end (offsets into buf; the
// caller has checked node_end against the buffer). Sets *ref on found, *stop_ofs on stopped.
walk_result walk_node(const uint8_t *buf, uint64_t entry_ofs, uint64_t node_end, lookup_key &key,
                      MFT_REF *ref, uint64_t *stop_ofs)
{
	// Names are copied out: a hostile first-entry offset may leave them unaligned.
	ntfschar name[255];

	for (;;) {
		INDEX_ENTRY ie;
		if (entry_ofs + sizeof(ie) > node_end)
			return walk_result::out_of_bounds;
		memcpy(&ie, buf + entry_ofs, sizeof(ie));
		uint64_t entry_end = entry_ofs + ie.entry_length;
		uint64_t key_end = entry_ofs + sizeof(ie) + ie.key_size;
		// Entries are 8-byte aligned on disk; a length that is not walks into the middle of
		// the next entry. A key or child pointer must stay inside its own entry.
		if (ie.entry_length < sizeof(ie) || ie.entry_length % 8 || entry_end > node_end ||
		    key_end > entry_end)
			return walk_result::out_of_bounds;
		if ((ie.entry_flags & ENTRY_HAS_CHILD) && key_end + CHILD_VCN_SIZE > entry_end)
			return walk_result::out_of_bounds;
		if (ie.entry_flags & ENTRY_IS_LAST) {
			*stop_ofs = entry_ofs;
			return walk_result::stopped;
		}

		FILE_NAME_ATTR fn;
		if (ie.key_size < sizeof(fn))
			return walk_result::out_of_bounds;
		memcpy(&fn, buf + entry_ofs + sizeof(ie), sizeof(fn));
		uint32_t name_bytes = fn.name_length * static_cast<uint32_t>(sizeof(ntfschar));
		if (sizeof(fn) + name_bytes > ie.key_size)
			return walk_result::out_of_bounds;
		memcpy(name, buf + entry_ofs + sizeof(ie) + sizeof(fn), name_bytes);

		if (ntfs_ucs_names_equal(key.uname, key.uname_len, name, fn.name_length,
		                         CASE_SENSITIVE, key.upcase, key.upcase_len)) {
			*ref = ie.file_ref;
			return walk_result::found;
		}
		if (key.ignore_case_matches && fn.name_space != NAMESPACE_POSIX &&
		    ntfs_ucs_names_equal(key.uname, key.uname_len, name, fn.name_length, IGNORE_CASE,
		                         key.upcase, key.upcase_len)) {
			if (key.have_cached)
				return walk_result::duplicate;
			key.have_cached = true;
			key.cached = ie.file_ref;
		}

		int rc = ntfs_ucs_names_collate(key.uname, key.uname_len, name, fn.name_length,
		                                IGNORE_CASE, key.upcase, key.upcase_len);
		if (rc == 0)
			rc = ntfs_ucs_names_collate(key.uname, key.uname_len, name, fn.name_length,
			                            CASE_SENSITIVE, key.upcase, key.upcase_len);
		if (rc < 0) {
			*stop_ofs = entry_ofs;
			return walk_result::stopped;
		}
		if (rc == 0) {
			*ref = ie.file_ref;
			return walk_result::found;
		}
		entry_ofs = entry_end;
	}
}

// The entry's flags and, with ENTRY_HAS_CHILD, its child VCN (the walk checked both fit).
uint16_t entry_child(const uint8_t *buf, uint64_t entry_ofs, VCN *vcn)
{
	INDEX_ENTRY ie;
	memcpy(&ie, buf + entry_ofs, sizeof(ie));
	if (ie.entry_flags & ENTRY_HAS_CHILD)
		memcpy(vcn, buf + entry_ofs + ie.entry_length - CHILD_VCN_SIZE, sizeof(*vcn));
	return ie.entry_flags;
}

// What a lookup holds; released in reverse order with the caller's errno kept.
struct lookup_resources {
	ntfs_attr_search_ctx *ctx = nullptr;
	ntfs_attr *ia_na = nullptr;
	uint8_t *block = nullptr;

	~lookup_resources()
	{
		int err = errno;
		free(block);
		ntfs_attr_release(ia_na);
		if (ctx)
			ntfs_put_search_ctx(ctx);
		errno = err;
	}
};

}  // namespace

MFT_REF ntfs_inode_lookup_by_name(ntfs_inode *dir_ni, const ntfschar *uname, int32_t uname_len)
{
	if (!dir_ni || !dir_ni->mrec || !uname || uname_len <= 0) {
		errno = EINVAL;
		return LOOKUP_FAILED;
	}
	ntfs_volume *vol = dir_ni->vol;
	const unsigned long long mft_no = dir_ni->mft_no;
	lookup_resources res;
	lookup_key key{uname, static_cast<uint32_t>(uname_len), vol->upcase, vol->upcase_len,
	               !(vol->state & VOL_STATE_CASE_SENSITIVE), false, 0};
	MFT_REF ref = 0;
	uint64_t stop_ofs = 0;
	VCN vcn = 0;
	uint32_t block_size;

	res.ctx = ntfs_get_search_ctx(dir_ni, nullptr);
	if (!res.ctx)
		return LOOKUP_FAILED;

	{
		if (ntfs_attr_lookup(AT_INDEX_ROOT, NAME_I30, I30_LEN, CASE_SENSITIVE, 0, nullptr, 0,
		                     res.ctx)) {
			ntfs_log_perror("Index root attribute missing in directory inode 0x%llx", mft_no);
			goto corrupt;
		}
		const ATTR_RECORD *a = res.ctx->attr;
		const uint8_t *rec_start = reinterpret_cast<const uint8_t *>(res.ctx->mrec);
		const uint8_t *a_start = reinterpret_cast<const uint8_t *>(a);
		uint64_t a_end = static_cast<uint64_t>(a_start - rec_start) + a->length;
		// The value is read straight from the record: it must lie inside the attribute,
		// the attribute inside the record, and hold at least the root and its header.
		if (a->non_resident || a_end > vol->mft_record_size ||
		    static_cast<uint64_t>(a->value_offset) + a->value_length > a->length ||
		    a->value_length < sizeof(INDEX_ROOT)) {
			ntfs_log_debug("Index root of directory inode 0x%llx does not fit its "
			               "attribute.\n", mft_no);
			goto corrupt;
		}
		const uint8_t *value = a_start + a->value_offset;
		INDEX_ROOT ir;
		memcpy(&ir, value, sizeof(ir));
		block_size = ir.block_size;
		if (block_size < MIN_INDEX_BLOCK_SIZE || (block_size & (block_size - 1)) ||
		    block_size > MAX_INDEX_BLOCK_SIZE) {
			ntfs_log_debug("Index block size %u is invalid.\n", block_size);
			goto corrupt;
		}
		const uint64_t header_ofs = offsetof(INDEX_ROOT, index);
		uint64_t node_end = header_ofs + ir.index.used_size;
		if (node_end > a->value_length)
			goto corrupt;
		switch (walk_node(value, header_ofs + ir.index.first_entry_offset, node_end, key,
		                  &ref, &stop_ofs)) {
		case walk_result::found:
			return ref;
		case walk_result::duplicate:
			ntfs_log_error("Found already cached mft reference in phase 1. Please run chkdsk "
			               "and if that doesn't find any errors please report you saw this "
			               "message to %s\n", BUG_ADDRESS);
			goto corrupt;
		case walk_result::out_of_bounds:
			goto corrupt;
		case walk_result::stopped:
			break;
		}
		if (!(entry_child(value, stop_ofs, &vcn) & ENTRY_HAS_CHILD))
			goto not_found;
	}

	res.ia_na = ntfs_attr_open(dir_ni, AT_INDEX_ALLOCATION, NAME_I30, I30_LEN);
	if (!res.ia_na) {
		ntfs_log_perror("Failed to open index allocation attribute. Directory inode 0x%llx is "
		                "corrupt or driver bug", mft_no);
		goto corrupt;
	}
	res.block = static_cast<uint8_t *>(malloc(block_size));
	if (!res.block) {
		ntfs_log_perror("Failed to allocate buffer for index block");
		goto corrupt;
	}

	{
		// Index VCNs count sectors when a block is smaller than a cluster.
		const uint8_t vcn_bits = block_size < vol->cluster_size ? vol->sector_size_bits
		                                                        : vol->cluster_size_bits;
		VCN visited[MAX_INDEX_DEPTH];
		size_t depth = 0;

		for (;;) {
			if (vcn < 0) {
				ntfs_log_debug("Negative child node vcn in directory inode 0x%llx.\n", mft_no);
				errno = EIO;
				return LOOKUP_FAILED;
			}
			// A child pointing back at a block on the way down would loop for ever.
			for (size_t i = 0; i < depth; i++) {
				if (visited[i] == vcn) {
					ntfs_log_debug("Index block (VCN 0x%llx) of directory inode 0x%llx is "
					               "its own descendant.\n",
					               static_cast<long long>(vcn), mft_no);
					errno = EIO;
					return LOOKUP_FAILED;
				}
			}
			if (depth == MAX_INDEX_DEPTH) {
				ntfs_log_debug("Index of directory inode 0x%llx is deeper than %zu levels.\n",
				               mft_no, MAX_INDEX_DEPTH);
				errno = EIO;
				return LOOKUP_FAILED;
			}
			visited[depth++] = vcn;

			int64_t got = -1;
			if (vcn > (INT64_MAX >> vcn_bits))
				errno = EIO;  // no byte position: as a block past the end
			else
				got = ntfs_attr_mst_pread(res.ia_na, vcn << vcn_bits, 1, block_size,
				                          res.block);
			if (got != 1) {
				if (got != -1)
					errno = EIO;
				ntfs_log_perror("Failed to read vcn 0x%llx", static_cast<long long>(vcn));
				return LOOKUP_FAILED;
			}

			INDEX_BLOCK ib;
			memcpy(&ib, res.block, sizeof(ib));
			if (ib.block_vcn != vcn) {
				ntfs_log_debug("Actual VCN (0x%llx) of index buffer is different from "
				               "expected VCN (0x%llx).\n",
				               static_cast<long long>(ib.block_vcn),
				               static_cast<long long>(vcn));
				errno = EIO;
				return LOOKUP_FAILED;
			}
			if (static_cast<uint64_t>(ib.index.allocated_size) + INDEX_BLOCK_HEADER_OFFSET !=
			    block_size) {
				ntfs_log_debug("Index buffer (VCN 0x%llx) of directory inode 0x%llx has a "
				               "size (%u) differing from the directory specified size "
				               "(%u).\n",
				               static_cast<long long>(vcn), mft_no,
				               static_cast<unsigned>(ib.index.allocated_size +
				                                     INDEX_BLOCK_HEADER_OFFSET),
				               block_size);
				errno = EIO;
				return LOOKUP_FAILED;
			}
			uint64_t node_end = INDEX_BLOCK_HEADER_OFFSET + ib.index.used_size;
			if (node_end > block_size) {
				ntfs_log_debug("Size of index buffer (VCN 0x%llx) of directory inode 0x%llx "
				               "exceeds maximum size.\n",
				               static_cast<long long>(vcn), mft_no);
				errno = EIO;
				return LOOKUP_FAILED;
			}

			switch (walk_node(res.block, INDEX_BLOCK_HEADER_OFFSET + ib.index.first_entry_offset,
			                  node_end, key, &ref, &stop_ofs)) {
			case walk_result::found:
				return ref;
			case walk_result::duplicate:
				ntfs_log_error("Found already cached mft reference in phase 2. Please run "
				               "chkdsk and if that doesn't find any errors please report you "
				               "saw this message to %s\n", BUG_ADDRESS);
				// As in the root node: two entries for one name is a damaged index.
				errno = EIO;
				return LOOKUP_FAILED;
			case walk_result::out_of_bounds:
				ntfs_log_debug("Index entry out of bounds in directory inode 0x%llx.\n",
				               mft_no);
				errno = EIO;
				return LOOKUP_FAILED;
			case walk_result::stopped:
				break;
			}
			if (!(entry_child(res.block, stop_ofs, &vcn) & ENTRY_HAS_CHILD))
				goto not_found;
			if (!(ib.index.node_flags & NODE_HAS_CHILDREN)) {
				ntfs_log_debug("Index entry with child node found in a leaf node in "
				               "directory inode 0x%llx.\n", mft_no);
				errno = EIO;
				return LOOKUP_FAILED;
			}
		}
	}

not_found:
	if (key.have_cached)
		return key.cached;
	ntfs_log_debug("Entry not found.\n");
	errno = ENOENT;
	return LOOKUP_FAILED;

corrupt:
	ntfs_log_debug("Corrupt directory. Aborting lookup.\n");
	errno = EIO;
	return LOOKUP_FAILED;
}

ntfs_inode *ntfs_pathname_to_inode(ntfs_volume *vol, ntfs_inode *parent, const char *pathname)
{
	if (!vol || !pathname) {
		errno = EINVAL;
		return nullptr;
	}

	ntfs_inode *ni = parent;
	ntfs_inode *result = nullptr;
	ntfschar *unicode = nullptr;
	char *ascii = nullptr;
	int err = 0;

	if (!parent) {
		ni = ntfs_inode_open(vol, FILE_root);
		if (!ni) {
			ntfs_log_debug("Couldn't open the inode of the root directory.\n");
			err = EIO;
			goto close;
		}
	}

	unicode = static_cast<ntfschar *>(calloc(PATH_NAME_UNITS, sizeof(ntfschar)));
	ascii = strdup(pathname);
	if (!unicode || !ascii) {
		ntfs_log_debug("Out of memory.\n");
		err = ENOMEM;
		goto close;
	}

	{
		char *p = ascii;
		while (*p == '/')
			p++;
		while (*p) {
			char *next = strchr(p, '/');
			if (next)
				*next++ = '\0';
			else
				next = p + strlen(p);

			int len = ntfs_mbstoucs(p, &unicode, PATH_NAME_UNITS);
			if (len < 0) {
				ntfs_log_debug("Couldn't convert name to Unicode: %s.\n", p);
				err = EILSEQ;
				goto close;
			}
			MFT_REF mref = ntfs_inode_lookup_by_name(ni, unicode, len);
			if (mref == LOOKUP_FAILED) {
				ntfs_log_debug("Couldn't find name '%s' in pathname '%s'.\n", p, pathname);
				err = ENOENT;
				goto close;
			}
			if (ni != parent)
				ntfs_inode_close(ni);
			// The record number alone: the open does not compare the sequence number.
			ni = ntfs_inode_open(vol, MREF(mref));
			if (!ni) {
				ntfs_log_debug("Cannot open inode %llu: %s.\n",
				               static_cast<unsigned long long>(MREF(mref)), p);
				err = EIO;
				goto close;
			}

			p = next;
			while (*p == '/')
				p++;
		}
	}
	result = ni;

close:
	if (ni && ni != result && ni != parent)
		ntfs_inode_close(ni);
	free(ascii);
	free(unicode);
	if (err)
		errno = err;
	return result;
}

namespace {

// What one whole-index walk holds: the index allocation, one block buffer per level (a level's
// entries are walked while its children are read), the block size and the visited path.
struct index_walk {
	ntfs_inode *dir_ni = nullptr;
	ntfs_index_walk_fn fn = nullptr;
	void *ctx = nullptr;
	uint32_t block_size = 0;
	uint8_t vcn_bits = 0;
	ntfs_attr *ia_na = nullptr;
	bool ia_failed = false;
	uint8_t *blocks[MAX_INDEX_DEPTH] = {};
	VCN path[MAX_INDEX_DEPTH] = {};
	bool damaged = false;

	~index_walk()
	{
		int err = errno;
		for (uint8_t *b : blocks)
			free(b);
		ntfs_attr_release(ia_na);
		errno = err;
	}
};

void walk_block(index_walk &w, VCN vcn, size_t depth);

// Walks the entries of one node in buf from entry_ofs to node_end (checked by the caller), each
// child before the entry that points to it. false when an entry did not fit its node: the rest
// of the node is left.
bool walk_all(index_walk &w, const uint8_t *buf, uint64_t entry_ofs, uint64_t node_end,
              size_t depth)
{
	ntfschar name[255];
	for (;;) {
		INDEX_ENTRY ie;
		if (entry_ofs + sizeof(ie) > node_end)
			return false;
		memcpy(&ie, buf + entry_ofs, sizeof(ie));
		uint64_t entry_end = entry_ofs + ie.entry_length;
		uint64_t key_end = entry_ofs + sizeof(ie) + ie.key_size;
		if (ie.entry_length < sizeof(ie) || ie.entry_length % 8 || entry_end > node_end ||
		    key_end > entry_end)
			return false;
		if (ie.entry_flags & ENTRY_HAS_CHILD) {
			if (key_end + CHILD_VCN_SIZE > entry_end)
				return false;
			VCN child;
			memcpy(&child, buf + entry_end - CHILD_VCN_SIZE, sizeof(child));
			walk_block(w, child, depth);
		}
		if (ie.entry_flags & ENTRY_IS_LAST)
			return true;
		FILE_NAME_ATTR fn;
		if (ie.key_size < sizeof(fn))
			return false;
		memcpy(&fn, buf + entry_ofs + sizeof(ie), sizeof(fn));
		uint32_t name_bytes = fn.name_length * static_cast<uint32_t>(sizeof(ntfschar));
		if (sizeof(fn) + name_bytes > ie.key_size)
			return false;
		memcpy(name, buf + entry_ofs + sizeof(ie) + sizeof(fn), name_bytes);
		ntfs_index_item item{ie.file_ref, &fn, name};
		w.fn(w.ctx, &item);
		entry_ofs = entry_end;
	}
}

// Reads the index block at vcn into the buffer of this depth and walks it; a block that cannot
// be had, or fails the lookup's checks, marks the walk damaged and is left out.
void walk_block(index_walk &w, VCN vcn, size_t depth)
{
	const unsigned long long mft_no = w.dir_ni->mft_no;
	if (depth == MAX_INDEX_DEPTH || vcn < 0 || vcn > (INT64_MAX >> w.vcn_bits)) {
		ntfs_log_debug("Index of directory inode 0x%llx: child VCN 0x%llx out of reach.\n",
		               mft_no, static_cast<long long>(vcn));
		w.damaged = true;
		return;
	}
	for (size_t i = 0; i < depth; i++) {
		if (w.path[i] == vcn) {
			ntfs_log_debug("Index block (VCN 0x%llx) of directory inode 0x%llx is its own "
			               "descendant.\n", static_cast<long long>(vcn), mft_no);
			w.damaged = true;
			return;
		}
	}
	if (!w.ia_na && !w.ia_failed) {
		w.ia_na = ntfs_attr_open(w.dir_ni, AT_INDEX_ALLOCATION, NAME_I30, I30_LEN);
		if (!w.ia_na) {
			ntfs_log_perror("Failed to open index allocation attribute. Directory inode 0x%llx "
			                "is corrupt or driver bug", mft_no);
			w.ia_failed = true;
		}
	}
	if (!w.ia_na) {
		w.damaged = true;
		return;
	}
	if (!w.blocks[depth]) {
		w.blocks[depth] = static_cast<uint8_t *>(malloc(w.block_size));
		if (!w.blocks[depth]) {
			w.damaged = true;
			return;
		}
	}
	uint8_t *block = w.blocks[depth];
	w.path[depth] = vcn;
	int64_t got = ntfs_attr_mst_pread(w.ia_na, vcn << w.vcn_bits, 1, w.block_size, block);
	if (got != 1) {
		if (got != -1)
			errno = EIO;
		ntfs_log_perror("Failed to read vcn 0x%llx", static_cast<long long>(vcn));
		w.damaged = true;
		return;
	}
	INDEX_BLOCK ib;
	memcpy(&ib, block, sizeof(ib));
	uint64_t node_end = INDEX_BLOCK_HEADER_OFFSET + ib.index.used_size;
	if (ib.block_vcn != vcn ||
	    static_cast<uint64_t>(ib.index.allocated_size) + INDEX_BLOCK_HEADER_OFFSET !=
	            w.block_size ||
	    node_end > w.block_size) {
		ntfs_log_debug("Index block (VCN 0x%llx) of directory inode 0x%llx is damaged.\n",
		               static_cast<long long>(vcn), mft_no);
		w.damaged = true;
		return;
	}
	if (!walk_all(w, block, INDEX_BLOCK_HEADER_OFFSET + ib.index.first_entry_offset, node_end,
	              depth + 1)) {
		ntfs_log_debug("Index entry out of bounds in directory inode 0x%llx.\n", mft_no);
		w.damaged = true;
	}
}

}  // namespace

int ntfs_index_walk(ntfs_inode *dir_ni, ntfs_index_walk_fn fn, void *ctx)
{
	if (!dir_ni || !dir_ni->mrec || !fn) {
		errno = EINVAL;
		return -1;
	}
	ntfs_volume *vol = dir_ni->vol;
	const unsigned long long mft_no = dir_ni->mft_no;
	ntfs_attr_search_ctx *sctx = ntfs_get_search_ctx(dir_ni, nullptr);
	if (!sctx)
		return -1;
	if (ntfs_attr_lookup(AT_INDEX_ROOT, NAME_I30, I30_LEN, CASE_SENSITIVE, 0, nullptr, 0, sctx)) {
		ntfs_log_perror("Index root attribute missing in directory inode 0x%llx", mft_no);
		ntfs_put_search_ctx(sctx);
		errno = EIO;
		return -1;
	}
	const ATTR_RECORD *a = sctx->attr;
	const uint8_t *rec_start = reinterpret_cast<const uint8_t *>(sctx->mrec);
	const uint8_t *a_start = reinterpret_cast<const uint8_t *>(a);
	uint64_t a_end = static_cast<uint64_t>(a_start - rec_start) + a->length;
	INDEX_ROOT ir;
	bool root_ok = !a->non_resident && a_end <= vol->mft_record_size &&
	               static_cast<uint64_t>(a->value_offset) + a->value_length <= a->length &&
	               a->value_length >= sizeof(INDEX_ROOT);
	if (root_ok)
		memcpy(&ir, a_start + a->value_offset, sizeof(ir));
	const uint64_t header_ofs = offsetof(INDEX_ROOT, index);
	if (!root_ok || static_cast<uint64_t>(header_ofs) + ir.index.used_size > a->value_length) {
		ntfs_log_debug("Index root of directory inode 0x%llx does not fit its attribute.\n",
		               mft_no);
		ntfs_put_search_ctx(sctx);
		errno = EIO;
		return -1;
	}
	// The root's entries are walked in a copy: the record buffer may be replaced while the
	// walk maps extents of the index allocation.
	uint64_t node_end = header_ofs + ir.index.used_size;
	uint8_t *root = static_cast<uint8_t *>(malloc(node_end));
	if (!root) {
		ntfs_put_search_ctx(sctx);
		return -1;
	}
	memcpy(root, a_start + a->value_offset, node_end);
	ntfs_put_search_ctx(sctx);

	index_walk w;
	w.dir_ni = dir_ni;
	w.fn = fn;
	w.ctx = ctx;
	w.block_size = ir.block_size;
	// A block size the lookup refuses leaves the blocks out, never the root's own entries.
	bool blocks_ok = ir.block_size >= MIN_INDEX_BLOCK_SIZE &&
	                 !(ir.block_size & (ir.block_size - 1)) &&
	                 ir.block_size <= MAX_INDEX_BLOCK_SIZE;
	if (!blocks_ok) {
		ntfs_log_debug("Index block size %u is invalid.\n", ir.block_size);
		w.ia_failed = true;
	}
	w.vcn_bits = ir.block_size < vol->cluster_size ? vol->sector_size_bits
	                                                : vol->cluster_size_bits;
	if (!walk_all(w, root, header_ofs + ir.index.first_entry_offset, node_end, 0)) {
		ntfs_log_debug("Index entry out of bounds in directory inode 0x%llx.\n", mft_no);
		w.damaged = true;
	}
	free(root);
	if (w.damaged) {
		errno = EIO;
		return -1;
	}
	return 0;
}
