// MFT records: the record header, MFT references, and reading records through $MFT.
#ifndef NTFS_MFT_H
#define NTFS_MFT_H

#include <cstddef>
#include <cstdint>

#include "ntfs/layout.h"
#include "ntfs/types.h"

struct ntfs_volume;
struct ATTR_RECORD;

// MFT_RECORD flags.
constexpr uint16_t MFT_REC_IN_USE = 0x0001;
constexpr uint16_t MFT_REC_DIRECTORY = 0x0002;

// A reference's record number is its low 48 bits, its sequence number the high 16.
constexpr uint64_t MFT_REF_MASK = 0x0000FFFFFFFFFFFFULL;
constexpr uint64_t MREF(MFT_REF mref) { return mref & MFT_REF_MASK; }
constexpr uint16_t MSEQNO(MFT_REF mref) { return static_cast<uint16_t>(mref >> 48); }
constexpr MFT_REF MK_MREF(uint64_t m, uint16_t seq)
{
	return (static_cast<uint64_t>(seq) << 48) | (m & MFT_REF_MASK);
}

// Record numbers of the system files.
constexpr uint64_t FILE_MFT = 0;
constexpr uint64_t FILE_MFTMirr = 1;
constexpr uint64_t FILE_LogFile = 2;
constexpr uint64_t FILE_Volume = 3;
constexpr uint64_t FILE_AttrDef = 4;
constexpr uint64_t FILE_root = 5;
constexpr uint64_t FILE_Bitmap = 6;
constexpr uint64_t FILE_Boot = 7;
constexpr uint64_t FILE_BadClus = 8;
constexpr uint64_t FILE_Secure = 9;
constexpr uint64_t FILE_UpCase = 10;
constexpr uint64_t FILE_Extend = 11;
constexpr uint64_t FILE_first_user = 16;

// Header of every MFT record; the first eight bytes are the NTFS_RECORD header.
struct __attribute__((packed)) MFT_RECORD {
	uint32_t magic;
	uint16_t usa_ofs;    // 0x30 from version 3.1 on, 0x2A before
	uint16_t usa_count;
	uint64_t lsn;
	uint16_t sequence_number;
	uint16_t link_count;
	uint16_t attrs_offset;
	uint16_t flags;
	uint32_t bytes_in_use;
	uint32_t bytes_allocated;
	MFT_REF base_mft_record;  // 0 in a base record
	uint16_t next_attr_instance;
	uint16_t reserved;            // version 3.1 and later
	uint32_t mft_record_number;   // version 3.1 and later
};
static_assert(sizeof(MFT_RECORD) == 0x30);
static_assert(offsetof(MFT_RECORD, usa_ofs) == 0x04);
static_assert(offsetof(MFT_RECORD, usa_count) == 0x06);
static_assert(offsetof(MFT_RECORD, lsn) == 0x08);
static_assert(offsetof(MFT_RECORD, sequence_number) == 0x10);
static_assert(offsetof(MFT_RECORD, link_count) == 0x12);
static_assert(offsetof(MFT_RECORD, attrs_offset) == 0x14);
static_assert(offsetof(MFT_RECORD, flags) == 0x16);
static_assert(offsetof(MFT_RECORD, bytes_in_use) == 0x18);
static_assert(offsetof(MFT_RECORD, bytes_allocated) == 0x1C);
static_assert(offsetof(MFT_RECORD, base_mft_record) == 0x20);
static_assert(offsetof(MFT_RECORD, next_attr_instance) == 0x28);
static_assert(offsetof(MFT_RECORD, reserved) == 0x2A);
static_assert(offsetof(MFT_RECORD, mft_record_number) == 0x2C);

// Reads count consecutive records from the record number of mref into b (count x mft_record_size
// bytes) with their update sequence removed. 0, or -1 with errno (EINVAL, ESPIPE past the
// initialized size of $MFT, EIO, or the read's own).
int ntfs_mft_records_read(const ntfs_volume *vol, MFT_REF mref, int64_t count, MFT_RECORD *b);
// Reads and validates one record into *mrec, allocating it (caller frees) when *mrec is NULL;
// *attr, when attr is given, receives the first attribute record. 0, or -1 with errno; an
// allocated buffer is freed on failure, a caller's buffer is left to the caller.
int ntfs_file_record_read(const ntfs_volume *vol, MFT_REF mref, MFT_RECORD **mrec,
                          ATTR_RECORD **attr);

// The header checks ntfs_file_record_read applies, for a record of size bytes read some other
// way (already through its update sequence fixup); a sequence number of 0 in mref matches any.
bool ntfs_mft_record_check(const MFT_RECORD *m, MFT_REF mref, uint32_t size);

#endif
