// The scanner's damage tests on a file written from the input: byte 0 the option flags (the
// rescue flags masked off: no korvel is run), byte 1 bit 0 "the listing claims another size",
// bytes 2..5 that size, bytes 6..13 the on-disk size the compressed-size service answers, the
// rest the file's contents. Both the whole-file test and the tail test over an input-chosen
// region (bytes 14..29: start and length, when present) run on it.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzz_common.h"
#include "scan.h"

namespace {

uint64_t disk_size;

DWORD WINAPI fake_compressed_size(LPCSTR, LPDWORD high)
{
	if (high)
		*high = static_cast<DWORD>(disk_size >> 32);
	SetLastError(NO_ERROR);
	return static_cast<DWORD>(disk_size);
}

const std::string &file_name()
{
	static const std::string name = "fuzz-scan-" + std::to_string(getpid()) + ".bin";
	return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static FILE *log = [] {
		fuzz::quiet_log();
		scan_sys.GetCompressedFileSizeA = fake_compressed_size;
		// The findings also go to the console; nothing of them is needed here.
		fflush(stdout);
		(void)!freopen(
#ifdef _WIN32
		        "NUL",
#else
		        "/dev/null",
#endif
		        "w", stdout);
		return tmpfile();
	}();
	if (size < 14 || size > (256u << 10) + 30 || !log)
		return 0;
	uint32_t flags = data[0] & ~(SCAN_RESCUE | SCAN_SWAP | SCAN_FORCE | SCAN_NO_BACKUP);
	uint32_t claimed;
	memcpy(&claimed, data + 2, 4);
	memcpy(&disk_size, data + 6, 8);
	const uint8_t *body = data + 14;
	size_t len = size - 14;
	FILE *f = fopen(file_name().c_str(), "wb");
	if (!f)
		return 0;
	fwrite(body, 1, len, f);
	fclose(f);
	uint64_t listed = (data[1] & 1) ? claimed : len;
	rewind(log);
	check_file(file_name().c_str(), static_cast<DWORD>(listed), static_cast<DWORD>(listed >> 32),
	           log, flags, true);
	if (len >= 16) {
		int64_t start, length;
		memcpy(&start, body, 8);
		memcpy(&length, body + 8, 8);
		int repcode = 0;
		check_repeated_tail(file_name().c_str(), start, length, &repcode, log, flags);
	}
	remove(file_name().c_str());
	return 0;
}
