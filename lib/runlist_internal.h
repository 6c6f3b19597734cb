// Seam of the run list module for its tests: the allocator behind every run list block.
#ifndef NTFS_RUNLIST_INTERNAL_H
#define NTFS_RUNLIST_INTERNAL_H

#include <cstddef>
#include <cstdint>

// realloc-compatible; new blocks are obtained as realloc(NULL, size). Tests swap in an allocator
// that fails on demand; blocks are still released with free().
extern void *(*ntfs_rl_realloc_fn)(void *ptr, size_t size);

// The size of the block the module keeps a list of count elements in (a whole number of 4096-byte
// steps); lists handed to the merge from outside must be at least that large. 0 when too large.
size_t ntfs_rl_block_bytes(int64_t count);

#endif
