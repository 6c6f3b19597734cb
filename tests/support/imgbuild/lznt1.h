// LZNT1 compressor of the test image builder: turns one compression unit of file data into what
// NTFS writes for it (nothing, the raw clusters, or a compressed stream in fewer clusters).
// Written from the format alone and sharing nothing with the library's decoder, so a fault in
// one cannot hide a fault in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntfsbuild {

// Every sub-block decodes to this many bytes of the unit.
constexpr uint32_t LZNT1_SUB_BLOCK_SIZE = 4096;

// Encodes `len` bytes as a sequence of sub-blocks, one per 4096-byte piece, each compressed or
// stored (header, then the piece's 4096 bytes) whichever is smaller. A final short piece is
// compressed from its valid bytes only (a reader fills the rest of a compressed sub-block with
// zeros); if it has to be stored it is padded with zeros to 4096 bytes, because readers always
// advance a full 4096 bytes past a stored sub-block. No terminating zero header is appended: the
// zero padding of the unit's last cluster, or the hole after it, ends the stream.
// The output depends on the input bytes only.
std::vector<uint8_t> lznt1_compress(const uint8_t *data, size_t len);

enum class UnitKind { Sparse, Stored, Compressed };

struct EncodedUnit {
    UnitKind kind;
    std::vector<uint8_t> bytes;  // clusters * cluster_size bytes for the unit's first clusters
    uint32_t clusters;           // allocated at the unit's start; the rest of the unit is a hole
};

// Decides what NTFS writes for one compression unit of `unit_size` bytes holding `len` valid
// bytes (the rest of the unit counts as zero). Readers tell the kinds apart from the run list
// only: a hole at the unit's first cluster is sparse, allocated clusters followed by a hole (or
// by the end of the allocation) inside the unit are compressed, and only a unit whose clusters
// are all allocated is read raw. Hence:
//   Sparse     all bytes zero; no clusters.
//   Compressed the stream fits in fewer clusters than the unit; `bytes` is the stream padded with
//              zeros to whole clusters. For len < unit_size the sub-blocks cover only the
//              pieces holding data; readers never return bytes past the data size.
//   Stored     otherwise; always all of the unit's clusters (a shorter stored unit would be
//              decoded as a compressed stream), `bytes` the unit's data padded with zeros to
//              unit_size. The image's allocation must therefore cover whole units.
// Throws std::invalid_argument unless cluster_size is non-zero, unit_size is a non-zero multiple
// of both cluster_size and 4096, and len <= unit_size.
EncodedUnit lznt1_encode_unit(const uint8_t *data, size_t len, uint32_t unit_size,
                              uint32_t cluster_size);

}  // namespace ntfsbuild
