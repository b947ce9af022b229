// A standard output that takes nothing (a pipe nobody reads) must not hold the listener, and so
// must never make a close hang: texts it cannot take are dropped after a bounded wait, and output
// resumes once the pipe has room again. POSIX only: that is where the wait is bounded.
#ifndef _WIN32

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "registry/trace.h"
#include "slot_fixture.h"
#include "support/bounded_call.h"

namespace orvane::test {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

// Descriptor 1 becomes a pipe that is full and that nobody reads, until Release or the end.
class StalledStdout {
  public:
    StalledStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        if (saved_ < 0 || pipe(ends_) != 0)
            return;
        // Fill it without blocking, then make the write end blocking, as a host's stdout is.
        int flags = fcntl(ends_[1], F_GETFL);
        fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
        char block[4096] = {};
        while (write(ends_[1], block, sizeof block) > 0) {
        }
        while (write(ends_[1], block, 1) > 0) {
        }
        fcntl(ends_[1], F_SETFL, flags);
        ok_ = dup2(ends_[1], 1) == 1;
    }
    ~StalledStdout() { Release(); }

    bool ok() const { return ok_; }

    // Empties the pipe; what was written into it since comes back (the filling bytes aside).
    std::string Drain() {
        std::string got;
        int flags = fcntl(ends_[0], F_GETFL);
        fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK);
        char block[4096];
        ssize_t n;
        while ((n = read(ends_[0], block, sizeof block)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (block[i] != 0)
                    got.push_back(block[i]);
            }
        }
        fcntl(ends_[0], F_SETFL, flags);
        return got;
    }

    // Lets what the stream still holds go out into the pipe (and away), then puts stdout back.
    void Release() {
        if (saved_ < 0)
            return;
        if (ends_[0] >= 0) {
            Drain();
            std::fflush(stdout);
            Drain();
        }
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        for (int& end : ends_) {
            if (end >= 0)
                close(end);
            end = -1;
        }
    }

  private:
    int saved_ = -1;
    int ends_[2] = {-1, -1};
    bool ok_ = false;
};

using StalledOutput = TableTest;

// Event messages are not flushed: they fill the stream's buffer first, and then its write to the
// full pipe would block the listener for good.
TEST_F(StalledOutput, EventMessagesAreDroppedAfterABoundedWait) {
    ASSERT_NE(RegisterIdle(2), nullptr);
    StalledStdout output;
    ASSERT_TRUE(output.ok());
    auto events = std::async(std::launch::async, [] {
        for (int i = 0; i < 20000; ++i)
            OnSerialEvent(2, EV_BREAK | EV_ERR, CE_FRAME);
    });
    AwaitWithin(events, kBound, "line events with standard output a full pipe");
}

// The field case: traces of received bytes flowing while nobody reads the output, then the
// close, which waits for the listener.
TEST_F(StalledOutput, CloseReturnsWhileLineEventsMeetAFullOutput) {
    ProbePort* port = OpenSlot(3, true);
    ASSERT_NE(port, nullptr);
    debugEnabled.store(1);
    StalledStdout output;
    ASSERT_TRUE(output.ok());
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const std::string chunk(64, 'x');
        while (sending.load()) {
            pair_->WriteFar(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool closed = CallWithin(kBound, "SerialClose with standard output a full pipe",
                             [] { return ClosePort(3); });
    sending.store(false);
    sender.join();
    EXPECT_TRUE(closed);
}

// A host thread that holds the stream itself (as one blocked in its own printf on a full pipe
// does) holds the library's texts only for the bound, also on an output that has room.
TEST_F(StalledOutput, AStreamHeldByAHostThreadHoldsATextOnlyForTheBound) {
    debugEnabled.store(1);
    std::fflush(stdout);
    std::promise<void> holding;
    std::promise<void> release;
    std::thread host([&] {
        flockfile(stdout);
        holding.set_value();
        release.get_future().wait_for(std::chrono::seconds(30));
        funlockfile(stdout);
    });
    holding.get_future().wait();
    CallWithin(kBound, "a trace while a host thread holds stdout",
               [] { DebugTrace("##dropped while the stream is held\r\n"); });
    release.set_value();
    host.join();
}

TEST_F(StalledOutput, OutputResumesOnceThePipeHasRoom) {
    debugEnabled.store(1);
    StalledStdout output;
    ASSERT_TRUE(output.ok());
    CallWithin(kBound, "a trace to a full pipe", [] { DebugTrace("##lost\r\n"); });
    output.Drain();
    DebugTrace("##call OnSerialEvent(%d)\r\n", 1);
    EXPECT_EQ(output.Drain(), "##call OnSerialEvent(1)\r\n");
}

}  // namespace
}  // namespace orvane::test

#endif
