// The salvage run of korvel-tree: which road the options take, what is said on stderr about
// it, and the summary of the salvage states and of the failing-disk reads.
#include "salvage_main.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "ntfs/device.h"
#include "ntfs/volume.h"
#include "salvage_deleted.h"

namespace {

// Takes a salvage run from mount to summary, with one salvage_run passed through the steps to own
// the device wrapper, the hook and the scan results. salvage_run_mount wraps the device and tries
// to mount it; if that fails and scan_mode gets set, salvage_run_scan_tree can build a volume and
// tree from MFT records instead. salvage_run_before_merge then adds the deleted files to the hook,
// which the tree reaches through a plain pointer. salvage_run_finish has to come before close(),
// which drops the device and hook the summary is read from.
const char *const EXEC_NAME = "korvel-tree";

}  // namespace

// Closes the device only if the scan opened it. The hook was given a pointer to the salvage
// device, so it goes first. A second call finds nothing left to do.
void salvage_run::close()
{
	if (sd && scan_open) {
		sd->dev()->ops->close(sd->dev());
		scan_open = false;
	}
	hook.reset();
	sd.reset();
}

// Null means no volume, and scan_mode then tells whether a scan is worth trying. A skip map that
// cannot be read ends the run before the device is touched, with scan_mode left as it was.
ntfs_volume *salvage_run_mount(salvage_run &r, ntfs_device *dev, const std::string &shown)
{
	r.shown = shown;
	r.sd = std::make_unique<SalvageDevice>(dev);
	if (!r.opt.skip_map.empty()) {
		std::vector<salvage_range> skip;
		std::string err;
		if (!salvage_map_read(r.opt.skip_map, &skip, &err)) {
			fprintf(stderr, "%s: couldn't read the skip map: %s\n", EXEC_NAME, err.c_str());
			r.sd.reset();
			return nullptr;
		}
		// Set before the mount, so that the mount's own reads already keep out of these ranges.
		r.sd->set_skip(std::move(skip));
	}
	ntfs_volume *vol = salvage_mount(*r.sd, &r.rep);
	r.dev_size = r.rep.device_size;
	for (const std::string &n : r.rep.notes)
		fprintf(stderr, "%s: %s\n", EXEC_NAME, n.c_str());
	if (vol)
		return vol;
	fprintf(stderr, "%s: '%s': %s\n", EXEC_NAME, shown.c_str(), r.rep.failure.c_str());
	// With a sound boot sector $MFT may still be readable through its own runs (the mount also
	// needs $MFTMirr, $LogFile, $Volume, $UpCase and $Bitmap); else only the scan is left.
	if (r.rep.boot_found || r.opt.scan)
		r.scan_mode = true;
	else
		fprintf(stderr, "%s: --salvage --scan finds the volume's records on the whole device.\n",
		        EXEC_NAME);
	return nullptr;
}

void salvage_mount_failed(ntfs_device *dev, const std::string &shown)
{
	if (salvage_primary_boot_fails(dev))
		fprintf(stderr, "%s: the first sector of '%s' is not a sound NTFS boot sector; "
		        "--salvage looks for its backup copies.\n", EXEC_NAME, shown.c_str());
}

// Tries the cheaper road first, the runs of $MFT, and scans the whole device only if that gave no
// records and the scan option is set. On success the caller gets a volume to hand back through
// salvage_run_scan_done.
ntfs_volume *salvage_run_scan_tree(salvage_run &r, tree &t)
{
	ntfs_device *dev = r.sd->dev();
	if (dev->ops->open(dev, O_RDONLY)) {
		fprintf(stderr, "%s: couldn't open '%s': %s\n", EXEC_NAME, r.shown.c_str(), strerror(errno));
		return nullptr;
	}
	// Set as soon as the open succeeds, so close() also closes the device after the early returns
	// below.
	r.scan_open = true;
	if (r.dev_size <= 0)
		r.dev_size = ntfs_device_size_get(dev, 1);
	if (r.dev_size <= 0) {
		fprintf(stderr, "%s: couldn't size '%s': %s\n", EXEC_NAME, r.shown.c_str(), strerror(errno));
		return nullptr;
	}
	// Null without a sound boot sector, in which case the scan has to do without it.
	const NTFS_BOOT_SECTOR *boot = r.rep.boot_found ? &r.rep.boot.bs : nullptr;
	bool read = false;
	if (boot) {
		fprintf(stderr, "%s: reading the records through the runs of $MFT\n", EXEC_NAME);
		read = salvage_scan_mft(dev, r.dev_size, boot, &r.scan) == 0 && !r.scan.records.empty();
		if (!read)
			fprintf(stderr, "%s: $MFT's record 0 gives no run list to read%s\n", EXEC_NAME,
			        r.opt.scan ? "" : "; --salvage --scan finds the records on the whole device");
	}
	if (!read && r.opt.scan) {
		fprintf(stderr, "%s: scanning the whole of '%s' for MFT records\n", EXEC_NAME,
		        r.shown.c_str());
		if (salvage_scan(dev, r.dev_size, boot, &r.scan)) {
			fprintf(stderr, "%s: couldn't scan '%s': %s\n", EXEC_NAME, r.shown.c_str(),
			        strerror(errno));
			return nullptr;
		}
		read = true;
	}
	if (!read)
		return nullptr;
	fprintf(stderr, "%s: scan: %zu records found (%" PRId64 " signatures, %" PRId64
	        " failing their checks, %" PRId64 " without a record number); cluster size %s\n",
	        EXEC_NAME, r.scan.records.size(), r.scan.signatures, r.scan.rejected,
	        r.scan.unnumbered, r.scan.cluster_size_how.c_str());
	for (const std::string &d : r.scan.duplicates)
		fprintf(stderr, "%s: scan: %s\n", EXEC_NAME, d.c_str());
	// Only the whole-device scan can get here with no records, since an empty result through $MFT
	// does not count as read.
	if (r.scan.records.empty()) {
		fprintf(stderr, "%s: no MFT record on '%s'.\n", EXEC_NAME, r.shown.c_str());
		return nullptr;
	}
	ntfs_volume *vol = salvage_scan_volume(dev, r.scan, r.dev_size);
	if (!vol) {
		fprintf(stderr, "%s: out of memory\n", EXEC_NAME);
		return nullptr;
	}
	tree_init(t, vol);
	r.hook = std::make_unique<SalvageHook>(dev, r.sd.get(), t);
	r.hook->use_scan(r.scan, r.dev_size);
	// r.hook keeps ownership, so r must not be closed while the tree still uses the hook.
	t.salvage = r.hook.get();
	return vol;
}

// Frees only the volume made for the scan; the device under it stays open until close().
void salvage_run_scan_done(salvage_run &r, ntfs_volume *vol)
{
	(void)r;
	salvage_scan_volume_free(vol);
}

void salvage_run_before_merge(salvage_run &r, tree &t, ntfs_volume *vol, bool force)
{
	if (!r.opt.salvage && !r.opt.deleted)
		return;
	// In a scan run the hook already exists and holds the scan, so it is kept.
	if (!r.hook) {
		r.hook = std::make_unique<SalvageHook>(vol->dev, r.sd.get(), t);
		t.salvage = r.hook.get();
	}
	if (!r.opt.deleted)
		return;
	// Takes the first size that is known: the one kept from the mount or scan, the device's own
	// answer, or clusters times cluster size.
	int64_t size = r.dev_size > 0 ? r.dev_size : ntfs_device_size_get(vol->dev, 1);
	if (size <= 0)
		size = vol->nr_clusters * vol->cluster_size;
	std::map<uint64_t, salvage_scanned> records;
	if (r.scan_mode) {
		// A copy, because the records are moved into the hook below while r.scan keeps its own.
		records = r.scan.records;
	} else {
		int64_t damaged = 0;
		records = salvage_mft_records(vol, &damaged);
	}
	std::vector<salvage_deleted> del;
	{
		// The inner block ends the life of st and in_use, both built from records, before records
		// is moved away.
		SalvageStreams st(vol->dev, records, vol->cluster_size, size);
		salvage_cluster_in_use in_use =
			r.scan_mode ? salvage_scanned_bitmap(st) : salvage_volume_bitmap(vol);
		del = salvage_deleted_find(records, st, in_use);
	}
	r.hook->add_deleted(std::move(records), std::move(del), force, vol->cluster_size, size);
}

int salvage_run_finish(salvage_run &r, const copy_totals &totals, bool copied)
{
	if (r.hook && r.opt.deleted) {
		SalvageHook::deleted_counts c = r.hook->counts();
		fprintf(stderr, "%s: deleted files: %" PRIu64 " recoverable, %" PRIu64
		        " partly overwritten, %" PRIu64 " overwritten, %" PRIu64 " unknown\n", EXEC_NAME,
		        c.recoverable, c.partly, c.overwritten, c.unknown);
	}
	if (copied && (r.opt.salvage || r.opt.deleted))
		fprintf(stderr, "%s: files: %" PRIu64 " whole, %" PRIu64 " partial, %" PRIu64
		        " overwritten (not copied), %" PRIu64 " failed\n", EXEC_NAME, totals.files,
		        totals.partial, totals.overwritten, totals.failed);
	// Without a salvage device there are no read statistics and no bad map to write.
	if (!r.sd)
		return 0;
	// Sectors no file's copy took a second pass over (those of $MFT, indexes, a listing).
	r.sd->second_pass();
	// Taken after the second pass, so that sectors it got back appear neither in the totals nor in
	// the bad map.
	std::vector<salvage_range> bad = r.sd->unreadable();
	const salvage_read_stats &s = r.sd->stats();
	int64_t bytes = 0;
	// The ranges are merged, so no byte is counted twice.
	for (const salvage_range &b : bad)
		bytes += b.length;
	if (!bad.empty() || s.failed_reads)
		fprintf(stderr, "%s: unreadable: %zu device ranges, %" PRId64 " bytes (%" PRId64
		        " of them in the skip map, never read); %" PRId64 " reads failed, %" PRId64
		        " single-sector reads, second pass got %" PRId64 " sectors back; at most %d "
		        "attempts per sector (the most any sector had: %d)\n", EXEC_NAME, bad.size(),
		        bytes, r.sd->skip_bytes(), s.failed_reads, s.sector_reads, s.recovered_sectors,
		        SALVAGE_MAX_ATTEMPTS, s.max_attempts);
	// The map is written even when nothing was unreadable, and then holds just its heading line. A
	// failure here is the only one that makes this function return -1.
	if (!r.opt.bad_map.empty() && salvage_map_write(r.opt.bad_map, bad)) {
		fprintf(stderr, "%s: couldn't write the bad map '%s': %s\n", EXEC_NAME,
		        r.opt.bad_map.c_str(), strerror(errno));
		return -1;
	}
	return 0;
}
