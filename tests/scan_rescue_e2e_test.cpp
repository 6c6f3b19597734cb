// End to end on Linux: the walk finds a damaged compressed file in a directory that stands for
// the mount of a built NTFS image, and the rescue runs the real korvel binary on that image.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "imgbuild/ntfsbuild.h"
#include "scan.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

class RescueEndToEnd : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = fs::temp_directory_path() / ("scan_e2e_" + std::to_string(getpid()));
		fs::remove_all(dir);
		fs::create_directories(dir / "mnt" / "data");
		saved = fs::current_path();
		fs::current_path(dir);
		scan_sys = scan_sys_default;
		fs::copy_file(KORVEL_PATH, "korvel");  // found by its bare name in the current directory

		// On the volume: the good contents, compressed.
		good.resize(10000);
		for (size_t i = 0; i < good.size(); i++)
			good[i] = (char)("compressible text, "[i % 19] + (i / 977) % 3);
		ntfsbuild::Volume v;
		ntfsbuild::File d;
		d.path = "/data";
		d.directory = true;
		ntfsbuild::File f;
		f.path = "/data/a.doc";
		ntfsbuild::Stream s;
		s.data.assign(good.begin(), good.end());
		s.compressed = true;
		f.streams.push_back(s);
		v.files = {d, f};
		image = (dir / "vol.img").string();
		ntfsbuild::build_volume(v, image);

		// What the file system driver shows: the same length, its last 512 bytes repeated.
		damaged = good;
		for (size_t i = damaged.size() - 512; i < damaged.size(); i++)
			damaged[i] = 0x41;
		std::ofstream("mnt/data/a.doc", std::ios::binary) << damaged;
		ASSERT_TRUE(posix_win32_register_mount("mnt", image.c_str()));
		ASSERT_TRUE(posix_win32_register_attributes("mnt/data/a.doc", FILE_ATTRIBUTE_COMPRESSED));
	}
	void TearDown() override
	{
		posix_win32_scan_unregister_all();
		fs::current_path(saved);
		fs::remove_all(dir);
	}
	std::string scan(uint32_t flags)
	{
		FILE *log = fopen("log.txt", "w");
		testing::internal::CaptureStdout();
		scan_directory("mnt", log, flags);
		testing::internal::GetCapturedStdout();
		fclose(log);
		return file_text("log.txt");
	}
	fs::path dir, saved;
	std::string image, good, damaged;
};

TEST_F(RescueEndToEnd, DamagedCompressedFileIsRescuedThroughKorvelAndSwapped)
{
	const std::string p = "mnt/data/a.doc";
	// What the rescue lines show is the path of the walk; the on-disk size is the allocation.
	DWORD high = 0;
	DWORD low = GetCompressedFileSizeA(p.c_str(), &high);
	char sizes[96];
	snprintf(sizes, sizeof(sizes), "# size=000002710 compressed=%X%08X ", (unsigned)high, (unsigned)low);
	bool larger = low / 4096 > 2;
	std::string status = std::string(sizes) + "status=[Repeated data" + (larger ? " and Larger than normal" : "") +
	                     "] repcode=41 \n";
	std::string whole = std::string(sizes) + "status=[Larger than normal]\n";

	EXPECT_EQ(scan(SCAN_RESCUE), p + "\n" + status + "# create " + p + ".rsq\n");
	EXPECT_TRUE(file_text(p + ".rsq") == good) << "the rescued copy is the volume's contents";
	EXPECT_TRUE(file_text(p) == damaged);

	fs::remove(p + ".rsq");
	EXPECT_EQ(scan(SCAN_RESCUE | SCAN_SWAP),
	          p + "\n" + status + "# rename original file to " + p + ".bak\n# recover " + p + "\n");
	EXPECT_TRUE(file_text(p) == good);
	EXPECT_TRUE(file_text(p + ".bak") == damaged);
	EXPECT_FALSE(fs::exists(p + ".rsq"));

	// Now the file is whole (larger than normal only when its allocation says so): korvel's copy
	// is identical and is removed again.
	EXPECT_EQ(scan(SCAN_RESCUE | SCAN_SWAP | SCAN_ALL), larger ? p + "\n" + whole : std::string());
	EXPECT_FALSE(fs::exists(p + ".rsq"));
}

}  // namespace

#endif
