// How a Win32 device name becomes a POSIX device path.
//
// Keeps: "COMn" and "\\.\COMn" (any case, optional trailing ':') name the n-th serial port, as
// on Windows.
// Differs: the n-th port is /dev/ttyS<n-1>; any other name is taken relative to /dev (or as an
// absolute path when it starts with '/'), since POSIX has no DOS device namespace.
#pragma once

#include <string>

#include "platform/win32.h"

namespace orvane::posix {

// Fills path for name and returns 0, or returns the Win32 code that refuses the name:
// ERROR_INVALID_PARAMETER for a null name, ERROR_PATH_NOT_FOUND for an empty one,
// ERROR_INVALID_NAME for a name with a ".." component (it could leave /dev).
DWORD DevicePathFromName(const char* name, std::string& path);

}  // namespace orvane::posix
