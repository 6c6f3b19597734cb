// Debug dumps of in-memory structures through the log facility: the run list dump.
#include "ntfs/debug.h"

#include "ntfs/logging.h"
#include "ntfs/runlist.h"

namespace {

// Names of LCN_HOLE to LCN_EINVAL (-1 to -4), padded to the width of an LCN column.
constexpr const char *LCN_NAMES[] = {
	"LCN_HOLE         ",
	"LCN_RL_NOT_MAPPED",
	"LCN_ENOENT       ",
	"LCN_EINVAL       ",
};

}  // namespace

void ntfs_debug_runlist_dump(const runlist_element *rl)
{
	// Every merge dumps both of its lists; skip the walk when nobody would see it.
	if (!(ntfs_log_levels_get() & LOG_LEVEL_DEBUG))
		return;
	ntfs_log_debug("Quillfs DEBUG: Dumping runlist (values in hex):\n");
	if (!rl) {
		ntfs_log_debug("Run list not present.\n");
		return;
	}
	ntfs_log_debug("VCN              LCN               Run length\n");
	for (int i = 0;; i++) {
		const runlist_element *e = rl + i;
		const char *end = e->length ? "" : " (runlist end)";
		if (e->lcn >= 0) {
			ntfs_log_debug("%-16llx %-16llx  %-16llx%s\n", static_cast<long long>(e->vcn),
			               static_cast<long long>(e->lcn), static_cast<long long>(e->length),
			               end);
		} else {
			const char *name = e->lcn >= LCN_EINVAL ? LCN_NAMES[-e->lcn - 1]
			                                        : "LCN_unknown      ";
			ntfs_log_debug("%-16llx %s %-16llx%s\n", static_cast<long long>(e->vcn), name,
			               static_cast<long long>(e->length), end);
		}
		if (!e->length)
			break;
	}
}
