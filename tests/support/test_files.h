// File helpers every test may use: a builder file made of given streams, and the contents of a
// host file. Header-only, so that the image builder's own tests can take them too.
#ifndef TEST_FILES_H
#define TEST_FILES_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "imgbuild/ntfsbuild.h"

// A file of the built volume at path holding streams.
inline ntfsbuild::File file(const std::string &path, std::vector<ntfsbuild::Stream> streams)
{
	ntfsbuild::File f;
	f.path = path;
	f.streams = std::move(streams);
	return f;
}

// The bytes of a whole host file; empty when it cannot be read.
inline std::vector<uint8_t> file_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The same as text.
inline std::string file_text(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

#endif
