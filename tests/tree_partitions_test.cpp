// korvel-tree's partition tables read from damaged and hostile disk images: each read as far as
// it goes, what it found listed, a warning for what was wrong, and no hang on a looping chain.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "device.h"
#include "imgbuild/ntfsbuild.h"
#include "volume_fixture.h"

namespace fs = std::filesystem;
using ntfsbuild::DiskLayout;
using ntfsbuild::DiskTable;

namespace {

struct Disk {
	std::string image;
	DiskLayout where;
	std::vector<uint64_t> starts;  // of the volumes, bytes
	uint32_t ss;
};

Disk build(DiskTable table, size_t volumes, uint32_t ss = 512)
{
	std::vector<ntfsbuild::Volume> vols(volumes);
	for (ntfsbuild::Volume &v : vols) {
		v.geom.sector_size = ss;
		v.geom.mft_record_size = ss > 1024 ? ss : 1024;
		v.geom.volume_size = 8u << 20;
	}
	Disk d{unique_test_file_name(".img"), {}, {}, ss};
	for (const ntfsbuild::Built &b : ntfsbuild::build_disk(vols, d.image, table, &d.where))
		d.starts.push_back(b.volume_offset);
	return d;
}

using Part = std::pair<unsigned, uint64_t>;  // number, start

struct Listed {
	std::vector<Part> parts;
	std::vector<bool> ntfs;
	std::string warnings;
};

Listed list(const std::string &image)
{
	std::vector<tree_partition> parts;
	std::vector<std::string> warnings;
	Listed l;
	EXPECT_EQ(tree_partitions(image.c_str(), &parts, &warnings), 1);
	for (const tree_partition &p : parts) {
		l.parts.emplace_back(p.number, p.start);
		l.ntfs.push_back(p.ntfs);
	}
	for (const std::string &w : warnings)
		l.warnings += w + "\n";
	return l;
}

void put_le(const std::string &image, uint64_t at, uint64_t v, unsigned width)
{
	ntfsbuild::patch_le(image, at, v, width);
}

// The GPT header at `at` with its CRC32 made right again after a change.
void reseal_header(const std::string &image, uint64_t at)
{
	std::vector<uint8_t> h = ntfsbuild::read_bytes(image, at, 92);
	for (int i = 16; i < 20; i++)
		h[i] = 0;
	put_le(image, at + 16, ntfsbuild::crc32(h.data(), h.size()), 4);
}

void reseal_entries(const std::string &image, uint64_t header, uint64_t entries)
{
	std::vector<uint8_t> e = ntfsbuild::read_bytes(image, entries, 128 * 128);
	put_le(image, header + 88, ntfsbuild::crc32(e.data(), e.size()), 4);
	reseal_header(image, header);
}

void flip(const std::string &image, uint64_t at)
{
	std::vector<uint8_t> b = ntfsbuild::read_bytes(image, at, 1);
	ntfsbuild::patch(image, at, {static_cast<uint8_t>(b.at(0) ^ 0x5A)});
}

struct Case {
	const char *what;
	std::function<void(const Disk &)> damage;
	size_t listed;         // the first this many volumes, at their numbers
	const char *warning;   // in the warnings; nullptr: none
};

void expect_case(const Disk &d, const Case &c, const std::vector<unsigned> &numbers)
{
	c.damage(d);
	Listed l = list(d.image);
	std::vector<Part> want;
	for (size_t i = 0; i < c.listed; i++)
		want.emplace_back(numbers[i], d.starts[i]);
	EXPECT_EQ(l.parts, want) << c.what;
	EXPECT_EQ(l.ntfs, std::vector<bool>(c.listed, true)) << c.what;
	if (c.warning)
		EXPECT_NE(l.warnings.find(c.warning), std::string::npos) << c.what << ": " << l.warnings;
	else
		EXPECT_EQ(l.warnings, "") << c.what;
	fs::remove(d.image);
}

}  // namespace

TEST(TreePartitions, ExtendedChainReadAsFarAsItGoes)
{
	// Volumes 1 (primary), 5, 6, 7; EBR k describes volume k + 1 and links to EBR k + 1.
	auto link = [](const Disk &d, size_t k) { return d.where.ebrs[k] + 0x1CE + 8; };
	auto rel = [](const Disk &d, size_t k) { return (d.where.ebrs[k] - d.where.ebrs[0]) / d.ss; };
	const Case cases[] = {
		{"sound", [](const Disk &) {}, 4, nullptr},
		{"a link back to an earlier EBR",
		 [&](const Disk &d) { put_le(d.image, link(d, 1), rel(d, 0), 4); }, 3, "loops back"},
		{"a link to itself", [&](const Disk &d) { put_le(d.image, link(d, 1), rel(d, 1), 4); }, 3,
		 "loops back"},
		{"a link outside the extended partition",
		 [&](const Disk &d) { put_le(d.image, link(d, 0), 0xFFFFFFF0, 4); }, 2, "outside"},
		{"an EBR without its signature",
		 [](const Disk &d) { put_le(d.image, d.where.ebrs[1] + 510, 0, 2); }, 2, "damaged"},
		{"an EBR with four entries",
		 [](const Disk &d) { put_le(d.image, d.where.ebrs[2] + 0x1DE + 4, 0x07, 1); }, 3,
		 "damaged"},
	};
	for (uint32_t ss : {512u, 4096u})
		for (const Case &c : cases) {
			SCOPED_TRACE(ss);
			expect_case(build(DiskTable::Extended, 4, ss), c, {1, 5, 6, 7});
		}
}

TEST(TreePartitions, ChainLongerThanTheCapStops)
{
	// 300 EBRs one sector apart, each with a one-sector logical partition right after it.
	std::string image = unique_test_file_name(".img");
	const uint64_t ext = 2048, n = 300;
	{
		FILE *f = fopen(image.c_str(), "wb");
		ASSERT_TRUE(f);
		fclose(f);
	}
	fs::resize_file(image, (ext + 2 * n + 16) * 512);
	auto entry = [&](uint64_t at, uint8_t type, uint64_t start, uint64_t count) {
		put_le(image, at + 4, type, 1);
		put_le(image, at + 8, start, 4);
		put_le(image, at + 12, count, 4);
	};
	put_le(image, 510, 0xAA55, 2);
	entry(0x1BE, 0x0F, ext, 2 * n + 8);
	for (uint64_t k = 0; k < n; k++) {
		uint64_t ebr = (ext + 2 * k) * 512;
		put_le(image, ebr + 510, 0xAA55, 2);
		entry(ebr + 0x1BE, 0x07, 1, 1);
		entry(ebr + 0x1CE, 0x05, 2 * (k + 1), 2);
	}
	Listed l = list(image);
	ASSERT_EQ(l.parts.size(), 128u);
	EXPECT_EQ(l.parts.back(), (Part{132, (ext + 2 * 127 + 1) * 512}));
	EXPECT_NE(l.warnings.find("past 128 links"), std::string::npos) << l.warnings;
	fs::remove(image);
}

TEST(TreePartitions, DamagedGptReadThroughItsOtherCopy)
{
	// Entry 100's type GUID changed: a stray entry that only a damaged copy lists.
	auto stray = [](const Disk &d, uint64_t entries) { flip(d.image, entries + 100 * 128); };
	auto field = [](unsigned at, uint64_t v, unsigned width) {
		return [=](const Disk &d) {
			put_le(d.image, d.where.gpt_header + at, v, width);
			reseal_header(d.image, d.where.gpt_header);
		};
	};
	const Case cases[] = {
		{"sound", [](const Disk &) {}, 3, nullptr},
		{"primary header checksum wrong",
		 [](const Disk &d) { flip(d.image, d.where.gpt_header + 60); }, 3,
		 "primary GPT header is damaged"},
		{"primary header gone (the backup found in the last sector)",
		 [](const Disk &d) { ntfsbuild::patch(d.image, d.where.gpt_header, std::vector<uint8_t>(92)); },
		 3, "primary GPT header is damaged"},
		{"primary header's own LBA wrong", field(24, 7, 8), 3, "primary GPT header is damaged"},
		{"header size below 92", field(12, 91, 4), 3, "primary GPT header is damaged"},
		{"header size above the sector", field(12, 0xFFFFFFFF, 4), 3, "primary GPT header is damaged"},
		{"entry count without bound", field(80, 0xFFFFFFFF, 4), 3, "primary GPT header is damaged"},
		{"entry size 0", field(84, 0, 4), 3, "primary GPT header is damaged"},
		{"entry size 1 MiB", field(84, 1 << 20, 4), 3, "primary GPT header is damaged"},
		{"entries past the device", field(72, 1ull << 40, 8), 3, "primary GPT header is damaged"},
		{"entries' LBA overflowing", field(72, UINT64_MAX, 8), 3, "primary GPT header is damaged"},
		{"primary entries fail their checksum",
		 [&](const Disk &d) { stray(d, d.where.gpt_entries); }, 3, "the backup copy stands in"},
		{"primary entries fail, its alternate field points nowhere",
		 [&](const Disk &d) {
			 stray(d, d.where.gpt_entries);
			 field(32, 7, 8)(d);
		 },
		 3, "the backup copy stands in"},
		{"both entry arrays fail their checksum",
		 [&](const Disk &d) {
			 stray(d, d.where.gpt_entries);
			 stray(d, d.where.gpt_backup_entries);
		 },
		 3, "listed as found"},  // and the stray entry with them, checked below
		{"both headers gone",
		 [](const Disk &d) {
			 ntfsbuild::patch(d.image, d.where.gpt_header, std::vector<uint8_t>(92));
			 ntfsbuild::patch(d.image, d.where.gpt_backup_header, std::vector<uint8_t>(92));
		 },
		 0, "no GPT header that can be used"},
		{"both headers' checksums wrong",
		 [](const Disk &d) {
			 flip(d.image, d.where.gpt_header + 60);
			 flip(d.image, d.where.gpt_backup_header + 60);
		 },
		 3, "both GPT headers are damaged"},
	};
	for (uint32_t ss : {512u, 4096u})
		for (const Case &c : cases) {
			SCOPED_TRACE(ss);
			Disk d = build(DiskTable::Gpt, 3, ss);
			if (std::string(c.what) != "both entry arrays fail their checksum") {
				expect_case(d, c, {1, 2, 3});
				continue;
			}
			c.damage(d);
			Listed l = list(d.image);
			ASSERT_EQ(l.parts.size(), 4u) << l.warnings;
			EXPECT_EQ(l.parts[3].first, 4u);
			EXPECT_FALSE(l.ntfs[3]);
			EXPECT_NE(l.warnings.find(c.warning), std::string::npos) << l.warnings;
			fs::remove(d.image);
		}
}

TEST(TreePartitions, HostileEntriesNeverReadOutOfBounds)
{
	Disk d = build(DiskTable::Gpt, 3);
	// Entry 1 ends before it starts, entry 2 ends past every byte offset; both copies sealed.
	for (auto [header, entries] : {std::pair{d.where.gpt_header, d.where.gpt_entries},
	                               std::pair{d.where.gpt_backup_header, d.where.gpt_backup_entries}}) {
		put_le(d.image, entries + 0 * 128 + 40, 5, 8);
		put_le(d.image, entries + 1 * 128 + 40, UINT64_MAX, 8);
		reseal_entries(d.image, header, entries);
	}
	Listed l = list(d.image);
	EXPECT_EQ(l.parts, (std::vector<Part>{{1, d.starts[2]}})) << l.warnings;
	EXPECT_EQ(l.warnings, "");
	fs::remove(d.image);

	// MBR slots far past the device's end are listed, not NTFS, and nothing is read there.
	Disk m = build(DiskTable::Mbr, 2);
	put_le(m.image, 0x1BE + 2 * 16 + 4, 0x07, 1);
	put_le(m.image, 0x1BE + 2 * 16 + 8, 0xFFFFFFFF, 4);
	put_le(m.image, 0x1BE + 2 * 16 + 12, 0xFFFFFFFF, 4);
	Listed ml = list(m.image);
	ASSERT_EQ(ml.parts.size(), 3u);
	EXPECT_EQ(ml.parts[2], (Part{3, 0xFFFFFFFFull * 512}));
	EXPECT_EQ(ml.ntfs, (std::vector<bool>{true, true, false}));
	fs::remove(m.image);
}
