// The salvage device: a device over another one that serves chosen sectors from memory (a backup
// boot sector, mirror copies of damaged records) and reads a failing disk without giving up on
// it: a failed read is retried once, then read sector by sector; what stays unreadable is served
// as zeros and remembered as a range. Ranges of a skip map are never read. It never writes.
#ifndef KORVEL_TREE_SALVAGE_DEVICE_H
#define KORVEL_TREE_SALVAGE_DEVICE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ntfs/device.h"

// A byte range of the device.
struct salvage_range {
	int64_t offset;
	int64_t length;
	bool operator==(const salvage_range &) const = default;
};

// Attempts a sector can get in one run: the read it was part of, its retry, its own single-sector
// read, and the second pass. A sector found unreadable is not read again before the second pass.
constexpr int SALVAGE_MAX_ATTEMPTS = 4;

struct salvage_read_stats {
	int64_t failed_reads = 0;       // device reads that failed (before any retry)
	int64_t retries = 0;            // whole-range retries
	int64_t sector_reads = 0;       // single-sector reads after a failed retry
	int64_t second_pass_reads = 0;  // sector reads of the second pass
	int64_t recovered_sectors = 0;  // unreadable sectors the second pass got back
	int64_t skipped_bytes = 0;      // bytes of skip-map ranges asked for and not read
	int max_attempts = 0;           // the most attempts any one sector got
};

class SalvageDevice {
public:
	// A closed device named as inner, over inner (closed, not owned, must outlive this).
	// sector_size is the unit of single-sector reads and of unreadable ranges.
	explicit SalvageDevice(ntfs_device *inner, uint32_t sector_size = 512);
	~SalvageDevice();
	SalvageDevice(const SalvageDevice &) = delete;
	SalvageDevice &operator=(const SalvageDevice &) = delete;

	ntfs_device *dev() const { return dev_; }
	ntfs_device *inner() const { return inner_; }
	uint32_t sector_size() const { return sector_size_; }
	void set_sector_size(uint32_t s) { sector_size_ = s >= 512 && !(s & (s - 1)) ? s : 512; }

	// Reads at offset serve bytes instead of what the device holds (a later overlay of the same
	// bytes wins). The device is not read there.
	void overlay(int64_t offset, std::vector<uint8_t> bytes);
	// Ranges never read: served as zeros and counted as unreadable (sorted and merged here).
	void set_skip(std::vector<salvage_range> ranges);

	// Every unreadable range so far (sector-aligned; skipped ones included), sorted and merged.
	std::vector<salvage_range> unreadable() const;
	// Unreadable or skipped ranges that reads touched since the last call, in the order met,
	// clipped to the bytes each read asked for: what a caller just got as zeros.
	std::vector<salvage_range> take_hits();
	// Reads every unreadable sector (not the skipped ones, nor one a pass read before) once
	// more; sectors that read now are served from memory from then on. The number got back.
	int64_t second_pass();
	// Bytes the skip map covers.
	int64_t skip_bytes() const;

	const salvage_read_stats &stats() const { return stats_; }

	// The operations table of the wrapper (exposed for tests of the table itself).
	static const ntfs_device_operations ops;
	// The transfers of the table: the library reads through seek and read.
	int64_t pread(void *buf, int64_t count, int64_t offset);
	int64_t seek(int64_t offset, int whence);
	int64_t read(void *buf, int64_t count);

private:
	int64_t read_device(uint8_t *buf, int64_t count, int64_t offset);
	int64_t read_sectors(uint8_t *buf, int64_t count, int64_t offset, int prior);
	void mark_bad(int64_t sector);
	void note_hit(int64_t offset, int64_t length);

	ntfs_device *inner_;
	ntfs_device *dev_;
	uint32_t sector_size_;
	int64_t pos_ = 0;
	std::map<int64_t, std::vector<uint8_t>> overlays_;  // by offset; never overlapping
	std::vector<salvage_range> skip_;                  // sorted, merged
	std::set<int64_t> bad_;                             // unreadable sector numbers
	std::map<int64_t, int> attempts_;                  // of sectors that failed at least once
	std::set<int64_t> passed_;                          // sectors the second pass read
	std::vector<salvage_range> hits_;
	salvage_read_stats stats_;
};

// Sorts ranges and merges those that overlap or touch; empty ranges go.
std::vector<salvage_range> salvage_ranges_merge(std::vector<salvage_range> ranges);

// The bad map: a text file, '#' starts a comment line, every other line is "OFFSET LENGTH" in
// bytes (0x-prefixed hexadecimal or decimal). Written sorted and merged, in hexadecimal.
// Write: 0, or -1 with errno. Read: the ranges sorted and merged; false with *error set on a file
// that cannot be read or a line that is not two valid numbers.
int salvage_map_write(const std::string &path, const std::vector<salvage_range> &ranges);
bool salvage_map_read(const std::string &path, std::vector<salvage_range> *ranges,
                      std::string *error);

#endif
