// MultiByteToWideChar for POSIX: the multibyte text of the current C locale to UTF-16.
// Unconvertible bytes are replaced rather than refused, as the Windows call does without flags.
#include <cerrno>
#include <climits>
#include <cstdint>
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
// that starts no valid or complete character becomes U+FFFD on its own, and decoding starts
// afresh at the next byte, so one bad byte costs one unit.
size_t text_decode_one(const char *p, size_t n, mbstate_t *state, char32_t *cp)
{
	wchar_t wc = 0;
	size_t r = mbrtowc(&wc, p, n, state);
	if (r == (size_t)-1 || r == (size_t)-2) {
		memset(state, 0, sizeof(*state));
		*cp = REPLACEMENT_CHARACTER;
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
	*cp = (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF ? REPLACEMENT_CHARACTER : (char32_t)v;
	return r;
}

} // namespace

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
	if (CodePage != CP_ACP || dwFlags != 0 || !lpMultiByteStr || cbMultiByte == 0 ||
	    cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
		errno = EINVAL;
		return 0;
	}
	size_t len = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
	mbstate_t state;
	memset(&state, 0, sizeof(state));
	int64_t units = 0;
	size_t pos = 0;
	while (pos < len) {
		char32_t cp;
		pos += text_decode_one(lpMultiByteStr + pos, len - pos, &state, &cp);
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
		if (cchWideChar) {
			if (units + k > cchWideChar) {
				errno = ENOBUFS;
				return 0;
			}
			memcpy(lpWideCharStr + units, u, (size_t)k * sizeof(u[0]));
		}
		units += k;
	}
	return (int)units;
}
