// Compressed attributes: reading compressed unnamed $DATA (the decoder is in lznt1.h).
#ifndef NTFS_COMPRESS_H
#define NTFS_COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "ntfs/lznt1.h"

struct ntfs_attr;

// Reads decompressed bytes of a compressed unnamed $DATA. Bytes placed, or -1 with errno; a
// failure after some bytes were placed returns that count.
int64_t ntfs_compressed_attr_pread(ntfs_attr *na, int64_t pos, int64_t count, void *b);
// Frees the block buffers and the last decoded block that compressed reads keep in na
// (ntfs_attr_release calls it).
void ntfs_compression_cache_free(ntfs_attr *na);

#endif
