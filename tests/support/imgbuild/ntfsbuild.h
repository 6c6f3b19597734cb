// NTFS image builder for tests and benchmarks: a test describes a volume (geometry, system-file
// variants, files and their streams) in a few lines, build_volume() writes it to an image file
// and returns a manifest of what was written plus the byte positions of its records, attributes
// and clusters for corruption tests. Written from the on-disk format alone; it shares no parsing
// or encoding code with libmerrow, so a bug in one cannot hide a bug in the other.
// Output depends on the description only: times (2020-01-01 unless given), serial number and
// sequence numbers.
//
//   ntfsbuild::Volume v;                       // 64 MiB, 512-byte sectors, 4 KiB clusters
//   ntfsbuild::File f;
//   f.path = "/a.bin";
//   ntfsbuild::Stream s;
//   s.size = 1 << 20;
//   s.gen = ntfsbuild::fill_generator(ntfsbuild::Fill::Mixed);
//   s.compressed = true;
//   f.streams.push_back(s);
//   v.files.push_back(f);
//   ntfsbuild::Built b = ntfsbuild::build_volume(v, "a.img");
//   b.manifest[0].md5;                                   // what a reader must return
//   ntfsbuild::tear_sector(b.image, b.record_offset(b.file("/a.bin").record), 1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ntfsbuild {

// --- on-disk constants the builder writes -------------------------------------------------

constexpr uint32_t AT_STANDARD_INFORMATION = 0x10, AT_ATTRIBUTE_LIST = 0x20, AT_FILE_NAME = 0x30,
		   AT_OBJECT_ID = 0x40, AT_SECURITY_DESCRIPTOR = 0x50, AT_VOLUME_NAME = 0x60,
		   AT_VOLUME_INFORMATION = 0x70, AT_DATA = 0x80, AT_INDEX_ROOT = 0x90,
		   AT_INDEX_ALLOCATION = 0xA0, AT_BITMAP = 0xB0, AT_END = 0xFFFFFFFF;

constexpr uint16_t VOLUME_IS_DIRTY = 0x0001;

enum class Namespace : uint8_t { Posix = 0, Win32 = 1, Dos = 2, Win32AndDos = 3 };

// NT times: 100 ns units since 1601-01-01 UTC. Every time the builder writes is this one unless
// the description gives another.
constexpr uint64_t DEFAULT_TIME = 132223104000000000ULL;  // 2020-01-01T00:00:00Z

// The four times of $STANDARD_INFORMATION and of a $FILE_NAME, in their on-disk order.
struct Times {
	uint64_t crtime = DEFAULT_TIME;
	uint64_t mtime = DEFAULT_TIME;
	uint64_t ctime = DEFAULT_TIME;  // MFT record change
	uint64_t atime = DEFAULT_TIME;
	bool operator==(const Times &) const = default;
};

// ISO 8601 UTC, "YYYY-MM-DDTHH:MM:SS" with up to 7 fraction digits and an optional "Z", to NT
// time; throws std::runtime_error naming the text when it is not one or lies before 1601.
uint64_t parse_time(const std::string &iso);
// NT time as "YYYY-MM-DDTHH:MM:SS.fffffffZ" (the fraction always 7 digits).
std::string format_time(uint64_t nt);

// --- description ---------------------------------------------------------------------------

struct Geometry {
	uint32_t sector_size = 512;        // 512, 1024, 2048 or 4096
	uint32_t cluster_size = 4096;      // sector_size up to 65536
	uint32_t mft_record_size = 1024;   // 1024 or 4096
	uint32_t index_block_size = 4096;  // below cluster_size: index VCNs count in sectors
	uint64_t volume_size = 64u << 20;  // bytes, including the backup boot sector in the last sector
};

// One run of an explicit placement: `lcn` -1 is a hole.
struct Run {
	int64_t lcn;
	uint64_t length;  // clusters
	bool operator==(const Run &) const = default;
};

// Content of a stream: bytes in memory, or a generator for large streams (called with offsets in
// increasing order, never past `size`).
using Generator = std::function<void(uint64_t offset, uint8_t *out, size_t len)>;

enum class Residency { Auto, Resident, NonResident };

struct Stream {
	std::string name;           // UTF-8; empty for the unnamed $DATA
	std::vector<uint8_t> data;  // contents when `gen` is empty
	uint64_t size = 0;          // used with `gen`; otherwise data.size()
	Generator gen;
	// Auto: resident when the value is at most a quarter of the MFT record size.
	Residency residency = Residency::Auto;
	// LZNT1 in units of 2^compression_unit clusters; the unit must be a multiple of 4096 bytes.
	// The manifest holds the decoded bytes also for a named stream, which readers that decode
	// only the unnamed $DATA return as stored.
	bool compressed = false;
	// Of compressed streams, and the field a sparse stream carries: 4 as Windows writes it, or 0
	// as other formatters do (both shapes have the 72-byte header with the compressed size).
	uint8_t compression_unit = 4;
	// Non-compressed streams: all-zero compression units become holes and the others are
	// allocated whole (unit 0: cluster by cluster).
	bool sparse = false;
	std::optional<uint64_t> initialized_size;  // up to size; below it the tail is junk (0xEE)
	// fragments and backward shape streams that are neither compressed nor sparse; runs shapes
	// uncompressed ones.
	uint32_t fragments = 1;          // split the allocation into this many runs with gaps
	bool backward = false;           // fragments at descending LCNs (negative deltas); fragments > 1
	// Explicit placement (overrides fragments/sparse); must cover the stream; the content under
	// a hole is not written and the manifest counts it as zeros.
	std::vector<Run> runs;
	// Split the mapping pairs over exactly this many attribute records (extents), splitting long
	// runs when there are fewer runs; more records only when one's mapping pairs would not fit.
	// More than one forces an $ATTRIBUTE_LIST, and the later extents (lowest VCN > 0) go to
	// extent records.
	uint32_t extents = 1;
};

// Why the builder cannot honour a stream's options together (such as a resident compressed
// stream, fragments of a sparse one, an initialized size above the size); empty when it can.
// build_volume refuses such a stream with this reason.
std::string stream_problem(const Stream &s);

struct File {
	std::string path;  // "/dir/name", UTF-8; parent directories must come first
	bool directory = false;
	Namespace ns = Namespace::Win32AndDos;  // of the name; POSIX names may differ only in case
	std::string dos_name;  // when set: the name is Win32 and this is its separate DOS name
	std::vector<Stream> streams;  // at most one unnamed; a file without one gets an empty $DATA
	bool encrypted = false;  // the encrypted bits on the file and its unnamed $DATA (no $EFS)
	bool hidden_system = false;
	// Attribute list: `attr_list` forces one even when everything fits; `attr_list_nonresident`
	// stores it in clusters.
	bool attr_list = false;
	bool attr_list_nonresident = false;
	// Directories: at most this many entries per index node (0: as many as fit), to get
	// multi-level trees with few files.
	uint32_t index_node_entries = 0;
	// More names of the same record: full paths in directories described before this file, each
	// a second $FILE_NAME (with the namespace of the file's own name) and an index entry there.
	std::vector<std::string> links;
	Times times;                    // $STANDARD_INFORMATION, and every $FILE_NAME unless fn_times
	std::optional<Times> fn_times;  // the $FILE_NAME copies (and their index keys) when they differ
	// Built whole, then deleted as the file system does: in-use flag cleared, sequence number
	// raised, no index entry, its $MFT bitmap bits and its clusters' $Bitmap bits cleared; the
	// records keep their attributes. Its streams stay in the manifest, marked deleted.
	bool deleted = false;
	// The unnamed $DATA takes the clusters of the deleted file `reuse_clusters` (a path described
	// before) first, in that file's VCN order: all of them, or the first `reuse_count` when not 0;
	// the rest is allocated as usual. Only for streams the builder places itself (not compressed,
	// sparse, fragmented or with explicit runs).
	std::string reuse_clusters;
	uint64_t reuse_count = 0;
	// Test only. `raw_name`: the on-disk name (index key and $FILE_NAME) as UTF-16 code units
	// written as given, so names no path can spell or Windows cannot hold; `path` stays the
	// file's handle in the description and the manifest. `orphan_parent`: the $FILE_NAME names
	// this record as parent (sequence number as that record has it) and no directory lists the
	// file; meant for a record that is not a directory or not in use.
	std::optional<std::u16string> raw_name;
	std::optional<uint64_t> orphan_parent;
};

enum class LogFileKind { Clean, Dirty, Empty, BadVersion, TornSector, TooSmall };
enum class HiberKind { None, Zero, Hibr, Other };

struct Volume {
	Geometry geom;
	uint64_t serial = 0x1C0FFEE5EED5A11DULL;
	uint64_t hidden_sectors = 0;  // set by build_disk()
	uint8_t major_ver = 3, minor_ver = 1;
	uint16_t vol_flags = 0;  // VOLUME_IS_DIRTY and the rest
	std::optional<std::string> label = std::string("KORVELTEST");  // nullopt: no $VOLUME_NAME
	// $MFT: its $DATA in this many runs (one fragment is one run; extents above fragments add
	// runs, one per record at least) and attribute records (extents > 1 adds an attribute list;
	// its extent records are numbers 16..23).
	uint32_t mft_fragments = 1;
	uint32_t mft_extents = 1;
	uint32_t mft_spare_records = 16;  // free, formatted records after the last one used
	LogFileKind logfile = LogFileKind::Clean;
	uint64_t logfile_size = 0;  // 0: 256 KiB, at least 2 restart pages plus 2 log pages
	std::vector<uint16_t> upcase;  // empty: the builder's 65536-entry table; else written as given
	HiberKind hiberfil = HiberKind::None;  // adds /hiberfil.sys (64 KiB) with this header
	std::vector<File> files;
};

// --- result ----------------------------------------------------------------------------------

struct ManifestEntry {
	std::string path;    // "/dir/name"
	uint64_t record;     // base MFT record number
	std::string stream;  // "" for the unnamed $DATA
	uint64_t size;
	std::string md5;     // lower-case hex of the bytes a reader must return
	bool deleted = false;  // of a deleted file: the bytes as written, before any reuse
};

// What a described record is beyond its streams: every path, its state and times, and which of
// its clusters a later file took over.
struct RecordEntry {
	uint64_t record;
	std::vector<std::string> paths;  // the file's own path first, then its links
	bool deleted = false;
	bool orphan = false;
	Times times, fn_times;
	std::optional<std::u16string> raw_name;
	std::vector<Run> reused;  // clusters of this deleted file now holding `reused_by`'s data
	uint64_t reused_by = 0;
};

struct AttrLocation {
	uint64_t record;       // MFT record that holds the attribute record
	uint32_t type;
	std::string name;      // UTF-8
	int64_t lowest_vcn;
	uint64_t offset;       // byte offset of the attribute record header in the image
	uint32_t length;
};

struct FileLocation {
	uint64_t record;
	uint16_t seq;
	std::vector<uint64_t> extent_records;
	std::map<std::string, std::vector<Run>> runs;  // stream name -> runs of its non-resident $DATA
	std::vector<Run> index_runs;  // directories: runs of $INDEX_ALLOCATION "$I30" (empty: root only)
};

struct Built {
	std::string image;         // path of the image file
	uint64_t volume_offset;    // byte offset of the volume in the image (0 unless a disk)
	Geometry geom;
	int64_t nr_clusters;
	int64_t mft_lcn, mftmirr_lcn;
	uint32_t mftmirr_records;
	std::vector<Run> mft_runs;
	uint64_t mft_records;      // records in $MFT's $DATA
	std::vector<ManifestEntry> manifest;  // a row per stream and path (links repeat the streams)
	std::vector<RecordEntry> records;     // described files in description order
	std::map<std::string, FileLocation> files;  // by path, system files ("/$MFT") included
	std::vector<AttrLocation> attrs;

	// Byte offset in the image of MFT record `rec` (in $MFT, or in $MFTMirr when mirror).
	uint64_t record_offset(uint64_t rec, bool mirror = false) const;
	// Byte offset of cluster `lcn`.
	uint64_t cluster_offset(int64_t lcn) const { return volume_offset + (uint64_t)lcn * geom.cluster_size; }
	// First attribute record of `type` and name (UTF-8) in file `path`; throws when there is none.
	const AttrLocation &attr(const std::string &path, uint32_t type, const std::string &name = "") const;
	const FileLocation &file(const std::string &path) const;
	// Manifest as text: one line per stream, tab-separated: path, record, stream, size, md5.
	// A volume that uses links, times, deletion, cluster reuse, raw names or orphans also gets
	// rows starting with '#' (see manifest_text in build.cpp); others give only stream lines.
	std::string manifest_text() const;
};

// Builds the volume into `image` (created or truncated; a sparse file of geom.volume_size bytes).
// Files get records from 24 on, in description order; extent records follow them. Throws
// std::runtime_error with a reason on an impossible description (geometry, no space, duplicate
// names, a missing parent, ...); the image is then incomplete.
Built build_volume(const Volume &vol, const std::string &image);

// How build_disk describes its volumes:
//   Mbr       one primary partition (type 0x07) per volume, 1 to 4 volumes;
//   Extended  the first volume primary, the others logical partitions in one extended partition
//             (type 0x0F, in the second slot) as a chain of EBRs, each 1 MiB before its volume:
//             entry 1 the volume (relative to that EBR), entry 2 the next EBR (relative to the
//             extended partition's start); up to 64 volumes, numbered 1, 5, 6, ... by readers;
//   Gpt       a protective MBR, the primary header at LBA 1 with 128 entries of 128 bytes from
//             LBA 2, "Microsoft basic data" entries in volume order, and the backup entries and
//             header in the last MiB of the disk; up to 128 volumes.
enum class DiskTable { Mbr, Extended, Gpt };

// Where build_disk put the structures of its table, for tests that damage them: byte offsets
// in the image of each EBR (Extended, in chain order) and of the GPT headers and entry arrays.
struct DiskLayout {
	uint64_t size = 0;  // of the image
	std::vector<uint64_t> ebrs;
	uint64_t gpt_header = 0, gpt_entries = 0, gpt_backup_header = 0, gpt_backup_entries = 0;
};

// A whole disk: each volume starts at a multiple of 1 MiB, in the given table. All volumes share
// the disk's sector size (the first volume's), which every LBA counts in. The Built of each
// volume carries its volume_offset; `layout`, when given, receives the table's places.
std::vector<Built> build_disk(const std::vector<Volume> &vols, const std::string &image,
			      DiskTable table = DiskTable::Mbr, DiskLayout *layout = nullptr);
// CRC-32 (IEEE 802.3, reflected, as GPT uses it).
uint32_t crc32(const uint8_t *data, size_t len);

// --- raw access after building ---------------------------------------------------------------

// Writes `bytes` at byte `offset` of the image file.
void patch(const std::string &image, uint64_t offset, const std::vector<uint8_t> &bytes);
// Writes the low `width` bytes (1..8) of `value`, little-endian.
void patch_le(const std::string &image, uint64_t offset, uint64_t value, unsigned width);
std::vector<uint8_t> read_bytes(const std::string &image, uint64_t offset, size_t len);
// Tears 512-byte unit `unit` of the multi-sector protected structure at `offset` (record, index
// block or restart page): its last two bytes no longer match the update sequence number.
void tear_sector(const std::string &image, uint64_t offset, unsigned unit);
// Makes the mirror copy of record `rec` differ from $MFT: by default in a byte that readers
// compare (the log sequence number, inside bytes_in_use); with `beyond_in_use` in the first
// byte past bytes_in_use that no update sequence word covers, which a mirror check must ignore.
void break_mirror(const Built &b, uint64_t rec, bool beyond_in_use = false);

// --- content generators ------------------------------------------------------------------------

// Deterministic contents for large streams, a function of (kind, seed, offset) only:
//   Zero    all zero;
//   Random  incompressible bytes;
//   Text    compressible word salad;
//   Mixed   64 KiB blocks in turn zero, text, random, text (a compressed file then holds sparse,
//           compressed and stored units).
enum class Fill { Zero, Random, Text, Mixed };
Generator fill_generator(Fill kind, uint64_t seed = 1);
// The first `len` bytes of a generator, for small streams.
std::vector<uint8_t> generate(const Generator &g, size_t len);

// --- encoders, exposed for unit tests of readers ----------------------------------------------

// Mapping pairs of `runs` (holes lcn -1), starting the LCN deltas from 0, with the terminating 0.
std::vector<uint8_t> encode_mapping_pairs(const std::vector<Run> &runs);
// The builder's upcase table (65536 entries).
std::vector<uint16_t> default_upcase();
std::u16string utf8_to_utf16(const std::string &s);
std::string md5_hex(const uint8_t *data, size_t len);

}  // namespace ntfsbuild
