// Bounded polling for test conditions that have no event to wait on.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::test {

// Re-checks the condition every millisecond until it holds or the time-out ran out.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvane::test
