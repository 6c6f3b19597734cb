// MFT records taken apart without a mounted volume: what the merged tree needs of each record
// (its names with their parents, sizes, flags, times) and the attribute records of its streams,
// for records found by a disk scan and for deleted records alike.
#ifndef KORVEL_TREE_SALVAGE_RECORD_H
#define KORVEL_TREE_SALVAGE_RECORD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ntfs/mft.h"
#include "ntfs/types.h"

struct salvage_name {
	MFT_REF parent;
	uint8_t name_space;  // NAMESPACE_* of dir.h
	std::u16string name;
};

// One record as parsed; the fields a record lacks keep their zero values.
struct salvage_record {
	uint64_t mft_no = 0;
	uint16_t seq = 0;
	bool in_use = false;
	bool directory = false;
	MFT_REF base = 0;  // 0 in a base record
	uint64_t lsn = 0;
	uint32_t file_attributes = 0;  // from $STANDARD_INFORMATION
	int64_t creation_time = 0, mtime = 0, mft_change_time = 0, atime = 0;  // NTFS times
	int64_t data_size = 0;       // unnamed $DATA, from its first extent (or its value)
	int64_t allocated_size = 0;
	bool data_found = false;     // this record holds the unnamed $DATA's first extent
	bool data_resident = false;
	bool attr_list = false;
	bool named_streams = false;
	std::vector<salvage_name> names;
};

// Parses the record m of size bytes, already through its update sequence fixup. The record must
// pass the library's header check; attributes are walked with the library's attribute search,
// and a walk that meets a corrupt attribute keeps what came before it. false when the header
// fails or the record carries no number (records before version 3.1 do not) and rec_no_hint is
// not given (pass UINT64_MAX when unknown).
bool salvage_record_parse(const MFT_RECORD *m, uint32_t size, uint64_t rec_no_hint,
                          salvage_record *out);

// Copies the record at raw (size bytes, as on disk) and applies its update sequence; false when
// the copy is not a sound record (magic, fixup, header). The fixed-up bytes go to out.
bool salvage_record_fixup(const uint8_t *raw, uint32_t size, std::vector<uint8_t> *out);

// Caps the record's bytes_allocated at the size of the buffer it lies in. A bare record's
// attribute walks are bounded by that field alone, and damage may raise it past the buffer.
void salvage_record_bound(MFT_RECORD *m, size_t size);

// The preferred name of a record for paths: a Win32 or POSIX name before a DOS one. NULL when
// it has none.
const salvage_name *salvage_record_main_name(const salvage_record &r);

// The path of record rec from the records given, by their parents' references, as UTF-8
// ("/a/b"); a parent missing, of another sequence number, or a loop ends the walk there, and the
// path then begins with "[record N]" for the last parent reached. Loops and depth are bounded.
std::string salvage_record_path(const std::map<uint64_t, salvage_record> &records, uint64_t rec);

std::string salvage_utf16_to_utf8(const std::u16string &s);

#endif
