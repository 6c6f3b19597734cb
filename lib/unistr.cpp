// UTF-16 names: comparison, collation, copies, the built-in upcase table, and conversion between
// names and the user's text (the ANSI code page inwards, the C runtime's locale outwards).
// Directory lookup and attribute search own their use of these; the volume owns its table.
#include "ntfs/unistr.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ntfs/logging.h"
#include "win32.h"

ntfschar AT_UNNAMED[] = {0};

int ntfs_ucs_cmp(const ntfschar *s1, const ntfschar *s2, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++) {
		if (s1[i] < s2[i])
			return -1;
		if (s1[i] > s2[i])
			return 1;
		if (!s1[i])
			return 0;
	}
	return 0;
}

namespace {

// A unit without an entry in the table stands for itself.
inline ntfschar ucs_upcase(ntfschar c, const ntfschar *upcase, uint32_t upcase_size)
{
	return c < upcase_size ? upcase[c] : c;
}

} // namespace

int ntfs_ucs_casecmp(const ntfschar *s1, const ntfschar *s2, uint32_t n, const ntfschar *upcase,
                     uint32_t upcase_size)
{
	for (uint32_t i = 0; i < n; i++) {
		ntfschar c1 = ucs_upcase(s1[i], upcase, upcase_size);
		ntfschar c2 = ucs_upcase(s2[i], upcase, upcase_size);
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
		if (!c1)
			return 0;
	}
	return 0;
}

int ntfs_ucs_names_equal(const ntfschar *s1, uint32_t s1_len, const ntfschar *s2, uint32_t s2_len,
                         int ic, const ntfschar *upcase, uint32_t upcase_size)
{
	if (s1_len != s2_len)
		return 0;
	if (!s1_len)
		return 1;
	if (!ic)
		return ntfs_ucs_cmp(s1, s2, s1_len) == 0;
	return ntfs_ucs_casecmp(s1, s2, s1_len, upcase, upcase_size) == 0;
}

int ntfs_ucs_names_collate(const ntfschar *name1, uint32_t name1_len, const ntfschar *name2,
                           uint32_t name2_len, int ic, const ntfschar *upcase, uint32_t upcase_len)
{
	uint32_t common = name1_len < name2_len ? name1_len : name2_len;
	for (uint32_t i = 0; i < common; i++) {
		ntfschar c1 = name1[i];
		ntfschar c2 = name2[i];
		if (ic) {
			c1 = ucs_upcase(c1, upcase, upcase_len);
			c2 = ucs_upcase(c2, upcase, upcase_len);
		}
		if (c1 < c2)
			return -1;
		if (c1 > c2)
			return 1;
	}
	if (name1_len < name2_len)
		return -1;
	return name1_len == name2_len ? 0 : 1;
}

uint32_t ntfs_ucs_len(const ntfschar *s, uint32_t maxlen)
{
	uint32_t i = 0;
	while (i < maxlen && s[i])
		i++;
	return i;
}

ntfschar *ntfs_ucs_dup(const ntfschar *s, uint32_t maxlen)
{
	uint32_t len = ntfs_ucs_len(s, maxlen);
	uint64_t bytes = ((uint64_t)len + 1) * sizeof(ntfschar);
	if (bytes > SIZE_MAX) {
		errno = ENOMEM;
		return nullptr;
	}
	ntfschar *dst = (ntfschar *)malloc((size_t)bytes);
	if (!dst)
		return nullptr;
	memcpy(dst, s, (size_t)len * sizeof(ntfschar));
	dst[len] = 0;
	return dst;
}

void ntfs_ucs_free(ntfschar *s)
{
	if (s && s != AT_UNNAMED)
		free(s);
}

namespace {

struct upcase_range {
	uint16_t first, last;
	int16_t delta;
};
struct upcase_pair {
	uint16_t first, last;
};
struct upcase_single {
	uint16_t unit, upper;
};

// Lower-case blocks that sit at a fixed distance from their capitals (inclusive bounds).
constexpr upcase_range UPCASE_RANGES[] = {
	{0x0061, 0x007A, -32},  {0x0451, 0x045C, -80}, {0x1F70, 0x1F71, 74},  {0x00E0, 0x00F6, -32},
	{0x045E, 0x045F, -80},  {0x1F72, 0x1F75, 86},  {0x00F8, 0x00FE, -32}, {0x0561, 0x0586, -48},
	{0x1F76, 0x1F77, 100},  {0x0256, 0x0257, -205}, {0x1F00, 0x1F07, 8},  {0x1F78, 0x1F79, 128},
	{0x028A, 0x028B, -217}, {0x1F10, 0x1F15, 8},   {0x1F7A, 0x1F7B, 112}, {0x03AC, 0x03AC, -38},
	{0x1F20, 0x1F27, 8},    {0x1F7C, 0x1F7D, 126}, {0x03AD, 0x03AF, -37}, {0x1F30, 0x1F37, 8},
	{0x1FB0, 0x1FB1, 8},    {0x03B1, 0x03C1, -32}, {0x1F40, 0x1F45, 8},   {0x1FD0, 0x1FD1, 8},
	{0x03C2, 0x03C2, -31},  {0x1F51, 0x1F51, 8},   {0x1FE0, 0x1FE1, 8},   {0x03C3, 0x03CB, -32},
	{0x1F53, 0x1F53, 8},    {0x1FE5, 0x1FE5, 7},   {0x03CC, 0x03CC, -64}, {0x1F55, 0x1F55, 8},
	{0x2170, 0x217F, -16},  {0x03CD, 0x03CE, -63}, {0x1F57, 0x1F57, 8},   {0x24D0, 0x24E9, -26},
	{0x0430, 0x044F, -32},  {0x1F60, 0x1F67, 8},   {0xFF41, 0xFF5A, -32},
};

// Blocks where capital and small letter alternate: each odd step is the small form of the unit
// before it.
constexpr upcase_pair UPCASE_ALTERNATING[] = {
	{0x0100, 0x012F}, {0x01A0, 0x01A6}, {0x03E2, 0x03EF}, {0x04CB, 0x04CC}, {0x0132, 0x0137},
	{0x01B3, 0x01B7}, {0x0460, 0x0481}, {0x04D0, 0x04EB}, {0x0139, 0x0149}, {0x01CD, 0x01DD},
	{0x0490, 0x04BF}, {0x04EE, 0x04F5}, {0x014A, 0x0178}, {0x01DE, 0x01EF}, {0x04BF, 0x04BF},
	{0x04F8, 0x04F9}, {0x0179, 0x017E}, {0x01F4, 0x01F5}, {0x04C1, 0x04C4}, {0x1E00, 0x1E95},
	{0x018B, 0x018B}, {0x01FA, 0x0218}, {0x04C7, 0x04C8}, {0x1EA0, 0x1EF9},
};

constexpr upcase_single UPCASE_SINGLES[] = {
	{0x00FF, 0x0178}, {0x01AD, 0x01AC}, {0x01F3, 0x01F1}, {0x0269, 0x0196}, {0x0183, 0x0182},
	{0x01B0, 0x01AF}, {0x0253, 0x0181}, {0x026F, 0x019C}, {0x0185, 0x0184}, {0x01B9, 0x01B8},
	{0x0254, 0x0186}, {0x0272, 0x019D}, {0x0188, 0x0187}, {0x01BD, 0x01BC}, {0x0259, 0x018F},
	{0x0275, 0x019F}, {0x018C, 0x018B}, {0x01C6, 0x01C4}, {0x025B, 0x0190}, {0x0283, 0x01A9},
	{0x0192, 0x0191}, {0x01C9, 0x01C7}, {0x0260, 0x0193}, {0x0288, 0x01AE}, {0x0199, 0x0198},
	{0x01CC, 0x01CA}, {0x0263, 0x0194}, {0x0292, 0x01B7}, {0x01A8, 0x01A7}, {0x01DD, 0x018E},
	{0x0268, 0x0197},
};

} // namespace

void ntfs_upcase_default_build(ntfschar *upcase, uint32_t upcase_size_bytes)
{
	memset(upcase, 0, upcase_size_bytes);
	uint32_t entries = upcase_size_bytes / sizeof(ntfschar);
	if (entries > NTFS_UPCASE_DEFAULT_LEN)
		entries = NTFS_UPCASE_DEFAULT_LEN;
	for (uint32_t u = 0; u < entries; u++)
		upcase[u] = (ntfschar)u;
	// A short table keeps the entries it has; nothing is written past it.
	for (const upcase_range &r : UPCASE_RANGES)
		for (uint32_t u = r.first; u <= r.last && u < entries; u++)
			upcase[u] = (ntfschar)(upcase[u] + r.delta);
	for (const upcase_pair &p : UPCASE_ALTERNATING)
		for (uint32_t i = p.first; i < p.last && i + 1 < entries; i += 2)
			upcase[i + 1] = (ntfschar)(upcase[i + 1] - 1);
	for (const upcase_single &s : UPCASE_SINGLES)
		if (s.unit < entries)
			upcase[s.unit] = s.upper;
}

int ntfs_mbstoucs(const char *ins, ntfschar **outs, uint32_t outs_len)
{
	if (!ins || !outs) {
		errno = EINVAL;
		return -1;
	}
	size_t len = strlen(ins);
	// The code-page call counts in int; the terminating unit must fit as well.
	if (len >= (size_t)INT_MAX) {
		errno = ENAMETOOLONG;
		return -1;
	}
	ntfschar *ucs = *outs;
	uint32_t capacity = outs_len;
	if (!ucs) {
		ucs = (ntfschar *)calloc(len + 1, sizeof(ntfschar));
		if (!ucs) {
			errno = ENOMEM;
			return -1;
		}
		capacity = (uint32_t)(len + 1);
	}
	// With no room left beside the terminating unit, the call would only count the units
	// (a zero output size asks for that) and the terminator would land past the buffer.
	int room = capacity > (uint32_t)INT_MAX ? INT_MAX : (int)capacity - 1;
	// Bytes that are no character of the code page are refused: a name with replacement
	// characters in it could never match the one on the volume.
	int n = 0;
	SetLastError(NO_ERROR);
	if (len && room > 0)
		n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ins, (int)len, (LPWSTR)ucs, room);
	if (n <= 0) {
		int err = GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? EILSEQ : ENAMETOOLONG;
		if (ucs != *outs)
			free(ucs);
		errno = err;
		return -1;
	}
	ucs[n] = 0;
	*outs = ucs;
	return n;
}

namespace {

// Own output buffer of ntfs_ucstombs: grown to the next multiple of 64 bytes above its size.
bool ucstombs_grow(char **buf, size_t *size)
{
	size_t new_size = (*size + 64) & ~(size_t)63;
	if (new_size <= *size || new_size > (size_t)INT_MAX) {
		errno = ENOMEM;
		return false;
	}
	char *n = (char *)malloc(new_size);
	if (!n)
		return false;
	memcpy(n, *buf, *size);
	free(*buf);
	*buf = n;
	*size = new_size;
	return true;
}

// The wide character that starts at unit i, and the units it takes. A 32-bit wchar_t holds code
// points, so a surrogate pair is joined into one; a lone surrogate is passed on as it is and the
// C runtime decides (no locale can represent it). A 16-bit wchar_t is a UTF-16 unit already.
wchar_t ucstombs_wide_at(const ntfschar *ins, uint32_t ins_len, uint32_t i, uint32_t *units)
{
	*units = 1;
#if WCHAR_MAX > 0xFFFF
	ntfschar hi = ins[i];
	if (hi >= 0xD800 && hi <= 0xDBFF && i + 1 < ins_len) {
		ntfschar lo = ins[i + 1];
		if (lo >= 0xDC00 && lo <= 0xDFFF) {
			*units = 2;
			return (wchar_t)(0x10000 + (((uint32_t)hi - 0xD800) << 10) + ((uint32_t)lo - 0xDC00));
		}
	}
#else
	(void)ins_len;
#endif
	return (wchar_t)ins[i];
}

} // namespace

int ntfs_ucstombs(const ntfschar *ins, uint32_t ins_len, char **outs, uint32_t outs_len)
{
	if (!ins || !outs) {
		errno = EINVAL;
		return -1;
	}
	char *mbs = *outs;
	size_t mbs_len = outs_len;
	if (mbs && !outs_len) {
		errno = ENAMETOOLONG;
		return -1;
	}
	size_t mb_max = MB_CUR_MAX;
	if (!mbs) {
		// The count of bytes is returned as an int.
		uint64_t want = ((uint64_t)ins_len + 1) * mb_max;
		if (want > (uint64_t)INT_MAX) {
			errno = ENOMEM;
			return -1;
		}
		mbs_len = (size_t)want;
		mbs = (char *)malloc(mbs_len);
		if (!mbs)
			return -1;
	}
	bool own = mbs != *outs;
	mbstate_t state;
	memset(&state, 0, sizeof(state));
	size_t o = 0;
	uint32_t i = 0;
	while (i < ins_len && ins[i]) {
		while (mbs_len - o < mb_max) {
			if (!own) {
				errno = ENAMETOOLONG;
				return -1;
			}
			if (!ucstombs_grow(&mbs, &mbs_len))
				goto err_out;
		}
		uint32_t units;
		wchar_t wc = ucstombs_wide_at(ins, ins_len, i, &units);
		size_t cnt = wcrtomb(mbs + o, wc, &state);
		if (cnt == (size_t)-1)
			goto err_out;
		if (cnt == 0) {
			ntfs_log_debug("Eeek. cnt <= 0, cnt = %i\n", (int)cnt);
			errno = EINVAL;
			goto err_out;
		}
		o += cnt;
		i += units;
	}
	if (!mbsinit(&state)) {
		ntfs_log_debug("Eeek. mbstate not in initial state!\n");
		errno = EILSEQ;
		goto err_out;
	}
	if (o >= mbs_len) {
		if (!own) {
			errno = ENAMETOOLONG;
			return -1;
		}
		if (!ucstombs_grow(&mbs, &mbs_len))
			goto err_out;
	}
	mbs[o] = 0;
	*outs = mbs;
	return (int)o;
err_out:
	if (own) {
		int saved = errno;
		free(mbs);
		errno = saved;
	}
	return -1;
}

ntfschar *ntfs_str2ucs(const char *s, uint32_t *len)
{
	// Empty text names nothing: it is the unnamed attribute, not a conversion failure.
	if (s && !*s) {
		*len = 0;
		return AT_UNNAMED;
	}
	ntfschar *ucs = nullptr;
	int n = ntfs_mbstoucs(s, &ucs, 0);
	if (n < 0) {
		ntfs_log_perror("Couldn't convert '%s' to Unicode", s ? s : "(null)");
		return nullptr;
	}
	if ((uint32_t)n > NTFS_MAX_NAME_LEN) {
		free(ucs);
		errno = ENAMETOOLONG;
		return nullptr;
	}
	*len = (uint32_t)n;
	return ucs;
}
