// korvel-tree's salvage run: the options --salvage, --scan, --deleted, --bad-map, --skip-map,
// the mount or the scan they choose, the hook they put under the tree, and their summary. The
// program's main calls these at the few points where the salvage roads branch off.
#ifndef KORVEL_TREE_SALVAGE_MAIN_H
#define KORVEL_TREE_SALVAGE_MAIN_H

#include <memory>
#include <string>

#include "copy.h"
#include "salvage_mount.h"
#include "salvage_scan.h"
#include "salvage_tree.h"
#include "tree.h"

struct salvage_options {
	bool salvage = false;
	bool scan = false;
	bool deleted = false;
	std::string bad_map;
	std::string skip_map;
};

class salvage_run {
public:
	explicit salvage_run(const salvage_options &o) : opt(o) {}
	~salvage_run() { close(); }
	salvage_run(const salvage_run &) = delete;
	salvage_run &operator=(const salvage_run &) = delete;

	// The volume did not mount and the records are to be found by the scan.
	bool scanning() const { return scan_mode; }
	// Closes what the scan opened and frees the salvage device; the tree device stays.
	void close();

	salvage_options opt;
	std::string shown;  // the device as the user named it
	std::unique_ptr<SalvageDevice> sd;
	salvage_mount_report rep;
	salvage_scan_result scan;
	std::unique_ptr<SalvageHook> hook;
	int64_t dev_size = -1;
	bool scan_mode = false;  // the tree comes from records read without a mount
	bool scan_open = false;
	bool failed = false;  // a salvage step failed in a way the summary must count
};

// --salvage: mounts dev (closed; the caller's) through a salvage device, with the backup boot
// sector and the $MFTMirr copies where needed, saying on stderr what stands in for what. NULL
// when it does not mount; with --scan, r.scanning() is then set and the caller goes on.
ntfs_volume *salvage_run_mount(salvage_run &r, ntfs_device *dev, const std::string &shown);
// Without --salvage, after a failed mount of dev (closed): names --salvage when the first
// sector fails the boot sector check.
void salvage_mount_failed(ntfs_device *dev, const std::string &shown);
// --scan: scans the device, starts t over the records found (seam (a)) and returns the volume
// record the tree reads with (free with salvage_run_scan_done). NULL with the reason on stderr.
ntfs_volume *salvage_run_scan_tree(salvage_run &r, tree &t);
void salvage_run_scan_done(salvage_run &r, ntfs_volume *vol);
// Before the merge: the hook under the tree's reads, and with --deleted the [deleted] folder.
void salvage_run_before_merge(salvage_run &r, tree &t, ntfs_volume *vol, bool force);
// After the listing or copy: the salvage summary on stderr and the bad map. 0, or -1 when the
// bad map could not be written.
int salvage_run_finish(salvage_run &r, const copy_totals &totals, bool copied);

#endif
