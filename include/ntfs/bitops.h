// Little-endian loads from byte buffers and the power-of-two test, shared by the modules that
// parse on-disk or on-wire layouts byte by byte (and by the POSIX platform's answers). The
// caller has checked that the bytes lie inside its buffer.
#ifndef NTFS_BITOPS_H
#define NTFS_BITOPS_H

#include <cstdint>

inline uint16_t le16_at(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le32_at(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t le64_at(const uint8_t *p)
{
	return static_cast<uint64_t>(le32_at(p)) | static_cast<uint64_t>(le32_at(p + 4)) << 32;
}

// The signed 64-bit fields (sizes, offsets, cluster numbers), two's complement.
inline int64_t sle64_at(const uint8_t *p)
{
	return static_cast<int64_t>(le64_at(p));
}

constexpr bool is_power_of_two(uint64_t x)
{
	return x && !(x & (x - 1));
}

#endif
