// Journal ($LogFile) and hibernation checks of read-write mounts: the restart pages are found,
// checked and chosen, and the chosen one must record a clean shutdown; "hiberfil.sys" in the root
// directory must not hold a hibernated system. Both only read. Emptying the journal (a write)
// does not live here.
#include "ntfs/logfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ntfs/attrib.h"
#include "ntfs/bitops.h"
#include "ntfs/dir.h"
#include "ntfs/inode.h"
#include "ntfs/logging.h"
#include "ntfs/mft.h"
#include "ntfs/mst.h"
#include "ntfs/unistr.h"
#include "ntfs/volume.h"
#include "corrupt.h"
#include "errno_keeper.h"

namespace {

// The journal is read only up to 4 GiB; pages are probed in units of 512 bytes.
constexpr int64_t LOGFILE_MAX_SIZE = int64_t(1) << 32;
constexpr int64_t LOGFILE_MIN_SIZE = 8192 + 48 * 4096;
constexpr uint32_t PROBE_SIZE = NTFS_BLOCK_SIZE;
// The last two bytes of the first 512 hold an update sequence word.
constexpr uint32_t FIRST_SECTOR_END = NTFS_BLOCK_SIZE - 2;
constexpr uint32_t CLIENT_RECORD_SIZE = sizeof(LOG_CLIENT_RECORD);
constexpr uint32_t HIBERFILE_HEADER_SIZE = 4096;

// Access times stay as they are while the hibernation check reads the root directory and the
// file: a check made by the mount is no access by the user, and this library cannot write the
// inodes such an update would dirty, so they could not be closed.
class AtimeFrozen {
public:
	explicit AtimeFrozen(ntfs_volume *vol) : vol_(vol), had_(vol->state & VOL_STATE_NO_ATIME)
	{
		vol_->state |= VOL_STATE_NO_ATIME;
	}
	~AtimeFrozen()
	{
		if (!had_)
			vol_->state &= ~VOL_STATE_NO_ATIME;
	}
	AtimeFrozen(const AtimeFrozen &) = delete;
	AtimeFrozen &operator=(const AtimeFrozen &) = delete;

private:
	ntfs_volume *vol_;
	uint32_t had_;
};

const RESTART_AREA *restart_area_of(const RESTART_PAGE_HEADER *rp)
{
	return reinterpret_cast<const RESTART_AREA *>(reinterpret_cast<const uint8_t *>(rp) +
	                                              rp->restart_area_offset);
}

bool unprotected_chkd(const RESTART_PAGE_HEADER *rp)
{
	return rp->magic == MAGIC_CHKD && rp->usa_count == 0;
}

// The header rules of a restart page found at pos; rp holds at least its first 512 bytes.
bool ntfs_check_restart_page_header(const RESTART_PAGE_HEADER *rp, int64_t pos)
{
	ntfs_log_trace("Entering.\n");
	uint32_t page = rp->system_page_size;
	if (page < NTFS_BLOCK_SIZE || !is_power_of_two(page) || rp->log_page_size < NTFS_BLOCK_SIZE ||
	    !is_power_of_two(rp->log_page_size)) {
		ntfs_log_error("$LogFile uses unsupported page size.\n");
		return false;
	}
	if (pos && pos != page) {
		ntfs_log_error("Found restart area in incorrect position in $LogFile.\n");
		return false;
	}
	if (rp->major_ver != 1 || rp->minor_ver != 1) {
		ntfs_log_error("$LogFile version %i.%i is not supported.  (This driver supports version "
		               "1.1 only.)\n",
		               (int)rp->major_ver, (int)rp->minor_ver);
		return false;
	}
	uint32_t usa_end = sizeof(RESTART_PAGE_HEADER);
	if (!unprotected_chkd(rp)) {
		if (rp->usa_count != page / NTFS_BLOCK_SIZE + 1) {
			ntfs_log_error("$LogFile restart page specifies inconsistent update sequence array "
			               "count.\n");
			return false;
		}
		usa_end = rp->usa_ofs + 2u * rp->usa_count;
		if (rp->usa_ofs < sizeof(RESTART_PAGE_HEADER) || usa_end > FIRST_SECTOR_END) {
			ntfs_log_error("$LogFile restart page specifies inconsistent update sequence array "
			               "offset.\n");
			return false;
		}
	}
	uint16_t ra_ofs = rp->restart_area_offset;
	if (ra_ofs & 7 || ra_ofs < usa_end || ra_ofs > page) {
		ntfs_log_error("$LogFile restart page specifies inconsistent restart area offset.\n");
		return false;
	}
	if (rp->magic != MAGIC_CHKD && rp->chkdsk_lsn) {
		ntfs_log_error("$LogFile restart page is not modified by chkdsk but a chkdsk LSN is "
		               "specified.\n");
		return false;
	}
	ntfs_log_trace("Done.\n");
	return true;
}

// The restart area rules, on the first 512 bytes of a page that passed the header check.
bool ntfs_check_restart_area(const RESTART_PAGE_HEADER *rp)
{
	ntfs_log_trace("Entering.\n");
	uint32_t ra_ofs = rp->restart_area_offset;
	// Every field checked here lies in the first 0x28 bytes of the area, which must therefore
	// be inside the 512 bytes read.
	if (ra_ofs + offsetof(RESTART_AREA, file_size) > FIRST_SECTOR_END ||
	    ra_ofs + sizeof(RESTART_AREA) > PROBE_SIZE) {
		ntfs_log_error("$LogFile restart area specifies inconsistent file offset.\n");
		return false;
	}
	const RESTART_AREA *ra = restart_area_of(rp);
	uint32_t ca_ofs = ra->client_array_offset;
	if (ca_ofs & 7 || ra_ofs + ca_ofs > FIRST_SECTOR_END) {
		ntfs_log_error("$LogFile restart area specifies inconsistent client array offset.\n");
		return false;
	}
	// The client array's end in full width: taken modulo 65536 a large client count would wrap
	// to a small length and the array walk would leave the page.
	uint64_t len = ca_ofs + static_cast<uint64_t>(ra->log_clients) * CLIENT_RECORD_SIZE;
	if (ra_ofs + len > rp->system_page_size ||
	    ra_ofs + ra->restart_area_length > rp->system_page_size || ra->restart_area_length < len) {
		ntfs_log_error("$LogFile restart area is out of bounds of the system page size specified "
		               "by the restart page header and/or the specified restart area length is "
		               "inconsistent.\n");
		return false;
	}
	if ((ra->client_free_list != LOGFILE_NO_CLIENT && ra->client_free_list >= ra->log_clients) ||
	    (ra->client_in_use_list != LOGFILE_NO_CLIENT &&
	     ra->client_in_use_list >= ra->log_clients)) {
		ntfs_log_error("$LogFile restart area specifies overflowing client free and/or in use "
		               "lists.\n");
		return false;
	}
	uint64_t file_size = static_cast<uint64_t>(ra->file_size);
	uint32_t bits = 0;
	while (file_size) {
		file_size >>= 1;
		bits++;
	}
	if (ra->seq_number_bits != 67 - bits) {
		ntfs_log_error("$LogFile restart area specifies inconsistent sequence number bits.\n");
		return false;
	}
	if (ra->log_record_header_length & 7) {
		ntfs_log_error("$LogFile restart area specifies inconsistent log record header length.\n");
		return false;
	}
	if (ra->log_page_data_offset & 7) {
		ntfs_log_error("$LogFile restart area specifies inconsistent log page data offset.\n");
		return false;
	}
	ntfs_log_trace("Done.\n");
	return true;
}

// Walks the free and the in-use client lists of a whole restart page with one budget of
// log_clients steps, so that a list looping on itself ends.
bool ntfs_check_log_client_array(const RESTART_PAGE_HEADER *rp)
{
	ntfs_log_trace("Entering.\n");
	const RESTART_AREA *ra = restart_area_of(rp);
	const uint8_t *ca = reinterpret_cast<const uint8_t *>(ra) + ra->client_array_offset;
	uint32_t budget = ra->log_clients;
	const uint16_t heads[2] = {ra->client_free_list, ra->client_in_use_list};
	for (uint16_t idx : heads) {
		for (bool first = true; idx != LOGFILE_NO_CLIENT; first = false) {
			if (!budget || idx >= ra->log_clients) {
				ntfs_log_error("$LogFile log client array is corrupt.\n");
				return false;
			}
			budget--;
			// Inside the page: the restart area check bounded the whole array.
			LOG_CLIENT_RECORD cr;
			memcpy(&cr, ca + static_cast<size_t>(idx) * CLIENT_RECORD_SIZE, sizeof(cr));
			if (first && cr.prev_client != LOGFILE_NO_CLIENT) {
				ntfs_log_error("$LogFile log client array is corrupt.\n");
				return false;
			}
			idx = cr.next_client;
		}
	}
	ntfs_log_trace("Done.\n");
	return true;
}

// Checks the restart page at pos, of which probe holds the first 512 bytes, and loads it whole.
// 0 with *wrp (a heap copy of system_page_size bytes, caller frees) and *lsn set; EINVAL when the
// page fails a check and is to be skipped; ENOMEM or EIO when the journal cannot be examined.
int ntfs_check_and_load_restart_page(ntfs_attr *log_na, const RESTART_PAGE_HEADER *probe,
                                     int64_t pos, RESTART_PAGE_HEADER **wrp, int64_t *lsn)
{
	ntfs_log_trace("Entering.\n");
	if (!ntfs_check_restart_page_header(probe, pos) || !ntfs_check_restart_area(probe))
		return EINVAL;
	uint32_t page = probe->system_page_size;
	const RESTART_AREA *ra = restart_area_of(probe);
	// A page reaching past the journal could never be read whole: it fails as a short read
	// would, before its size from disk sizes an allocation.
	if (page > NTFS_BLOCK_SIZE && pos + static_cast<int64_t>(page) > log_na->data_size) {
		ntfs_log_error("Failed to read whole restart page into the buffer.\n");
		return EIO;
	}
	RESTART_PAGE_HEADER *trp = static_cast<RESTART_PAGE_HEADER *>(malloc(page));
	if (!trp) {
		ntfs_log_error("Failed to allocate memory for $LogFile restart page buffer.\n");
		return ENOMEM;
	}
	if (page > NTFS_BLOCK_SIZE && ntfs_attr_pread(log_na, pos, page, trp) != page) {
		int err = errno == ENOMEM ? ENOMEM : EIO;
		ntfs_log_error("Failed to read whole restart page into the buffer.\n");
		free(trp);
		return err;
	}
	// The first 512 bytes are the ones just checked, even should the device answer differently
	// the second time: every offset used below was validated on them.
	memcpy(trp, probe, NTFS_BLOCK_SIZE);
	// A torn sector after the first matters only when the restart area reaches into it;
	// otherwise the page is used as the fixup left it.
	if (!unprotected_chkd(trp) &&
	    ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(trp), page) &&
	    static_cast<uint32_t>(probe->restart_area_offset) + ra->restart_area_length >
	            FIRST_SECTOR_END) {
		ntfs_log_error("Multi sector transfer error detected in $LogFile restart page.\n");
		free(trp);
		return EINVAL;
	}
	const RESTART_AREA *tra = restart_area_of(trp);
	if (trp->magic == MAGIC_RSTR && tra->client_in_use_list != LOGFILE_NO_CLIENT &&
	    !ntfs_check_log_client_array(trp)) {
		free(trp);
		return EINVAL;
	}
	*lsn = trp->magic == MAGIC_RSTR ? tra->current_lsn : trp->chkdsk_lsn;
	*wrp = trp;
	ntfs_log_trace("Done.\n");
	return 0;
}

}  // namespace

int ntfs_check_logfile(ntfs_attr *log_na, RESTART_PAGE_HEADER **rp)
{
	ntfs_log_trace("Entering.\n");
	ntfs_volume *vol = log_na->ni->vol;
	if (vol->state & VOL_STATE_LOGFILE_EMPTY) {
		ntfs_log_trace("Done.  ($LogFile is empty.)\n");
		return 1;
	}
	int64_t size = log_na->data_size;
	if (size > LOGFILE_MAX_SIZE)
		size = LOGFILE_MAX_SIZE;
	size &= ~int64_t(4095);
	if (size < LOGFILE_MIN_SIZE) {
		ntfs_log_error("$LogFile is too small.\n");
		return 0;
	}
	uint8_t *kaddr = static_cast<uint8_t *>(malloc(PROBE_SIZE));
	if (!kaddr) {
		ntfs_log_error("Not enough memory.\n");
		return 0;
	}
	RESTART_PAGE_HEADER *rstr1 = nullptr, *rstr2 = nullptr;
	int64_t lsn1 = 0, lsn2 = 0;
	bool empty = true;
	for (int64_t pos = 0; pos < size; pos = pos ? pos << 1 : PROBE_SIZE) {
		if (ntfs_attr_pread(log_na, pos, PROBE_SIZE, kaddr) != PROBE_SIZE) {
			ntfs_log_error("Failed to read first NTFS_BLOCK_SIZE bytes of potential restart "
			               "page.\n");
			goto err_out;
		}
		uint32_t magic;
		memcpy(&magic, kaddr, sizeof(magic));
		if (magic == MAGIC_EMPTY) {
			if (empty)
				continue;
			break;
		}
		empty = false;
		if (magic == MAGIC_RCRD)
			break;
		if (magic != MAGIC_RSTR && magic != MAGIC_CHKD)
			continue;
		bool second = rstr1 != nullptr;
		int err = ntfs_check_and_load_restart_page(
		        log_na, reinterpret_cast<const RESTART_PAGE_HEADER *>(kaddr), pos,
		        second ? &rstr2 : &rstr1, second ? &lsn2 : &lsn1);
		if (err == EINVAL)
			continue;
		if (err)
			goto err_out;
		// The page at 0 is one of two; any other valid page is the second.
		if (pos)
			break;
	}
	free(kaddr);
	if (empty) {
		vol->state |= VOL_STATE_LOGFILE_EMPTY;
		ntfs_log_trace("Done.  ($LogFile is empty.)\n");
		return 1;
	}
	if (!rstr1) {
		if (rstr2) {
			ntfs_log_error("BUG: rstr2_ph isn't NULL!\n");
			free(rstr2);
		}
		ntfs_log_error("Did not find any restart pages in $LogFile and it was not empty.\n");
		return 0;
	}
	if (rstr2) {
		if (lsn2 > lsn1) {
			ntfs_log_debug("Using second restart page as it is more recent.\n");
			free(rstr1);
			rstr1 = rstr2;
		} else {
			ntfs_log_debug("Using first restart page as it is more recent.\n");
			free(rstr2);
		}
	}
	if (rp)
		*rp = rstr1;
	else
		free(rstr1);
	ntfs_log_trace("Done.\n");
	return 1;

err_out:
	free(kaddr);
	free(rstr1);
	free(rstr2);
	return 0;
}

int ntfs_is_logfile_clean(ntfs_attr *log_na, RESTART_PAGE_HEADER *rp)
{
	ntfs_log_trace("Entering.\n");
	if (log_na->ni->vol->state & VOL_STATE_LOGFILE_EMPTY) {
		ntfs_log_trace("Done.  ($LogFile is empty.)\n");
		return 1;
	}
	if (!rp) {
		ntfs_log_error("Restart page header is NULL.\n");
		return 0;
	}
	if (rp->magic != MAGIC_RSTR && rp->magic != MAGIC_CHKD) {
		ntfs_log_error("Restart page buffer is invalid.  This is probably a bug in that the "
		               "$LogFile should have been consistency checked before calling this "
		               "function.\n");
		return 0;
	}
	const RESTART_AREA *ra = restart_area_of(rp);
	// With no client in use nothing is pending, whatever the flags say.
	if (ra->client_in_use_list != LOGFILE_NO_CLIENT && !(ra->flags & RESTART_AREA_CLEAN)) {
		ntfs_log_debug("Done.  $LogFile indicates a dirty shutdown.\n");
		return 0;
	}
	ntfs_log_trace("Done.  $LogFile indicates a clean shutdown.\n");
	return 1;
}

int ntfs_volume_check_logfile(ntfs_volume *vol)
{
	ntfs_inode *ni = ntfs_inode_open(vol, FILE_LogFile);
	if (!ni)
		return NTFS_CORRUPT("Failed to open inode FILE_LogFile.\n");
	int err = 0;
	ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	if (!na) {
		ntfs_log_debug("Failed to open $FILE_LogFile/$DATA\n");
		err = EIO;
	} else {
		RESTART_PAGE_HEADER *rp = nullptr;
		if (!ntfs_check_logfile(na, &rp) || !ntfs_is_logfile_clean(na, rp))
			err = EOPNOTSUPP;
		free(rp);
		ntfs_attr_release(na);
	}
	ntfs_inode_close(ni);
	if (err) {
		errno = err;
		return -1;
	}
	return 0;
}

ntfs_inode *ntfs_hiberfile_open(ntfs_volume *vol)
{
	static const char hiberfile[] = "hiberfil.sys";
	if (!vol) {
		errno = EINVAL;
		return nullptr;
	}
	AtimeFrozen frozen(vol);
	ntfs_inode *ni = nullptr;
	ntfschar *unicode = nullptr;
	ntfs_inode *root = ntfs_inode_open(vol, FILE_root);
	if (!root) {
		ntfs_log_debug("Couldn't open the root directory.\n");
		return nullptr;
	}
	int len = ntfs_mbstoucs(hiberfile, &unicode, 0);
	if (len < 0) {
		ntfs_log_perror("Couldn't convert 'hiberfil.sys' to Unicode");
	} else {
		MFT_REF mref = ntfs_inode_lookup_by_name(root, unicode, len);
		if (mref == static_cast<MFT_REF>(-1)) {
			ntfs_log_debug("Couldn't find file '%s'.\n", hiberfile);
		} else {
			ni = ntfs_inode_open(vol, MREF(mref));
			if (!ni)
				ntfs_log_debug("Couldn't open inode %lld.\n", (long long)MREF(mref));
		}
	}
	ErrnoKeeper keep;
	ntfs_inode_close(root);
	free(unicode);
	return ni;
}

int ntfs_volume_check_hiberfile(ntfs_volume *vol)
{
	if (!vol) {
		errno = EINVAL;
		return -1;
	}
	AtimeFrozen frozen(vol);
	ntfs_inode *ni = ntfs_hiberfile_open(vol);
	if (!ni)
		return errno == ENOENT ? 0 : -1;
	int ret = -1;
	ntfs_attr *na = nullptr;
	uint8_t *buf = static_cast<uint8_t *>(malloc(HIBERFILE_HEADER_SIZE));
	if (!buf) {
		ntfs_log_perror("Error allocating memory for hiberfile.sys header");
		goto out;
	}
	na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
	if (!na) {
		ntfs_log_perror("Failed to open hiberfil.sys data attribute");
		goto out;
	}
	{
		int64_t br = ntfs_attr_pread(na, 0, HIBERFILE_HEADER_SIZE, buf);
		if (br == -1) {
			ntfs_log_perror("Failed to read hiberfil.sys");
			goto out;
		}
		if (br < HIBERFILE_HEADER_SIZE) {
			ntfs_log_debug("Hibernated non-system partition, refused to mount!\n");
			errno = EPERM;
			goto out;
		}
		if (!memcmp(buf, "hibr", 4)) {
			ntfs_log_debug("Windows is hibernated, refused to mount!\n");
			errno = EPERM;
			goto out;
		}
		for (uint32_t i = 0; i < HIBERFILE_HEADER_SIZE; i++) {
			if (buf[i]) {
				ntfs_log_debug("Windows is hibernated, won't mount!\n");
				errno = EPERM;
				goto out;
			}
		}
	}
	ret = 0;
out: {
	ErrnoKeeper keep;
	ntfs_attr_release(na);
	free(buf);
	ntfs_inode_close(ni);
}
	return ret;
}
