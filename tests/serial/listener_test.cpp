// CSerialEx and CSerialWnd: the listener thread's reports, its stop paths (Close, StopListener,
// the destructor, CloseAtUnload) and the callback binding, against a real device pair.
#include "serial/serial_wnd.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serial/serial_test_util.h"
#include "support/device_pair.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

// What the callbacks saw. The callback is a free function, so its record is global; each test
// resets it and uses port indexes of its own.
struct Report {
    // The number bound to the port at open, shifted by 1000 when the report came through
    // OtherCallback.
    int index;
    DWORD events;
    DWORD errors;
};

// One mutex guards every field, and one condition variable serves three kinds of waiters: tests
// waiting for a report, tests waiting for a callback to be under way, and a callback held at the
// gate. Wake-ups therefore use notify_all, and each waiter checks its own condition.
class Reports {
  public:
    void Reset() {
        std::lock_guard<std::mutex> hold(lock_);
        reports_.clear();
        gateClosed_ = false;
        inCallback_ = false;
    }
    // Runs on the listener thread. The report is stored before the gate is looked at, so a held
    // callback has already left its record.
    void Add(int index, DWORD events, DWORD errors) {
        std::unique_lock<std::mutex> hold(lock_);
        reports_.push_back({index, events, errors});
        changed_.notify_all();
        inCallback_ = true;
        changed_.notify_all();
        // With the gate open this returns at once. With it closed the wait gives up the mutex, so
        // the test thread can still query the record and call OpenGate while the callback is stuck
        // here.
        changed_.wait(hold, [&] { return !gateClosed_; });
        inCallback_ = false;
    }
    // Waits for a report for index; false when none came within ms.
    bool WaitFor(int index, uint32_t ms, Report* seen = nullptr) {
        // Reports are not used up: one that arrived before the call satisfies it immediately, and
        // a second call for the same index finds the same one again. A test that wants a fresh
        // report needs a new index or a Reset in between.
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (const Report& r : reports_) {
                if (r.index == index) {
                    // Hands over the earliest report for the index, since the list is in order of
                    // arrival.
                    if (seen != nullptr)
                        *seen = r;
                    return true;
                }
            }
            return false;
        });
    }
    // Of use only while the gate is closed. With an open gate, Add sets and clears the flag under
    // one hold of the mutex, so no waiter ever sees it set.
    bool WaitInCallback(uint32_t ms) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return inCallback_; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_.size();
    }
    // Returns a copy, so a test can walk the list without holding the mutex against the listener.
    std::vector<Report> All() {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    // While closed, a callback blocks until Open.
    void CloseGate() {
        std::lock_guard<std::mutex> hold(lock_);
        gateClosed_ = true;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> hold(lock_);
        gateClosed_ = false;
        // Without this wake-up a callback held in Add would sleep on, and with it any close that
        // waits for the listener.
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    bool gateClosed_ = false;
    bool inCallback_ = false;
};

Reports g_reports;

void RecordEvent(int index, DWORD events, DWORD errors) {
    g_reports.Add(index, events, errors);
}

// The shift makes a wrong binding visible: bound with index 9, it would leave reports numbered
// 1009.
void OtherCallback(int index, DWORD events, DWORD errors) {
    g_reports.Add(index + 1000, events, errors);
}

// A CSerialWnd whose protected state the tests can look at. It stops the listener itself before
// its own part goes, as every class derived from a listening one must; the CSerialWnd
// destructor's own stop is tested on a plain CSerialWnd.
class ProbeWnd : public CSerialWnd {
  public:
    ~ProbeWnd() override { CSerialWnd::Close(); }
    LONG LastError() const { return lastError; }
    HANDLE Handle() const { return handle; }
    HANDLE Thread() const { return listenerThread; }
    HANDLE ListenerEvent() const { return listenerEvent; }
    bool Stopping() const { return stopping; }
    int Index() const { return portIndex; }
    SerialEventCallback Callback() const { return eventCallback; }
};

// A bare CSerialEx: counts its reports, and can make the listener's arming fail.
class ProbeEx : public CSerialEx {
  public:
    ~ProbeEx() override { CSerialEx::Close(); }
    void HandleLineEvent(DWORD events, DWORD) override {
        seenEvents |= events;
        ++reports;
        if (requestInsideReport.exchange(false))
            RequestReport(EV_BREAK);
    }
    LONG WaitForEvent(LPOVERLAPPED overlapped, DWORD timeout) override {
        if (failArming)
            return Fail(ERROR_GEN_FAILURE);
        // A request made when no wait is armed: only the look after arming can serve it.
        if (requestBeforeArming.exchange(false))
            RequestReport(EV_RXCHAR);
        return CSerial::WaitForEvent(overlapped, timeout);
    }
    HANDLE Thread() const { return listenerThread; }
    HANDLE ListenerEvent() const { return listenerEvent; }
    LONG LastError() const { return lastError; }

    std::atomic<bool> failArming{false};
    std::atomic<bool> requestBeforeArming{false};
    std::atomic<bool> requestInsideReport{false};
    std::atomic<int> reports{0};
    std::atomic<DWORD> seenEvents{0};
};

// Opens the callback gate when a test ends, also when it fails with the gate closed: declared
// after the port, it runs before the port's destructor waits for the listener.
struct GateOpener {
    ~GateOpener() { g_reports.OpenGate(); }
};

// A thread handle becomes signalled when its thread ends and stays so, so this may be asked
// repeatedly. False means still running after ms milliseconds.
bool ThreadEnded(HANDLE thread, uint32_t ms) {
    return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
}

class Listener : public ::testing::Test {
  protected:
    void SetUp() override {
        g_reports.Reset();
        pair = DevicePair::Create();
        ASSERT_NE(pair, nullptr);
        device = OpenName(*pair);
    }
    const char* name() const { return device.c_str(); }
    std::unique_ptr<DevicePair> pair;
    std::string device;
};

TEST(ListenerObject, CloseWithoutListenerUnbindsAndReturnsZero) {
    ProbeWnd port;
    // With no listener there is nothing to wait for, so even an unlimited wait has to return at
    // once.
    EXPECT_EQ(port.StopListener(INFINITE), 0);
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(port.Index(), -1);
    EXPECT_EQ(port.Callback(), nullptr);
    EXPECT_EQ(port.LastError(), 0);
    // Closing is repeatable: a second Close, and CloseAtUnload after it, find nothing to do and
    // still report success.
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(port.CloseAtUnload(), 0);
    EXPECT_EQ(port.Thread(), nullptr);
}

TEST_F(Listener, ReceivedBytesAreReportedAsRxCharWithTheBoundIndex) {
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 7), 0);
    EXPECT_EQ(port.LastError(), 0);
    EXPECT_NE(port.Thread(), nullptr);
    ASSERT_TRUE(pair->WriteFar("abc", 3));
    Report seen{};
    ASSERT_TRUE(g_reports.WaitFor(7, kArriveMs, &seen));
    EXPECT_NE(seen.events & EV_RXCHAR, 0u);
    // Any bit beyond the default mask would mean that the listener passed on events nobody had
    // asked for.
    EXPECT_EQ(seen.events & ~CSerial::kDefaultEventMask, 0u);
    EXPECT_EQ(seen.errors, 0u);
    // Close waits for the listener thread, so it runs under a time limit here and in the tests
    // below.
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { EXPECT_EQ(port.Close(), 0); }));
    EXPECT_EQ(port.Thread(), nullptr);
    EXPECT_EQ(port.ListenerEvent(), nullptr);
    EXPECT_EQ(port.Handle(), nullptr);
    EXPECT_EQ(port.Index(), -1);
    // The listener has ended by now, so the list can no longer grow while it is checked.
    for (const Report& r : g_reports.All())
        EXPECT_EQ(r.index, 7);
}

// Closing without any pause can catch the new thread before, during or after its first arming.
// Twenty rounds give these orders a chance to occur; in each one the stop request must reach the
// thread.
TEST_F(Listener, CloseStraightAfterOpenEndsTheListener) {
    ProbeWnd port;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 1), 0) << round;
        ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { port.Close(); })) << round;
        ASSERT_EQ(port.Thread(), nullptr);
    }
}

TEST_F(Listener, EventsOutsideTheMaskAreNeverReported) {
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 2), 0);
    // Neither mask holds EV_RXCHAR, so arriving bytes match nothing: the first watches no event at
    // all, the second only line errors.
    const DWORD masks[] = {0, EV_BREAK | EV_ERR};
    for (DWORD mask : masks) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(port.SetEventMask(mask), 0);
        ASSERT_TRUE(pair->WriteFar("zz", 2));
        EXPECT_FALSE(g_reports.WaitFor(2, kQuietMs));
    }
    // Still listening: with the byte events back in the mask, bytes are reported again.
    char scrap[16];
    // Reads away what the two rounds queued, at most 2 x 2 = 4 bytes and well within the 16,
    // before byte events are watched again.
    DWORD count = 0;
    port.Read(scrap, sizeof scrap, &count, nullptr, kArriveMs);
    ASSERT_EQ(port.SetEventMask(CSerial::kDefaultEventMask), 0);
    ASSERT_TRUE(pair->WriteFar("ok", 2));
    EXPECT_TRUE(g_reports.WaitFor(2, kArriveMs));
}

// Changing the mask completes a pending event wait with no event bits set. The listener must take
// that as a wake without news and arm again, ten times in a row here.
TEST_F(Listener, MaskChangeFromAnotherThreadWakesWithoutACallback) {
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 3), 0);
    std::thread changer([&] {
        for (int i = 0; i < 10; ++i) {
            port.SetEventMask(CSerial::kDefaultEventMask);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    changer.join();
    EXPECT_FALSE(g_reports.WaitFor(3, kQuietMs));
    // Shows that the thread survived the empty wakes; silence alone would also fit a listener that
    // had ended.
    ASSERT_TRUE(pair->WriteFar("a", 1));
    EXPECT_TRUE(g_reports.WaitFor(3, kArriveMs));
}

TEST_F(Listener, NullCallbackListensAndReportsNothing) {
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, nullptr, 4), 0);
    EXPECT_EQ(port.Index(), 4);
    ASSERT_TRUE(pair->WriteFar("abc", 3));
    // The wait does two jobs: it gives the listener time to handle the bytes, and it shows that
    // the missing callback did not end the thread.
    EXPECT_FALSE(ThreadEnded(port.Thread(), kQuietMs));
    EXPECT_EQ(g_reports.Count(), 0u);
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { port.Close(); }));
}

TEST_F(Listener, OpenWithCallbackOnOpenObjectKeepsListenerAndBinding) {
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 5), 0);
    HANDLE thread = port.Thread();
    EXPECT_EQ(port.OpenWithCallback(name(), 0, 0, OtherCallback, 9), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(port.Open(name(), 0, 0, true), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(port.Thread(), thread);
    EXPECT_EQ(port.Index(), 5);
    EXPECT_EQ(port.Callback(), &RecordEvent);
    ASSERT_TRUE(pair->WriteFar("x", 1));
    EXPECT_TRUE(g_reports.WaitFor(5, kArriveMs));
    // One copy of the reports, read once: the listener may add another meanwhile. Each went to
    // the first binding (the other callback would report index 1009).
    const std::vector<Report> reports = g_reports.All();
    EXPECT_FALSE(reports.empty());
    for (const Report& r : reports)
        EXPECT_EQ(r.index, 5);
}

TEST_F(Listener, DestroyingAListeningObjectStopsItAndClosesTheDevice) {
    // A plain CSerialWnd rather than a ProbeWnd, whose destructor closes first and would hide
    // whether the base destructor stops the listener.
    auto port = std::make_unique<CSerialWnd>();
    ASSERT_EQ(port->OpenWithCallback(name(), 0, 0, RecordEvent, 6), 0);
    ASSERT_TRUE(pair->WriteFar("q", 1));
    // Waiting for a report makes sure the thread is up and listening when the object is destroyed.
    ASSERT_TRUE(g_reports.WaitFor(6, kArriveMs));
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { port.reset(); }));
    // Taken after the destructor has returned. From then on no thread may be left that could add
    // to it.
    size_t before = g_reports.Count();
    ASSERT_TRUE(pair->WriteFar("r", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));  // room for a stray report
    EXPECT_EQ(g_reports.Count(), before);
    // The device was closed: it opens again.
    ProbeWnd again;
    EXPECT_EQ(again.OpenWithCallback(name(), 0, 0, RecordEvent, 6), 0);
}

TEST_F(Listener, StopWithFiniteTimeoutKeepsTheThreadUntilCollected) {
    ProbeWnd port;
    GateOpener opener;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 8), 0);
    g_reports.CloseGate();
    ASSERT_TRUE(pair->WriteFar("hold", 4));
    // The stop must not start before the callback is held, or the listener could end within the 20
    // ms and there would be no time-out to test.
    ASSERT_TRUE(g_reports.WaitInCallback(kArriveMs));
    // The listener is held in its callback: the stop runs out of time.
    EXPECT_EQ(port.StopListener(20), 0);
    // The stop returned 0 although the thread still runs, so the result alone does not tell
    // whether it ended; the thread handle does. The event and the device stay open too, because
    // the running thread still uses them.
    EXPECT_NE(port.Thread(), nullptr);
    EXPECT_TRUE(port.Stopping());
    EXPECT_NE(port.ListenerEvent(), nullptr);
    EXPECT_NE(port.Handle(), nullptr);
    g_reports.OpenGate();
    // Back from the callback it sees the request and ends; Close collects it.
    ASSERT_TRUE(ThreadEnded(port.Thread(), kArriveMs));
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { EXPECT_EQ(port.Close(), 0); }));
    EXPECT_EQ(port.Thread(), nullptr);
    // The timed-out stop had left the request set; collecting the thread withdraws it.
    EXPECT_FALSE(port.Stopping());
}

TEST_F(Listener, ListenerThatEndedOnItsOwnIsNotRestartedAndIsCollectedByClose) {
    ProbeEx port;
    // Set before the open, so that the very first arming fails.
    port.failArming = true;
    // Open succeeds because starting the thread did. The later failure shows only in the thread's
    // exit code.
    ASSERT_EQ(port.Open(name(), 0, 0, true), 0);
    HANDLE thread = port.Thread();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(ThreadEnded(thread, kArriveMs));
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(ERROR_GEN_FAILURE));
    // Arming would work from here on, so a wrongly restarted listener would report the byte
    // written below and be noticed.
    port.failArming = false;
    // An ended thread whose handle has not been collected still counts as the listener: the call
    // returns 0 and starts nothing. Only a stop or close makes room for a new one.
    EXPECT_EQ(port.StartListener(), 0);
    EXPECT_EQ(port.Thread(), thread);
    ASSERT_TRUE(pair->WriteFar("x", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
    EXPECT_EQ(port.reports.load(), 0);
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { EXPECT_EQ(port.Close(), 0); }));
    EXPECT_EQ(port.Thread(), nullptr);
    EXPECT_EQ(port.ListenerEvent(), nullptr);
}

TEST_F(Listener, StoppedListenerCanBeStartedAgain) {
    ProbeEx port;
    // The last argument asks for a listener. With false the device and the listener's event are
    // set up, but no thread is started until StartListener.
    ASSERT_EQ(port.Open(name(), 0, 0, false), 0);
    EXPECT_EQ(port.Thread(), nullptr);
    EXPECT_NE(port.ListenerEvent(), nullptr);
    ASSERT_EQ(port.StartListener(), 0);
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { EXPECT_EQ(port.StopListener(INFINITE), 0); }));
    EXPECT_EQ(port.Thread(), nullptr);
    EXPECT_NE(port.ListenerEvent(), nullptr);  // open without listener
    ASSERT_EQ(port.StartListener(), 0);
    ASSERT_TRUE(pair->WriteFar("y", 1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArriveMs);
    // ProbeEx only counts, with nothing to wait on, so the test polls until the first report or
    // the deadline.
    while (port.reports.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(port.reports.load(), 0);
    EXPECT_NE(port.seenEvents.load() & EV_RXCHAR, 0u);
}

TEST_F(Listener, CloseAtUnloadStopsListenerAndClosesLikeClose) {
    if (RunningUnderWine()) {
        GTEST_SKIP() << "on Windows CloseAtUnload is for the loader lock (DLL detach) only: "
                        "called elsewhere it may terminate a thread that holds that lock";
    }
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 11), 0);
    ASSERT_TRUE(pair->WriteFar("u", 1));
    ASSERT_TRUE(g_reports.WaitFor(11, kArriveMs));
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { EXPECT_EQ(port.CloseAtUnload(), 0); }));
    EXPECT_EQ(port.Thread(), nullptr);
    EXPECT_EQ(port.ListenerEvent(), nullptr);
    EXPECT_EQ(port.Handle(), nullptr);
    EXPECT_EQ(port.Index(), -1);
    EXPECT_EQ(port.Callback(), nullptr);
    EXPECT_FALSE(port.Stopping());
    // Reopening works and listens again.
    g_reports.Reset();
    // The new index keeps a report of the first session from passing for one of the second.
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 12), 0);
    ASSERT_TRUE(pair->WriteFar("v", 1));
    EXPECT_TRUE(g_reports.WaitFor(12, kArriveMs));
}

TEST_F(Listener, HangUpEndsTheListenerWhichCloseThenCollects) {
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine keeps completing event waits after a pty's far end closed";
    ProbeWnd port;
    ASSERT_EQ(port.OpenWithCallback(name(), 0, 0, RecordEvent, 13), 0);
    HANDLE thread = port.Thread();
    pair->HangUp();
    // The failed wait ends the thread (it does not wake forever); nothing is reported for it.
    ASSERT_TRUE(ThreadEnded(thread, kArriveMs));
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &exitCode));
    // Only a non-zero code is required; which error the lost device gives is left open.
    EXPECT_NE(exitCode, 0u);
    // As after a failed arming, the ended thread keeps its place until Close collects it, so this
    // starts no second one.
    EXPECT_EQ(port.StartListener(), 0);
    EXPECT_EQ(port.Thread(), thread);
    ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { EXPECT_EQ(port.Close(), 0); }));
    EXPECT_EQ(port.Thread(), nullptr);
    EXPECT_EQ(port.Handle(), nullptr);
}

// A requested report comes on the listener thread wherever the listener is when it is asked:
// waiting (the request ends the wait), about to arm (it looks after arming), or inside a report
// (it looks again before the next wait).
TEST_F(Listener, RequestedReportComesWhereverTheListenerIs) {
    for (const char* where : {"waiting", "before arming", "inside a report"}) {
        SCOPED_TRACE(where);
        std::string w = where;
        ProbeEx port;
        ASSERT_EQ(port.Open(name(), 0, 0, true), 0);
        if (w == "waiting") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(port.RequestReport(EV_RXCHAR));
        } else if (w == "before arming") {
            port.requestBeforeArming = true;
            port.SetEventMask(CSerial::kDefaultEventMask);  // a wake, then the next arming
        } else {
            port.requestInsideReport = true;
            ASSERT_TRUE(port.RequestReport(EV_RXCHAR));
        }
        DWORD want = w == "inside a report" ? EV_BREAK : EV_RXCHAR;
        EXPECT_TRUE(WaitUntil([&] { return (port.seenEvents.load() & want) != 0; }, kArriveMs));
        ASSERT_TRUE(FinishesWithin(kArriveMs, [&] { port.Close(); }));
        EXPECT_FALSE(port.RequestReport(EV_RXCHAR)) << "a closed port has no listener";
    }
}

}  // namespace
}  // namespace orvane::test
