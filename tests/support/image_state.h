// What a reader must leave as it was: an image's bytes (MD5) and modification time, compared
// around every run of the salvage tests.
#ifndef KORVEL_TESTS_IMAGE_STATE_H
#define KORVEL_TESTS_IMAGE_STATE_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"

struct ImageState {
	std::string md5;
	std::filesystem::file_time_type mtime;
	bool operator==(const ImageState &) const = default;
};

// The whole file in one read: images are tens of MiB, read many times in a test.
inline std::vector<uint8_t> image_bytes(const std::string &path)
{
	std::vector<uint8_t> b;
	std::error_code ec;
	uintmax_t n = std::filesystem::file_size(path, ec);
	FILE *f = ec ? nullptr : fopen(path.c_str(), "rb");
	if (!f)
		return b;
	b.resize(static_cast<size_t>(n));
	b.resize(fread(b.data(), 1, b.size(), f));
	fclose(f);
	return b;
}

inline ImageState image_state(const std::string &path)
{
	std::error_code ec;
	std::vector<uint8_t> b = image_bytes(path);
	return {ntfsbuild::md5_hex(b.data(), b.size()), std::filesystem::last_write_time(path, ec)};
}

#endif
