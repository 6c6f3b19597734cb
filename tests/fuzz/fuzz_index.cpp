// Index root and index block lookup: the directory /d of the base volume gets the input's record
// and index blocks, and every name it held (and a few it did not) is looked up. Input: a flag
// byte (bit 0: leave the record unprotected, bit 1: the blocks), the MFT record, then up to eight
// index blocks of 4096 bytes in VCN order.
#include <string>

#include "fuzz_records.h"
#include "ntfs/dir.h"
#include "ntfs/unistr.h"

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr size_t MAX_BLOCKS = 8;

std::vector<std::u16string> lookup_names()
{
	std::vector<std::u16string> names;
	for (const char *n : {"a.txt", "bravo.DOC", "c", "delta.bin", "echo", "f.dat", "golf", "zz",
	                      "", "A.TXT", "bravo.doc~", "0", "\xc3\xa9"})
		names.push_back(ntfsbuild::utf8_to_utf16(n));
	return names;
}

}  // namespace

FUZZ_BASE_VOLUME_BEFORE_INPUTS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::BaseVolume &b = fuzz::base_volume();
	static const ntfsbuild::FileLocation dir = b.built.file("/d");
	static const std::vector<std::u16string> names = lookup_names();
	uint32_t rs = b.built.geom.mft_record_size;
	if (size > 1 + rs + MAX_BLOCKS * BLOCK)
		return 0;
	fuzz::place_records(b, {dir.record}, data, size);
	std::vector<uint8_t> blk(BLOCK);
	for (size_t i = 0; 1 + rs + i * BLOCK < size; i++) {
		size_t at = 1 + rs + i * BLOCK, n = std::min<size_t>(BLOCK, size - at);
		std::fill(blk.begin(), blk.end(), 0);
		memcpy(blk.data(), data + at, n);
		if (!(data[0] & 2))
			fuzz::protect(blk.data(), BLOCK);
		b.write_stream(dir.index_runs, i * BLOCK, blk.data(), BLOCK);
	}
	ntfs_inode *ni = ntfs_inode_open(b.vol, dir.record);
	if (ni) {
		for (const std::u16string &n : names) {
			std::vector<ntfschar> u(n.begin(), n.end());
			ntfs_inode_lookup_by_name(ni, u.data(), static_cast<int32_t>(u.size()));
		}
		ntfs_inode_close(ni);
	}
	b.restore();
	return 0;
}
