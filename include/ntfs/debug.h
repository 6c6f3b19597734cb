// Debug dumps of in-memory structures.
#ifndef NTFS_DEBUG_H
#define NTFS_DEBUG_H

struct runlist_element;

// Writes rl through the log facility at LOG_LEVEL_DEBUG.
void ntfs_debug_runlist_dump(const runlist_element *rl);

#endif
