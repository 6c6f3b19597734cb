// korvel-tree's salvage roads over a hostile device: the input is a packed image (fuzz_common.h;
// at most 1 MiB unpacked, the volume corpus seeds it). The boot sector backup search, the mount
// with mirror copies, the deep scan with the cluster size inferred, every stream of every record
// found read in windows through its own runs, and the deleted-file states from the scanned
// $Bitmap.
#include <cstdint>
#include <fcntl.h>
#include <vector>

#include "fuzz_common.h"
#include "salvage_deleted.h"
#include "salvage_mount.h"
#include "salvage_scan.h"

namespace {

constexpr size_t IMAGE_CAP = 1u << 20;
// Streams claim any size; the reads stop here, and at this many streams.
constexpr int64_t READ_CAP = 1 << 20;
constexpr int STREAMS_CAP = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	(void)init;
	std::vector<uint8_t> image = fuzz::unpack_image(data, size, IMAGE_CAP);
	const int64_t dev_size = static_cast<int64_t>(image.size());
	TestDevice td(std::move(image), "fuzzsalvage");
	SalvageDevice sd(td.dev());
	{
		salvage_mount_report rep;
		if (ntfs_volume *vol = salvage_mount(sd, &rep))
			ntfs_device_umount(vol);
	}
	if (dev_size <= 0 || sd.dev()->ops->open(sd.dev(), O_RDONLY))
		return 0;
	salvage_scan_result scan;
	salvage_scan(sd.dev(), dev_size, nullptr, &scan);
	SalvageStreams st(sd.dev(), scan.records, scan.cluster_size, dev_size);
	std::vector<uint8_t> buf(64 * 1024);
	int streams = 0;
	for (const auto &[no, s] : scan.records) {
		if (++streams > STREAMS_CAP)
			break;
		salvage_stream stream;
		if (!st.open(no, u"", &stream))
			continue;
		for (int64_t pos = 0; pos < stream.size && pos < READ_CAP; pos += static_cast<int64_t>(buf.size()))
			if (st.pread(stream, pos, static_cast<int64_t>(buf.size()), buf.data()) <= 0)
				break;
		st.device_ranges(stream, 0, std::min<int64_t>(stream.size, READ_CAP));
	}
	salvage_deleted_find(scan.records, st, salvage_scanned_bitmap(st));
	sd.second_pass();
	sd.dev()->ops->close(sd.dev());
	return 0;
}
