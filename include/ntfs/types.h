// Types shared by every module of libmerrow: cluster numbers, UTF-16 units, MFT references.
#ifndef NTFS_TYPES_H
#define NTFS_TYPES_H

#include <cstdint>

typedef int64_t VCN;  // cluster number within an attribute
typedef int64_t LCN;  // cluster number on the volume
typedef uint16_t ntfschar;  // one little-endian UTF-16 unit as stored on disk
typedef uint64_t MFT_REF;  // low 48 bits record number, high 16 bits sequence number (0: not compared)

#endif
