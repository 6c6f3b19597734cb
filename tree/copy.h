// The copy of a selection of the merged tree into DESTDIR, its report and progress, and the
// listing. Every data read goes through tree_read (seam (b), see tree.h).
#ifndef KORVEL_TREE_COPY_H
#define KORVEL_TREE_COPY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ntfs/types.h"
#include "outtree.h"
#include "tree.h"

struct ntfs_inode;
struct ntfs_attr;

// What the reads of one file hold between calls: the open inode and attribute, if any.
struct tree_reader {
	tree *t = nullptr;
	uint64_t record = static_cast<uint64_t>(-1);
	std::vector<ntfschar> stream;
	ntfs_inode *ni = nullptr;
	ntfs_attr *na = nullptr;
	// Salvage: parts of the reads so far that are zeros for unreadable sectors (the copy takes
	// them after each read).
	std::vector<tree_salvage_hook::zeroed> zeroed;
};

// Seam (b): reads count bytes at pos of the $DATA named stream (empty: the unnamed one) of the
// record. A plain one-run file is read straight from its clusters; anything else through the
// library's attribute reads. Bytes placed (short only at the end of the data, or where a read
// failed), or -1 with errno when nothing could be placed.
int64_t tree_read(tree_reader &rd, uint64_t record, const std::vector<ntfschar> &stream,
                  int64_t pos, int64_t count, void *buf);
// Closes what the reader holds.
void tree_reader_close(tree_reader &rd);

struct tree_select_options {
	bool system = false;  // also the $ files of the root
};

struct copy_options {
	std::string dest;
	bool force = false;
	bool streams = false;
	bool progress = false;
	FILE *report = nullptr;
	outtree_identity guard{};  // the device: never removed or replaced
};

struct copy_totals {
	uint64_t files = 0, dirs = 0, bytes = 0, partial = 0, failed = 0, renamed = 0;
	uint64_t overwritten = 0;  // deleted files listed, not copied (their clusters are taken)
	uint64_t encrypted = 0;    // copied as stored: the cipher text (counted in files too)
	// What the read position would have travelled had the files been read in directory order
	// (from their first byte's place on the disk and their sizes), for --stats.
	// The jump from where the tree's reads ended to the first file's data, in the order copied
	// and in directory order; both distances include it.
	uint64_t first_jump = 0;
	uint64_t directory_order_first_jump = 0;
	uint64_t directory_order_distance = 0;
	uint64_t directory_order_seeks = 0;
};

// Lists the tree under entry (-1: the root) on out, depth first in collation order: plain
// paths, -l columns (long_format) or JSON Lines (json).
void tree_list(const tree &t, int64_t entry, const tree_select_options &sel, bool long_format,
               bool json, FILE *out);
// Copies the tree under entry (-1: the root's contents into DESTDIR; otherwise the entry
// itself into DESTDIR). 0 when everything was copied whole, 1 otherwise.
int tree_copy(tree &t, int64_t entry, const tree_select_options &sel, const copy_options &opt,
              copy_totals &totals);

#endif
