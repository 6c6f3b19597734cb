// Text conversion of the POSIX build: MultiByteToWideChar over the environment's locale.
#ifndef KORVEL_PLATFORM_POSIX_WIN32_TEXT_H
#define KORVEL_PLATFORM_POSIX_WIN32_TEXT_H

#include "posix/win32_types.h"

// The "ANSI code page" of a POSIX process is the character set of the locale its environment
// names (LC_ALL, LC_CTYPE, LANG; the C locale when that one is missing), whatever locale the
// program has set, as the Windows code page does not follow the C runtime's locale. The C and
// POSIX locales hold nothing beyond ASCII; they read as UTF-8 here, as current runtimes take them.
// No other code page is known here.
constexpr UINT CP_ACP = 0;

// dwFlags: fail on bytes that are no valid character instead of replacing them.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// As on Windows: converts cbMultiByte bytes of lpMultiByteStr (-1: up to and including its
// terminating zero byte) into UTF-16, surrogate pairs above U+FFFF. A byte that does not start a
// valid character of that character set becomes U+FFFD, or with MB_ERR_INVALID_CHARS fails the call
// (errno EILSEQ, last error ERROR_NO_UNICODE_TRANSLATION). With cchWideChar 0 only the number of
// units needed is returned. Returns the units written, or 0 on failure with errno EINVAL (bad
// argument, unknown code page or flags) or ENOBUFS (cchWideChar too small).
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);

#endif
