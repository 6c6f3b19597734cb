// On-disk layouts shared by several modules: the multi-sector protected record header with its
// magics, and the boot sector. All fields are little-endian; both targets are little-endian hosts.
#ifndef NTFS_LAYOUT_H
#define NTFS_LAYOUT_H

#include <cstddef>
#include <cstdint>

// Update sequence protection works in 512-byte units whatever the device's sector size.
constexpr uint32_t NTFS_BLOCK_SIZE = 512;
constexpr uint32_t NTFS_BLOCK_SIZE_BITS = 9;

// Record magics, the four ASCII letters read as one little-endian 32-bit word.
constexpr uint32_t MAGIC_FILE = 0x454C4946;   // MFT record
constexpr uint32_t MAGIC_INDX = 0x58444E49;   // directory index block
constexpr uint32_t MAGIC_HOLE = 0x454C4F48;   // never protected
constexpr uint32_t MAGIC_RSTR = 0x52545352;   // journal restart page
constexpr uint32_t MAGIC_RCRD = 0x44524352;   // journal log record page
constexpr uint32_t MAGIC_CHKD = 0x444B4843;   // restart page modified by chkdsk
constexpr uint32_t MAGIC_BAAD = 0x44414142;   // failed the update sequence check
constexpr uint32_t MAGIC_EMPTY = 0xFFFFFFFF;  // journal page never written

// Header of every multi-sector protected record; the kinds add their own fields after it.
struct __attribute__((packed)) NTFS_RECORD {
	uint32_t magic;
	uint16_t usa_ofs;    // byte offset of the update sequence array; even
	uint16_t usa_count;  // 1 + the number of 512-byte sectors
};
static_assert(sizeof(NTFS_RECORD) == 8);
static_assert(offsetof(NTFS_RECORD, usa_ofs) == 4);
static_assert(offsetof(NTFS_RECORD, usa_count) == 6);

// Flags of the $VOLUME_INFORMATION value (ntfs_volume::flags).
constexpr uint16_t VOLUME_IS_DIRTY = 0x0001;  // chkdsk must run before the volume is trusted

// The first sector of the volume.
struct __attribute__((packed)) NTFS_BOOT_SECTOR {
	uint8_t jump[3];
	uint8_t oem_id[8];  // "NTFS    "
	uint16_t bytes_per_sector;
	uint8_t sectors_per_cluster;
	uint16_t reserved_sectors;
	uint8_t fats;
	uint16_t root_entries;
	uint16_t sectors;
	uint8_t media_type;
	uint16_t sectors_per_fat;
	uint16_t sectors_per_track;
	uint16_t heads;
	uint32_t hidden_sectors;
	uint32_t large_sectors;
	uint32_t drive_info;
	int64_t number_of_sectors;
	int64_t mft_lcn;
	int64_t mftmirr_lcn;
	// Size codes: c > 0 is c clusters, -n is 2^n bytes.
	int8_t clusters_per_mft_record;
	uint8_t reserved0[3];
	int8_t clusters_per_index_record;
	uint8_t reserved1[3];
	uint64_t volume_serial_number;
	uint32_t checksum;  // 0: no checksum
	uint8_t bootstrap[426];
	uint16_t end_of_sector_marker;  // 0xAA55
};
static_assert(sizeof(NTFS_BOOT_SECTOR) == 512);
static_assert(offsetof(NTFS_BOOT_SECTOR, oem_id) == 0x003);
static_assert(offsetof(NTFS_BOOT_SECTOR, bytes_per_sector) == 0x00B);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors_per_cluster) == 0x00D);
static_assert(offsetof(NTFS_BOOT_SECTOR, reserved_sectors) == 0x00E);
static_assert(offsetof(NTFS_BOOT_SECTOR, fats) == 0x010);
static_assert(offsetof(NTFS_BOOT_SECTOR, root_entries) == 0x011);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors) == 0x013);
static_assert(offsetof(NTFS_BOOT_SECTOR, media_type) == 0x015);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors_per_fat) == 0x016);
static_assert(offsetof(NTFS_BOOT_SECTOR, sectors_per_track) == 0x018);
static_assert(offsetof(NTFS_BOOT_SECTOR, heads) == 0x01A);
static_assert(offsetof(NTFS_BOOT_SECTOR, hidden_sectors) == 0x01C);
static_assert(offsetof(NTFS_BOOT_SECTOR, large_sectors) == 0x020);
static_assert(offsetof(NTFS_BOOT_SECTOR, drive_info) == 0x024);
static_assert(offsetof(NTFS_BOOT_SECTOR, number_of_sectors) == 0x028);
static_assert(offsetof(NTFS_BOOT_SECTOR, mft_lcn) == 0x030);
static_assert(offsetof(NTFS_BOOT_SECTOR, mftmirr_lcn) == 0x038);
static_assert(offsetof(NTFS_BOOT_SECTOR, clusters_per_mft_record) == 0x040);
static_assert(offsetof(NTFS_BOOT_SECTOR, reserved0) == 0x041);
static_assert(offsetof(NTFS_BOOT_SECTOR, clusters_per_index_record) == 0x044);
static_assert(offsetof(NTFS_BOOT_SECTOR, reserved1) == 0x045);
static_assert(offsetof(NTFS_BOOT_SECTOR, volume_serial_number) == 0x048);
static_assert(offsetof(NTFS_BOOT_SECTOR, checksum) == 0x050);
static_assert(offsetof(NTFS_BOOT_SECTOR, bootstrap) == 0x054);
static_assert(offsetof(NTFS_BOOT_SECTOR, end_of_sector_marker) == 0x1FE);

#endif
