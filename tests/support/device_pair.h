// A connected pair of serial devices for tests: the code under test opens name(); the test
// drives the far end. On Linux a pseudo-terminal pair made raw (support/pty_pair.h) that also
// keeps a descriptor of the near end open, so closing the library's handle is no hang-up.
// Under Wine a COM port pair bridged by socat (see scripts/wine-run): name() is e.g. "COM5",
// the far end the other COM port, opened by the fixture.
// Every wait is bounded by the time-out given; nothing here blocks forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

class DevicePair {
  public:
    // A fresh pair with no bytes in flight; null (with a gtest failure recorded) if none can
    // be had. Under Wine the number of pairs is limited to what scripts/wine-run mapped
    // (kWinePairs); Create() hands them out in turn and each must be destroyed before reuse.
    static std::unique_ptr<DevicePair> Create();

    virtual ~DevicePair() = default;

    // The name the library opens (a /dev/pts path on Linux, "COMn" under Wine; a port numbered
    // 10 or more comes with the device-namespace prefix, "\\.\COM11", the only name that
    // reaches it).
    virtual const std::string& name() const = 0;

    // Sends bytes from the far end towards the device; true when all were taken.
    virtual bool WriteFar(const void* data, size_t size) = 0;
    bool WriteFar(const std::string& text) { return WriteFar(text.data(), text.size()); }

    // Reads what the device sent: returns as soon as at least one byte is there, or after the
    // time-out with nothing.
    virtual std::vector<uint8_t> ReadFarSome(size_t maxBytes, uint32_t timeoutMs) = 0;

    // Reads until exactly count bytes came or the time-out ran out (returns what came).
    std::vector<uint8_t> ReadFarExactly(size_t count, uint32_t timeoutMs);

    // Linux only: closes the far end entirely, which the device sees as a hang-up.
    virtual void HangUp() = 0;
};

// Under Wine, how many pairs scripts/wine-run maps (COM5/COM6, COM7/COM8, ...).
constexpr int kWinePairs = 4;

// True when running as a Windows program under Wine.
bool RunningUnderWine();

// Linux only: count fresh pairs at once (for tests that fill the whole port table), with the
// process's open-file limit raised to its hard limit first; fewer when the system has no more
// (a gtest failure is recorded then).
std::vector<std::unique_ptr<DevicePair>> CreateManyDevicePairs(int count);

}  // namespace orvane::test
