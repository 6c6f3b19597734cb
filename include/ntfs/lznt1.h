// The LZNT1 decoder of compression blocks.
#ifndef NTFS_LZNT1_H
#define NTFS_LZNT1_H

#include <cstdint>

// Decodes one compression block cb (cb_size bytes) into dest (dest_size bytes). 0, or -1 with
// EOVERFLOW for a malformed stream.
int ntfs_decompress(uint8_t *dest, uint32_t dest_size, const uint8_t *cb, uint32_t cb_size);

#endif
