// Journal ($LogFile) and hibernation checks of read-write mounts.
#ifndef NTFS_LOGFILE_H
#define NTFS_LOGFILE_H

#include <cstddef>
#include <cstdint>

struct ntfs_volume;
struct ntfs_attr;
struct ntfs_inode;

// Header of the two restart pages at the start of the journal (at 0 and at system_page_size).
struct __attribute__((packed)) RESTART_PAGE_HEADER {
	uint32_t magic;  // "RSTR", "CHKD" (modified by chkdsk), "RCRD" or 0xFFFFFFFF (never written)
	uint16_t usa_ofs;
	uint16_t usa_count;  // system_page_size / 512 + 1; a "CHKD" page may have 0 (unprotected)
	int64_t chkdsk_lsn;  // 0 unless "CHKD"
	uint32_t system_page_size;
	uint32_t log_page_size;
	uint16_t restart_area_offset;
	int16_t minor_ver;
	int16_t major_ver;
};
static_assert(sizeof(RESTART_PAGE_HEADER) == 0x1E);
static_assert(offsetof(RESTART_PAGE_HEADER, chkdsk_lsn) == 0x08);
static_assert(offsetof(RESTART_PAGE_HEADER, system_page_size) == 0x10);
static_assert(offsetof(RESTART_PAGE_HEADER, restart_area_offset) == 0x18);
static_assert(offsetof(RESTART_PAGE_HEADER, major_ver) == 0x1C);

// 0xFFFF as a client index: no client.
constexpr uint16_t LOGFILE_NO_CLIENT = 0xFFFF;
constexpr uint16_t RESTART_AREA_CLEAN = 0x0002;

// The restart area, at restart_area_offset in a restart page.
struct __attribute__((packed)) RESTART_AREA {
	int64_t current_lsn;
	uint16_t log_clients;
	uint16_t client_free_list;
	uint16_t client_in_use_list;
	uint16_t flags;
	uint32_t seq_number_bits;
	uint16_t restart_area_length;
	uint16_t client_array_offset;  // from the start of the restart area
	int64_t file_size;
	uint32_t last_lsn_data_length;
	uint16_t log_record_header_length;
	uint16_t log_page_data_offset;
};
static_assert(sizeof(RESTART_AREA) == 0x28);
static_assert(offsetof(RESTART_AREA, log_clients) == 0x08);
static_assert(offsetof(RESTART_AREA, flags) == 0x0E);
static_assert(offsetof(RESTART_AREA, seq_number_bits) == 0x10);
static_assert(offsetof(RESTART_AREA, restart_area_length) == 0x14);
static_assert(offsetof(RESTART_AREA, client_array_offset) == 0x16);
static_assert(offsetof(RESTART_AREA, file_size) == 0x18);
static_assert(offsetof(RESTART_AREA, log_record_header_length) == 0x24);
static_assert(offsetof(RESTART_AREA, log_page_data_offset) == 0x26);

// One record of the client array; only the list links are read.
struct __attribute__((packed)) LOG_CLIENT_RECORD {
	int64_t oldest_lsn;
	int64_t client_restart_lsn;
	uint16_t prev_client;
	uint16_t next_client;
	uint8_t rest[0xA0 - 0x14];
};
static_assert(sizeof(LOG_CLIENT_RECORD) == 0xA0);
static_assert(offsetof(LOG_CLIENT_RECORD, prev_client) == 0x10);
static_assert(offsetof(LOG_CLIENT_RECORD, next_client) == 0x12);

// 0 when the journal may be written to; -1 with EIO or EOPNOTSUPP.
int ntfs_volume_check_logfile(ntfs_volume *vol);
// 1 when the journal is consistent or empty, else 0. *rp, when rp is given, receives a heap copy
// of the chosen restart page (caller frees); it is not set for an empty journal.
int ntfs_check_logfile(ntfs_attr *log_na, RESTART_PAGE_HEADER **rp);
// 1 when the journal is empty or rp records a clean shutdown, else 0.
int ntfs_is_logfile_clean(ntfs_attr *log_na, RESTART_PAGE_HEADER *rp);
// 0 when no hibernated system is found; -1 with errno (EPERM: hibernated).
int ntfs_volume_check_hiberfile(ntfs_volume *vol);
// The open inode of "hiberfil.sys" in the root directory, or NULL with errno (ENOENT: none).
ntfs_inode *ntfs_hiberfile_open(ntfs_volume *vol);

#endif
