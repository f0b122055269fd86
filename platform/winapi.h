// The one place where driver, panel, simulated component and tools meet the platform.
// Windows: the system's own headers. Elsewhere: our implementation of the Win32 subset
// that this system uses, with the same names and meanings, so that code above this layer
// compiles unchanged on both.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#include <commctrl.h>
#include <shellapi.h>
#include <objbase.h>
#include <unknwn.h>
#else
#include "platform/posix/win32_types.h"
#include "platform/posix/win32_api.h"
#endif
