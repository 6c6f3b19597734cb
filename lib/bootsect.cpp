// Boot sector: decides whether a sector is an NTFS boot sector and turns an accepted one into the
// volume geometry. Neither function touches the device.
#include "ntfs/bootsect.h"

#include <cerrno>
#include <cstring>

#include "ntfs/bitops.h"
#include "ntfs/device.h"
#include "ntfs/logging.h"
#include "ntfs/volume.h"

namespace {

constexpr uint32_t MAX_CLUSTER_SIZE = 0x10000;  // 64 KiB, the largest cluster NTFS defines
constexpr unsigned CHECKSUM_WORDS = 20;         // 32-bit words 0x00 to 0x4C
// Size code -31 passes the check, but a 2 GiB record does not fit the signed 32-bit sizes and
// offsets that records are handled with.
constexpr uint32_t MAX_RECORD_SIZE = 0x40000000;

// Position of the lowest set bit, the base-2 logarithm of a power of two; 0 for 0.
uint8_t lowest_bit(uint32_t x)
{
	return x ? static_cast<uint8_t>(__builtin_ctz(x)) : 0;
}

// Record size codes: 1 to 64 clusters in powers of two, or 2^9 to 2^31 bytes.
bool size_code_valid(int8_t c)
{
	if (c > 0)
		return c <= 64 && is_power_of_two(static_cast<uint32_t>(c));
	return c <= -9 && c >= -31;
}

// Bytes of a record with size code c; 0 for a code whose size cannot be represented.
uint32_t size_from_code(int8_t c, uint8_t cluster_size_bits)
{
	if (c > 0)
		return static_cast<uint32_t>(c) << cluster_size_bits;
	if (c < 0 && -c < 32)
		return 1u << -c;
	return 0;
}

const char *device_name(const ntfs_volume *vol)
{
	return vol->dev && vol->dev->name ? vol->dev->name : "";
}

}  // namespace

bool ntfs_boot_sector_is_ntfs(const NTFS_BOOT_SECTOR *b)
{
	ntfs_log_debug("\nBeginning bootsector check...\n");

	ntfs_log_debug("Calculating bootsector checksum... ");
	if (b->checksum) {
		const uint8_t *p = reinterpret_cast<const uint8_t *>(b);
		uint32_t sum = 0;
		for (unsigned i = 0; i < CHECKSUM_WORDS; i++)
			sum += le32_at(p + 4 * i);
		if (sum != b->checksum)
			goto not_ntfs;
	}
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking OEMid... ");
	if (memcmp(b->oem_id, "NTFS    ", 8))
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking bytes per sector... ");
	if (b->bytes_per_sector < 256 || b->bytes_per_sector > 4096)
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking sectors per cluster... ");
	if (!is_power_of_two(b->sectors_per_cluster))
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking cluster size... ");
	if (static_cast<uint32_t>(b->bytes_per_sector) * b->sectors_per_cluster > MAX_CLUSTER_SIZE)
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking reserved fields are zero... ");
	if (b->reserved_sectors || b->root_entries || b->sectors || b->sectors_per_fat ||
	    b->large_sectors || b->fats)
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking clusters per mft record... ");
	if (!size_code_valid(b->clusters_per_mft_record))
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	ntfs_log_debug("Checking clusters per index block... ");
	if (!size_code_valid(b->clusters_per_index_record))
		goto not_ntfs;
	ntfs_log_debug("OK\n");

	// Some formatters leave the marker out; the rest of the sector decides.
	if (b->end_of_sector_marker != 0xAA55)
		ntfs_log_debug("Warning: Bootsector has invalid end of sector marker.\n");

	ntfs_log_debug("Bootsector check completed successfully.\n");
	return true;

not_ntfs:
	ntfs_log_debug("FAILED\n");
	ntfs_log_debug("Bootsector check failed.  Aborting...\n");
	return false;
}

int ntfs_boot_sector_parse(ntfs_volume *vol, const NTFS_BOOT_SECTOR *b)
{
	errno = EINVAL;
	if (!vol || !b)
		return -1;

	vol->sector_size = b->bytes_per_sector;
	vol->sector_size_bits = lowest_bit(vol->sector_size);
	ntfs_log_debug("SectorSize = 0x%x\n", (unsigned)vol->sector_size);
	ntfs_log_debug("SectorSizeBits = %u\n", (unsigned)vol->sector_size_bits);

	uint8_t spc = b->sectors_per_cluster;
	ntfs_log_debug("NumberOfSectors = %lli\n", (long long)b->number_of_sectors);
	ntfs_log_debug("SectorsPerCluster = 0x%x\n", (unsigned)spc);
	if (!is_power_of_two(spc)) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition! sectors_per_cluster is not a "
		               "power of 2.\n", device_name(vol));
		return -1;
	}
	// The fields are signed on disk; the startup shifts them into byte offsets and sizes.
	if (b->number_of_sectors < 0) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition! number_of_sectors is "
		               "negative.\n", device_name(vol));
		return -1;
	}

	vol->nr_clusters = b->number_of_sectors >> lowest_bit(spc);
	vol->mft_lcn = b->mft_lcn;
	vol->mftmirr_lcn = b->mftmirr_lcn;
	ntfs_log_debug("MFT LCN = 0x%llx\n", (long long)vol->mft_lcn);
	ntfs_log_debug("MFTMirr LCN = 0x%llx\n", (long long)vol->mftmirr_lcn);
	if (vol->mft_lcn < 0 || vol->mftmirr_lcn < 0) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition!\n", device_name(vol));
		ntfs_log_debug("($Mft LCN or $MftMirr LCN is negative!)\n");
		return -1;
	}
	if (vol->mft_lcn > vol->nr_clusters || vol->mftmirr_lcn > vol->nr_clusters) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition!\n", device_name(vol));
		ntfs_log_debug("($Mft LCN or $MftMirr LCN is greater than the number of clusters!)\n");
		return -1;
	}

	vol->cluster_size = static_cast<uint32_t>(vol->sector_size) * spc;
	if (!is_power_of_two(vol->cluster_size)) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition! cluster_size is not a power of "
		               "2.\n", device_name(vol));
		return -1;
	}
	vol->cluster_size_bits = lowest_bit(vol->cluster_size);
	ntfs_log_debug("ClusterSize = 0x%x\n", (unsigned)vol->cluster_size);
	ntfs_log_debug("ClusterSizeBits = %u\n", (unsigned)vol->cluster_size_bits);
	ntfs_log_debug("ClustersPerMftRecord = 0x%x\n",
	               (unsigned)(int32_t)b->clusters_per_mft_record);

	vol->mft_record_size = size_from_code(b->clusters_per_mft_record, vol->cluster_size_bits);
	if (!is_power_of_two(vol->mft_record_size)) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition! mft_record_size is not a power "
		               "of 2.\n", device_name(vol));
		return -1;
	}
	if (vol->mft_record_size > MAX_RECORD_SIZE) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition! mft_record_size is too "
		               "large.\n", device_name(vol));
		return -1;
	}
	vol->mft_record_size_bits = lowest_bit(vol->mft_record_size);
	ntfs_log_debug("MftRecordSize = 0x%x\n", (unsigned)vol->mft_record_size);
	ntfs_log_debug("MftRecordSizeBits = %u\n", (unsigned)vol->mft_record_size_bits);

	ntfs_log_debug("ClustersPerINDXRecord = 0x%x\n",
	               (unsigned)(int32_t)b->clusters_per_index_record);
	vol->indx_record_size = size_from_code(b->clusters_per_index_record, vol->cluster_size_bits);
	if (vol->indx_record_size > MAX_RECORD_SIZE) {
		ntfs_log_debug("Error: %s is not a valid NTFS partition! indx_record_size is too "
		               "large.\n", device_name(vol));
		return -1;
	}
	vol->indx_record_size_bits = lowest_bit(vol->indx_record_size);
	ntfs_log_debug("INDXRecordSize = 0x%x\n", (unsigned)vol->indx_record_size);
	ntfs_log_debug("INDXRecordSizeBits = %u\n", (unsigned)vol->indx_record_size_bits);

	// $MFTMirr holds at least the first four records, or one whole cluster of them.
	if (vol->cluster_size > 4ull * vol->mft_record_size)
		vol->mftmirr_size = static_cast<int32_t>(vol->cluster_size / vol->mft_record_size);
	else
		vol->mftmirr_size = 4;
	return 0;
}
