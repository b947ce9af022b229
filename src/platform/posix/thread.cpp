// Threads: CreateThread, GetExitCodeThread, TerminateThread, waits on threads, thread identity.
//
// Keeps: a thread starts at once, its handle is signalled when it has ended and stays valid
// (and waitable) whatever order handle close and thread end come in; GetExitCodeThread reports
// STILL_ACTIVE (259) until the end and the start routine's result after it; thread ids are
// unique among running threads (the kernel's thread id), process ids are the kernel's.
// Differs: creation flags other than 0 (CREATE_SUSPENDED ...) are refused with
// ERROR_INVALID_PARAMETER; TerminateThread is not supported (a pthread cannot be stopped safely
// from outside) and fails with ERROR_NOT_SUPPORTED; threads start with asynchronous signals
// blocked, so a host's signal handlers never run on them (Windows threads see no signals).
//
// Unload safety: the shared object may be unmapped after DllMain(DETACH). A thread signals its
// end as the very last thing before returning from the trampoline, and every thread stays
// joinable until JoinEndedThreads (or a later CreateThread) joins it: after the join it runs no
// library code. A process-wide list keeps each thread's state until it is joined, so the end
// can be signalled even when every handle was closed before.
//
// Fork without exec: the child has only the forking thread. Every thread made here before the
// fork reads as ended in the child (waits on it return at once) and is never joined there, and
// the child knows whether it went without library threads (LibraryThreadsLostByFork).
#include "platform/posix/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/first_use_global.h"
#include "platform/posix/futex.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {
namespace {

constexpr DWORD kStillActive = 259;

struct ThreadState {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    pthread_t thread{};
    std::atomic<std::uint32_t> ended{0};    // futex word: 1 once the start routine returned
    std::atomic<std::uint32_t> waiters{0};  // threads waiting for the end
    std::atomic<std::uint32_t> id{0};       // futex word too: the kernel id, once known
    std::atomic<DWORD> exitCode{kStillActive};
};

// Every thread made here that has not been joined yet.
struct ThreadList {
    std::mutex mutex;
    std::vector<std::shared_ptr<ThreadState>> threads;
};

// Freed at unload once empty (ReleaseThreadListIfEmpty).
FirstUseGlobal<ThreadList> g_threads;

ThreadList& Threads() {
    return g_threads.Get();
}

DWORD CurrentKernelThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

// Counts forks (in the child): the one thread that goes on in a child has a new kernel id, so
// its cached id is stale from then on.
std::atomic<unsigned> g_forkGeneration{0};

// Library threads started and not yet returned (listeners and the I/O service alike), and
// whether a fork left this process without some.
std::atomic<int> g_liveThreads{0};
std::atomic<bool> g_threadsLost{false};

struct StartedThread {
    void* (*start)(void*);
    void* argument;
};

void* CountedStart(void* argument) {
    StartedThread started = *static_cast<StartedThread*>(argument);
    delete static_cast<StartedThread*>(argument);
    void* result = started.start(started.argument);
    g_liveThreads.fetch_sub(1);
    return result;
}

void WaitForWord(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t>* waiters) {
    if (waiters)
        waiters->fetch_add(1);
    while (word.load() == 0)
        FutexWait(word, 0, nullptr, false);
    if (waiters)
        waiters->fetch_sub(1);
}

void* Trampoline(void* argument) {
    ThreadState* state = static_cast<ThreadState*>(argument);  // the list keeps it alive
    state->id.store(CachedThreadId());
    FutexWake(state->id, INT_MAX, false);
    DWORD code = state->start(state->parameter);
    state->exitCode.store(code);
    // The end, last: after this only the return of this function runs, and a joiner waits
    // for that too.
    state->ended.store(1);
    if (state->waiters.load() != 0)
        FutexWake(state->ended, INT_MAX, false);
    return nullptr;
}

class Thread : public KernelObject {
  public:
    explicit Thread(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}

    DWORD Wait(DWORD milliseconds) override {
        if (state_->ended.load() != 0)
            return WAIT_OBJECT_0;
        if (milliseconds == 0)
            return WAIT_TIMEOUT;
        timespec deadline{};
        const bool bounded = DeadlineAfter(milliseconds, deadline);
        state_->waiters.fetch_add(1);
        DWORD result = WAIT_OBJECT_0;
        if (!FutexWaitUntil(state_->ended, bounded ? &deadline : nullptr, false,
                            [](std::uint32_t ended) { return ended != 0; })) {
            if (errno == ETIMEDOUT) {
                result = state_->ended.load() != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            } else {
                FailFromErrno();
                result = WAIT_FAILED;
            }
        }
        state_->waiters.fetch_sub(1);
        return result;
    }

    DWORD ExitCode() const { return state_->exitCode.load(); }

  private:
    std::shared_ptr<ThreadState> state_;
};

// Takes the ended threads off the list and joins them; with all set, joins every thread.
void JoinThreads() {
    std::vector<std::shared_ptr<ThreadState>> ended;
    {
        if (g_threads.IfMade() == nullptr)
            return;  // none made (or the list was freed at unload)
        ThreadList& list = Threads();
        std::lock_guard<std::mutex> lock(list.mutex);
        auto keep = list.threads.begin();
        for (auto& state : list.threads) {
            if (state->ended.load() != 0) {
                ended.push_back(std::move(state));
            } else {
                *keep++ = std::move(state);
            }
        }
        list.threads.erase(keep, list.threads.end());
    }
    for (auto& state : ended)
        pthread_join(state->thread, nullptr);
}

// The thread list's mutex is held across fork(), so the child never inherits it locked by a
// thread it does not have.
// The list locked by BeforeFork (it may be made by another thread meanwhile).
ThreadList* g_lockedForFork = nullptr;

void BeforeFork() {
    g_lockedForFork = g_threads.IfMade();
    if (g_lockedForFork != nullptr)
        g_lockedForFork->mutex.lock();
}

void AfterForkInParent() {
    if (g_lockedForFork != nullptr)
        g_lockedForFork->mutex.unlock();
}

void AfterForkInChild() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    if (g_liveThreads.exchange(0) != 0)
        g_threadsLost.store(true);
    ThreadList* list = g_lockedForFork;
    if (list == nullptr)
        return;
    // None of these threads runs here: their ends are signalled so that a wait on one returns,
    // and they leave the list unjoined (their pthreads are the parent's).
    for (auto& state : list->threads)
        state->ended.store(1);
    list->threads.clear();
    list->mutex.unlock();
}

const bool g_forkHandlersRegistered =
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

// A process that exits without unloading (a test program, a host linking the library
// statically) still joins the threads that ended, so none is left behind unjoined.
struct JoinAtExit {
    ~JoinAtExit() { JoinThreads(); }
} g_joinAtExit;

}  // namespace

// Plain thread_local integers: nothing to destroy at thread end or unload.
std::uint32_t CachedThreadId() {
    (void)g_forkHandlersRegistered;
    thread_local unsigned generation = ~0u;
    thread_local std::uint32_t id = 0;
    const unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        id = static_cast<std::uint32_t>(CurrentKernelThreadId());
        generation = now;
    }
    return id;
}

void JoinEndedThreads() {
    JoinThreads();
}

int StartThreadWithSignalsBlocked(pthread_t* thread, const pthread_attr_t* attributes,
                                  void* (*start)(void*), void* argument) {
    auto* started = new (std::nothrow) StartedThread{start, argument};
    if (started == nullptr)
        return ENOMEM;
    // Counted before it exists, so a fork from now on knows the child goes without it.
    g_liveThreads.fetch_add(1);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = Sys().pthread_create(thread, attributes, CountedStart, started);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        g_liveThreads.fetch_sub(1);
        delete started;
    }
    return error;
}

unsigned ForkGeneration() {
    return g_forkGeneration.load(std::memory_order_relaxed);
}

bool LibraryThreadsLostByFork() {
    return g_threadsLost.load();
}

bool ReleaseThreadListIfEmpty() {
    return g_threads.Release([](ThreadList& list) {
        std::lock_guard<std::mutex> lock(list.mutex);
        return list.threads.empty();
    });
}

#ifdef ORVANE_TEST_HOOKS
std::size_t ThreadsNotJoined() {
    if (g_threads.IfMade() == nullptr)
        return 0;
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.threads.size();
}
#endif

}  // namespace orvane::posix

using orvane::posix::Thread;
using orvane::posix::ThreadState;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                               LPDWORD threadId) {
    if (start == nullptr || creationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    orvane::posix::JoinThreads();

    std::shared_ptr<ThreadState> state;
    std::shared_ptr<Thread> object;
    try {
        state = std::make_shared<ThreadState>();
        object = std::make_shared<Thread>(state);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state->start = start;
    state->parameter = parameter;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (stackSize != 0) {
        const SIZE_T minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        SIZE_T size = stackSize < minimum ? minimum : stackSize;
        pthread_attr_setstacksize(&attributes, size);
    }

    orvane::posix::ThreadList& list = orvane::posix::Threads();
    std::unique_lock<std::mutex> lock(list.mutex);
    try {
        list.threads.reserve(list.threads.size() + 1);
    } catch (const std::bad_alloc&) {
        pthread_attr_destroy(&attributes);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    int error = orvane::posix::StartThreadWithSignalsBlocked(
        &state->thread, &attributes, orvane::posix::Trampoline, state.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        orvane::posix::FailFromErrno(error, orvane::posix::ErrnoContext::kCreateThread);
        return nullptr;
    }
    list.threads.push_back(state);  // cannot throw: reserved above
    lock.unlock();

    HANDLE handle = orvane::posix::InsertHandle(object);
    // Without a handle the thread still runs to its end and is joined later, as a thread whose
    // handle was closed at once.
    if (handle && threadId) {
        orvane::posix::WaitForWord(state->id, nullptr);
        *threadId = state->id.load();
    }
    return handle;
}

extern "C" BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = orvane::posix::LookupHandleAs<Thread>(handle);
    if (!thread)
        return FALSE;
    if (exitCode == nullptr)
        return orvane::posix::Fail(ERROR_INVALID_PARAMETER);
    *exitCode = thread->ExitCode();
    return TRUE;
}

extern "C" BOOL TerminateThread(HANDLE handle, DWORD) {
    auto thread = orvane::posix::LookupHandleAs<Thread>(handle);
    if (!thread)
        return FALSE;
    return orvane::posix::Fail(ERROR_NOT_SUPPORTED);
}

// Cached per thread (asked of the kernel once, and again in a forked child).
extern "C" DWORD GetCurrentThreadId() {
    return orvane::posix::CachedThreadId();
}

extern "C" DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
