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

#include "imgbuild/ntfsbuild.h"
#include "ntfs/volume.h"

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

#endif
