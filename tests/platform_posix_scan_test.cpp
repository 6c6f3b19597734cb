// The POSIX build's scanner services: listing with attributes, on-disk sizes as Windows answers
// them, full paths, renames with and without replacing, attributes, deletion, and the volume of
// a path from the mount table and the test registrations.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "test_files.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;

// Runs the Win32 file calls a scanner needs against real files in a scratch directory and checks
// results and last-error codes as Windows would give them. Each test starts from a fresh directory
// holding only "sub", builds its files through the fixture's helpers, and passes absolute paths
// made from names in that directory. Attributes and mounts that a POSIX file system can't supply
// are registered by path beforehand. Those registrations, the working directory and file modes
// outlive a test body, so teardown undoes them before the next test reuses the same path.
class PosixScanServicesTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The process id keeps test processes running at the same time apart; the removal below
		// clears what an earlier process with the same id may have left.
		dir = fs::temp_directory_path() / ("w32scan_" + std::to_string(getpid()));
		fs::remove_all(dir);
		fs::create_directories(dir / "sub");
		saved = fs::current_path();
	}
	void TearDown() override
	{
		// Leave the directory before it is deleted, or the process would be left with a working
		// directory that no longer exists.
		fs::current_path(saved);
		// Every test in this process uses the same directory path, so a registration left here
		// would apply to the next test's files.
		posix_win32_scan_unregister_all();
		std::error_code ec;
		for (auto &e : fs::recursive_directory_iterator(dir, ec))
			fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
		fs::remove_all(dir);
	}
	std::string at(const std::string &name) { return (dir / name).string(); }
	void write(const std::string &name, const std::string &bytes)
	{
		std::ofstream(dir / name, std::ios::binary) << bytes;
	}
	std::string read(const std::string &name)
	{
		return file_text(dir / name);
	}
	fs::path dir, saved;
};

TEST_F(PosixScanServicesTest, ListingGivesNamesSizesAndAttributes)
{
	write("a.doc", std::string(5000, 'x'));
	write("noext", "y");
	// The link points to a directory, so its entry must carry both the directory and the reparse
	// point attribute.
	fs::create_symlink(dir / "sub", dir / "loop");
	ASSERT_TRUE(posix_win32_register_attributes(at("a.doc").c_str(), FILE_ATTRIBUTE_COMPRESSED));
	ASSERT_TRUE(posix_win32_register_attributes(at("sub").c_str(), FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED));
	// Without any write bit the file must be listed as read-only, with no registration involved.
	chmod(at("noext").c_str(), 0444);

	std::map<std::string, WIN32_FIND_DATAA> seen;
	WIN32_FIND_DATAA fd;
	std::string pattern = at("*.*");
	HANDLE h = FindFirstFileExA(pattern.c_str(), FindExInfoStandard, &fd, FindExSearchNameMatch, nullptr, 0);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	// FindFirstFileExA has already filled fd with the first entry, so it is stored before the next
	// one is asked for.
	do
		seen[fd.cFileName] = fd;
	while (FindNextFileA(h, &fd));
	EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
	EXPECT_TRUE(FindClose(h));

	ASSERT_EQ(seen.size(), 6u);  // ".", "..", and "*.*" matches a name without a dot too
	EXPECT_EQ(seen["."].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
	EXPECT_EQ(seen["a.doc"].dwFileAttributes, (DWORD)FILE_ATTRIBUTE_COMPRESSED);
	EXPECT_EQ(seen["a.doc"].nFileSizeLow, 5000u);
	EXPECT_EQ(seen["a.doc"].nFileSizeHigh, 0u);
	EXPECT_EQ(seen["noext"].dwFileAttributes, (DWORD)FILE_ATTRIBUTE_READONLY);
	EXPECT_EQ(seen["sub"].dwFileAttributes,
	          (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED));
	EXPECT_EQ(seen["sub"].nFileSizeLow, 0u);
	EXPECT_EQ(seen["loop"].dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
	          (DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));

	struct {
		const char *pattern;
		int matches;
	} patterns[] = {{"*.doc", 1}, {"a.???", 1}, {"*x*", 1}, {"nothing*", 0}};
	for (const auto &p : patterns) {
		SCOPED_TRACE(p.pattern);
		std::string full = at(p.pattern);
		h = FindFirstFileExA(full.c_str(), FindExInfoStandard, &fd, FindExSearchNameMatch, nullptr, 0);
		if (p.matches == 0) {
			EXPECT_EQ(h, INVALID_HANDLE_VALUE);
			EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
			continue;
		}
		ASSERT_NE(h, INVALID_HANDLE_VALUE);
		// Counting starts at 1 because the successful first call already returned a match.
		int n = 1;
		while (FindNextFileA(h, &fd))
			n++;
		FindClose(h);
		EXPECT_EQ(n, p.matches);
	}
	// Here the directory itself is missing, which has its own error, unlike a pattern that matches
	// nothing in an existing directory.
	std::string missing = at("nowhere/*.*");
	EXPECT_EQ(FindFirstFileExA(missing.c_str(), FindExInfoStandard, &fd, FindExSearchNameMatch, nullptr, 0),
	          INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PosixScanServicesTest, CompressedSizeIsAllocatedBytesOnlyForCompressedOrSparseFiles)
{
	write("plain", std::string(10000, 'x'));
	write("zipped", std::string(10000, 'x'));
	ASSERT_TRUE(posix_win32_register_attributes(at("zipped").c_str(), FILE_ATTRIBUTE_COMPRESSED));
	{
		int fd = open(at("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
		ASSERT_GE(fd, 0);
		// The cast comes before the shift because 6 << 30 is 6442450944, too large for a 32-bit
		// int. Extending the file this way allocates no data; the single byte written next does.
		ASSERT_EQ(ftruncate(fd, (off_t)6 << 30), 0);  // 6 GiB of hole
		ASSERT_EQ(pwrite(fd, "z", 1, 0), 1);
		close(fd);
	}
	struct stat st;
	// The 99 and the stale error below are planted so that the checks prove the call itself wrote
	// a zero high half and cleared the last error.
	DWORD high = 99;
	SetLastError(ERROR_ACCESS_DENIED);
	EXPECT_EQ(GetCompressedFileSizeA(at("plain").c_str(), &high), 10000u);
	EXPECT_EQ(high, 0u);
	EXPECT_EQ(GetLastError(), NO_ERROR);

	ASSERT_EQ(stat(at("zipped").c_str(), &st), 0);
	// st_blocks counts units of 512 bytes, whatever block size the file system uses.
	EXPECT_EQ(GetCompressedFileSizeA(at("zipped").c_str(), &high), (DWORD)(st.st_blocks * 512));

	ASSERT_EQ(stat(at("sparse").c_str(), &st), 0);
	uint64_t allocated = (uint64_t)st.st_blocks * 512;
	// Holds only where the file system really stores holes; otherwise the size checks below would
	// not tell allocated bytes from length.
	ASSERT_LT(allocated, (uint64_t)6 << 30);
	EXPECT_EQ(GetCompressedFileSizeA(at("sparse").c_str(), &high), (DWORD)allocated);
	EXPECT_EQ(high, (DWORD)(allocated >> 32));

	EXPECT_EQ(GetCompressedFileSizeA(at("missing").c_str(), &high), INVALID_FILE_SIZE);
	EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PosixScanServicesTest, FullPathResolvesDotsLexically)
{
	fs::current_path(dir);
	std::string base = dir.string();
	// Neither "x" nor "y" exists, so the result can come only from the text of the path. Doubled
	// slashes collapse, a trailing slash stays, and ".." at the root stays at the root.
	struct {
		const char *in;
		std::string out;
	} cases[] = {
		{"a.doc", base + "/a.doc"},
		{"./sub/../a.doc", base + "/a.doc"},
		{"sub//x/", base + "/sub/x/"},
		{"/../..", "/"},
		{"/x/./y", "/x/y"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char buf[MAX_PATH];
		LPSTR part = nullptr;
		// On success the return value is the length without the terminator, which is why it can
		// bound the string compared below.
		DWORD n = GetFullPathNameA(c.in, sizeof(buf), buf, &part);
		EXPECT_EQ(std::string(buf, n), c.out);
	}
	char tiny[4];
	// "/abcdef" has 7 characters, and the terminator makes 8.
	EXPECT_EQ(GetFullPathNameA("/abcdef", sizeof(tiny), tiny, nullptr), 8u);  // the size needed
}

TEST_F(PosixScanServicesTest, MoveReplacesOnlyWhenAskedAndNeverAReadOnlyFile)
{
	write("a", "A");
	write("b", "B");
	EXPECT_FALSE(MoveFileExA(at("a").c_str(), at("b").c_str(), 0));
	EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
	EXPECT_EQ(read("a"), "A");
	EXPECT_EQ(read("b"), "B");
	EXPECT_TRUE(MoveFileExA(at("a").c_str(), at("b").c_str(), MOVEFILE_REPLACE_EXISTING));
	EXPECT_FALSE(fs::exists(dir / "a"));
	EXPECT_EQ(read("b"), "A");
	EXPECT_TRUE(MoveFileExA(at("b").c_str(), at("c").c_str(), 0));
	EXPECT_EQ(read("c"), "A");
	// "b" was renamed to "c" just above, so the source is now missing.
	EXPECT_FALSE(MoveFileExA(at("b").c_str(), at("d").c_str(), 0));
	EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

	write("ro", "R");
	ASSERT_TRUE(SetFileAttributesA(at("ro").c_str(), FILE_ATTRIBUTE_READONLY));
	EXPECT_EQ(GetFileAttributesA(at("ro").c_str()), (DWORD)FILE_ATTRIBUTE_READONLY);
	// The replace flag does not override read-only. A plain POSIX rename ignores the target's
	// mode, so this refusal needs a check of its own.
	EXPECT_FALSE(MoveFileExA(at("c").c_str(), at("ro").c_str(), MOVEFILE_REPLACE_EXISTING));
	EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
	EXPECT_FALSE(DeleteFileA(at("ro").c_str()));
	EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
	ASSERT_TRUE(SetFileAttributesA(at("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
	EXPECT_EQ(GetFileAttributesA(at("ro").c_str()), (DWORD)FILE_ATTRIBUTE_NORMAL);
	EXPECT_TRUE(DeleteFileA(at("ro").c_str()));
	EXPECT_FALSE(fs::exists(dir / "ro"));
	// DeleteFileA is for files only; a directory must be refused.
	EXPECT_FALSE(DeleteFileA(at("sub").c_str()));
	EXPECT_EQ(GetFileAttributesA(at("gone").c_str()), INVALID_FILE_ATTRIBUTES);
	EXPECT_TRUE(posix_win32_flush_directory(dir.string().c_str()));
	EXPECT_FALSE(posix_win32_flush_directory(at("gone").c_str()));
}

TEST_F(PosixScanServicesTest, VolumeOfAPathFromTheLongestMountPoint)
{
	write("sub/a b.doc", "x");
	std::string device, inner;
	// Without a registration: some real mount holds the file, and the path inside it ends in it.
	ASSERT_TRUE(posix_win32_locate_volume(at("sub/a b.doc").c_str(), device, inner));
	EXPECT_FALSE(device.empty());
	// "/sub/a b.doc" is 12 characters long; what precedes it depends on where the real mount lies.
	EXPECT_EQ(inner.substr(inner.size() - 12), "/sub/a b.doc");

	ASSERT_TRUE(posix_win32_register_mount(dir.string().c_str(), "/img/outer.img"));
	// Both mount points now contain the file, and the deeper one must win, with the inner path
	// counted from it.
	ASSERT_TRUE(posix_win32_register_mount(at("sub").c_str(), "/img/inner.img"));
	ASSERT_TRUE(posix_win32_locate_volume(at("sub/a b.doc").c_str(), device, inner));
	EXPECT_EQ(device, "/img/inner.img");
	EXPECT_EQ(inner, "/a b.doc");
	// Through a symbolic link the real path decides.
	fs::create_symlink(dir / "sub", dir / "link");
	ASSERT_TRUE(posix_win32_locate_volume(at("link/a b.doc").c_str(), device, inner));
	EXPECT_EQ(device, "/img/inner.img");
	ASSERT_TRUE(posix_win32_locate_volume(dir.string().c_str(), device, inner));
	EXPECT_EQ(device, "/img/outer.img");
	// The mount point itself maps to the root of its volume, not to an empty path.
	EXPECT_EQ(inner, "/");
	// A name that only shares a prefix is not under the mount point.
	fs::create_directories(dir / "subway");
	ASSERT_TRUE(posix_win32_locate_volume(at("subway").c_str(), device, inner));
	EXPECT_EQ(device, "/img/outer.img");
	EXPECT_EQ(inner, "/subway");
	// A path that does not exist fails, even though its parent lies under a registered mount.
	EXPECT_FALSE(posix_win32_locate_volume(at("missing").c_str(), device, inner));
}

}  // namespace

#endif
