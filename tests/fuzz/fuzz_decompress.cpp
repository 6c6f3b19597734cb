// LZNT1 decoding of one compression block: byte 0 chooses the block size (4 KiB to 64 KiB, or a
// size below it), the rest is the compressed stream. The fast decoder must agree with the plain
// one in result, errno and every byte of the output buffer.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lznt1_internal.h"
#include "fuzz_common.h"
#include "ntfs/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool init = (fuzz::quiet_log(), true);
	(void)init;
	if (size < 2 || size > 65536 + 2)
		return 0;
	uint32_t dest_size = 4096u << (data[0] % 5);
	if (data[0] & 0x80)
		dest_size -= data[1] * 16u;
	size_t cb_size = size - 2;
	auto *cb = static_cast<uint8_t *>(malloc(cb_size ? cb_size : 1));
	if (cb_size)
		memcpy(cb, data + 2, cb_size);
	auto *fast = static_cast<uint8_t *>(malloc(dest_size));
	auto *plain = static_cast<uint8_t *>(malloc(dest_size));
	memset(fast, 0xCC, dest_size);
	memset(plain, 0xCC, dest_size);
	errno = 0;
	int rf = ntfs_decompress(fast, dest_size, cb, static_cast<uint32_t>(cb_size));
	int ef = errno;
	errno = 0;
	int rp = ntfs_decompress_plain(plain, dest_size, cb, static_cast<uint32_t>(cb_size));
	int ep = errno;
	if (rf != rp || (rf && ef != ep) || memcmp(fast, plain, dest_size))
		abort();  // the two decoders disagree
	free(plain);
	free(fast);
	free(cb);
	return 0;
}
