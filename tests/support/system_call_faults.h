// Linux only: fault injection through the POSIX layer's system-call table.
//
// While a SystemCallFaults lives, every entry of the table is an interceptor that counts the
// call, fails it when the plan says so (with the plan's errno, the way that call reports a
// failure), and otherwise hands it on to the real call or to a fake the test put in its place
// (a driver that answers an ioctl, a spy that records an open). Whatever the test does, the
// destructor puts the real table back.
//
//     SystemCallFaults faults;
//     faults.Target(SystemCallId::ioctl);          // ioctl calls count and may fail, with EIO
//     faults.Target(SystemCallId::epoll_ctl, ENOMEM);
//     faults.FailNth(3);                           // the third of them fails, once
//     ... run the scenario ...
//     faults.Failed();                             // did it reach the third call?
//
// The table itself is written only in the constructor and the destructor, each time with the I/O
// service shut down (the next request starts it again): the service thread reads the table, and
// no entry may change under it. Everything else (plans, fakes, counters) is atomic, so a plan
// may change while library threads run. Make and end the harness while no other thread of the
// library (a port's listener, a CreateThread thread) can be calling through the table; one
// harness at a time.
#pragma once

#ifndef _WIN32

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "platform/posix/io_service.h"
#include "platform/posix/syscalls.h"

namespace orvane::test {

using posix::SystemCallId;

namespace fault_detail {

struct State {
    // Per kind: the errno a targeted call fails with (0: not targeted) and every call made.
    std::array<std::atomic<int>, posix::kSystemCallCount> errors{};
    std::array<std::atomic<long>, posix::kSystemCallCount> calls{};
    std::atomic<long> counted{0};  // targeted calls since the plan was set
    std::atomic<long> failAt{0};   // the targeted call that fails first (0: none)
    std::atomic<bool> fromThenOn{false};
    std::atomic<bool> anyThread{true};
    std::atomic<pthread_t> onlyThread{};
    std::atomic<long> failed{0};
    std::atomic<int> firstFailed{-1};  // the id of the first call failed under the plan
    // Per kind: a predicate over the call's arguments (as void (*)(), cast back to its own type)
    // that spares the calls it is true for; null spares none.
    std::array<std::atomic<void (*)()>, posix::kSystemCallCount> spare{};
    // What an entry does when it does not fail. Read and written with atomic builtins.
    posix::SystemCalls below{};
    bool active = false;
};

inline State g_state;

inline int IndexOf(SystemCallId id) {
    return static_cast<int>(id);
}

// Counts the call; the errno it must fail with, or 0 when it goes on.
inline int Decide(SystemCallId id, bool spared) {
    State& s = g_state;
    const int i = IndexOf(id);
    s.calls[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
    const int error = s.errors[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
    if (error == 0 || spared)
        return 0;
    if (!s.anyThread.load(std::memory_order_acquire) &&
        !pthread_equal(pthread_self(), s.onlyThread.load(std::memory_order_acquire))) {
        return 0;
    }
    const long n = s.counted.fetch_add(1, std::memory_order_acq_rel) + 1;
    const long at = s.failAt.load(std::memory_order_acquire);
    if (at == 0 || n < at || (n > at && !s.fromThenOn.load(std::memory_order_acquire)))
        return 0;
    if (s.failed.fetch_add(1, std::memory_order_acq_rel) == 0)
        s.firstFailed.store(i, std::memory_order_release);
    return error;
}

template <SystemCallId Id, typename Entry, Entry posix::SystemCalls::*Member>
struct Interceptor;

template <SystemCallId Id, typename R, typename... A, R (*posix::SystemCalls::*Member)(A...)>
struct Interceptor<Id, R (*)(A...), Member> {
    static R Call(A... arguments) {
        const auto spare = reinterpret_cast<bool (*)(A...)>(
            g_state.spare[static_cast<std::size_t>(Id)].load(std::memory_order_acquire));
        const int error = Decide(Id, spare != nullptr && spare(arguments...));
        R (*const below)(A...) = __atomic_load_n(&(g_state.below.*Member), __ATOMIC_ACQUIRE);
        if (error == 0)
            return below(arguments...);
        constexpr posix::SystemCallFailure how =
            posix::kSystemCallFailures[static_cast<unsigned>(Id)];
        if constexpr (how == posix::SystemCallFailure::kErrorNumber) {
            return error;
        } else if constexpr (how == posix::SystemCallFailure::kMapFailed) {
            errno = error;
            return MAP_FAILED;
        } else {
            if constexpr (how == posix::SystemCallFailure::kMinusOneDone)
                (void)below(arguments...);
            errno = error;
            return static_cast<R>(-1);
        }
    }
};

inline constexpr posix::SystemCalls kIntercepting = {
#define ORVANE_SYSTEM_CALL(name, result, parameters, real, failure)      \
    &Interceptor<SystemCallId::name, decltype(posix::SystemCalls::name), \
                 &posix::SystemCalls::name>::Call,
#include "platform/posix/system_call_list.h"
#undef ORVANE_SYSTEM_CALL
};

}  // namespace fault_detail

class SystemCallFaults {
  public:
    enum class Repeat {
        kOnce,        // only the Nth targeted call fails
        kFromThenOn,  // the Nth and every targeted call after it fail
    };

    SystemCallFaults() {
        fault_detail::State& s = fault_detail::g_state;
        if (s.active)
            std::abort();  // one harness at a time: the interceptors share one state
        posix::ShutdownIoService();
        s.active = true;
        for (std::size_t i = 0; i < posix::kSystemCallCount; ++i) {
            s.errors[i].store(0);
            s.calls[i].store(0);
            s.spare[i].store(nullptr);
        }
        s.anyThread.store(true);
        ClearPlan();
        s.below = posix::RealSystemCalls();
        posix::Sys() = fault_detail::kIntercepting;
    }

    ~SystemCallFaults() {
        fault_detail::State& s = fault_detail::g_state;
        // Nothing fails from here on: the shutdown's own calls (its wake-up write of the I/O
        // thread) must not be the nth targeted one, or the thread never hears it and the join
        // hangs.
        s.failAt.store(0);
        s.fromThenOn.store(false);
        posix::ShutdownIoService();
        posix::Sys() = posix::RealSystemCalls();
        s.active = false;
    }

    SystemCallFaults(const SystemCallFaults&) = delete;
    SystemCallFaults& operator=(const SystemCallFaults&) = delete;

    // Targeted calls of this kind count towards the plan and fail with this errno.
    void Target(SystemCallId id, int error = EIO) { State().errors[Index(id)].store(error); }
    // Every kind but those given (the harness's own view of "all calls").
    void TargetAllBut(std::initializer_list<SystemCallId> spared, int error = EIO) {
        for (std::size_t i = 0; i < posix::kSystemCallCount; ++i)
            State().errors[i].store(error);
        for (SystemCallId id : spared)
            State().errors[Index(id)].store(0);
    }

    // Calls of the entry for which spared(arguments) is true neither count nor fail (a give-back
    // step, such as an unlock, that a sweep leaves alone).
    template <typename R, typename... A>
    void Spare(R (*posix::SystemCalls::*entry)(A...), bool (*spared)(A...)) {
        State().spare[IndexOfEntry(entry)].store(reinterpret_cast<void (*)()>(spared));
    }

    // Only calls made on the calling thread count and fail from now on; others go through.
    void OnlyOnThisThread() {
        State().onlyThread.store(pthread_self());
        State().anyThread.store(false);
    }

    // Counts targeted calls from zero; the nth of them (1 for the first) fails.
    void FailNth(long n, Repeat repeat = Repeat::kOnce) {
        ClearPlan();
        State().fromThenOn.store(repeat == Repeat::kFromThenOn);
        State().failAt.store(n);
    }

    // Counts targeted calls from zero and fails none.
    void ClearPlan() {
        fault_detail::State& s = State();
        s.failAt.store(0);
        s.fromThenOn.store(false);
        s.counted.store(0);
        s.failed.store(0);
        s.firstFailed.store(-1);
    }

    // Targeted calls made since the plan was set, and how many of them failed.
    long Counted() const { return State().counted.load(); }
    long Failed() const { return State().failed.load(); }
    // The name of the first call failed under the plan ("" when none was).
    std::string FirstFailedCall() const {
        const int id = State().firstFailed.load();
        return id < 0 ? std::string() : posix::kSystemCallNames[id];
    }

    // Calls of a kind made since the harness was made, targeted or not, failed or not.
    long Calls(SystemCallId id) const { return State().calls[Index(id)].load(); }

    // What a call of the entry does when it does not fail, in place of the real call.
    template <typename F>
    void Replace(F posix::SystemCalls::*entry, F fake) {
        __atomic_store_n(&(State().below.*entry), fake, __ATOMIC_RELEASE);
    }
    // The real call again.
    template <typename F>
    void Restore(F posix::SystemCalls::*entry) {
        Replace(entry, posix::RealSystemCalls().*entry);
    }

  private:
    static fault_detail::State& State() { return fault_detail::g_state; }
    static std::size_t Index(SystemCallId id) { return static_cast<std::size_t>(id); }
    // The id of a table entry, found by its place in the table.
    template <typename F>
    static std::size_t IndexOfEntry(F posix::SystemCalls::*entry) {
        static_assert(sizeof(posix::SystemCalls) == posix::kSystemCallCount * sizeof(F),
                      "entries are pointers, one after the other in the list's order");
        static const posix::SystemCalls probe{};
        const auto offset =
            reinterpret_cast<const char*>(&(probe.*entry)) - reinterpret_cast<const char*>(&probe);
        return static_cast<std::size_t>(offset) / sizeof(void*);
    }
};

}  // namespace orvane::test

#endif
