// Bounded runs of calls that might hang. A call that has not returned by its bound ends the
// program as a failure of the running test (EndHungTest): it still uses the test's objects, so
// it can be neither left behind nor waited for in a destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/watchdog.h"

namespace orvane::test {

// Runs fn on a thread of its own and returns its result once it returned within the bound.
template <typename Fn>
auto CallWithin(std::chrono::milliseconds bound, const std::string& what, Fn fn) {
    using Result = std::invoke_result_t<Fn&>;
    std::packaged_task<Result()> task(std::move(fn));
    std::future<Result> result = task.get_future();
    std::thread thread(std::move(task));
    if (result.wait_for(bound) != std::future_status::ready)
        EndHungTest(what + ": did not return within " + std::to_string(bound.count()) + " ms");
    thread.join();
    return result.get();
}

// Waits for a call started with std::async: the future's destructor would wait for as long as
// the call hangs, so a call that is not done by the bound ends the test here instead.
template <typename T>
void AwaitWithin(std::future<T>& call, std::chrono::milliseconds bound, const std::string& what) {
    if (call.wait_for(bound) != std::future_status::ready)
        EndHungTest(what + ": did not return within " + std::to_string(bound.count()) + " ms");
}

// For ASSERT_TRUE(FinishesWithin(ms, [&] { ... })): true once fn returned within ms.
inline bool FinishesWithin(uint32_t ms, std::function<void()> fn) {
    CallWithin(std::chrono::milliseconds(ms), "a call run by FinishesWithin", std::move(fn));
    return true;
}

}  // namespace orvane::test
