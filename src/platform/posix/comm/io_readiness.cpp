// The device's side of the I/O service: its registration, what it asks the service to watch and
// when to wake it, and what a pass does when the descriptor is ready or a deadline passes. The
// same pass serves a thread that waits for the pending comm-event wait by polling the device
// itself (WaitHere), while the service leaves the input to it.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"
#include "platform/posix/errors.h"
#include "platform/posix/stage_probe.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {

DWORD CommDevice::EnsureRegistered() {
    IoService& service = IoService::Instance();
    const uint64_t generation = service.Generation();
    if (ioId_ != 0 && ioGeneration_ == generation)
        return 0;
    uint64_t id = 0;
    if (DWORD code = service.Register(fd_, weak_from_this(), id))
        return code;
    ioId_ = id;
    ioGeneration_ = generation;
    armedDeadline_ = kNoDeadline;
    outWatched_ = false;  // a new registration watches input only
    inWatched_ = true;
    input_.WatchRenewed();
    return 0;
}

// Output readiness is watched only while a write waits for room or a drain for EV_TXEMPTY: a
// writable tty reports EPOLLOUT whenever its far end takes output, and each report is a wake of
// the I/O thread and a pass over this device for nothing. Input is not watched while a thread
// polls the device itself: both would wake for every arrival and meet on this device's lock.
void CommDevice::UpdateWatch() {
    const bool wantOut = !writes_.Empty() || txWatch_;
    // After a poller completed the wait, input stays unwatched until a wait or a read pends
    // again: the poller then returns without a watch change on its way, and bytes that come
    // meanwhile are found by the next wait, which reads the queue ahead.
    if (watcher_ == InputWatcher::kIdle && (wait_ || !reads_.Empty()))
        watcher_ = InputWatcher::kService;
    const bool wantIn = watcher_ == InputWatcher::kService;
    if ((wantOut == outWatched_ && wantIn == inWatched_ && !watchStale_) || ioId_ == 0)
        return;
    uint64_t round = 0;
    if (DWORD code = IoService::Instance().Watch(ioId_, fd_, wantIn, wantOut, round)) {
        if (wantOut && !outWatched_) {
            // Nothing would tell the writes of room: they fail rather than wait for ever. A
            // drain watch still has its recheck deadline.
            while (Request* write = writes_.Pop())
                Finish(write, code);
        }
        return;
    }
    outWatched_ = wantOut;
    inWatched_ = wantIn;
    watchStale_ = false;
    if (claimUnsettled_) {
        // A reader's claim submitted from its ring may land after this change and undo it: the
        // reader makes it again once the claim landed, knocked so that it does so at once.
        watchStale_ = true;
        const std::uint64_t one = 1;
        (void)!::write(readerWake_, &one, sizeof one);
    }
    // The change re-armed the input edge too: a report of bytes already reported may follow.
    input_.EdgeRearmed(round);
}

// Only while no other change of the watch is in flight (a claim the reader's ring submitted
// lands whenever the kernel makes it) and epoll is known to hold what the flags say.
bool CommDevice::ReleaseWatch() {
    IoService& service = IoService::Instance();
    if (ioId_ == 0 || hungUp_ || claimUnsettled_ || watchStale_ ||
        ioGeneration_ != service.Generation()) {
        return false;
    }
    return service.Release(ioId_, fd_) == 0;
}

DWORD CommDevice::RetakeWatch() {
    uint64_t round = 0;
    const DWORD code = IoService::Instance().Retake(ioId_, fd_, inWatched_, outWatched_, round);
    if (code == 0) {
        input_.EdgeRearmed(round);  // bytes that came meanwhile are reported by the add
        return 0;
    }
    // Gone with a shutdown of the service meanwhile: the next request registers again, as after
    // any shutdown.
    if (code == ERROR_OPERATION_ABORTED)
        return 0;
    // Nothing would tell the requests of their bytes, room or events: they end with the code,
    // and the next request registers the device again (failing as clearly if it cannot).
    DropRegistration();
    FinishAllRequests(code);
    return code;
}

void CommDevice::UpdateDeadline() {
    if (ioId_ == 0)
        return;
    UpdateWatch();
    int64_t earliest = txRecheck_;
    for (Request* r = reads_.head; r; r = r->next) {
        earliest = std::min({earliest, r->deadline, r->intervalDeadline});
    }
    for (Request* r = writes_.head; r; r = r->next)
        earliest = std::min(earliest, r->deadline);
    if (earliest == armedDeadline_)
        return;
    armedDeadline_ = earliest;
    IoService::Instance().SetDeadline(ioId_, earliest);
}

void CommDevice::OnIoReady(uint32_t events, uint64_t round) {
    Guard guard(*this);
    if (closed_ || hungUp_)
        return;
    // A report collected before a reader claimed the input: the reader's own poll sees the
    // same bytes, and it drains them.
    if (watcher_ == InputWatcher::kReader)
        events &= ~static_cast<uint32_t>(EPOLLIN);
    HandleReady(events, false, round);
}

// Readiness seen by the I/O thread (edge-triggered, in its given round) or by a thread polling
// the device itself (a level report: readable means bytes are queued now).
void CommDevice::HandleReady(uint32_t events, bool levelReport, uint64_t round) {
    // A hung-up tty also polls readable: only bytes actually found then are an arrival.
    bool arrival = false;
    if ((events & EPOLLIN) && !(events & (EPOLLHUP | EPOLLERR)) &&
        input_.OnInputReport(levelReport, round)) {
        ORVANE_STAGE(kInputSeen);
        Latch(EV_RXCHAR);
        arrival = true;
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) || input_.Buffered() > 0) {
        ServiceReads();
        // A port that listens for input events has reported bytes read ahead even while no wait
        // is pending (its listener is busy with the last ones): its next read takes them from
        // memory, events inside them are seen as they come, and an emptied queue needs no count
        // of what in it was reported.
        if (reads_.Empty() && (mask_ & kInputEvents) && (arrival || wait_))
            input_.Fill();
    }
    if (arrival && !hungUp_)
        input_.CountReported();
    if (!hungUp_ && (events & (EPOLLHUP | EPOLLERR))) {
        input_.Fill();  // keeps what the far end sent before it went, and finds the error
        if (!hungUp_ && (events & EPOLLHUP))
            HangUp(Win32ErrorFromErrno(EIO));
    }
    if (events & EPOLLOUT) {
        ServiceWrites();
        CheckTxEmpty();
    }
    CheckWait();
    UpdateDeadline();
}

void CommDevice::WaitHere(const OVERLAPPED* record, int knock, const timespec* deadline) {
    Guard guard(*this);
    bool polled = false;
    for (;;) {
        // Only the pending wait of this record is served here, by one thread at a time, and only
        // while the kernel's queue holds no bytes already reported: a level poll would not sleep.
        if (closed_ || hungUp_ || !wait_ || wait_->overlapped != record ||
            watcher_ == InputWatcher::kListener || watcher_ == InputWatcher::kReader ||
            input_.HoldsReported()) {
            break;
        }
        int timeoutMs = -1;
        if (deadline) {
            const int64_t end =
                static_cast<int64_t>(deadline->tv_sec) * 1000000000 + deadline->tv_nsec;
            const int64_t left = end - MonotonicNowNs();
            if (left <= 0)
                break;
            // Rounded up, so the poll never ends before the deadline and spins.
            timeoutMs = static_cast<int>(
                std::min<int64_t>((left + kMillisecond - 1) / kMillisecond, INT32_MAX));
        }
        watcher_ = InputWatcher::kListener;
        listenerKnock_ = knock;
        polled = true;
        UpdateWatch();
        pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {knock, POLLIN, 0}};
        guard.Unlock();
        const int n = Sys().poll(fds, 2, timeoutMs);
        const int error = errno;
        guard.Lock();
        listenerKnock_ = -1;
        if (listenerKnocked_) {
            // A reader claimed the input meanwhile and knocked: the knock is its, not the
            // event's, so it is drained here (the eventfd is the event's, read with the plain
            // call as the event reads it).
            listenerKnocked_ = false;
            std::uint64_t drained = 0;
            (void)!::read(knock, &drained, sizeof drained);
        }
        if (watcher_ == InputWatcher::kReader)
            break;  // the input is the reader's now; its bytes are its to drain
        watcher_ = InputWatcher::kIdle;  // until the wait or a read pends again
        if (n > 0 && fds[0].revents != 0 && !closed_ && !hungUp_) {
            uint32_t events = 0;
            if (fds[0].revents & POLLIN)
                events |= EPOLLIN;
            if (fds[0].revents & POLLRDHUP)
                events |= EPOLLRDHUP;
            if (fds[0].revents & POLLHUP)
                events |= EPOLLHUP;
            if (fds[0].revents & (POLLERR | POLLNVAL))
                events |= EPOLLERR;
            HandleReady(events, true, 0);
        }
        // A failed poll goes back to the service, and so does an error condition that did not end
        // the wait: a level report of it would only return at once again. A knock is the event's
        // own news.
        if ((n < 0 && error != EINTR) || (n > 0 && fds[1].revents != 0) ||
            (n > 0 && (fds[0].revents & (POLLERR | POLLNVAL)) != 0)) {
            break;
        }
    }
    if (polled)
        UpdateWatch();  // input is watched again if the wait (or a read) still pends
}

void CommDevice::OnIoTimer() {
    Guard guard(*this);
    armedDeadline_ = kNoDeadline;  // the service cleared it when it fired
    if (closed_)
        return;
    const int64_t now = MonotonicNowNs();
    for (Request* r = reads_.head; r;) {
        Request* next = r->next;
        if (now >= r->deadline || now >= r->intervalDeadline) {
            reads_.Remove(r);
            Finish(r, 0);  // a time-out completes a read with what it has
        }
        r = next;
    }
    for (Request* r = writes_.head; r;) {
        Request* next = r->next;
        if (now >= r->deadline) {
            writes_.Remove(r);
            Finish(r, 0);
        }
        r = next;
    }
    if (now >= txRecheck_)
        CheckTxEmpty();
    CheckWait();
    UpdateDeadline();
}

}  // namespace orvane::posix
