// Update sequence fixups: the check-and-restore of a multi-sector record just read, and the two
// write-side steps. Each works in place on one record of the caller's; no state of its own.
#include "ntfs/mst.h"

#include <cerrno>
#include <cstring>

#include "ntfs/bitops.h"

namespace {

void le16_put(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

// The header must describe exactly the sectors of a size-byte record, with the whole array inside
// it. Yields the number of protected sectors.
bool mst_header_fits(const uint8_t *rec, uint32_t size, uint32_t *sectors)
{
	if (size == 0 || size % NTFS_BLOCK_SIZE)
		return false;
	uint32_t usa_ofs = le16_at(rec + 4);
	// usa_count counts the sequence number too; a count of 0 wraps as a 16-bit value.
	uint32_t n = static_cast<uint16_t>(le16_at(rec + 6) - 1);
	if (usa_ofs & 1)
		return false;
	if (usa_ofs + 2 * (n + 1) > size)
		return false;
	if (size / NTFS_BLOCK_SIZE != n)
		return false;
	*sectors = n;
	return true;
}

}  // namespace

int ntfs_mst_post_read_fixup(NTFS_RECORD *b, uint32_t size)
{
	uint8_t *rec = reinterpret_cast<uint8_t *>(b);
	uint32_t n;
	if (!rec || !mst_header_fits(rec, size, &n)) {
		errno = EINVAL;
		return -1;
	}
	const uint8_t *usa = rec + le16_at(rec + 4);
	uint16_t usn = le16_at(usa);
	// Every sector is compared before any is restored, so a torn record stays as read.
	for (uint32_t i = 1; i <= n; i++) {
		if (le16_at(rec + i * NTFS_BLOCK_SIZE - 2) != usn) {
			b->magic = MAGIC_BAAD;
			errno = EIO;
			return -1;
		}
	}
	for (uint32_t i = 1; i <= n; i++)
		memcpy(rec + i * NTFS_BLOCK_SIZE - 2, usa + 2 * i, 2);
	return 0;
}

int ntfs_mst_fixup_or_mark(NTFS_RECORD *b, uint32_t size)
{
	if (ntfs_mst_post_read_fixup(b, size) == 0)
		return 0;
	int err = errno;
	if (b && err == EINVAL && size >= sizeof(b->magic))
		b->magic = MAGIC_BAAD;
	errno = err;
	return -1;
}

int ntfs_mst_pre_write_fixup(NTFS_RECORD *b, uint32_t size)
{
	uint8_t *rec = reinterpret_cast<uint8_t *>(b);
	uint32_t n;
	if (!rec || b->magic == MAGIC_BAAD || b->magic == MAGIC_HOLE ||
	    !mst_header_fits(rec, size, &n)) {
		errno = EINVAL;
		return -1;
	}
	uint8_t *usa = rec + le16_at(rec + 4);
	// 0 and 0xFFFF are never written as sequence numbers.
	uint16_t usn = static_cast<uint16_t>(le16_at(usa) + 1);
	if (usn == 0 || usn == 0xFFFF)
		usn = 1;
	le16_put(usa, usn);
	for (uint32_t i = 1; i <= n; i++) {
		uint8_t *end = rec + i * NTFS_BLOCK_SIZE - 2;
		memcpy(usa + 2 * i, end, 2);
		le16_put(end, usn);
	}
	return 0;
}

void ntfs_mst_post_write_fixup(NTFS_RECORD *b)
{
	uint8_t *rec = reinterpret_cast<uint8_t *>(b);
	const uint8_t *usa = rec + le16_at(rec + 4);
	uint32_t n = static_cast<uint16_t>(le16_at(rec + 6) - 1);
	for (uint32_t i = 1; i <= n; i++)
		memcpy(rec + i * NTFS_BLOCK_SIZE - 2, usa + 2 * i, 2);
}
