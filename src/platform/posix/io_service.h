// The process's I/O service: one thread that waits, over epoll, for the devices that have
// requests pending and for the earliest request deadline, and hands each readiness or expiry to
// the device it belongs to. This is what completes overlapped requests.
//
// Keeps: requests complete without anyone polling; an idle process (or a process whose ports are
// idle) has the thread blocked in epoll_wait without a time-out. With 1024 open ports there is
// still one thread. Starts with the first device open (its registration), ends with
// ShutdownIoService() (the shared object calls it at unload so no thread runs its code afterwards)
// and starts again on next use.
// Differs: there is no completion port; devices register themselves.
#pragma once

#include <cstdint>
#include <memory>

struct epoll_event;

#include "platform/posix/clock.h"
#include "platform/posix/first_use_global.h"
#include "platform/win32.h"

namespace orvane::posix {

// What the service calls back. Calls come from the service thread only, never while the service
// holds its own lock, so a client may call the service from inside them.
class IoClient {
  public:
    virtual ~IoClient() = default;
    // The descriptor reported these epoll events (edge-triggered: once per change), collected in
    // the service's given round (see IoService::Watch).
    virtual void OnIoReady(uint32_t events, uint64_t round) = 0;
    // The deadline the client set has passed.
    virtual void OnIoTimer() = 0;
};

class IoService {
  public:
    static IoService& Instance();

    // Watches fd (edge-triggered for input and hang-up) on behalf of client, starting the
    // service thread when it is not running. Returns 0 and the registration's id, or a Win32 code.
    // Output readiness is not watched until Watch asks for it: a writable tty reports EPOLLOUT
    // on every wake of its output side, which would wake the thread for nothing.
    DWORD Register(int fd, std::weak_ptr<IoClient> client, uint64_t& id);

    // Sets which readiness is watched for a registration: input (and hang-up) edges, output
    // readiness, both or neither (a hang-up or error is reported all the same). Input is off
    // while a thread waits on the device itself, which would otherwise wake this thread for the
    // same bytes; output is off unless a write waits for room or a drain for EV_TXEMPTY.
    // The change re-arms every watched edge of the descriptor: one already readable (or
    // writable) reports so again, in the returned round or the one after it at the latest; later
    // rounds report only new changes. Rounds count the thread's collections. Returns 0 or a Win32
    // code (ERROR_OPERATION_ABORTED when the registration went with a shutdown).
    DWORD Watch(uint64_t id, int fd, bool input, bool output, uint64_t& round);

    // What Watch would ask of epoll, for a caller that makes the change itself (a reader's ring
    // submits it with its wait): the service's epoll descriptor and the interest to set for fd.
    // The caller makes the change under the same device lock it would hold for Watch, or knows
    // it lands before any change made under it afterwards, and then takes Round for the re-armed
    // edge. Returns 0 or ERROR_OPERATION_ABORTED (the registration went with a shutdown).
    DWORD Interest(uint64_t id, bool input, bool output, int& epollFd,
                   struct epoll_event& interest);
    // The round of Watch for a change made outside it: taken once the change is done.
    uint64_t Round();

    // Lets go of fd's watch for a moment, the registration (its id, its deadline) kept: a change
    // of a terminal's settings wakes every waiter of the tty, the service thread included, for
    // nothing. Retake watches fd again as Watch would set it; the add reports what is ready at
    // that moment (input queued, a hang-up), so what came in between is reported once, in the
    // returned round or the one after it, as after Watch. Both under the client's lock, with no
    // other change of fd's watch in flight. Return 0 or a Win32 code; a failed Retake leaves fd
    // unwatched, for the caller to unregister.
    DWORD Release(uint64_t id, int fd);
    DWORD Retake(uint64_t id, int fd, bool input, bool output, uint64_t& round);

    // Stops watching; afterwards no call for this id starts (one already running may finish).
    void Unregister(uint64_t id, int fd);

    // Sets (or, with kNoDeadline, clears) the deadline of a registration.
    void SetDeadline(uint64_t id, int64_t deadlineNs);

    // Changes whenever the service is shut down: a registration made under an older generation
    // is gone and must be made again.
    uint64_t Generation();

    // Ends the thread and forgets every registration; safe with none. Not from the service thread.
    void Shutdown();

    // At unload: frees the service if it is stopped (false, and nothing freed, while it runs);
    // a later use makes a new one.
    static bool ReleaseStopped();

    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

  private:
    friend class FirstUseGlobal<IoService>;  // frees it at unload
    IoService();
    ~IoService();
    // Watch and Retake: the epoll change op (modify, add) of fd's watch, under the service lock.
    DWORD SetWatch(int op, uint64_t id, int fd, bool input, bool output, uint64_t& round);
    struct State;
    State* state_ = nullptr;
};

// Joins the service thread if one runs (module unload); the next request starts it again.
void ShutdownIoService();

}  // namespace orvane::posix
