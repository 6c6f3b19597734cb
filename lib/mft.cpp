// MFT records: reading consecutive records through $MFT's data attribute, and reading one record
// with the header checks that let every later layer trust its offsets. Record writing and
// formatting are not here (no write road).
#include "ntfs/mft.h"

#include <cerrno>
#include <cstdlib>

#include "ntfs/attrib.h"
#include "ntfs/logging.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"

namespace {

// Whether the clusters of records m to m + count - 1 are in the part of $MFT's run list already
// decoded. $MFT's extents are described in records read through this same list, so mapping it on
// demand for a record (a damaged attribute list while the startup loads it) would never end.
bool mft_records_mapped(const ntfs_volume *vol, int64_t m, int64_t count)
{
	VCN first = (m << vol->mft_record_size_bits) >> vol->cluster_size_bits;
	VCN last = (((m + count) << vol->mft_record_size_bits) - 1) >> vol->cluster_size_bits;
	const runlist_element *rl = vol->mft_na->rl;
	if (!rl)
		return false;
	for (; rl->length && rl->vcn <= last; rl++)
		if (rl->vcn + rl->length > first && rl->lcn == LCN_RL_NOT_MAPPED)
			return false;
	return true;
}

}  // namespace

int ntfs_mft_records_read(const ntfs_volume *vol, MFT_REF mref, int64_t count, MFT_RECORD *b)
{
	ntfs_log_trace("Entering for inode 0x%llx.\n", (unsigned long long)MREF(mref));
	if (!vol || !vol->mft_na || !b || count < 0) {
		errno = EINVAL;
		return -1;
	}
	// The record number has 48 bits, so m and the record count below cannot wrap; the sum is
	// compared as a difference for the same reason.
	int64_t m = static_cast<int64_t>(MREF(mref));
	int64_t records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
	if (m > records || count > records - m) {
		errno = ESPIPE;
		return -1;
	}
	if (count == 0)
		return 0;
	if (!mft_records_mapped(vol, m, count)) {
		ntfs_log_debug("$MFT record 0x%llx is in a part of $MFT not loaded yet.\n",
		               (long long)m);
		errno = EIO;
		return -1;
	}
	int64_t br = ntfs_attr_mst_pread(vol->mft_na, m << vol->mft_record_size_bits, count,
	                                 vol->mft_record_size, b);
	if (br == count)
		return 0;
	if (br == -1) {
		ntfs_log_perror("Error reading $Mft record(s)");
	} else {
		errno = EIO;
		ntfs_log_debug("Error: partition is smaller than it should be!\n");
	}
	return -1;
}

namespace {

// Header checks of a record just read. Beyond the magic, the sequence number and the first
// attribute's offset, the first attribute must leave room for its 4-byte type. An unaligned
// attrs_offset is accepted; every on-disk structure is read through packed types. bytes_in_use
// and bytes_allocated are not judged: the record is whole at the volume's record size whatever
// they say (see ntfs_file_record_read).
bool mft_record_valid(const MFT_RECORD *m, MFT_REF mref, uint32_t size)
{
	if (m->magic != MAGIC_FILE)
		return false;
	if (MSEQNO(mref) && MSEQNO(mref) != m->sequence_number)
		return false;
	if (static_cast<uint64_t>(m->attrs_offset) + 4 > size)
		return false;
	return true;
}

}  // namespace

int ntfs_file_record_read(const ntfs_volume *vol, MFT_REF mref, MFT_RECORD **mrec,
                          ATTR_RECORD **attr)
{
	// A record size that cannot hold the header is impossible; the boot sector parse refuses it.
	if (!vol || !mrec || vol->mft_record_size < sizeof(MFT_RECORD)) {
		errno = EINVAL;
		return -1;
	}
	MFT_RECORD *m = *mrec;
	bool allocated = false;
	if (!m) {
		m = static_cast<MFT_RECORD *>(malloc(vol->mft_record_size));
		if (!m)
			return -1;
		allocated = true;
	}
	if (ntfs_mft_records_read(vol, mref, 1, m) == 0) {
		if (mft_record_valid(m, mref, vol->mft_record_size)) {
			// Attribute walks are bounded by bytes_allocated, searches of a bare record
			// too, which know no buffer size: a damaged larger value is cut to the buffer.
			if (m->bytes_allocated > vol->mft_record_size)
				m->bytes_allocated = vol->mft_record_size;
			*mrec = m;
			if (attr)
				*attr = reinterpret_cast<ATTR_RECORD *>(reinterpret_cast<uint8_t *>(m) +
				                                        m->attrs_offset);
			return 0;
		}
		ntfs_log_debug("ntfs_file_record_read(): file is corrupt.\n");
		errno = EIO;
	}
	if (allocated) {
		int err = errno;
		free(m);
		errno = err;
	}
	return -1;
}

bool ntfs_mft_record_check(const MFT_RECORD *m, MFT_REF mref, uint32_t size)
{
	return m && size >= sizeof(MFT_RECORD) && mft_record_valid(m, mref, size);
}
