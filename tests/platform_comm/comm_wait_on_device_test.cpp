// A thread that waits for the event of a pending comm-event wait waits on the device itself and
// completes the wait there. Whatever else can end that wait (a mask change, a cancel, the close,
// a hang-up, a SetEvent of the record's event, a time-out) must still reach a thread that is
// asleep in the device's poll, and a waiter that gives up hands the device back to the I/O
// service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/posix/io_service.h"
#include "platform/posix/syscalls.h"
#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "support/pty_pair.h"

namespace orvane::test {
namespace {

namespace posix = orvane::posix;

constexpr int kBoundMs = 5000;
// The waiters' own bound, well beyond the tests' one: a waiter that is not reached shows up as a
// failure of the test's bound, not as a wait that merely ran out.
constexpr DWORD kWaiterMs = 20000;

// Counts the threads inside the layer's poll: a test knows its waiter sleeps on the device.
std::atomic<int> g_inPoll{0};

// Polls made, and the I/O thread's epoll waits begun: a thread that polls the device itself
// takes the bytes without the I/O thread waking for them.
std::atomic<long> g_polls{0};
std::atomic<long> g_epollWaits{0};

int CountingEpollWait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    g_epollWaits.fetch_add(1);
    return posix::RealSystemCalls().epoll_wait(epfd, events, maxEvents, timeout);
}

int CountingPoll(pollfd* fds, nfds_t count, int timeout) {
    g_polls.fetch_add(1);
    g_inPoll.fetch_add(1);
    const int n = posix::RealSystemCalls().poll(fds, count, timeout);
    g_inPoll.fetch_sub(1);
    return n;
}

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A device on a fresh pair with its comm-event wait armed, and a thread waiting for the event.
struct Rig {
    Rig() {
        if (!pty.ok())
            return;
        device.reset(OpenComm(pty.name()));
        ok = device.ok() && SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR);
    }
    ~Rig() {
        if (waiter.joinable()) {
            device.Close();  // releases a waiter that a failed case left asleep
            waiter.join();
        }
    }

    // Arms the wait and starts a thread that waits for its event (bounded); true once that
    // thread sleeps in the device's poll.
    bool StartWaiter(DWORD ms = kWaiterMs) {
        if (!ok || WaitCommEvent(device, &events, ov.get()) || GetLastError() != ERROR_IO_PENDING)
            return false;
        waiter = std::thread([this, ms] { result = WaitForSingleObject(ov.ov.hEvent, ms); });
        return Eventually([] { return g_inPoll.load() > 0; });
    }
    // The waiter's result once it returned within the test's bound, else WAIT_FAILED.
    DWORD Joined() {
        if (!Eventually([this] { return result.load() != WAIT_FAILED; }))
            return WAIT_FAILED;
        waiter.join();
        return result.load();
    }
    ULONG_PTR Status() const { return __atomic_load_n(&ov.ov.Internal, __ATOMIC_ACQUIRE); }

    PtyPair pty;
    Handle device{INVALID_HANDLE_VALUE};
    bool ok = false;
    DWORD events = 0xFFFF;
    Overlapped ov;
    std::thread waiter;
    std::atomic<DWORD> result{WAIT_FAILED};
};

class WaitOnDevice : public ::testing::Test {
  protected:
    // Only this test's threads poll; the table is set before any of them runs.
    // The I/O thread reads the table too: it is changed only while the service is down.
    void SetUp() override {
        posix::ShutdownIoService();
        posix::Sys().poll = CountingPoll;
        posix::Sys().epoll_wait = CountingEpollWait;
    }
    void TearDown() override {
        posix::ShutdownIoService();
        posix::Sys().poll = posix::RealSystemCalls().poll;
        posix::Sys().epoll_wait = posix::RealSystemCalls().epoll_wait;
    }
};

struct EndCase {
    const char* name;
    std::function<void(Rig&)> act;
    ULONG_PTR status;  // the record's outcome; kAnyFailure: some system code other than pending
    DWORD events;
};
constexpr ULONG_PTR kAnyFailure = ~static_cast<ULONG_PTR>(0);

TEST_F(WaitOnDevice, EveryWayAWaitEndsReachesAThreadAsleepOnTheDevice) {
    const EndCase cases[] = {
        {"bytes arrive", [](Rig& t) { ASSERT_TRUE(t.pty.WriteFar("b")); }, 0, EV_RXCHAR},
        {"mask change", [](Rig& t) { ASSERT_TRUE(SetCommMask(t.device, EV_RXCHAR)); }, 0, 0},
        {"cancel from another thread",
         [](Rig& t) { ASSERT_TRUE(CancelIoEx(t.device, t.ov.get())); }, ERROR_OPERATION_ABORTED, 0},
        {"close of the device", [](Rig& t) { t.device.Close(); }, ERROR_OPERATION_ABORTED, 0},
        {"far end hangs up", [](Rig& t) { t.pty.HangUp(); }, kAnyFailure, 0},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        ASSERT_TRUE(t.StartWaiter()) << "the waiter never slept on the device";
        c.act(t);
        EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_OBJECT_0));
        if (c.status == kAnyFailure) {
            EXPECT_NE(t.Status(), static_cast<ULONG_PTR>(STATUS_PENDING));
            EXPECT_NE(t.Status(), 0u);
        } else {
            EXPECT_EQ(t.Status(), c.status);
        }
        EXPECT_EQ(t.events, c.status == 0 ? c.events : 0u);
    }
}

TEST_F(WaitOnDevice, SetEventReleasesTheWaiterWhileTheRequestStillPends) {
    Rig t;
    ASSERT_TRUE(t.StartWaiter());
    ASSERT_TRUE(SetEvent(t.ov.ov.hEvent));
    EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(t.Status(), static_cast<ULONG_PTR>(STATUS_PENDING));
    // The service watches the input again: the wait still completes with nobody waiting.
    ASSERT_TRUE(ResetEvent(t.ov.ov.hEvent));
    ASSERT_TRUE(t.pty.WriteFar("x"));
    EXPECT_TRUE(Eventually([&] { return t.Status() != STATUS_PENDING; }));
    EXPECT_EQ(t.Status(), 0u);
    EXPECT_EQ(t.events, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(WaitOnDevice, AWaiterThatTimesOutHandsTheDeviceBackToTheService) {
    Rig t;
    ASSERT_TRUE(t.StartWaiter(50));
    EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(t.Status(), static_cast<ULONG_PTR>(STATUS_PENDING));
    EXPECT_EQ(g_inPoll.load(), 0);
    ASSERT_TRUE(t.pty.WriteFar("late"));
    EXPECT_TRUE(Eventually([&] { return t.Status() != STATUS_PENDING; }));
    EXPECT_EQ(t.Status(), 0u);
    EXPECT_EQ(t.events, static_cast<DWORD>(EV_RXCHAR));
}

// The knock of a SetEvent is drained once the waiter has heard it: the next waiter sleeps on
// the device again (its poll does not return at once on an old knock), so the bytes that come
// wake it and not the I/O thread.
TEST_F(WaitOnDevice, AfterAKnockTheNextWaiterPollsTheDeviceAgain) {
    Rig t;
    ASSERT_TRUE(t.StartWaiter());
    ASSERT_TRUE(SetEvent(t.ov.ov.hEvent));
    ASSERT_EQ(t.Joined(), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_EQ(t.Status(), static_cast<ULONG_PTR>(STATUS_PENDING));
    ASSERT_TRUE(ResetEvent(t.ov.ov.hEvent));
    t.result = WAIT_FAILED;
    t.waiter = std::thread([&t] { t.result = WaitForSingleObject(t.ov.ov.hEvent, kWaiterMs); });
    ASSERT_TRUE(Eventually([] { return g_inPoll.load() > 0; }))
        << "the next waiter never slept on the device";
    const long epollWaits = g_epollWaits.load();
    ASSERT_TRUE(t.pty.WriteFar("k"));
    EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(t.Status(), 0u);
    EXPECT_EQ(t.events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_EQ(g_epollWaits.load(), epollWaits) << "the I/O thread woke for the byte";
}

// A waiter whose time runs out sleeps through it once: the poll's time-out is rounded up, so it
// never ends just before the deadline and polls again and again with 0 left.
TEST_F(WaitOnDevice, AWaitThatExpiresPollsAtMostTwice) {
    Rig t;
    const long polls = g_polls.load();
    ASSERT_TRUE(t.StartWaiter(50));
    EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_LE(g_polls.load() - polls, 2);
}

TEST_F(WaitOnDevice, ASecondWaiterOnTheSameEventIsReleasedToo) {
    Rig t;
    ASSERT_TRUE(t.StartWaiter());
    std::atomic<DWORD> second{WAIT_FAILED};
    std::thread other([&] { second = WaitForSingleObject(t.ov.ov.hEvent, kWaiterMs); });
    // The second sleeps on the event itself (one thread polls a device at a time).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_inPoll.load(), 1);
    ASSERT_TRUE(t.pty.WriteFar("both"));
    EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(Eventually([&] { return second.load() != WAIT_FAILED; }));
    other.join();
    EXPECT_EQ(second.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(t.events, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(WaitOnDevice, ReadPendingMeanwhileGetsTheBytesAndTheWaitItsEvent) {
    Rig t;
    ASSERT_TRUE(SetReadTimeouts(t.device, 0, 0, kBoundMs));
    ASSERT_TRUE(t.StartWaiter());
    char buffer[4] = {};
    DWORD count = 0;
    Overlapped read;
    ASSERT_FALSE(ReadFile(t.device, buffer, 4, &count, read.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(t.pty.WriteFar("four"));
    EXPECT_EQ(t.Joined(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(t.events, static_cast<DWORD>(EV_RXCHAR));
    ASSERT_TRUE(GetOverlappedResult(t.device, read.get(), &count, TRUE));
    EXPECT_EQ(std::string(buffer, count), "four");
}

}  // namespace
}  // namespace orvane::test
