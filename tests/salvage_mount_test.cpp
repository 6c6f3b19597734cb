// Salvage mounts of damaged builder volumes, one damage per row: the copy that stands in for the
// damaged sectors, the files that come back, and the image left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "ntfs/win32_io.h"
#include "salvage_mount.h"
#include "image_state.h"
#include "volume_fixture.h"

namespace {

namespace nb = ntfsbuild;

// Damages a small built volume in one way per table row, mounts it through the salvage device and
// checks the outcome. Each row's function edits the image file, then salvage_mount either gives a
// volume, whose files are read back and compared by MD5 with the builder's manifest, or a report
// of why it failed. The report's notes must match the row in number and order. The image state is
// taken after the damage and compared at the end, so a change made by the mount itself would show.
// A second test covers the check of the first boot sector alone.
nb::Volume small_volume(uint32_t sector_size)
{
	nb::Volume v;
	v.geom.sector_size = sector_size;
	// One table row expects the backup at byte 16776704, which is 16 MiB - 512; another size here
	// breaks that row.
	v.geom.volume_size = 16u << 20;
	nb::File d;
	d.path = "/d";
	d.directory = true;
	v.files.push_back(d);
	for (int i = 0; i < 3; i++) {
		nb::File f;
		f.path = "/d/f" + std::to_string(i);
		nb::Stream s;
		// 10000, 14096 and 18192 bytes: none is a multiple of 4096, so each file ends partway
		// through such a block.
		s.size = 10000 + 4096 * i;
		s.gen = nb::fill_generator(nb::Fill::Random, i + 1);
		f.streams.push_back(s);
		v.files.push_back(f);
	}
	return v;
}

// MD5 of the unnamed $DATA of record rec, or an empty string.
std::string data_md5(ntfs_volume *vol, uint64_t rec)
{
	OpenedAttribute a(vol, rec);
	if (!a.na)
		return "";
	std::vector<uint8_t> b(static_cast<size_t>(a.na->data_size));
	// A short read gives the empty string too, which no manifest MD5 equals, so the caller's
	// comparison fails.
	if (ntfs_attr_pread(a.na, 0, a.na->data_size, b.data()) != a.na->data_size)
		return "";
	return nb::md5_hex(b.data(), b.size());
}


void zero(const nb::Built &b, uint64_t offset, size_t n)
{
	nb::patch(b.image, offset, std::vector<uint8_t>(n, 0));
}

uint64_t last_sector(const nb::Built &b)
{
	// Counted from the volume's size and not the image's, so it still finds the backup boot sector
	// when the image is larger.
	return b.geom.volume_size - b.geom.sector_size;
}

struct Row {
	const char *name;
	uint32_t sector_size;
	uint64_t extra_bytes;  // the partition (image) is larger than the volume by this much
	// Gets the built volume as const: the damage goes into the image file, not into the layout
	// used to locate it.
	std::function<void(const nb::Built &)> damage;
	bool mounts;
	// An empty list means the report must hold no notes, even for a row that fails to mount.
	std::vector<std::string> notes;  // substrings, one per expected note, in order
};

TEST(SalvageMount, DamageTable)
{
	const Row rows[] = {
		{"sound volume: no repair", 512, 0, [](const nb::Built &) {}, true, {}},
		{"first sector zeroed", 512, 0, [](const nb::Built &b) { zero(b, 0, 512); }, true,
		 {"using the backup in the last 512-byte sector"}},
		{"first sector wrong (cluster size)", 512, 0,
		 [](const nb::Built &b) { nb::patch_le(b.image, 0x0D, 3, 1); }, true,
		 {"using the backup in the last 512-byte sector"}},
		{"4096-byte sectors, first sector zeroed", 4096, 0,
		 [](const nb::Built &b) { zero(b, 0, 4096); }, true,
		 {"using the backup in the last 4096-byte sector"}},
		{"volume shorter than its partition, first sector zeroed", 512, 3u << 20,
		 [](const nb::Built &b) { zero(b, 0, 512); }, true,
		 {"using the backup in the sector after the volume's end at byte 16776704"}},
		{"first sector without its name still counts its sectors", 512, 3u << 20,
		 [](const nb::Built &b) { nb::patch(b.image, 3, {'X'}); }, true,
		 {"the sector the first sector's count names"}},
		{"both boot sectors zeroed", 512, 0,
		 [](const nb::Built &b) {
			 zero(b, 0, 512);
			 zero(b, last_sector(b), 512);
		 },
		 false, {}},
		{"$MFT record 0 torn", 512, 0,
		 [](const nb::Built &b) { nb::tear_sector(b.image, b.record_offset(0), 1); }, true,
		 {"record 0 ($MFT): damaged in $MFT, using its $MFTMirr copy"}},
		{"$MFT record 0 zeroed, first sector zeroed", 512, 0,
		 [](const nb::Built &b) {
			 // Two repairs in one mount: the backup boot sector has to supply the geometry before
			 // the $MFTMirr copy can be found, hence the order of the notes.
			 zero(b, b.record_offset(0), 1024);
			 zero(b, 0, 512);
		 },
		 true, {"using the backup", "record 0 ($MFT): damaged in $MFT, using its $MFTMirr copy"}},
		{"$MFTMirr record 1 torn", 512, 0,
		 [](const nb::Built &b) { nb::tear_sector(b.image, b.record_offset(1, true), 0); }, true,
		 {"record 1 ($MFTMirr): damaged in $MFTMirr, using its $MFT copy"}},
		{"$MFT record 3 bad magic", 512, 0,
		 [](const nb::Built &b) { nb::patch(b.image, b.record_offset(3), {'X'}); }, true,
		 {"record 3 ($Volume): damaged in $MFT, using its $MFTMirr copy"}},
		{"record 0 torn in both copies", 512, 0,
		 [](const nb::Built &b) {
			 // The same sector is torn in both copies, so neither can stand in for the other.
			 nb::tear_sector(b.image, b.record_offset(0), 1);
			 nb::tear_sector(b.image, b.record_offset(0, true), 1);
		 },
		 false, {"record 0 ($MFT): damaged in both $MFT and $MFTMirr"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		TestImage img(small_volume(row.sector_size));
		const nb::Built &b = img.built;
		// With 3 MiB added, the image's last sector is no longer the backup, which now lies inside
		// the image.
		if (row.extra_bytes)
			std::filesystem::resize_file(img.path(), b.geom.volume_size + row.extra_bytes);
		row.damage(b);
		// Taken after the resize and the damage, so only what the salvage does can make a
		// difference.
		ImageState before = image_state(img.path());

		ntfs_device *inner = ntfs_device_alloc(img.path().c_str(), 0, &win32_io_operations, nullptr);
		ASSERT_TRUE(inner);
		{
			// The inner scope ends sd before the device it wraps is freed.
			SalvageDevice sd(inner);
			salvage_mount_report rep;
			ntfs_volume *vol = salvage_mount(sd, &rep);
			EXPECT_EQ(vol != nullptr, row.mounts) << rep.failure;
			// Stops the test on a wrong count, since the loop below indexes both lists together.
			ASSERT_EQ(rep.notes.size(), row.notes.size())
				<< (rep.notes.empty() ? rep.failure : rep.notes[0]);
			for (size_t i = 0; i < row.notes.size(); i++)
				EXPECT_NE(rep.notes[i].find(row.notes[i]), std::string::npos) << rep.notes[i];
			if (vol) {
				for (const nb::ManifestEntry &m : b.manifest) {
					// Takes the unnamed streams of files below /d; the directory itself and the
					// system files do not match the prefix.
					if (m.stream.empty() && m.path.rfind("/d/", 0) == 0) {
						EXPECT_EQ(data_md5(vol, m.record), m.md5) << m.path;
					}
				}
				// Has to come before the scope ends, as the volume reads through sd.
				ntfs_device_umount(vol);
			} else if (!rep.boot_found) {
				// The failure names every place a boot sector was looked for.
				for (const char *w : {"the first sector", "the last 512-byte sector",
				                      "the last 4096-byte sector", "a search of the last"})
					EXPECT_NE(rep.failure.find(w), std::string::npos) << rep.failure;
			}
		}
		ntfs_device_free(inner);
		EXPECT_EQ(image_state(img.path()), before);
	}
}

TEST(SalvageMount, PrimaryBootCheckTellsWhetherSalvageCanHelp)
{
	TestImage img(small_volume(512));
	ntfs_device *dev = ntfs_device_alloc(img.path().c_str(), 0, &win32_io_operations, nullptr);
	EXPECT_FALSE(salvage_primary_boot_fails(dev));
	zero(img.built, 0, 512);
	// The same device is asked again after the damage, so the check must read the sector afresh.
	EXPECT_TRUE(salvage_primary_boot_fails(dev));
	// The check may open the device for its read but must leave it closed.
	EXPECT_FALSE(dev->state & DEV_STATE_OPEN);
	ntfs_device_free(dev);
}

}  // namespace
