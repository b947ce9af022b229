// The listener and the device's pending line-error flags (Linux only): a wake caused by an
// event-mask change reports nothing and clears the flags pending at that moment, while a wake
// with events hands them to the callback.
//
// A pseudo-terminal cannot produce a line error, so the device is opened as if it were a serial
// port (the kernel then marks errors in the input) and one read of its input is replaced by the
// kernel's mark for a break.
#include "serial/serial_wnd.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/syscalls.h"
#include "support/device_pair.h"
#include "support/serial_line_shim.h"
#include "support/system_call_faults.h"

namespace orvane::test {
namespace {

namespace posix = orvane::posix;

constexpr int kIndex = 41;
constexpr uint32_t kBoundMs = 5000;

struct Report {
    DWORD events;
    DWORD errors;
};

std::mutex reportsLock;
std::condition_variable reportsChanged;
std::vector<Report> reports;

void RecordReport(int index, DWORD events, DWORD errors) {
    if (index != kIndex)
        return;
    std::lock_guard<std::mutex> hold(reportsLock);
    reports.push_back({events, errors});
    reportsChanged.notify_all();
}

bool WaitForReports(size_t count, uint32_t ms) {
    std::unique_lock<std::mutex> hold(reportsLock);
    return reportsChanged.wait_for(hold, std::chrono::milliseconds(ms),
                                   [&] { return reports.size() >= count; });
}

std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(reportsLock);
    return reports;
}

// The next read that brings input hands over the kernel's mark of a break instead of it.
std::atomic<bool> breakArmed{false};
std::atomic<bool> breakDelivered{false};

ssize_t ReadWithBreak(int fd, void* buffer, size_t size) {
    const ssize_t n = posix::RealSystemCalls().read(fd, buffer, size);
    if (n > 0 && size >= 3 && breakArmed.exchange(false)) {
        static const unsigned char kBreakMark[] = {0xFF, 0x00, 0x00};
        std::memcpy(buffer, kBreakMark, sizeof kBreakMark);
        breakDelivered = true;
        return sizeof kBreakMark;
    }
    return n;
}

class ListenerLineErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(reportsLock);
            reports.clear();
        }
        breakArmed = false;
        breakDelivered = false;
        pair = DevicePair::Create();
        ASSERT_TRUE(pair);
        // The harness (a member, made before and ended after the port's threads) puts the
        // real table back once the close has ended the listener.
        calls.Replace(&posix::SystemCalls::stat, StatAsSerialPort);
        calls.Replace(&posix::SystemCalls::read, ReadWithBreak);
        LONG opened = port.OpenWithCallback(pair->name().c_str(), 0, 0, RecordReport, kIndex);
        calls.Restore(&posix::SystemCalls::stat);
        ASSERT_EQ(opened, 0);
    }
    void TearDown() override { port.Close(); }

    // Sends one byte that the device receives as a break, and waits until it has been read.
    void DeliverBreak() {
        breakArmed = true;
        ASSERT_TRUE(pair->WriteFar("x", 1));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (!breakDelivered && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(breakDelivered);
    }

    SystemCallFaults calls;  // first made, last ended
    std::unique_ptr<DevicePair> pair;
    CSerialWnd port;
};

TEST_F(ListenerLineErrors, AReportedEventCarriesTheErrorsPendingAtItsWake) {
    DeliverBreak();
    ASSERT_TRUE(WaitForReports(1, kBoundMs));
    const Report first = Reports().front();
    EXPECT_TRUE(first.events & EV_BREAK) << first.events;
    EXPECT_EQ(first.errors, CE_BREAK);
}

TEST_F(ListenerLineErrors, AMaskChangeWakeReportsNothingAndDropsThePendingErrors) {
    // Watch only the event character: the break leaves its flag pending without an event.
    ASSERT_EQ(port.SetEventMask(EV_RXFLAG), 0);
    DeliverBreak();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the read is decoded meanwhile

    std::thread other([&] { EXPECT_EQ(port.SetEventMask(EV_RXCHAR), 0); });
    other.join();
    EXPECT_FALSE(WaitForReports(1, 100)) << "a mask change made a report";

    ASSERT_TRUE(pair->WriteFar("y", 1));
    ASSERT_TRUE(WaitForReports(1, kBoundMs));
    const Report next = Reports().front();
    EXPECT_EQ(next.events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(next.errors, 0u) << "the flags pending at the mask change were reported later";
}

}  // namespace
}  // namespace orvane::test
