// The Windows device operations over small images written byte by byte: a 64 KiB disk with an
// MBR and two partitions (the second holding an NTFS boot sector), a volume image lying on that
// partition, and a 1000-byte file. Plain image files run on both targets (under Wine through the
// real kernel32); drives, partitions and volumes need mapped Windows names, so POSIX only.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ntfs/device.h"
#include "ntfs/logging.h"
#include "test_device.h"
#include "test_files.h"
#include "../lib/win32_io_internal.h"

namespace {

// The disk: 128 sectors. Partition 1: sectors 8-23. Partition 2: sectors 32-95, whose NTFS
// volume covers 63 sectors (its last sector is outside the volume, as on a real disk).
constexpr int64_t S = 512;
constexpr int64_t DISK_SIZE = 128 * S;
constexpr int64_t P2_OFFSET = 32 * S;
constexpr int64_t P2_SIZE = 64 * S;
constexpr int64_t NTFS_SIZE = 63 * S;

void put_le32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

void put_le64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	uint32_t x = seed;
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = (uint8_t)(x >> 16);
	}
	return v;
}

// One MBR or EBR entry: type, first sector relative to the table's base, sector count.
void put_part_entry(uint8_t *table_sector, int slot, uint8_t type, uint32_t rel, uint32_t count)
{
	uint8_t *e = table_sector + 0x1BE + 16 * slot;
	memset(e, 0, 16);
	e[4] = type;
	put_le32(e + 8, rel);
	put_le32(e + 12, count);
	table_sector[510] = 0x55;
	table_sector[511] = 0xAA;
}

void put_ntfs_boot(uint8_t *sector, uint64_t total_sectors)
{
	memcpy(sector + 3, "NTFS    ", 8);
	sector[0x0B] = 0x00;  // 512 bytes per sector
	sector[0x0C] = 0x02;
	sector[0x0D] = 1;     // sectors per cluster
	put_le64(sector + 0x28, total_sectors);
	put_le64(sector + 0x30, 4);
	put_le64(sector + 0x38, 31);
	sector[0x40] = 0xF6;  // 1024-byte records
	sector[510] = 0x55;
	sector[511] = 0xAA;
}

std::vector<uint8_t> make_disk()
{
	std::vector<uint8_t> d = pattern(DISK_SIZE, 1);
	memset(d.data() + 0x1B8, 0, 512 - 0x1B8);
	put_le32(d.data() + 0x1B8, 0xC0FFEE01);
	put_part_entry(d.data(), 0, 0x07, 8, 16);
	put_part_entry(d.data(), 1, 0x07, 32, 64);
	memset(d.data() + P2_OFFSET, 0, S);
	put_ntfs_boot(d.data() + P2_OFFSET, 63);
	return d;
}

// The volume image has the partition's boot sector but different bytes everywhere else, so that
// every byte read tells which handle it came through.
std::vector<uint8_t> make_volume(const std::vector<uint8_t> &disk)
{
	std::vector<uint8_t> v(disk.begin() + P2_OFFSET, disk.begin() + P2_OFFSET + NTFS_SIZE);
	for (size_t i = S; i < v.size(); i++)
		v[i] ^= 0x5A;
	return v;
}

std::string temp_path(const char *stem)
{
	static int counter;
	auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
	auto p = std::filesystem::temp_directory_path() /
	         (std::string("w32io_") + stem + "_" + std::to_string(tick) + "_" + std::to_string(counter++));
	return p.string();
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Call counters over the real services.
int g_virtual_allocs, g_virtual_frees, g_writes, g_reads;
bool g_fail_reads_after_first;
LPVOID WINAPI counting_VirtualAlloc(LPVOID a, SIZE_T s, DWORD t, DWORD p)
{
	g_virtual_allocs++;
	return ntfs_win32_sys_default.VirtualAlloc(a, s, t, p);
}
BOOL WINAPI counting_VirtualFree(LPVOID a, SIZE_T s, DWORD t)
{
	g_virtual_frees++;
	return ntfs_win32_sys_default.VirtualFree(a, s, t);
}
BOOL WINAPI counting_WriteFile(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPOVERLAPPED o)
{
	g_writes++;
	return ntfs_win32_sys_default.WriteFile(h, b, n, done, o);
}
BOOL WINAPI counting_ReadFile(HANDLE h, LPVOID b, DWORD n, LPDWORD done, LPOVERLAPPED o)
{
	if (g_fail_reads_after_first && g_reads++ > 0) {
		ntfs_win32_sys_default.SetLastError(ERROR_ACCESS_DENIED);
		return FALSE;
	}
	return ntfs_win32_sys_default.ReadFile(h, b, n, done, o);
}
LPVOID WINAPI failing_VirtualAlloc(LPVOID, SIZE_T, DWORD, DWORD)
{
	ntfs_win32_sys_default.SetLastError(ERROR_NOT_ENOUGH_MEMORY);
	return nullptr;
}
BOOL WINAPI failing_CloseHandle(HANDLE h)
{
	ntfs_win32_sys_default.CloseHandle(h);
	ntfs_win32_sys_default.SetLastError(ERROR_INVALID_HANDLE);
	return FALSE;
}
DWORD WINAPI failing_GetFileSize(HANDLE, LPDWORD)
{
	ntfs_win32_sys_default.SetLastError(ERROR_INVALID_FUNCTION);
	return INVALID_FILE_SIZE;
}
BOOL WINAPI failing_DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
	ntfs_win32_sys_default.SetLastError(ERROR_INVALID_FUNCTION);
	return FALSE;
}
// Canned device control answers: the code asked for and its bytes; every other code fails.
struct canned_answer {
	DWORD code;
	std::vector<uint8_t> bytes;
};
std::vector<canned_answer> g_answers;
BOOL WINAPI canned_DeviceIoControl(HANDLE, DWORD code, LPVOID, DWORD, LPVOID out, DWORD out_size,
                                   LPDWORD got, LPOVERLAPPED)
{
	for (const canned_answer &a : g_answers) {
		if (a.code == code) {
			DWORD n = (DWORD)std::min<size_t>(a.bytes.size(), out_size);
			memcpy(out, a.bytes.data(), n);
			*got = n;
			return TRUE;
		}
	}
	ntfs_win32_sys_default.SetLastError(ERROR_INVALID_FUNCTION);
	return FALSE;
}
// As canned_DeviceIoControl, but claiming more bytes than the buffer holds.
BOOL WINAPI overcounting_DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                                         DWORD out_size, LPDWORD got, LPOVERLAPPED o)
{
	BOOL ok = canned_DeviceIoControl(h, code, in, in_size, out, out_size, got, o);
	if (ok)
		*got = 0x10000;
	return ok;
}
FARPROC WINAPI no_SetFilePointerEx(HMODULE m, LPCSTR name)
{
	if (strcmp(name, "SetFilePointerEx") == 0)
		return nullptr;
	return ntfs_win32_sys_default.GetProcAddress(m, name);
}

class Win32IoTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		disk = make_disk();
		volume = make_volume(disk);
		disk_path = temp_path("disk");
		volume_path = temp_path("volume");
		small_path = temp_path("small");
		write_file(disk_path, disk);
		write_file(volume_path, volume);
		write_file(small_path, pattern(1000, 7));
		g_virtual_allocs = g_virtual_frees = g_writes = g_reads = 0;
		g_fail_reads_after_first = false;
		ntfs_win32_sys = ntfs_win32_sys_default;
		ntfs_win32_sys.VirtualAlloc = counting_VirtualAlloc;
		ntfs_win32_sys.VirtualFree = counting_VirtualFree;
		ntfs_win32_sys.WriteFile = counting_WriteFile;
		ntfs_win32_sys.ReadFile = counting_ReadFile;
	}
	void TearDown() override
	{
		for (ntfs_device *dev : devices) {
			if (dev->state & DEV_STATE_OPEN)
				dev->ops->close(dev);
			ntfs_device_free(dev);
		}
		EXPECT_EQ(g_virtual_allocs, g_virtual_frees) << "a bounce buffer leaked";
		ntfs_win32_sys = ntfs_win32_sys_default;
		ntfs_device_win32_forget_imports();
#ifndef _WIN32
		posix_win32_unmap_all();
#endif
		std::remove(disk_path.c_str());
		std::remove(volume_path.c_str());
		std::remove(small_path.c_str());
	}

	ntfs_device *alloc(const std::string &name)
	{
		ntfs_device *dev = ntfs_device_alloc(name.c_str(), 0, &win32_io_operations, nullptr);
		devices.push_back(dev);
		return dev;
	}
	ntfs_device *open(const std::string &name, int flags = O_RDONLY)
	{
		ntfs_device *dev = alloc(name);
		int r = dev->ops->open(dev, flags);
		EXPECT_EQ(r, 0) << name << ": " << strerror(errno);
		return r == 0 ? dev : nullptr;
	}
	static win32_device_record *rec(ntfs_device *dev)
	{
		return static_cast<win32_device_record *>(dev->private_data);
	}

	std::vector<uint8_t> disk, volume;
	std::string disk_path, volume_path, small_path;
	std::vector<ntfs_device *> devices;
};

bool has_text(const std::vector<std::string> &texts, const std::string &t)
{
	for (const auto &s : texts)
		if (s == t)
			return true;
	return false;
}

std::string hex(int64_t v)
{
	char b[32];
	snprintf(b, sizeof(b), "0x%llx", (long long)v);
	return b;
}

// A sector-aligned buffer (VirtualAlloc memory is page-aligned).
struct AlignedBuffer {
	explicit AlignedBuffer(size_t n)
	        : p(static_cast<uint8_t *>(
	                  ntfs_win32_sys_default.VirtualAlloc(nullptr, n, MEM_COMMIT, PAGE_READWRITE)))
	{
	}
	~AlignedBuffer() { ntfs_win32_sys_default.VirtualFree(p, 0, MEM_RELEASE); }
	uint8_t *p;
};

TEST_F(Win32IoTest, ImageFileOpensWithItsFileSize)
{
	ntfs_device *dev = open(disk_path);
	ASSERT_TRUE(dev);
	win32_device_record *r = rec(dev);
	EXPECT_EQ(dev->state, DEV_STATE_OPEN | DEV_STATE_READ_ONLY);
	EXPECT_EQ(r->pos, 0);
	EXPECT_EQ(r->part_offset, 0);
	EXPECT_EQ(r->part_size, DISK_SIZE);
	EXPECT_EQ(r->part_hidden, -1);
	EXPECT_EQ(r->vol_size, -1);
	EXPECT_EQ(r->drive_cylinders, -1);
	EXPECT_EQ(r->drive_sectors, -1);
	EXPECT_EQ(r->drive_heads, -1);
	EXPECT_EQ(r->vol_handle, INVALID_HANDLE_VALUE);
	uint64_t size64 = 0;
	EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, &size64), 0);
	EXPECT_EQ(size64, (uint64_t)DISK_SIZE);
	EXPECT_EQ(ntfs_device_free(dev), -1);
	EXPECT_EQ(errno, EBUSY);
	EXPECT_EQ(dev->ops->close(dev), 0);
	EXPECT_EQ(dev->state & DEV_STATE_OPEN, 0u);
}

// Reads through the read operation at unaligned positions and lengths, into unaligned and
// aligned buffers, up to and past the end of the image.
TEST_F(Win32IoTest, ReadsAlignToSectorsAndReturnTheAskedBytes)
{
	struct row {
		int64_t pos, count;
		bool aligned_buffer;
		int64_t result;
		int64_t pio_pos, pio_count;  // the one transfer
		bool bounce;
	} rows[] = {
		{1000, 100, false, 100, 512, 1024, true},
		{1020, 10, false, 10, 512, 1024, true},
		{8192, 4096, true, 4096, 8192, 4096, false},
		{8192, 4096, false, 4096, 8192, 4096, true},    // an unaligned buffer alone needs the bounce
		{8192, 1000, true, 1000, 8192, 1024, true},     // so does an unaligned length
		{DISK_SIZE - 2048, 4096, true, 2048, DISK_SIZE - 2048, 2048, false},  // cut at the end
		{DISK_SIZE - 100, 300, false, 100, DISK_SIZE - 512, 512, true},
		{0, 1, false, 1, 0, 512, true},
	};
	ntfs_device *dev = open(disk_path);
	ASSERT_TRUE(dev);
	AlignedBuffer aligned(8192 + 512);
	for (const row &t : rows) {
		SCOPED_TRACE("pos " + std::to_string(t.pos) + " count " + std::to_string(t.count));
		uint8_t *buf = t.aligned_buffer ? aligned.p : aligned.p + 1;
		memset(aligned.p, 0xCC, 8192 + 512);
		ASSERT_EQ(dev->ops->seek(dev, t.pos, SEEK_SET), t.pos);
		int allocs = g_virtual_allocs;
		TestLog log;
		EXPECT_EQ(dev->ops->read(dev, buf, t.count), t.result);
		EXPECT_EQ(rec(dev)->pos, t.pos + t.result);
		EXPECT_EQ(g_virtual_allocs - allocs, t.bounce ? 1 : 0);
		EXPECT_EQ(memcmp(buf, disk.data() + t.pos, (size_t)t.result), 0);
		for (int64_t i = t.result; buf + i < aligned.p + 8192 + 512 && i < t.count + 16; i++)
			ASSERT_EQ(buf[i], 0xCC) << "written past the result at " << i;
		std::string pio = "pos = " + hex(t.pio_pos) + ", count = " + hex(t.pio_count) +
		                  ", direction = read.\n";
		EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), pio)) << log.joined(LOG_LEVEL_TRACE);
	}
	// At the end of the device nothing is left.
	ASSERT_EQ(dev->ops->seek(dev, DISK_SIZE, SEEK_SET), DISK_SIZE);
	EXPECT_EQ(dev->ops->read(dev, aligned.p + 1, 10), 0);
	// ntfs_pread over the operation gives the same bytes.
	std::vector<uint8_t> out(3000, 0xCC);
	EXPECT_EQ(ntfs_pread(dev, 777, 3000, out.data()), 3000);
	EXPECT_EQ(memcmp(out.data(), disk.data() + 777, 3000), 0);
}

TEST_F(Win32IoTest, SeekStaysInsideTheDevice)
{
	ntfs_device *dev = open(small_path);
	ASSERT_TRUE(dev);
	struct row {
		int64_t offset;
		int whence;
		int64_t result;
		int err;
	} rows[] = {
		{1000, SEEK_SET, 1000, 0}, {1001, SEEK_SET, -1, EINVAL}, {-1, SEEK_SET, -1, EINVAL},
		{0, SEEK_END, 1000, 0},    {-1000, SEEK_END, 0, 0},      {1, SEEK_END, -1, EINVAL},
		{10, SEEK_SET, 10, 0},     {5, SEEK_CUR, 15, 0},         {-16, SEEK_CUR, -1, EINVAL},
		{INT64_MAX, SEEK_CUR, -1, EINVAL}, {0, 3, -1, EINVAL},
	};
	for (const row &t : rows) {
		SCOPED_TRACE(std::to_string(t.offset) + " whence " + std::to_string(t.whence));
		errno = 0;
		EXPECT_EQ(dev->ops->seek(dev, t.offset, t.whence), t.result);
		if (t.err) {
			EXPECT_EQ(errno, t.err);
		}
	}
	// Unknown size: no seeking from the end, but every position from 0 may be asked for.
	rec(dev)->part_size = -1;
	EXPECT_EQ(dev->ops->seek(dev, 0, SEEK_END), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(dev->ops->seek(dev, 900, SEEK_SET), 900);
	uint8_t b[100];
	EXPECT_EQ(dev->ops->read(dev, b, 100), 100);
	EXPECT_EQ(memcmp(b, pattern(1000, 7).data() + 900, 100), 0);
}

TEST_F(Win32IoTest, ControlRequestsOnASmallFile)
{
	ntfs_device *dev = open(small_path);
	ASSERT_TRUE(dev);
	uint32_t sectors = 0;
	EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE, &sectors), 0);
	EXPECT_EQ(sectors, 1u);
	uint64_t bytes = 0;
	EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, &bytes), 0);
	EXPECT_EQ(bytes, 1000u);
	int bs = 4096;
	EXPECT_EQ(dev->ops->ioctl(dev, BLKBSZSET, &bs), 0);
	int unused = 0;
	EXPECT_EQ(dev->ops->ioctl(dev, 0x1234, &unused), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
	// Without an argument: an unknown request is still unknown, an answer has nowhere to go.
	EXPECT_EQ(dev->ops->ioctl(dev, 0x1234, nullptr), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(dev->ops->ioctl(dev, BLKBSZSET, nullptr), 0);
	// A file handle has no drive geometry.
	EXPECT_EQ(dev->ops->ioctl(dev, BLKSSZGET, &unused), -1);
	EXPECT_EQ(ntfs_device_size_get(dev, 1), 1000);

	struct stat st;
	EXPECT_EQ(dev->ops->stat(dev, &st), 0);
	EXPECT_TRUE(S_ISBLK(st.st_mode));
	EXPECT_EQ(st.st_size, 1000);

	// Unknown size: no size answers.
	rec(dev)->part_size = -1;
	EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE, &sectors), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(dev->ops->ioctl(dev, BLKGETSIZE64, &bytes), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(Win32IoTest, OpenCloseLifecycle)
{
	ntfs_device *dev = open(small_path);
	ASSERT_TRUE(dev);
	EXPECT_EQ(dev->ops->open(dev, O_RDONLY), -1);
	EXPECT_EQ(errno, EBUSY);
	EXPECT_EQ(dev->ops->close(dev), 0);
	EXPECT_EQ(dev->ops->close(dev), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(ntfs_device_free(dev), 0);
	devices.clear();

	for (const char *name : {"", "/dev/hd"}) {
		TestLog log;
		ntfs_device *bad = alloc(name);
		EXPECT_EQ(bad->ops->open(bad, O_RDONLY), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(bad->state, 0u);
		EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG),
		                     std::string("win32_open(") + name + ") -> unknwon file format.\n"));
	}
	ntfs_device *missing = alloc(small_path + ".missing");
	EXPECT_EQ(missing->ops->open(missing, O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Win32IoTest, ReadOnlyDeviceNeverWrites)
{
	ntfs_device *dev = open(small_path);
	ASSERT_TRUE(dev);
	uint8_t b[600];
	memset(b, 0xAB, sizeof(b));
	EXPECT_EQ(dev->ops->read(dev, b, 600), 600);
	TestLog log;
	EXPECT_EQ(dev->ops->write(dev, b, 10), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "Can't write on a R/O device.\n"));
	EXPECT_EQ(ntfs_pwrite(dev, 0, 10, b), -1);
	EXPECT_EQ(errno, EROFS);
	EXPECT_EQ(dev->ops->sync(dev), 0);
	EXPECT_EQ(dev->state & DEV_STATE_DIRTY, 0u);
	EXPECT_EQ(g_writes, 0);
	dev->ops->close(dev);
	EXPECT_EQ(file_bytes(small_path), pattern(1000, 7));
}

TEST_F(Win32IoTest, ReadWriteDeviceKeepsTheBytesAroundAPartialWrite)
{
	ntfs_device *dev = open(disk_path, O_RDWR);
	ASSERT_TRUE(dev);
	EXPECT_EQ(dev->state & DEV_STATE_READ_ONLY, 0u);
	std::vector<uint8_t> data = pattern(700, 99);
	EXPECT_EQ(ntfs_pwrite(dev, 1000, 700, data.data()), 700);
	EXPECT_EQ(rec(dev)->pos, 1700);
	EXPECT_NE(dev->state & DEV_STATE_DIRTY, 0u);
	EXPECT_EQ(dev->ops->sync(dev), 0);
	EXPECT_EQ(dev->state & DEV_STATE_DIRTY, 0u);
	EXPECT_EQ(dev->ops->close(dev), 0);
	std::vector<uint8_t> expect = disk;
	memcpy(expect.data() + 1000, data.data(), 700);
	EXPECT_EQ(file_bytes(disk_path), expect);

	// The last sector of the small file is partial: its read-back is short, so the write fails.
	ntfs_device *small = open(small_path, O_RDWR);
	ASSERT_TRUE(small);
	EXPECT_EQ(ntfs_pwrite(small, 990, 10, data.data()), -1);
	EXPECT_EQ(errno, EIO);
	small->ops->close(small);
	EXPECT_EQ(file_bytes(small_path), pattern(1000, 7));
}

// A partition as the open builds it, with the volume handle on an image of the NTFS volume and
// the drive handle on the disk: the bytes show which handle each came through.
TEST_F(Win32IoTest, VolumeHandleServesTheVolumeAndTheDriveTheRest)
{
	ntfs_device *dev = open(disk_path);
	ASSERT_TRUE(dev);
	win32_device_record *r = rec(dev);
	r->vol_handle = ntfs_win32_sys_default.CreateFileA(volume_path.c_str(), FILE_READ_DATA,
	                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                                                   OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(r->vol_handle, INVALID_HANDLE_VALUE);
	r->part_offset = P2_OFFSET;
	r->part_size = P2_SIZE;
	r->vol_size = NTFS_SIZE;
	std::vector<uint8_t> expect(P2_SIZE);
	memcpy(expect.data(), volume.data(), NTFS_SIZE);
	memcpy(expect.data() + NTFS_SIZE, disk.data() + P2_OFFSET + NTFS_SIZE, S);

	struct row {
		int64_t pos, count, result;
		const char *via;  // the handle the first (or only) transfer uses
		bool split;
	} rows[] = {
		{0, 512, 512, "vol_handle", false},
		{NTFS_SIZE, 512, 512, "handle", false},          // the sector after the volume
		{NTFS_SIZE - 100, 300, 300, "vol_handle", true},  // 100 from the volume, 200 from the drive
		{NTFS_SIZE - 512, 1024, 1024, "vol_handle", true},
		{1000, 100, 100, "vol_handle", false},
		{NTFS_SIZE + 100, 1000, 412, "handle", false},    // cut at the end of the partition
		{NTFS_SIZE - 10, 2000, 522, "vol_handle", true},
	};
	for (const row &t : rows) {
		SCOPED_TRACE("pos " + std::to_string(t.pos) + " count " + std::to_string(t.count));
		std::vector<uint8_t> out(t.count + 16, 0xCC);
		ASSERT_EQ(dev->ops->seek(dev, t.pos, SEEK_SET), t.pos);
		TestLog log;
		EXPECT_EQ(dev->ops->read(dev, out.data(), t.count), t.result);
		EXPECT_EQ(r->pos, t.pos + t.result);
		EXPECT_EQ(memcmp(out.data(), expect.data() + t.pos, (size_t)t.result), 0);
		EXPECT_EQ(out[t.result], 0xCC);
		auto debug = log.texts(LOG_LEVEL_DEBUG);
		ASSERT_FALSE(debug.empty());
		std::vector<std::string> via;
		for (const auto &s : debug)
			if (s.rfind("Transfering via", 0) == 0)
				via.push_back(s);
		ASSERT_EQ(via.size(), t.split ? 2u : 1u);
		EXPECT_EQ(via[0], std::string("Transfering via ") + t.via + ".\n");
		if (t.split) {
			EXPECT_EQ(via[1], "Transfering via handle.\n");
		}
	}
	// When the second part fails, the first part's bytes are the result.
	g_fail_reads_after_first = true;
	g_reads = 0;
	std::vector<uint8_t> out(300);
	ASSERT_EQ(dev->ops->seek(dev, NTFS_SIZE - 100, SEEK_SET), NTFS_SIZE - 100);
	EXPECT_EQ(dev->ops->read(dev, out.data(), 300), 100);
	EXPECT_EQ(r->pos, NTFS_SIZE);
	EXPECT_EQ(memcmp(out.data(), expect.data() + NTFS_SIZE - 100, 100), 0);
	// And when the only transfer fails, the read fails with the translated error.
	g_reads = 1;
	EXPECT_EQ(dev->ops->read(dev, out.data(), 10), -1);
	EXPECT_EQ(errno, EACCES);
}

TEST_F(Win32IoTest, ServiceFailures)
{
	ntfs_device *dev = open(disk_path);
	ASSERT_TRUE(dev);
	ntfs_win32_sys.VirtualAlloc = failing_VirtualAlloc;
	uint8_t b[10];
	TestLog log;
	EXPECT_EQ(dev->ops->read(dev, b, 10), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "VirtualAlloc failed for read.\n"));
	EXPECT_EQ(rec(dev)->pos, 0);
	ntfs_win32_sys.VirtualAlloc = counting_VirtualAlloc;

	// A failing close still closes: the device can be freed afterwards.
	ntfs_win32_sys.CloseHandle = failing_CloseHandle;
	EXPECT_EQ(dev->ops->close(dev), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "CloseHandle() failed.\n"));
	EXPECT_EQ(dev->state & DEV_STATE_OPEN, 0u);
	ntfs_win32_sys.CloseHandle = ntfs_win32_sys_default.CloseHandle;

	// Neither a file size nor a boot sector nor a length: size unknown, reads still work.
	ntfs_win32_sys.GetFileSize = failing_GetFileSize;
	ntfs_win32_sys.DeviceIoControl = failing_DeviceIoControl;
	ntfs_device *unknown = open(small_path);
	ASSERT_TRUE(unknown);
	EXPECT_EQ(rec(unknown)->part_size, -1);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "Couldn't get file size.\n"));
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "Couldn't get disk length.\n"));
	uint8_t out[100];
	EXPECT_EQ(ntfs_pread(unknown, 900, 200, out), 100);
	EXPECT_EQ(memcmp(out, pattern(1000, 7).data() + 900, 100), 0);
}

TEST_F(Win32IoTest, ImageWithoutFileSizeTakesItsNtfsBootSector)
{
	// GetFileSize failing as on a volume handle: the size is the boot sector's.
	std::vector<uint8_t> vol_image = volume;
	vol_image.resize(P2_SIZE);
	write_file(volume_path, vol_image);
	ntfs_win32_sys.GetFileSize = failing_GetFileSize;
	ntfs_device *dev = open(volume_path);
	ASSERT_TRUE(dev);
	EXPECT_EQ(rec(dev)->part_size, NTFS_SIZE);

	// Hostile counts and sector sizes give no size (and no length query answers here).
	ntfs_win32_sys.DeviceIoControl = failing_DeviceIoControl;
	struct row {
		uint64_t sectors;
		uint16_t bytes_per_sector;
	} rows[] = {{(uint64_t)-63, 512}, {1ULL << 60, 512}, {0, 512}, {63, 0}};
	for (const row &t : rows) {
		SCOPED_TRACE(t.sectors);
		put_le64(vol_image.data() + 0x28, t.sectors);
		vol_image[0x0B] = (uint8_t)t.bytes_per_sector;
		vol_image[0x0C] = (uint8_t)(t.bytes_per_sector >> 8);
		write_file(volume_path, vol_image);
		ntfs_device *hostile = open(volume_path);
		ASSERT_TRUE(hostile);
		EXPECT_EQ(rec(hostile)->part_size, -1);
		hostile->ops->close(hostile);
	}
}

// GetFileSize's low word may be INVALID_FILE_SIZE for a real size; only its last error tells.
TEST_F(Win32IoTest, FileSizeWithAllOnesLowWord)
{
	const int64_t size = 0x1FFFFFFFFLL;
	std::error_code ec;
	std::filesystem::resize_file(small_path, (uintmax_t)size, ec);  // sparse where it can be
	if (ec)
		GTEST_SKIP() << "no file of " << size << " bytes here: " << ec.message();
	ntfs_device *dev = open(small_path);
	ASSERT_TRUE(dev);
	EXPECT_EQ(rec(dev)->part_size, size);
	EXPECT_EQ(dev->ops->seek(dev, 0, SEEK_END), size);
	uint8_t b[16];
	EXPECT_EQ(ntfs_pread(dev, size - 1, 16, b), 1);
	EXPECT_EQ(ntfs_pread(dev, 0, 16, b), 16);
	EXPECT_EQ(memcmp(b, pattern(1000, 7).data(), 16), 0);
}

TEST_F(Win32IoTest, EmulatedSetFilePointerEx)
{
	HANDLE h = ntfs_win32_sys_default.CreateFileA(small_path.c_str(), FILE_READ_DATA, FILE_SHARE_READ,
	                                              nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	LARGE_INTEGER to, now;
	to.QuadPart = 5000000000LL;  // beyond 32 bits: the high word must travel
	EXPECT_TRUE(emulate_SetFilePointerEx(h, to, &now, FILE_BEGIN));
	EXPECT_EQ(now.QuadPart, 5000000000LL);
	to.QuadPart = 0xFFFFFFFFLL;  // a low word equal to INVALID_SET_FILE_POINTER is no failure
	EXPECT_TRUE(emulate_SetFilePointerEx(h, to, &now, FILE_BEGIN));
	EXPECT_EQ(now.QuadPart, 0xFFFFFFFFLL);
	to.QuadPart = -1;
	EXPECT_FALSE(emulate_SetFilePointerEx(h, to, &now, FILE_BEGIN));
	EXPECT_EQ(now.QuadPart, -1);
	ntfs_win32_sys_default.CloseHandle(h);

	// Without SetFilePointerEx in kernel32 the device runs on the emulation.
	ntfs_device_win32_forget_imports();
	ntfs_win32_sys.GetProcAddress = no_SetFilePointerEx;
	TestLog log;
	ntfs_device *dev = open(disk_path);
	ASSERT_TRUE(dev);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG),
	                     "SetFilePonterEx() not found in kernel32.dll: Enabling emulation.\n"));
	uint8_t b[100];
	EXPECT_EQ(ntfs_pread(dev, 30000, 100, b), 100);
	EXPECT_EQ(memcmp(b, disk.data() + 30000, 100), 0);
}

// DISK_GEOMETRY: cylinders, media type, tracks per cylinder, sectors per track, bytes per sector.
std::vector<uint8_t> geometry_answer(int64_t cylinders, uint32_t tracks, uint32_t sectors, uint32_t bps)
{
	std::vector<uint8_t> a(24);
	put_le64(a.data(), (uint64_t)cylinders);
	put_le32(a.data() + 8, 12);
	put_le32(a.data() + 0x0C, tracks);
	put_le32(a.data() + 0x10, sectors);
	put_le32(a.data() + 0x14, bps);
	return a;
}

// Sizes made from geometry answers: a product that overflows or turns negative is no size.
TEST_F(Win32IoTest, GeometryAnswersThatOverflowGiveNoSize)
{
	struct row {
		int64_t cylinders;
		uint32_t tracks, sectors, bps;
		int64_t vol_size;
	} rows[] = {
		{1000, 255, 63, 512, 1000LL * 255 * 63 * 512},
		{1LL << 40, 0xFFFFFFFF, 0xFFFFFFFF, 4096, -1},  // sectors x tracks alone passes 2^63
		{1LL << 30, 1 << 16, 1 << 16, 512, -1},
		{-5, 255, 63, 512, -1},
	};
	ntfs_win32_sys.DeviceIoControl = canned_DeviceIoControl;
	for (const row &t : rows) {
		SCOPED_TRACE(t.cylinders);
		g_answers = {{IOCTL_DISK_GET_DRIVE_GEOMETRY,
		              geometry_answer(t.cylinders, t.tracks, t.sectors, t.bps)}};
		win32_device_record r{};
		EXPECT_EQ(ntfs_device_win32_getgeo(INVALID_HANDLE_VALUE, &r), 0);
		EXPECT_EQ(r.vol_size, t.vol_size);
		EXPECT_EQ(r.drive_heads, (int32_t)t.tracks);
	}
	// A negative disk size in the extended answer (BIOS detection data): no size either.
	std::vector<uint8_t> ex(0x20 + 8 + 56);
	put_le64(ex.data() + 0x18, (uint64_t)-4096);
	put_le32(ex.data() + 0x20, 8);         // partition information of 8 bytes
	put_le32(ex.data() + 0x28 + 4, 1);     // detection type: INT 13
	g_answers = {{IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, ex}};
	win32_device_record r{};
	EXPECT_EQ(ntfs_device_win32_getgeo(INVALID_HANDLE_VALUE, &r), 0);
	EXPECT_EQ(r.vol_size, -1);

	// A partition information size pointing past the buffer, with a byte count that claims the
	// answer goes on there: the detection data is not looked for, the basic geometry serves.
	std::vector<uint8_t> beyond(616);
	memcpy(beyond.data(), geometry_answer(100, 255, 63, 512).data(), 24);
	put_le64(beyond.data() + 0x18, 100LL * 255 * 63 * 512);
	put_le32(beyond.data() + 0x20, 616 - 0x20);  // the detection data would start at the end
	g_answers = {{IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, beyond},
	             {IOCTL_DISK_GET_DRIVE_GEOMETRY, geometry_answer(100, 255, 63, 512)}};
	ntfs_win32_sys.DeviceIoControl = overcounting_DeviceIoControl;
	win32_device_record over{};
	EXPECT_EQ(ntfs_device_win32_getgeo(INVALID_HANDLE_VALUE, &over), 0);
	EXPECT_EQ(over.drive_cylinders, 100);
	EXPECT_EQ(over.drive_heads, 255);
	EXPECT_EQ(over.vol_size, 100LL * 255 * 63 * 512);
	g_answers.clear();
}

// A length query answering a negative length: the size is unknown, and unknown sizes behave
// alike whatever negative value they hold.
TEST_F(Win32IoTest, NegativeLengthAnswerCountsAsUnknownSize)
{
	std::vector<uint8_t> length(8);
	put_le64(length.data(), (uint64_t)-2);
	g_answers = {{IOCTL_DISK_GET_LENGTH_INFO, length}};
	ntfs_win32_sys.GetFileSize = failing_GetFileSize;
	ntfs_win32_sys.DeviceIoControl = canned_DeviceIoControl;
	ntfs_device *dev = open(small_path);
	ASSERT_TRUE(dev);
	ASSERT_LT(rec(dev)->part_size, 0);
	EXPECT_EQ(dev->ops->seek(dev, 0, SEEK_END), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(dev->ops->seek(dev, 900, SEEK_SET), 900);
	uint8_t b[100];
	EXPECT_EQ(dev->ops->read(dev, b, 100), 100);
	EXPECT_EQ(memcmp(b, pattern(1000, 7).data() + 900, 100), 0);
	struct stat st;
	EXPECT_EQ(dev->ops->stat(dev, &st), 0);
	EXPECT_EQ(st.st_size, 0);
	g_answers.clear();
}

// Drive layout answers whose entry for the partition lies outside the drive's byte range.
TEST_F(Win32IoTest, LayoutEntriesOffTheDriveAreNoPartition)
{
	struct row {
		int64_t offset, length;
		int result;
	} rows[] = {
		{P2_OFFSET, P2_SIZE, 0},
		{INT64_MAX - 100, 1000, -1},  // its end wraps
		{-512, 1024, -1},
		{P2_OFFSET, -1, -1},
	};
	ntfs_win32_sys.DeviceIoControl = canned_DeviceIoControl;
	for (const row &t : rows) {
		SCOPED_TRACE(t.offset);
		std::vector<uint8_t> layout(8 + 32);
		put_le32(layout.data(), 1);
		put_le64(layout.data() + 8, (uint64_t)t.offset);
		put_le64(layout.data() + 16, (uint64_t)t.length);
		put_le32(layout.data() + 24, 32);  // hidden sectors
		put_le32(layout.data() + 28, 1);   // partition number
		g_answers = {{IOCTL_DISK_GET_DRIVE_LAYOUT, layout}};
		int64_t offset = 0, length = 0;
		int32_t hidden = 0;
		errno = 0;
		EXPECT_EQ(ntfs_device_win32_find_partition(INVALID_HANDLE_VALUE, 1, &offset, &length, &hidden),
		          t.result);
		if (t.result == 0) {
			EXPECT_EQ(offset, t.offset);
			EXPECT_EQ(length, t.length);
			EXPECT_EQ(hidden, 32);
		} else {
			EXPECT_EQ(errno, ENODEV);
		}
	}
	// A count beyond the entries the answer holds: the missing entries are not looked for.
	std::vector<uint8_t> layout(8 + 32);
	put_le32(layout.data(), 100000);
	put_le32(layout.data() + 8 + 20, 1);  // partition number
	g_answers = {{IOCTL_DISK_GET_DRIVE_LAYOUT, layout}};
	int64_t offset = 0, length = 0;
	int32_t hidden = 0;
	EXPECT_EQ(ntfs_device_win32_find_partition(INVALID_HANDLE_VALUE, 1, &offset, &length, &hidden), 0);
	EXPECT_EQ(ntfs_device_win32_find_partition(INVALID_HANDLE_VALUE, 9, &offset, &length, &hidden), -1);
	EXPECT_EQ(errno, ENODEV);
	g_answers.clear();
}

TEST(Win32IoErrors, WindowsErrorTable)
{
	struct {
		unsigned int w32;
		int err;
	} rows[] = {
		{1, EBADRQC}, {2, ENOENT},  {3, ENOENT},  {123, ENOENT},   {4, EMFILE},   {5, EACCES},
		{6, EBADF},   {8, ENOMEM},  {14, ENOSPC}, {15, ENODEV},    {20, ENODEV},  {19, EROFS},
		{21, EBUSY},  {32, EBUSY},  {22, EINVAL}, {25, ESPIPE},    {131, ESPIPE}, {50, EOPNOTSUPP},
		{53, ENOSHARE}, {0, ENOMSG}, {87, ENOMSG}, {122, ENOMSG}, {0xFFFFFFFF, ENOMSG},
	};
	for (const auto &t : rows)
		EXPECT_EQ(ntfs_w32error_to_errno(t.w32), t.err) << "w32error " << t.w32;
	EXPECT_EQ(ntfs_device_unix_status_flags_to_win32(O_RDONLY), 1u);
	EXPECT_EQ(ntfs_device_unix_status_flags_to_win32(O_WRONLY), 2u);
	EXPECT_EQ(ntfs_device_unix_status_flags_to_win32(O_RDWR), 3u);
	TestLog log;
	EXPECT_EQ(ntfs_device_unix_status_flags_to_win32(3), 0u);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "Unknown status flags.\n"));
}

#ifndef _WIN32

// Drives, partitions and volumes exist only as mapped names on POSIX.
class Win32IoMappedTest : public Win32IoTest {
protected:
	void SetUp() override
	{
		Win32IoTest::SetUp();
		ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive1", disk_path.c_str(), DetectNone));
		POSIX_WIN32_EXTENT extent{1, P2_OFFSET, P2_SIZE};
		ASSERT_TRUE(posix_win32_map_volume("\\\\?\\Volume{0b5e1ec7-0000-0000-0000-000000000002}",
		                                   volume_path.c_str(), 0, NTFS_SIZE, &extent, 1));
	}
};

TEST_F(Win32IoMappedTest, PartitionOpensWithItsVolume)
{
	for (const char *name : {"/dev/hdb2", "/dev/hdB2"}) {
		SCOPED_TRACE(name);
		TestLog log;
		ntfs_device *dev = open(name);
		ASSERT_TRUE(dev);
		win32_device_record *r = rec(dev);
		EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "win32_open(" + std::string(name) +
		                                                         ") -> drive 1, part 2.\n"));
		EXPECT_EQ(r->part_offset, P2_OFFSET);
		EXPECT_EQ(r->part_size, P2_SIZE);
		EXPECT_EQ(r->part_hidden, 32);
		EXPECT_EQ(r->vol_size, NTFS_SIZE);
		EXPECT_NE(r->vol_handle, INVALID_HANDLE_VALUE);
		EXPECT_EQ(dev->state, DEV_STATE_OPEN | DEV_STATE_READ_ONLY);
		// The drive is opened with sharing: others may still open it.
		HANDLE other = CreateFileA("\\\\.\\PhysicalDrive1", FILE_READ_DATA,
		                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
		EXPECT_NE(other, INVALID_HANDLE_VALUE);
		CloseHandle(other);
		hd_geometry geo{};
		EXPECT_EQ(dev->ops->ioctl(dev, HDIO_GETGEO, &geo), 0);
		EXPECT_EQ(geo.start, 32u);
		int ssz = 0;
		EXPECT_EQ(dev->ops->ioctl(dev, BLKSSZGET, &ssz), 0);
		EXPECT_EQ(ssz, 512);

		// Across the end of the volume, and past the end of the partition.
		std::vector<uint8_t> out(2000, 0xCC);
		EXPECT_EQ(ntfs_pread(dev, NTFS_SIZE - 700, 2000, out.data()), 1212);
		EXPECT_EQ(memcmp(out.data(), volume.data() + NTFS_SIZE - 700, 700), 0);
		EXPECT_EQ(memcmp(out.data() + 700, disk.data() + P2_OFFSET + NTFS_SIZE, 512), 0);
		EXPECT_EQ(out[1212], 0xCC);
		EXPECT_EQ(dev->ops->close(dev), 0);
	}
}

TEST_F(Win32IoMappedTest, ReadWritePartitionLocksItsVolumeAndSplitsWrites)
{
	TestLog log;
	ntfs_device *dev = open("/dev/hdb2", O_RDWR);
	ASSERT_TRUE(dev);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "Volume locked.\n"));
	// 100 bytes end the volume, 200 follow on the partition's last sector.
	std::vector<uint8_t> data = pattern(300, 42);
	EXPECT_EQ(ntfs_pwrite(dev, NTFS_SIZE - 100, 300, data.data()), 300);
	EXPECT_EQ(rec(dev)->pos, NTFS_SIZE + 200);
	EXPECT_EQ(dev->ops->sync(dev), 0);
	EXPECT_EQ(dev->ops->close(dev), 0);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "Volume dismounted.\n"));
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "Volume unlocked.\n"));
	std::vector<uint8_t> expect_volume = volume, expect_disk = disk;
	memcpy(expect_volume.data() + NTFS_SIZE - 100, data.data(), 100);
	memcpy(expect_disk.data() + P2_OFFSET + NTFS_SIZE, data.data() + 100, 200);
	EXPECT_EQ(file_bytes(volume_path), expect_volume);
	EXPECT_EQ(file_bytes(disk_path), expect_disk);
}

TEST_F(Win32IoMappedTest, SpannedVolumeLeavesTheDriveHandleAlone)
{
	POSIX_WIN32_EXTENT extents[2] = {{1, P2_OFFSET, P2_SIZE}, {1, 8 * S, 16 * S}};
	posix_win32_unmap_all();
	ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive1", disk_path.c_str(), DetectNone));
	ASSERT_TRUE(posix_win32_map_volume("\\\\?\\Volume{5ba22ed0-0000-0000-0000-000000000001}",
	                                   volume_path.c_str(), 0, NTFS_SIZE, extents, 2));
	TestLog log;
	ntfs_device *dev = open("/dev/hdb2");
	ASSERT_TRUE(dev);
	EXPECT_EQ(rec(dev)->vol_handle, INVALID_HANDLE_VALUE);
	EXPECT_EQ(rec(dev)->vol_size, P2_SIZE);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_TRACE), "Closing, volume was not found.\n"));
	std::vector<uint8_t> out(1000);
	EXPECT_EQ(ntfs_pread(dev, 100, 1000, out.data()), 1000);
	EXPECT_EQ(memcmp(out.data(), disk.data() + P2_OFFSET + 100, 1000), 0);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "Transfering via handle.\n"));
	EXPECT_FALSE(has_text(log.texts(LOG_LEVEL_DEBUG), "Transfering via vol_handle.\n"));
	// Read-write opens refuse such a partition.
	ntfs_device *rw = alloc("/dev/hdb2");
	EXPECT_EQ(rw->ops->open(rw, O_RDWR), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
}

// A boot sector of 256-byte sectors is none Windows mounts: its odd sector count would put the
// end of the volume in the middle of a 512-byte sector, which no transfer can reach.
TEST_F(Win32IoMappedTest, VolumeOfHalfSectorsGivesNoNtfsLength)
{
	std::vector<uint8_t> image = pattern(P2_SIZE, 5);
	memset(image.data(), 0, S);
	put_ntfs_boot(image.data(), 2 * 63 + 1);
	image[0x0B] = 0x00;  // 256 bytes per sector
	image[0x0C] = 0x01;
	write_file(volume_path, image);
	posix_win32_unmap_all();
	ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive1", disk_path.c_str(), DetectNone));
	POSIX_WIN32_EXTENT extent{1, P2_OFFSET, P2_SIZE};
	ASSERT_TRUE(posix_win32_map_volume("\\\\?\\Volume{0b5e1ec7-0000-0000-0000-000000000003}",
	                                   volume_path.c_str(), 0, P2_SIZE, &extent, 1));
	ntfs_device *dev = open("/dev/hdb2");
	ASSERT_TRUE(dev);
	EXPECT_NE(rec(dev)->vol_handle, INVALID_HANDLE_VALUE);
	EXPECT_EQ(rec(dev)->vol_size, P2_SIZE);
	std::vector<uint8_t> out(P2_SIZE);
	EXPECT_EQ(ntfs_pread(dev, 0, P2_SIZE, out.data()), P2_SIZE);
	EXPECT_EQ(out, image);
}

TEST_F(Win32IoMappedTest, PartitionsTheLayoutDoesNotList)
{
	for (const char *name : {"/dev/hdb3", "/dev/hdb7", "/dev/hdb0"}) {
		SCOPED_TRACE(name);
		TestLog log;
		ntfs_device *dev = alloc(name);
		EXPECT_EQ(dev->ops->open(dev, O_RDONLY), -1);
		EXPECT_EQ(errno, ENODEV);
		std::string msg = std::string("Partition ") + (name + 8) + " not found on drive 1.\n";
		EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), msg)) << log.joined(LOG_LEVEL_DEBUG);
	}
}

// An extended partition with n logical partitions: a layout of 4 + 4n entries.
std::vector<uint8_t> make_logical_disk(int n)
{
	std::vector<uint8_t> d((size_t)(64 + 2 * n + 8) * S);
	put_part_entry(d.data(), 0, 0x05, 64, (uint32_t)(2 * n + 8));
	for (int i = 0; i < n; i++) {
		uint8_t *ebr = d.data() + (64 + 2 * i) * S;
		put_part_entry(ebr, 0, 0x07, 1, 1);
		if (i + 1 < n)
			put_part_entry(ebr, 1, 0x05, (uint32_t)(2 * (i + 1)), 2);
	}
	return d;
}

TEST_F(Win32IoMappedTest, LayoutsOfManyPartitions)
{
	std::string path = temp_path("logical");
	struct row {
		int logicals;
		unsigned int partition;
		bool found;
		const char *message;
	} rows[] = {
		{3, 3, true, "More than 8 partitions.\n"},      // 16 entries need a second try
		{127, 127, true, "More than 256 partitions.\n"},  // 512 entries, the last try
		{128, 1, false, "GetDriveLayout failed: More than 512 partitions?\n"},
	};
	for (const row &t : rows) {
		SCOPED_TRACE(t.logicals);
		write_file(path, make_logical_disk(t.logicals));
		ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive2", path.c_str(), DetectNone));
		TestLog log;
		ntfs_device *dev = alloc("/dev/hdc" + std::to_string(t.partition));
		int r = dev->ops->open(dev, O_RDONLY);
		EXPECT_EQ(r, t.found ? 0 : -1);
		std::string all = log.joined(LOG_LEVEL_DEBUG) + log.joined(LOG_LEVEL_TRACE);
		EXPECT_NE(all.find(t.message), std::string::npos) << all;
		if (t.found) {
			// The last logical partition's EBR is at 64 + 2(n-1); the partition one sector on.
			EXPECT_EQ(rec(dev)->part_offset, (64 + 2 * (int64_t)(t.partition - 1) + 1) * S);
			EXPECT_EQ(rec(dev)->part_size, S);
			dev->ops->close(dev);
		} else {
			EXPECT_EQ(errno, ENODEV);
			EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "Partition 1 not found on drive 2.\n"));
		}
	}
	std::remove(path.c_str());
}

TEST_F(Win32IoMappedTest, WholeDriveOpensExclusively)
{
	ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive0", disk_path.c_str(), DetectNone));
	TestLog log;
	ntfs_device *dev = open("/dev/hda");
	ASSERT_TRUE(dev);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "win32_open(/dev/hda) -> drive 0.\n"));
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "GET_DRIVE_GEOMETRY detected.\n"));
	EXPECT_EQ(rec(dev)->part_size, DISK_SIZE);
	EXPECT_EQ(rec(dev)->vol_size, DISK_SIZE);
	EXPECT_EQ(rec(dev)->part_hidden, -1);
	HANDLE again = CreateFileA("\\\\.\\PhysicalDrive0", FILE_READ_DATA,
	                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
	EXPECT_EQ(again, INVALID_HANDLE_VALUE);
	EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
	ntfs_device *second = alloc("/dev/hdA");
	EXPECT_EQ(second->ops->open(second, O_RDONLY), -1);
	EXPECT_EQ(errno, EBUSY);
	std::vector<uint8_t> out(DISK_SIZE + 512);
	EXPECT_EQ(ntfs_pread(dev, 0, DISK_SIZE + 512, out.data()), DISK_SIZE);
	out.resize(DISK_SIZE);
	EXPECT_EQ(out, disk);
	dev->ops->close(dev);
	// Not open any more: the drive can be opened again.
	EXPECT_TRUE(open("/dev/hda"));
}

TEST_F(Win32IoMappedTest, DriveGeometryByDetectionType)
{
	struct row {
		DWORD type;
		int64_t cylinders;
		int32_t sectors, heads;
		const char *second_query;  // GET_DRIVE_GEOMETRY asked too?
	} rows[] = {
		{DetectNone, 128, 1, 1, "GET_DRIVE_GEOMETRY detected.\n"},
		{DetectInt13, 127, 1, 0, nullptr},  // BIOS maxima: last cylinder and head numbers
		{DetectExInt13, 128, 1, 1, nullptr},
	};
	for (const row &t : rows) {
		SCOPED_TRACE(t.type);
		ASSERT_TRUE(posix_win32_map_disk("\\\\.\\PhysicalDrive0", disk_path.c_str(), t.type));
		TestLog log;
		ntfs_device *dev = open("/dev/hda");
		ASSERT_TRUE(dev);
		EXPECT_EQ(rec(dev)->drive_cylinders, t.cylinders);
		EXPECT_EQ(rec(dev)->drive_sectors, t.sectors);
		EXPECT_EQ(rec(dev)->drive_heads, t.heads);
		EXPECT_EQ(rec(dev)->vol_size, DISK_SIZE);
		EXPECT_EQ(has_text(log.texts(LOG_LEVEL_DEBUG), "GET_DRIVE_GEOMETRY detected.\n"),
		          t.second_query != nullptr);
		dev->ops->close(dev);
	}
}

TEST_F(Win32IoMappedTest, DriveLetterVolumeTakesItsSizeFromTheBootSector)
{
	ASSERT_TRUE(posix_win32_map_volume("\\\\.\\C:", volume_path.c_str(), 0, NTFS_SIZE, nullptr, 0));
	TestLog log;
	ntfs_device *dev = open("\\\\.\\C:");
	ASSERT_TRUE(dev);
	EXPECT_TRUE(has_text(log.texts(LOG_LEVEL_DEBUG), "win32_open(\\\\.\\C:) -> file.\n"));
	EXPECT_EQ(rec(dev)->part_size, NTFS_SIZE);
	EXPECT_EQ(rec(dev)->vol_handle, INVALID_HANDLE_VALUE);
	std::vector<uint8_t> out(1500, 0xCC);
	EXPECT_EQ(ntfs_pread(dev, NTFS_SIZE - 1000, 1500, out.data()), 1000);
	EXPECT_EQ(memcmp(out.data(), volume.data() + NTFS_SIZE - 1000, 1000), 0);
	EXPECT_EQ(out[1000], 0xCC);

	// A Windows name with no NTFS boot sector: the length query answers instead.
	std::vector<uint8_t> raw = pattern(8 * S, 3);
	write_file(small_path, raw);
	ASSERT_TRUE(posix_win32_map_volume("\\\\.\\E:", small_path.c_str(), 0, 8 * S, nullptr, 0));
	ntfs_device *e = open("\\\\.\\E:");
	ASSERT_TRUE(e);
	EXPECT_EQ(rec(e)->part_size, 8 * S);
}

TEST_F(Win32IoMappedTest, UnmappedWindowsNamesDoNotExist)
{
	for (const char *name : {"\\\\.\\D:", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}",
	                         "/dev/hdz", "/dev/hdz1"}) {
		SCOPED_TRACE(name);
		ntfs_device *dev = alloc(name);
		EXPECT_EQ(dev->ops->open(dev, O_RDONLY), -1);
		EXPECT_EQ(errno, ENOENT);
	}
}

#endif

}  // namespace
