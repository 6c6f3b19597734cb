// The bookkeeping of the attribute read for a reuse buffer (ntfs_attr_reuse_buffer): which bytes
// of the buffer hold zeros left there by holes, so that a later hole there is not cleared again.
#ifndef NTFS_KNOWN_ZEROS_H
#define NTFS_KNOWN_ZEROS_H

#include <cstddef>
#include <cstdint>

// Bytes [begin, end) of buffer (size bytes) are zeros. Every read that writes into the buffer
// keeps that true; the reader itself must not write there while the buffer is named.
struct ntfs_known_zeros {
	uint8_t *buffer;
	size_t size;
	size_t begin;
	size_t end;
};

// Bytes [p, p + n) are about to be written with anything: they are no longer known zeros. z may
// be NULL (no buffer named).
void known_zeros_forget(ntfs_known_zeros *z, const uint8_t *p, uint64_t n);
// Clears n bytes at p for a hole, skipping what the buffer is known to hold as zeros there, and
// remembers them. z may be NULL: the bytes are then simply cleared.
void known_zeros_clear(ntfs_known_zeros *z, uint8_t *p, size_t n);

#endif
