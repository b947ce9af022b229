// Small helpers shared by the kernel-object tests (and the scoped Handle of support/handle.h).
#pragma once

#include <atomic>
#include <string>

#include "platform/win32.h"
#include "support/handle.h"

namespace orvane::test {

// Every wait a test expects to succeed ends well within this.
constexpr DWORD kBounded = 5000;

// A kernel-object name no other test run uses (the process id and a counter in it).
inline std::string UniqueName(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("orvane_test_") + what + "_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(counter++);
}

}  // namespace orvane::test
