// The POSIX build's kernel32 file, device and volume services: what the device layer relies on
// that its own tests do not reach (raw-handle alignment, answer sizes, sharing, enumeration).
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32.h"

namespace {

// Each test gets a 64-sector image file and the same content in memory, so what is read through a
// handle can be compared with what was written. Mappings belong to the process and are dropped
// after each test.
class PosixServicesTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir = std::filesystem::temp_directory_path() / ("w32posix_" + std::to_string(getpid()));
		std::filesystem::create_directories(dir);
		image = (dir / "disk.img").string();
		std::vector<uint8_t> d(64 * 512);
		for (size_t i = 0; i < d.size(); i++)
			d[i] = (uint8_t)(i * 7);
		// The table is four entries of 16 bytes from 0x1BE up to 510, where the two signature
		// bytes follow. Together they make a valid MBR without partitions.
		memset(d.data() + 0x1BE, 0, 64);  // an empty partition table
		d[510] = 0x55;
		d[511] = 0xAA;
		std::ofstream(image, std::ios::binary).write((const char *)d.data(), (std::streamsize)d.size());
		// Copied after the table and signature are set, so it matches the file byte for byte.
		bytes = d;
	}
	void TearDown() override
	{
		posix_win32_unmap_all();
		std::filesystem::remove_all(dir);
	}
	// Inside the fixture this hides the POSIX open(). By default it opens an existing file for
	// reading and lets others read and write it.
	HANDLE open(const char *name, DWORD access = FILE_READ_DATA,
	            DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE, DWORD disposition = OPEN_EXISTING)
	{
		return CreateFileA(name, access, share, nullptr, disposition, 0, nullptr);
	}
	std::filesystem::path dir;
	std::string image;
	std::vector<uint8_t> bytes;
};

TEST_F(PosixServicesTest, RawHandlesMoveWholeAlignedSectorsOnly)
{
	// The volume starts at byte 1024 of the image and is 8 sectors long, so its position 0 is byte
	// 1024 of the image and its end is position 4096.
	ASSERT_TRUE(posix_win32_map_volume("\\\\.\\F:", image.c_str(), 1024, 8 * 512, nullptr, 0));
	HANDLE h = open("\\\\.\\f:");  // names compare without case
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	// A raw volume handle has no file size to give; the error says the function does not apply,
	// not that the handle is bad.
	EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
	EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
	void *buf = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
	ASSERT_TRUE(buf);
	EXPECT_EQ((uintptr_t)buf % 4096, 0u);
	DWORD got = 1;
	// One read: the position, the byte count and the shift of the page-aligned buffer, each of
	// which is misaligned once. A read crossing the end is cut to 512 bytes, and one starting at
	// the end succeeds with 0.
	struct row {
		int64_t pos;
		DWORD count;
		size_t buf_offset;
		BOOL ok;
		DWORD got;
	} rows[] = {
		{0, 512, 0, TRUE, 512},     {512, 100, 0, FALSE, 0},  {100, 512, 0, FALSE, 0},
		{0, 512, 8, FALSE, 0},      {7 * 512, 1024, 0, TRUE, 512},  // cut at the volume's end
		{8 * 512, 512, 0, TRUE, 0},
	};
	for (const row &t : rows) {
		SCOPED_TRACE(t.pos);
		LARGE_INTEGER li;
		li.QuadPart = t.pos;
		// Seeking to 100 succeeds even on a raw handle; it is the read that refuses the position.
		ASSERT_TRUE(SetFilePointerEx(h, li, nullptr, FILE_BEGIN));
		EXPECT_EQ(ReadFile(h, (uint8_t *)buf + t.buf_offset, t.count, &got, nullptr), t.ok);
		// Refused reads must also set the count to 0, since got still holds the result of the row
		// before.
		EXPECT_EQ(got, t.got);
		if (!t.ok) {
			EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
		} else if (t.got) {
			// Comparing from the start of buf is right because the rows that succeed use no shift.
			// Adding 1024 turns the position in the volume into one in the image.
			EXPECT_EQ(memcmp(buf, bytes.data() + 1024 + t.pos, t.got), 0);
		}
	}
	// Read-only handles neither write nor flush.
	EXPECT_FALSE(WriteFile(h, buf, 512, &got, nullptr));
	EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
	EXPECT_FALSE(FlushFileBuffers(h));
	// MEM_RELEASE requires a size of 0 and frees the whole allocation.
	EXPECT_TRUE(VirtualFree(buf, 0, MEM_RELEASE));
	EXPECT_TRUE(CloseHandle(h));
	// Closing twice must fail with an error, so a closed handle has to be recognised as no longer
	// valid.
	EXPECT_FALSE(CloseHandle(h));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PosixServicesTest, ControlAnswersAndTheirBufferSizes)
{
	ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive3", image.c_str(), DetectNone));
	POSIX_WIN32_EXTENT ext[11];
	// Eleven extents of one sector, each on its own disk number: one more than the buffer used
	// below can take.
	for (DWORD i = 0; i < 11; i++)
		ext[i] = {i, 512 * (int64_t)i, 512};
	ASSERT_TRUE(posix_win32_map_volume("\\\\?\\Volume{a}", image.c_str(), 0, 512, ext, 11));
	HANDLE disk = open("\\\\.\\PhysicalDrive3");
	HANDLE vol = open("\\\\?\\Volume{a}");
	ASSERT_NE(disk, INVALID_HANDLE_VALUE);
	ASSERT_NE(vol, INVALID_HANDLE_VALUE);
	uint8_t out[512];
	DWORD got = 0;
	// A disk with an MBR signature but no partitions: four empty entries need 8 + 4 * 32 bytes.
	EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, out, 100, &got, nullptr));
	EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
	EXPECT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, out, 136, &got, nullptr));
	EXPECT_EQ(got, 136u);
	GET_LENGTH_INFORMATION len;
	EXPECT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof(len), &got, nullptr));
	EXPECT_EQ(len.Length.QuadPart, 64 * 512);
	// Volume codes on a disk, disk layouts on a volume: as Windows, no such function.
	EXPECT_FALSE(DeviceIoControl(disk, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 96, &got, nullptr));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
	EXPECT_FALSE(DeviceIoControl(vol, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, out, 512, &got, nullptr));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
	// No NTFS boot sector on this volume: no NTFS volume data.
	EXPECT_FALSE(DeviceIoControl(vol, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 96, &got, nullptr));
	// Eleven extents do not fit in 248 bytes: the count and the ten that fit, ERROR_MORE_DATA.
	EXPECT_FALSE(DeviceIoControl(vol, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out, 248, &got, nullptr));
	EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
	// Copied out because a byte array need not be aligned for the structure. It holds the count
	// and the first extent.
	VOLUME_DISK_EXTENTS head;
	memcpy(&head, out, sizeof(head));
	// The count is the total and not the number returned, so a caller can work out the buffer to
	// retry with: 8 + 11 * 24 = 272 bytes.
	EXPECT_EQ(head.NumberOfDiskExtents, 11u);
	EXPECT_EQ(got, 8u + 10 * 24);
	CloseHandle(disk);
	CloseHandle(vol);
}

TEST_F(PosixServicesTest, VolumeEnumerationGivesGuidNamesWithABackslash)
{
	ASSERT_TRUE(posix_win32_map_volume("\\\\.\\G:", image.c_str(), 0, 512, nullptr, 0));
	char name[MAX_PATH];
	// Only a drive letter is mapped so far. The enumeration lists volumes by their GUID names, so
	// it finds nothing and gives no handle.
	EXPECT_EQ(FindFirstVolumeA(name, sizeof(name)), INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
	ASSERT_TRUE(posix_win32_map_volume("\\\\?\\Volume{1}", image.c_str(), 0, 512, nullptr, 0));
	ASSERT_TRUE(posix_win32_map_volume("\\\\?\\Volume{2}", image.c_str(), 0, 512, nullptr, 0));
	HANDLE find = FindFirstVolumeA(name, sizeof(name));
	ASSERT_NE(find, INVALID_HANDLE_VALUE);
	EXPECT_STREQ(name, "\\\\?\\Volume{1}\\");
	// Five bytes cannot hold the name. The failed call must not move the enumeration on: the next
	// call still returns the second volume.
	EXPECT_FALSE(FindNextVolumeA(find, name, 5));
	EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
	EXPECT_TRUE(FindNextVolumeA(find, name, sizeof(name)));
	EXPECT_STREQ(name, "\\\\?\\Volume{2}\\");
	EXPECT_FALSE(FindNextVolumeA(find, name, sizeof(name)));
	EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
	EXPECT_TRUE(FindVolumeClose(find));
}

TEST_F(PosixServicesTest, PathsSharingAndErrors)
{
	// Share mode 0 keeps out every other open until the handle is closed, even one that only wants
	// to read.
	HANDLE excl = open(image.c_str(), FILE_READ_DATA, 0);
	ASSERT_NE(excl, INVALID_HANDLE_VALUE);
	EXPECT_EQ(open(image.c_str()), INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
	CloseHandle(excl);
	HANDLE shared = open(image.c_str());
	EXPECT_NE(shared, INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetFileType(shared), FILE_TYPE_DISK);
	// 7 is there to be overwritten: a file below 4 GiB must set the high half to 0.
	DWORD high = 7;
	EXPECT_EQ(GetFileSize(shared, &high), 64u * 512);
	EXPECT_EQ(high, 0u);
	CloseHandle(shared);

	std::string created = (dir / "new.rsq").string();
	HANDLE c = open(created.c_str(), GENERIC_WRITE, 0, CREATE_NEW);
	ASSERT_NE(c, INVALID_HANDLE_VALUE);
	// Turning compression off works on any file system; a format beyond LZNT1 is refused.
	WORD format = COMPRESSION_FORMAT_NONE;
	DWORD got = 0;
	EXPECT_TRUE(DeviceIoControl(c, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0, &got, nullptr));
	format = 9;
	EXPECT_FALSE(DeviceIoControl(c, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0, &got, nullptr));
	EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
	CloseHandle(c);
	// CREATE_NEW never opens an existing file, so the same call that created it now fails, though
	// its handle is closed.
	EXPECT_EQ(open(created.c_str(), GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

	// A name to open for reading and the error expected. Device names that no test has mapped fail
	// like missing files.
	struct row {
		std::string name;
		DWORD err;
	} rows[] = {
		{dir.string(), ERROR_ACCESS_DENIED},  // a directory is no file
		{(dir / "missing").string(), ERROR_FILE_NOT_FOUND},
		{(dir / "missing" / "x").string(), ERROR_FILE_NOT_FOUND},
		{"\\\\.\\C:", ERROR_FILE_NOT_FOUND},
		{"\\\\.\\PhysicalDrive99", ERROR_FILE_NOT_FOUND},
	};
	for (const row &t : rows) {
		EXPECT_EQ(open(t.name.c_str()), INVALID_HANDLE_VALUE) << t.name;
		EXPECT_EQ(GetLastError(), t.err) << t.name;
	}
	EXPECT_EQ(posix_win32_error_from_errno(EACCES), ERROR_ACCESS_DENIED);
	EXPECT_EQ(posix_win32_error_from_errno(EBUSY), ERROR_SHARING_VIOLATION);
	EXPECT_EQ(posix_win32_error_from_errno(EROFS), ERROR_WRITE_PROTECT);
	// Module names match in any case, with or without the extension. An unknown module or function
	// gives null, which lets callers probe for a function before using it.
	EXPECT_TRUE(GetModuleHandleA("KERNEL32.DLL"));
	EXPECT_FALSE(GetModuleHandleA("user32"));
	EXPECT_TRUE(GetProcAddress(GetModuleHandleA("kernel32"), "SetFilePointerEx"));
	EXPECT_FALSE(GetProcAddress(GetModuleHandleA("kernel32"), "SetFilePointerExW"));
}

}  // namespace

#endif
