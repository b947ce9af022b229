// Small helpers shared by the kernel-object tests.
#pragma once

#include <atomic>
#include <string>

#include "platform/win32.h"

namespace orvane::test {

// Closes a handle at scope end, so a failing assertion leaks nothing into the next test.
struct Handle {
    HANDLE value = nullptr;
    explicit Handle(HANDLE h) : value(h) {}
    ~Handle() {
        if (value)
            CloseHandle(value);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator HANDLE() const { return value; }
};

// Every wait a test expects to succeed ends well within this.
constexpr DWORD kBounded = 5000;

// A kernel-object name no other test run uses (the process id and a counter in it).
inline std::string UniqueName(const char* what) {
    static std::atomic<int> counter{0};
    return std::string("orvane_test_") + what + "_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(counter++);
}

}  // namespace orvane::test
