// Short hands for describing the volumes tests build, shared by the library's tests and the image
// builder's own.
#ifndef TEST_VOLUME_DESC_H
#define TEST_VOLUME_DESC_H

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

#endif
