// The salvage roads hooked into korvel-tree: records found by the deep scan and deleted records
// fed to the merged tree (a top-level [deleted] folder for the latter), their data read through
// their own runs, and the unreadable sectors of every read mapped back to file bytes.
#ifndef KORVEL_TREE_SALVAGE_TREE_H
#define KORVEL_TREE_SALVAGE_TREE_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "salvage_deleted.h"
#include "salvage_device.h"
#include "salvage_scan.h"
#include "tree.h"

// A volume record for a tree without $MFT: the geometry the scan found, the default upcase
// table, reads through dev. NULL when out of memory. Free with salvage_scan_volume_free (the
// device is not touched).
ntfs_volume *salvage_scan_volume(ntfs_device *dev, const salvage_scan_result &scan,
                                 int64_t dev_size);
void salvage_scan_volume_free(ntfs_volume *vol);

class SalvageHook : public tree_salvage_hook {
public:
	// Reads go through dev (open while the hook is used); sd, when given, is the salvage device
	// under them whose unreadable sectors the reads report. t is the tree the hook serves.
	SalvageHook(ntfs_device *dev, SalvageDevice *sd, tree &t) : dev_(dev), sd_(sd), t_(t) {}

	// Deep scan: every record of the scan is served here and fed to the tree. The scan result
	// must outlive the hook.
	void use_scan(const salvage_scan_result &scan, int64_t dev_size);
	// Deleted files: records (from $MFT or the scan; kept here), their finds, under [deleted]
	// at their last known paths. force copies the overwritten ones with zeros there.
	void add_deleted(std::map<uint64_t, salvage_scanned> records, std::vector<salvage_deleted> del,
	                 bool force, uint32_t cluster_size, int64_t dev_size);
	// The deleted files added, by state.
	struct deleted_counts {
		uint64_t recoverable = 0, partly = 0, overwritten = 0, unknown = 0;
	};
	deleted_counts counts() const;

	void read_starts() override;
	bool serves(uint64_t record) const override;
	int64_t size(uint64_t record, const std::vector<ntfschar> &stream) override;
	std::vector<std::vector<ntfschar>> streams(uint64_t record) override;
	int64_t read(uint64_t record, const std::vector<ntfschar> &stream, int64_t pos, int64_t count,
	             void *buf) override;
	void unreadable(uint64_t record, const std::vector<ntfschar> &stream, const ntfs_attr *na,
	                int64_t pos, int64_t got, std::vector<zeroed> *out) override;
	const char *state(uint64_t record) const override;
	bool copied(uint64_t record) const override;
	bool second_pass() override;

private:
	const salvage_stream *open(uint64_t record, const std::vector<ntfschar> &stream);
	void unreadable_ranges(uint64_t record, const std::vector<ntfschar> &stream,
	                       const ntfs_attr *na, int64_t pos, int64_t got,
	                       const std::vector<salvage_range> &hits, std::vector<zeroed> *out);
	const std::map<uint64_t, salvage_scanned> &records_of(uint64_t record) const;

	ntfs_device *dev_;
	SalvageDevice *sd_;
	tree &t_;
	const salvage_scan_result *scan_ = nullptr;
	std::unique_ptr<SalvageStreams> scan_streams_;
	std::map<uint64_t, salvage_scanned> deleted_records_;
	std::unique_ptr<SalvageStreams> deleted_streams_;
	std::map<uint64_t, salvage_deleted> deleted_;
	bool force_ = false;
	// The stream last opened, kept for the reads that follow.
	uint64_t open_record_ = UINT64_MAX;
	std::vector<ntfschar> open_name_;
	salvage_stream open_stream_;
	bool open_ok_ = false;
};

#endif
