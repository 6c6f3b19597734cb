// The test-only registrations of platform/posix: Windows names (drives, volumes) mapped over
// image files, and the attribute bits and mount points the scanner's services are to report.
// Linked into the tests only; programs never call these, and nothing is read from configuration
// or the environment.
#include <strings.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "posix/registry.h"
#include "win32.h"

using namespace posix_win32;

namespace {

// Each registration checks its arguments, then changes a shared table under that table's lock:
// table_lock for the mappings, registry_lock for attributes and mount points. A refused call sets
// the last error and returns FALSE with the tables unchanged. Disks and volumes share one table
// through map_name, and each of the two clearing calls empties only its own side.
BOOL fail(DWORD err)
{
	SetLastError(err);
	return FALSE;
}


BOOL map_name(mapping m)
{
	struct stat st;
	if (m.name.empty() || m.image.empty())
		return fail(ERROR_INVALID_PARAMETER);
	// stat follows symbolic links, so a link to a regular file passes, while a directory or device
	// node is refused.
	if (stat(m.image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return fail(ERROR_FILE_NOT_FOUND);
	std::lock_guard<std::mutex> guard(table_lock);
	// Replacing an entry also takes a new id, so the old mapping's id is not reused.
	m.id = next_mapping_id++;
	for (mapping &old : mappings) {
		// Names match without regard to case: mapping "c:" after "C:" replaces the entry.
		if (strcasecmp(old.name.c_str(), m.name.c_str()) == 0) {
			old = m;
			return TRUE;
		}
	}
	mappings.push_back(m);
	return TRUE;
}

}  // namespace

BOOL posix_win32_map_disk(const char *name, const char *image_path, DWORD detection_type)
{
	if (!name || !image_path)
		return fail(ERROR_INVALID_PARAMETER);
	// Length -1 marks the disk entry; posix_win32_map_volume refuses negative lengths.
	mapping m{name, image_path, true, detection_type, 0, -1, {}, 0};
	return map_name(m);
}

BOOL posix_win32_map_volume(const char *name, const char *image_path, int64_t offset,
                            int64_t length, const POSIX_WIN32_EXTENT *extents, DWORD extent_count)
{
	if (!name || !image_path || offset < 0 || length < 0 || (extent_count && !extents))
		return fail(ERROR_INVALID_PARAMETER);
	mapping m{name, image_path, false, DetectNone, offset, length, {}, 0};
	// A null extents gets here only with a count of 0, which leaves the list empty.
	m.extents.assign(extents, extents + extent_count);
	return map_name(m);
}

void posix_win32_unmap_all(void)
{
	std::lock_guard<std::mutex> guard(table_lock);
	mappings.clear();
}

BOOL posix_win32_register_attributes(const char *path, DWORD attributes)
{
	std::string real = path ? real_path_of(path) : std::string();
	if (real.empty())
		return fail(ERROR_FILE_NOT_FOUND);
	std::lock_guard<std::mutex> guard(registry_lock);
	// Duplicates are not looked for: a path registered twice has two entries.
	attribute_registry.push_back({real, attributes});
	return TRUE;
}

BOOL posix_win32_register_mount(const char *dir, const char *device)
{
	std::string real = dir ? real_path_of(dir) : std::string();
	if (real.empty() || !device)
		return fail(ERROR_PATH_NOT_FOUND);
	std::lock_guard<std::mutex> guard(registry_lock);
	mount_registry.push_back({real, device});
	return TRUE;
}

void posix_win32_scan_unregister_all(void)
{
	std::lock_guard<std::mutex> guard(registry_lock);
	attribute_registry.clear();
	mount_registry.clear();
}
