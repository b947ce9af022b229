// Shared by the port object tests: probes that expose the protected state and raw DCB access
// (FinishesWithin, the bounded run of a call that might hang, comes from support/bounded_call.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32.h"
#include "serial/serial.h"
#include "support/bounded_call.h"
#include "support/device_pair.h"

namespace orvane::test {

constexpr uint32_t kArriveMs = 5000;  // bound for something that should happen soon
constexpr uint32_t kQuietMs = 300;    // how long "nothing happens" is watched

// The flag word after BaudRate, read and written as the masks are documented.
inline DWORD DcbFlags(const DCB& dcb) {
    DWORD word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + offsetof(DCB, BaudRate) + 4,
                sizeof word);
    return word;
}

inline void SetDcbFlags(DCB& dcb, DWORD word) {
    std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + offsetof(DCB, BaudRate) + 4, &word,
                sizeof word);
}

inline bool ReadDcb(HANDLE device, DCB& dcb) {
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    return GetCommState(device, &dcb) != FALSE;
}

// The name to open the pair's device by: Win32 needs the device-namespace prefix for COM ports
// numbered 10 and above, and takes it for every other.
inline std::string OpenName(const DevicePair& pair) {
    return RunningUnderWine() ? "\\\\.\\" + pair.name() : pair.name();
}

// A CSerial whose protected state the tests can look at.
class ProbeSerial : public CSerial {
  public:
    LONG LastError() const { return lastError; }
    HANDLE Handle() const { return handle; }
    bool Overlapped() const { return overlappedEvent != nullptr; }
    DWORD EventsOccurred() const { return eventsOccurred; }
};

}  // namespace orvane::test
