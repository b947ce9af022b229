// Linux only: makes the POSIX layer take a pseudo-terminal for a serial port.
//
// Installed as the layer's stat call around an open, it reports character devices under a
// serial port's device number, so the layer asks the kernel to mark line errors in the input as
// it does on a real line. Tests use it to reach the decoding of breaks and line errors, which no
// pseudo-terminal can produce.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/posix/syscalls.h"

namespace orvane::test {

inline int StatAsSerialPort(const char* path, struct stat* status) {
    const int result = orvane::posix::RealSystemCalls().stat(path, status);
    if (result == 0 && S_ISCHR(status->st_mode))
        status->st_rdev = makedev(4, 64);
    return result;
}

}  // namespace orvane::test
