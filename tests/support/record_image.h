// Helpers of the record and inode tests: build a described volume into an image named after the
// running test, mount it read-only, and read or patch MFT records in the image the way a writer
// would (sector-end words live in the update sequence array).
#ifndef KORVEL_TESTS_RECORD_IMAGE_H
#define KORVEL_TESTS_RECORD_IMAGE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"
#include "ntfs/volume.h"

// An image file named after the test, removed when the test ends.
class TestImage {
public:
	explicit TestImage(const char *suffix = "")
	{
		const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
		path = std::string("rec-") + t->test_suite_name() + "-" + t->name() + suffix + ".img";
		for (char &c : path)
			if (c == '/')
				c = '_';
	}
	~TestImage()
	{
		if (vol)
			ntfs_umount(vol, false);
		remove(path.c_str());
	}
	TestImage(const TestImage &) = delete;
	TestImage &operator=(const TestImage &) = delete;

	const ntfsbuild::Built &build(const ntfsbuild::Volume &v)
	{
		built = ntfsbuild::build_volume(v, path);
		return built;
	}
	// Mounts read-only; a failed mount fails the test.
	ntfs_volume *mount(uint32_t flags = MS_RDONLY)
	{
		errno = 0;
		vol = ntfs_mount(path.c_str(), flags);
		EXPECT_NE(vol, nullptr) << "mount of " << path << ": " << strerror(errno);
		return vol;
	}
	void umount()
	{
		if (vol)
			ntfs_umount(vol, false);
		vol = nullptr;
	}

	// Byte offset in the image of byte ofs of record rec.
	uint64_t at(uint64_t rec, uint32_t ofs) const { return built.record_offset(rec) + ofs; }

	// Record rec as a reader sees it after the update sequence is removed.
	std::vector<uint8_t> record(uint64_t rec) const
	{
		uint32_t size = built.geom.mft_record_size;
		std::vector<uint8_t> r = ntfsbuild::read_bytes(path, built.record_offset(rec), size);
		uint16_t usa = static_cast<uint16_t>(r[4] | r[5] << 8);
		for (uint32_t s = 1; s <= size / 512; s++)
			memcpy(&r[s * 512 - 2], &r[usa + 2 * s], 2);
		return r;
	}

	// Writes bytes at record offset ofs; bytes that fall on a sector-end word go to its place in
	// the update sequence array, so the record still passes the update sequence check.
	void patch(uint64_t rec, uint32_t ofs, const std::vector<uint8_t> &bytes) const
	{
		uint64_t base = built.record_offset(rec);
		std::vector<uint8_t> hdr = ntfsbuild::read_bytes(path, base, 8);
		uint16_t usa = static_cast<uint16_t>(hdr[4] | hdr[5] << 8);
		for (size_t i = 0; i < bytes.size(); i++) {
			uint32_t o = ofs + static_cast<uint32_t>(i);
			uint64_t where = base + o;
			if (o % 512 >= 510)
				where = base + usa + 2 * (o / 512 + 1) + (o % 2);
			ntfsbuild::patch(path, where, {bytes[i]});
		}
	}
	void patch_le(uint64_t rec, uint32_t ofs, uint64_t value, unsigned width) const
	{
		std::vector<uint8_t> b(width);
		for (unsigned i = 0; i < width; i++)
			b[i] = static_cast<uint8_t>(value >> (8 * i));
		patch(rec, ofs, b);
	}
	// Offset inside its record of the first attribute record of type (and name) of path.
	uint32_t attr_ofs(const std::string &file, uint32_t type, const std::string &name = "") const
	{
		const ntfsbuild::AttrLocation &a = built.attr(file, type, name);
		return static_cast<uint32_t>(a.offset - built.record_offset(a.record));
	}

	std::string path;
	ntfsbuild::Built built;
	ntfs_volume *vol = nullptr;
};

#endif
