// Internals of the LZNT1 decoders shared with the compressed reader and the tests.
#ifndef NTFS_LZNT1_INTERNAL_H
#define NTFS_LZNT1_INTERNAL_H

#include <cstdint>

#include "ntfs/lznt1.h"

// The byte-at-a-time LZNT1 decoder the fast ntfs_decompress is checked against: same contract,
// same result, errno, log records and output bytes for every input, valid or not.
int ntfs_decompress_plain(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size);

// What ntfs_decompress does with the bytes of dest the stream does not cover.
enum class decompress_fill {
	kept,     // left as they were; a failure leaves dest as the plain decoder does
	cleared,  // zero after a success, whatever dest held before (as if it had been cleared
	          // first); after a failure (same result, errno and log) dest holds nothing of use
};
int ntfs_decompress(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size,
                    decompress_fill fill);

// ntfs_decompress with decompress_fill::cleared that logs nothing at all: the decode workers'
// road, which must never reach the log facility. Same result, errno and bytes.
int ntfs_decompress_silent(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size);

#endif
