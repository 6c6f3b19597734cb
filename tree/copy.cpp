// The listing and the copy into DESTDIR: the selection under a path, reads through tree_read,
// holes, hard links, named streams, times, the report and the progress line.
#include "copy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "device.h"
#include "names.h"
#include "ntfs/attrib.h"
#include "ntfs/device.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/volume.h"

namespace {

// Reads and writes go this many bytes at a time; memory stays flat whatever the file sizes.
constexpr int64_t WINDOW = 1 << 20;
// A window that fails is read again in pieces this large, so only what fails is lost.
constexpr int64_t PIECE = 4096;
// Zeros of sparse and compressed files become holes in blocks this large (a compression unit
// of 4 KiB clusters).
constexpr int64_t HOLE_BLOCK = 64 * 1024;
// Directory handles kept open while files are written in disk order; all are dropped when this
// many are held (they are opened again from their parents as needed).
constexpr size_t DIR_CACHE = 256;
// Files up to this size go to the writer threads, read whole into memory first.
constexpr int64_t SMALL_FILE = 256 * 1024;
// Writer threads for small files. The 100,000-file copy of bench-peers (h) on ext4 took 4.7 s
// with none, 2.75 s with 2, 3.0 s with 4 and 2.8 s with 8 (system time 5, 10 and 17 s): two
// give the time, more only burn the host's locks.
constexpr unsigned WRITERS = 2;

// One node of the selection: a directory or a file to write, under its parent node.
struct sel_node {
	int32_t entry;   // -1: the top (DESTDIR itself)
	int32_t parent;  // node index; -1 for the top
	bool dir;
};

bool excluded(const tree_entry &e, const tree_select_options &sel)
{
	return (e.flags & TE_SYSTEM) && !sel.system;
}

// Depth-first selection under entry in collation order; each directory record once.
std::vector<sel_node> select_nodes(const tree &t, int64_t entry, const tree_select_options &sel,
                                   bool top_is_contents)
{
	std::vector<sel_node> nodes;
	std::vector<bool> seen(t.recs.size(), false);
	uint64_t top_rec = entry < 0 ? FILE_root : t.entries[static_cast<size_t>(entry)].record;
	bool top_dir = top_rec < t.recs.size() && (t.recs[top_rec].bits & TR_DIR);
	if (top_is_contents) {
		nodes.push_back({-1, -1, true});
	} else {
		nodes.push_back({-1, -1, true});
		nodes.push_back({static_cast<int32_t>(entry), 0, top_dir});
	}
	if (!top_dir)
		return nodes;
	struct frame {
		uint64_t rec;
		int64_t node;
		size_t at, end;
	};
	std::vector<frame> stack;
	auto push = [&](uint64_t rec, int64_t node) {
		if (rec >= seen.size() || seen[rec])
			return;
		seen[rec] = true;
		frame f{rec, node, 0, 0};
		tree_children(t, rec, &f.at, &f.end);
		stack.push_back(f);
	};
	push(top_rec, static_cast<int64_t>(nodes.size() - 1));
	while (!stack.empty()) {
		frame &f = stack.back();
		if (f.at == f.end) {
			stack.pop_back();
			continue;
		}
		size_t i = f.at++;
		const tree_entry &e = t.entries[i];
		if (excluded(e, sel))
			continue;
		bool dir = e.record < t.recs.size() && (t.recs[e.record].bits & TR_DIR);
		if (dir && e.record < seen.size() && seen[e.record])
			continue;  // a directory reached a second time (a loop) is listed once
		nodes.push_back({static_cast<int32_t>(i), static_cast<int32_t>(f.node), dir});
		if (dir)
			push(e.record, static_cast<int64_t>(nodes.size() - 1));
	}
	return nodes;
}

// The volume path of a node ("/a/b"), as the listing shows it.
std::string node_path(const tree &t, const std::vector<sel_node> &nodes, int64_t n,
                      const std::string &top)
{
	std::vector<std::string> parts;
	while (n >= 0 && nodes[static_cast<size_t>(n)].entry >= 0) {
		parts.push_back(tree_host_name(t, t.entries[static_cast<size_t>(nodes[n].entry)]));
		n = nodes[static_cast<size_t>(n)].parent;
	}
	std::string p = top == "/" ? "" : top;
	for (auto it = parts.rbegin(); it != parts.rend(); ++it)
		p += "/" + *it;
	return p.empty() ? "/" : p;
}

// The path of the entry itself from the root, through its parents' entries (first name each).
std::string entry_parent_path(const tree &t, int64_t entry)
{
	std::vector<std::string> parts;
	std::vector<bool> seen(t.recs.size(), false);
	uint64_t rec = t.entries[static_cast<size_t>(entry)].parent;
	while (rec != FILE_root && rec < t.recs.size() && !seen[rec]) {
		seen[rec] = true;
		int64_t found = -1;
		// The entry naming rec: a linear search is fine for the one path a run starts from.
		for (size_t i = 0; i < t.entries.size(); i++)
			if (t.entries[i].record == rec) {
				found = static_cast<int64_t>(i);
				break;
			}
		if (found < 0)
			break;
		parts.push_back(tree_host_name(t, t.entries[static_cast<size_t>(found)]));
		rec = t.entries[static_cast<size_t>(found)].parent;
	}
	std::string p;
	for (auto it = parts.rbegin(); it != parts.rend(); ++it)
		p += "/" + *it;
	return p.empty() ? "/" : p;
}

// NTFS time as ISO 8601 UTC; days from the civil calendar without the C library (time_t may
// be 32 bits).
std::string iso_time(int64_t ntfs)
{
	if (ntfs <= 0)
		return "1601-01-01T00:00:00Z";
	int64_t secs = ntfs / 10000000;
	int64_t days = secs / 86400, rem = secs % 86400;
	// Days from 1601-01-01 to 1970-01-01: 134774.
	int64_t z = days - 134774 + 719468;
	int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	int64_t doe = z - era * 146097;
	int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int64_t y = yoe + era * 400;
	int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int64_t mp = (5 * doy + 2) / 153;
	int64_t d = doy - (153 * mp + 2) / 5 + 1;
	int64_t m = mp < 10 ? mp + 3 : mp - 9;
	if (m <= 2)
		y++;
	char buf[128];  // room for any int64 the compiler sees in each field
	snprintf(buf, sizeof(buf), "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64
	         ":%02" PRId64 ":%02" PRId64 "Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
	return buf;
}

const char *disagreement_text(const tree_entry &e)
{
	if (!(e.flags & TE_DISAGREE))
		return nullptr;
	if (e.flags & TE_STALE_SEQ)
		return "sequence";
	if (!(e.flags & TE_IN_RECORD))
		return "not-in-record";
	return "not-in-index";
}

void list_line(const tree &t, const tree_entry *e, uint64_t rec, const std::string &path,
               bool dir, bool long_format, bool json, FILE *out)
{
	const tree_record_full r = tree_record_of(t, rec);
	const bool compressed = (r.data_flags & ATTR_FLAG_COMPRESSED) ||
	                        (r.file_attributes & FILE_ATTRIBUTE_COMPRESSED);
	const bool sparse = (r.data_flags & ATTR_FLAG_SPARSE) ||
	                    (r.file_attributes & FILE_ATTRIBUTE_SPARSE_FILE);
	const bool encrypted = (r.data_flags & ATTR_FLAG_ENCRYPTED) ||
	                       (r.file_attributes & FILE_ATTRIBUTE_ENCRYPTED);
	const bool alist = r.bits & TR_ATTR_LIST, links = r.names > 1,
	           streams = r.bits & TR_NAMED_STREAMS;
	const char *dis = e ? disagreement_text(*e) : nullptr;
	const char *state = t.salvage && !dir ? t.salvage->state(rec) : nullptr;
	if (json) {
		const char *source = !e ? "virtual"
		                     : (e->flags & TE_IN_INDEX) && (e->flags & TE_IN_RECORD)
		                             ? ((r.bits & TR_VIRTUAL) ? "virtual" : "both")
		                     : (e->flags & TE_IN_INDEX) ? "index"
		                                                : "record";
		fprintf(out,
		        "{\"path\":%s,\"record\":%" PRIu64 ",\"kind\":\"%s\",\"size\":%" PRId64
		        ",\"allocated\":%" PRId64 ",\"compressed\":%s,\"sparse\":%s,\"encrypted\":%s,"
		        "\"attribute_list\":%s,\"names\":%u,\"named_streams\":%s,\"modified\":\"%s\","
		        "\"source\":\"%s\",\"disagreement\":%s%s%s,\"renamed\":%s%s%s%s}\n",
		        names_json(path).c_str(), (r.bits & TR_VIRTUAL) ? 0 : rec,
		        dir ? "dir" : "file", dir ? 0 : r.data_size, dir ? 0 : r.allocated_size,
		        compressed ? "true" : "false", sparse ? "true" : "false",
		        encrypted ? "true" : "false", alist ? "true" : "false", r.names,
		        streams ? "true" : "false", iso_time(r.modification).c_str(), source,
		        dis ? "\"" : "", dis ? dis : "null", dis ? "\"" : "",
		        e && (e->flags & TE_RENAMED) ? "true" : "false", state ? ",\"state\":\"" : "",
		        state ? state : "", state ? "\"" : "");
		return;
	}
	if (!long_format) {
		fprintf(out, "%s%s\n", path.c_str(), dir && path != "/" ? "/" : "");
		return;
	}
	char flags[8] = {compressed ? 'c' : '-', sparse ? 's' : '-', encrypted ? 'e' : '-',
	                 alist ? 'a' : '-', links ? 'h' : '-', streams ? 'n' : '-',
	                 dis ? '!' : '-', 0};
	fprintf(out, "%10" PRIu64 " %-4s %14" PRId64 " %14" PRId64 " %s %s %s%s%s%s%s\n",
	        (r.bits & TR_VIRTUAL) ? 0 : rec, dir ? "dir" : "file", dir ? 0 : r.data_size,
	        dir ? 0 : r.allocated_size, flags, iso_time(r.modification).c_str(), path.c_str(),
	        dir && path != "/" ? "/" : "", state ? "  (" : "", state ? state : "",
	        state ? ")" : "");
}

// A plain one-run $DATA is read straight from its clusters. Encrypted data is copied as it is
// stored, here and through the library's read (see tree_read_volume).
bool read_direct(const tree &t, const tree_record_full &r)
{
	return (r.bits & TR_SINGLE_RUN) && !(r.bits & (TR_ATTR_LIST | TR_RESIDENT)) &&
	       !(r.data_flags & (ATTR_FLAG_COMPRESSED | ATTR_FLAG_SPARSE)) &&
	       r.first_lcn >= 0 && r.first_lcn < t.vol->nr_clusters && r.data_size >= 0 &&
	       r.initialized_size >= 0 && r.initialized_size <= r.data_size &&
	       r.data_size <= r.allocated_size &&
	       (r.allocated_size >> t.vol->cluster_size_bits) <= t.vol->nr_clusters - r.first_lcn;
}

}  // namespace

void tree_reader_close(tree_reader &rd)
{
	ntfs_attr_release(rd.na);
	rd.na = nullptr;
	ntfs_inode_close(rd.ni);
	rd.ni = nullptr;
	rd.record = static_cast<uint64_t>(-1);
}

namespace {
int64_t tree_read_volume(tree_reader &rd, uint64_t record, const std::vector<ntfschar> &stream,
                         int64_t pos, int64_t count, void *buf);
}  // namespace

int64_t tree_read(tree_reader &rd, uint64_t record, const std::vector<ntfschar> &stream,
                  int64_t pos, int64_t count, void *buf)
{
	tree &t = *rd.t;
	if (record >= t.mft_records || pos < 0 || count < 0) {
		errno = EINVAL;
		return -1;
	}
	if (t.salvage) {
		t.salvage->read_starts();
		int64_t got = t.salvage->serves(record)
		                  ? t.salvage->read(record, stream, pos, count, buf)
		                  : tree_read_volume(rd, record, stream, pos, count, buf);
		// The library's open attribute of this stream maps device offsets back to the file.
		const ntfs_attr *na = !t.salvage->serves(record) && rd.na && rd.record == record &&
		                              rd.stream == stream
		                          ? rd.na
		                          : nullptr;
		if (got > 0)
			t.salvage->unreadable(record, stream, na, pos, got, &rd.zeroed);
		return got;
	}
	return tree_read_volume(rd, record, stream, pos, count, buf);
}

namespace {

int64_t tree_read_volume(tree_reader &rd, uint64_t record, const std::vector<ntfschar> &stream,
                         int64_t pos, int64_t count, void *buf)
{
	tree &t = *rd.t;
	const tree_record_full r = tree_record_of(t, record);
	if (stream.empty() && read_direct(t, r)) {
		if (pos >= r.data_size)
			return 0;
		int64_t n = std::min(count, r.data_size - pos);
		int64_t from_disk = std::clamp<int64_t>(r.initialized_size - pos, 0, n);
		uint8_t *b = static_cast<uint8_t *>(buf);
		int64_t got = 0;
		if (from_disk > 0) {
			// read_direct keeps the run inside the volume, so the position cannot wrap.
			int64_t at = (r.first_lcn << t.vol->cluster_size_bits) + pos;
			got = ntfs_pread(t.vol->dev, at, from_disk, b);
			if (got < from_disk)
				return got > 0 ? got : -1;
		}
		memset(b + from_disk, 0, static_cast<size_t>(n - from_disk));
		return n;
	}
	if (rd.record != record || rd.stream != stream || !rd.na) {
		tree_reader_close(rd);
		rd.ni = ntfs_inode_open(t.vol, record);
		if (!rd.ni)
			return -1;
		rd.record = record;
		rd.stream = stream;
		ntfschar *name = stream.empty() ? AT_UNNAMED : const_cast<ntfschar *>(stream.data());
		rd.na = ntfs_attr_open(rd.ni, AT_DATA, name, static_cast<uint32_t>(stream.size()));
		if (!rd.na) {
			int err = errno;
			tree_reader_close(rd);
			errno = err;
			return -1;
		}
		// Every extent record is read now, once, rather than one jump away from the data
		// each time the reads reach the next extent. A failure here is met again (and
		// reported) by the read that needs the extent.
		if (rd.na->state & NA_NON_RESIDENT)
			ntfs_attr_map_whole_runlist(rd.na);
	}
	// An encrypted file is copied as stored: the cipher text, which is all a reader without
	// the keys has, as the independent readers copy it.
	ntfs_read_options opts;
	opts.encrypted_as_stored = true;
	return ntfs_attr_pread(rd.na, pos, count, buf, &opts);
}

}  // namespace

void tree_list(const tree &t, int64_t entry, const tree_select_options &sel, bool long_format,
               bool json, FILE *out)
{
	std::string top = entry < 0 ? "/" : entry_parent_path(t, entry);
	std::vector<sel_node> nodes = select_nodes(t, entry, sel, entry < 0);
	for (size_t i = 0; i < nodes.size(); i++) {
		const sel_node &n = nodes[i];
		if (n.entry < 0)
			continue;
		const tree_entry &e = t.entries[static_cast<size_t>(n.entry)];
		list_line(t, &e, e.record, node_path(t, nodes, static_cast<int64_t>(i), top), n.dir,
		          long_format, json, out);
	}
}

namespace {

struct bad_range {
	int64_t start, end;  // [start, end) bytes
	int64_t device = -1;  // device offset of start where the salvage reads know it
	bool past_end = false;  // not written: past the allocation a damaged size claims
};

// Small files are written by a few threads while the main thread goes on reading: creating
// a file costs the host far more than reading it. The threads only create, write and close
// host files; every read of the volume, every message and every count stays on the main
// thread. Measured on the 100,000-file copy of bench-peers (h): see WRITERS.
struct write_job {
	int64_t node;
	outtree_dir *dir;
	std::string name;
	std::vector<uint8_t> data;
	int64_t size;
	outtree_times times;
	std::vector<bad_range> bad;
	int read_errno;
	int err = 0;           // of the host, when it failed
	const char *what = nullptr;
};

class writer_pool {
public:
	writer_pool(unsigned threads, bool replace, outtree_identity guard)
	    : replace_(replace), guard_(guard)
	{
		for (unsigned i = 0; i < threads; i++)
			threads_.emplace_back([this] { work(); });
	}
	~writer_pool()
	{
		{
			std::lock_guard<std::mutex> l(m_);
			stop_ = true;
		}
		wake_.notify_all();
		for (std::thread &t : threads_)
			t.join();
	}
	// Queues a job; waits while too many bytes are queued.
	void submit(write_job &&j)
	{
		std::unique_lock<std::mutex> l(m_);
		room_.wait(l, [this] {
			return queued_bytes_ < MAX_QUEUED && jobs_.size() + busy_ < MAX_JOBS;
		});
		queued_bytes_ += j.data.size() + 1;
		jobs_.push_back(std::move(j));
		wake_.notify_one();
	}
	// The jobs done so far, handed over.
	std::vector<write_job> take_done()
	{
		std::lock_guard<std::mutex> l(m_);
		std::vector<write_job> d;
		d.swap(done_);
		return d;
	}
	// Waits until every queued job is done.
	void wait_idle()
	{
		std::unique_lock<std::mutex> l(m_);
		idle_.wait(l, [this] { return jobs_.empty() && busy_ == 0; });
	}

private:
	// At most this much file data waits for the threads.
	static constexpr size_t MAX_QUEUED = 16u << 20;
	static constexpr size_t MAX_JOBS = 1024;

	void work()
	{
		for (;;) {
			write_job j;
			{
				std::unique_lock<std::mutex> l(m_);
				wake_.wait(l, [this] { return stop_ || !jobs_.empty(); });
				if (jobs_.empty())
					return;
				j = std::move(jobs_.front());
				jobs_.pop_front();
				busy_++;
			}
			size_t bytes = j.data.size() + 1;
			run(j);
			{
				std::lock_guard<std::mutex> l(m_);
				queued_bytes_ -= bytes;
				busy_--;
				done_.push_back(std::move(j));
				if (jobs_.empty() && busy_ == 0)
					idle_.notify_all();
			}
			room_.notify_all();
		}
	}

	void run(write_job &j)
	{
		outtree_file *f = outtree_create(j.dir, j.name, replace_, guard_);
		if (!f) {
			j.err = errno;
			j.what = "Couldn't create";
			return;
		}
		if (outtree_write(f, j.data.data(), j.data.size())) {
			j.err = errno;
			j.what = "Couldn't write";
			outtree_abandon(f);
			return;
		}
		if (outtree_finish(f, j.data.size(), j.times)) {
			j.err = errno;
			j.what = "Couldn't finish";
		}
		std::vector<uint8_t>().swap(j.data);
	}

	bool replace_;
	outtree_identity guard_;
	std::vector<std::thread> threads_;
	std::mutex m_;
	std::condition_variable wake_, room_, idle_;
	std::deque<write_job> jobs_;
	std::vector<write_job> done_;
	size_t queued_bytes_ = 0;
	unsigned busy_ = 0;
	bool stop_ = false;
};

struct copier {
	tree &t;
	const copy_options &opt;
	copy_totals &totals;
	std::vector<sel_node> nodes;
	std::string top;
	outtree_dir *root = nullptr;
	std::unordered_map<int64_t, outtree_dir *> dirs;  // node -> open handle
	std::vector<bool> dir_made;
	// First written name of each record with several names: node of that name.
	std::unordered_map<uint64_t, int64_t> first_name;
	tree_reader rd;
	uint8_t *buf = nullptr;
	writer_pool *pool = nullptr;
	// Salvage: files that met unreadable sectors, copied again after the last pass over them.
	std::vector<int64_t> deferred;
	bool last_pass = false;
	bool all_whole = true;
	uint64_t total_files = 0, total_bytes = 0, done_files = 0, done_bytes = 0;
	std::chrono::steady_clock::time_point start, last_draw;
	bool drawn = false;

	copier(tree &tr, const copy_options &o, copy_totals &tt) : t(tr), opt(o), totals(tt)
	{
		rd.t = &tr;
	}
};

std::string path_of(copier &c, int64_t n)
{
	return node_path(c.t, c.nodes, n, c.top);
}

std::string name_of(copier &c, int64_t n)
{
	return tree_host_name(c.t, c.t.entries[static_cast<size_t>(c.nodes[n].entry)]);
}

uint64_t record_of(copier &c, int64_t n)
{
	int64_t e = c.nodes[static_cast<size_t>(n)].entry;
	return e < 0 ? FILE_root : c.t.entries[static_cast<size_t>(e)].record;
}

void report(copier &c, int64_t n, const char *status, const std::string &error,
            const std::vector<bad_range> &bad)
{
	if (!c.opt.report)
		return;
	std::string ranges;
	for (const bad_range &b : bad)
		ranges += (ranges.empty() ? "" : ",") + std::string("[") + std::to_string(b.start) +
		          "," + std::to_string(b.end) +
		          (b.device >= 0 ? "," + std::to_string(b.device) : std::string()) + "]";
	fprintf(c.opt.report, "{\"path\":%s,\"record\":%" PRIu64 ",\"status\":\"%s\",\"error\":%s,"
	        "\"unreadable\":[%s]}\n", names_json(path_of(c, n)).c_str(), record_of(c, n), status,
	        error.empty() ? "null" : names_json(error).c_str(), ranges.c_str());
}

void drop_dirs(copier &c)
{
	// A queued file may still be made in one of these folders.
	if (c.pool)
		c.pool->wait_idle();
	for (auto &d : c.dirs)
		outtree_close_dir(d.second);
	c.dirs.clear();
}

// The handle of a node's output directory, made or opened again from its parent.
outtree_dir *dir_of(copier &c, int64_t n)
{
	if (c.nodes[static_cast<size_t>(n)].entry < 0)
		return c.root;
	auto it = c.dirs.find(n);
	if (it != c.dirs.end())
		return it->second;
	int64_t parent = c.nodes[static_cast<size_t>(n)].parent;
	outtree_dir *p = dir_of(c, parent);
	if (!p)
		return nullptr;
	if (c.dirs.size() >= DIR_CACHE) {
		// The parent's handle is needed once more below: keep it apart from the drop.
		bool cached_parent = c.dirs.count(parent) != 0;
		if (cached_parent)
			c.dirs.erase(parent);
		drop_dirs(c);
		if (cached_parent)
			c.dirs.emplace(parent, p);
	}
	outtree_dir *d = outtree_make_dir(p, name_of(c, n));
	if (d)
		c.dirs.emplace(n, d);
	return d;
}

void draw_progress(copier &c, bool last)
{
	if (!c.opt.progress)
		return;
	auto now = std::chrono::steady_clock::now();
	if (!last && c.drawn && now - c.last_draw < std::chrono::milliseconds(250))
		return;
	c.last_draw = now;
	c.drawn = true;
	double secs = std::chrono::duration<double>(now - c.start).count();
	double rate = secs > 0 ? c.done_bytes / secs : 0;
	double left = rate > 0 ? (c.total_bytes - c.done_bytes) / rate : 0;
	fprintf(stderr, "\r%" PRIu64 "/%" PRIu64 " files, %.1f/%.1f MiB, %.1f MiB/s, %.0f s left  %s",
	        c.done_files, c.total_files, c.done_bytes / 1048576.0, c.total_bytes / 1048576.0,
	        rate / 1048576.0, left, last ? "\n" : "");
	fflush(stderr);
}

bool all_zero(const uint8_t *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

// Salvage: what the reads so far got as zeros for unreadable sectors goes to bad.
void take_zeroed(copier &c, std::vector<bad_range> &bad, int *read_errno)
{
	for (const tree_salvage_hook::zeroed &z : c.rd.zeroed) {
		*read_errno = EIO;
		// A block read ahead is reported when it is read and again when it is used.
		if (std::any_of(bad.begin(), bad.end(), [&](const bad_range &b) {
			    return b.start <= z.start && z.end <= b.end;
		    }))
			continue;
		if (!bad.empty() && bad.back().end == z.start && z.device < 0)
			bad.back().end = z.end;
		else
			bad.push_back({z.start, z.end, z.device});
	}
	c.rd.zeroed.clear();
}

// Reads want bytes at pos into dst; pieces that cannot be read are zeros there and go to bad.
void read_window(copier &c, uint64_t record, const std::vector<ntfschar> &stream, int64_t pos,
                 int64_t want, uint8_t *dst, std::vector<bad_range> &bad, int *read_errno)
{
	int64_t got = tree_read(c.rd, record, stream, pos, want, dst);
	if (got >= want) {
		take_zeroed(c, bad, read_errno);
		return;
	}
	// Piece by piece through the window: only what fails is lost.
	int64_t ok = got > 0 ? got - got % PIECE : 0;
	for (int64_t p = ok; p < want; p += PIECE) {
		int64_t n = std::min<int64_t>(PIECE, want - p);
		int64_t g = tree_read(c.rd, record, stream, pos + p, n, dst + p);
		if (g < n) {
			*read_errno = g < 0 ? errno : EIO;
			int64_t from = pos + p + (g > 0 ? g : 0);
			memset(dst + (from - pos), 0, static_cast<size_t>(pos + p + n - from));
			if (!bad.empty() && bad.back().end == from)
				bad.back().end = pos + p + n;
			else
				bad.push_back({from, pos + p + n});
		}
	}
	take_zeroed(c, bad, read_errno);
}

// Copies one stream of record into f; unreadable pieces become zeros (holes) and go to bad.
// false when the output failed (errno).
bool copy_data(copier &c, uint64_t record, const std::vector<ntfschar> &stream, int64_t size,
               bool holes, outtree_file *f, std::vector<bad_range> &bad, int *read_errno)
{
	for (int64_t pos = 0; pos < size;) {
		int64_t want = std::min<int64_t>(WINDOW, size - pos);
		read_window(c, record, stream, pos, want, c.buf, bad, read_errno);
		// Holes where a sparse or compressed file reads whole blocks of zeros.
		for (int64_t b = 0; b < want; b += HOLE_BLOCK) {
			size_t n = static_cast<size_t>(std::min<int64_t>(HOLE_BLOCK, want - b));
			bool skip = holes && all_zero(c.buf + b, n);
			if (skip ? outtree_skip(f, n) : outtree_write(f, c.buf + b, n))
				return false;
		}
		pos += want;
		c.done_bytes += static_cast<uint64_t>(want);
		draw_progress(c, false);
	}
	return true;
}

// The named $DATA streams of a record.
std::vector<std::vector<ntfschar>> named_streams(copier &c, uint64_t record)
{
	std::vector<std::vector<ntfschar>> out;
	if (c.t.salvage && c.t.salvage->serves(record))
		return c.t.salvage->streams(record);
	ntfs_inode *ni = ntfs_inode_open(c.t.vol, record);
	if (!ni)
		return out;
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(ni, nullptr);
	if (ctx) {
		while (ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
			const ATTR_RECORD *a = ctx->attr;
			if (!a->name_length || (a->non_resident && a->lowest_vcn != 0))
				continue;
			if (static_cast<uint32_t>(a->name_offset) + a->name_length * 2u > a->length)
				continue;
			std::vector<ntfschar> n(a->name_length);
			memcpy(n.data(), reinterpret_cast<const uint8_t *>(a) + a->name_offset,
			       a->name_length * 2u);
			if (std::find(out.begin(), out.end(), n) == out.end())
				out.push_back(std::move(n));
		}
		ntfs_put_search_ctx(ctx);
	}
	ntfs_inode_close(ni);
	return out;
}

// The bytes of a stream to write. A size larger than the allocation is damage: only the
// allocated bytes exist, so only they are written (as korvel copies them), and the rest goes
// into bad as a range past the end; writing zeros up to a damaged size would fill the host's
// disk with nothing.
int64_t stream_size(copier &c, int64_t n, uint64_t record, const std::vector<ntfschar> &stream,
                    std::vector<bad_range> &bad, int *read_errno)
{
	if (c.t.salvage && c.t.salvage->serves(record))
		return c.t.salvage->size(record, stream);
	// Opening through the reader keeps the attribute for the copy that follows.
	uint8_t probe;
	if (tree_read(c.rd, record, stream, 0, 0, &probe) < 0 || !c.rd.na)
		return -1;
	const ntfs_attr *na = c.rd.na;
	if (!(na->state & NA_NON_RESIDENT) || na->data_size <= na->allocated_size ||
	    na->allocated_size < 0)
		return na->data_size;
	ntfs_log_error("The data of %s (record %" PRIu64 ") is damaged: its size (%" PRId64
	               " bytes) is larger than its allocation (%" PRId64 " bytes); only the "
	               "allocated bytes are copied.\n", path_of(c, n).c_str(), record, na->data_size,
	               na->allocated_size);
	bad.push_back({na->allocated_size, na->data_size, -1, true});
	*read_errno = EIO;
	return na->allocated_size;
}

outtree_times times_of(const tree_record_full &r)
{
	return {r.creation, r.modification, r.access};
}

outtree_times times_of(const tree_record &r)
{
	return {r.creation, r.modification, r.access};
}

void fail_file(copier &c, int64_t n, const char *what, int err)
{
	ntfs_log_error("%s %s (record %" PRIu64 "): %s\n", what, path_of(c, n).c_str(),
	               record_of(c, n), strerror(err));
	report(c, n, "failed", std::string(what) + ": " + strerror(err), {});
	c.totals.failed++;
	c.all_whole = false;
}

// Counts a file written, partial when bad holds ranges read as zeros.
void file_done(copier &c, int64_t n, int64_t size, const std::vector<bad_range> &bad,
               int read_errno)
{
	if (!bad.empty()) {
		std::string ranges;
		for (const bad_range &b : bad)
			if (!b.past_end)
				ranges += " " + std::to_string(b.start) + "-" + std::to_string(b.end);
		// A range past the end was said when the size was cut.
		if (!ranges.empty())
			ntfs_log_error("Couldn't read all of %s (record %" PRIu64 "), kept with zeros at "
			               "bytes%s: %s\n", path_of(c, n).c_str(), record_of(c, n),
			               ranges.c_str(), strerror(read_errno ? read_errno : EIO));
		report(c, n, "partial", strerror(read_errno ? read_errno : EIO), bad);
		c.totals.partial++;
		c.all_whole = false;
	} else {
		c.totals.files++;
		const tree_record_full r = tree_record_of(c.t, record_of(c, n));
		// The bytes are whole, but they are not the file: only its owner's key makes them so.
		if ((r.data_flags & ATTR_FLAG_ENCRYPTED) || (r.file_attributes & FILE_ATTRIBUTE_ENCRYPTED)) {
			report(c, n, "encrypted", "copied as stored: the cipher text", {});
			c.totals.encrypted++;
			c.all_whole = false;
		}
	}
	c.totals.bytes += static_cast<uint64_t>(size);
}

void create_failed(copier &c, int64_t n, const char *what, int err)
{
	if (err == EEXIST)
		ntfs_log_error("%s exists; use -f to replace it.\n", path_of(c, n).c_str());
	fail_file(c, n, what, err);
}

// Takes in what the writer threads finished: messages, counts and the report, here.
void collect_writes(copier &c)
{
	for (write_job &j : c.pool->take_done()) {
		if (j.err)
			create_failed(c, j.node, j.what, j.err);
		else
			file_done(c, j.node, j.size, j.bad, j.read_errno);
	}
}

void copy_file(copier &c, int64_t n)
{
	const uint64_t record = record_of(c, n);
	outtree_dir *dir = dir_of(c, c.nodes[static_cast<size_t>(n)].parent);
	tree_salvage_hook *salvage = c.t.salvage;
	const bool served = salvage && salvage->serves(record);
	if (!c.last_pass)
		c.done_files++;
	if (!dir) {
		fail_file(c, n, "Couldn't make the folder of", errno);
		return;
	}
	const std::string name = name_of(c, n);
	const tree_entry &e = c.t.entries[static_cast<size_t>(c.nodes[static_cast<size_t>(n)].entry)];
	if ((e.flags & TE_RENAMED) && !c.last_pass) {
		c.totals.renamed++;
		report(c, n, "renamed", "", {});
	}
	if (served && !salvage->copied(record)) {
		report(c, n, salvage->state(record), "", {});
		c.totals.overwritten++;
		c.all_whole = false;
		return;
	}
	if (record >= c.t.mft_records || (!(c.t.recs[record].bits & TR_IN_USE) && !served)) {
		fail_file(c, n, "Couldn't read the record of", EIO);
		return;
	}
	const tree_record_full r = tree_record_of(c.t, record);
	// A second name of a file already written is a hard link where the host allows.
	if (r.names > 1) {
		auto it = c.first_name.find(record);
		if (it != c.first_name.end()) {
			int64_t first = it->second;
			outtree_dir *from = dir_of(c, c.nodes[static_cast<size_t>(first)].parent);
			dir = dir_of(c, c.nodes[static_cast<size_t>(n)].parent);
			if (from && dir && outtree_link(from, name_of(c, first), dir, name) == 0) {
				c.totals.files++;
				return;
			}
		}
	}
	// A small file with nothing more to it (no second name to link, no streams to add) is
	// read here and written by the pool.
	const int64_t known = read_direct(c.t, r) && !served ? r.data_size : -1;
	if (c.pool && r.names <= 1 && !(c.opt.streams && (r.bits & TR_NAMED_STREAMS))) {
		std::vector<bad_range> cut;
		int cut_errno = 0;
		int64_t size = known >= 0 ? known : stream_size(c, n, record, {}, cut, &cut_errno);
		if (size >= 0 && size <= SMALL_FILE) {
			write_job j;
			j.node = n;
			j.dir = dir;
			j.name = name;
			j.data.resize(static_cast<size_t>(size));
			j.size = size;
			j.times = times_of(r);
			j.bad = std::move(cut);
			j.read_errno = cut_errno;
			read_window(c, record, {}, 0, size, j.data.data(), j.bad, &j.read_errno);
			tree_reader_close(c.rd);
			// Unreadable sectors: the file is written after the last pass over them.
			if (salvage && !c.last_pass && !j.bad.empty()) {
				c.deferred.push_back(n);
				return;
			}
			c.done_bytes += static_cast<uint64_t>(size);
			c.pool->submit(std::move(j));
			collect_writes(c);
			draw_progress(c, false);
			return;
		}
	}
	// The last pass replaces what the first pass of this run wrote.
	outtree_file *f = outtree_create(dir, name, c.opt.force || c.last_pass, c.opt.guard);
	if (!f) {
		create_failed(c, n, "Couldn't create", errno);
		return;
	}
	std::vector<bad_range> bad;
	int read_errno = 0;
	const bool holes = (r.data_flags & (ATTR_FLAG_SPARSE | ATTR_FLAG_COMPRESSED)) != 0;
	const std::vector<ntfschar> unnamed;
	int64_t size = r.data_size;
	if (!read_direct(c.t, r) || served) {
		size = stream_size(c, n, record, unnamed, bad, &read_errno);
		if (size < 0) {
			int err = errno;
			outtree_abandon(f);
			fail_file(c, n, "Couldn't open the data of", err);
			return;
		}
	}
	if (!copy_data(c, record, unnamed, size, holes, f, bad, &read_errno)) {
		int err = errno;
		outtree_abandon(f);
		fail_file(c, n, "Couldn't write", err);
		return;
	}
	// Unreadable sectors: the file is written again after the last pass over them.
	if (!bad.empty() && salvage && !c.last_pass) {
		tree_reader_close(c.rd);
		outtree_abandon(f);
		c.deferred.push_back(n);
		return;
	}
	if (outtree_finish(f, static_cast<uint64_t>(size), times_of(r)) != 0) {
		fail_file(c, n, "Couldn't finish", errno);
		return;
	}
	if (c.opt.streams && (r.bits & TR_NAMED_STREAMS)) {
		for (const std::vector<ntfschar> &s : named_streams(c, record)) {
			std::string sname = names_escape(s.data(), s.size());
			int64_t ssize = stream_size(c, n, record, s, bad, &read_errno);
			outtree_file *sf = ssize < 0 ? nullptr
			                             : outtree_create_stream(dir, name, sname,
			                                                     c.opt.force || c.last_pass,
			                                                     c.opt.guard);
			if (!sf || !copy_data(c, record, s, ssize, false, sf, bad, &read_errno) ||
			    outtree_finish(sf, static_cast<uint64_t>(ssize), times_of(r)) != 0) {
				int err = errno;
				ntfs_log_error("Couldn't copy stream %s of %s (record %" PRIu64 "): %s\n",
				               sname.c_str(), path_of(c, n).c_str(), record, strerror(err));
				read_errno = read_errno ? read_errno : err;
				bad.push_back({0, 0});
			}
		}
	}
	tree_reader_close(c.rd);
	// Unreadable sectors in a named stream: the file is written again after the last pass.
	if (!bad.empty() && salvage && !c.last_pass) {
		c.deferred.push_back(n);
		return;
	}
	file_done(c, n, size, bad, read_errno);
	if (r.names > 1)
		c.first_name.emplace(record, n);
}

// Where a file's data starts on the disk: the copy goes in this order, so the device is read
// forwards, not in directory order.
uint64_t disk_position(const tree &t, uint64_t record)
{
	const ntfs_volume *vol = t.vol;
	if (record < t.mft_records) {
		const tree_record &r = t.recs[record];
		if (r.alloc == TREE_WIDE && !(r.bits & TR_RESIDENT)) {
			int64_t lcn = tree_record_of(t, record).first_lcn;
			if (lcn >= 0)
				return static_cast<uint64_t>(lcn) << vol->cluster_size_bits;
		} else if (r.lcn != TREE_NO_LCN && !(r.bits & TR_RESIDENT)) {
			return static_cast<uint64_t>(r.lcn) << vol->cluster_size_bits;
		}
	}
	// Resident data is in the record itself.
	return (static_cast<uint64_t>(vol->mft_lcn) << vol->cluster_size_bits) +
	       (record << vol->mft_record_size_bits);
}

}  // namespace

int tree_copy(tree &t, int64_t entry, const tree_select_options &sel, const copy_options &opt,
              copy_totals &totals)
{
	copier c(t, opt, totals);
	c.top = entry < 0 ? "/" : entry_parent_path(t, entry);
	c.nodes = select_nodes(t, entry, sel, entry < 0);
	c.root = outtree_open_root(opt.dest);
	if (!c.root) {
		ntfs_log_perror("Couldn't open or create the folder '%s'", opt.dest.c_str());
		return 1;
	}
	void *raw = malloc(static_cast<size_t>(WINDOW));
	c.buf = static_cast<uint8_t *>(raw);
	if (!c.buf) {
		ntfs_log_perror("Couldn't allocate the copy buffer");
		outtree_close_dir(c.root);
		return 1;
	}
	// Directories first, parents before children; then the files in disk order. The order
	// holds 4 bytes a file (node numbers fit 32 bits, as record numbers do); positions are
	// worked out again while sorting rather than kept beside it.
	std::vector<uint32_t> order;
	order.reserve(static_cast<size_t>(std::count_if(
	        c.nodes.begin(), c.nodes.end(), [](const sel_node &n) { return n.entry >= 0 && !n.dir; })));
	for (size_t i = 0; i < c.nodes.size(); i++) {
		const sel_node &n = c.nodes[i];
		if (n.entry < 0)
			continue;
		if (n.dir) {
			if (!dir_of(c, static_cast<int64_t>(i))) {
				ntfs_log_perror("Couldn't make the folder %s (record %" PRIu64 ")",
				                path_of(c, static_cast<int64_t>(i)).c_str(),
				                record_of(c, static_cast<int64_t>(i)));
				report(c, static_cast<int64_t>(i), "failed", strerror(errno), {});
				totals.failed++;
				c.all_whole = false;
			} else {
				totals.dirs++;
				const uint64_t rec = record_of(c, static_cast<int64_t>(i));
				if (rec < t.recs.size() && !(t.recs[rec].bits & (TR_IN_USE | TR_VIRTUAL))) {
					ntfs_log_error("The record of folder %s (record %" PRIu64 ") is lost; the "
					               "folder is made from its index entry, without its times.\n",
					               path_of(c, static_cast<int64_t>(i)).c_str(), rec);
					report(c, static_cast<int64_t>(i), "partial",
					       "the folder's own record is lost: made from its index entry", {});
					totals.partial++;
					c.all_whole = false;
				}
			}
		} else {
			order.push_back(static_cast<uint32_t>(i));
			uint64_t rec = record_of(c, static_cast<int64_t>(i));
			if (rec < t.mft_records)
				c.total_bytes += static_cast<uint64_t>(std::max<int64_t>(0, t.recs[rec].data_size));
		}
	}
	c.total_files = order.size();
	auto position = [&](uint32_t n) { return disk_position(t, record_of(c, n)); };
	const uint64_t start = tree_device_get_stats(t.vol->dev).end;
	auto distance = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
	if (!order.empty())
		totals.directory_order_first_jump = distance(position(order.front()), start);
	uint64_t end = start;
	for (uint32_t n : order) {
		uint64_t at = position(n);
		uint64_t jump = distance(at, end);
		totals.directory_order_distance += jump;
		if (jump > TREE_SEEK_GAP)
			totals.directory_order_seeks++;
		uint64_t rec = record_of(c, n);
		end = at + (rec < t.mft_records && !(t.recs[rec].bits & TR_RESIDENT)
		                    ? static_cast<uint64_t>(std::max<int64_t>(0, t.recs[rec].data_size))
		                    : t.vol->mft_record_size);
	}
	// Nodes are numbered in directory order: ties keep it, with no buffer as stable_sort takes.
	std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
		uint64_t pa = position(a), pb = position(b);
		return pa != pb ? pa < pb : a < b;
	});
	if (!order.empty())
		totals.first_jump = distance(position(order.front()), start);
	c.start = std::chrono::steady_clock::now();
	{
		writer_pool pool(WRITERS, opt.force, opt.guard);
		c.pool = &pool;
		for (uint32_t n : order)
			copy_file(c, n);
		if (t.salvage && !c.deferred.empty()) {
			// Whether or not the last pass got sectors back, the files are written now: with
			// what came back, and zeros (reported) where nothing did.
			t.salvage->second_pass();
			c.last_pass = true;
			for (int64_t n : c.deferred)
				copy_file(c, n);
		}
		pool.wait_idle();
		collect_writes(c);
		c.pool = nullptr;
	}
	draw_progress(c, true);
	// Directory times last: writing their entries changed them.
	for (size_t i = c.nodes.size(); i-- > 0;) {
		const sel_node &n = c.nodes[i];
		if (n.entry < 0 || !n.dir)
			continue;
		uint64_t rec = record_of(c, static_cast<int64_t>(i));
		if (rec >= t.mft_records)
			continue;
		outtree_dir *d = dir_of(c, static_cast<int64_t>(i));
		if (d)
			outtree_dir_times(d, times_of(t.recs[rec]));
	}
	drop_dirs(c);
	outtree_close_dir(c.root);
	tree_reader_close(c.rd);
	free(raw);
	return c.all_whole ? 0 : 1;
}
