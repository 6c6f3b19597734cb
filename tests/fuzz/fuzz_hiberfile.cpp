// The hibernation header check: the input replaces the start of /hiberfil.sys (at most 8 KiB).
#include "fuzz_common.h"
#include "ntfs/logfile.h"

FUZZ_BASE_VOLUME_BEFORE_INPUTS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::BaseVolume &b = fuzz::base_volume();
	static const std::vector<ntfsbuild::Run> runs = b.built.file("/hiberfil.sys").runs.at("");
	if (size > 8192)
		return 0;
	b.write_stream(runs, 0, data, size);
	ntfs_volume_check_hiberfile(b.vol);
	b.restore();
	return 0;
}
