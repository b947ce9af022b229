// A small io_uring that lets one thread sleep on a futex word and on descriptors' readiness at
// once: what a reader needs to wait for its port's read event and the device's input together,
// with one wake-up whichever comes first.
//
// Keeps: a futex wait armed here is an ordinary waiter of the word (a FUTEX_WAKE of any process
// ends it, shared words are keyed as futex(2) keys them); a poll is one-shot and level-checked
// when armed (a descriptor that is ready already completes at once). Nothing here sleeps without
// a request armed that can end the sleep. One thread at a time uses a ring (its owner makes
// sure). Whether the kernel offers what this needs (io_uring, futex waits in it: Linux 6.7 and
// later) is found out once per process; a kernel that lacks it or refuses it (an io_uring
// sysctl, a seccomp profile) makes Create fail from then on, and the caller waits the old way.
// Differs: nothing of Win32; a POSIX-layer service for the comm device's reader wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvane::posix {

class ReadyRing {
  public:
    // A new ring, or null when the kernel lacks or refuses what it needs (then remembered: later
    // calls fail at once) or the ring cannot be had now (no memory, no descriptor left).
    static std::unique_ptr<ReadyRing> Create();

    ~ReadyRing();
    ReadyRing(const ReadyRing&) = delete;
    ReadyRing& operator=(const ReadyRing&) = delete;

    // Queues a futex wait on word while it holds expected (shared: not process-private).
    void ArmFutex(std::uint64_t tag, std::atomic<std::uint32_t>* word, std::uint32_t expected);
    // Queues a one-shot poll of fd for events (POLLIN etc.).
    void ArmPoll(std::uint64_t tag, int fd, unsigned events);
    // Queues the cancel of the request of that tag (its completion comes as usual, -ECANCELED).
    // Returns how many completions of its own the cancel brings when it finds the request: 0
    // where the kernel can leave them out, else 1 (tag 0). One that finds nothing brings one.
    unsigned Cancel(std::uint64_t tag);

    // Whether the kernel changes epoll interests from a ring (Linux 5.6 and later, unless
    // built without it). ChangeEpoll queues epoll_ctl(epollFd, operation, fd, interest); the
    // interest is copied when submitted. Its completion: 0 or -errno. A kernel busy with that
    // epoll may do it on one of its workers after the submit returns: its completion says done.
    bool ChangesEpoll() const;
    void ChangeEpoll(std::uint64_t tag, int epollFd, int operation, int fd, const void* interest);

    // Submits what is queued and sleeps until at least waitFor completions are there to reap,
    // counting those not reaped yet (0: submits only). 0, or -1 with errno when the kernel
    // refused.
    int Enter(unsigned waitFor);

    // Takes one completion: its tag and result (a poll's revents, or -errno). False: none there.
    bool Reap(std::uint64_t& tag, int& result);

  private:
    struct Rings;
    explicit ReadyRing(std::unique_ptr<Rings> rings);
    void* NextEntry();

    std::unique_ptr<Rings> rings_;
    unsigned queued_ = 0;  // entries written since the last submit
};

// Test hook, in the tests' build of the library only (ORVANE_TEST_HOOKS): forgets what the
// kernel was found to offer, so the next Create asks again (after a test made it refuse).
void ForgetReadyRingProbe();
// Test hook, likewise: epoll changes queued from now on go to the kernel as an epoll operation
// it does not know, so each completes refused (-EINVAL), as a kernel that refuses them would.
void WithholdRingEpollChanges(bool withheld);
// Test hook, likewise: the kernel makes every epoll change queued from now on on one of its
// workers, after the submit returned, as it does when the epoll is busy.
void MakeRingEpollChangesOnAWorker(bool onWorker);

}  // namespace orvane::posix
