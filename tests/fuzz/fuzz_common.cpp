// Shared pieces of the fuzz targets (see fuzz_common.h).
#include "fuzz_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"

namespace fuzz {

namespace {

// Prepares inputs and one shared volume for the fuzz targets. Record-shaped inputs go through
// protect() so that damage deeper in a record is reached instead of stopping at the fixup, and
// whole images travel in a packed run format. A target overwrites the in-memory image of
// base_volume() through write() or write_stream(), exercises the library, then has to call
// restore(), because the image and the list of touched ranges carry over to the next input.
int fuzz_log_sink(const char *function, const char *file, int line, uint32_t level, void *data,
                  const char *format, va_list args)
{
	(void)function, (void)file, (void)line, (void)level, (void)data;
	char text[1024];
	return vsnprintf(text, sizeof(text), format, args);
}

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// usa_ofs and usa_count of buf, when they describe exactly size bytes in 512-byte units.
bool usa_fits(const uint8_t *buf, uint32_t size, uint16_t *ofs, uint16_t *count)
{
	if (size < 512 || size % 512)
		return false;
	*ofs = le16(buf + 4);
	*count = le16(buf + 6);
	// A 4096-byte buffer needs a count of 9: the sequence number and one saved word per sector.
	// With an offset of 48 the array ends at 66; the limit of 510 keeps it clear of the first
	// sector's last word, which the swap overwrites.
	return *count == size / 512 + 1 && !(*ofs & 1) && *ofs >= 8 &&
	       static_cast<uint32_t>(*ofs) + 2u * *count <= 510;
}

}  // namespace

void quiet_log()
{
	ntfs_log_set_sink(fuzz_log_sink);
	ntfs_log_levels_set(0xFFFFFFFFu);
}

bool protect(uint8_t *buf, uint32_t size)
{
	uint16_t ofs, count;
	if (!usa_fits(buf, size, &ofs, &count))
		return false;
	uint16_t usn = le16(buf + ofs);
	for (uint32_t i = 1; i < count; i++) {
		uint8_t *end = buf + i * 512 - 2;
		// The true word must be saved before the sequence number replaces it; for i = 1 that is
		// the word at 510, stored at ofs + 2.
		memcpy(buf + ofs + 2 * i, end, 2);
		memcpy(end, &usn, 2);
	}
	return true;
}

bool unprotect(uint8_t *buf, uint32_t size)
{
	uint16_t ofs, count;
	if (!usa_fits(buf, size, &ofs, &count))
		return false;
	// The sector ends are not compared with the sequence number first, so a buffer that was never
	// protected gets them overwritten too.
	for (uint32_t i = 1; i < count; i++)
		memcpy(buf + i * 512 - 2, buf + ofs + 2 * i, 2);
	return true;
}

std::vector<uint8_t> unpack_image(const uint8_t *data, size_t size, size_t cap)
{
	std::vector<uint8_t> out;
	size_t i = 0;
	// A lone trailing byte cannot hold a header and is ignored. Each pass consumes a header, so a
	// run of zero units still makes progress.
	while (i + 2 <= size && out.size() < cap) {
		uint16_t h = le16(data + i);
		i += 2;
		if (h & 0x8000) {
			size_t n = std::min<size_t>(static_cast<size_t>(h & 0x7FFF) * 64, cap - out.size());
			out.resize(out.size() + n, 0);
		} else {
			size_t n = std::min<size_t>({static_cast<size_t>(h) + 1, size - i, cap - out.size()});
			out.insert(out.end(), data + i, data + i + n);
			i += n;
		}
	}
	return out;
}

std::vector<uint8_t> pack_image(const std::vector<uint8_t> &image)
{
	std::vector<uint8_t> out;
	auto put16 = [&out](size_t h) {
		out.push_back(static_cast<uint8_t>(h));
		out.push_back(static_cast<uint8_t>(h >> 8));
	};
	// Zero stretches of at least 128 bytes become runs; everything else is literal.
	size_t i = 0, n = image.size();
	while (i < n) {
		size_t z = i;
		while (z < n && !image[z])
			z++;
		if (z - i >= 128) {
			// Runs count whole 64-byte units: 200 zeros give 3 units, or 192 bytes, and the 8 left
			// over start the next literal.
			for (size_t units = (z - i) / 64; units;) {
				size_t run = std::min<size_t>(units, 0x7FFF);
				put16(0x8000 | run);
				i += run * 64;
				units -= run;
			}
			continue;
		}
		size_t j = i, zrun = 0;
		// A literal holds at most 0x8000 bytes, so its header, the length minus one, never sets
		// the run bit. It also ends once 128 zeros in a row are seen, which the next pass packs as
		// a run.
		while (j < n && j - i < 0x8000 && zrun < 128) {
			zrun = image[j] ? 0 : zrun + 1;
			j++;
		}
		// Fewer than 128 zeros start at i here, so a nonzero byte precedes the stretch given back;
		// j stays above i and the length below cannot wrap.
		if (zrun == 128)
			j -= 128;
		put16(j - i - 1);
		out.insert(out.end(), image.begin() + static_cast<ptrdiff_t>(i),
		           image.begin() + static_cast<ptrdiff_t>(j));
		i = j;
	}
	return out;
}

ntfsbuild::Volume base_description()
{
	using namespace ntfsbuild;
	Volume v;
	v.geom.cluster_size = 512;
	v.geom.volume_size = 2u << 20;
	v.logfile_size = 64u << 10;
	v.mft_spare_records = 4;
	v.hiberfil = HiberKind::Zero;
	std::vector<uint16_t> up = default_upcase();
	up.resize(256);
	v.upcase = up;
	auto text = [](const char *s) {
		Stream st;
		st.data.assign(s, s + strlen(s));
		return st;
	};
	auto sized = [](uint64_t size, Fill fill) {
		Stream st;
		st.size = size;
		st.gen = fill_generator(fill, size);
		return st;
	};
	File d;
	d.path = "/d";
	d.directory = true;
	d.index_node_entries = 2;
	v.files.push_back(d);
	const char *names[] = {"a.txt", "Bravo.doc", "c", "delta.bin", "echo", "f.dat", "golf"};
	for (const char *n : names) {
		File f;
		f.path = std::string("/d/") + n;
		f.streams.push_back(text(n));
		v.files.push_back(f);
	}
	File comp;
	comp.path = "/comp.bin";
	comp.streams.push_back(sized(20000, Fill::Text));
	comp.streams.back().compressed = true;
	v.files.push_back(comp);
	File frag;
	frag.path = "/frag.bin";
	frag.streams.push_back(sized(6000, Fill::Random));
	frag.streams.back().fragments = 3;
	frag.streams.back().backward = true;
	Stream named = text("a named stream");
	named.name = "side";
	frag.streams.push_back(named);
	v.files.push_back(frag);
	File sparse;
	sparse.path = "/sparse.bin";
	sparse.streams.push_back(sized(16384, Fill::Mixed));
	sparse.streams.back().sparse = true;
	sparse.streams.back().initialized_size = 12000;
	v.files.push_back(sparse);
	File ext;
	ext.path = "/ext.bin";
	ext.streams.push_back(sized(9000, Fill::Random));
	ext.streams.back().fragments = 6;
	ext.streams.back().extents = 3;
	v.files.push_back(ext);
	return v;
}

void BaseVolume::write(uint64_t offset, const uint8_t *bytes, size_t len)
{
	if (offset >= dev->image.size())
		return;
	len = std::min<size_t>(len, dev->image.size() - offset);
	memcpy(dev->image.data() + offset, bytes, len);
	touched_.emplace_back(offset, len);
}

void BaseVolume::restore()
{
	// Ranges may overlap in any order, since each is copied from pristine and not from a saved
	// earlier state.
	for (auto [offset, len] : touched_)
		memcpy(dev->image.data() + offset, pristine.data() + offset, len);
	touched_.clear();
}

int64_t BaseVolume::stream_offset(const std::vector<ntfsbuild::Run> &runs, uint64_t pos) const
{
	// With 512-byte clusters, pos 1300 is byte 276 of VCN 2. If the first run is 2 clusters long,
	// vcn drops to 0 and the second run's first cluster holds the byte.
	uint64_t cs = built.geom.cluster_size, vcn = pos / cs;
	for (const ntfsbuild::Run &r : runs) {
		if (vcn < r.length)
			return r.lcn < 0 ? -1
			                 : static_cast<int64_t>(built.cluster_offset(r.lcn + vcn) + pos % cs);
		vcn -= r.length;
	}
	return -1;
}

void BaseVolume::write_stream(const std::vector<ntfsbuild::Run> &runs, uint64_t pos,
                              const uint8_t *bytes, size_t len)
{
	uint64_t cs = built.geom.cluster_size;
	while (len) {
		// Stops at the cluster boundary, since the next cluster may lie elsewhere or in a hole:
		// from pos 1300 the first piece is 236 bytes. Pieces in a hole are skipped but still
		// consumed.
		size_t n = std::min<size_t>(len, cs - pos % cs);
		int64_t at = stream_offset(runs, pos);
		if (at >= 0)
			write(static_cast<uint64_t>(at), bytes, n);
		pos += n, bytes += n, len -= n;
	}
}

BaseVolume &base_volume()
{
	static BaseVolume *base = [] {
		quiet_log();
		auto *b = new BaseVolume;
		// The process id keeps parallel fuzzing processes from overwriting each other's file in a
		// shared working directory.
		std::string path = "fuzz-base-" + std::to_string(getpid()) + ".img";
		try {
			b->built = ntfsbuild::build_volume(base_description(), path);
		} catch (const std::exception &e) {
			fprintf(stderr, "fuzz: cannot build the base volume: %s\n", e.what());
			abort();
		}
		std::ifstream in(path, std::ios::binary);
		b->pristine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		in.close();
		remove(path.c_str());
		b->dev = new TestDevice(b->pristine, "fuzzbase");
		b->vol = ntfs_device_mount(b->dev->dev(), MS_RDONLY);
		if (!b->vol) {
			fprintf(stderr, "fuzz: cannot mount the base volume: %s\n", strerror(errno));
			abort();
		}
		return b;
	}();
	return *base;
}

int read_all_attributes(ntfs_inode *ni, int64_t cap)
{
	struct found {
		ATTR_TYPES type;
		std::vector<ntfschar> name;
	};
	std::vector<found> attrs;
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(ni, nullptr);
	if (!ctx)
		return 0;
	// A damaged list can name the same attribute again and again; the walk is bounded.
	while (attrs.size() < 64 && !ntfs_attr_lookup(0, nullptr, 0, 0, 0, nullptr, 0, ctx)) {
		const ATTR_RECORD *a = ctx->attr;
		found f{a->type, {}};
		const auto *n = reinterpret_cast<const ntfschar *>(
		        reinterpret_cast<const uint8_t *>(a) + a->name_offset);
		// The name is copied so that the list outlives the search context, which is released
		// before the attributes are opened.
		f.name.assign(n, n + a->name_length);
		attrs.push_back(std::move(f));
	}
	ntfs_put_search_ctx(ctx);
	std::vector<uint8_t> buf(65536);
	for (found &f : attrs) {
		ntfs_attr *na = ntfs_attr_open(ni, f.type, f.name.empty() ? AT_UNNAMED : f.name.data(),
		                               static_cast<uint32_t>(f.name.size()));
		if (!na)
			continue;
		int64_t end = std::min<int64_t>(na->data_size, cap);
		for (int64_t pos = 0; pos < end;) {
			int64_t got = ntfs_attr_pread(na, pos, std::min<int64_t>(end - pos, 65536),
			                              buf.data());
			if (got <= 0)
				break;
			pos += got;
		}
		// Again as korvel's windows read: through runs already decoded only, several
		// compression blocks at a time (decoded side by side), holes into a reused buffer.
		if (f.type == AT_DATA) {
			std::vector<uint8_t> window(1 << 18);
			ntfs_attr_reuse_buffer(na, window.data(), window.size());
			for (int64_t pos = 0; pos < end;) {
				ntfs_read_options trial;
				trial.may_map = false;
				trial.may_read_ahead = true;
				int64_t got = ntfs_attr_pread(na, pos, std::min<int64_t>(end - pos, 1 << 18),
				                              window.data(), &trial);
				if (got <= 0)
					break;
				pos += got;
			}
			// Detaches window before it goes out of scope, so na is not left with a pointer to
			// freed memory.
			ntfs_attr_reuse_buffer(na, nullptr, 0);
		}
		// The block count below rounds down and is limited to what buf holds, for instance 16
		// blocks of 4096 bytes or 64 of 1024.
		uint32_t bk = f.type == AT_INDEX_ALLOCATION ? 4096 : ni->vol->mft_record_size;
		if (f.type == AT_INDEX_ALLOCATION || (f.type == AT_DATA && ni->mft_no == 0))
			ntfs_attr_mst_pread(na, 0, std::min<int64_t>(end / bk, 65536 / bk), bk, buf.data());
		ntfs_attr_release(na);
	}
	return static_cast<int>(attrs.size());
}

}  // namespace fuzz
