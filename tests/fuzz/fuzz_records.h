// The record targets' common body: the input is a flag byte and then MFT records, one per slot
// (zero-padded); each record is protected with its own update sequence header unless flag bit i
// is set, written over slot i of the base volume, and the inode of slot 0 is opened, enumerated
// and read whole.
#ifndef KORVEL_TESTS_FUZZ_RECORDS_H
#define KORVEL_TESTS_FUZZ_RECORDS_H

#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "ntfs/inode.h"
#include "ntfs/mft.h"

namespace fuzz {

inline void place_records(BaseVolume &b, const std::vector<uint64_t> &slots, const uint8_t *data,
                          size_t size)
{
	uint32_t rs = b.built.geom.mft_record_size;
	uint8_t flags = size ? data[0] : 0;
	std::vector<uint8_t> rec(rs);
	for (size_t i = 0; i < slots.size(); i++) {
		size_t at = 1 + i * rs;
		if (at >= size)
			break;
		size_t n = std::min<size_t>(rs, size - at);
		std::fill(rec.begin(), rec.end(), 0);
		memcpy(rec.data(), data + at, n);
		if (!(flags & (1u << i)))
			protect(rec.data(), rs);
		b.write(b.built.record_offset(slots[i]), rec.data(), rs);
	}
}

inline void run_records(const std::vector<uint64_t> &slots, const uint8_t *data, size_t size)
{
	BaseVolume &b = base_volume();
	if (size > 1 + slots.size() * b.built.geom.mft_record_size)
		return;
	place_records(b, slots, data, size);
	ntfs_inode *ni = ntfs_inode_open(b.vol, slots[0]);
	if (ni) {
		read_all_attributes(ni, 1 << 20);
		ntfs_inode_attach_all_extents(ni);
		ntfs_inode_close(ni);
	}
	b.restore();
}

}  // namespace fuzz

#endif
