// The threads of the layer: the I/O service thread sleeps until a timed request's deadline in
// one wait (a deadline rounded down would wake it early, again and again, for the last
// fraction of a millisecond), and every thread the library starts, the I/O service's and
// CreateThread's alike, starts with the asynchronous signals blocked, so that a host's signal
// handlers never run on them. Both are counted through the system-call table, not timed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "support/pty_pair.h"
#include "support/system_call_faults.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

std::atomic<int> g_epollWaits{0};

int CountingEpollWait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    ++g_epollWaits;
    return posix::RealSystemCalls().epoll_wait(epfd, events, maxEvents, timeout);
}

TEST(IoThread, ATimedReadCostsTheThreadAFewWaitsNotOnePerWakeBeforeItsDeadline) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SystemCallFaults spy;
    spy.Replace(&posix::SystemCalls::epoll_wait, CountingEpollWait);
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok());
    // Deadlines that fall between milliseconds and on them; nothing ever arrives.
    for (const DWORD timeoutMs : {1u, 3u, 10u, 25u, 50u}) {
        ASSERT_TRUE(SetReadTimeouts(device, 0, 0, timeoutMs));
        char buffer[8];
        DWORD count = 0;
        Overlapped ov;
        const int before = g_epollWaits.load();
        ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &count, ov.get()));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(ov.Signalled(5000));
        ASSERT_TRUE(GetOverlappedResult(device, ov.get(), &count, FALSE));
        EXPECT_EQ(count, 0u);
        // One wait for the new deadline, one after it passed, and room for a stray wake-up.
        EXPECT_LE(g_epollWaits.load() - before, 5) << "read timed out after " << timeoutMs << " ms";
    }
}

// The signal mask each thread started through the table had when its start routine began.
struct StartedThread {
    void* (*start)(void*);
    void* argument;
};

std::mutex g_lock;
std::vector<sigset_t> g_startMasks;

void* RecordingStart(void* argument) {
    StartedThread started = *static_cast<StartedThread*>(argument);
    delete static_cast<StartedThread*>(argument);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_startMasks.push_back(mask);
    }
    return started.start(started.argument);
}

int RecordingPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes,
                           void* (*start)(void*), void* argument) {
    auto* started = new StartedThread{start, argument};
    const int error =
        posix::RealSystemCalls().pthread_create(thread, attributes, RecordingStart, started);
    if (error != 0)
        delete started;
    return error;
}

DWORD WINAPI ReturnAtOnce(LPVOID) {
    return 0;
}

TEST(LibraryThreads, StartWithTheAsynchronousSignalsBlocked) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // The host's own thread has them open, as a host that handles signals does.
    const int kAsynchronous[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGWINCH};
    sigset_t open;
    sigemptyset(&open);
    for (int signal : kAsynchronous)
        sigaddset(&open, signal);
    sigset_t hostMask;
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &open, &hostMask), 0);

    SystemCallFaults spy;
    spy.Replace(&posix::SystemCalls::pthread_create, RecordingPthreadCreate);
    Handle device(INVALID_HANDLE_VALUE);
    struct Case {
        const char* thread;
        std::function<void()> start;
    } cases[] = {
        {"the I/O service thread (started by the first device)",
         [&] { device.reset(OpenComm(pty.name())); }},
        {"a CreateThread thread",
         [] {
             Handle thread(CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr));
             ASSERT_TRUE(thread.ok());
             ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_startMasks.clear();
        }
        c.start();
        // pthread_create may return before the new thread ran its first instruction.
        ASSERT_TRUE(WaitUntil([] {
            std::lock_guard<std::mutex> hold(g_lock);
            return !g_startMasks.empty();
        }));
        std::lock_guard<std::mutex> hold(g_lock);
        ASSERT_EQ(g_startMasks.size(), 1u);
        std::string unblocked;
        for (int signal : kAsynchronous) {
            if (sigismember(&g_startMasks[0], signal) != 1)
                unblocked += std::string(unblocked.empty() ? "" : ", ") + strsignal(signal);
        }
        EXPECT_EQ(unblocked, "") << "signals open at the thread's start";
    }
    EXPECT_TRUE(device.ok());
    pthread_sigmask(SIG_SETMASK, &hostMask, nullptr);
}

}  // namespace
}  // namespace orvane::test
