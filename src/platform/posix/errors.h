// The one place where errno becomes a Win32 error code.
#pragma once

#include "platform/win32.h"

namespace orvane::posix {

// Maps an errno value to the Win32 code a Windows caller would see for the same failure.
DWORD Win32ErrorFromErrno(int error);

// The way back: the errno value that names the failure a Win32 code stands for (EIO when none
// is close). ERROR_ACCESS_DENIED reads as EBUSY, the device-in-use answer of an open.
int ErrnoFromWin32(DWORD code);

// Sets the thread's last error from errno (or the given errno) and returns FALSE, so a failed
// system call reads `return FailFromErrno();`.
// A read or write error that means the line is gone (the far end of a pty closed, an adapter
// unplugged).
bool IsHangUpErrno(int error);

BOOL FailFromErrno();
BOOL FailFromErrno(int error);

// Sets the thread's last error to code and returns FALSE.
BOOL Fail(DWORD code);

}  // namespace orvane::posix
