// The test watchdog; see watchdog.h.
#include "support/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/child_process.h"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultBoundSeconds = 60;

// The lock guards the other fields. The listener writes them on the test thread and the watch
// thread reads them; the deadline means something only while running is not empty.
struct WatchState {
    std::mutex lock;
    std::condition_variable changed;
    std::string running;   // empty: between tests
    uint64_t started = 0;  // counts test starts: tells one test's run from the next
    Clock::time_point deadline;
};

WatchState& State() {
    static WatchState* state = new WatchState;  // never destroyed: the thread outlives main
    return *state;
}

// A write may take only part of the text, so this goes on from where the last one stopped. An
// error or a zero result drops the rest.
void WriteError(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
#ifdef _WIN32
        const int n = _write(2, p, static_cast<unsigned>(left));
#else
        const ssize_t n = write(2, p, left);
#endif
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Must not take the state's lock: RunWatch calls this while holding it, and the mutex is not
// recursive.
[[noreturn]] void EndProgram(const std::string& test, const std::string& what) {
    WriteError("\n[   HUNG   ] " + test + ": " + what + "\n[  FAILED  ] " + test +
               " (the program ends here: a hung call cannot be abandoned safely)\n");
    // Children of the hung test would outlive it, holding its pipes (a test runner waits for
    // the end of the output), devices and named objects.
    EndStartedChildren();
    // Skips static destructors and atexit handlers, which could wait on the hung call.
    std::_Exit(1);
}

class Watch : public ::testing::EmptyTestEventListener {
  public:
    explicit Watch(int seconds) : bound_(seconds) {}

    void OnTestStart(const ::testing::TestInfo& info) override {
        WatchState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        s.running = std::string(info.test_suite_name()) + "." + info.name();
        ++s.started;
        s.deadline = Clock::now() + bound_;
        s.changed.notify_all();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        WatchState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        s.running.clear();
        s.changed.notify_all();
    }

  private:
    std::chrono::seconds bound_;
};

void RunWatch(int seconds) {
    WatchState& s = State();
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        s.changed.wait(hold, [&] { return !s.running.empty(); });
        // The number is kept because a test may end and the next begin before this thread wakes.
        // If run 7 gives way to run 8, running is again not empty, but 8 != 7 ends the wait and
        // the loop takes up the new deadline.
        const uint64_t run = s.started;
        const bool ended = s.changed.wait_until(
            hold, s.deadline, [&] { return s.running.empty() || s.started != run; });
        // False only when the deadline passed with the same run still going.
        if (!ended) {
            EndProgram(s.running, "did not finish within " + std::to_string(seconds) + " s");
        }
    }
}

}  // namespace

void InstallTestWatchdog(int seconds) {
    // An explicit bound such as 30 ignores the environment. Text that does not start with a number
    // reads as 0, which installs nothing.
    if (seconds < 0) {
        seconds = kDefaultBoundSeconds;
        if (const char* value = std::getenv("ORVANE_TEST_WATCHDOG_SECONDS"))
            seconds = std::atoi(value);
    }
    if (seconds <= 0)
        return;
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watch(seconds));
    // Detached because RunWatch never returns, so a join would never finish.
    std::thread(RunWatch, seconds).detach();
}

std::string RunningTestName() {
    WatchState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.running.empty())
        return s.running;
    // Reached between tests and when no watchdog was installed, since only its listener fills in
    // running.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr)
        return std::string(info->test_suite_name()) + "." + info->name();
    return "(no test running)";
}

void EndHungTest(const std::string& what) {
    // The name is fetched first, so the lock is free again when EndProgram starts.
    EndProgram(RunningTestName(), what);
}

}  // namespace orvane::test
