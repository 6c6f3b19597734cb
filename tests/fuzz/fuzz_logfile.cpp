// $LogFile restart page checks: the input replaces the start of the journal (its two restart
// pages and what follows); pages whose header describes 4096 bytes are protected unless byte 0
// of the input says otherwise (bit 0: first page, bit 1: second). Then the journal is checked and,
// when consistent, its chosen restart page asked for a clean shutdown.
#include <cstdlib>

#include "fuzz_common.h"
#include "ntfs/attrib.h"
#include "ntfs/inode.h"
#include "ntfs/logfile.h"

FUZZ_BASE_VOLUME_BEFORE_INPUTS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t PAGE = 4096, MAX = 4 * PAGE;
	fuzz::BaseVolume &b = fuzz::base_volume();
	static const std::vector<ntfsbuild::Run> runs = b.built.file("/$LogFile").runs.at("");
	if (!size || size > 1 + MAX)
		return 0;
	std::vector<uint8_t> log(data + 1, data + size);
	for (size_t p = 0; p < 2 && (p + 1) * PAGE <= log.size(); p++)
		if (!(data[0] & (1u << p)))
			fuzz::protect(log.data() + p * PAGE, PAGE);
	b.write_stream(runs, 0, log.data(), log.size());
	ntfs_inode *ni = ntfs_inode_open(b.vol, 2);
	ntfs_attr *na = ni ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
	if (na) {
		RESTART_PAGE_HEADER *rp = nullptr;
		if (ntfs_check_logfile(na, &rp))
			ntfs_is_logfile_clean(na, rp);
		free(rp);
		ntfs_attr_release(na);
	}
	ntfs_inode_close(ni);
	b.restore();
	return 0;
}
