// UTF-16 names: comparison and collation, the default upcase table, and conversion between
// names and the user's multibyte text.
#ifndef NTFS_UNISTR_H
#define NTFS_UNISTR_H

#include <cstdint>

#include "ntfs/types.h"

// The shared empty name. Unnamed attributes point at this very object and are recognised by
// its address; nobody frees it.
extern ntfschar AT_UNNAMED[];

// Longest name made from the user's text.
constexpr uint32_t NTFS_MAX_NAME_LEN = 255;

// Units in a full upcase table, one per UTF-16 unit value.
constexpr uint32_t NTFS_UPCASE_DEFAULT_LEN = 65536;

// -1, 0 or 1: the first n units compared in order, stopping early where both strings end (0).
int ntfs_ucs_cmp(const ntfschar *s1, const ntfschar *s2, uint32_t n);
// As ntfs_ucs_cmp, each unit replaced by its entry in upcase (upcase_size entries) first.
int ntfs_ucs_casecmp(const ntfschar *s1, const ntfschar *s2, uint32_t n, const ntfschar *upcase,
                     uint32_t upcase_size);
// 1 if the counted names are equal under the case rule ic (0 exact, else through upcase), else 0.
int ntfs_ucs_names_equal(const ntfschar *s1, uint32_t s1_len, const ntfschar *s2, uint32_t s2_len,
                         int ic, const ntfschar *upcase, uint32_t upcase_size);
// -1, 0 or 1: the order of the two counted names in directory indexes and among attributes.
int ntfs_ucs_names_collate(const ntfschar *name1, uint32_t name1_len, const ntfschar *name2,
                           uint32_t name2_len, int ic, const ntfschar *upcase, uint32_t upcase_len);

// Units before the first 0 unit, at most maxlen.
uint32_t ntfs_ucs_len(const ntfschar *s, uint32_t maxlen);
// A new zero-terminated copy of the first ntfs_ucs_len(s, maxlen) units, freed by the caller with
// ntfs_ucs_free; NULL with errno when out of memory.
ntfschar *ntfs_ucs_dup(const ntfschar *s, uint32_t maxlen);
// Frees s unless it is NULL or AT_UNNAMED.
void ntfs_ucs_free(ntfschar *s);

// Fills the table (size in bytes) with the built-in upcase table. Entries past 65536 are 0.
void ntfs_upcase_default_build(ntfschar *upcase, uint32_t upcase_size_bytes);

// Converts the zero-terminated multibyte text ins through the system's ANSI code page.
// *outs NULL: a new buffer is allocated and stored into *outs (the caller frees it); otherwise
// *outs is the caller's buffer of outs_len units. Returns the units produced (a 0 unit follows
// them), or -1 with errno EINVAL, ENOMEM or ENAMETOOLONG (empty text, or output that does not
// fit); *outs is unchanged on failure.
int ntfs_mbstoucs(const char *ins, ntfschar **outs, uint32_t outs_len);
// Converts ins_len units (stopping at a 0 unit) into the C runtime's current locale.
// *outs NULL: a new buffer is allocated and stored into *outs (the caller frees it); otherwise
// *outs is the caller's buffer of outs_len bytes. Returns the bytes before the terminating zero
// byte, or -1 with errno EINVAL, ENOMEM, ENAMETOOLONG or EILSEQ (text the locale cannot
// represent); *outs is unchanged on failure.
int ntfs_ucstombs(const ntfschar *ins, uint32_t ins_len, char **outs, uint32_t outs_len);
// A new name converted from s with its length in *len, AT_UNNAMED with *len 0 for empty text,
// or NULL with errno (ENAMETOOLONG above NTFS_MAX_NAME_LEN units). Release with ntfs_ucs_free.
ntfschar *ntfs_str2ucs(const char *s, uint32_t *len);

#endif
