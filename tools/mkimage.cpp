// mkimage: builds an NTFS image from a description file and/or a host directory tree, and
// prints the manifest (one line per stream: path, record, stream, size, MD5, tab-separated; a
// linked file's streams once per path; with links, times, deleted files, cluster reuse, raw
// names or orphans also lines starting with '#': "#deleted" before a deleted file's stream line,
// "#record", "#fn-times", "#raw-name" and "#reused", described at manifest_text in
// tests/support/imgbuild/build.cpp).
//
// Usage: mkimage [-f DESCRIPTION] [-r HOSTDIR] [-m MANIFEST] IMAGE
//   -f  read the description (below); "-" reads standard input
//   -r  import HOSTDIR recursively into the root directory (names sorted, contents read whole,
//       each file's times to the second)
//   -m  write the manifest to MANIFEST instead of standard output
//
// Description file: one statement per line; '#' starts a comment; words are separated by
// blanks; a word may be double-quoted ("a b", with \", \\, \n and \t escapes). Numbers are
// decimal (a leading 0 does not make octal); sizes take K, M, G or T. Only fields said to be
// hexadecimal take 0x.
// Volume statements (before or between file statements):
//   sector-size N | cluster-size N | mft-record-size N | index-block-size N | volume-size N
//   label TEXT | no-label | version MAJOR.MINOR | dirty | serial N (decimal or 0x hexadecimal)
//   mft-fragments N | mft-extents N | mft-spare N
//   logfile clean|dirty|empty|bad-version|torn|too-small | logfile-size N
//   hiberfil zero|hibr|other | upcase-length N (the builder's table cut or padded to N entries)
//   partition            starts the next volume; with any partition the image is a disk
// Disk statement (anywhere, once; makes the image a disk even without partition):
//   disk-table mbr|extended|gpt   the partition table: MBR primaries (the default, 1 to 4
//       volumes), the first volume primary and the others logical in an extended partition,
//       or GPT with a protective MBR and a backup table at the end of the disk
// A disk's manifest starts each volume with "# partition N at byte OFFSET", N as readers
// number it (logical partitions from 5).
// File statements:
//   dir PATH [FILEOPT...]
//   file PATH [FILEOPT...] [STREAMOPT...]     the options give the unnamed $DATA
//   stream NAME [STREAMOPT...]                a named $DATA of the last file
//   many DIR COUNT [STREAMOPT...]             files DIR/f000001 ... with the same contents
//   link PATH                                 another name of the last file (not a directory):
//                                             a $FILE_NAME with its namespace, an index entry
// FILEOPT: ns=posix|win32|dos|win32+dos, dos=NAME, encrypted, hidden, attr-list,
//   attr-list-nonresident, index-node-entries=N (directories),
//   crtime=T, mtime=T, ctime=T (MFT change), atime=T: ISO 8601 UTC, YYYY-MM-DDTHH:MM:SS with up
//   to 7 fraction digits and an optional Z, in $STANDARD_INFORMATION and every $FILE_NAME;
//   fn-times=T or fn-times=CRTIME,MTIME,CTIME,ATIME gives the $FILE_NAME copies other values,
//   deleted (built whole, then deleted: no index entry, record and clusters free),
//   reuse-clusters=PATH[:N] (the unnamed $DATA takes the clusters of the deleted file PATH, all
//   or its first N, then more as usual; not with resident, compressed, sparse, fragments, runs).
//   Test only, for volumes no file system writes: raw-name=HEX:HEX... (the on-disk name as
//   UTF-16 code units, hexadecimal; the path stays the file's name in the manifest) and
//   orphan-parent=RECORD (the $FILE_NAME names that record as parent; no directory lists it).
// STREAMOPT: text=STRING (the contents), size=N with fill=zero|random|text|mixed[:SEED]
//   (default text), from=HOSTFILE, resident, nonresident, compressed, unit=N (compressed, or
//   the field of a sparse stream: 4 by default, unit=0), sparse, init=N (up to the size),
//   fragments=N, backward (with fragments; neither with compressed or sparse), extents=N,
//   runs=LCN:LEN,...  (LCN "-" for a hole). Options that cannot go together are refused.
// Example:
//   cluster-size 4096
//   dir /docs index-node-entries=4
//   file /docs/a.txt text="hello"
//   file /docs/big.bin size=3M fill=mixed:7 compressed
//   stream "Zone.Identifier" text="[ZoneTransfer]"
#include "imgbuild/ntfsbuild.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

using namespace ntfsbuild;

namespace {

[[noreturn]] void die(const std::string &why)
{
	throw std::runtime_error(why);
}

// Numbers are decimal (leading zeros are only zeros: "010" is ten) with an optional K, M, G or T;
// `hex` also takes 0x and hexadecimal digits, for the fields documented so.
uint64_t parse_size(const std::string &s, bool hex = false)
{
	if (s.empty()) die("empty number");
	bool is_hex = hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	size_t i = is_hex ? 2 : 0;
	uint64_t v = 0, base = is_hex ? 16 : 10;
	size_t digits = 0;
	for (; i < s.size(); i++, digits++) {
		int d = isdigit((unsigned char)s[i]) ? s[i] - '0'
			: is_hex && isxdigit((unsigned char)s[i]) ? tolower((unsigned char)s[i]) - 'a' + 10 : -1;
		if (d < 0) break;
		if (v > (UINT64_MAX - (uint64_t)d) / base) die("number \"" + s + "\" out of range");
		v = v * base + (uint64_t)d;
	}
	std::string suf = s.substr(i);
	unsigned shift = 0;
	if (suf == "K" || suf == "k") shift = 10;
	else if (suf == "M" || suf == "m") shift = 20;
	else if (suf == "G" || suf == "g") shift = 30;
	else if (suf == "T" || suf == "t") shift = 40;
	else if (!suf.empty()) die("bad number \"" + s + "\"");
	if (!digits) die("bad number \"" + s + "\"");
	if (shift && v > (UINT64_MAX >> shift)) die("number \"" + s + "\" out of range");
	return v << shift;
}

std::vector<std::string> split_words(const std::string &line, int lineno)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && isspace((unsigned char)line[i])) i++;
		if (i >= line.size() || line[i] == '#') break;
		std::string cur;
		bool any = false;
		while (i < line.size() && !isspace((unsigned char)line[i])) {
			if (line[i] == '"') {
				any = true;
				for (i++; i < line.size() && line[i] != '"'; i++) {
					if (line[i] == '\\' && i + 1 < line.size()) {
						char c = line[++i];
						cur += c == 'n' ? '\n' : c == 't' ? '\t' : c;
						continue;
					}
					cur += line[i];
				}
				if (i >= line.size()) die("line " + std::to_string(lineno) + ": unterminated quote");
				i++;
			} else {
				cur += line[i++];
			}
		}
		if (!cur.empty() || any) w.push_back(cur);
	}
	return w;
}

std::vector<uint8_t> read_host_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) die("cannot read " + path);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Namespace parse_ns(const std::string &v)
{
	if (v == "posix") return Namespace::Posix;
	if (v == "win32") return Namespace::Win32;
	if (v == "dos") return Namespace::Dos;
	if (v == "win32+dos") return Namespace::Win32AndDos;
	die("bad namespace " + v);
}

// One time for all four, or CRTIME,MTIME,CTIME,ATIME.
Times parse_times(const std::string &v)
{
	std::vector<uint64_t> t;
	std::stringstream ss(v);
	std::string item;
	while (std::getline(ss, item, ',')) t.push_back(parse_time(item));
	if (t.size() == 1) return {t[0], t[0], t[0], t[0]};
	if (t.size() != 4) die("fn-times takes one time or four (crtime,mtime,ctime,atime)");
	return {t[0], t[1], t[2], t[3]};
}

// UTF-16 code units in hexadecimal, ':' between them: "002e:002e", "d800", "0061:0000:0062".
std::u16string parse_units(const std::string &v)
{
	std::u16string u;
	std::stringstream ss(v);
	std::string item;
	while (std::getline(ss, item, ':')) {
		if (item.empty() || item.size() > 4 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
			die("bad code unit \"" + item + "\" in raw-name (hexadecimal, at most 4 digits)");
		u += (char16_t)std::stoul(item, nullptr, 16);
	}
	if (u.empty() || u.size() > 255) die("raw-name takes 1 to 255 code units");
	return u;
}

// Applies one option word to a file or its stream; false when the word is neither.
bool apply_option(const std::string &word, File *f, Stream *s)
{
	size_t eq = word.find('=');
	std::string k = word.substr(0, eq), v = eq == std::string::npos ? "" : word.substr(eq + 1);
	if (f) {
		if (k == "ns") { f->ns = parse_ns(v); return true; }
		if (k == "dos") { f->dos_name = v; return true; }
		if (k == "encrypted") { f->encrypted = true; return true; }
		if (k == "hidden") { f->hidden_system = true; return true; }
		if (k == "attr-list") { f->attr_list = true; return true; }
		if (k == "attr-list-nonresident") { f->attr_list_nonresident = true; return true; }
		if (k == "index-node-entries") { f->index_node_entries = (uint32_t)parse_size(v); return true; }
		if (k == "crtime") { f->times.crtime = parse_time(v); return true; }
		if (k == "mtime") { f->times.mtime = parse_time(v); return true; }
		if (k == "ctime") { f->times.ctime = parse_time(v); return true; }
		if (k == "atime") { f->times.atime = parse_time(v); return true; }
		if (k == "fn-times") { f->fn_times = parse_times(v); return true; }
		if (k == "deleted") { f->deleted = true; return true; }
		if (k == "reuse-clusters") {
			size_t c = v.rfind(':');
			f->reuse_clusters = v.substr(0, c);
			f->reuse_count = c == std::string::npos ? 0 : parse_size(v.substr(c + 1));
			if (c != std::string::npos && !f->reuse_count) die("reuse-clusters=" + v + ": no clusters");
			return true;
		}
		if (k == "raw-name") { f->raw_name = parse_units(v); return true; }
		if (k == "orphan-parent") { f->orphan_parent = parse_size(v); return true; }
	}
	if (!s) return false;
	if (k == "text") { s->data.assign(v.begin(), v.end()); return true; }
	if (k == "size") { s->size = parse_size(v); if (!s->gen) s->gen = fill_generator(Fill::Text); return true; }
	if (k == "fill") {
		std::string kind = v.substr(0, v.find(':'));
		uint64_t seed = v.find(':') == std::string::npos ? 1 : parse_size(v.substr(v.find(':') + 1));
		Fill fk = kind == "zero" ? Fill::Zero : kind == "random" ? Fill::Random : kind == "text" ? Fill::Text
			: kind == "mixed" ? Fill::Mixed : (die("bad fill " + kind), Fill::Zero);
		s->gen = fill_generator(fk, seed);
		return true;
	}
	if (k == "from") { s->data = read_host_file(v); return true; }
	if (k == "resident") { s->residency = Residency::Resident; return true; }
	if (k == "nonresident") { s->residency = Residency::NonResident; return true; }
	if (k == "compressed") { s->compressed = true; return true; }
	if (k == "unit") { s->compression_unit = (uint8_t)parse_size(v); return true; }
	if (k == "sparse") { s->sparse = true; return true; }
	if (k == "init") { s->initialized_size = parse_size(v); return true; }
	if (k == "fragments") { s->fragments = (uint32_t)parse_size(v); return true; }
	if (k == "backward") { s->backward = true; return true; }
	if (k == "extents") { s->extents = (uint32_t)parse_size(v); return true; }
	if (k == "runs") {
		std::stringstream ss(v);
		std::string item;
		while (std::getline(ss, item, ',')) {
			size_t c = item.find(':');
			if (c == std::string::npos) die("bad run " + item);
			std::string l = item.substr(0, c);
			s->runs.push_back({l == "-" ? -1 : (int64_t)parse_size(l), parse_size(item.substr(c + 1))});
		}
		return true;
	}
	return false;
}

void finish_stream(Stream &s, bool unit_given)
{
	if (s.gen && !s.data.empty()) die("a stream takes either text/from or size/fill");
	if (!s.gen) s.size = 0;
	if (unit_given && !s.compressed && !s.sparse) die("unit= applies to compressed or sparse streams");
	std::string why = stream_problem(s);
	if (!why.empty()) die(why);
}

// The options of one stream, then the checks that they go together.
void stream_options(const std::vector<std::string> &w, size_t from, File *f, Stream &s)
{
	bool unit_given = false;
	for (size_t i = from; i < w.size(); i++) {
		if (!apply_option(w[i], f, &s)) die("unknown option " + w[i]);
		unit_given |= w[i].rfind("unit=", 0) == 0;
	}
	finish_stream(s, unit_given);
}

void parse_description(std::istream &in, std::vector<Volume> &vols, bool &disk,
		       std::optional<DiskTable> &table)
{
	std::string line;
	int lineno = 0;
	Volume *v = &vols.back();
	auto last_file = [&]() -> File & {
		if (v->files.empty() || v->files.back().directory) die("line " + std::to_string(lineno) + ": stream without a file");
		return v->files.back();
	};
	while (std::getline(in, line)) {
		lineno++;
		std::vector<std::string> w = split_words(line, lineno);
		if (w.empty()) continue;
		const std::string &cmd = w[0];
		auto arg = [&](size_t i) -> const std::string & {
			if (i >= w.size()) die("line " + std::to_string(lineno) + ": " + cmd + " needs an argument");
			return w[i];
		};
		try {
			if (cmd == "sector-size") v->geom.sector_size = (uint32_t)parse_size(arg(1));
			else if (cmd == "cluster-size") v->geom.cluster_size = (uint32_t)parse_size(arg(1));
			else if (cmd == "mft-record-size") v->geom.mft_record_size = (uint32_t)parse_size(arg(1));
			else if (cmd == "index-block-size") v->geom.index_block_size = (uint32_t)parse_size(arg(1));
			else if (cmd == "volume-size") v->geom.volume_size = parse_size(arg(1));
			else if (cmd == "label") v->label = arg(1);
			else if (cmd == "no-label") v->label.reset();
			else if (cmd == "serial") v->serial = parse_size(arg(1), true);
			else if (cmd == "version") {
				unsigned ma = 0, mi = 0;
				if (sscanf(arg(1).c_str(), "%u.%u", &ma, &mi) != 2) die("bad version");
				v->major_ver = (uint8_t)ma;
				v->minor_ver = (uint8_t)mi;
			} else if (cmd == "dirty") v->vol_flags |= VOLUME_IS_DIRTY;
			else if (cmd == "mft-fragments") v->mft_fragments = (uint32_t)parse_size(arg(1));
			else if (cmd == "mft-extents") v->mft_extents = (uint32_t)parse_size(arg(1));
			else if (cmd == "mft-spare") v->mft_spare_records = (uint32_t)parse_size(arg(1));
			else if (cmd == "logfile-size") v->logfile_size = parse_size(arg(1));
			else if (cmd == "logfile") {
				const std::string &k = arg(1);
				v->logfile = k == "clean" ? LogFileKind::Clean : k == "dirty" ? LogFileKind::Dirty
					: k == "empty" ? LogFileKind::Empty : k == "bad-version" ? LogFileKind::BadVersion
					: k == "torn" ? LogFileKind::TornSector : k == "too-small" ? LogFileKind::TooSmall
					: (die("bad logfile kind " + k), LogFileKind::Clean);
			} else if (cmd == "hiberfil") {
				const std::string &k = arg(1);
				v->hiberfil = k == "zero" ? HiberKind::Zero : k == "hibr" ? HiberKind::Hibr
					: k == "other" ? HiberKind::Other : (die("bad hiberfil kind " + k), HiberKind::None);
			} else if (cmd == "upcase-length") {
				std::vector<uint16_t> t = default_upcase();
				size_t n = (size_t)parse_size(arg(1));
				for (size_t i = t.size(); i < n; i++) t.push_back((uint16_t)i);
				t.resize(n);
				v->upcase = t;
			} else if (cmd == "partition") {
				if (!disk && !v->files.empty()) die("partition after files of an unpartitioned volume");
				if (disk) { vols.push_back(Volume{}); v = &vols.back(); }
				disk = true;
			} else if (cmd == "disk-table") {
				const std::string &k = arg(1);
				if (table) die("disk-table given twice");
				table = k == "mbr" ? DiskTable::Mbr : k == "extended" ? DiskTable::Extended
					: k == "gpt" ? DiskTable::Gpt : (die("bad disk-table " + k), DiskTable::Mbr);
			} else if (cmd == "dir" || cmd == "file") {
				File f;
				f.path = arg(1);
				f.directory = cmd == "dir";
				Stream s;
				if (f.directory) {
					for (size_t i = 2; i < w.size(); i++)
						if (!apply_option(w[i], &f, nullptr)) die("unknown option " + w[i]);
				} else {
					stream_options(w, 2, &f, s);
					f.streams.push_back(std::move(s));
				}
				v->files.push_back(std::move(f));
			} else if (cmd == "link") {
				if (v->files.empty()) die("link without a file");
				v->files.back().links.push_back(arg(1));
			} else if (cmd == "stream") {
				File &f = last_file();
				Stream s;
				s.name = arg(1);
				stream_options(w, 2, nullptr, s);
				f.streams.push_back(std::move(s));
			} else if (cmd == "many") {
				std::string dir = arg(1);
				if (!dir.empty() && dir.back() == '/') dir.pop_back();  // "many / N" fills the root
				uint64_t count = parse_size(arg(2));
				Stream s;
				stream_options(w, 3, nullptr, s);
				for (uint64_t k = 1; k <= count; k++) {
					char name[32];
					snprintf(name, sizeof name, "/f%06llu", (unsigned long long)k);
					File f;
					f.path = dir + name;
					f.streams.push_back(s);
					v->files.push_back(std::move(f));
				}
			} else {
				die("unknown statement " + cmd);
			}
		} catch (const std::exception &e) {
			std::string m = e.what();
			if (m.rfind("line ", 0) == 0) throw;
			throw std::runtime_error("line " + std::to_string(lineno) + ": " + m);
		}
	}
}

// A host file's times; seconds only, as stat gives them on both targets. The host keeps no
// creation time POSIX can read: st_ctime stands in (on Windows it is the creation time).
Times host_times(const std::filesystem::path &p)
{
	struct stat st;
	if (stat(p.string().c_str(), &st) != 0) die("cannot stat " + p.string());
	auto nt = [](time_t t) { return (uint64_t)((int64_t)t + 11644473600LL) * 10000000ULL; };
	Times t;
	t.crtime = nt(st.st_ctime);
	t.mtime = nt(st.st_mtime);
	t.ctime = nt(st.st_ctime);
	t.atime = nt(st.st_atime);
	return t;
}

void import_tree(const std::filesystem::path &host, const std::string &at, Volume &v)
{
	std::vector<std::filesystem::directory_entry> entries;
	for (auto &e : std::filesystem::directory_iterator(host)) entries.push_back(e);
	std::sort(entries.begin(), entries.end(), [](auto &a, auto &b) { return a.path().filename() < b.path().filename(); });
	for (auto &e : entries) {
		File f;
		f.path = at + "/" + e.path().filename().string();
		f.times = host_times(e.path());
		if (e.is_directory()) {
			f.directory = true;
			v.files.push_back(f);
			import_tree(e.path(), f.path, v);
		} else if (e.is_regular_file()) {
			Stream s;
			s.data = read_host_file(e.path().string());
			f.streams.push_back(std::move(s));
			v.files.push_back(std::move(f));
		}
	}
}

int usage()
{
	fprintf(stderr, "Usage: mkimage [-f DESCRIPTION] [-r HOSTDIR] [-m MANIFEST] IMAGE\n");
	return 2;
}

}  // namespace

int main(int argc, char **argv)
{
	std::string desc, hostdir, manifest, image;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if ((a == "-f" || a == "-r" || a == "-m") && i + 1 < argc) {
			(a == "-f" ? desc : a == "-r" ? hostdir : manifest) = argv[++i];
		} else if (a == "-h" || a == "--help") {
			usage();
			return 0;
		} else if (!a.empty() && a[0] == '-') {
			return usage();
		} else if (image.empty()) {
			image = a;
		} else {
			return usage();
		}
	}
	if (image.empty()) return usage();
	try {
		std::vector<Volume> vols(1);
		bool disk = false;
		std::optional<DiskTable> table;
		if (!desc.empty()) {
			if (desc == "-") {
				parse_description(std::cin, vols, disk, table);
			} else {
				std::ifstream in(desc);
				if (!in) die("cannot read " + desc);
				parse_description(in, vols, disk, table);
			}
		}
		disk |= table.has_value();
		if (!hostdir.empty()) import_tree(hostdir, "", vols[0]);
		std::vector<Built> built;
		if (disk) built = build_disk(vols, image, table.value_or(DiskTable::Mbr));
		else built.push_back(build_volume(vols[0], image));
		std::string text;
		for (size_t i = 0; i < built.size(); i++) {
			size_t n = table == DiskTable::Extended && i ? i + 4 : i + 1;
			if (disk) text += "# partition " + std::to_string(n) + " at byte " + std::to_string(built[i].volume_offset) + "\n";
			text += built[i].manifest_text();
		}
		if (manifest.empty()) {
			fputs(text.c_str(), stdout);
		} else {
			std::ofstream out(manifest, std::ios::binary);
			out << text;
			if (!out) die("cannot write " + manifest);
		}
	} catch (const std::exception &e) {
		fprintf(stderr, "mkimage: %s\n", e.what());
		return 1;
	}
	return 0;
}
