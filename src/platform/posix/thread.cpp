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
// Parked threads: making a thread is the dearest step of a port's open (clone, a stack, the
// start of a new task on another CPU) and joining it a dear step of the next one, so a thread
// whose start routine has returned parks for a while instead of exiting, and the next
// CreateThread with the same stack size runs its routine there. What the routine sees is what
// a new thread gives it: the last error 0, errno 0, every signal blocked, an identity of its own
// for the requests it makes (CurrentThreadIdentity), its own handle and exit code (the handle is
// signalled and the exit code set when the routine returns, as for a thread that ends). The id is
// the kernel's id of the thread it runs on, which a Windows thread may also get from one that
// ended. Parked threads sleep on a futex (no CPU), number at most kMaxParked and end after
// kParkedIdleMs without work; they count as no running library thread for a fork (they serve
// nothing), never exist in a fork child (fork copies only the caller), and are ended and joined at
// unload before the shared object can go away.
//
// Unload safety: the shared object may be unmapped after DllMain(DETACH). A thread signals its
// end as the very last thing before returning from the trampoline, and every thread stays
// joinable until JoinEndedThreads (or a later CreateThread) joins it: after the join it runs no
// library code. A process-wide list keeps each thread until it is joined, so the end of a
// routine can be signalled even when every handle was closed before.
//
// Fork without exec: the child has only the forking thread. Every routine running here at the
// fork reads as ended in the child (waits on it return at once), no thread of the parent is
// joined or woken there, and the child knows whether it went without library threads
// (LibraryThreadsLostByFork).
#include "platform/posix/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/posix/clock.h"
#include "platform/posix/errors.h"
#include "platform/posix/first_use_global.h"
#include "platform/posix/futex.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {
namespace {

constexpr DWORD kStillActive = 259;

// As many as the port table can have listeners at once: a program that had that many ports
// open gets them all back as fast. Each costs its stack's touched pages and a kernel task.
constexpr size_t kMaxParked = 1024;
std::atomic<size_t> g_maxParked{kMaxParked};
// Long enough for a program that closes and reopens its ports (a reconnect, a table opened
// again); a thread idle that long ends, so a program that stopped using ports keeps none.
constexpr DWORD kDefaultParkedIdleMs = 2000;
std::atomic<DWORD> g_parkedIdleMs{kDefaultParkedIdleMs};

// One run of a start routine: what the thread handle stands for.
struct ThreadState {
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    std::atomic<std::uint32_t> ended{0};    // futex word: 1 once the start routine returned
    std::atomic<std::uint32_t> waiters{0};  // threads waiting for the end
    std::atomic<std::uint32_t> id{0};       // futex word too: the kernel id, once known
    std::atomic<DWORD> exitCode{kStillActive};
};

// One thread of the system, which runs routines one after another. Every field but the
// atomics is guarded by the list's mutex.
struct Worker {
    pthread_t thread{};
    SIZE_T stackSize = 0;                // as CreateThread asked (0: the default)
    std::shared_ptr<ThreadState> job;    // the routine it runs, from assignment to its park
    std::atomic<std::uint32_t> wake{0};  // futex word: 1 once a job or an order to end is there
    std::atomic<std::uint32_t> tid{0};   // its kernel id, once it runs
    bool parked = false;                 // in the list of parked threads
    bool endOrdered = false;             // end instead of parking again
    bool ending = false;                 // returns now: joinable without waiting long
};

// Every thread made here that has not been joined yet, and the parked ones among them (the
// latest parked last: its stack is the warmest).
struct ThreadList {
    std::mutex mutex;
    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<Worker*> parked;
    bool parkingClosed = false;  // at unload: a thread whose routine returns from now on ends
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

// Library threads running something (listeners' routines and the I/O service alike; a parked
// thread is not counted), and whether a fork left this process without some.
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

// pthread_create with every signal blocked meanwhile, so the thread starts with them blocked.
int StartBlocked(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                 void* argument) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = Sys().pthread_create(thread, attributes, start, argument);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

void WaitForWord(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t>* waiters) {
    if (waiters)
        waiters->fetch_add(1);
    while (word.load() == 0)
        FutexWait(word, 0, nullptr, false);
    if (waiters)
        waiters->fetch_sub(1);
}

// Numbers the routines: CurrentThreadIdentity of a routine (odd, as no address of an int is).
std::atomic<std::uint64_t> g_routines{0};
thread_local std::uint64_t t_routine = 0;
thread_local int t_threadMarker;  // any other thread's identity: this one's address

// Runs one routine as a new thread would: nothing of the routine before it shows.
void RunRoutine(ThreadState& state) {
    SetLastError(0);
    errno = 0;
    t_routine = (g_routines.fetch_add(1, std::memory_order_relaxed) + 1) << 1 | 1;
    DWORD code = state.start(state.parameter);
    t_routine = 0;
    state.exitCode.store(code);
    // The end: after this the routine's thread runs only library code, and a joiner or the
    // unload waits for that too.
    state.ended.store(1);
    if (state.waiters.load() != 0)
        FutexWake(state.ended, INT_MAX, false);
    // A routine may have let signals through: the next one starts with all blocked again.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// After a routine: parks until the next job (true) or ends (false: the caller returns).
bool Park(ThreadList& list, Worker& worker) {
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        worker.job.reset();
        // It runs nothing now: a child forked from here on misses nothing of it.
        g_liveThreads.fetch_sub(1);
        if (worker.endOrdered || list.parkingClosed || list.parked.size() >= g_maxParked.load()) {
            worker.ending = true;
            return false;
        }
        worker.wake.store(0);
        worker.parked = true;
        list.parked.push_back(&worker);
    }
    timespec deadline{};
    DeadlineAfter(g_parkedIdleMs.load(), deadline);
    for (;;) {
        const bool woken = FutexWaitUntil(worker.wake, &deadline, false,
                                          [](std::uint32_t wake) { return wake != 0; });
        std::lock_guard<std::mutex> lock(list.mutex);
        if (worker.job)
            return true;  // taken off the parked list by CreateThread, which counted it
        if (worker.endOrdered) {
            worker.ending = true;  // taken off the list by whoever ordered it
            return false;
        }
        if (!woken && worker.parked) {
            // Idle for the whole time (or the wait failed): it ends.
            auto at = std::find(list.parked.begin(), list.parked.end(), &worker);
            if (at != list.parked.end())
                list.parked.erase(at);
            worker.parked = false;
            worker.ending = true;
            return false;
        }
    }
}

void* WorkerMain(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);  // the list keeps it until joined
    worker->tid.store(CachedThreadId());
    ThreadList& list = Threads();
    std::shared_ptr<ThreadState> job;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        job = worker->job;
    }
    job->id.store(worker->tid.load());
    FutexWake(job->id, INT_MAX, false);
    for (;;) {
        RunRoutine(*job);
        job.reset();
        if (!Park(list, *worker))
            return nullptr;
        std::lock_guard<std::mutex> lock(list.mutex);
        job = worker->job;  // its id was set by CreateThread
    }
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

// Joins the threads that are ending; with endIdle also those whose routine has returned and the
// parked ones, which are told to end first. Threads running a routine are left alone.
void JoinThreads(bool endIdle) {
    std::vector<std::shared_ptr<Worker>> joinable;
    std::vector<std::shared_ptr<Worker>> toWake;
    {
        if (g_threads.IfMade() == nullptr)
            return;  // none made (or the list was freed at unload)
        ThreadList& list = Threads();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.workers.empty())
            return;
        auto keep = list.workers.begin();
        for (auto& worker : list.workers) {
            if (endIdle && !worker->ending &&
                (worker->parked || (worker->job && worker->job->ended.load() != 0))) {
                worker->endOrdered = true;
                if (worker->parked) {
                    worker->parked = false;
                    worker->wake.store(1);
                    toWake.push_back(worker);
                }
            }
            if (worker->ending || worker->endOrdered) {
                joinable.push_back(std::move(worker));
            } else {
                *keep++ = std::move(worker);
            }
        }
        list.workers.erase(keep, list.workers.end());
        if (endIdle)
            list.parked.clear();  // every parked one was ordered to end
    }
    for (auto& worker : toWake)
        FutexWake(worker->wake, 1, false);
    for (auto& worker : joinable)
        pthread_join(worker->thread, nullptr);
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
    // None of these threads runs here: the ends of their routines are signalled so that a wait
    // on one returns, and they leave the list unjoined and unwoken (their pthreads are the
    // parent's).
    for (auto& worker : list->workers) {
        if (worker->job)
            worker->job->ended.store(1);
    }
    list->workers.clear();
    list->parked.clear();
    list->mutex.unlock();
}

const bool g_forkHandlersRegistered =
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

// A process that exits without unloading (a test program, a host linking the library
// statically) still ends its parked threads and joins the ended ones, so none is left behind
// unjoined.
struct JoinAtExit {
    ~JoinAtExit() { JoinThreads(true); }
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

std::uint64_t CurrentThreadIdentity() {
    if (t_routine != 0)
        return t_routine;
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&t_threadMarker));
}

void JoinEndedThreads() {
    JoinThreads(true);
}

void StopParkingThreads() {
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.parkingClosed = true;
}

int StartThreadWithSignalsBlocked(pthread_t* thread, const pthread_attr_t* attributes,
                                  void* (*start)(void*), void* argument) {
    auto* started = new (std::nothrow) StartedThread{start, argument};
    if (started == nullptr)
        return ENOMEM;
    // Counted before it exists, so a fork from now on knows the child goes without it.
    g_liveThreads.fetch_add(1);
    const int error = StartBlocked(thread, attributes, CountedStart, started);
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
        return list.workers.empty();
    });
}

#ifdef ORVANE_TEST_HOOKS
std::size_t ThreadsNotJoined() {
    if (g_threads.IfMade() == nullptr)
        return 0;
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.workers.size();
}

std::size_t ThreadsParked() {
    if (g_threads.IfMade() == nullptr)
        return 0;
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.parked.size();
}

DWORD SetParkedIdleForTesting(DWORD milliseconds) {
    return g_parkedIdleMs.exchange(milliseconds);
}

std::size_t SetMaxParkedForTesting(std::size_t count) {
    return g_maxParked.exchange(count);
}

void ReopenParkingForTesting() {
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.parkingClosed = false;
}
#endif

}  // namespace orvane::posix

using orvane::posix::Thread;
using orvane::posix::ThreadState;
using orvane::posix::Worker;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                               LPDWORD threadId) {
    if (start == nullptr || creationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    orvane::posix::JoinThreads(false);

    std::shared_ptr<ThreadState> state;
    std::shared_ptr<Thread> object;
    std::shared_ptr<Worker> fresh;
    try {
        state = std::make_shared<ThreadState>();
        object = std::make_shared<Thread>(state);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state->start = start;
    state->parameter = parameter;

    orvane::posix::ThreadList& list = orvane::posix::Threads();
    std::unique_lock<std::mutex> lock(list.mutex);
    Worker* reused = nullptr;
    for (auto at = list.parked.rbegin(); at != list.parked.rend(); ++at) {
        if ((*at)->stackSize == stackSize) {
            reused = *at;
            list.parked.erase(std::next(at).base());
            break;
        }
    }
    if (reused) {
        reused->parked = false;
        reused->job = state;
        state->id.store(reused->tid.load());
        // Counted before it runs, so a fork from now on knows the child goes without it.
        orvane::posix::g_liveThreads.fetch_add(1);
        reused->wake.store(1);
        // Woken under the lock: it needs the lock to go on, and cannot end and be freed first.
        orvane::posix::FutexWake(reused->wake, 1, false);
        lock.unlock();
    } else {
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
        try {
            fresh = std::make_shared<Worker>();
            list.workers.reserve(list.workers.size() + 1);
            list.parked.reserve(list.workers.size() + 1);  // a park never allocates
        } catch (const std::bad_alloc&) {
            pthread_attr_destroy(&attributes);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        fresh->stackSize = stackSize;
        fresh->job = state;
        orvane::posix::g_liveThreads.fetch_add(1);
        int error = orvane::posix::StartBlocked(&fresh->thread, &attributes,
                                                orvane::posix::WorkerMain, fresh.get());
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            orvane::posix::g_liveThreads.fetch_sub(1);
            orvane::posix::FailFromErrno(error, orvane::posix::ErrnoContext::kCreateThread);
            return nullptr;
        }
        list.workers.push_back(std::move(fresh));  // cannot throw: reserved above
        lock.unlock();
    }

    HANDLE handle = orvane::posix::InsertHandle(object);
    // Without a handle the routine still runs to its end, as that of a thread whose handle was
    // closed at once.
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
