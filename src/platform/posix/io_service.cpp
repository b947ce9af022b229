// The I/O service thread; see io_service.h.
//
// Lock order: a device's lock may be held while calling the service (which takes its own lock);
// the service thread never holds its lock while calling a device.
#include "platform/posix/io_service.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/thread.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix {

namespace {
// Edge-triggered, so a descriptor with unread input is reported once per change and not in every
// round; EPOLLRDHUP adds the peer's hang-up.
constexpr uint32_t kInputInterest = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Less than any deadline, so the comparison in SetDeadline fails while the thread is awake; Loop
// works out the earliest deadline again before it sleeps.
constexpr int64_t kBusy = INT64_MIN;  // the thread is not waiting: no need to wake it
constexpr int kMaxEvents = 64;
}  // namespace

// mu guards every field but generation, which is atomic. Loop also reads epollFd and wakeFd
// without mu: they are set before the thread starts and closed only after Shutdown has joined it.
struct IoService::State {
    struct Entry {
        // Weak, so a registration does not keep its device alive; Loop takes a strong reference
        // just for the callback.
        std::weak_ptr<IoClient> client;
        int64_t deadline = kNoDeadline;
    };

    std::mutex mu;
    bool running = false;
    bool stopping = false;
    int epollFd = -1;
    int wakeFd = -1;
    pthread_t thread{};
    // Not reset by Shutdown, so an id from before a restart never matches a newer entry.
    uint64_t nextId = 1;  // 0 is the wake descriptor
    std::atomic<uint64_t> generation{1};
    std::unordered_map<uint64_t, Entry> entries;
    // Must change with every deadline set, cleared, expired or erased: at 0, Earliest and the
    // expiry scan are skipped.
    size_t timed = 0;               // entries with a deadline
    int64_t sleepingUntil = kBusy;  // the deadline the thread waits for, while it waits
    uint64_t round = 0;             // the collection under way (or just made)

    void Wake() {
        const uint64_t one = 1;
        (void)Sys().write(wakeFd, &one, sizeof one);
    }

    // Earliest deadline, under mu.
    int64_t Earliest() const {
        if (timed == 0)
            return kNoDeadline;
        int64_t earliest = kNoDeadline;
        for (const auto& [id, entry] : entries) {
            if (entry.deadline < earliest)
                earliest = entry.deadline;
        }
        return earliest;
    }

    void Loop();
};

// Each round picks its time-out under mu, sleeps without it, turns events and expired deadlines
// into client references under mu, then calls the clients without it.
void IoService::State::Loop() {
    epoll_event events[kMaxEvents];
    // What one round hands out; events 0 means "deadline passed". Reused: no allocation per round.
    std::vector<std::pair<std::shared_ptr<IoClient>, uint32_t>> ready;
    uint64_t thisRound = 0;
    ready.reserve(kMaxEvents);
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stopping)
                break;
            const int64_t earliest = Earliest();
            // Published before mu is released. A SetDeadline that comes between here and
            // epoll_wait writes the wake descriptor, which stays readable, so the wait returns at
            // once and no earlier deadline is missed.
            sleepingUntil = earliest;
            // Counted before the wait, so a watch changed during the sleep gets this round's
            // number, and its edge arrives in this round or the next.
            thisRound = ++round;
            if (earliest != kNoDeadline) {
                // With 1,500,000 ns left, (1,500,000 + 999,999) / 1,000,000 gives a 2 ms time-out;
                // a deadline already passed gives 0, which only polls.
                const int64_t left = earliest - MonotonicNowNs();
                // Rounded up, so the thread never wakes before the deadline and spins.
                timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
            }
        }
        int count = Sys().epoll_wait(epollFd, events, kMaxEvents, timeoutMs);
        if (count < 0) {
            if (errno != EINTR) {
                // epoll itself failed: still honour deadlines and wake-ups, without spinning.
                pollfd wake{wakeFd, POLLIN, 0};
                (void)Sys().poll(&wake, 1, timeoutMs);
            }
            // Keeps the loop below off stale array contents; expired deadlines are still handled
            // in this round.
            count = 0;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            sleepingUntil = kBusy;
            for (int i = 0; i < count; ++i) {
                const uint64_t id = events[i].data.u64;
                if (id == 0) {
                    // The wake descriptor is level-triggered: left unread, it would end every
                    // later epoll_wait at once. One read clears any number of wakes.
                    uint64_t drained;
                    (void)Sys().read(wakeFd, &drained, sizeof drained);
                    continue;
                }
                // Unregister may have run after epoll_wait returned but before mu was taken; such
                // an event finds no entry and is dropped.
                auto it = entries.find(id);
                if (it == entries.end())
                    continue;
                if (auto client = it->second.client.lock()) {
                    const uint32_t what = events[i].events;
                    ready.emplace_back(std::move(client), what);
                }
            }
            // Timers are queued behind the events, so a client with both in one round gets
            // OnIoReady before OnIoTimer.
            if (timed > 0) {
                const int64_t now = MonotonicNowNs();
                for (auto& [id, entry] : entries) {
                    if (entry.deadline > now)
                        continue;
                    // A deadline fires once: it is cleared before the callback, and the client
                    // must set a new one to be called again.
                    entry.deadline = kNoDeadline;
                    --timed;
                    if (auto client = entry.client.lock())
                        ready.emplace_back(std::move(client), 0);
                }
            }
        }
        for (auto& [client, what] : ready) {
            if (what != 0) {
                client->OnIoReady(what, thisRound);
            } else {
                client->OnIoTimer();
            }
        }
        ready.clear();  // may drop the last reference of a closed device: outside the lock
    }
}

namespace {
// Freed at unload once stopped (see ReleaseStopped).
FirstUseGlobal<IoService> g_service;
}  // namespace

IoService::IoService() : state_(new State()) {}

IoService::~IoService() {
    delete state_;
}

IoService& IoService::Instance() {
    return g_service.Get([] { return new IoService(); });
}

// The running test needs mu, since Register and Shutdown change the flag under it.
bool IoService::ReleaseStopped() {
    return g_service.Release([](IoService& service) {
        std::lock_guard<std::mutex> lock(service.state_->mu);
        return !service.state_->running;
    });
}

DWORD IoService::Register(int fd, std::weak_ptr<IoClient> client, uint64_t& id) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping)
        return ERROR_OPERATION_ABORTED;
    if (!s.running) {
        // Until the thread has started, both descriptors belong to these locals, so each early
        // return closes them.
        UniqueFd epollFd(Sys().epoll_create1(EPOLL_CLOEXEC));
        if (!epollFd)
            return Win32ErrorFromErrno(errno);
        UniqueFd wakeFd(Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wakeFd)
            return Win32ErrorFromErrno(errno);
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = 0;
        if (Sys().epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &wake) != 0)
            return Win32ErrorFromErrno(errno);
        s.epollFd = epollFd.get();  // the thread reads them from its first round
        s.wakeFd = wakeFd.get();
        // mu is still held, so the new thread blocks at its first lock until this registration is
        // finished.
        const int error = StartThreadWithSignalsBlocked(
            &s.thread, nullptr,
            [](void* state) -> void* {
                static_cast<State*>(state)->Loop();
                return nullptr;
            },
            &s);
        if (error != 0) {
            s.epollFd = s.wakeFd = -1;
            return Win32ErrorFromErrno(error, ErrnoContext::kCreateThread);
        }
        // The service's from here on: Shutdown closes them.
        (void)wakeFd.release();
        (void)epollFd.release();
        s.running = true;
    }
    const uint64_t newId = s.nextId++;
    s.entries[newId].client = std::move(client);  // before the add: its first event finds it
    epoll_event interest{};
    interest.events = kInputInterest;
    interest.data.u64 = newId;
    // A failure undoes only the entry; a thread started just above keeps running for later
    // registrations.
    if (Sys().epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &interest) != 0) {
        const int error = errno;
        s.entries.erase(newId);
        return Win32ErrorFromErrno(error);
    }
    id = newId;
    return 0;
}

void IoService::Unregister(uint64_t id, int fd) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end())
        return;  // gone with a shutdown
    if (it->second.deadline != kNoDeadline)
        --s.timed;
    s.entries.erase(it);
    // The result is ignored because fd may already be out of the set, after Release or a failed
    // Retake.
    if (s.running)
        (void)Sys().epoll_ctl(s.epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

namespace {
epoll_event InterestOf(uint64_t id, bool input, bool output) {
    epoll_event interest{};
    // EPOLLET stays even with neither side wanted: epoll reports hang-ups and errors regardless,
    // and level-triggered they would wake the thread without end.
    interest.events = (input ? kInputInterest : static_cast<uint32_t>(EPOLLET)) |
                      (output ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    interest.data.u64 = id;
    return interest;
}
}  // namespace

DWORD IoService::SetWatch(int op, uint64_t id, int fd, bool input, bool output, uint64_t& round) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running || s.entries.find(id) == s.entries.end())
        return ERROR_OPERATION_ABORTED;
    epoll_event interest = InterestOf(id, input, output);
    if (Sys().epoll_ctl(s.epollFd, op, fd, &interest) != 0)
        return Win32ErrorFromErrno(errno);
    // Read under the same lock as the change, so the thread cannot begin another round in between.
    round = s.round;
    return 0;
}

DWORD IoService::Watch(uint64_t id, int fd, bool input, bool output, uint64_t& round) {
    return SetWatch(EPOLL_CTL_MOD, id, fd, input, output, round);
}

DWORD IoService::Interest(uint64_t id, bool input, bool output, int& epollFd,
                          epoll_event& interest) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running || s.entries.find(id) == s.entries.end())
        return ERROR_OPERATION_ABORTED;
    epollFd = s.epollFd;
    interest = InterestOf(id, input, output);
    return 0;
}

DWORD IoService::Release(uint64_t id, int fd) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.running || s.entries.find(id) == s.entries.end())
        return ERROR_OPERATION_ABORTED;
    // The entry stays, so its deadline still reaches OnIoTimer while fd is unwatched.
    if (Sys().epoll_ctl(s.epollFd, EPOLL_CTL_DEL, fd, nullptr) != 0)
        return Win32ErrorFromErrno(errno);
    return 0;
}

DWORD IoService::Retake(uint64_t id, int fd, bool input, bool output, uint64_t& round) {
    return SetWatch(EPOLL_CTL_ADD, id, fd, input, output, round);
}

uint64_t IoService::Round() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.round;
}

void IoService::SetDeadline(uint64_t id, int64_t deadlineNs) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end())
        return;
    State::Entry& entry = it->second;
    // Only a change between none and some moves the count; replacing one deadline by another
    // leaves it alone.
    if (entry.deadline == kNoDeadline && deadlineNs != kNoDeadline)
        ++s.timed;
    if (entry.deadline != kNoDeadline && deadlineNs == kNoDeadline)
        --s.timed;
    entry.deadline = deadlineNs;
    // If the thread sleeps until 500, a deadline of 300 wakes it and 800 does not. A cleared or
    // postponed deadline causes no wake either: the thread gets up at the old time, finds nothing
    // due and sleeps again.
    if (s.running && deadlineNs < s.sleepingUntil)
        s.Wake();
}

uint64_t IoService::Generation() {
    return state_->generation.load(std::memory_order_acquire);
}

void IoService::Shutdown() {
    State& s = *state_;
    pthread_t thread;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.running || s.stopping)
            return;
        if (pthread_equal(s.thread, pthread_self()))
            return;  // would join itself
        s.stopping = true;
        thread = s.thread;
        s.Wake();
    }
    // Joined without mu, because Loop must take it to see stopping; holding it here would
    // deadlock.
    pthread_join(thread, nullptr);
    std::lock_guard<std::mutex> lock(s.mu);
    Sys().close(s.wakeFd);
    Sys().close(s.epollFd);
    s.wakeFd = s.epollFd = -1;
    // Drops weak references only, so no device is destroyed under the lock.
    s.entries.clear();
    s.timed = 0;
    s.sleepingUntil = kBusy;
    s.running = false;
    s.stopping = false;
    // Tells clients, which read it without mu, that their ids are gone and they must register
    // again.
    s.generation.fetch_add(1, std::memory_order_acq_rel);
}

void ShutdownIoService() {
    // Looks for an existing service, so that unloading does not create one just to stop it.
    if (IoService* service = g_service.IfMade())
        service->Shutdown();
}

}  // namespace orvane::posix
