// The contents of a host file, for every test. Header-only and free of the builder and the
// library, so that any test can take it whatever it includes before (windows.h too).
#ifndef TEST_FILES_H
#define TEST_FILES_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The bytes of a whole host file (a wide name on Windows stays wide); empty when it cannot be
// read.
inline std::vector<uint8_t> file_bytes(const std::filesystem::path &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The same as text.
inline std::string file_text(const std::filesystem::path &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

#endif
