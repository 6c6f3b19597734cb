// Helpers shared by the builder's own files: little-endian stores, update sequence protection,
// an incremental MD5 and the image file writer. Not part of the builder's interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace ntfsbuild::detail {

inline void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
inline void put32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i)); }
inline void put64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i)); }
inline uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

[[noreturn]] inline void fail(const std::string &why) { throw std::runtime_error("ntfsbuild: " + why); }

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Protects a record of `len` bytes whose header says usa_ofs and usa_count: the last two bytes of
// every 512-byte unit move into the array and are replaced by the sequence number `usn`.
void apply_fixups(uint8_t *rec, size_t len, uint16_t usn);

class Md5 {
public:
	Md5();
	void update(const uint8_t *p, size_t n);
	std::string hex();  // finishes
private:
	void block(const uint8_t *p);
	uint32_t h_[4];
	uint8_t buf_[64];
	uint64_t total_ = 0;
	size_t fill_ = 0;
};

// An image file open for positioned writes; sized at creation so untouched ranges stay holes.
class ImageFile {
public:
	ImageFile(const std::string &path, uint64_t size);
	~ImageFile();
	ImageFile(const ImageFile &) = delete;
	ImageFile &operator=(const ImageFile &) = delete;
	void write(uint64_t off, const void *p, size_t n);
	void fill(uint64_t off, uint8_t byte, uint64_t n);
private:
	FILE *f_;
	std::string path_;
};

}  // namespace ntfsbuild::detail
