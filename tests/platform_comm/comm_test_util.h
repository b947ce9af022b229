// Small helpers shared by the device tests: opening the device, an OVERLAPPED with its own
// event, setting read time-outs (and the scoped Handle of support/handle.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "support/child_process.h"
#include "support/handle.h"

namespace orvane::test {

inline HANDLE OpenComm(const std::string& name, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// An OVERLAPPED record with a manual-reset event of its own, closed with it.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov.hEvent)
            CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    bool Signalled(DWORD ms = 5000) const {
        return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0;
    }
    OVERLAPPED* get() { return &ov; }
};

inline bool SetReadTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    return SetCommTimeouts(h, &t) != FALSE;
}

// A child role's body: opens the device through the layer and says "held" (or "refused
// <error>"), then keeps it open until it is killed (or its parent says anything).
inline int HoldDeviceUntilKilled(const std::string& name) {
    HANDLE device = OpenComm(name);
    if (device == INVALID_HANDLE_VALUE) {
        ChildWriteLine("refused " + std::to_string(GetLastError()));
        return 1;
    }
    ChildWriteLine("held");
    std::string line;
    ChildReadLine(line, 60000);
    CloseHandle(device);
    return 0;
}

}  // namespace orvane::test
