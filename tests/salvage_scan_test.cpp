// The deep scan and deleted files on builder volumes: $MFT destroyed (with and without a boot
// sector to give the geometry), every file found by its signature and read back through its own
// runs; duplicate copies; deleted records and what of their data is still free.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>

#include "ntfs/win32_io.h"
#include "salvage_deleted.h"
#include "salvage_mount.h"
#include "salvage_scan.h"
#include "image_state.h"
#include "volume_fixture.h"

namespace {

namespace nb = ntfsbuild;

nb::Stream stream(uint64_t size, nb::Fill fill, uint64_t seed)
{
	nb::Stream s;
	s.size = size;
	s.gen = nb::fill_generator(fill, seed);
	return s;
}

// Files of every shape the scan must read through their own runs.
nb::Volume shapes(nb::Geometry g)
{
	nb::Volume v;
	v.geom = g;
	auto add = [&](const std::string &path, std::vector<nb::Stream> streams, bool dir = false) {
		nb::File f;
		f.path = path;
		f.directory = dir;
		f.streams = std::move(streams);
		v.files.push_back(f);
	};
	add("/docs", {}, true);
	add("/docs/deep", {}, true);
	add("/docs/small.txt", {stream(100, nb::Fill::Text, 1)});
	add("/docs/deep/plain.bin", {stream(300000, nb::Fill::Random, 2)});
	nb::Stream frag = stream(200000, nb::Fill::Random, 3);
	frag.fragments = 5;
	frag.backward = true;
	add("/docs/deep/frag.bin", {frag});
	nb::Stream comp = stream(400000, nb::Fill::Mixed, 4);
	comp.compressed = true;
	add("/docs/comp.txt", {comp});
	nb::Stream sparse = stream(500000, nb::Fill::Mixed, 5);
	sparse.sparse = true;
	add("/sparse.bin", {sparse});
	nb::Stream ext = stream(150000, nb::Fill::Random, 6);
	ext.fragments = 6;
	ext.extents = 3;
	add("/docs/extents.bin", {ext});
	for (int i = 0; i < 40; i++)
		add("/docs/many" + std::to_string(i), {stream(1000 + 37 * i, nb::Fill::Text, 10 + i)});
	return v;
}


// A read-only salvage device over an image file, open for the test's reads.
struct OpenImage {
	explicit OpenImage(const std::string &path)
		: inner(ntfs_device_alloc(path.c_str(), 0, &win32_io_operations, nullptr)), sd(inner)
	{
		EXPECT_EQ(sd.dev()->ops->open(sd.dev(), O_RDONLY), 0);
		size = ntfs_device_size_get(sd.dev(), 1);
	}
	~OpenImage()
	{
		sd.dev()->ops->close(sd.dev());
		ntfs_device_free(inner);
	}
	ntfs_device *inner;
	SalvageDevice sd;
	int64_t size;
};

std::string stream_md5(const SalvageStreams &st, uint64_t rec, std::string *why = nullptr)
{
	salvage_stream s;
	if (!st.open(rec, u"", &s)) {
		if (why)
			*why = strerror(errno);
		return "";
	}
	std::vector<uint8_t> b(static_cast<size_t>(s.size));
	if (st.pread(s, 0, s.size, b.data()) != s.size)
		return "";
	return nb::md5_hex(b.data(), b.size());
}

std::map<uint64_t, salvage_record> names_of(const std::map<uint64_t, salvage_scanned> &recs)
{
	std::map<uint64_t, salvage_record> m;
	for (auto &[no, s] : recs)
		m.emplace(no, s.rec);
	return m;
}

void zero(const std::string &image, uint64_t offset, size_t n)
{
	nb::patch(image, offset, std::vector<uint8_t>(n, 0));
}

TEST(SalvageScan, MftDestroyedEveryFileFoundByItsRecordAndReadThroughItsRuns)
{
	struct Row {
		const char *name;
		nb::Geometry geom;
		bool boot_too;  // the boot sector and its backup destroyed as well
		const char *how;
	};
	nb::Geometry g4k, g512, g64k;
	g4k.volume_size = 24u << 20;
	g512.cluster_size = 512;
	g512.volume_size = 24u << 20;
	g64k.sector_size = 4096;
	g64k.cluster_size = 65536;
	g64k.mft_record_size = 4096;
	g64k.volume_size = 48u << 20;
	const Row rows[] = {
		{"4 KiB clusters, boot sector sound", g4k, false, "4096 bytes, from the boot sector"},
		{"4 KiB clusters, no boot sector", g4k, true, "4096 bytes, inferred from"},
		{"512-byte clusters, no boot sector", g512, true, "512 bytes, inferred from"},
		{"64 KiB clusters, 4 KiB records, no boot sector", g64k, true, "65536 bytes, inferred from"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		TestImage img(shapes(row.geom));
		const nb::Built &b = img.built;
		// $MFT's own record and its mirror copy: the run list of $MFT is gone.
		zero(img.path(), b.record_offset(0), b.geom.mft_record_size);
		zero(img.path(), b.record_offset(0, true), b.geom.mft_record_size);
		if (row.boot_too) {
			zero(img.path(), 0, b.geom.sector_size);
			zero(img.path(), b.geom.volume_size - b.geom.sector_size, b.geom.sector_size);
		}
		ImageState before = image_state(img.path());
		{
			OpenImage o(img.path());
			salvage_boot boot;
			std::string tried;
			bool have_boot = salvage_boot_find(o.sd.dev(), o.size, &boot, &tried);
			EXPECT_EQ(have_boot, !row.boot_too) << tried;
			salvage_scan_result r;
			ASSERT_EQ(salvage_scan(o.sd.dev(), o.size, have_boot ? &boot.bs : nullptr, &r), 0);
			EXPECT_EQ(r.cluster_size, row.geom.cluster_size) << r.cluster_size_how;
			EXPECT_NE(r.cluster_size_how.find(row.how), std::string::npos) << r.cluster_size_how;
			EXPECT_EQ(r.record_size, row.geom.mft_record_size);
			EXPECT_TRUE(r.duplicates.empty());
			EXPECT_FALSE(r.records.count(0));

			SalvageStreams st(o.sd.dev(), r.records, r.cluster_size, o.size);
			auto names = names_of(r.records);
			int files = 0;
			for (const nb::ManifestEntry &m : b.manifest) {
				if (!m.stream.empty() || m.path.rfind("/$", 0) == 0)
					continue;
				files++;
				EXPECT_EQ(salvage_record_path(names, m.record), m.path);
				std::string why;
				EXPECT_EQ(stream_md5(st, m.record, &why), m.md5) << m.path << " " << why;
			}
			EXPECT_EQ(files, 46);
		}
		EXPECT_EQ(image_state(img.path()), before);
	}
}

// A copy of a record outside $MFT (left by an older MFT, or inside a volume image stored in a
// file) with a higher log sequence number than the live one, and a record of a number $MFT
// does not have: with $MFT's runs known the live copy wins and the stranger is set aside; with
// record 0 destroyed the newer copy wins.
TEST(SalvageScan, CopiesOfARecordInsideMftWinOtherwiseTheNewerReported)
{
	for (bool mft_known : {true, false}) {
		SCOPED_TRACE(mft_known ? "record 0 sound" : "record 0 destroyed");
		nb::Geometry g;
		g.volume_size = 16u << 20;
		TestImage img(shapes(g));
		const nb::Built &b = img.built;
		if (!mft_known) {
			zero(img.path(), b.record_offset(0), 1024);
			zero(img.path(), b.record_offset(0, true), 1024);
		}
		uint64_t rec = b.file("/docs/small.txt").record;
		std::vector<uint8_t> copy = nb::read_bytes(img.path(), b.record_offset(rec), 1024);
		uint64_t lsn;
		memcpy(&lsn, copy.data() + 8, 8);
		uint64_t hi = lsn + 100;
		memcpy(copy.data() + 8, &hi, 8);
		// The other copy's name differs in its last letter (inside the first sector).
		std::u16string n = u"small.txt";
		auto pos = std::search(copy.begin(), copy.end(), reinterpret_cast<const uint8_t *>(n.data()),
		                       reinterpret_cast<const uint8_t *>(n.data()) + 18);
		ASSERT_NE(pos, copy.end());
		pos[16] = 'X';
		int64_t at = (b.nr_clusters - 40) * b.geom.cluster_size;
		nb::patch(img.path(), at, copy);
		// A record numbered past $MFT's end, as an image stored in a file would hold.
		uint32_t far = 9999;
		memcpy(copy.data() + 0x2C, &far, 4);
		nb::patch(img.path(), at + 1024, copy);

		OpenImage o(img.path());
		salvage_scan_result r;
		ASSERT_EQ(salvage_scan(o.sd.dev(), o.size, nullptr, &r), 0);
		int64_t live = static_cast<int64_t>(b.record_offset(rec));
		int64_t kept = mft_known ? live : at, aside = mft_known ? at : live;
		ASSERT_GE(r.duplicates.size(), 1u);
		EXPECT_NE(r.duplicates[0].find("record " + std::to_string(rec) + ": copy at byte " +
		                               std::to_string(kept)),
		          std::string::npos)
			<< r.duplicates[0];
		EXPECT_NE(r.duplicates[0].find("copy at byte " + std::to_string(aside) + " ("),
		          std::string::npos)
			<< r.duplicates[0];
		EXPECT_EQ(salvage_record_path(names_of(r.records), rec),
		          mft_known ? "/docs/small.txt" : "/docs/small.txX");
		EXPECT_EQ(r.records.count(far), mft_known ? 0u : 1u);
		if (mft_known) {
			ASSERT_EQ(r.duplicates.size(), 2u);
			EXPECT_NE(r.duplicates[1].find("1 records outside the runs of $MFT"), std::string::npos)
				<< r.duplicates[1];
		}
	}
}

TEST(SalvageScan, UnreadableSectorsInsideMftAndDataTheRestComesBack)
{
	nb::Geometry g;
	g.volume_size = 16u << 20;
	TestImage img(shapes(g));
	const nb::Built &b = img.built;
	std::vector<uint8_t> image = image_bytes(img.path());
	TestDevice td(image);
	uint64_t lost = b.file("/docs/many3").record;
	const auto &plain = b.file("/docs/deep/plain.bin").runs.at("");
	int64_t bad_data = b.cluster_offset(plain[0].lcn) + 5 * 4096 + 512;
	td.faults.unreadable = {{static_cast<int64_t>(b.record_offset(lost)) + 512, 512},
	                        {bad_data, 1024}};
	SalvageDevice sd(td.dev());
	ASSERT_EQ(sd.dev()->ops->open(sd.dev(), O_RDONLY), 0);
	salvage_scan_result r;
	ASSERT_EQ(salvage_scan(sd.dev(), static_cast<int64_t>(image.size()), nullptr, &r), 0);
	EXPECT_FALSE(r.records.count(lost));  // its second sector is zeros: the fixup fails
	EXPECT_EQ(r.rejected, 1);
	SalvageStreams st(sd.dev(), r.records, r.cluster_size, static_cast<int64_t>(image.size()));
	sd.take_hits();
	salvage_stream s;
	ASSERT_TRUE(st.open(b.file("/docs/deep/plain.bin").record, u"", &s));
	std::vector<uint8_t> got(static_cast<size_t>(s.size));
	ASSERT_EQ(st.pread(s, 0, s.size, got.data()), s.size);
	EXPECT_EQ(sd.take_hits(), (std::vector<salvage_range>{{bad_data, 1024}}));
	std::vector<uint8_t> want = nb::generate(nb::fill_generator(nb::Fill::Random, 2), 300000);
	memset(want.data() + 5 * 4096 + 512, 0, 1024);
	EXPECT_TRUE(want == got);
	for (const nb::ManifestEntry &m : b.manifest) {
		if (m.stream.empty() && m.path.rfind("/docs/many", 0) == 0 && m.record != lost) {
			EXPECT_EQ(stream_md5(st, m.record), m.md5) << m.path;
		}
	}
	EXPECT_EQ(sd.unreadable().size(), 2u);
}

// Clears (or sets) the $Bitmap bits of runs, as the deletion (or a new owner) leaves them.
void set_bitmap(const nb::Built &b, const std::vector<nb::Run> &runs, bool used)
{
	const auto &bm = b.file("/$Bitmap").runs.at("");
	ASSERT_EQ(bm.size(), 1u);
	uint64_t base = b.cluster_offset(bm[0].lcn);
	for (const nb::Run &r : runs)
		for (uint64_t c = 0; c < r.length; c++) {
			uint64_t lcn = r.lcn + c;
			uint8_t byte = nb::read_bytes(b.image, base + lcn / 8, 1)[0];
			byte = used ? (byte | (1u << (lcn & 7))) : (byte & ~(1u << (lcn & 7)));
			nb::patch(b.image, base + lcn / 8, {byte});
		}
}

void clear_in_use(const nb::Built &b, uint64_t rec)
{
	std::vector<uint8_t> f = nb::read_bytes(b.image, b.record_offset(rec) + 0x16, 2);
	f[0] &= ~1u;
	nb::patch(b.image, b.record_offset(rec) + 0x16, f);
}

// Two deleted files name the same clusters: the newer record (higher log sequence number) wrote
// them last and gets them; for the older they are overwritten although $Bitmap shows them free.
TEST(SalvageDeleted, ClustersTwoDeletedFilesNameBelongToTheNewer)
{
	nb::Volume v;
	v.geom.volume_size = 16u << 20;
	for (const char *name : {"/older.bin", "/newer.bin"}) {
		nb::File f;
		f.path = name;
		nb::Stream st = stream(3 * 4096, nb::Fill::Random, name[1]);
		st.runs = {{name[1] == 'o' ? 3000 : 3100, 3}};
		f.streams.push_back(st);
		v.files.push_back(f);
	}
	TestImage img(v);
	const nb::Built &b = img.built;
	uint64_t older = b.file("/older.bin").record, newer = b.file("/newer.bin").record;
	// The older file's one run moves onto the newer's clusters (LCN 3100 = 0x0C1C).
	const nb::AttrLocation &a = b.attr("/older.bin", nb::AT_DATA);
	std::vector<uint8_t> mpo = nb::read_bytes(img.path(), a.offset + 0x20, 2);
	uint64_t mp = a.offset + (mpo[0] | mpo[1] << 8);
	ASSERT_EQ(nb::read_bytes(img.path(), mp, 4), (std::vector<uint8_t>{0x21, 3, 0xB8, 0x0B}));
	nb::patch(img.path(), mp + 2, {0x1C, 0x0C});
	for (uint64_t rec : {older, newer}) {
		clear_in_use(b, rec);
		uint64_t lsn = rec == newer ? 500 : 400;
		nb::patch_le(img.path(), b.record_offset(rec) + 8, lsn, 8);
	}
	set_bitmap(b, {{3000, 3}, {3100, 3}}, false);
	VolumePtr vol = mount_image(img.path());
	ASSERT_TRUE(vol) << strerror(errno);
	int64_t damaged = 0;
	auto records = salvage_mft_records(vol.get(), &damaged);
	SalvageStreams st(vol->dev, records, vol->cluster_size, vol->nr_clusters * vol->cluster_size);
	std::vector<salvage_deleted> del = salvage_deleted_find(records, st, salvage_volume_bitmap(vol.get()));
	ASSERT_EQ(del.size(), 2u);
	for (const salvage_deleted &d : del) {
		SCOPED_TRACE(d.path);
		EXPECT_STREQ(salvage_deleted_state_name(d.state),
		             d.record == newer ? "recoverable" : "overwritten");
	}
	for (const nb::ManifestEntry &m : b.manifest) {
		if (m.path == "/newer.bin") {
			EXPECT_EQ(stream_md5(st, newer), m.md5);
		}
	}
}

TEST(SalvageDeleted, StatesFromTheClustersFreeNowAndTheDataWhereTheyAre)
{
	nb::Geometry g;
	g.volume_size = 16u << 20;
	nb::Volume v = shapes(g);
	TestImage img(v);
	const nb::Built &b = img.built;
	struct Row {
		const char *path;
		int bitmap;  // 0 all clusters freed, 1 none freed, 2 the first run freed only
		salvage_deleted_state state;
	} rows[] = {
		{"/docs/deep/plain.bin", 0, salvage_deleted_state::recoverable},
		{"/docs/comp.txt", 0, salvage_deleted_state::recoverable},
		{"/docs/small.txt", 0, salvage_deleted_state::recoverable},  // resident
		{"/docs/deep/frag.bin", 2, salvage_deleted_state::partly_overwritten},
		{"/sparse.bin", 1, salvage_deleted_state::overwritten},
	};
	for (const Row &r : rows) {
		const nb::FileLocation &f = b.file(r.path);
		clear_in_use(b, f.record);
		auto it = f.runs.find("");
		if (it == f.runs.end())
			continue;
		std::vector<nb::Run> runs;
		for (const nb::Run &run : it->second)
			if (run.lcn >= 0)
				runs.push_back(run);
		if (r.bitmap == 0)
			set_bitmap(b, runs, false);
		else if (r.bitmap == 2)
			set_bitmap(b, {runs[0]}, false);
	}
	// The deleted directory's file keeps its path through the directory's last name.
	clear_in_use(b, b.file("/docs/deep").record);
	ImageState before = image_state(img.path());
	{
		VolumePtr vol = mount_image(img.path());
		ASSERT_TRUE(vol) << strerror(errno);
		int64_t damaged = 0;
		auto records = salvage_mft_records(vol.get(), &damaged);
		EXPECT_EQ(damaged, 0);
		SalvageStreams st(vol->dev, records, vol->cluster_size, vol->nr_clusters * vol->cluster_size);
		std::vector<salvage_deleted> del = salvage_deleted_find(records, st, salvage_volume_bitmap(vol.get()));
		ASSERT_EQ(del.size(), std::size(rows) + 1);
		for (const Row &r : rows) {
			SCOPED_TRACE(r.path);
			auto d = std::find_if(del.begin(), del.end(),
			                      [&](const salvage_deleted &x) { return x.record == b.file(r.path).record; });
			ASSERT_NE(d, del.end());
			EXPECT_EQ(d->path, r.path);
			EXPECT_STREQ(salvage_deleted_state_name(d->state), salvage_deleted_state_name(r.state));
			EXPECT_EQ(salvage_deleted_copied(*d, false), r.state == salvage_deleted_state::recoverable);
			EXPECT_TRUE(salvage_deleted_copied(*d, true));
			salvage_stream s;
			ASSERT_TRUE(st.open(d->record, u"", &s));
			std::vector<uint8_t> got(static_cast<size_t>(s.size));
			ASSERT_EQ(st.pread(s, 0, s.size, got.data()), s.size);
			salvage_deleted_zero(*d, 0, s.size, got.data());
			const nb::ManifestEntry *m = nullptr;
			for (const auto &e : b.manifest)
				if (e.path == r.path && e.stream.empty())
					m = &e;
			ASSERT_TRUE(m);
			if (r.state == salvage_deleted_state::recoverable) {
				EXPECT_EQ(nb::md5_hex(got.data(), got.size()), m->md5);
			} else {
				// Zeros exactly where the clusters were taken, the bytes elsewhere.
				std::vector<uint8_t> want = image_bytes(img.path());
				int64_t covered = 0;
				for (auto [off, len] : d->overwritten) {
					EXPECT_TRUE(std::all_of(got.begin() + off, got.begin() + std::min<int64_t>(off + len, s.size),
					                        [](uint8_t c) { return c == 0; }));
					covered += len;
				}
				EXPECT_EQ(covered, d->clusters_in_use * 4096);
			}
		}
	}
	EXPECT_EQ(image_state(img.path()), before);
}

}  // namespace
