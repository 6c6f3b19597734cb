// Host-safe names: the one reversible escaping of names from the volume, the same on every host.
//
//   %XX    (two upper-case hex digits) for the byte of each of: the control characters U+0000
//          to U+001F and U+007F, and < > : " / \ | ? * %
//   %uXXXX for a UTF-16 unit that is half of a surrogate pair without its other half
//   a trailing run of dots and spaces: each of them as %2E or %20 ("." and ".." end up
//          "%2E" and "%2E%2E")
//   a name that Windows reserves for a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case,
//          alone or before an extension): its first letter as %XX
//   the empty name as a lone "%"
// Everything else is the name's UTF-8. Since '%' is always escaped, "%~" never comes out of
// the escaping: a name cut to the host's length limit, or one that collides with another
// (names that differ only in case on a host that ignores case), gets "%~N" before its
// extension, and a line in the report.
#ifndef KORVEL_TREE_NAMES_H
#define KORVEL_TREE_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ntfs/types.h"

std::string names_escape(const ntfschar *name, size_t len);
// The escaped name with suffix "%~N" (N > 0) before its extension, cut so that it fits limit
// host units (measure gives a name's length in them).
std::string names_with_suffix(const std::string &escaped, unsigned n, size_t limit,
                              size_t (*measure)(const std::string &));
// UTF-8 to UTF-16 (invalid bytes become U+FFFD). For PATH arguments.
std::u16string names_utf8_to_utf16(const std::string &s);
// A JSON string literal of UTF-8 text (quotes included).
std::string names_json(const std::string &s);

#endif
