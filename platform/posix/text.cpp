// MultiByteToWideChar for POSIX: multibyte text in the character set of the environment's locale
// to UTF-16. Unconvertible bytes are replaced rather than refused, as the Windows call does
// without flags, or refused with MB_ERR_INVALID_CHARS.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "win32.h"

// The locale's wide characters must be Unicode code points for the UTF-16 output to mean anything.
#if !defined(__STDC_ISO_10646__)
#error "wchar_t of this C library is not ISO 10646"
#endif

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes the character at p (n > 0 bytes left) into *cp and returns the bytes it took. A byte
// that starts no valid or complete character becomes U+FFFD on its own (*invalid set), and
// decoding starts afresh at the next byte, so one bad byte costs one unit.
size_t text_decode_one(const char *p, size_t n, mbstate_t *state, char32_t *cp, bool *invalid)
{
	wchar_t wc = 0;
	size_t r = mbrtowc(&wc, p, n, state);
	if (r == (size_t)-1 || r == (size_t)-2) {
		memset(state, 0, sizeof(*state));
		*cp = REPLACEMENT_CHARACTER;
		*invalid = true;
		return 1;
	}
	if (r == 0) {
		// The null character; in a shifting encoding it may end a shift sequence, so take
		// everything up to and including its zero byte.
		*cp = 0;
		const void *nul = memchr(p, 0, n);
		return nul ? (size_t)((const char *)nul - p) + 1 : n;
	}
	uint32_t v = (uint32_t)wc;
	if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
		*cp = REPLACEMENT_CHARACTER;
		*invalid = true;
	} else {
		*cp = (char32_t)v;
	}
	return r;
}

// The conversion proper, in the calling thread's current locale: the units produced, or 0 with
// errno (EILSEQ for an invalid byte when strict).
int text_convert(const char *text, size_t len, LPWSTR out, int capacity, bool strict)
{
	mbstate_t state;
	memset(&state, 0, sizeof(state));
	int64_t units = 0;
	size_t pos = 0;
	while (pos < len) {
		char32_t cp;
		bool invalid = false;
		pos += text_decode_one(text + pos, len - pos, &state, &cp, &invalid);
		if (invalid && strict) {
			errno = EILSEQ;
			return 0;
		}
		char16_t u[2];
		int k = 1;
		if (cp >= 0x10000) {
			u[0] = (char16_t)(0xD800 + ((cp - 0x10000) >> 10));
			u[1] = (char16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
			k = 2;
		} else {
			u[0] = (char16_t)cp;
		}
		if (units + k > INT_MAX) {
			errno = EINVAL;
			return 0;
		}
		if (capacity) {
			if (units + k > capacity) {
				errno = ENOBUFS;
				return 0;
			}
			memcpy(out + units, u, (size_t)k * sizeof(u[0]));
		}
		units += k;
	}
	return (int)units;
}

// The ANSI code page of Windows is a system setting, not the C runtime's locale; its POSIX
// counterpart is the character set the environment names (LC_ALL, LC_CTYPE, LANG), so a name
// converts the same before and after the program sets its locale. The C and POSIX locales, and a
// locale the system lacks (which leaves C, as setlocale would), read as UTF-8: they hold no
// character beyond ASCII, so UTF-8 names typed there would otherwise never match. NULL when not
// even the C locale exists.
locale_t text_environment_locale(void)
{
	const char *name = nullptr;
	for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
		name = getenv(var);
		if (name && *name)
			break;
		name = nullptr;
	}
	locale_t loc = (locale_t)0;
	if (name && strcmp(name, "C") != 0 && strcmp(name, "POSIX") != 0)
		loc = newlocale(LC_CTYPE_MASK, name, (locale_t)0);
	if (!loc)
		loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
	if (!loc)
		loc = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
	return loc;
}

} // namespace

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
	if (CodePage != CP_ACP || (dwFlags & ~MB_ERR_INVALID_CHARS) != 0 || !lpMultiByteStr || cbMultiByte == 0 ||
	    cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
		errno = EINVAL;
		return 0;
	}
	size_t len = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
	int saved_errno = errno;
	locale_t loc = text_environment_locale();
	if (!loc)
		return 0;  // errno from newlocale
	errno = saved_errno;
	// Only this thread's locale changes, and only for the conversion.
	locale_t previous = uselocale(loc);
	int units = text_convert(lpMultiByteStr, len, lpWideCharStr, cchWideChar,
	                         (dwFlags & MB_ERR_INVALID_CHARS) != 0);
	int convert_errno = errno;
	uselocale(previous);
	freelocale(loc);
	if (units == 0 && convert_errno == EILSEQ)
		SetLastError(ERROR_NO_UNICODE_TRANSLATION);
	errno = convert_errno;
	return units;
}
