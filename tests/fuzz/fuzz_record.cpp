// One MFT record, opened as an inode and enumerated with ntfs_attr_lookup of type 0, every
// attribute opened and read (input: a flag byte, then the record; see fuzz_records.h).
#include "fuzz_records.h"

FUZZ_BASE_VOLUME_BEFORE_INPUTS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<uint64_t> slots{fuzz::base_volume().built.file("/frag.bin").record};
	fuzz::run_records(slots, data, size);
	return 0;
}
