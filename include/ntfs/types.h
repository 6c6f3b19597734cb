// Types shared by every module of libmerrow: cluster numbers, UTF-16 units, MFT references.
#ifndef NTFS_TYPES_H
#define NTFS_TYPES_H

#include <cstdint>

typedef int64_t VCN;  // cluster number within an attribute
typedef int64_t LCN;  // cluster number on the volume
typedef uint16_t ntfschar;  // one little-endian UTF-16 unit as stored on disk
typedef uint64_t MFT_REF;  // low 48 bits record number, high 16 bits sequence number (0: not compared)

// Attribute type codes.
typedef uint32_t ATTR_TYPES;
constexpr ATTR_TYPES AT_STANDARD_INFORMATION = 0x10;
constexpr ATTR_TYPES AT_ATTRIBUTE_LIST = 0x20;
constexpr ATTR_TYPES AT_FILE_NAME = 0x30;
constexpr ATTR_TYPES AT_OBJECT_ID = 0x40;
constexpr ATTR_TYPES AT_SECURITY_DESCRIPTOR = 0x50;
constexpr ATTR_TYPES AT_VOLUME_NAME = 0x60;
constexpr ATTR_TYPES AT_VOLUME_INFORMATION = 0x70;
constexpr ATTR_TYPES AT_DATA = 0x80;
constexpr ATTR_TYPES AT_INDEX_ROOT = 0x90;
constexpr ATTR_TYPES AT_INDEX_ALLOCATION = 0xA0;
constexpr ATTR_TYPES AT_BITMAP = 0xB0;
constexpr ATTR_TYPES AT_REPARSE_POINT = 0xC0;
constexpr ATTR_TYPES AT_EA_INFORMATION = 0xD0;
constexpr ATTR_TYPES AT_EA = 0xE0;
constexpr ATTR_TYPES AT_PROPERTY_SET = 0xF0;
constexpr ATTR_TYPES AT_LOGGED_UTILITY_STREAM = 0x100;
constexpr ATTR_TYPES AT_END = 0xFFFFFFFF;

// File attribute bits the system interprets (inode flags). <windows.h> defines the same names
// with the same values as macros; whichever comes first serves.
#ifndef FILE_ATTRIBUTE_SPARSE_FILE
constexpr uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
#endif
#ifndef FILE_ATTRIBUTE_COMPRESSED
constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
#endif
#ifndef FILE_ATTRIBUTE_ENCRYPTED
constexpr uint32_t FILE_ATTRIBUTE_ENCRYPTED = 0x4000;
#endif

#endif
