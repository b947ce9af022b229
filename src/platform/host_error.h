// Telling the host why a call failed, in the host's own terms: GetLastError() on Windows, and on
// POSIX errno as well (the host's C library's error word), from the one Win32-to-errno mapping
// in posix/errors.cpp. Called last on a failure path, so no later step overwrites it.
#pragma once

#include "platform/win32.h"

#if defined(_WIN32)

inline void SetHostError(DWORD code) {
    SetLastError(code);
}

#else

// SetLastError(code), and errno set to the value that names the same failure.
void SetHostError(DWORD code);

#endif
