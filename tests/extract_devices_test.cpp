// What korvel does with a device name, from the mount to the last byte, on the device forms it
// takes: an image file, a Windows volume name (a partition opened by its own name, whose size
// only its boot sector tells), and a partition of a whole disk named /dev/hdXN. Images come from
// the builder; Windows names are the test-only mappings of the POSIX services.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"
#include "ntfs/attrib.h"
#include "ntfs/device.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/volume.h"
#include "volume_fixture.h"
#include "win32.h"

namespace {

using ntfsbuild::Built;

ntfsbuild::File text_file(const std::string &path, const std::string &text)
{
	ntfsbuild::File f;
	f.path = path;
	ntfsbuild::Stream s;
	s.data.assign(text.begin(), text.end());
	f.streams.push_back(s);
	return f;
}

ntfsbuild::File generated(const std::string &path, uint64_t size, ntfsbuild::Fill fill,
                          bool compressed, uint32_t fragments = 1)
{
	ntfsbuild::File f;
	f.path = path;
	ntfsbuild::Stream s;
	s.size = size;
	s.gen = ntfsbuild::fill_generator(fill, size);
	s.compressed = compressed;
	s.fragments = fragments;
	f.streams.push_back(s);
	return f;
}

// Two volumes of different geometry, each with a plain, a fragmented and a compressed file.
std::vector<ntfsbuild::Volume> disk_volumes()
{
	ntfsbuild::Volume a, b;
	a.geom.volume_size = 20u << 20;
	a.label = "FIRST";
	a.files.push_back(text_file("/one.txt", "on the first partition\n"));
	a.files.push_back(generated("/frag.bin", 90000, ntfsbuild::Fill::Random, false, 5));
	a.files.push_back(generated("/comp.bin", 200000, ntfsbuild::Fill::Mixed, true));
	b.geom.volume_size = 30u << 20;
	b.geom.cluster_size = 1024;
	b.label = "SECOND";
	b.files.push_back(ntfsbuild::File{});
	b.files.back().path = "/dir";
	b.files.back().directory = true;
	b.files.push_back(text_file("/dir/two.txt", "on the second partition\n"));
	b.files.push_back(generated("/dir/comp.bin", 300000, ntfsbuild::Fill::Mixed, true));
	return {a, b};
}

// The stream as korvel copies it: 4096 bytes a read from the inode the path names.
struct copy_result {
	bool ok;
	std::string md5;
	uint64_t size;
};

copy_result copy_path(ntfs_volume *vol, const std::string &path)
{
	copy_result r{false, "", 0};
	ntfs_inode *ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
	if (!ni)
		return r;
	ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, nullptr, 0);
	if (na) {
		std::vector<uint8_t> all;
		uint8_t buf[4096];
		int64_t pos = 0, n;
		while ((n = ntfs_attr_pread(na, pos, sizeof(buf), buf)) > 0) {
			all.insert(all.end(), buf, buf + n);
			pos += n;
		}
		r.ok = n == 0;
		r.md5 = ntfsbuild::md5_hex(all.data(), all.size());
		r.size = all.size();
		ntfs_attr_release(na);
	}
	ntfs_inode_close(ni);
	return r;
}

void expect_volume_reads(ntfs_volume *vol, const Built &b, const std::string &label)
{
	ASSERT_TRUE(vol);
	EXPECT_STREQ(vol->vol_name, label.c_str());
	for (const ntfsbuild::ManifestEntry &m : b.manifest) {
		copy_result r = copy_path(vol, m.path);
		EXPECT_TRUE(r.ok) << m.path << ": " << strerror(errno);
		EXPECT_EQ(r.size, m.size) << m.path;
		EXPECT_EQ(r.md5, m.md5) << m.path;
	}
}

class Devices : public ::testing::Test {
protected:
	void TearDown() override { posix_win32_unmap_all(); }
};

TEST_F(Devices, ImageFile)
{
	std::vector<ntfsbuild::Volume> v = disk_volumes();
	TestImage img(v[0]);
	VolumePtr vol = mount_image(img.path());
	expect_volume_reads(vol.get(), img.built, "FIRST");
}

// A volume opened by its own name reports no file size: the boot sector gives it, which leaves
// out the backup boot sector in the partition's last sector.
TEST_F(Devices, VolumeNameSizedByItsBootSector)
{
	std::string path = unique_test_file_name(".img");
	std::vector<Built> disk = ntfsbuild::build_disk(disk_volumes(), path);
	ASSERT_EQ(disk.size(), 2u);
	const Built &second = disk[1];
	uint64_t length = second.geom.volume_size;
	ASSERT_TRUE(posix_win32_map_volume("\\\\.\\K:", path.c_str(),
	                                   static_cast<int64_t>(second.volume_offset),
	                                   static_cast<int64_t>(length), nullptr, 0));
	{
		VolumePtr vol = mount_image("\\\\.\\K:");
		ASSERT_TRUE(vol) << strerror(errno);
		std::vector<uint8_t> boot = ntfsbuild::read_bytes(path, second.volume_offset, 512);
		int64_t sectors = 0;
		memcpy(&sectors, boot.data() + 0x28, sizeof(sectors));
		EXPECT_EQ(ntfs_device_size_get(vol->dev, 512), sectors);
		EXPECT_LT(static_cast<uint64_t>(sectors) * 512, length);
		expect_volume_reads(vol.get(), second, "SECOND");
	}
	remove(path.c_str());
}

// /dev/hdXN: partition N of physical drive X, found in the disk's partition table.
TEST_F(Devices, PartitionsOfAWholeDisk)
{
	std::string path = unique_test_file_name(".img");
	std::vector<Built> disk = ntfsbuild::build_disk(disk_volumes(), path);
	ASSERT_EQ(disk.size(), 2u);
	std::string before = file_md5(path);
	ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive0", path.c_str(), DetectNone));
	ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive1", path.c_str(), DetectInt13));
	struct {
		const char *name;
		size_t volume;
		const char *label;
	} cases[] = {
		{"/dev/hda1", 0, "FIRST"},
		{"/dev/hda2", 1, "SECOND"},
		{"/dev/hdA2", 1, "SECOND"},
		{"/dev/hdb1", 0, "FIRST"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		VolumePtr vol = mount_image(c.name);
		ASSERT_TRUE(vol) << strerror(errno);
		expect_volume_reads(vol.get(), disk[c.volume], c.label);
	}
	// Unmapped drives would be the host's own disks: only the mapped ones are named here.
	for (const char *name : {"/dev/hda3", "/dev/hda0", "/dev/hdb5"}) {
		errno = 0;
		EXPECT_FALSE(mount_image(name)) << name;
		EXPECT_EQ(errno, ENODEV) << name;
	}
	// The whole drive is no NTFS volume: its first sector is the partition table.
	errno = 0;
	EXPECT_FALSE(mount_image("/dev/hda"));
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(file_md5(path), before);
	remove(path.c_str());
}

}  // namespace

#else

TEST(Devices, MappedNamesArePosixOnly)
{
	GTEST_SKIP() << "drives and volumes are mapped onto images by the POSIX services only";
}

#endif
