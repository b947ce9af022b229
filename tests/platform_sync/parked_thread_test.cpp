// Threads made by CreateThread park when their routine returns and run a later routine: each
// routine must still see what a new thread gives it, each handle must tell of its own routine,
// and parked threads must never outlive their bounds, a fork or the unload's stop.
#include "platform/posix/thread.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/thread_count.h"
#include "support/wait_until.h"
#include "sync_test_support.h"

namespace {

using orvane::test::Handle;
using orvane::test::kBounded;
using orvane::test::ThreadCount;
using orvane::test::WaitUntil;
namespace posix = orvane::posix;

// Every test starts with no thread of the layer parked or unjoined, and leaves none.
class ParkedThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        posix::JoinEndedThreads();
        tasks_ = ThreadCount();
    }
    void TearDown() override {
        posix::SetParkedIdleForTesting(idle_);
        posix::SetMaxParkedForTesting(max_);
        posix::ReopenParkingForTesting();
        posix::JoinEndedThreads();
        EXPECT_EQ(posix::ThreadsNotJoined(), 0u);
    }
    // Waits until at least n threads have parked (a routine's end is signalled just before).
    static bool Parked(size_t n) {
        return WaitUntil([n] { return posix::ThreadsParked() >= n; }, static_cast<int>(kBounded));
    }
    size_t tasks_ = 0;
    DWORD idle_ = posix::SetParkedIdleForTesting(2000);
    size_t max_ = posix::SetMaxParkedForTesting(1024);
};

// What a routine can leave on its thread, and what the next one finds.
struct Seen {
    DWORD id = 0;
    std::uint64_t identity = 0;
    DWORD lastError = 0xFFFFFFFF;
    int error = -1;
    bool signalsBlocked = false;
};

DWORD WINAPI LeaveEverythingBehind(LPVOID out) {
    auto* seen = static_cast<Seen*>(out);
    seen->id = GetCurrentThreadId();
    seen->identity = posix::CurrentThreadIdentity();
    SetLastError(ERROR_ACCESS_DENIED);
    errno = EIO;
    sigset_t some;
    sigemptyset(&some);
    sigaddset(&some, SIGUSR1);
    sigaddset(&some, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &some, nullptr);
    return 5;
}

DWORD WINAPI LookAround(LPVOID out) {
    auto* seen = static_cast<Seen*>(out);
    seen->id = GetCurrentThreadId();
    seen->identity = posix::CurrentThreadIdentity();
    seen->lastError = GetLastError();
    seen->error = errno;
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    seen->signalsBlocked = sigismember(&now, SIGUSR1) == 1 && sigismember(&now, SIGTERM) == 1 &&
                           sigismember(&now, SIGINT) == 1;
    return 6;
}

DWORD ExitCodeOf(HANDLE thread) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

TEST_F(ParkedThreads, TheNextRoutineOnAParkedThreadSeesWhatANewThreadGivesIt) {
    Seen first;
    Seen second;
    Handle a(CreateThread(nullptr, 0, LeaveEverythingBehind, &first, 0, nullptr));
    ASSERT_NE(a.get(), nullptr);
    ASSERT_EQ(WaitForSingleObject(a, kBounded), WAIT_OBJECT_0);
    ASSERT_TRUE(Parked(1));
    Handle b(CreateThread(nullptr, 0, LookAround, &second, 0, nullptr));
    ASSERT_NE(b.get(), nullptr);
    ASSERT_EQ(WaitForSingleObject(b, kBounded), WAIT_OBJECT_0);
    ASSERT_EQ(second.id, first.id) << "the second routine did not run on the parked thread";
    EXPECT_EQ(second.lastError, 0u);
    EXPECT_EQ(second.error, 0);
    EXPECT_TRUE(second.signalsBlocked);
    EXPECT_NE(second.identity, first.identity) << "CancelIo would take the first one's requests";
    EXPECT_EQ(ExitCodeOf(a), 5u);
    EXPECT_EQ(ExitCodeOf(b), 6u);
}

DWORD WINAPI WaitForGo(LPVOID event) {
    return WaitForSingleObject(event, kBounded) == WAIT_OBJECT_0 ? 21 : 99;
}

DWORD WINAPI ReturnEleven(LPVOID) {
    return 11;
}

// The thread handle of a routine that returned stays signalled with its code while its thread
// runs the next routine, and the next one's handle is not signalled until that one returns,
// whichever handle is closed first.
TEST_F(ParkedThreads, EachHandleTellsOfItsOwnRoutineOnly) {
    for (bool closeFirstEarly : {false, true}) {
        SCOPED_TRACE(closeFirstEarly ? "first handle closed while the second runs"
                                     : "both handles open");
        posix::JoinEndedThreads();  // none parked, none on its way to park
        Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        Handle a(CreateThread(nullptr, 0, ReturnEleven, nullptr, 0, nullptr));
        ASSERT_EQ(WaitForSingleObject(a, kBounded), WAIT_OBJECT_0);
        ASSERT_TRUE(Parked(1));
        Handle b(CreateThread(nullptr, 0, WaitForGo, go.get(), 0, nullptr));
        ASSERT_NE(b.get(), nullptr);
        EXPECT_EQ(posix::ThreadsParked(), 0u) << "the parked thread was not taken";
        EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(ExitCodeOf(b), 259u);  // STILL_ACTIVE
        EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCodeOf(a), 11u);
        if (closeFirstEarly)
            a.Close();
        SetEvent(go);
        ASSERT_EQ(WaitForSingleObject(b, kBounded), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCodeOf(b), 21u);
        if (!closeFirstEarly) {
            EXPECT_EQ(ExitCodeOf(a), 11u);
        }
    }
}

DWORD WINAPI ReturnParameter(LPVOID parameter) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

// A routine's end wakes its waiters and the thread parks, to be handed the next routine at once
// by another thread, while the waiter is still on its way out of the wait and closes the handle.
// Lifetime faults here are use-after-free (AddressSanitizer) or races (ThreadSanitizer); a lost
// wake is a hang.
TEST_F(ParkedThreads, ARoutineHandedOutWhileTheLastOnesWaiterReturnsEndsOnItsOwn) {
    constexpr int kRounds = 400;
    for (int round = 0; round < kRounds; ++round) {
        HANDLE thread =
            CreateThread(nullptr, 0, ReturnParameter,
                         reinterpret_cast<LPVOID>(static_cast<uintptr_t>(round)), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        DWORD result = 0;
        DWORD code = 0;
        std::thread waiter([&] {
            result = WaitForSingleObject(thread, kBounded);
            GetExitCodeThread(thread, &code);
            CloseHandle(thread);
        });
        // The next routine, racing the waiter for the thread that just ended.
        Handle next(CreateThread(nullptr, 0, ReturnParameter,
                                 reinterpret_cast<LPVOID>(static_cast<uintptr_t>(round + 1)), 0,
                                 nullptr));
        ASSERT_NE(next.get(), nullptr);
        waiter.join();
        ASSERT_EQ(result, WAIT_OBJECT_0) << "round " << round;
        ASSERT_EQ(code, static_cast<DWORD>(round));
        ASSERT_EQ(WaitForSingleObject(next, kBounded), WAIT_OBJECT_0);
        ASSERT_EQ(ExitCodeOf(next), static_cast<DWORD>(round + 1));
    }
}

DWORD WINAPI DoNothing(LPVOID) {
    return 0;
}

// Bounds: a parked thread ends after the idle time, and no more than the maximum park at once
// (the rest end as their routines return). Their tasks leave /proc: nothing lingers.
TEST_F(ParkedThreads, ParkedThreadsKeepToTheirBounds) {
    struct Case {
        const char* what;
        DWORD idleMs;
        size_t maxParked;
        int routines;
        size_t parkedAfter;  // once the routines all returned, before the idle time passed
    };
    const Case cases[] = {
        {"the idle time ends them", 30, 1024, 3, 0},
        {"no more than the maximum park", 60000, 2, 5, 2},
        {"none may park", 60000, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        posix::SetParkedIdleForTesting(c.idleMs);
        posix::SetMaxParkedForTesting(c.maxParked);
        Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        std::vector<HANDLE> threads;
        for (int i = 0; i < c.routines; ++i) {
            threads.push_back(CreateThread(nullptr, 0, WaitForGo, go.get(), 0, nullptr));
            ASSERT_NE(threads.back(), nullptr);
        }
        SetEvent(go);
        for (HANDLE thread : threads) {
            EXPECT_EQ(WaitForSingleObject(thread, kBounded), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        EXPECT_TRUE(WaitUntil(
            [&] {
                return posix::ThreadsParked() == c.parkedAfter &&
                       ThreadCount() == tasks_ + c.parkedAfter;
            },
            static_cast<int>(kBounded)))
            << posix::ThreadsParked() << " parked, " << ThreadCount() << " tasks, " << tasks_
            << " before";
        // The ones that ended by themselves are joined by the next CreateThread.
        Handle later(CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr));
        ASSERT_EQ(WaitForSingleObject(later, kBounded), WAIT_OBJECT_0);
        posix::JoinEndedThreads();
        EXPECT_EQ(posix::ThreadsNotJoined(), 0u);
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == tasks_; }, static_cast<int>(kBounded)));
    }
}

// The unload's stop: from then on a routine that returns ends its thread, and the parked ones
// are ended by the join that follows it, so no thread is left in code about to go away.
TEST_F(ParkedThreads, AfterTheUnloadsStopNoThreadParks) {
    posix::SetParkedIdleForTesting(60000);  // only the stop can end them within the test
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle idle(CreateThread(nullptr, 0, DoNothing, nullptr, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(idle, kBounded), WAIT_OBJECT_0);
    ASSERT_TRUE(Parked(1));
    Handle busy(CreateThread(nullptr, 0, WaitForGo, go.get(), 0, nullptr));  // takes the parked
    Handle busy2(CreateThread(nullptr, 0, WaitForGo, go.get(), 0, nullptr));
    ASSERT_NE(busy2.get(), nullptr);
    posix::StopParkingThreads();
    posix::JoinEndedThreads();  // the busy ones are left alone
    EXPECT_EQ(posix::ThreadsNotJoined(), 2u);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(busy, kBounded), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(busy2, kBounded), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == tasks_; }, static_cast<int>(kBounded)))
        << "a thread parked after the stop";
    EXPECT_EQ(posix::ThreadsParked(), 0u);
    posix::JoinEndedThreads();
    EXPECT_EQ(posix::ThreadsNotJoined(), 0u);
}

struct GoThenLook {
    HANDLE go;
    Seen* seen;
};

DWORD WINAPI LookAroundAfterGo(LPVOID argument) {
    auto* what = static_cast<GoThenLook*>(argument);
    if (WaitForSingleObject(what->go, kBounded) != WAIT_OBJECT_0)
        return 99;
    return LookAround(what->seen);
}

// A fork copies only the caller: the child has none of the parent's parked threads, never
// hands a routine to one, counts none of them as a library thread it went without, and makes
// threads of its own; the parent's parked threads still serve it afterwards.
TEST_F(ParkedThreads, AForkChildHasNoneOfTheParentsParkedThreads) {
    Seen before[2];
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    GoThenLook first{go.get(), &before[0]};
    GoThenLook second{go.get(), &before[1]};
    Handle a(CreateThread(nullptr, 0, LookAroundAfterGo, &first, 0, nullptr));
    Handle b(CreateThread(nullptr, 0, LookAroundAfterGo, &second, 0, nullptr));
    SetEvent(go);  // both ran at once, on two threads
    ASSERT_EQ(WaitForSingleObject(a, kBounded), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(b, kBounded), WAIT_OBJECT_0);
    ASSERT_TRUE(Parked(2));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = 0;
        failed |= posix::ThreadsParked() != 0 ? 1 : 0;
        failed |= posix::ThreadsNotJoined() != 0 ? 2 : 0;
        failed |= posix::LibraryThreadsLostByFork() ? 4 : 0;
        failed |= ThreadCount() != 1 ? 8 : 0;
#if !defined(__SANITIZE_THREAD__)  // which cannot start threads in a multi-threaded fork's child
        Seen seen;
        HANDLE thread = CreateThread(nullptr, 0, LookAround, &seen, 0, nullptr);
        if (thread == nullptr || WaitForSingleObject(thread, kBounded) != WAIT_OBJECT_0) {
            failed |= 16;
        } else if (seen.id == before[0].id || seen.id == before[1].id) {
            failed |= 32;
        }
        posix::JoinEndedThreads();
#endif
        _exit(failed);
    }
    int status = -1;
    for (int waited = 0; waited < static_cast<int>(kBounded); waited += 5) {
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        usleep(5000);
    }
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);

    Seen after;
    Handle c(CreateThread(nullptr, 0, LookAround, &after, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(c, kBounded), WAIT_OBJECT_0);
    EXPECT_TRUE(after.id == before[0].id || after.id == before[1].id)
        << "the parent's parked threads did not serve it after the fork";
}

}  // namespace
