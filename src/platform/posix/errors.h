// The one place where errno becomes a Win32 error code.
#pragma once

#include "platform/win32.h"

namespace orvane::posix {

// Maps an errno value to the Win32 code a Windows caller would see for the same failure.
DWORD Win32ErrorFromErrno(int error);

// The calls whose errno means something narrower than the same errno in general, so that a
// Windows caller sees another code for it. Each names the call it stands for.
enum class ErrnoContext {
    // openat of the per-user object directory (O_DIRECTORY | O_NOFOLLOW).
    kOpenObjectDirectory,
    // openat of the object table file in it (O_NOFOLLOW | O_NONBLOCK).
    kOpenObjectTable,
    // Locking a mutex failed past busy, time-out and a dead owner (all of which are results).
    kLockMutex,
    // pthread_mutex_unlock.
    kUnlockMutex,
    // Starting a thread for CreateThread (pthread_create's error number).
    kCreateThread,
    // The first termios read of a device being opened: a device without one is no serial line.
    kReadDeviceSettings,
    // stat and open of a device being opened. A permission refusal is told apart from a device
    // in use (EBUSY, ERROR_ACCESS_DENIED as a Windows COM port): ERROR_PRIVILEGE_NOT_HELD, which
    // reads EACCES. A loop of symbolic links in the name is ERROR_CANT_RESOLVE_FILENAME (ELOOP).
    kOpenDevice,
};

// The code for an errno of that call; the general mapping wherever the call adds nothing.
DWORD Win32ErrorFromErrno(int error, ErrnoContext context);

// The way back: the errno value that names the failure a Win32 code stands for (EIO when none
// is close). ERROR_ACCESS_DENIED reads as EBUSY, the device-in-use answer of an open;
// ERROR_PRIVILEGE_NOT_HELD, a device the user may not open, as EACCES.
int ErrnoFromWin32(DWORD code);

// Sets the thread's last error from errno (or the given errno) and returns FALSE, so a failed
// system call reads `return FailFromErrno();`.
// A read or write error that means the line is gone (the far end of a pty closed, an adapter
// unplugged).
bool IsHangUpErrno(int error);

BOOL FailFromErrno();
BOOL FailFromErrno(int error);
BOOL FailFromErrno(int error, ErrnoContext context);

// Sets the thread's last error to code and returns FALSE.
BOOL Fail(DWORD code);

}  // namespace orvane::posix
