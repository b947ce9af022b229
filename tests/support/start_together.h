// Races for tests: a number of threads held at one start line and let go at once, so that their
// calls overlap as closely as threads can make them.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::test {

// Runs body(i) for i in [0, count) on count threads released together; returns once all ended.
template <typename Body>
void RunTogether(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&go, &body, i] {
            while (!go.load())
                std::this_thread::yield();
            body(i);
        });
    }
    go.store(true);
    for (auto& thread : threads)
        thread.join();
}

}  // namespace orvane::test
