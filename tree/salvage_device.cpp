// The salvage device: overlays, skip ranges and the failing-disk read policy over another
// device's operations, and the bad map file. What is read and how often is decided here only.
#include "salvage_device.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

// Puts a read-only device in front of another one: the table's functions find their SalvageDevice
// through private_data, refuse writes and hand reads to pread. pread cuts a request into pieces
// served from an overlay, as zeros from a skip range, or by read_device, which turns to
// read_sectors once a read and its retry have failed. Failed sectors go into bad_ and zeroed
// pieces into hits_, so a caller gets a full count and learns from take_hits which bytes are not
// real data. second_pass turns the sectors it gets back into overlays. The map functions at the
// end keep such ranges in a text file.
SalvageDevice *self(ntfs_device *dev)
{
	return static_cast<SalvageDevice *>(dev->private_data);
}

int op_open(ntfs_device *dev, int flags)
{
	// Whatever the caller asks, the device under it is only ever opened for reading.
	if ((flags & O_ACCMODE) != O_RDONLY) {
		errno = EROFS;
		return -1;
	}
	if (dev->state & DEV_STATE_OPEN) {
		errno = EBUSY;
		return -1;
	}
	ntfs_device *in = self(dev)->inner();
	// An inner device that is already open is used as it is. If its open fails, this device stays
	// marked closed.
	if (!(in->state & DEV_STATE_OPEN) && in->ops->open(in, O_RDONLY))
		return -1;
	dev->state |= DEV_STATE_OPEN | DEV_STATE_READ_ONLY;
	return 0;
}

int op_close(ntfs_device *dev)
{
	if (!(dev->state & DEV_STATE_OPEN)) {
		errno = EBADF;
		return -1;
	}
	dev->state &= ~DEV_STATE_OPEN;
	ntfs_device *in = self(dev)->inner();
	return (in->state & DEV_STATE_OPEN) ? in->ops->close(in) : 0;
}

int64_t op_seek(ntfs_device *dev, int64_t offset, int whence)
{
	return self(dev)->seek(offset, whence);
}

int64_t op_read(ntfs_device *dev, void *buf, int64_t count)
{
	return self(dev)->read(buf, count);
}

int64_t op_write(ntfs_device *, const void *, int64_t)
{
	errno = EROFS;
	return -1;
}

int64_t op_pread(ntfs_device *dev, void *buf, int64_t count, int64_t offset)
{
	return self(dev)->pread(buf, count, offset);
}

int64_t op_pwrite(ntfs_device *, const void *, int64_t, int64_t)
{
	errno = EROFS;
	return -1;
}

int op_sync(ntfs_device *)
{
	return 0;
}

int op_stat(ntfs_device *dev, struct stat *st)
{
	ntfs_device *in = self(dev)->inner();
	return in->ops->stat(in, st);
}

int op_ioctl(ntfs_device *dev, int request, void *argp)
{
	ntfs_device *in = self(dev)->inner();
	return in->ops->ioctl(in, request, argp);
}

}  // namespace

// The initializers are positional, so their order must follow the members of
// ntfs_device_operations.
const ntfs_device_operations SalvageDevice::ops = {op_open,  op_close, op_seek, op_read,
                                                   op_write, op_pread, op_pwrite, op_sync,
                                                   op_stat,  op_ioctl};

SalvageDevice::SalvageDevice(ntfs_device *inner, uint32_t sector_size)
	: inner_(inner), dev_(nullptr), sector_size_(512)
{
	set_sector_size(sector_size);
	dev_ = ntfs_device_alloc(inner && inner->name ? inner->name : "salvage", 0, &ops, this);
}

SalvageDevice::~SalvageDevice()
{
	if (!dev_)
		return;
	if (dev_->state & DEV_STATE_OPEN)
		ops.close(dev_);
	ntfs_device_free(dev_);
}

// Keeps overlays_ free of overlaps, which pread relies on when it looks at one candidate only.
// With 512 bytes held at 0 and 512 new ones at 256, the result is a single entry of 768 bytes at
// 0, the new bytes filling 256 to 767.
void SalvageDevice::overlay(int64_t offset, std::vector<uint8_t> bytes)
{
	if (offset < 0 || bytes.empty())
		return;
	int64_t start = offset, end = offset + static_cast<int64_t>(bytes.size());
	// Overlapping overlays become one, the new bytes written last.
	std::vector<std::pair<int64_t, std::vector<uint8_t>>> old;
	for (auto it = overlays_.begin(); it != overlays_.end();) {
		int64_t s = it->first, e = s + static_cast<int64_t>(it->second.size());
		// Both comparisons are strict, so overlays that merely touch stay separate entries.
		if (s < end && e > offset) {
			start = std::min(start, s);
			end = std::max(end, e);
			old.emplace_back(s, std::move(it->second));
			it = overlays_.erase(it);
		} else {
			++it;
		}
	}
	// The old pieces and the new one together cover the whole span, so no zero from this
	// allocation is left in the result.
	std::vector<uint8_t> merged(static_cast<size_t>(end - start));
	for (auto &[s, b] : old)
		memcpy(merged.data() + (s - start), b.data(), b.size());
	memcpy(merged.data() + (offset - start), bytes.data(), bytes.size());
	overlays_[start] = std::move(merged);
}

void SalvageDevice::set_skip(std::vector<salvage_range> ranges)
{
	skip_ = salvage_ranges_merge(std::move(ranges));
}

void SalvageDevice::note_hit(int64_t offset, int64_t length)
{
	// Only the last hit can grow, which keeps the order met: (4096, 512) followed by (4608, 512)
	// becomes (4096, 1024).
	if (!hits_.empty() && hits_.back().offset + hits_.back().length == offset)
		hits_.back().length += length;
	else
		hits_.push_back({offset, length});
}

void SalvageDevice::mark_bad(int64_t sector)
{
	bad_.insert(sector);
}

std::vector<salvage_range> SalvageDevice::take_hits()
{
	std::vector<salvage_range> h;
	h.swap(hits_);
	return h;
}

std::vector<salvage_range> SalvageDevice::unreadable() const
{
	std::vector<salvage_range> r = skip_;
	// Sector numbers count in units of sector_size_, so that size has to stay the same once a
	// sector is in bad_.
	for (int64_t s : bad_)
		r.push_back({s * sector_size_, sector_size_});
	return salvage_ranges_merge(std::move(r));
}

int64_t SalvageDevice::seek(int64_t offset, int whence)
{
	int64_t base = 0;
	if (whence == SEEK_CUR) {
		base = pos_;
	} else if (whence == SEEK_END) {
		base = ntfs_device_size_get(inner_, 1);
		if (base < 0)
			return -1;
	} else if (whence != SEEK_SET) {
		errno = EINVAL;
		return -1;
	}
	// base is not negative here, so only a positive offset can overflow and only a negative one
	// can lead below zero. A position past the end is accepted.
	if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
		errno = EINVAL;
		return -1;
	}
	pos_ = base + offset;
	return pos_;
}

int64_t SalvageDevice::read(void *buf, int64_t count)
{
	int64_t n = pread(buf, count, pos_);
	if (n > 0)
		pos_ += n;
	return n;
}

// Returns -1 for bad arguments only; a failing disk shows up as zeros plus hits, and a count below
// the one asked for means the device ended. Each turn of the loop serves one piece. With an
// overlay of 512 bytes at 1024, a read of 2048 bytes at 0 takes 1024 from the device, 512 from the
// overlay and 512 from the device again.
int64_t SalvageDevice::pread(void *buf, int64_t count, int64_t offset)
{
	if (count < 0 || offset < 0 || (count && !buf) || count > INT64_MAX - offset) {
		errno = EINVAL;
		return -1;
	}
	uint8_t *out = static_cast<uint8_t *>(buf);
	int64_t done = 0;
	while (done < count) {
		int64_t p = offset + done, want = count - done;
		// An overlay holding p serves it; otherwise the read stops where the next one starts.
		auto ov = overlays_.upper_bound(p);
		// upper_bound gives the first overlay starting after p, so the one before it is the only
		// one that can hold p.
		if (ov != overlays_.begin()) {
			auto prev = std::prev(ov);
			int64_t e = prev->first + static_cast<int64_t>(prev->second.size());
			if (e > p) {
				int64_t n = std::min(want, e - p);
				memcpy(out + done, prev->second.data() + (p - prev->first), static_cast<size_t>(n));
				done += n;
				continue;
			}
		}
		if (ov != overlays_.end())
			want = std::min(want, ov->first - p);
		// A skipped range holding p reads as zeros; otherwise the read stops where one starts.
		auto sk = std::upper_bound(skip_.begin(), skip_.end(), p,
		                           [](int64_t v, const salvage_range &r) { return v < r.offset; });
		// Overlays are looked up first, so one lying inside a skip range still serves its bytes,
		// and want already stops before the next overlay.
		if (sk != skip_.begin()) {
			const salvage_range &r = *std::prev(sk);
			if (r.offset + r.length > p) {
				int64_t n = std::min(want, r.offset + r.length - p);
				memset(out + done, 0, static_cast<size_t>(n));
				stats_.skipped_bytes += n;
				note_hit(p, n);
				done += n;
				continue;
			}
		}
		if (sk != skip_.end())
			want = std::min(want, sk->offset - p);
		int64_t got = read_device(out + done, want, p);
		if (got <= 0)
			break;  // the end of the device
		done += got;
	}
	return done;
}

// One span with no overlay or skip inside. The bytes placed (the span unless the device ends in
// it); unreadable sectors are zeros. Known-bad sectors are not read again.
int64_t SalvageDevice::read_device(uint8_t *buf, int64_t count, int64_t offset)
{
	// count must be at least 1, which pread ensures, or last would fall before the span. With
	// 512-byte sectors, 100 bytes at 1000 touch sectors 1 (1000 / 512) to 2 (1099 / 512).
	int64_t first = offset / sector_size_, last = (offset + count - 1) / sector_size_;
	auto bad = bad_.lower_bound(first);
	if (bad == bad_.end() || *bad > last) {
		int64_t got = ntfs_pread(inner_, offset, count, buf);
		if (got == count || got == 0)
			return got;
		// A failed read counts as having placed nothing, while a short one keeps its bytes and the
		// retry goes on behind them.
		int64_t at = got > 0 ? got : 0;
		int64_t again = ntfs_pread(inner_, offset + at, count - at, buf + at);
		// A short read that the next one finds at the end is the device's end, no failure.
		if (again == 0 && got > 0)
			return at;
		stats_.failed_reads++;
		stats_.retries++;
		if (again == count - at)
			return count;
		// What the retry placed is kept; the rest goes sector by sector.
		if (again > 0)
			at += again;
		return at + read_sectors(buf + at, count - at, offset + at, 2);
	}
	// One known-bad sector in the span sends all of it sector by sector, so the bad one is left
	// alone. No larger read was tried, hence the 0 prior attempts.
	return read_sectors(buf, count, offset, 0);
}

// Sector by sector: each sector once (known-bad ones not at all); prior is the attempts each
// sector already had in the reads that failed. Bytes placed, short only at the device's end.
int64_t SalvageDevice::read_sectors(uint8_t *buf, int64_t count, int64_t offset, int prior)
{
	std::vector<uint8_t> sec(sector_size_);
	int64_t done = 0;
	while (done < count) {
		int64_t p = offset + done;
		int64_t s = p / sector_size_;
		int64_t in = p - s * sector_size_;
		// Only the part of the sector that was asked for is copied: 100 bytes at 1000 become 24
		// from sector 1 (in is 488) and 76 from sector 2.
		int64_t n = std::min<int64_t>(count - done, sector_size_ - in);
		if (bad_.count(s)) {
			memset(buf + done, 0, static_cast<size_t>(n));
			note_hit(p, n);
			done += n;
			continue;
		}
		stats_.sector_reads++;
		int64_t got = ntfs_pread(inner_, s * sector_size_, sector_size_, sec.data());
		if (got == 0)
			break;
		// A short sector read is good enough when it reaches past the bytes wanted.
		if (got >= in + n) {
			memcpy(buf + done, sec.data() + in, static_cast<size_t>(n));
			done += n;
			continue;
		}
		// Short inside the bytes wanted: the device's end when nothing follows, else a failure.
		if (got > 0 && ntfs_pread(inner_, s * sector_size_ + got, 1, sec.data() + got) == 0) {
			// If the device ends 300 bytes into the sector and the wanted bytes start at 100, 200
			// are placed; if it ends before them, none are.
			int64_t have = got > in ? got - in : 0;
			memcpy(buf + done, sec.data() + in, static_cast<size_t>(have));
			return done + have;
		}
		int &a = attempts_[s];
		// After a failed read and its retry, prior is 2 and the sector stands at 3; the second
		// pass makes it 4, which is SALVAGE_MAX_ATTEMPTS.
		a = std::max(a, prior + 1);
		stats_.max_attempts = std::max(stats_.max_attempts, a);
		mark_bad(s);
		memset(buf + done, 0, static_cast<size_t>(n));
		note_hit(p, n);
		done += n;
	}
	return done;
}

int64_t SalvageDevice::second_pass()
{
	std::vector<uint8_t> sec(sector_size_);
	int64_t got_back = 0;
	for (auto it = bad_.begin(); it != bad_.end();) {
		int64_t s = *it;
		// passed_ outlives the call, so calling this again reads only sectors that went bad since.
		if (!passed_.insert(s).second) {
			++it;
			continue;
		}
		stats_.second_pass_reads++;
		int &a = attempts_[s];
		a++;
		stats_.max_attempts = std::max(stats_.max_attempts, a);
		// Only a full sector counts as recovered; a short read leaves it in bad_.
		if (ntfs_pread(inner_, s * sector_size_, sector_size_, sec.data()) == sector_size_) {
			// From here on pread finds the overlay before it gets to the device, so the sector can
			// leave bad_ without being read again.
			overlay(s * sector_size_, sec);
			it = bad_.erase(it);
			got_back++;
			stats_.recovered_sectors++;
		} else {
			++it;
		}
	}
	return got_back;
}

int64_t SalvageDevice::skip_bytes() const
{
	int64_t n = 0;
	for (const salvage_range &r : skip_)
		n += r.length;
	return n;
}

std::vector<salvage_range> salvage_ranges_merge(std::vector<salvage_range> ranges)
{
	std::erase_if(ranges, [](const salvage_range &r) { return r.length <= 0 || r.offset < 0; });
	std::sort(ranges.begin(), ranges.end(),
	          [](const salvage_range &a, const salvage_range &b) { return a.offset < b.offset; });
	std::vector<salvage_range> out;
	for (const salvage_range &r : ranges) {
		// An end past INT64_MAX is clipped to it, which keeps the sums in the next test from
		// overflowing.
		int64_t end = r.length > INT64_MAX - r.offset ? INT64_MAX : r.offset + r.length;
		if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
			int64_t &len = out.back().length;
			// The maximum matters when a range lies inside the one before: (0, 4096) and (1024,
			// 512) stay (0, 4096), while (0, 512) and (512, 512) give (0, 1024).
			len = std::max(len, end - out.back().offset);
		} else {
			out.push_back({r.offset, end - r.offset});
		}
	}
	return out;
}

int salvage_map_write(const std::string &path, const std::vector<salvage_range> &ranges)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return -1;
	fprintf(f, "# korvel-tree bad map: device byte ranges that could not be read, OFFSET LENGTH\n");
	for (const salvage_range &r : salvage_ranges_merge(ranges))
		fprintf(f, "0x%" PRIx64 " 0x%" PRIx64 "\n", static_cast<uint64_t>(r.offset),
		        static_cast<uint64_t>(r.length));
	if (ferror(f)) {
		// fclose may change errno, so the write error is saved across it.
		int err = errno ? errno : EIO;
		fclose(f);
		errno = err;
		return -1;
	}
	// Buffered text may reach the disk only now, so a failure here is a failed write too.
	return fclose(f) ? -1 : 0;
}

namespace {

// A map is a few lines per bad area; a larger file is not a map.
constexpr long MAX_MAP_FILE = 64L << 20;

// Moves p past the number so that the next call goes on from there. Signs are not accepted, and a
// leading zero without x stays decimal.
bool parse_number(const char *&p, int64_t *v)
{
	while (*p == ' ' || *p == '\t')
		p++;
	int base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		base = 16;
		p += 2;
	}
	uint64_t x = 0;
	const char *start = p;
	for (;; p++) {
		int d;
		if (*p >= '0' && *p <= '9')
			d = *p - '0';
		else if (base == 16 && *p >= 'a' && *p <= 'f')
			d = *p - 'a' + 10;
		else if (base == 16 && *p >= 'A' && *p <= 'F')
			d = *p - 'A' + 10;
		else
			break;
		// Tests before multiplying, so x never exceeds INT64_MAX. In decimal, 922337203685477580
		// may still take a 7 but not an 8.
		if (x > (static_cast<uint64_t>(INT64_MAX) - d) / base)
			return false;
		x = x * base + d;
	}
	*v = static_cast<int64_t>(x);
	// False when no digit was read, also for a bare 0x, since start lies behind the prefix.
	return p != start;
}

}  // namespace

bool salvage_map_read(const std::string &path, std::vector<salvage_range> *ranges,
                      std::string *error)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f) {
		*error = path + ": " + strerror(errno);
		return false;
	}
	std::vector<salvage_range> r;
	char line[256];
	long lineno = 0, bytes = 0;
	bool ok = true;
	while (ok && fgets(line, sizeof line, f)) {
		lineno++;
		size_t len = strlen(line);
		bytes += static_cast<long>(len);
		// fgets stores at most 255 characters here; a full buffer without a newline means the line
		// goes on, and its rest would be taken for a line of its own.
		if (bytes > MAX_MAP_FILE || (len == sizeof line - 1 && line[len - 1] != '\n')) {
			*error = path + ": line " + std::to_string(lineno) + " is too long or the file too large";
			ok = false;
			break;
		}
		const char *p = line;
		while (*p == ' ' || *p == '\t')
			p++;
		if (*p == '#' || *p == '\n' || *p == '\r' || !*p)
			continue;
		int64_t off, n;
		if (!parse_number(p, &off) || !parse_number(p, &n) || n <= 0 || n > INT64_MAX - off) {
			*error = path + ": line " + std::to_string(lineno) + " is not OFFSET LENGTH";
			ok = false;
			break;
		}
		while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
			p++;
		if (*p) {
			*error = path + ": line " + std::to_string(lineno) + " is not OFFSET LENGTH";
			ok = false;
			break;
		}
		r.push_back({off, n});
	}
	// fgets returns null at the end of the file and on an error alike, and ferror tells them
	// apart.
	if (ok && ferror(f)) {
		*error = path + ": " + strerror(errno);
		ok = false;
	}
	fclose(f);
	// *ranges is set only when the whole file was good, so a failed read leaves the caller's
	// ranges as they were.
	if (ok)
		*ranges = salvage_ranges_merge(std::move(r));
	return ok;
}
