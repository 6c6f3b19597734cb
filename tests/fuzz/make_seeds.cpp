// Writes the seed corpora of the fuzz targets into OUTDIR/<target>/, every seed made by the
// image builder: boot sectors of several geometries, records and index blocks of the base volume
// (with their update sequences removed, as the targets expect), extents' mapping pairs, LZNT1
// streams, journal and hibernation headers of every kind, small whole volumes and disks, packed.
//
// Usage: fuzz_make_seeds OUTDIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_common.h"
#include "imgbuild/lznt1.h"
#include "test_files.h"

using namespace ntfsbuild;
namespace fs = std::filesystem;

namespace {

std::string outdir;
int seq = 0;

void seed(const std::string &target, const std::vector<uint8_t> &bytes)
{
	fs::create_directories(outdir + "/" + target);
	char name[32];
	snprintf(name, sizeof(name), "/seed-%03d", seq++);
	std::ofstream(outdir + "/" + target + name, std::ios::binary)
	        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> decoded(const Built &b, uint64_t offset, uint32_t size)
{
	std::vector<uint8_t> r = read_bytes(b.image, offset, size);
	fuzz::unprotect(r.data(), size);
	return r;
}

// The stream bytes [0, len) of a non-resident stream laid out in runs.
std::vector<uint8_t> stream_bytes(const Built &b, const std::vector<Run> &runs, size_t len)
{
	std::vector<uint8_t> out;
	for (const Run &r : runs) {
		for (uint64_t c = 0; c < r.length && out.size() < len; c++) {
			std::vector<uint8_t> cl = r.lcn < 0 ? std::vector<uint8_t>(b.geom.cluster_size)
			                                    : read_bytes(b.image, b.cluster_offset(r.lcn + c), b.geom.cluster_size);
			out.insert(out.end(), cl.begin(), cl.end());
		}
	}
	out.resize(std::min(out.size(), len));
	return out;
}

void records_seed(const std::string &target, const Built &b, const std::vector<uint64_t> &recs,
                  const std::vector<uint8_t> &tail = {})
{
	std::vector<uint8_t> s{0};
	for (uint64_t r : recs) {
		std::vector<uint8_t> rec = decoded(b, b.record_offset(r), b.geom.mft_record_size);
		s.insert(s.end(), rec.begin(), rec.end());
	}
	s.insert(s.end(), tail.begin(), tail.end());
	seed(target, s);
}

// An extent of the runlist target: length, lowest and highest VCN, mapping pairs.
void put_extent(std::vector<uint8_t> &s, const std::vector<uint8_t> &attr)
{
	uint16_t mp_ofs;
	memcpy(&mp_ofs, attr.data() + 0x20, 2);
	std::vector<uint8_t> mp(attr.begin() + mp_ofs, attr.end());
	while (mp.size() > 1 && !mp.back() && !mp[mp.size() - 2])
		mp.pop_back();
	s.push_back(static_cast<uint8_t>(std::min<size_t>(mp.size(), 255)));
	s.insert(s.end(), attr.begin() + 0x10, attr.begin() + 0x20);
	s.insert(s.end(), mp.begin(), mp.begin() + std::min<size_t>(mp.size(), 255));
}

Volume small(uint32_t cluster, uint32_t record)
{
	Volume v;
	v.geom.cluster_size = cluster;
	v.geom.mft_record_size = record;
	v.geom.volume_size = 1u << 20;
	v.logfile_size = 8192;
	v.mft_spare_records = 0;
	std::vector<uint16_t> up = default_upcase();
	up.resize(128);
	v.upcase = up;
	return v;
}

File text_file(const std::string &path, const std::string &text)
{
	File f;
	f.path = path;
	Stream s;
	s.data.assign(text.begin(), text.end());
	f.streams.push_back(s);
	return f;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: fuzz_make_seeds OUTDIR\n");
		return 2;
	}
	outdir = argv[1];
	fs::create_directories(outdir);
	std::string img = outdir + "/base.img";
	Built b = build_volume(fuzz::base_description(), img);
	uint32_t rs = b.geom.mft_record_size;

	// Boot sectors: the base volume and other sector and cluster sizes.
	seed("bootsect", read_bytes(img, 0, 512));
	for (auto [sector, cluster, record] : {std::tuple{4096u, 4096u, 4096u}, {512u, 65536u, 1024u}, {2048u, 2048u, 4096u}}) {
		Volume v = small(cluster, record);
		v.geom.sector_size = sector;
		v.geom.volume_size = 4u << 20;
		Built o = build_volume(v, outdir + "/o.img");
		seed("bootsect", read_bytes(o.image, 0, 512));
	}

	// Update sequences as they are on disk: records, an index block, a restart page.
	for (uint64_t r : {uint64_t(0), uint64_t(5), uint64_t(24), b.file("/ext.bin").record})
		seed("mst", read_bytes(img, b.record_offset(r), rs));
	seed("mst", read_bytes(img, b.cluster_offset(b.file("/d").index_runs[0].lcn), 4096));
	seed("mst", read_bytes(img, b.cluster_offset(b.file("/$LogFile").runs.at("")[0].lcn), 4096));

	// Single records of every kind the base volume has.
	for (const char *p : {"/frag.bin", "/comp.bin", "/sparse.bin", "/d/a.txt", "/", "/$MFT", "/$Volume", "/$UpCase", "/d"})
		records_seed("record", b, {b.file(p).record});

	// The attribute list file with its extents.
	const FileLocation &ext = b.file("/ext.bin");
	std::vector<uint64_t> al{ext.record};
	al.insert(al.end(), ext.extent_records.begin(), ext.extent_records.end());
	records_seed("attrlist", b, al);

	// The directory: its record and its index blocks.
	const FileLocation &d = b.file("/d");
	std::vector<uint8_t> blocks;
	uint64_t nblocks = 0;
	for (const Run &r : d.index_runs)
		nblocks += r.length * b.geom.cluster_size / 4096;
	for (uint64_t i = 0; i < nblocks && i < 8; i++) {
		std::vector<uint8_t> blk = stream_bytes(b, d.index_runs, (i + 1) * 4096);
		std::vector<uint8_t> one(blk.end() - 4096, blk.end());
		fuzz::unprotect(one.data(), 4096);
		blocks.insert(blocks.end(), one.begin(), one.end());
	}
	records_seed("index", b, {d.record}, blocks);
	records_seed("index", b, {b.file("/").record});

	// Mapping pairs of every non-resident attribute record, extents in order and reversed.
	std::vector<std::vector<uint8_t>> ext_attrs;
	for (const AttrLocation &a : b.attrs) {
		std::vector<uint8_t> rec = read_bytes(img, a.offset, a.length);
		if (a.length < 0x40 || !rec[8])
			continue;
		std::vector<uint8_t> s;
		put_extent(s, rec);
		seed("runlist", s);
		if (a.record == ext.record || std::find(ext.extent_records.begin(), ext.extent_records.end(), a.record) != ext.extent_records.end())
			if (a.type == ntfsbuild::AT_DATA)
				ext_attrs.push_back(rec);
	}
	for (int order = 0; order < 2; order++) {
		std::vector<uint8_t> s;
		for (size_t i = 0; i < ext_attrs.size(); i++)
			put_extent(s, ext_attrs[order ? ext_attrs.size() - 1 - i : i]);
		seed("runlist", s);
	}

	// LZNT1 streams of one 64 KiB block (byte 0: 4096 << 4) and of short blocks.
	for (Fill f : {Fill::Text, Fill::Mixed, Fill::Zero, Fill::Random}) {
		std::vector<uint8_t> data = generate(fill_generator(f, 3), 65536);
		std::vector<uint8_t> c = lznt1_compress(data.data(), data.size());
		std::vector<uint8_t> s{4, 0};
		s.insert(s.end(), c.begin(), c.begin() + static_cast<ptrdiff_t>(std::min<size_t>(c.size(), 65536)));
		seed("decompress", s);
	}
	{
		std::vector<uint8_t> data = generate(fill_generator(Fill::Text, 9), 3000);
		std::vector<uint8_t> c = lznt1_compress(data.data(), data.size());
		std::vector<uint8_t> s{0x80, 10};
		s.insert(s.end(), c.begin(), c.end());
		seed("decompress", s);
	}

	// Journals of every kind (their first 16 KiB), hibernation headers of every kind.
	for (LogFileKind k : {LogFileKind::Clean, LogFileKind::Dirty, LogFileKind::Empty, LogFileKind::BadVersion, LogFileKind::TornSector}) {
		Volume v = fuzz::base_description();
		v.logfile = k;
		Built o = build_volume(v, outdir + "/o.img");
		std::vector<uint8_t> log = stream_bytes(o, o.file("/$LogFile").runs.at(""), 16384);
		fuzz::unprotect(log.data(), 4096);
		fuzz::unprotect(log.data() + 4096, 4096);
		log.insert(log.begin(), k == LogFileKind::TornSector ? 3 : 0);
		seed("logfile", log);
	}
	for (HiberKind k : {HiberKind::Zero, HiberKind::Hibr, HiberKind::Other}) {
		Volume v = fuzz::base_description();
		v.hiberfil = k;
		Built o = build_volume(v, outdir + "/o.img");
		seed("hiberfile", stream_bytes(o, o.file("/hiberfil.sys").runs.at(""), 4096));
	}

	// Whole volumes of at most 1 MiB, packed.
	{
		Volume v = small(512, 1024);
		File dir;
		dir.path = "/d";
		dir.directory = true;
		dir.index_node_entries = 2;
		v.files.push_back(dir);
		for (const char *n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
			v.files.push_back(text_file(std::string("/d/") + n, n));
		File comp;
		comp.path = "/d/comp.bin";
		Stream s;
		s.size = 12000;
		s.gen = fill_generator(Fill::Text, 5);
		s.compressed = true;
		s.compression_unit = 4;
		comp.streams.push_back(s);
		v.files.push_back(comp);
		File al = text_file("/list.txt", "listed");
		al.attr_list = true;
		Stream named;
		named.name = "alt";
		named.data = {'x', 'y'};
		al.streams.push_back(named);
		v.files.push_back(al);
		Built o = build_volume(v, outdir + "/o.img");
		seed("volume", fuzz::pack_image(file_bytes(o.image)));
	}
	{
		Volume v = small(4096, 4096);
		v.geom.sector_size = 4096;
		File f = text_file("/big.bin", "");
		f.streams[0].data.clear();
		f.streams[0].size = 40000;
		f.streams[0].gen = fill_generator(Fill::Mixed, 2);
		f.streams[0].fragments = 3;
		f.streams[0].extents = 2;
		v.files.push_back(f);
		Built o = build_volume(v, outdir + "/o.img");
		seed("volume", fuzz::pack_image(file_bytes(o.image)));
	}
	{
		Volume v = small(1024, 1024);
		v.mft_extents = 2;
		v.mft_fragments = 2;
		v.files.push_back(text_file("/x", "x"));
		Built o = build_volume(v, outdir + "/o.img");
		seed("volume", fuzz::pack_image(file_bytes(o.image)));
	}
	// Salvage inputs: a small volume whole, and with each damage the salvage roads are for.
	{
		Volume v = small(1024, 1024);
		v.files.push_back(text_file("/a.txt", "salvage"));
		File f = text_file("/frag.bin", "");
		f.streams[0].data.clear();
		f.streams[0].size = 6000;
		f.streams[0].gen = fill_generator(Fill::Text, 3);
		f.streams[0].fragments = 3;
		v.files.push_back(f);
		Built o = build_volume(v, outdir + "/o.img");
		const std::vector<uint8_t> img = file_bytes(o.image);
		auto zero = [](std::vector<uint8_t> &b, uint64_t at, size_t n) {
			std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
			          b.begin() + static_cast<std::ptrdiff_t>(at + n), 0);
		};
		seed("salvage", fuzz::pack_image(img));
		std::vector<uint8_t> d = img;
		zero(d, 0, 512);
		seed("salvage", fuzz::pack_image(d));
		zero(d, o.record_offset(0), 1024);
		zero(d, o.record_offset(0, true), 1024);
		seed("salvage", fuzz::pack_image(d));
		d = img;
		d[o.record_offset(o.file("/frag.bin").record) + 0x16] &= 0xFE;
		seed("salvage", fuzz::pack_image(d));
	}
	// Partition tables: every form the builder writes, the volumes cut to their boot sectors
	// (all the reader looks at), packed; and a chain of logical partitions that loops.
	for (auto [table, ss, count] : {std::tuple{DiskTable::Mbr, 512u, 2}, std::tuple{DiskTable::Extended, 512u, 3},
	                                std::tuple{DiskTable::Gpt, 512u, 2}, std::tuple{DiskTable::Gpt, 4096u, 2}}) {
		std::vector<Volume> vols(static_cast<size_t>(count), small(4096, ss > 1024 ? ss : 1024));
		for (Volume &v : vols)
			v.geom.sector_size = ss;
		DiskLayout where;
		std::vector<Built> bs = build_disk(vols, outdir + "/o.img", table, &where);
		std::vector<uint8_t> d = file_bytes(bs[0].image);
		for (const Built &b : bs)
			std::fill(d.begin() + static_cast<std::ptrdiff_t>(b.volume_offset + 512),
			          d.begin() + static_cast<std::ptrdiff_t>(b.volume_offset + b.geom.volume_size), 0);
		seed("partitions", fuzz::pack_image(d));
		if (table == DiskTable::Extended) {
			uint64_t link = where.ebrs[0] + 0x1CE + 8;  // the first EBR links to itself
			std::fill(d.begin() + static_cast<std::ptrdiff_t>(link), d.begin() + static_cast<std::ptrdiff_t>(link + 4), 0);
			seed("partitions", fuzz::pack_image(d));
		}
	}
	// Scanner inputs: flags, listed-size switch and size, on-disk size, then file contents from
	// the builder's generators with and without a repeated tail.
	auto scan_seed = [](uint8_t flags, uint64_t disk, std::vector<uint8_t> body) {
		std::vector<uint8_t> s{flags, 0, 0, 0, 0, 0};
		for (int i = 0; i < 8; i++)
			s.push_back(static_cast<uint8_t>(disk >> (8 * i)));
		s.insert(s.end(), body.begin(), body.end());
		seed("scan", s);
	};
	std::vector<uint8_t> text = generate(fill_generator(Fill::Text, 11), 10000);
	scan_seed(0, 12288, text);
	std::vector<uint8_t> tailed = text;
	tailed.insert(tailed.end(), 700, 0xDF);
	scan_seed(0, 4096, tailed);
	scan_seed(0x04, 4096, tailed);
	std::vector<uint8_t> random = generate(fill_generator(Fill::Random, 12), 5000);
	random.insert(random.end(), 512, 'A');
	scan_seed(0x01, 1u << 20, random);

	remove((outdir + "/o.img").c_str());
	remove(img.c_str());
	printf("%d seeds in %s\n", seq, outdir.c_str());
	return 0;
}
