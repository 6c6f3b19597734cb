// How the library reports damage found on disk: one debug record under the function that found
// it, then EIO. Every corruption a fuzzer or a user hits passes through ntfs_corruption_found,
// one place to break on.
#ifndef NTFS_LIB_CORRUPT_H
#define NTFS_LIB_CORRUPT_H

#include <type_traits>

#include "ntfs/logging.h"

// The failure result of whatever the reporting function returns: NULL for a pointer, -1 for a
// number (so LOOKUP_FAILED for an MFT_REF). Not a bool: false is no failure value.
struct ntfs_failure {
	template <typename T>
	requires std::is_pointer_v<T>
	constexpr operator T() const { return nullptr; }

	template <typename T>
	requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
	constexpr operator T() const { return static_cast<T>(-1); }
};

// Sets errno to EIO.
ntfs_failure ntfs_corruption_found();

// `return NTFS_CORRUPT("format", args...);` logs at debug level under the caller's name and
// fails with EIO. As a statement it leaves the return to the caller's clean-up.
#define NTFS_CORRUPT(...) (ntfs_log_debug(__VA_ARGS__), ntfs_corruption_found())

#endif
