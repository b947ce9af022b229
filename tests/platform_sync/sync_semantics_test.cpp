// What the library relies on from events, mutexes, threads and waits, through the Win32 names
// only: the same tests run against Windows (Wine) and against the POSIX layer.
#include "platform/win32.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync_test_support.h"

namespace {

using orvane::test::Handle;
using orvane::test::kBounded;
using orvane::test::UniqueName;

// Waits of 0 ms only poll the state. Two successes in a row show that a wait doesn't use up a
// manual-reset signal; only ResetEvent clears it.
TEST(Event, ManualResetStaysSignalledUntilReset) {
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Event, AutoResetReleasesOneWaitPerSignal) {
    // Created auto-reset and already signalled: the first wait takes that initial signal and the
    // second finds none.
    Handle event(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Event, WaitTimesOutWhenNeverSignalled) {
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(event.get(), nullptr);
    constexpr int kWaiters = 8;
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            ++started;
            if (WaitForSingleObject(event, kBounded) == WAIT_OBJECT_0)
                ++released;
        });
    }
    // The count says that each thread has started, not that it is already inside its wait. A
    // thread that gets there after SetEvent still passes, because the event stays set.
    while (started.load() < kWaiters)
        std::this_thread::yield();
    ASSERT_TRUE(SetEvent(event));
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released.load(), kWaiters);
}

// No start count is needed here: a signal given before any thread waits stays pending until the
// first one takes it.
TEST(Event, AutoResetWakesWaitersOnePerSignal) {
    Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    ASSERT_NE(event.get(), nullptr);
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, kBounded) == WAIT_OBJECT_0)
                ++released;
        });
    }
    // Each signal is consumed before the next is given, so none is lost to an already-set event.
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(SetEvent(event));
        int expected = i + 1;
        // Polls for up to 5000 sleeps of at least 1 ms each, and stops as soon as the expected
        // number of waiters is through. After the second signal, for example, the count must be
        // exactly 2.
        for (int spin = 0; spin < 5000 && released.load() < expected; ++spin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(released.load(), expected);
    }
    for (auto& waiter : waiters)
        waiter.join();
    // Four signals went to four waiters, so none may be left over.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Handles, ClosedHandleIsInvalid) {
    // A raw HANDLE, because the test closes it itself and then goes on using the stale value; a
    // scoped Handle would close it once more at the end.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Errors, LastErrorIsPerThread) {
    // The threads meet on plain atomics, in bounded spins: thread start and join are API calls
    // that may set the last error themselves (they do under Wine).
    auto await = [](const std::atomic<bool>& flag) {
        // The bound keeps a thread from spinning for good if its partner fails. The flag is read
        // once more after the loop, so a value set right at the deadline still counts.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBounded);
        while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return flag.load();
    };
    std::atomic<bool> mainSet{false};
    std::atomic<bool> otherSet{false};
    DWORD seenByOther = 0;
    std::thread other([&] {
        if (!await(mainSet))
            return;
        // Runs only after the main thread has set 1234, so a last error shared between threads
        // would now be overwritten with 99.
        SetLastError(99);
        seenByOther = GetLastError();
        otherSet = true;
    });
    SetLastError(1234);
    mainSet = true;
    // The handshake fixes the order: 1234 is set here, then 99 over there, and only then is the
    // value read back here.
    bool met = await(otherSet);
    // Read before the join, which may change this thread's last error.
    DWORD seenHere = GetLastError();
    other.join();
    // Checked only after the join, because leaving the test with a joinable std::thread would
    // terminate the program. The join also makes the plain seenByOther readable here.
    ASSERT_TRUE(met);
    EXPECT_EQ(seenByOther, 99u);
    EXPECT_EQ(seenHere, 1234u) << "another thread's error reached this one";
}

TEST(NamedEvent, CreateOfLiveNameOpensTheSameEvent) {
    std::string name = UniqueName("event_same");
    Handle first(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(first.get(), nullptr);
    // CreateEventA returns a valid handle whether it made the event or opened a live one; only the
    // last error tells the two apart, so it is read before any other API call.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    Handle second(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    Handle opened(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    ASSERT_NE(opened.get(), nullptr);

    // Set through one handle, seen through the other two, then reset through a third: all of them
    // refer to a single state.
    ASSERT_TRUE(SetEvent(second));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
}

TEST(NamedEvent, OpenFailsWhenNoHandleIsOpen) {
    std::string name = UniqueName("event_gone");
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Raw handles let the test close them one at a time and check the name after each stage.
    HANDLE created = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(created, nullptr);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(CloseHandle(created));
    // One handle left: the event still exists, signalled state included.
    ASSERT_TRUE(SetEvent(opened));
    Handle again(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    // Both remaining handles have to go before the next open can fail; this one would otherwise
    // live until the end of the test.
    again.Close();
    ASSERT_TRUE(CloseHandle(opened));

    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Created again it is a new event: not signalled, not "already existing".
    Handle fresh(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(fresh.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
}

TEST(NamedObjects, EventAndMutexShareOneNamespace) {
    std::string name = UniqueName("kind");
    Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(event.get(), nullptr);
    SetLastError(0);
    // A name held by one kind of object can't be used for another. The call fails with
    // ERROR_INVALID_HANDLE, not with ERROR_ALREADY_EXISTS, which comes with a usable handle.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
}

TEST(Mutex, IsRecursiveAndOwnedByOneThread) {
    std::string name = UniqueName("mutex_recursive");
    Handle mutex(CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_NE(mutex.get(), nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_OBJECT_0);
    // The owner's second wait returns at once and raises the count to 2, so two releases are
    // needed before another thread can get the mutex.
    ASSERT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_OBJECT_0);

    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherReleaseError = 0;
    std::thread other([&] {
        otherWait = WaitForSingleObject(mutex, 20);
        otherRelease = ReleaseMutex(mutex);
        // Read on the thread that made the failed call, since the last error is kept per thread.
        otherReleaseError = GetLastError();
    });
    other.join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherReleaseError, static_cast<DWORD>(ERROR_NOT_OWNER));

    // The count goes from 2 to 1, so the other thread's poll must still time out.
    ASSERT_TRUE(ReleaseMutex(mutex));
    std::thread stillHeld([&] { otherWait = WaitForSingleObject(mutex, 0); });
    stillHeld.join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT) << "one release of two waits freed the mutex";
    ASSERT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    // The count reached 0 with the release above, so this thread is no longer the owner and a
    // third release is refused.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    std::thread taker([&] {
        otherWait = WaitForSingleObject(mutex, kBounded);
        // Released before the thread ends; ending as the owner would leave the mutex abandoned.
        ReleaseMutex(mutex);
    });
    taker.join();
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);
}

TEST(Mutex, WaiterGetsItWhenOwnerReleases) {
    Handle mutex(CreateMutexA(nullptr, TRUE, UniqueName("mutex_handover").c_str()));
    ASSERT_NE(mutex.get(), nullptr);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, kBounded);
        if (result == WAIT_OBJECT_0)
            ReleaseMutex(mutex);
    });
    // Gives the waiter time to block, so that the release normally hands over to a waiting thread.
    // The expected result is the same if the waiter arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ReleaseMutex(mutex));  // owned from creation
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(Mutex, CreateOfLiveNameIgnoresInitialOwner) {
    std::string name = UniqueName("mutex_existing");
    Handle first(CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_NE(first.get(), nullptr);
    // Asks for initial ownership, which is granted only to the call that really creates the mutex.
    // The failed release below shows that this thread got none.
    Handle second(CreateMutexA(nullptr, TRUE, name.c_str()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Clears ERROR_ALREADY_EXISTS, which the second create left behind.
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(second)) << "initial ownership granted on an existing mutex";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Mutex, OwnerThreadEndingLeavesItAbandoned) {
    Handle mutex(CreateMutexA(nullptr, FALSE, UniqueName("mutex_thread_end").c_str()));
    ASSERT_NE(mutex.get(), nullptr);
    // The thread ends without releasing, which is the case under test. The ASSERT inside the
    // lambda only leaves the lambda, so the join still runs.
    std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_OBJECT_0); });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_ABANDONED);
    ASSERT_TRUE(ReleaseMutex(mutex));  // the abandoned wait made this thread the owner
    EXPECT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex));
}

// Input for WaitThenReturn. The handle is borrowed and the struct lives on the test's stack, so it
// must outlast the thread.
struct ThreadArgs {
    HANDLE go;
    DWORD result;
};

DWORD WINAPI WaitThenReturn(LPVOID parameter) {
    auto* args = static_cast<ThreadArgs*>(parameter);
    // The result is ignored: even if go is never set, the thread ends after the bound and doesn't
    // hang.
    WaitForSingleObject(args->go, kBounded);
    return args->result;
}

TEST(Thread, HandleSignalsTheEndAndKeepsTheExitCode) {
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(go.get(), nullptr);
    ThreadArgs args{go, 42};
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, WaitThenReturn, &args, 0, &id));
    ASSERT_NE(thread.get(), nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    // The thread is still held on go, so it has no exit code of its own yet and its handle isn't
    // signalled.
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 259u);  // STILL_ACTIVE
    EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(go));
    ASSERT_EQ(WaitForSingleObject(thread, kBounded), WAIT_OBJECT_0);
    // A finished thread's handle stays signalled, like a manual-reset event, and the exit code can
    // be read for as long as the handle is open.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
}

struct GoDone {
    HANDLE go;
    HANDLE done;
};

// Sets done even when the wait on go timed out, so done means that the thread got this far, not
// that go was set.
DWORD WINAPI WaitThenSignal(LPVOID parameter) {
    auto* p = static_cast<GoDone*>(parameter);
    WaitForSingleObject(p->go, kBounded);
    SetEvent(p->done);
    return 0;
}

TEST(Thread, RunsToItsEndWhenTheHandleIsClosedFirst) {
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(go.get(), nullptr);
    ASSERT_NE(done.get(), nullptr);
    GoDone pair{go, done};
    HANDLE thread = CreateThread(nullptr, 0, WaitThenSignal, &pair, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Closing the handle neither stops the thread nor waits for it. From here on the done event is
    // the only sign of its progress.
    ASSERT_TRUE(CloseHandle(thread));
    ASSERT_TRUE(SetEvent(go));
    EXPECT_EQ(WaitForSingleObject(done, kBounded), WAIT_OBJECT_0);
}

TEST(Identity, ProcessAndThreadIdsAreStableAndDistinct) {
    DWORD process = GetCurrentProcessId();
    DWORD thread = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentProcessId(), process);
    EXPECT_EQ(GetCurrentThreadId(), thread);
    // Starts out equal to this thread's id, and otherProcess starts at 0, so both checks fail
    // unless the other thread really writes its values.
    DWORD otherThread = thread;
    DWORD otherProcess = 0;
    std::thread other([&] {
        otherThread = GetCurrentThreadId();
        otherProcess = GetCurrentProcessId();
    });
    other.join();
    EXPECT_NE(otherThread, thread);
    EXPECT_EQ(otherProcess, process);
}

TEST(Format, WsprintfSubsetMatchesWindows) {
    struct Case {
        const char* id;
        std::string got;
        const char* want;
    };
    // All cases share this buffer, and wsprintfA writes at most 1024 bytes including the final
    // zero.
    char b[1024];
    // Copies exactly as many characters as wsprintfA says it wrote, so a wrong return value shows
    // up as a wrong string. The copy is made before the next case overwrites the buffer, since the
    // entries of a braced list are evaluated in order.
    auto f = [&b](int n) { return std::string(b, static_cast<std::size_t>(n)); };
    const Case cases[] = {
        {"plain", f(wsprintfA(b, "no conversions")), "no conversions"},
        {"s", f(wsprintfA(b, "[%s]", "COM3")), "[COM3]"},
        {"d", f(wsprintfA(b, "%d/%d", -7, 1023)), "-7/1023"},
        {"u", f(wsprintfA(b, "%u", 4294967295u)), "4294967295"},
        {"x", f(wsprintfA(b, "%x %X", 0xbeefu, 0xbeefu)), "beef BEEF"},
        {"lx", f(wsprintfA(b, "%08lX", 0x1Fu)), "0000001F"},
        {"c", f(wsprintfA(b, "%c%c", 'o', 'k')), "ok"},
        {"pct", f(wsprintfA(b, "100%%")), "100%"},
        {"width", f(wsprintfA(b, "%5d|%-5d|%05u", 42, 42, 42u)), "   42|42   |00042"},
        {"swidth", f(wsprintfA(b, "%-6s|%6s", "ab", "cd")), "ab    |    cd"},
        {"data", f(wsprintfA(b, "%s", "%s%n%d")), "%s%n%d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.id;
}

TEST(Memory, LocalAllocZeroInitAndFree) {
    auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, 4096));
    ASSERT_NE(block, nullptr);
    // Looks at each of the 4096 bytes and stops at the first that isn't zero, to keep the output
    // short.
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(block[i], 0) << "byte " << i;
    // LocalFree returns null on success and the handle itself on failure.
    EXPECT_EQ(LocalFree(block), nullptr);
}

}  // namespace
