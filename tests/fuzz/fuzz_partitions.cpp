// korvel-tree's partition tables over a hostile disk: the input is a packed image (fuzz_common.h;
// at most 8 MiB unpacked, so a GPT's backup at the end of the disk is in reach). The MBR, the
// chain of logical partitions and both GPT copies, each read as far as it goes.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <vector>

#include "device.h"
#include "fuzz_common.h"

namespace {

constexpr size_t IMAGE_CAP = 8u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	(void)init;
	TestDevice td(fuzz::unpack_image(data, size, IMAGE_CAP), "fuzzpartitions");
	if (td.dev()->ops->open(td.dev(), O_RDONLY))
		return 0;
	std::vector<tree_partition> parts;
	std::vector<std::string> warnings;
	tree_partitions(td.dev(), &parts, &warnings);
	td.dev()->ops->close(td.dev());
	return 0;
}
