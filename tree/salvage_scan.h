// The deep scan: MFT records found anywhere on the device by their signature, checked, grouped
// by the record number they carry, and their streams read through their own mapping pairs, for
// a volume whose $MFT cannot be read at all.
#ifndef KORVEL_TREE_SALVAGE_SCAN_H
#define KORVEL_TREE_SALVAGE_SCAN_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ntfs/device.h"
#include "ntfs/layout.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"
#include "salvage_record.h"

struct salvage_scanned {
	salvage_record rec;
	int64_t offset = 0;          // device offset of the copy kept
	std::vector<uint8_t> bytes;  // that copy, through its update sequence fixup
};

// The byte offset and length of n clusters of cs bytes from cluster c; false when they cannot be
// represented (a hostile run).
bool salvage_run_bytes(int64_t c, int64_t n, int64_t cs, int64_t *offset, int64_t *length);

struct salvage_scan_result {
	std::map<uint64_t, salvage_scanned> records;  // base and extent records, by record number
	std::vector<std::string> duplicates;  // one line per copy set aside for a newer one
	uint32_t record_size = 0;
	uint32_t cluster_size = 0;
	std::string cluster_size_how;  // how cluster_size was chosen, for the user
	int64_t signatures = 0;        // record signatures seen at the scan's alignment
	int64_t rejected = 0;          // of them, failing the update sequence or header checks
	int64_t unnumbered = 0;        // sound records without their own number (before 3.1)
};

// Scans the open device dev of dev_size bytes. boot: a sound boot sector copy, or NULL; it gives
// the record and cluster sizes, else they are inferred (cluster_size_how says how). 0, or -1 with
// errno when the device cannot be scanned at all; unreadable parts are whatever dev serves.
int salvage_scan(ntfs_device *dev, int64_t dev_size, const NTFS_BOOT_SECTOR *boot,
                 salvage_scan_result *out);

// The same over $MFT's own runs only, for a volume whose boot sector (given, sound) and $MFT's
// record 0 are sound but that the library does not mount (a damaged $MFTMirr, $LogFile,
// $Volume, $UpCase or $Bitmap): record 0 and its extents from the first records, then every
// run of its $DATA. 0, or -1 with errno (EIO when record 0's run list cannot be had).
int salvage_scan_mft(ntfs_device *dev, int64_t dev_size, const NTFS_BOOT_SECTOR *boot,
                     salvage_scan_result *out);

// One stream of a scanned (or any parsed) record, ready for reads.
struct salvage_stream {
	int64_t size = 0;
	int64_t initialized = 0;
	bool resident = false;
	bool compressed = false;
	bool encrypted = false;
	uint8_t compression_unit = 0;
	std::vector<uint8_t> value;       // resident value
	runlist_element *rl = nullptr;    // owned; the runs decoded (may stop early: then `broken`)
	bool broken = false;              // a part of the run list could not be decoded
	salvage_stream() = default;
	~salvage_stream();
	salvage_stream(const salvage_stream &) = delete;
	salvage_stream &operator=(const salvage_stream &) = delete;
	salvage_stream(salvage_stream &&o) noexcept;
	salvage_stream &operator=(salvage_stream &&o) noexcept;
};

// Streams of records read straight from the device through their own mapping pairs.
class SalvageStreams {
public:
	// dev open, records parsed (their fixed-up bytes alongside), cluster_size a power of two.
	SalvageStreams(ntfs_device *dev, const std::map<uint64_t, salvage_scanned> &records,
	               uint32_t cluster_size, int64_t dev_size);
	~SalvageStreams();
	SalvageStreams(const SalvageStreams &) = delete;
	SalvageStreams &operator=(const SalvageStreams &) = delete;

	// The $DATA named name (empty: unnamed) of base record rec, from its own record and its
	// extent records. false with errno (ENOENT: no such stream; EIO: corrupt).
	bool open(uint64_t rec, const std::u16string &name, salvage_stream *s) const;
	// Bytes of s at pos: the count asked for, cut at the stream's size; holes, bytes past the
	// initialized size and runs not decoded read as zeros (a broken run list: see unmapped()).
	// -1 with errno for bad arguments or a compression block that does not decode.
	int64_t pread(const salvage_stream &s, int64_t pos, int64_t count, void *buf) const;
	// The device ranges under the stream's bytes [pos, pos + count) (holes left out), in file
	// order: where to look when a read there met unreadable sectors.
	std::vector<std::pair<int64_t, int64_t>> device_ranges(const salvage_stream &s, int64_t pos,
	                                                       int64_t count) const;
	uint32_t cluster_size() const { return cluster_size_; }
	// Clusters of the device: a run past them names nothing there.
	int64_t nr_clusters() const { return geo_ ? geo_->nr_clusters : 0; }

private:
	int64_t read_clusters(const salvage_stream &s, VCN vcn, int64_t n, uint8_t *buf) const;

	ntfs_device *dev_;
	const std::map<uint64_t, salvage_scanned> &records_;
	std::multimap<uint64_t, uint64_t> extents_;  // base record -> extent records
	uint32_t cluster_size_;
	ntfs_volume *geo_;  // the cluster geometry the mapping pairs decoder needs
};

#endif
