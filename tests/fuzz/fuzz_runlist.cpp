// Mapping pairs decoding and run list merging: the input is a list of extents, each a 1-byte
// length L, lowest and highest VCN (8 bytes each, little-endian) and L bytes of mapping pairs,
// decoded in input order and merged into one list (the first extent's allocation is taken from
// its highest VCN). The merged list must stay contiguous, and translation must not fail on it.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "ntfs/attrib.h"
#include "ntfs/runlist.h"
#include "ntfs/volume.h"

namespace {

constexpr uint32_t HEADER = 0x40;

void check_runlist(const runlist_element *rl)
{
	for (int i = 0;; i++) {
		if (rl[i].length < 0)
			abort();
		if (!rl[i].length)
			break;
		if (rl[i].vcn + rl[i].length != rl[i + 1].vcn)
			abort();  // a gap or an overlap in the merged list
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static ntfs_volume *vol = [] {
		fuzz::quiet_log();
		ntfs_volume *v = ntfs_volume_alloc();
		v->cluster_size = 4096;
		v->cluster_size_bits = 12;
		v->nr_clusters = 1 << 20;
		return v;
	}();
	if (size > 4096)
		return 0;
	runlist_element *rl = nullptr;
	size_t i = 0;
	for (int extent = 0; extent < 16 && i + 17 <= size; extent++) {
		uint32_t len = data[i];
		int64_t lowest, highest;
		memcpy(&lowest, data + i + 1, 8);
		memcpy(&highest, data + i + 9, 8);
		i += 17;
		len = static_cast<uint32_t>(std::min<size_t>(len, size - i));
		uint32_t alen = HEADER + len;
		auto *a = static_cast<ATTR_RECORD *>(calloc(1, alen));
		a->type = AT_DATA;
		a->length = alen;
		a->non_resident = 1;
		a->lowest_vcn = lowest;
		a->highest_vcn = highest;
		a->mapping_pairs_offset = HEADER;
		if (!lowest && highest >= 0 && highest < (int64_t(1) << 50))
			a->allocated_size = (highest + 1) * 4096;
		memcpy(reinterpret_cast<uint8_t *>(a) + HEADER, data + i, len);
		i += len;
		runlist_element *n = ntfs_mapping_pairs_decompress(vol, a, rl);
		free(a);
		if (n) {
			rl = n;
			check_runlist(rl);
		}
	}
	if (rl) {
		for (int k = 0; rl[k].length; k++) {
			ntfs_rl_translate_vcn(rl, rl[k].vcn);
			ntfs_rl_translate_vcn(rl, rl[k].vcn + rl[k].length - 1);
		}
		free(rl);
	}
	return 0;
}
