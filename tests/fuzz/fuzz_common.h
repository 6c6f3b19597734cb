// Shared pieces of the fuzz targets: a quiet log sink that still formats every message, the
// update sequence protection the record targets apply to their inputs, the packed image format
// of the whole-volume target, and a small volume built once per process and mounted from memory
// whose records and streams the component targets overwrite with each input.
#ifndef KORVEL_TESTS_FUZZ_COMMON_H
#define KORVEL_TESTS_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imgbuild/ntfsbuild.h"
#include "ntfs/volume.h"
#include "test_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fuzz {

// Every log record is formatted (a bad format argument is a finding too) and dropped.
void quiet_log();

// Applies the update sequence to size bytes in place as a writer would, taking usa_ofs, usa_count
// and the sequence number from the buffer itself: the true sector-end words go into the array
// and the sequence number to every sector end. Leaves the buffer alone (false) when its header
// cannot describe size bytes, so such inputs reach the reader as they are.
bool protect(uint8_t *buf, uint32_t size);
// The inverse, for seeds: the array's words back to the sector ends (false when they do not fit).
bool unprotect(uint8_t *buf, uint32_t size);

// The whole-volume input: chunks of a little-endian 16-bit header h; h with the top bit set is a
// run of (h & 0x7FFF) * 64 zero bytes, otherwise h + 1 literal bytes follow. Decoding stops at cap
// bytes; a truncated literal keeps what is there.
std::vector<uint8_t> unpack_image(const uint8_t *data, size_t size, size_t cap);
std::vector<uint8_t> pack_image(const std::vector<uint8_t> &image);

// The volume of the component targets: 2 MiB, 512-byte clusters, a multi-level directory /d,
// a compressed, a fragmented and a sparse file, a file whose $DATA spans three extent records, a
// named stream, a journal and a zeroed hibernation file.
ntfsbuild::Volume base_description();

struct BaseVolume {
	ntfsbuild::Built built;
	std::vector<uint8_t> pristine;
	TestDevice *dev;
	ntfs_volume *vol;

	// Writes bytes at offset of the in-memory image; restore() puts back the built bytes.
	void write(uint64_t offset, const uint8_t *bytes, size_t len);
	void restore();
	// Image offset of byte pos of a non-resident stream laid out in runs (-1 in a hole or past).
	int64_t stream_offset(const std::vector<ntfsbuild::Run> &runs, uint64_t pos) const;
	// Writes len bytes at pos of the stream, cluster by cluster through its runs.
	void write_stream(const std::vector<ntfsbuild::Run> &runs, uint64_t pos, const uint8_t *bytes,
	                  size_t len);

private:
	std::vector<std::pair<uint64_t, size_t>> touched_;
};

// Built, loaded and mounted read-only on first use; never unmounted. Aborts when that fails.
BaseVolume &base_volume();

// Targets over the base volume build it before libFuzzer starts timing inputs.
#define FUZZ_BASE_VOLUME_BEFORE_INPUTS                                         \
	extern "C" int LLVMFuzzerInitialize(int *, char ***)                   \
	{                                                                      \
		fuzz::base_volume();                                           \
		return 0;                                                      \
	}

// Opens every attribute of ni found by enumeration and reads all of it (at most cap bytes each)
// with ntfs_attr_pread, and index and $MFT data with ntfs_attr_mst_pread. Returns the number of
// attributes seen.
int read_all_attributes(ntfs_inode *ni, int64_t cap);

}  // namespace fuzz

#endif
