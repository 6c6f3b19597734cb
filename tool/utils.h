// korvel's utilities: locale, the mount helper, command-line numbers, first attribute of a record.
#ifndef KORVEL_UTILS_H
#define KORVEL_UTILS_H

#include <cstdint>

#include "ntfs/attrib.h"
#include "ntfs/types.h"

struct MFT_RECORD;
struct ntfs_volume;

// Sets every locale category from the environment. 0, or 1 when the locale stays as it was.
int utils_set_locale(void);
// Mounts device with flags; refuses a dirty volume unless force. NULL with errno on failure.
ntfs_volume *utils_mount_volume(const char *device, uint32_t flags, int force);
// Parses a non-negative 64-bit number (automatic base); scale allows a K/M/G/T suffix (powers
// of 1000). 1 with *size stored, or 0 with *size untouched.
int utils_parse_size(const char *value, int64_t *size, int scale);
// The first attribute record of type in that one record (no attribute list), or NULL.
ATTR_RECORD *find_first_attribute(ATTR_TYPES type, MFT_RECORD *mft);
ATTR_RECORD *find_attribute(ATTR_TYPES type, ntfs_attr_search_ctx *ctx);

#endif
