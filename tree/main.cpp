// korvel-tree: lists an NTFS volume and copies whole trees off it, from the directory indexes
// and the MFT's own parent references merged. Options, usage, the device and partition choice,
// the mount, the summary.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "copy.h"
#include "device.h"
#include "korvel_version.h"
#include "ntfs/device.h"
#include "ntfs/layout.h"
#include "ntfs/logging.h"
#include "ntfs/version.h"
#include "ntfs/volume.h"
#include "outtree.h"
#include "salvage_main.h"
#include "tree.h"
#include "utils.h"

namespace {

const char *const EXEC_NAME = "korvel-tree";
const char *const VERSION = KORVEL_VERSION;

// Exit statuses.
constexpr int EXIT_WHOLE = 0;
constexpr int EXIT_NOT_WHOLE = 1;
constexpr int EXIT_USAGE = 2;

struct options {
	std::string device;
	std::string path;
	bool have_path = false;
	bool long_format = false;
	bool json = false;
	std::string dest;
	bool streams = false;
	bool system = false;
	int64_t partition = 0;
	bool force = false;
	std::string report;
	bool stats = false;
	salvage_options salvage;
};

void usage(FILE *out)
{
	fprintf(out,
	        "\nUsage: %s [options] DEVICE [PATH]\n"
	        "       %s -x DESTDIR [options] DEVICE [PATH]\n\n"
	        "Lists the tree under PATH (default the root) of the NTFS volume on DEVICE, or\n"
	        "copies it into DESTDIR. The tree is rebuilt from the directory indexes and from\n"
	        "every file's own names in the MFT, so files under damaged directories are found.\n\n"
	        "    -l                 Long listing: record, kind, size, allocated size, flags,\n"
	        "                       last modification (UTC)\n"
	        "        --json         The listing as JSON Lines, one object per entry\n"
	        "    -x DESTDIR         Copy PATH into DESTDIR\n"
	        "        --streams      Also copy named streams\n"
	        "        --system       Also the system files ($MFT and the rest)\n"
	        "        --partition N  Partition N of a whole-disk DEVICE, as listed (logical\n"
	        "                       partitions of an extended one from 5)\n"
	        "    -f                 Replace files that exist in DESTDIR\n"
	        "        --report FILE  One JSON line per file not copied whole\n"
	        "        --stats        Device reads and read position jumps, on stderr\n"
	        "        --salvage      Get past a damaged boot sector or first MFT records (their\n"
	        "                       backup copies), and read a failing disk sector by sector\n"
	        "        --scan         With --salvage: when $MFT cannot be read, find its records\n"
	        "                       on the whole device by their signature\n"
	        "        --deleted      Also deleted files, under [deleted] with their state\n"
	        "                       (copied when recoverable; with -f also overwritten ones,\n"
	        "                       their overwritten ranges as zeros)\n"
	        "        --bad-map FILE With --salvage: write every unreadable device range to FILE\n"
	        "                       (lines 'OFFSET LENGTH' in bytes)\n"
	        "        --skip-map FILE With --salvage: never read the ranges FILE lists\n"
	        "    -h, --help         Print this help\n"
	        "    -V, --version      Version information\n\n"
	        "Exit status: 0 when everything asked for was copied (or listed) whole, 1 otherwise,\n"
	        "2 for a bad command line.\n\n",
	        EXEC_NAME, EXEC_NAME);
}

void version()
{
	printf("%s v%s (libmerrow %s) - List and copy trees off NTFS volumes.\n", EXEC_NAME, VERSION,
	       ntfs_library_version());
}

enum long_only {
	OPT_JSON = 256,
	OPT_STREAMS,
	OPT_SYSTEM,
	OPT_PARTITION,
	OPT_REPORT,
	OPT_STATS,
	OPT_SALVAGE,
	OPT_SCAN,
	OPT_DELETED,
	OPT_BAD_MAP,
	OPT_SKIP_MAP,
};

// 0 to go on; otherwise the exit status (help and version: 0 through *done).
int parse_options(std::vector<std::string> &args, options &o, bool *done)
{
	static const struct option lopt[] = {
		{"json", no_argument, nullptr, OPT_JSON},
		{"streams", no_argument, nullptr, OPT_STREAMS},
		{"system", no_argument, nullptr, OPT_SYSTEM},
		{"partition", required_argument, nullptr, OPT_PARTITION},
		{"report", required_argument, nullptr, OPT_REPORT},
		{"stats", no_argument, nullptr, OPT_STATS},
		{"salvage", no_argument, nullptr, OPT_SALVAGE},
		{"scan", no_argument, nullptr, OPT_SCAN},
		{"deleted", no_argument, nullptr, OPT_DELETED},
		{"bad-map", required_argument, nullptr, OPT_BAD_MAP},
		{"skip-map", required_argument, nullptr, OPT_SKIP_MAP},
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	int argc = static_cast<int>(args.size());
	int err = 0;
	bool help = false, ver = false;
	opterr = 0;
	optind = 1;
	for (;;) {
		int at = optind;
		int c = getopt_long(argc, argv.data(), "-lx:fhV", lopt, nullptr);
		if (c == -1)
			break;
		const char *scanned = at > 0 && at < argc ? argv[at] : "";
		switch (c) {
		case 1:
			if (o.device.empty()) {
				o.device = optarg;
			} else if (!o.have_path) {
				o.path = optarg;
				o.have_path = true;
			} else {
				fprintf(stderr, "%s: one PATH only.\n", EXEC_NAME);
				err++;
			}
			break;
		case 'l': o.long_format = true; break;
		case OPT_JSON: o.json = true; break;
		case 'x': o.dest = optarg; break;
		case OPT_STREAMS: o.streams = true; break;
		case OPT_SYSTEM: o.system = true; break;
		case OPT_PARTITION: {
			char *end = nullptr;
			errno = 0;
			long long n = strtoll(optarg, &end, 10);
			if (errno || !end || *end || n < 1 || n > 256) {
				fprintf(stderr, "%s: bad partition number '%s'.\n", EXEC_NAME, optarg);
				err++;
			} else {
				o.partition = n;
			}
			break;
		}
		case 'f': o.force = true; break;
		case OPT_REPORT: o.report = optarg; break;
		case OPT_STATS: o.stats = true; break;
		case OPT_SALVAGE: o.salvage.salvage = true; break;
		case OPT_SCAN: o.salvage.scan = true; break;
		case OPT_DELETED: o.salvage.deleted = true; break;
		case OPT_BAD_MAP: o.salvage.bad_map = optarg; break;
		case OPT_SKIP_MAP: o.salvage.skip_map = optarg; break;
		case 'h': help = true; break;
		case 'V': ver = true; break;
		default:
			fprintf(stderr, "%s: unknown option '%s'.\n", EXEC_NAME, scanned);
			err++;
			break;
		}
	}
	if (help || ver) {
		if (ver)
			version();
		if (help)
			usage(stdout);
		*done = true;
		return 0;
	}
	if (!err && !o.salvage.salvage &&
	    (o.salvage.scan || !o.salvage.bad_map.empty() || !o.salvage.skip_map.empty())) {
		fprintf(stderr, "%s: --scan, --bad-map and --skip-map go with --salvage.\n", EXEC_NAME);
		err++;
	}
	if (!err && o.device.empty()) {
		fprintf(stderr, "%s: you must specify a device.\n", EXEC_NAME);
		err++;
	}
	if (!err && o.json && o.long_format) {
		fprintf(stderr, "%s: -l and --json do not go together.\n", EXEC_NAME);
		err++;
	}
	if (!err && o.dest.empty() && (o.streams || o.force || !o.report.empty())) {
		fprintf(stderr, "%s: --streams, -f and --report go with -x.\n", EXEC_NAME);
		err++;
	}
	if (err) {
		usage(stderr);
		return EXIT_USAGE;
	}
	return 0;
}

// Lists the partitions found on a whole-disk device.
void print_partitions(const std::vector<tree_partition> &parts, const std::string &device)
{
	fprintf(stderr, "%s: '%s' holds a partition table; pick a partition with --partition N:\n",
	        EXEC_NAME, device.c_str());
	printf("%-4s %16s %16s  %-36s %s\n", "N", "start", "length", "type", "NTFS");
	for (const tree_partition &p : parts)
		printf("%-4u %16" PRIu64 " %16" PRIu64 "  %-36s %s\n", p.number, p.start, p.length,
		       p.type.c_str(), p.ntfs ? "yes" : "no");
}

ntfs_volume *mount(const options &o, const std::string &name, ntfs_device **devp,
                   salvage_run &sr)
{
	uint64_t offset = 0, length = 0;
	std::vector<tree_partition> parts;
	std::vector<std::string> warnings;
	int table = tree_partitions(name.c_str(), &parts, &warnings);
	for (const std::string &w : warnings)
		fprintf(stderr, "%s: '%s': %s.\n", EXEC_NAME, o.device.c_str(), w.c_str());
	if (o.partition) {
		if (table != 1) {
			fprintf(stderr, "%s: '%s' holds no partition table.\n", EXEC_NAME, name.c_str());
			return nullptr;
		}
		const tree_partition *p = nullptr;
		for (const tree_partition &q : parts)
			if (q.number == o.partition)
				p = &q;
		if (!p) {
			fprintf(stderr, "%s: '%s' has no partition %" PRId64 ".\n", EXEC_NAME,
			        name.c_str(), o.partition);
			print_partitions(parts, o.device);
			return nullptr;
		}
		offset = p->start;
		length = p->length;
	} else if (table == 1) {
		print_partitions(parts, o.device);
		return nullptr;
	}
	ntfs_device *dev = tree_device_open(name.c_str(), offset, length);
	if (!dev) {
		ntfs_log_perror("Couldn't mount device '%s'", o.device.c_str());
		return nullptr;
	}
	if (o.salvage.salvage) {
		*devp = dev;
		return salvage_run_mount(sr, dev, o.device);
	}
	ntfs_volume *vol = ntfs_device_mount(dev, MS_RDONLY);
	if (!vol) {
		int err = errno;
		ntfs_log_perror("Couldn't mount device '%s'", o.device.c_str());
		salvage_mount_failed(dev, o.device);
		if (err == EPERM)
			ntfs_log_error("Windows was hibernated.  Try to mount volume in windows, shut down "
			               "and try again.\n");
		else if (err == EOPNOTSUPP)
			ntfs_log_error("Windows did not shut down properly.  Try to mount volume in windows, "
			               "shut down and try again.\n");
		tree_device_free(dev);
		return nullptr;
	}
	// Read-only, so a dirty volume is read as it is: it is what a rescue meets.
	if (vol->flags & VOLUME_IS_DIRTY)
		ntfs_log_warning("Volume is dirty.\n");
	*devp = dev;
	return vol;
}

void print_stats(const char *phase, const tree_device_stats &s)
{
	fprintf(stderr, "%s: %s: device reads %" PRIu64 ", bytes read %" PRIu64
	        ", read position jumped %" PRIu64 " bytes in all, %" PRIu64 " jumps over 1 MiB\n",
	        EXEC_NAME, phase, s.reads, s.bytes, s.seek_distance, s.seeks);
}

tree_device_stats minus(const tree_device_stats &a, const tree_device_stats &b)
{
	return {a.reads - b.reads, a.bytes - b.bytes, a.seek_distance - b.seek_distance,
	        a.seeks - b.seeks};
}

}  // namespace

int main(int argc, char **argv)
{
	ntfs_log_set_sink(ntfs_log_sink_stderr);
	utils_set_locale();
	std::vector<std::string> args = outtree_arguments(argc, argv);
	options o;
	bool done = false;
	int status = parse_options(args, o, &done);
	if (status || done)
		return status;

	const std::string devname = outtree_device_name(o.device);
	outtree_identity guard = outtree_identity_of(o.device);
	if (!o.dest.empty() && outtree_on_mounted_volume(o.dest, o.device)) {
		fprintf(stderr, "%s: '%s' lies on the volume being read ('%s'); writing there could "
		        "overwrite what is being rescued. Choose a folder on another disk.\n",
		        EXEC_NAME, o.dest.c_str(), o.device.c_str());
		return EXIT_NOT_WHOLE;
	}
	FILE *report = nullptr;
	if (!o.report.empty()) {
		outtree_identity r = outtree_identity_of(o.report);
		if (r.known && guard.known && r.volume == guard.volume && r.file == guard.file) {
			fprintf(stderr, "%s: the report file '%s' is the device '%s' itself; refused.\n",
			        EXEC_NAME, o.report.c_str(), o.device.c_str());
			return EXIT_NOT_WHOLE;
		}
		report = fopen(o.report.c_str(), "w");
		if (!report) {
			fprintf(stderr, "%s: couldn't open the report file '%s': %s\n", EXEC_NAME,
			        o.report.c_str(), strerror(errno));
			return EXIT_NOT_WHOLE;
		}
	}

	ntfs_device *dev = nullptr;
	salvage_run sr(o.salvage);
	ntfs_volume *vol = mount(o, devname, &dev, sr);
	if (!vol && !sr.scanning()) {
		if (report)
			fclose(report);
		if (dev)
			tree_device_free(dev);
		return EXIT_NOT_WHOLE;
	}

	tree t;
	if (sr.scanning()) {
		// No $MFT to read: the records the scan found are the tree.
		vol = salvage_run_scan_tree(sr, t);
		if (!vol) {
			if (report)
				fclose(report);
			sr.close();
			tree_device_free(dev);
			return EXIT_NOT_WHOLE;
		}
	} else {
		tree_init(t, vol);
	}
	if (!sr.scanning() && !tree_read_mft(t)) {
		ntfs_log_perror("Couldn't read the MFT of '%s'", o.device.c_str());
		ntfs_device_umount(vol);
		tree_device_free(dev);
		if (report)
			fclose(report);
		return EXIT_NOT_WHOLE;
	}
	if (!sr.scanning())
		tree_read_indexes(t);
	salvage_run_before_merge(sr, t, vol, o.force);
	tree_merge(t);

	int64_t entry = -1;
	if (o.have_path) {
		entry = tree_resolve(t, o.path);
		if (entry == -2) {
			fprintf(stderr, "%s: '%s' is not on the volume.\n", EXEC_NAME, o.path.c_str());
			status = EXIT_NOT_WHOLE;
		}
	}
	const tree_device_stats tree_stats = tree_device_get_stats(dev);
	tree_select_options sel;
	sel.system = o.system;
	copy_totals totals;
	if (status == 0 && o.dest.empty()) {
		tree_list(t, entry, sel, o.long_format, o.json, stdout);
		if (fflush(stdout) != 0)
			status = EXIT_NOT_WHOLE;
	} else if (status == 0) {
		copy_options co;
		co.dest = o.dest;
		co.force = o.force;
		co.streams = o.streams;
		co.progress = outtree_stderr_is_terminal();
		co.report = report;
		co.guard = guard;
		status = tree_copy(t, entry, sel, co, totals);
		fprintf(stderr, "%s: %" PRIu64 " files (%" PRIu64 " bytes) copied whole, %" PRIu64
		        " partial, %" PRIu64 " failed, %" PRIu64 " renamed; %" PRIu64
		        " disagreements, %" PRIu64 " orphans\n", EXEC_NAME, totals.files, totals.bytes,
		        totals.partial, totals.failed, totals.renamed, t.counts.disagreements,
		        t.counts.orphans);
		if (totals.encrypted)
			fprintf(stderr, "%s: %" PRIu64 " of these files are encrypted: copied as stored, "
			        "the cipher text (their owner's key is needed to read them)\n", EXEC_NAME,
			        totals.encrypted);
	}
	if (salvage_run_finish(sr, totals, !o.dest.empty()) != 0)
		status = EXIT_NOT_WHOLE;
	if (o.dest.empty() && (t.counts.disagreements || t.counts.orphans))
		fprintf(stderr, "%s: %" PRIu64 " disagreements, %" PRIu64 " orphans\n", EXEC_NAME,
		        t.counts.disagreements, t.counts.orphans);
	if (o.stats) {
		print_stats("mount and tree", tree_stats);
		if (!o.dest.empty()) {
			print_stats("copy", minus(tree_device_get_stats(dev), tree_stats));
			fprintf(stderr, "%s: copy: in directory order the read position would have "
			        "jumped %" PRIu64 " bytes, %" PRIu64 " jumps over 1 MiB (from the files' "
			        "places on the disk)\n",
			        EXEC_NAME, totals.directory_order_distance, totals.directory_order_seeks);
			fprintf(stderr, "%s: copy: of these, the jump from the tree's last read to the "
			        "first file: %" PRIu64 " bytes as copied, %" PRIu64 " in directory order\n",
			        EXEC_NAME, totals.first_jump, totals.directory_order_first_jump);
		}
	}
	if (report && fclose(report) != 0)
		status = EXIT_NOT_WHOLE;
	if (sr.scanning())
		salvage_run_scan_done(sr, vol);
	else
		ntfs_device_umount(vol);
	sr.close();
	tree_device_free(dev);
	return status;
}
