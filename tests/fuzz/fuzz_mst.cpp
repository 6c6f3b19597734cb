// Update sequence fixup: the input is one protected structure of its own length. The fixup must
// either refuse it or leave every word of the array at its sector end.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "ntfs/mst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	(void)init;
	if (size > 65536)
		return 0;
	auto *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
	if (size)
		memcpy(buf, data, size);
	if (!ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD *>(buf), static_cast<uint32_t>(size))) {
		uint16_t ofs, count;
		memcpy(&ofs, buf + 4, 2);
		memcpy(&count, buf + 6, 2);
		for (uint32_t i = 1; i < count; i++)
			if (memcmp(buf + i * 512 - 2, buf + ofs + 2 * i, 2))
				abort();  // reported success with a sector end not restored
	}
	free(buf);
	return 0;
}
