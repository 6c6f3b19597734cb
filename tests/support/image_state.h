// What a reader must leave as it was: an image's bytes (MD5) and modification time, compared
// around every run of the salvage tests.
#ifndef KORVEL_TESTS_IMAGE_STATE_H
#define KORVEL_TESTS_IMAGE_STATE_H

#include <filesystem>
#include <string>

#include "volume_fixture.h"

struct ImageState {
	std::string md5;
	std::filesystem::file_time_type mtime;
	bool operator==(const ImageState &) const = default;
};

inline ImageState image_state(const std::string &path)
{
	std::error_code ec;
	return {file_md5(path), std::filesystem::last_write_time(path, ec)};
}

#endif
