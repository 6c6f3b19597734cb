// korvel-tree's merged tree over a hostile volume: the input is a packed image (fuzz_common.h;
// at most 1 MiB unpacked, the volume corpus seeds it), mounted read-only from memory. $MFT is
// read record by record, the indexes walked, the two sources merged (orphans, disagreements,
// host-name suffixes), the tree listed in all three forms and paths resolved through it; then
// the first bytes of every file are read through the copy's reader, as the copy reads them.
#include <cstdio>
#include <vector>

#include "copy.h"
#include "fuzz_common.h"
#include "ntfs/volume.h"
#include "tree.h"

namespace {

constexpr size_t IMAGE_CAP = 1u << 20;
constexpr int64_t READ_CAP = 1 << 16;
constexpr size_t FILES_CAP = 512;

#ifdef _WIN32
constexpr const char *NULL_DEVICE = "NUL";
#else
constexpr const char *NULL_DEVICE = "/dev/null";
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	static FILE *sink = fopen(NULL_DEVICE, "w");
	(void)init;
	TestDevice dev(fuzz::unpack_image(data, size, IMAGE_CAP), "fuzztree");
	ntfs_volume *vol = ntfs_device_mount(dev.dev(), MS_RDONLY);
	if (!vol)
		return 0;
	{
		tree t;
		tree_init(t, vol);
		if (tree_read_mft(t)) {
			tree_read_indexes(t);
			tree_merge(t);
			tree_select_options sel;
			sel.system = true;
			if (sink) {
				tree_list(t, -1, sel, false, false, sink);
				tree_list(t, -1, sel, true, false, sink);
				tree_list(t, -1, sel, false, true, sink);
			}
			for (const char *p : {"/", "/docs", "/[orphans]", "/$MFT", "/a/../b", "//x"}) {
				int64_t e = tree_resolve(t, p);
				if (e >= 0 && sink)
					tree_list(t, e, sel, true, false, sink);
			}
			tree_reader rd;
			rd.t = &t;
			std::vector<uint8_t> buf(static_cast<size_t>(READ_CAP));
			size_t files = 0;
			for (const tree_entry &e : t.entries) {
				if (files++ >= FILES_CAP)
					break;
				tree_read(rd, e.record, {}, 0, READ_CAP, buf.data());
			}
			tree_reader_close(rd);
		}
	}
	ntfs_device_umount(vol);
	return 0;
}
