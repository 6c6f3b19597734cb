// The mounted volume record, its state bits and mount flags, and the mount entry points.
#ifndef NTFS_VOLUME_H
#define NTFS_VOLUME_H

#include <cstdint>

#include "ntfs/types.h"

struct ntfs_device;
struct ntfs_inode;
struct ntfs_attr;

// Volume state bits (ntfs_volume::state).
constexpr uint32_t VOL_STATE_READ_ONLY = 0x1;
constexpr uint32_t VOL_STATE_CASE_SENSITIVE = 0x2;
constexpr uint32_t VOL_STATE_LOGFILE_EMPTY = 0x4;
constexpr uint32_t VOL_STATE_NO_ATIME = 0x8;

// Mount flags; other bits are ignored.
constexpr uint32_t MS_RDONLY = 0x1;
constexpr uint32_t MS_NOATIME = 0x2;

// One mounted volume; every pointer is NULL until the step that sets it has succeeded.
struct ntfs_volume {
	ntfs_device *dev;  // open device; not owned (the mount frees it) but closed by the release
	char *vol_name;    // owned; label in the current locale, empty when there is none
	uint32_t state;
	ntfs_inode *vol_ni;  // $Volume
	uint8_t major_ver;
	uint8_t minor_ver;
	uint16_t flags;  // $VOLUME_INFORMATION flags; 0x0001 is the dirty bit

	uint16_t sector_size;
	uint8_t sector_size_bits;
	uint32_t cluster_size;
	uint32_t mft_record_size;
	uint32_t indx_record_size;
	uint8_t cluster_size_bits;
	uint8_t mft_record_size_bits;
	uint8_t indx_record_size_bits;

	uint8_t mft_zone_multiplier;
	int64_t mft_data_pos;
	LCN mft_zone_start;
	LCN mft_zone_end;
	LCN mft_zone_pos;
	LCN data1_zone_pos;
	LCN data2_zone_pos;

	int64_t nr_clusters;
	ntfs_inode *lcnbmp_ni;  // $Bitmap
	ntfs_attr *lcnbmp_na;   // its unnamed $DATA

	LCN mft_lcn;
	ntfs_inode *mft_ni;
	ntfs_attr *mft_na;     // unnamed $DATA of $MFT, whole run list mapped
	ntfs_attr *mftbmp_na;  // unnamed $BITMAP of $MFT

	int32_t mftmirr_size;  // MFT records mirrored in $MFTMirr
	LCN mftmirr_lcn;
	ntfs_inode *mftmirr_ni;
	ntfs_attr *mftmirr_na;

	ntfschar *upcase;  // owned
	uint32_t upcase_len;

	uint8_t *attrdef;  // owned; contents of $AttrDef
	int32_t attrdef_len;
};

// A zero-filled volume record, or NULL.
ntfs_volume *ntfs_volume_alloc();
// Opens the closed device dev (ops and name set), reads the boot sector and loads $MFT and
// $MFTMirr. NULL with errno on failure: everything acquired is released, the device is closed
// again and the device object stays the caller's.
ntfs_volume *ntfs_volume_startup(ntfs_device *dev, uint32_t flags);
// Releases what a started or mounted volume holds, closes its device (syncing it first when
// dirty) and frees the record; the device object is not freed. NULL is accepted.
void __ntfs_volume_release(ntfs_volume *vol);

// A zero-filled inode whose vol is set, or NULL.
ntfs_inode *ntfs_inode_allocate(ntfs_volume *vol);

// Mounts the device of that name; NULL with errno on failure. Release with ntfs_umount.
ntfs_volume *ntfs_mount(const char *name, uint32_t flags);
// Mounts an existing closed device; the device object stays the caller's.
ntfs_volume *ntfs_device_mount(ntfs_device *dev, uint32_t flags);
// Releases the volume and frees its device object; force changes nothing. -1 with EINVAL for NULL.
int ntfs_umount(ntfs_volume *vol, bool force);
// Releases the volume but leaves the device object to the caller. -1 with EINVAL for NULL.
int ntfs_device_umount(ntfs_volume *vol);
// 0 for NTFS 1.1, 1.2, 2.x, 3.0 and 3.1; -1 with EOPNOTSUPP for other versions, EINVAL for NULL.
int ntfs_version_is_supported(const ntfs_volume *vol);
// Mount table lookup of file: *mnt_flags gets NTFS_MF_MOUNTED, and NTFS_MF_ISROOT when it is
// mounted on "/". 0, or -1 with errno.
constexpr unsigned long NTFS_MF_MOUNTED = 0x1;
constexpr unsigned long NTFS_MF_ISROOT = 0x2;
int ntfs_check_if_mounted(const char *file, unsigned long *mnt_flags);

#endif
