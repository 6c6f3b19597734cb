// korvel's utilities between the command line and libmerrow.
#include "utils.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "ntfs/layout.h"
#include "ntfs/logging.h"
#include "ntfs/volume.h"

// Sets the process locale, mounts a volume, parses command-line numbers and looks up attribute
// records, reporting failure through the return value. A null required pointer sets errno to
// EINVAL without a log line. Attribute lookup is layered: find_first_attribute opens a search
// context over one record, passes it to find_attribute and releases it, while a direct caller of
// find_attribute supplies and keeps its own context.
int utils_set_locale(void)
{
	if (!setlocale(LC_ALL, "")) {
		const char *current = setlocale(LC_ALL, nullptr);
		ntfs_log_error("Failed to set locale, using default '%s'.\n", current ? current : "C");
		return 1;
	}
	return 0;
}

ntfs_volume *utils_mount_volume(const char *device, uint32_t flags, int force)
{
	if (!device) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_volume *vol = ntfs_mount(device, flags);
	if (!vol) {
		// Logging may overwrite errno, so the mount error is kept for the tests below and put back
		// for the caller.
		int err = errno;
		ntfs_log_perror("Couldn't mount device '%s'", device);
		if (err == EPERM)
			ntfs_log_error("Windows was hibernated.  Try to mount volume in windows, shut down "
			               "and try again.\n");
		else if (err == EOPNOTSUPP)
			ntfs_log_error("Windows did not shut down properly.  Try to mount volume in windows, "
			               "shut down and try again.\n");
		errno = err;
		return nullptr;
	}
	if (vol->flags & VOLUME_IS_DIRTY) {
		ntfs_log_warning("Volume is dirty.\n");
		if (force) {
			ntfs_log_warning("Forced to continue.\n");
			// The volume stays mounted here, so the caller must unmount it, as after a mount of a
			// volume that is not dirty.
			return vol;
		}
		ntfs_log_error("Run chkdsk and try again, or use the force option.\n");
		ntfs_umount(vol, false);
		return nullptr;
	}
	return vol;
}

int utils_parse_size(const char *value, int64_t *size, int scale)
{
	if (!value || !size) {
		errno = EINVAL;
		return 0;
	}
	ntfs_log_debug("Parsing size '%s'.\n", value);

	char *suffix = nullptr;
	// strtoll leaves errno alone on success, so a stale ERANGE would otherwise reject a valid
	// number.
	errno = 0;
	long long result = strtoll(value, &suffix, 0);
	if (result < 0 || errno == ERANGE) {
		ntfs_log_error("Invalid size '%s'.\n", value);
		return 0;
	}
	if (!suffix) {
		ntfs_log_error("Internal error, strtoll didn't return a suffix.\n");
		return 0;
	}

	if (scale) {
		// Counts the multiplications by 1000: "3M" gives 2, so 3 becomes 3000, then 3000000.
		int powers = 0;
		switch (*suffix) {
		case 'T': case 't': powers = 4; break;
		case 'G': case 'g': powers = 3; break;
		case 'M': case 'm': powers = 2; break;
		case 'K': case 'k': powers = 1; break;
		// A '-' also ends the number, so "10-20" yields 10.
		case '\0': case '-': break;
		default:
			ntfs_log_error("Invalid size suffix '%s'.  Use T, G, M, or K.\n", suffix);
			return 0;
		}
		// A scaled size that no longer fits is refused like an oversized number.
		for (int i = 0; i < powers; i++) {
			if (__builtin_mul_overflow(result, 1000LL, &result)) {
				ntfs_log_error("Invalid size '%s'.\n", value);
				return 0;
			}
		}
	} else if (*suffix != '\0' && *suffix != '-') {
		// The precision includes the first bad character: "12xy" is reported as "12x".
		ntfs_log_error("Invalid number '%.*s'.\n", static_cast<int>(suffix - value + 1), value);
		return 0;
	}

	ntfs_log_debug("Parsed size = %lld.\n", result);
	*size = result;
	return 1;
}

ATTR_RECORD *find_attribute(ATTR_TYPES type, ntfs_attr_search_ctx *ctx)
{
	if (!ctx) {
		errno = EINVAL;
		return nullptr;
	}
	if (ntfs_attr_lookup(type, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) != 0) {
		ntfs_log_debug("find_attribute didn't find an attribute of type: 0x%02x.\n", type);
		return nullptr;
	}
	ntfs_log_debug("find_attribute found an attribute of type: 0x%02x.\n", type);
	return ctx->attr;
}

ATTR_RECORD *find_first_attribute(ATTR_TYPES type, MFT_RECORD *mft)
{
	if (!mft) {
		errno = EINVAL;
		return nullptr;
	}
	ntfs_attr_search_ctx *ctx = ntfs_get_search_ctx(nullptr, mft);
	if (!ctx) {
		ntfs_log_error("Couldn't create a search context.\n");
		return nullptr;
	}
	ATTR_RECORD *rec = find_attribute(type, ctx);
	// The record pointer was copied out of the context beforehand, so releasing the context comes
	// after its last use.
	ntfs_put_search_ctx(ctx);
	if (rec)
		ntfs_log_debug("find_first_attribute: found attr of type 0x%02x.\n", type);
	else
		ntfs_log_debug("find_first_attribute: didn't find attr of type 0x%02x.\n", type);
	return rec;
}
