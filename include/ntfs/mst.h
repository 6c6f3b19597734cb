// Update sequence protection of multi-sector records (MFT records, index blocks, journal pages).
#ifndef NTFS_MST_H
#define NTFS_MST_H

#include <cstdint>

#include "ntfs/layout.h"

// Checks that every 512-byte sector of the size-byte record ends in the update sequence number and
// puts the saved words back. -1 with EINVAL (record untouched) when the header does not fit size;
// -1 with EIO when a sector is torn: the magic becomes "BAAD" and nothing is restored.
int ntfs_mst_post_read_fixup(NTFS_RECORD *b, uint32_t size);

// The post-read step of the multi-record readers: as ntfs_mst_post_read_fixup, and a record whose
// header does not fit size is marked "BAAD" as well. Its sector ends then still hold the
// update sequence number instead of its bytes, just as in a torn record, and its consumers must
// refuse it the same way. Result as ntfs_mst_post_read_fixup's.
int ntfs_mst_fixup_or_mark(NTFS_RECORD *b, uint32_t size);

// Advances the update sequence number and stores it at every sector end, saving the displaced
// words in the array. -1 with EINVAL for NULL, a "BAAD" or "HOLE" record, or a bad header.
int ntfs_mst_pre_write_fixup(NTFS_RECORD *b, uint32_t size);

// Puts the saved words back after a write. Only for a record that pre-write accepted: the header
// is not checked again.
void ntfs_mst_post_write_fixup(NTFS_RECORD *b);

#endif
