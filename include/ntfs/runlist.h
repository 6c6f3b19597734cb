// Run lists: decoded runs of a non-resident attribute, mapping pairs decoding and merging.
#ifndef NTFS_RUNLIST_H
#define NTFS_RUNLIST_H

#include <cstddef>
#include <cstdint>

#include "ntfs/types.h"

struct ntfs_volume;
struct ATTR_RECORD;

// One run. Lists are malloc'd arrays in ascending vcn order, ended by the first element of
// length 0; their byte size is a multiple of 4096.
struct runlist_element {
	VCN vcn;
	LCN lcn;
	int64_t length;
};
typedef runlist_element runlist;

// Special LCNs: as an element's lcn and as translation results.
constexpr LCN LCN_HOLE = -1;           // sparse run, reads as zeros
constexpr LCN LCN_RL_NOT_MAPPED = -2;  // belongs to the attribute, not decoded yet
constexpr LCN LCN_ENOENT = -3;         // past the end of the attribute (terminator only)
constexpr LCN LCN_EINVAL = -4;         // negative VCN (result only)
constexpr LCN LCN_MAP_ERROR = -5;      // mapping the run list failed (result only)

// What the caller of a merge knows of the destination list, and learns of the merged one. Only
// the speed of the merge and of later lookups depends on it, never a result.
struct ntfs_rl_merge_hint {
	// In: elements [0, linked) of the destination have a positive length and each ends where
	// the next begins (0 when nothing is known).
	size_t linked;
	// Out, after a merge that succeeded: elements [0, kept) of the merged list are those of the
	// destination, unchanged.
	size_t kept;
};

// Decodes the mapping pairs of the non-resident record attr; merged into old_rl when it is not
// NULL. The new (or merged) list, or NULL with errno; on failure old_rl stays the caller's.
// hint, when given, goes to the merge.
runlist_element *ntfs_mapping_pairs_decompress(const ntfs_volume *vol, const ATTR_RECORD *attr,
                                               runlist_element *old_rl,
                                               ntfs_rl_merge_hint *hint = nullptr);
// Merges srl into drl. The merged list (drl may have moved, srl is released), or NULL with errno.
runlist_element *ntfs_runlists_merge(runlist_element *drl, runlist_element *srl,
                                     ntfs_rl_merge_hint *hint = nullptr);
// The LCN of vcn in rl, or LCN_HOLE, LCN_RL_NOT_MAPPED, LCN_ENOENT, LCN_EINVAL.
LCN ntfs_rl_translate_vcn(const runlist_element *rl, VCN vcn);

// What lookups learnt of one run list, kept by the list's owner (an open attribute): elements
// [0, sorted) have a length and VCNs that never decrease up to element sorted, elements
// [0, linked) have a positive length and each ends where the next begins, and hint is the
// element found last. Lets sequential lookups of a long list skip the walk from its start, and a
// merge into it find its place by halves. It holds while the list is `seen` at `seen_generation`;
// the owner changes `generation` with every change of the list, so that the rest is forgotten
// with it. Zero-initialised, it knows nothing. Only speed depends on it, never a result.
struct ntfs_rl_cursor {
	uint32_t generation;
	const runlist_element *seen;
	uint32_t seen_generation;
	size_t sorted;
	size_t linked;
	size_t hint;
};

// Where a walk of rl (not NULL) from its start would stop for vcn (not before rl[0].vcn): the
// first element with a length that vcn lies before the next one of, else the terminator.
runlist_element *ntfs_rl_cursor_stop(ntfs_rl_cursor *c, runlist_element *rl, VCN vcn);
// ntfs_rl_translate_vcn(rl, vcn), found through the cursor.
LCN ntfs_rl_cursor_translate(ntfs_rl_cursor *c, runlist_element *rl, VCN vcn);
// ntfs_mapping_pairs_decompress(vol, attr, rl) with what the cursor knows of rl; after a success
// the cursor follows the merged list (its generation changed) and still knows what it knew of
// the part the merge left as it was. NULL with errno, rl and the cursor then as before.
runlist_element *ntfs_rl_cursor_map(ntfs_rl_cursor *c, const ntfs_volume *vol,
                                    const ATTR_RECORD *attr, runlist_element *rl);

#endif
