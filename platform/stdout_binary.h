// Standard output in binary mode, for programs that write file contents to it: the Windows C
// runtime would otherwise turn every LF byte into CR LF and stop at a Ctrl-Z.
#ifndef KORVEL_PLATFORM_STDOUT_BINARY_H
#define KORVEL_PLATFORM_STDOUT_BINARY_H

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>

inline void stdout_set_binary(void)
{
	_setmode(_fileno(stdout), _O_BINARY);
}
#else
// POSIX streams make no difference between text and binary.
inline void stdout_set_binary(void)
{
}
#endif

#endif
