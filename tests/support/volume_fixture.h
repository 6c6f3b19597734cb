// Volumes for tests: an image built from an ntfsbuild description into a file of its own in the
// working directory, and a mount of it through the real device layer, undone in reverse order.
//
//   MountedVolume m;                       // the builder's default volume, mounted read-only
//   ASSERT_TRUE(m.vol) << strerror(m.err);
//   ntfs_inode *ni = ntfs_inode_open(m.vol, m.built().file("/a.bin").record);
//
//   TestImage img(desc);                   // build, damage, then mount
//   ntfsbuild::tear_sector(img.path(), img.built.record_offset(3), 1);
//   VolumePtr v = mount_image(img.path());  // NULL with errno
#ifndef KORVEL_TESTS_VOLUME_FIXTURE_H
#define KORVEL_TESTS_VOLUME_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/volume.h"
#include "test_device.h"
#include "test_files.h"

// A name no other test (or test process) uses at the same time: the running test's name, the
// process id and a counter, with the suffix given.
std::string unique_test_file_name(const std::string &suffix);

// An image built from desc; the file is removed when the object goes.
class TestImage {
public:
	explicit TestImage(const ntfsbuild::Volume &desc = {});
	~TestImage();
	TestImage(const TestImage &) = delete;
	TestImage &operator=(const TestImage &) = delete;

	const std::string &path() const { return built.image; }
	ntfsbuild::Built built;
};

struct VolumeUnmount {
	void operator()(ntfs_volume *vol) const;
};
using VolumePtr = std::unique_ptr<ntfs_volume, VolumeUnmount>;

// ntfs_mount of the image file; empty with errno on failure.
VolumePtr mount_image(const std::string &path, uint32_t flags = MS_RDONLY);

// An image built from desc and mounted with flags; unmounted before the image is removed.
class MountedVolume {
public:
	explicit MountedVolume(const ntfsbuild::Volume &desc = {}, uint32_t flags = MS_RDONLY);

	const ntfsbuild::Built &built() const { return image.built; }

	TestImage image;
	VolumePtr volume;
	ntfs_volume *vol;  // volume.get(): NULL when the mount failed, with its errno in err
	int err;
};

// MD5 of a whole file, to show that a mount wrote nothing.
std::string file_md5(const std::string &path);

// One open inode and attribute of a mounted volume, closed in reverse order; err is the errno of
// a failed open.
struct OpenedAttribute {
	OpenedAttribute(ntfs_volume *vol, uint64_t record, ATTR_TYPES type = AT_DATA,
	                ntfschar *name = AT_UNNAMED, uint32_t name_len = 0);
	~OpenedAttribute();
	OpenedAttribute(const OpenedAttribute &) = delete;
	OpenedAttribute &operator=(const OpenedAttribute &) = delete;

	ntfs_inode *ni = nullptr;
	ntfs_attr *na = nullptr;
	int err = 0;
};

// An image copied into a memory test device and mounted read-only from there, so that device
// faults can be set per test; unmounted before the device goes.
struct DeviceMount {
	explicit DeviceMount(const std::vector<uint8_t> &image, const char *name = "testdev");
	~DeviceMount();
	DeviceMount(const DeviceMount &) = delete;
	DeviceMount &operator=(const DeviceMount &) = delete;

	TestDevice td;
	ntfs_volume *vol;  // NULL when the mount failed, with its errno in err
	int err;
};

#endif
