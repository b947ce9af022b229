// The one place where errno becomes a Win32 error code.
#pragma once

#include "platform/win32.h"

namespace orvane::posix {

// Maps an errno value to the Win32 code a Windows caller would see for the same failure.
DWORD Win32ErrorFromErrno(int error);

// Sets the thread's last error from errno (or the given errno) and returns FALSE, so a failed
// system call reads `return FailFromErrno();`.
BOOL FailFromErrno();
BOOL FailFromErrno(int error);

// Sets the thread's last error to code and returns FALSE.
BOOL Fail(DWORD code);

}  // namespace orvane::posix
