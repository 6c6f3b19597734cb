// korvel-tree's merged tree: every name of every record, from the directory indexes and from
// the records' own $FILE_NAME attributes, merged into one tree with the disagreements marked
// and the records reachable from no directory under a synthetic [orphans] folder.
//
// Two seams for the salvage work:
//  (a) Records reach the tree only through tree_feed(), as tree_parsed_record values (record
//      number, in use, base reference, sequence number, every $FILE_NAME with its parent and
//      namespace, sizes, flags, times), each record once. The MFT pass is one source; records
//      found by scanning the disk, or deleted ones, can be fed the same way before
//      tree_read_indexes() and tree_merge().
//  (b) Every data read of the copy goes through tree_read() (copy.h): device, record,
//      attribute, range. Reads with retries or bad-sector maps go under it.
#ifndef KORVEL_TREE_TREE_H
#define KORVEL_TREE_TREE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntfs/types.h"

struct ntfs_volume;

// One $FILE_NAME of a parsed record.
struct tree_parsed_name {
	uint64_t parent;      // record number
	uint16_t parent_seq;  // 0: not known
	uint8_t ns;           // NAMESPACE_*
	std::vector<ntfschar> name;
};

// What the tree takes of one MFT record (or one found elsewhere).
struct tree_parsed_record {
	uint64_t record = 0;
	bool in_use = false;
	bool unreadable = false;  // its bytes could not be had or failed their checks
	bool directory = false;
	bool extent = false;  // an extent record of the base record `base`
	uint64_t base = 0;
	uint16_t seq = 0;
	std::vector<tree_parsed_name> names;
	bool has_std_info = false;
	int64_t creation = 0, modification = 0, access = 0;  // $STANDARD_INFORMATION
	uint32_t file_attributes = 0;
	bool has_data = false;  // an unnamed $DATA record (its first extent) was seen
	bool data_resident = false;
	int64_t data_size = 0, allocated_size = 0, initialized_size = 0;
	uint16_t data_flags = 0;   // ATTR_FLAG_COMPRESSED, _SPARSE, _ENCRYPTED
	int64_t first_lcn = -1;    // first cluster of a non-resident unnamed $DATA
	bool single_run = false;   // that $DATA is one run covering all of it
	bool attr_list = false;
	bool named_streams = false;
};

// Entry flags.
constexpr uint8_t TE_IN_INDEX = 0x01;     // the parent's index holds the name
constexpr uint8_t TE_IN_RECORD = 0x02;    // the record's own $FILE_NAME names it
constexpr uint8_t TE_DISAGREE = 0x04;     // one source lacks it, or the references differ
constexpr uint8_t TE_RENAMED = 0x08;      // the host name carries a numbered suffix
constexpr uint8_t TE_SYSTEM = 0x10;       // a system file of the root
constexpr uint8_t TE_STALE_SEQ = 0x20;    // the index's sequence number is not the record's

// Record numbers held by the tree: 32 bits (an MFT of 2^32 records would be 4 TiB of
// records); a larger number from the volume stands as TREE_NO_RECORD.
typedef uint32_t tree_recno;
constexpr tree_recno TREE_NO_RECORD = UINT32_MAX;

// One name in a directory.
struct tree_entry {
	tree_recno parent;
	tree_recno record;
	uint32_t name_off;  // into tree::names
	uint8_t name_len;
	uint8_t ns;
	uint8_t flags;
	uint8_t pad;
	uint16_t suffix;  // numbered suffix of the host name (0: none)
};

// Record bits.
constexpr uint16_t TR_IN_USE = 0x0001;
constexpr uint16_t TR_DIR = 0x0002;
constexpr uint16_t TR_UNREADABLE = 0x0004;
constexpr uint16_t TR_ATTR_LIST = 0x0008;
constexpr uint16_t TR_NAMED_STREAMS = 0x0010;
constexpr uint16_t TR_SINGLE_RUN = 0x0020;
constexpr uint16_t TR_RESIDENT = 0x0040;
constexpr uint16_t TR_INDEX_DAMAGED = 0x0080;  // its index walk left something out
constexpr uint16_t TR_INDEX_WALKED = 0x0100;
constexpr uint16_t TR_REACHED = 0x0200;
constexpr uint16_t TR_VIRTUAL = 0x0400;  // [orphans] and its groups
constexpr uint16_t TR_EXTENT = 0x0800;
constexpr uint16_t TR_DOS_ONLY = 0x1000;  // its only names are DOS names

constexpr uint16_t TR_COMPRESSED = 0x2000;  // the unnamed $DATA's flags
constexpr uint16_t TR_SPARSE = 0x4000;
constexpr uint16_t TR_ENCRYPTED = 0x8000;

// What the tree keeps of a record: 48 bytes, as a volume holds millions. Allocated size,
// first cluster, initialized size and the name count take 32 bits or less on nearly every
// record; a record whose values do not fit (or with more than one name) keeps them in
// tree::wide instead, marked by alloc == TREE_WIDE. Read them through tree_record_of().
constexpr uint32_t TREE_WIDE = UINT32_MAX;
constexpr uint32_t TREE_NO_LCN = UINT32_MAX;

struct tree_record {
	int64_t data_size;
	int64_t creation, modification, access;
	uint32_t alloc;  // allocated size: bytes if resident, else clusters; or TREE_WIDE
	uint32_t lcn;    // first cluster, TREE_NO_LCN for none
	uint32_t file_attributes;
	uint16_t bits;
	uint16_t seq;
};

struct tree_record_wide {
	int64_t allocated_size;
	int64_t initialized_size;
	int64_t first_lcn;
	uint8_t names;
};

// A record of nothing: no data, no cluster.
constexpr tree_record TREE_EMPTY_RECORD{0, 0, 0, 0, 0, TREE_NO_LCN, 0, 0, 0};

// A record with every value unpacked.
struct tree_record_full {
	int64_t data_size;
	int64_t allocated_size;
	int64_t initialized_size;
	int64_t creation, modification, access;
	int64_t first_lcn;  // -1: none
	uint32_t file_attributes;
	uint16_t bits;
	uint16_t seq;
	uint16_t data_flags;  // ATTR_FLAG_COMPRESSED, _SPARSE, _ENCRYPTED
	uint8_t names;  // names from the record itself (a DOS name beside its long name not counted)
};

struct tree_counts {
	uint64_t disagreements = 0;
	uint64_t orphans = 0;   // records placed under [orphans]
	uint64_t damaged_indexes = 0;
};

// The salvage roads under the two seams: data of records the library cannot open (found by a
// disk scan, deleted), and the file bytes a read got as zeros from sectors the disk could not
// read. Owned by the caller; the tree only calls it.
struct tree_salvage_hook {
	struct zeroed {
		int64_t start, end;  // file bytes [start, end)
		int64_t device;      // device offset of start, -1 when not known
	};
	virtual ~tree_salvage_hook() = default;
	// Whether the hook reads this record's data itself.
	virtual bool serves(uint64_t record) const = 0;
	virtual int64_t size(uint64_t record, const std::vector<ntfschar> &stream) = 0;
	virtual std::vector<std::vector<ntfschar>> streams(uint64_t record) = 0;
	virtual int64_t read(uint64_t record, const std::vector<ntfschar> &stream, int64_t pos,
	                     int64_t count, void *buf) = 0;
	// Before each data read: what reads of other things met is not this read's.
	virtual void read_starts() = 0;
	// After a read of [pos, pos + got): the parts of it that are zeros for unreadable sectors.
	// na is the library's open attribute of the read, if it went through one.
	virtual void unreadable(uint64_t record, const std::vector<ntfschar> &stream,
	                        const struct ntfs_attr *na, int64_t pos, int64_t got,
	                        std::vector<zeroed> *out) = 0;
	// A state the listing shows beside the entry ("recoverable", ...), or NULL.
	virtual const char *state(uint64_t record) const = 0;
	// Whether the copy writes this record's data (a deleted file may be listed only).
	virtual bool copied(uint64_t record) const = 0;
	// The last pass over every unreadable sector; true when any came back, so that the files
	// that met them are worth copying again.
	virtual bool second_pass() = 0;
};

struct tree {
	ntfs_volume *vol = nullptr;
	tree_salvage_hook *salvage = nullptr;
	uint64_t mft_records = 0;  // records of $MFT; virtual records follow
	uint64_t orphans_record = 0;  // the [orphans] folder, when any
	std::vector<tree_record> recs;
	std::unordered_map<uint32_t, tree_record_wide> wide;
	uint8_t cluster_bits = 0;
	std::vector<tree_entry> entries;  // sorted by parent, then collation order
	std::vector<ntfschar> names;
	// While the indexes are walked: the index names no record names so (merged by
	// tree_merge), and where each record's own names start in entries.
	std::vector<tree_entry> index_only;
	std::vector<uint32_t> rec_first;
	tree_counts counts;
	bool case_insensitive_host = false;
	size_t host_name_limit = 255;
};

// Starts a tree for the mounted volume: one empty record per MFT record.
void tree_init(tree &t, ntfs_volume *vol);
// Seam (a): takes one parsed record into the tree.
void tree_feed(tree &t, const tree_parsed_record &r);
// Parses one MFT record (update sequence already removed) into r. false when the record is
// not a valid in-use record (r.unreadable tells a damaged one from a free one).
bool tree_parse_record(ntfs_volume *vol, uint64_t number, uint8_t *buf, bool fixup_ok,
                       tree_parsed_record &r);
// Reads $MFT from start to end in large sequential reads and feeds every record. false when
// $MFT could not be read at all (errno).
bool tree_read_mft(tree &t);
// Walks the index of every directory record fed so far and takes its names.
void tree_read_indexes(tree &t);
// Merges the names: marks disagreements, places orphans, sorts every directory's names in
// collation order and gives each its host name's suffix.
void tree_merge(tree &t);

// Record rec unpacked (all zero, no cluster, for one past the table).
tree_record_full tree_record_of(const tree &t, uint64_t rec);
// Stores every value of f as record rec (within recs), its data flags among the bits.
void tree_record_store(tree &t, uint64_t rec, const tree_record_full &f);

// The entries [first, last) naming children of record dir.
void tree_children(const tree &t, uint64_t dir, size_t *first, size_t *last);
const ntfschar *tree_entry_name(const tree &t, const tree_entry &e);
// The host-safe name of the entry (escaped, with its numbered suffix).
std::string tree_host_name(const tree &t, const tree_entry &e);
// Salvage: a synthetic folder under parent (a record after every other), and an entry naming
// record under parent; both before tree_merge, which sorts them in.
uint64_t tree_add_virtual_dir(tree &t, uint64_t parent, const std::string &name);
void tree_add_entry(tree &t, uint64_t parent, uint64_t record, const std::vector<ntfschar> &name);

// Resolves a '/'-separated path (also '\' where the host splits there) through the merged
// tree, matching the volume's names (ignoring case unless the volume is case-sensitive) or the
// host names shown by the listing. The entry index, -1 for the root, -2 when not found.
int64_t tree_resolve(const tree &t, const std::string &path);

#endif
