// Built and mounted test volumes.
#include "volume_fixture.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#define fixture_getpid _getpid
#else
#include <unistd.h>
#define fixture_getpid getpid
#endif

std::string unique_test_file_name(const std::string &suffix)
{
	// The counter starts at 0 and lives as long as the process, so two files made by the same test
	// get different names, for example one ending in "-0.img" and the next in "-1.img".
	static unsigned counter;
	std::string name = "vol";
	const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
	if (t)
		name += std::string("-") + t->test_suite_name() + "." + t->name();
	// Parameterised tests carry a slash in their names, which would otherwise be taken as a
	// directory that does not exist.
	for (char &c : name)
		if (c == '/' || c == '\\' || c == ':')
			c = '_';
	return name + "-" + std::to_string(fixture_getpid()) + "-" + std::to_string(counter++) + suffix;
}

TestImage::TestImage(const ntfsbuild::Volume &desc)
{
	std::string path = unique_test_file_name(".img");
	built = ntfsbuild::build_volume(desc, path);
}

TestImage::~TestImage()
{
	remove(built.image.c_str());
}

void VolumeUnmount::operator()(ntfs_volume *vol) const
{
	ntfs_umount(vol, false);
}

VolumePtr mount_image(const std::string &path, uint32_t flags)
{
	return VolumePtr(ntfs_mount(path.c_str(), flags));
}

// The members are initialised in the order the class declares them, not the order written here:
// the image must exist before the mount, and errno is read straight after it.
MountedVolume::MountedVolume(const ntfsbuild::Volume &desc, uint32_t flags)
        : image(desc), volume(mount_image(image.path(), flags)), vol(volume.get()),
          err(vol ? 0 : errno)
{
}

std::string file_md5(const std::string &path)
{
	std::vector<uint8_t> bytes = file_bytes(path);
	return ntfsbuild::md5_hex(bytes.data(), bytes.size());
}

OpenedAttribute::OpenedAttribute(ntfs_volume *vol, uint64_t record, ATTR_TYPES type,
                                 ntfschar *name, uint32_t name_len)
{
	ni = ntfs_inode_open(vol, record);
	if (ni)
		na = ntfs_attr_open(ni, type, name, name_len);
	// errno is copied whether or not the opens worked, so err means something only when ni or na
	// is null.
	err = errno;
}

OpenedAttribute::~OpenedAttribute()
{
	// The attribute was opened on the inode, so it has to go first.
	ntfs_attr_release(na);
	ntfs_inode_close(ni);
}

DeviceMount::DeviceMount(const std::vector<uint8_t> &image, const char *name) : td(image, name)
{
	vol = ntfs_device_mount(td.dev(), MS_RDONLY);
	err = vol ? 0 : errno;
}

DeviceMount::~DeviceMount()
{
	// After a failed mount there is nothing to undo, and td frees its own device when it is
	// destroyed after this body.
	if (vol)
		ntfs_device_umount(vol);
}
