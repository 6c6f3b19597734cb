// The one header the rest of the code includes for Windows services.
// On Windows it is <windows.h>; elsewhere it declares our own subset, implemented in posix/.
#ifndef KORVEL_PLATFORM_WIN32_H
#define KORVEL_PLATFORM_WIN32_H

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include "posix/win32_types.h"
#include "posix/win32_text.h"
#include "posix/win32_file.h"
#include "posix/win32_scan.h"
#endif

#endif
