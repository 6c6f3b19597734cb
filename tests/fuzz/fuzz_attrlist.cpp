// Attribute list walks: a base record with an attribute list and its three extent records,
// served from the memory volume (input: a flag byte, then the base record and the extents in
// the order the builder placed them; see fuzz_records.h).
#include "fuzz_records.h"

namespace {

std::vector<uint64_t> list_slots()
{
	const ntfsbuild::FileLocation &f = fuzz::base_volume().built.file("/ext.bin");
	std::vector<uint64_t> s{f.record};
	s.insert(s.end(), f.extent_records.begin(), f.extent_records.end());
	return s;
}

}  // namespace

FUZZ_BASE_VOLUME_BEFORE_INPUTS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<uint64_t> slots = list_slots();
	fuzz::run_records(slots, data, size);
	return 0;
}
