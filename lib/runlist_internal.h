// Seam of the run list module for its tests: the allocator behind every run list block.
#ifndef NTFS_RUNLIST_INTERNAL_H
#define NTFS_RUNLIST_INTERNAL_H

#include <cstddef>

// realloc-compatible; new blocks are obtained as realloc(NULL, size). Tests swap in an allocator
// that fails on demand; blocks are still released with free().
extern void *(*ntfs_rl_realloc_fn)(void *ptr, size_t size);

#endif
