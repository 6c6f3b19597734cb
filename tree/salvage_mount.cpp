// The salvage mount: which damage the backup boot sector and $MFTMirr can stand in for, and the
// overlays that make the library's own mount see the copies.
#include "salvage_mount.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "ntfs/bootsect.h"
#include "ntfs/mft.h"
#include "ntfs/mst.h"

namespace {

// The records among the first four that the mirror holds.
constexpr int32_t MIRRORED_RECORDS_CHECKED = 4;

const char *record_name(int32_t i)
{
	static const char *const names[] = {"$MFT", "$MFTMirr", "$LogFile", "$Volume"};
	return i >= 0 && i < 4 ? names[i] : "record";
}

// Whether the raw (protected) record copy of size bytes holds record number rec: update
// sequence and header checks of the library, and the number it carries where it has one.
bool record_sound(const std::vector<uint8_t> &raw, uint64_t rec, uint32_t size)
{
	if (raw.size() < size || size < sizeof(MFT_RECORD))
		return false;
	std::vector<uint8_t> r(raw.begin(), raw.begin() + size);
	auto *m = reinterpret_cast<MFT_RECORD *>(r.data());
	if (ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(m), size))
		return false;
	if (!ntfs_mft_record_check(m, rec, size))
		return false;
	// Version 3.1 records carry their own number after the header.
	if (m->usa_ofs >= 0x30 && m->mft_record_number != rec)
		return false;
	return (m->flags & MFT_REC_IN_USE) != 0;
}

uint64_t record_lsn(const std::vector<uint8_t> &raw)
{
	uint64_t l;
	memcpy(&l, raw.data() + 8, sizeof l);
	return l;
}

// Puts the copy that is sound (or, when both are, the newer one) over the other. false when
// neither copy is sound.
bool mirror_repair(SalvageDevice &sd, int32_t i, int64_t mft_pos, int64_t mirr_pos, uint32_t rs,
                   salvage_mount_report *rep)
{
	std::vector<uint8_t> a(rs), b(rs);
	bool a_read = sd.pread(a.data(), rs, mft_pos) == rs;
	bool b_read = sd.pread(b.data(), rs, mirr_pos) == rs;
	bool a_ok = a_read && record_sound(a, i, rs), b_ok = b_read && record_sound(b, i, rs);
	std::string name = "record " + std::to_string(i) + " (" + record_name(i) + ")";
	if (a_ok && b_ok) {
		if (a == b)
			return true;
		// The mount compares the two; the newer one stands for both.
		if (record_lsn(b) > record_lsn(a)) {
			sd.overlay(mft_pos, b);
			rep->notes.push_back(name + ": $MFT and $MFTMirr differ, using the newer $MFTMirr copy");
		} else {
			sd.overlay(mirr_pos, a);
			rep->notes.push_back(name + ": $MFT and $MFTMirr differ, using the newer $MFT copy");
		}
		return true;
	}
	if (b_ok) {
		sd.overlay(mft_pos, b);
		rep->notes.push_back(name + ": damaged in $MFT, using its $MFTMirr copy");
		return true;
	}
	if (a_ok) {
		sd.overlay(mirr_pos, a);
		rep->notes.push_back(name + ": damaged in $MFTMirr, using its $MFT copy");
		return true;
	}
	rep->notes.push_back(name + ": damaged in both $MFT and $MFTMirr");
	return false;
}

}  // namespace

ntfs_volume *salvage_mount(SalvageDevice &sd, salvage_mount_report *rep)
{
	ntfs_device *dev = sd.dev();
	if (dev->ops->open(dev, O_RDONLY)) {
		int err = errno;
		rep->failure = std::string("cannot open ") + dev->name + ": " + strerror(err);
		errno = err;
		return nullptr;
	}
	rep->device_size = ntfs_device_size_get(dev, 1);
	std::string tried;
	if (!salvage_boot_find(dev, rep->device_size, &rep->boot, &tried)) {
		dev->ops->close(dev);
		rep->failure = "no sound boot sector: tried " + tried;
		errno = EINVAL;
		return nullptr;
	}
	rep->boot_found = true;
	if (!rep->boot.primary) {
		std::vector<uint8_t> b(sizeof rep->boot.bs);
		memcpy(b.data(), &rep->boot.bs, b.size());
		sd.overlay(0, b);
		rep->notes.push_back("boot sector: the first sector is damaged, using the backup in " +
		                     rep->boot.where);
	}

	ntfs_volume *geo = ntfs_volume_alloc();
	if (!geo) {
		dev->ops->close(dev);
		rep->failure = "out of memory";
		errno = ENOMEM;
		return nullptr;
	}
	geo->dev = dev;
	bool parsed = ntfs_boot_sector_parse(geo, &rep->boot.bs) == 0;
	geo->dev = nullptr;
	if (parsed) {
		sd.set_sector_size(geo->sector_size);
		uint32_t rs = geo->mft_record_size;
		int32_t n = geo->mftmirr_size < MIRRORED_RECORDS_CHECKED ? geo->mftmirr_size
		                                                         : MIRRORED_RECORDS_CHECKED;
		// The first records lie together at the start of $MFT's first run, the run that the
		// boot sector's cluster number starts; record 0 cannot be trusted to say so.
		int64_t mft = geo->mft_lcn << geo->cluster_size_bits;
		int64_t mirr = geo->mftmirr_lcn << geo->cluster_size_bits;
		for (int32_t i = 0; i < n; i++)
			mirror_repair(sd, i, mft + static_cast<int64_t>(i) * rs, mirr + static_cast<int64_t>(i) * rs,
			              rs, rep);
	}
	free(geo);
	dev->ops->close(dev);
	sd.take_hits();

	ntfs_volume *vol = ntfs_device_mount(dev, MS_RDONLY);
	if (!vol) {
		int err = errno;
		rep->failure = std::string("the volume does not mount even with the copies: ") + strerror(err);
		errno = err;
	}
	return vol;
}

bool salvage_primary_boot_fails(ntfs_device *dev)
{
	if (dev->ops->open(dev, O_RDONLY))
		return false;
	NTFS_BOOT_SECTOR b;
	bool fails = ntfs_pread(dev, 0, sizeof b, &b) == static_cast<int64_t>(sizeof b) &&
	             !salvage_boot_sound(&b, dev->name);
	dev->ops->close(dev);
	return fails;
}
