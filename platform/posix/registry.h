// The tables that tests fill and the POSIX services read: Windows names mapped over image files
// (file.cpp), and the attribute bits and mount points the scanner's services report (scan.cpp).
// Only the test-only library (platform/posix_testing/) writes them; in a program they stay empty.
#ifndef PLATFORM_POSIX_REGISTRY_H
#define PLATFORM_POSIX_REGISTRY_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win32.h"

namespace posix_win32 {

struct mapping {
	std::string name;
	std::string image;
	bool disk;
	DWORD detection_type;
	int64_t offset;
	int64_t length;
	std::vector<POSIX_WIN32_EXTENT> extents;
	uint64_t id;
};

// One process-wide table each; the services are single-threaded in use, the lock only keeps a
// stray second thread from corrupting the tables. table_lock also guards file.cpp's handles.
extern std::mutex table_lock;
extern std::vector<mapping> mappings;
extern uint64_t next_mapping_id;

struct registered_attributes {
	std::string real_path;
	DWORD attributes;
};

struct registered_mount {
	std::string real_dir;
	std::string device;
};

extern std::mutex registry_lock;
extern std::vector<registered_attributes> attribute_registry;
extern std::vector<registered_mount> mount_registry;

// The real path of path, or "" when it has none.
std::string real_path_of(const char *path);

}  // namespace posix_win32

#endif
