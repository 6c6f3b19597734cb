// The mounted-volume record: startup ($MFT and $MFTMirr), the mount sequence (mirror comparison,
// $Bitmap, $UpCase, $Volume, $AttrDef, the read-write checks), release and unmount. The journal
// and hibernation checks themselves live in logfile.cpp.
#include "ntfs/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>

#include "ntfs/attrib.h"
#include "ntfs/bootsect.h"
#include "ntfs/device.h"
#include "ntfs/inode.h"
#include "ntfs/logfile.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/runlist.h"
#include "ntfs/unistr.h"
#include "ntfs/win32_io.h"
#include "corrupt.h"
#include "errno_keeper.h"

namespace {

// Real upcase tables are 128 KiB and attribute definition tables under 4 KiB; both are read whole
// into memory, so a larger size from a damaged volume is refused before it sizes an allocation.
constexpr uint64_t MAX_UPCASE_SIZE = 1u << 20;
constexpr uint64_t MAX_ATTRDEF_SIZE = 1u << 20;
// Windows never writes a larger $MFT attribute list, which is read whole into memory.
constexpr int64_t MAX_MFT_ATTR_LIST_SIZE = 0x40000;

// A step of the startup or the mount that fails ends its progress line ("Loading $Bitmap... ")
// with "FAILED\n", then says why through log (ntfs_log_perror, ntfs_log_debug, or NTFS_CORRUPT
// for damage); both records under the function running the step.
#define STEP_FAILED(log, ...) (ntfs_log_debug("FAILED\n"), log(__VA_ARGS__))

// The MFT zone and the allocation cursors; only the volume-modification road uses them.
void volume_zones_compute(ntfs_volume *vol)
{
	vol->mft_zone_multiplier = 1;
	vol->mft_zone_pos = vol->mft_zone_start = vol->mft_lcn;

	int64_t zone_size = vol->nr_clusters >> 3;
	// The clusters of the first 8 KiB plus one, but at least 16 KiB worth of clusters.
	uint32_t limit = (2 * vol->cluster_size + 0x1FFF) / vol->cluster_size;
	if (static_cast<uint64_t>(limit) * vol->cluster_size < 0x4000)
		limit = (vol->cluster_size + 0x3FFF) / vol->cluster_size;
	if (vol->mft_zone_start <= static_cast<int64_t>(limit))
		vol->mft_zone_start = 0;

	// With $MFT at the very end of the volume (mft_lcn == nr_clusters, which the boot sector
	// parse admits) no zone fits: halving stops at a zone of zero clusters, which ends where
	// $MFT starts. A negative cluster count (a hostile boot sector) gets that empty zone at
	// once, and a sum that would wrap counts as too far.
	int64_t end;
	bool wrapped = __builtin_add_overflow(vol->mft_lcn, zone_size, &end);
	while ((wrapped || end >= vol->nr_clusters) && zone_size > 0) {
		zone_size >>= 1;
		wrapped = __builtin_add_overflow(vol->mft_lcn, zone_size, &end);
	}
	if (wrapped || zone_size < 0)
		end = vol->mft_lcn;
	vol->mft_zone_end = end;
	vol->data1_zone_pos = vol->mft_zone_end;
	vol->data2_zone_pos = 0;
}

// Builds $MFT's inode by hand from its first record, reads its attribute list, and opens its
// $DATA with the whole run list decoded extent by extent, and its $BITMAP. 0, or -1 with errno;
// on failure nothing of it stays.
int ntfs_mft_load(ntfs_volume *vol)
{
	ntfs_attr_search_ctx *ctx = nullptr;
	ATTR_RECORD *a = nullptr;
	VCN last_vcn, highest_vcn = 0, next_vcn = 0;
	vol->mft_ni = ntfs_inode_allocate(vol);
	MFT_RECORD *mb = static_cast<MFT_RECORD *>(malloc(vol->mft_record_size));
	if (!vol->mft_ni || !mb) {
		free(mb);
		ntfs_log_perror("Error allocating memory for $MFT");
		goto error_exit;
	}
	vol->mft_ni->mft_no = 0;
	vol->mft_ni->mrec = mb;

	{
		int64_t br = -1;
		// A cluster number with no byte offset comes from a corrupt boot sector.
		if (vol->mft_lcn < 0 || vol->mft_lcn > (INT64_MAX >> vol->cluster_size_bits))
			errno = EIO;
		else
			br = ntfs_mst_pread(vol->dev, vol->mft_lcn << vol->cluster_size_bits, 1,
			                    vol->mft_record_size, mb);
		if (br != 1) {
			if (br != -1)
				errno = EIO;
			ntfs_log_perror("Error reading $MFT");
			goto error_exit;
		}
	}
	if (mb->magic == MAGIC_BAAD) {
		NTFS_CORRUPT("Error: Incomplete multi sector transfer detected in $MFT.\n");
		goto error_exit;
	}
	if (mb->magic != MAGIC_FILE) {
		NTFS_CORRUPT("Error: $MFT has invalid magic.\n");
		goto error_exit;
	}

	ctx = ntfs_get_search_ctx(vol->mft_ni, nullptr);
	if (!ctx) {
		ntfs_log_perror("Failed to allocate attribute search context");
		goto error_exit;
	}
	{
		const uint8_t *first = reinterpret_cast<const uint8_t *>(ctx->attr);
		const uint8_t *start = reinterpret_cast<const uint8_t *>(mb);
		if (first < start || first > start + vol->mft_record_size) {
			NTFS_CORRUPT("Error: $MFT is corrupt.\n");
			goto error_exit;
		}
	}

	if (ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
		if (errno != ENOENT) {
			NTFS_CORRUPT("Error: $MFT has corrupt attribute list.\n");
			goto error_exit;
		}
	} else {
		ntfs_inode *ni = vol->mft_ni;
		ni->state |= INODE_HAS_ATTR_LIST;
		int64_t l = ntfs_get_attribute_value_size(ctx->attr);
		if (l <= 0 || l > MAX_MFT_ATTR_LIST_SIZE) {
			NTFS_CORRUPT("Error: $MFT/$ATTRIBUTE_LIST has invalid length.\n");
			goto error_exit;
		}
		ni->attr_list_size = static_cast<uint32_t>(l);
		ni->attr_list = static_cast<uint8_t *>(malloc(ni->attr_list_size));
		if (!ni->attr_list) {
			ntfs_log_debug("Error: failed to allocate buffer for attribute list.\n");
			goto error_exit;
		}
		int64_t got = ntfs_get_attribute_value(vol, ctx->attr, ni->attr_list);
		if (!got) {
			NTFS_CORRUPT("Error: failed to get value of $MFT/$ATTRIBUTE_LIST.\n");
			goto error_exit;
		}
		if (got != l) {
			NTFS_CORRUPT("Error: got unexpected amount of data when reading "
			             "$MFT/$ATTRIBUTE_LIST.\n");
			goto error_exit;
		}
	}

	vol->mft_na = ntfs_attr_open(vol->mft_ni, AT_DATA, AT_UNNAMED, 0);
	if (!vol->mft_na) {
		ntfs_log_perror("Failed to open ntfs attribute");
		goto error_exit;
	}

	// Every extent of $DATA in VCN order; all later record reads rely on the whole run list.
	ntfs_reinit_search_ctx(ctx);
	last_vcn = vol->mft_na->allocated_size >> vol->cluster_size_bits;
	while (!ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, next_vcn, nullptr, 0, ctx)) {
		a = ctx->attr;
		if (!a->non_resident) {
			NTFS_CORRUPT("$MFT must be non-resident but a resident extent was found. $MFT "
			             "is corrupt. Run chkdsk.\n");
			goto error_exit;
		}
		if (a->flags & (0x00FF | ATTR_FLAG_ENCRYPTED)) {
			NTFS_CORRUPT("$MFT must be uncompressed and unencrypted but a "
			             "compressed/encrypted extent was found. $MFT is corrupt. Run "
			             "chkdsk.\n");
			goto error_exit;
		}
		runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, vol->mft_na->rl);
		if (!rl) {
			ntfs_log_perror("ntfs_mapping_pairs_decompress() failed");
			goto error_exit;
		}
		ntfs_attr_set_runlist(vol->mft_na, rl);
		VCN wanted = next_vcn;
		highest_vcn = a->highest_vcn;
		if (__builtin_add_overflow(highest_vcn, 1, &next_vcn) || next_vcn <= 0)
			break;
		// An extent ending before the VCN asked for would be asked for again and again.
		if (a->lowest_vcn > next_vcn || next_vcn <= wanted) {
			NTFS_CORRUPT("$MFT has corrupt attribute list attribute. Run chkdsk.\n");
			goto error_exit;
		}
	}
	if (!a) {
		NTFS_CORRUPT("$MFT/$DATA attribute not found. $MFT is corrupt. Run chkdsk.\n");
		goto error_exit;
	}
	if (highest_vcn && highest_vcn != last_vcn - 1) {
		ntfs_log_debug("Failed to load the complete runlist for $MFT/$DATA. Bug or corrupt "
		               "$MFT. Run chkdsk.\n");
		NTFS_CORRUPT("highest_vcn = 0x%llx, last_vcn - 1 = 0x%llx\n", (long long)highest_vcn,
		             (long long)(last_vcn - 1));
		goto error_exit;
	}
	ntfs_put_search_ctx(ctx);
	ctx = nullptr;

	vol->mftbmp_na = ntfs_attr_open(vol->mft_ni, AT_BITMAP, AT_UNNAMED, 0);
	if (!vol->mftbmp_na) {
		ntfs_log_perror("Failed to open $MFT/$BITMAP");
		goto error_exit;
	}
	return 0;

error_exit: {
	ErrnoKeeper keep;
	if (ctx)
		ntfs_put_search_ctx(ctx);
	if (vol->mft_na) {
		ntfs_attr_release(vol->mft_na);
		vol->mft_na = nullptr;
	}
	if (vol->mft_ni) {
		ntfs_inode_close(vol->mft_ni);
		vol->mft_ni = nullptr;
	}
}
	return -1;
}

// Opens $MFTMirr and checks that it is the single run at mftmirr_lcn the mirrored records need.
// 0, or -1 with errno; on failure nothing of it stays.
int ntfs_mftmirr_load(ntfs_volume *vol)
{
	vol->mftmirr_ni = ntfs_inode_open(vol, FILE_MFTMirr);
	if (!vol->mftmirr_ni) {
		ntfs_log_perror("Failed to open inode $MFTMirr");
		return -1;
	}
	vol->mftmirr_na = ntfs_attr_open(vol->mftmirr_ni, AT_DATA, AT_UNNAMED, 0);
	if (!vol->mftmirr_na) {
		ntfs_log_perror("Failed to open $MFTMirr/$DATA");
		goto error_exit;
	}
	if (ntfs_attr_map_runlist(vol->mftmirr_na, 0) < 0) {
		ntfs_log_perror("Failed to map runlist of $MFTMirr/$DATA");
		goto error_exit;
	}
	{
		uint32_t len = (vol->mft_record_size * static_cast<uint32_t>(vol->mftmirr_size) +
		                vol->cluster_size - 1) /
		               vol->cluster_size;
		const runlist_element expect[2] = {{0, vol->mftmirr_lcn, len}, {len, LCN_ENOENT, 0}};
		const runlist_element *rl = vol->mftmirr_na->rl;
		bool same = rl != nullptr;
		// A first element of length 0 is the terminator: nothing follows it to compare.
		for (int i = 0; same && i < 2; i++) {
			same = rl[i].vcn == expect[i].vcn && rl[i].lcn == expect[i].lcn &&
			       rl[i].length == expect[i].length;
			if (rl[i].length == 0)
				break;
		}
		if (!same) {
			NTFS_CORRUPT("Error: $MFTMirr location mismatch! Run chkdsk.\n");
			goto error_exit;
		}
	}
	return 0;

error_exit: {
	ErrnoKeeper keep;
	if (vol->mftmirr_na) {
		ntfs_attr_release(vol->mftmirr_na);
		vol->mftmirr_na = nullptr;
	}
	ntfs_inode_close(vol->mftmirr_ni);
	vol->mftmirr_ni = nullptr;
}
	return -1;
}

}  // namespace

ntfs_volume *ntfs_volume_alloc()
{
	return static_cast<ntfs_volume *>(calloc(1, sizeof(ntfs_volume)));
}

ntfs_inode *ntfs_inode_allocate(ntfs_volume *vol)
{
	ntfs_inode *ni = static_cast<ntfs_inode *>(calloc(1, sizeof(ntfs_inode)));
	if (ni)
		ni->vol = vol;
	return ni;
}

ntfs_volume *ntfs_volume_startup(ntfs_device *dev, uint32_t flags)
{
	if (!dev || !dev->ops || !dev->name) {
		errno = EINVAL;
		return nullptr;
	}
	NTFS_BOOT_SECTOR *bs = static_cast<NTFS_BOOT_SECTOR *>(malloc(sizeof(NTFS_BOOT_SECTOR)));
	if (!bs)
		return nullptr;
	ntfs_volume *vol = ntfs_volume_alloc();
	if (!vol)
		goto error_exit;

	vol->upcase_len = NTFS_UPCASE_DEFAULT_LEN;
	vol->upcase = static_cast<ntfschar *>(malloc(vol->upcase_len * sizeof(ntfschar)));
	if (!vol->upcase) {
		ntfs_log_perror("Error allocating memory for upcase table.");
		goto error_exit;
	}
	ntfs_upcase_default_build(vol->upcase, vol->upcase_len * sizeof(ntfschar));

	if (flags & MS_RDONLY)
		vol->state |= VOL_STATE_READ_ONLY;
	if (flags & MS_NOATIME)
		vol->state |= VOL_STATE_NO_ATIME;

	ntfs_log_debug("Reading bootsector... ");
	if (dev->ops->open(dev, (vol->state & VOL_STATE_READ_ONLY) ? O_RDONLY : O_RDWR)) {
		STEP_FAILED(ntfs_log_perror, "Error opening partition device");
		goto error_exit;
	}
	vol->dev = dev;
	{
		int64_t br = ntfs_pread(dev, 0, sizeof(NTFS_BOOT_SECTOR), bs);
		if (br != static_cast<int64_t>(sizeof(NTFS_BOOT_SECTOR))) {
			// "FAILED" goes with the read's own errno, before a short read becomes EINVAL.
			ntfs_log_debug("FAILED\n");
			if (br != -1)
				errno = EINVAL;
			if (!br)
				ntfs_log_debug("Error: partition is smaller than bootsector size. Weird!\n");
			else
				ntfs_log_perror("Error reading bootsector");
			goto error_exit;
		}
	}
	ntfs_log_debug("OK\n");
	if (!ntfs_boot_sector_is_ntfs(bs)) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition!\n", dev->name);
		errno = EINVAL;
		goto error_exit;
	}
	if (ntfs_boot_sector_parse(vol, bs) < 0) {
		ntfs_log_perror("Failed to parse ntfs bootsector");
		goto error_exit;
	}
	free(bs);
	bs = nullptr;

	if (ntfs_device_block_size_set(dev, vol->sector_size))
		ntfs_log_debug("Failed to set the device block size to the sector size.  This may "
		               "affect performance but should be harmless otherwise.  Error: %s\n",
		               strerror(errno));

	volume_zones_compute(vol);
	ntfs_log_debug("mft_zone_pos = 0x%llx\n", (long long)vol->mft_zone_pos);
	ntfs_log_debug("mft_zone_start = 0x%llx\n", (long long)vol->mft_zone_start);
	ntfs_log_debug("mft_zone_end = 0x%llx\n", (long long)vol->mft_zone_end);
	ntfs_log_debug("data1_zone_pos = 0x%llx\n", (long long)vol->data1_zone_pos);
	ntfs_log_debug("data2_zone_pos = 0x%llx\n", (long long)vol->data2_zone_pos);
	vol->mft_data_pos = 24;

	ntfs_log_debug("Loading $MFT... ");
	if (ntfs_mft_load(vol)) {
		STEP_FAILED(ntfs_log_perror, "Failed to load $MFT");
		goto error_exit;
	}
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Loading $MFTMirr... ");
	if (ntfs_mftmirr_load(vol)) {
		STEP_FAILED(ntfs_log_perror, "Failed to load $MFTMirr");
		goto error_exit;
	}
	ntfs_log_debug("OK\n");
	return vol;

error_exit: {
	ErrnoKeeper keep;
	free(bs);
	if (vol)
		__ntfs_volume_release(vol);
}
	return nullptr;
}

void __ntfs_volume_release(ntfs_volume *vol)
{
	if (!vol)
		return;
	// Dirty inodes exist only on the write road; writing them back is the inode layer's business.
	if (vol->lcnbmp_ni && (vol->lcnbmp_ni->state & INODE_DIRTY))
		ntfs_inode_sync(vol->lcnbmp_ni);
	if (vol->vol_ni)
		ntfs_inode_close(vol->vol_ni);
	if (vol->lcnbmp_na)
		ntfs_attr_release(vol->lcnbmp_na);
	if (vol->lcnbmp_ni)
		ntfs_inode_close(vol->lcnbmp_ni);
	if (vol->mft_ni && (vol->mft_ni->state & INODE_DIRTY))
		ntfs_inode_sync(vol->mft_ni);
	if (vol->mftbmp_na)
		ntfs_attr_release(vol->mftbmp_na);
	if (vol->mft_na)
		ntfs_attr_release(vol->mft_na);
	if (vol->mft_ni)
		ntfs_inode_close(vol->mft_ni);
	if (vol->mftmirr_ni && (vol->mftmirr_ni->state & INODE_DIRTY))
		ntfs_inode_sync(vol->mftmirr_ni);
	if (vol->mftmirr_na)
		ntfs_attr_release(vol->mftmirr_na);
	if (vol->mftmirr_ni)
		ntfs_inode_close(vol->mftmirr_ni);
	if (vol->dev) {
		ntfs_device *dev = vol->dev;
		if (dev->state & DEV_STATE_DIRTY)
			dev->ops->sync(dev);
		if (dev->ops->close(dev))
			ntfs_log_perror("Eeek! Failed to close the device.  Error: ");
	}
	free(vol->vol_name);
	free(vol->upcase);
	free(vol->attrdef);
	free(vol);
}

namespace {

// The name the mirror comparison prints for record i.
const char *mirror_record_name(int32_t i)
{
	static const char *const names[] = {"$MFT",     "$MFTMirr",       "$LogFile", "$Volume",
	                                    "$AttrDef", "root directory", "$Bitmap",  "$Boot",
	                                    "$BadClus", "$Secure",        "$UpCase",  "$Extend"};
	if (i < static_cast<int32_t>(sizeof(names) / sizeof(names[0])))
		return names[i];
	return i < 16 ? "system file" : "mft record";
}

// How a record copy of the mirror comparison is damaged.
enum class RecordDamage { None, Torn, BadMagic };

// Damage counts only in a record marked in use.
RecordDamage record_damage(const MFT_RECORD *m)
{
	if (!(m->flags & MFT_REC_IN_USE))
		return RecordDamage::None;
	if (m->magic == MAGIC_BAAD)
		return RecordDamage::Torn;
	return m->magic == MAGIC_FILE ? RecordDamage::None : RecordDamage::BadMagic;
}

// True when the resident value of a lies inside its attribute record and inside the used part
// (at most the whole) of the record mrec holding it.
bool resident_value_inside(const ntfs_volume *vol, const MFT_RECORD *mrec, const ATTR_RECORD *a)
{
	uint64_t value_end = static_cast<uint64_t>(a->value_offset) + a->value_length;
	uint64_t in_use = std::min(mrec->bytes_in_use, vol->mft_record_size);
	uint64_t attr_pos = static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(a) -
	                                          reinterpret_cast<const uint8_t *>(mrec));
	return value_end <= a->length && attr_pos + value_end <= in_use;
}

// The label units as one byte each, for a label the locale cannot represent: units above 0xFF
// become '_', the others are stored as they are; a 0 unit ends the text. NULL when out of memory.
char *volume_name_bytes(const ntfschar *units, uint32_t n)
{
	char *s = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
	if (!s)
		return nullptr;
	uint32_t i = 0;
	for (; i < n && units[i]; i++)
		s[i] = units[i] > 0xFF ? '_' : static_cast<char>(units[i]);
	s[i] = '\0';
	return s;
}

// Opens system file rec and its unnamed $DATA. 0; 1 when the inode did not open, 2 when the
// attribute did not (the inode is closed again); errno from the failing call.
int system_data_open(ntfs_volume *vol, uint64_t rec, ntfs_inode **ni, ntfs_attr **na)
{
	*na = nullptr;
	*ni = ntfs_inode_open(vol, rec);
	if (!*ni)
		return 1;
	*na = ntfs_attr_open(*ni, AT_DATA, AT_UNNAMED, 0);
	if (!*na) {
		ErrnoKeeper keep;
		ntfs_inode_close(*ni);
		*ni = nullptr;
		return 2;
	}
	return 0;
}

}  // namespace

ntfs_volume *ntfs_device_mount(ntfs_device *dev, uint32_t flags)
{
	uint8_t *m = nullptr, *m2 = nullptr;
	ntfs_attr_search_ctx *ctx = nullptr;
	ntfs_inode *ni = nullptr;  // $UpCase or $AttrDef while it is read
	ntfs_attr *na = nullptr;
	int64_t l;
	uint64_t d;
	ntfs_volume *vol = ntfs_volume_startup(dev, flags);
	if (!vol) {
		ntfs_log_perror("Failed to startup volume");
		return nullptr;
	}

	// The first mftmirr_size records must agree with their mirror.
	{
		uint64_t bytes = static_cast<uint64_t>(vol->mftmirr_size) << vol->mft_record_size_bits;
		if (bytes > SIZE_MAX) {
			errno = ENOMEM;
		} else {
			m = static_cast<uint8_t *>(malloc(bytes));
			m2 = static_cast<uint8_t *>(malloc(bytes));
		}
		if (!m || !m2) {
			ntfs_log_perror("Failed to allocate memory");
			goto error_exit;
		}
	}
	l = ntfs_attr_mst_pread(vol->mft_na, 0, vol->mftmirr_size, vol->mft_record_size, m);
	if (l != vol->mftmirr_size) {
		if (l == -1) {
			ntfs_log_perror("Failed to read $MFT");
			goto error_exit;
		}
		NTFS_CORRUPT("Failed to read $MFT, unexpected length (%d != %lld).\n",
		             (int)vol->mftmirr_size, (long long)l);
		goto error_exit;
	}
	l = ntfs_attr_mst_pread(vol->mftmirr_na, 0, vol->mftmirr_size, vol->mft_record_size, m2);
	if (l != vol->mftmirr_size) {
		if (l == -1) {
			ntfs_log_perror("Failed to read $MFTMirr");
			goto error_exit;
		}
		NTFS_CORRUPT("Failed to read $MFTMirr, unexpected length (%d != %lld).\n",
		             (int)vol->mftmirr_size, (long long)l);
		goto error_exit;
	}
	ntfs_log_debug("Comparing $MFTMirr to $MFT... ");
	for (int32_t i = 0; i < vol->mftmirr_size; i++) {
		size_t at = static_cast<size_t>(i) << vol->mft_record_size_bits;
		const MFT_RECORD *mrec = reinterpret_cast<const MFT_RECORD *>(m + at);
		const MFT_RECORD *mrec2 = reinterpret_cast<const MFT_RECORD *>(m2 + at);
		const char *s = mirror_record_name(i);
		RecordDamage damage = record_damage(mrec);
		if (damage == RecordDamage::Torn) {
			STEP_FAILED(NTFS_CORRUPT,
			            "$MFT error: Incomplete multi sector transfer detected in %s.\n", s);
			goto error_exit;
		}
		if (damage == RecordDamage::BadMagic) {
			STEP_FAILED(NTFS_CORRUPT, "$MFT error: Invalid mft record for %s.\n", s);
			goto error_exit;
		}
		damage = record_damage(mrec2);
		if (damage == RecordDamage::Torn) {
			STEP_FAILED(NTFS_CORRUPT,
			            "$MFTMirr error: Incomplete multi sector transfer detected in %s.\n",
			            s);
			goto error_exit;
		}
		if (damage == RecordDamage::BadMagic) {
			STEP_FAILED(NTFS_CORRUPT, "$MFTMirr error: Invalid mft record for %s.\n", s);
			goto error_exit;
		}
		// A corrupt bytes_in_use larger than the record compares the whole record: the copies
		// are still compared, and nothing past the record is read.
		uint32_t n = mrec->magic == MAGIC_FILE ? mrec->bytes_in_use : 0;
		if (memcmp(mrec, mrec2, std::min(n, vol->mft_record_size))) {
			STEP_FAILED(NTFS_CORRUPT, "$MFTMirr does not match $MFT. Run chkdsk.\n");
			goto error_exit;
		}
	}
	ntfs_log_debug("OK\n");
	free(m);
	free(m2);
	m = m2 = nullptr;

	ntfs_log_debug("Loading $Bitmap... ");
	vol->lcnbmp_ni = ntfs_inode_open(vol, FILE_Bitmap);
	if (!vol->lcnbmp_ni) {
		STEP_FAILED(ntfs_log_perror, "Failed to open inode");
		goto error_exit;
	}
	vol->lcnbmp_na = ntfs_attr_open(vol->lcnbmp_ni, AT_DATA, AT_UNNAMED, 0);
	if (!vol->lcnbmp_na) {
		STEP_FAILED(ntfs_log_perror, "Failed to open ntfs attribute");
		goto error_exit;
	}
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Loading $UpCase... ");
	switch (system_data_open(vol, FILE_UpCase, &ni, &na)) {
	case 1:
		STEP_FAILED(ntfs_log_perror, "Failed to open inode");
		goto error_exit;
	case 2:
		STEP_FAILED(ntfs_log_perror, "Failed to open ntfs attribute");
		goto error_exit;
	}
	// A negative size reads as a huge one.
	d = static_cast<uint64_t>(na->data_size);
	if (d > MAX_UPCASE_SIZE) {
		STEP_FAILED(ntfs_log_debug, "Error: Upcase table is too big (max 32-bit allowed).\n");
		errno = EINVAL;
		goto error_exit;
	}
	// The startup's buffer serves again when the table has the default length.
	if (vol->upcase_len != d / 2) {
		vol->upcase_len = static_cast<uint32_t>(d / 2);
		free(vol->upcase);
		vol->upcase = static_cast<ntfschar *>(malloc(d ? d : 1));
		if (!vol->upcase) {
			vol->upcase_len = 0;
			STEP_FAILED(ntfs_log_debug, "Not enough memory to load $UpCase.\n");
			goto error_exit;
		}
	}
	if (ntfs_attr_pread(na, 0, static_cast<int64_t>(d), vol->upcase) != static_cast<int64_t>(d)) {
		STEP_FAILED(NTFS_CORRUPT,
		            "Amount of data read does not correspond to expected length!\n");
		goto error_exit;
	}
	ntfs_log_debug("OK\n");
	ntfs_attr_release(na);
	na = nullptr;
	if (ntfs_inode_close(ni))
		ntfs_log_perror("Failed to close inode, leaking memory");
	ni = nullptr;

	ntfs_log_debug("Loading $Volume... ");
	vol->vol_ni = ntfs_inode_open(vol, FILE_Volume);
	if (!vol->vol_ni) {
		STEP_FAILED(ntfs_log_perror, "Failed to open inode");
		goto error_exit;
	}
	ctx = ntfs_get_search_ctx(vol->vol_ni, nullptr);
	if (!ctx) {
		STEP_FAILED(ntfs_log_perror, "Failed to allocate attribute search context");
		goto error_exit;
	}
	if (ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0,
	                     ctx)) {
		STEP_FAILED(ntfs_log_debug,
		            "$VOLUME_INFORMATION attribute not found in $Volume?!?\n");
		goto error_exit;
	}
	{
		const ATTR_RECORD *a = ctx->attr;
		if (a->non_resident) {
			STEP_FAILED(NTFS_CORRUPT, "Error: Attribute $VOLUME_INFORMATION must be resident "
			                          "(and it isn't)!\n");
			goto error_exit;
		}
		// The fields read end at byte 12 of the value: a shorter value is corrupt too.
		if (!resident_value_inside(vol, ctx->mrec, a) || a->value_length < 12) {
			STEP_FAILED(NTFS_CORRUPT,
			            "Error: Attribute $VOLUME_INFORMATION in $Volume is corrupt!\n");
			goto error_exit;
		}
		const uint8_t *v = reinterpret_cast<const uint8_t *>(a) + a->value_offset;
		vol->major_ver = v[8];
		vol->minor_ver = v[9];
		vol->flags = static_cast<uint16_t>(v[10] | (v[11] << 8));
	}
	ntfs_reinit_search_ctx(ctx);
	if (ntfs_attr_lookup(AT_VOLUME_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
		if (errno != ENOENT) {
			STEP_FAILED(ntfs_log_debug, "Error: Lookup of $VOLUME_NAME attribute in $Volume "
			                            "failed.  This probably means something is corrupt.  "
			                            "Run chkdsk.\n");
			goto error_exit;
		}
		vol->vol_name = static_cast<char *>(calloc(1, 1));
		if (!vol->vol_name) {
			STEP_FAILED(ntfs_log_debug, "Error: Unable to allocate memory for volume name!\n");
			goto error_exit;
		}
	} else {
		const ATTR_RECORD *a = ctx->attr;
		if (a->non_resident) {
			STEP_FAILED(NTFS_CORRUPT, "Error: Attribute $VOLUME_NAME must be resident!\n");
			goto error_exit;
		}
		if (!resident_value_inside(vol, ctx->mrec, a)) {
			STEP_FAILED(NTFS_CORRUPT, "Error: Attribute $VOLUME_NAME in $Volume is corrupt!\n");
			goto error_exit;
		}
		// Copied out: the value may start at an odd offset.
		uint32_t n = a->value_length / 2;
		ntfschar *units =
		        static_cast<ntfschar *>(malloc((static_cast<size_t>(n) + 1) * sizeof(ntfschar)));
		if (!units) {
			STEP_FAILED(ntfs_log_debug, "Error: Unable to allocate memory for volume name!\n");
			goto error_exit;
		}
		memcpy(units, reinterpret_cast<const uint8_t *>(a) + a->value_offset,
		       static_cast<size_t>(n) * sizeof(ntfschar));
		if (ntfs_ucstombs(units, n, &vol->vol_name, 0) < 0) {
			ntfs_log_perror("Error: Volume name could not be converted to current locale");
			ntfs_log_debug("Forcing name into ASCII by replacing non-ASCII characters with "
			               "underscores.\n");
			vol->vol_name = volume_name_bytes(units, n);
		}
		free(units);
		if (!vol->vol_name) {
			STEP_FAILED(ntfs_log_debug, "Error: Unable to allocate memory for volume name!\n");
			goto error_exit;
		}
	}
	ntfs_log_debug("OK\n");
	ntfs_put_search_ctx(ctx);
	ctx = nullptr;

	ntfs_log_debug("Loading $AttrDef... ");
	switch (system_data_open(vol, FILE_AttrDef, &ni, &na)) {
	case 1:
		STEP_FAILED(ntfs_log_perror, "Failed to open inode");
		goto error_exit;
	case 2:
		STEP_FAILED(ntfs_log_perror, "Failed to open ntfs attribute");
		goto error_exit;
	}
	d = static_cast<uint64_t>(na->data_size);
	if (d > MAX_ATTRDEF_SIZE) {
		STEP_FAILED(ntfs_log_debug,
		            "Error: Attribute definition table is too big (max 32-bit allowed).\n");
		errno = EINVAL;
		goto error_exit;
	}
	vol->attrdef_len = static_cast<int32_t>(d);
	vol->attrdef = static_cast<uint8_t *>(malloc(d ? d : 1));
	if (!vol->attrdef) {
		STEP_FAILED(ntfs_log_debug, "Not enough memory to load $AttrDef.\n");
		goto error_exit;
	}
	if (ntfs_attr_pread(na, 0, static_cast<int64_t>(d), vol->attrdef) != static_cast<int64_t>(d)) {
		STEP_FAILED(NTFS_CORRUPT,
		            "Amount of data read does not correspond to expected length!\n");
		goto error_exit;
	}
	ntfs_log_debug("OK\n");
	ntfs_attr_release(na);
	na = nullptr;
	if (ntfs_inode_close(ni))
		ntfs_log_perror("Failed to close inode, leaking memory");
	ni = nullptr;

	if (flags & MS_RDONLY)
		return vol;
	// Read-write: Windows must have left the journal clean and must not be hibernated here.
	if (ntfs_volume_check_logfile(vol) || ntfs_volume_check_hiberfile(vol))
		goto error_exit;
	return vol;

error_exit: {
	ErrnoKeeper keep;
	if (ctx)
		ntfs_put_search_ctx(ctx);
	ntfs_attr_release(na);
	ntfs_inode_close(ni);
	free(m);
	free(m2);
	__ntfs_volume_release(vol);
}
	return nullptr;
}

ntfs_volume *ntfs_mount(const char *name, uint32_t flags)
{
	ntfs_device *dev = ntfs_device_alloc(name, 0, &win32_io_operations, nullptr);
	if (!dev)
		return nullptr;
	ntfs_volume *vol = ntfs_device_mount(dev, flags);
	if (!vol) {
		ErrnoKeeper keep;
		ntfs_device_free(dev);
		return nullptr;
	}
	return vol;
}

int ntfs_umount(ntfs_volume *vol, bool)
{
	if (!vol) {
		errno = EINVAL;
		return -1;
	}
	ntfs_device *dev = vol->dev;
	__ntfs_volume_release(vol);
	ntfs_device_free(dev);
	return 0;
}

int ntfs_device_umount(ntfs_volume *vol)
{
	if (!vol) {
		errno = EINVAL;
		return -1;
	}
	__ntfs_volume_release(vol);
	return 0;
}

int ntfs_version_is_supported(const ntfs_volume *vol)
{
	if (!vol) {
		errno = EINVAL;
		return -1;
	}
	uint8_t major = vol->major_ver, minor = vol->minor_ver;
	if ((major == 1 && (minor == 1 || minor == 2)) || major == 2 ||
	    (major == 3 && (minor == 0 || minor == 1)))
		return 0;
	errno = EOPNOTSUPP;
	return -1;
}

namespace {

// Undoes the octal escapes ("\040" for a space) of a mount table field.
std::string mtab_unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
		    s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
			out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) |
			                         (s[i + 3] - '0'));
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

// The real path of name, or name itself when it is no absolute path (such as "proc") or cannot
// be resolved.
std::string real_path_or_self(const std::string &name)
{
	if (name.empty() || name[0] != '/')
		return name;
	std::error_code ec;
	std::filesystem::path p = std::filesystem::canonical(name, ec);
	return ec ? name : p.string();
}

}  // namespace

int ntfs_check_if_mounted(const char *file, unsigned long *mnt_flags)
{
	if (!file || !mnt_flags) {
		errno = EINVAL;
		return -1;
	}
	*mnt_flags = 0;
	// Systems without a mount table (Windows) have nothing mounted in this sense.
	FILE *f = fopen("/etc/mtab", "r");
	if (!f)
		return 0;
	std::error_code ec;
	std::filesystem::path real = std::filesystem::canonical(file, ec);
	if (ec) {
		fclose(f);
		errno = ec.value();
		return -1;
	}
	char line[4096];
	while (fgets(line, sizeof(line), f)) {
		char fsname[2048], dir[2048];
		if (sscanf(line, "%2047s %2047s", fsname, dir) != 2)
			continue;
		if (real_path_or_self(mtab_unescape(fsname)) != real.string())
			continue;
		*mnt_flags |= NTFS_MF_MOUNTED;
		if (mtab_unescape(dir) == "/")
			*mnt_flags |= NTFS_MF_ISROOT;
		break;
	}
	fclose(f);
	return 0;
}
