// The reader's wait of a comm device: a host thread waiting for its port's read event sleeps in
// the device's ready ring on the event's word and the device's input together. Input is claimed
// from the listener first (watcher_ kReader: the service's epoll and a polling listener let go
// of it), so only the reader wakes for the bytes; it reads them ahead, drains them through the
// ordinary reads and gives input back (EndReaderWait). Whatever ends the wait otherwise (the
// event set, the close, a hang-up, a ring the kernel stops serving) hands input back before the
// reader returns.
//
// Where the kernel changes epoll from a ring, the changes of the service's watch ride the ring's
// own submits: the claim goes with the submit that arms the wait, the give-back with the cancel
// of the reader's futex wait, so a reply costs the reader one sleep, its read and one submit.
// A claim the ring submitted lands in epoll after the lock is dropped: a change another thread
// makes before it lands could be undone by it, so such a change marks the watch stale and knocks
// the reader, who makes it again once the claim's completion says it landed. A give-back is
// submitted and completed under the lock, as the plain call is.
//
// The bytes a reader reads for itself are no arrival for the comm-event wait (the reader drains
// them and sets the read event as the listener's drain would); events inside them are.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"
#include "platform/posix/event.h"
#include "platform/posix/stage_probe.h"
#include "platform/posix/syscalls.h"
#include "platform/reader_wait.h"

namespace orvane::posix {

namespace {

constexpr std::uint64_t kTagFutex = 1;     // the futex wait on the read event's word
constexpr std::uint64_t kTagInput = 2;     // the poll of the device's input
constexpr std::uint64_t kTagWake = 3;      // the poll of readerWake_ (the close's knock)
constexpr std::uint64_t kTagClaim = 4;     // the epoll change that claims the input
constexpr std::uint64_t kTagGiveBack = 5;  // the epoll change that gives it back
constexpr unsigned kInputPoll = POLLIN | POLLRDHUP;

// A futex wait ends with 0 (woken), -EAGAIN (the word had moved) or -ECANCELED; anything else
// says the kernel does not serve it.
bool FutexEndedNormally(int result) {
    return result == 0 || result == -EAGAIN || result == -ECANCELED;
}

// An epoll change that failed because the registration went (a close, a hang-up, a shutdown of
// the service) says nothing of the kernel; any other failure is a refusal of the change.
bool RegistrationGone(int result) {
    return result == -ENOENT || result == -EBADF;
}

}  // namespace

// What one pass over the ring's completions found; the flags of the armed requests are
// cleared as their completions come.
struct CommDevice::ReaderReaped {
    bool inputArmed = false;
    int revents = 0;
    bool failed = false;   // a request the kernel refused (the ring stops serving)
    bool woken = false;    // the knock: a close, or a change of the watch to make again
    bool claimed = false;  // the claim's completion came, with claimResult
    int claimResult = 0;
    bool givenBack = false;  // the give-back's completion came, with giveBackResult
    int giveBackResult = 0;
};

void CommDevice::ReapReader(ReaderReaped& reaped) {
    ReadyRing& ring = *ring_;
    std::uint64_t tag = 0;
    int result = 0;
    while (ring.Reap(tag, result)) {
        if (tag == kTagInput) {
            reaped.inputArmed = false;
            reaped.revents = result;
            reaped.failed = reaped.failed || result < 0;
        } else if (tag == kTagFutex) {
            readerFutexArmed_ = false;
            reaped.failed = reaped.failed || !FutexEndedNormally(result);
        } else if (tag == kTagWake) {
            readerWakeArmed_ = false;
            reaped.woken = true;
            std::uint64_t drained = 0;
            (void)!::read(readerWake_, &drained, sizeof drained);
        } else if (tag == kTagClaim) {
            reaped.claimed = true;
            reaped.claimResult = result;
        } else if (tag == kTagGiveBack) {
            reaped.givenBack = true;
            reaped.giveBackResult = result;
        }
    }
}

// Input is claimed only while nobody else is to drain it: no read pending (it has the first
// claim), nothing read ahead or reported to the wait (the listener is on its way to those), and
// a mask that has the listener drain arrivals at all.
bool CommDevice::CanClaimInput() const {
    return !closed_ && !hungUp_ && overlapped_ && !ringRefused_ && ioId_ != 0 &&
           (mask_ & EV_RXCHAR) != 0 && reads_.Empty() && watcher_ != InputWatcher::kReader &&
           input_.Buffered() == 0 && !input_.HoldsReported() && (latched_ & EV_RXCHAR) == 0 &&
           (bulkUntil_ == 0 || MonotonicNowNs() >= bulkUntil_);
}

// Queues the claim's epoll change in the ring, to go with the submit that arms the wait, when
// the change is only the input's (an output change goes the plain way, at once). No edge is
// re-armed for input by a change that stops watching it.
bool CommDevice::ClaimThroughRing(int& epollFd, epoll_event& interest) {
    const bool wantOut = !writes_.Empty() || txWatch_;
    if (ringWatchRefused_ || !ring_->ChangesEpoll() || ioId_ == 0 || !inWatched_ ||
        wantOut != outWatched_ || watchStale_) {
        return false;
    }
    if (IoService::Instance().Interest(ioId_, false, wantOut, epollFd, interest) != 0)
        return false;
    ring_->ChangeEpoll(kTagClaim, epollFd, EPOLL_CTL_MOD, fd_, &interest);
    claimUnsettled_ = true;
    inWatched_ = false;
    return true;
}

// The claim landed (or was refused): a change made meanwhile is made again after it, and a
// refused claim is made with the plain call. Under mu_.
void CommDevice::SettleClaim(int result) {
    claimUnsettled_ = false;
    if (result < 0) {
        inWatched_ = true;   // epoll kept what it had
        watchStale_ = true;  // whatever else was asked meanwhile is made again too
        if (!RegistrationGone(result))
            ringWatchRefused_ = true;
    }
    if (watchStale_)
        UpdateWatch();
}

// Back to nobody, then to the service as soon as a wait or a read pends (UpdateWatch), which is
// at once while the listener's wait is pending: arrivals from now on are the listener's.
void CommDevice::ReleaseInputClaim() {
    if (watcher_ != InputWatcher::kReader)
        return;
    watcher_ = InputWatcher::kIdle;
    UpdateWatch();
}

// The end of a wake by input, under mu_, while the ring's futex wait is still armed: one submit
// cancels it and gives input back (where the ring can change epoll), and both are completed
// before mu_ is released, so no change made under mu_ afterwards can be overtaken and no wait
// of this thread outlives the event it waited on. A ring the kernel stops serving is given up.
void CommDevice::GiveInputBack() {
    ReadyRing& ring = *ring_;
    ring.Cancel(kTagFutex);
    if (watcher_ == InputWatcher::kReader)
        watcher_ = InputWatcher::kIdle;
    if (watcher_ == InputWatcher::kIdle && (wait_ || !reads_.Empty()))
        watcher_ = InputWatcher::kService;
    const bool wantIn = watcher_ == InputWatcher::kService;
    const bool wantOut = !writes_.Empty() || txWatch_;
    epoll_event interest{};
    int epollFd = -1;
    bool giveBackArmed =
        !ringWatchRefused_ && ring.ChangesEpoll() && ioId_ != 0 && !watchStale_ &&
        wantOut == outWatched_ && wantIn != inWatched_ &&
        IoService::Instance().Interest(ioId_, wantIn, wantOut, epollFd, interest) == 0;
    if (giveBackArmed)
        ring.ChangeEpoll(kTagGiveBack, epollFd, EPOLL_CTL_MOD, fd_, &interest);
    const bool byRing = giveBackArmed;
    bool changed = false;
    ReaderReaped reaped;
    unsigned waitFor = 0;
    for (;;) {
        if (ring.Enter(waitFor) != 0) {
            ring_.reset();  // closing it ends its requests
            ringRefused_ = true;
            readerFutexArmed_ = readerWakeArmed_ = false;
            if (byRing && giveBackArmed)
                watchStale_ = true;  // not known whether it landed: made again below
            break;
        }
        ReapReader(reaped);
        if (reaped.givenBack) {
            giveBackArmed = false;
            reaped.givenBack = false;
            changed = reaped.giveBackResult >= 0;
            if (!changed && !RegistrationGone(reaped.giveBackResult))
                ringWatchRefused_ = true;
        }
        if (!readerFutexArmed_ && !giveBackArmed)
            break;
        waitFor = 1;  // completions still to come: a change a kernel worker makes, or a wake
    }
    if (changed) {
        inWatched_ = wantIn;
        input_.EdgeRearmed(IoService::Instance().Round());
    } else {
        UpdateWatch();
    }
}

// Ends whatever the reader still has armed in the ring but the close's knock: a completion
// there already is reaped; the rest is cancelled and waited for (a cancel completes at once).
// A claim still on its way is waited for too, and settled. A ring that stops serving is given
// up (closing it ends its requests); readers wait the old way from then on. Runs on the
// reader's thread, without mu_ (the ring is the reader's alone).
void CommDevice::RetireReaderRequests(bool& inputArmed) {
    ReadyRing& ring = *ring_;
    bool cancelled = false;
    for (;;) {
        ReaderReaped reaped;
        reaped.inputArmed = inputArmed;
        ReapReader(reaped);
        inputArmed = reaped.inputArmed;
        if (reaped.claimed) {
            Guard guard(*this);
            SettleClaim(reaped.claimResult);
        }
        if (!readerFutexArmed_ && !inputArmed && !claimUnsettled_)
            return;
        if (!cancelled) {
            if (readerFutexArmed_)
                ring.Cancel(kTagFutex);
            if (inputArmed)
                ring.Cancel(kTagInput);
            cancelled = true;
        }
        if (ring.Enter(1) != 0) {
            Guard guard(*this);
            ring_.reset();
            ringRefused_ = true;
            readerFutexArmed_ = inputArmed = readerWakeArmed_ = false;
            if (claimUnsettled_) {
                claimUnsettled_ = false;
                watchStale_ = true;  // made again with the plain call when input goes back
            }
            return;
        }
    }
}

CommDevice::ReaderWake CommDevice::WaitInputOrEvent(Event& event) {
    std::uint32_t seen = 0;
    if (!event.BeginOutsideWait(seen))
        return ReaderWake::kEventSet;
    int fd = -1;
    epoll_event claim{};  // read by the kernel in the first submit below
    int epollFd = -1;
    bool claimed = false;
    {
        Guard guard(*this);
        if (!CanClaimInput()) {
            event.EndOutsideWait();
            return ReaderWake::kUnavailable;
        }
        if (!ring_) {
            readerWake_ = Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (readerWake_ >= 0)
                ring_ = ReadyRing::Create();
            if (!ring_) {
                ringRefused_ = true;
                event.EndOutsideWait();
                return ReaderWake::kUnavailable;
            }
        }
        if (watcher_ == InputWatcher::kListener && listenerKnock_ >= 0 && !listenerKnocked_) {
            // The listener polls the device itself: knocked out of its poll, it leaves the
            // input to the reader and sleeps on its event while the service takes its wait.
            const std::uint64_t one = 1;
            listenerKnocked_ = ::write(listenerKnock_, &one, sizeof one) == sizeof one;
        }
        watcher_ = InputWatcher::kReader;
        readerPolls_ = true;
        claimed = ClaimThroughRing(epollFd, claim);
        if (!claimed)
            UpdateWatch();
        fd = fd_;
    }
    auto endPolling = [this] {
        Guard guard(*this);
        readerPolls_ = false;
        finished_.notify_all();  // a close waits for the ring to let go of the descriptor
    };

    ReadyRing& ring = *ring_;
    if (!readerWakeArmed_) {
        ring.ArmPoll(kTagWake, readerWake_, POLLIN);
        readerWakeArmed_ = true;
    }
    ring.ArmFutex(kTagFutex, event.Word(), seen);
    readerFutexArmed_ = true;
    ring.ArmPoll(kTagInput, fd, kInputPoll);
    // The claim's completion comes at once as a rule: the first sleep lasts until one more.
    unsigned waitFor = claimed ? 2 : 1;
    ReaderReaped reaped;
    reaped.inputArmed = true;
    bool released = false;
    bool closed = false;
    while (!reaped.failed && ((!released && !closed && reaped.inputArmed) || claimUnsettled_)) {
        if (ring.Enter(waitFor) != 0) {
            reaped.failed = true;
            break;
        }
        waitFor = 1;
        reaped.woken = false;
        reaped.claimed = false;
        ReapReader(reaped);
        if (reaped.claimed) {
            Guard guard(*this);
            SettleClaim(reaped.claimResult);
        }
        if (!readerFutexArmed_ && !reaped.failed) {
            released = released || event.Released(seen);
            if (!released) {
                // Woken by a wake that released nothing (the word moved and came back): sleep
                // on its value now; the signal count tells a real release apart.
                ring.ArmFutex(kTagFutex, event.Word(), event.Word()->load());
                readerFutexArmed_ = true;
            }
        }
        if (reaped.woken) {
            Guard guard(*this);
            closed = closed_;
        }
        if (!readerWakeArmed_ && !closed) {
            ring.ArmPoll(kTagWake, readerWake_, POLLIN);
            readerWakeArmed_ = true;
        }
    }
    bool inputArmed = reaped.inputArmed;
    const bool failed = reaped.failed;
    const int revents = reaped.revents;
    const bool input = !inputArmed && !failed;
    if (input) {
        ORVANE_STAGE(kInputSeen);
        ORVANE_STAGE(kReaderInput);
    }
    if (!input) {
        RetireReaderRequests(inputArmed);
        event.EndOutsideWait();
        endPolling();
        Guard guard(*this);
        if (failed && ring_) {
            // The kernel stopped serving the ring (a request it refused): readers of this
            // device wait the old way from now on. Nothing of it is armed any more.
            ringRefused_ = true;
        }
        ReleaseInputClaim();
        return failed ? ReaderWake::kUnavailable : ReaderWake::kEventSet;
    }
    endPolling();
    Guard guard(*this);
    if (closed_ || hungUp_)
        return ReaderWake::kInput;  // EndReaderWait gives everything back
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // The line went (or the descriptor failed): the ordinary pass finds out, keeps what the
        // far end sent before it went and fails the listener's wait; the claim ends with it.
        uint32_t events = 0;
        if (revents & POLLIN)
            events |= EPOLLIN;
        if (revents & POLLHUP)
            events |= EPOLLHUP;
        if (revents & (POLLERR | POLLNVAL))
            events |= EPOLLERR;
        ReleaseInputClaim();
        HandleReady(events, true, 0);
        return ReaderWake::kInput;
    }
    input_.Fill(true);
    if (input_.Buffered() >= kBulkBytes)
        bulkUntil_ = MonotonicNowNs() + kBulkQuietNs;
    CheckWait();  // events inside the input (a break, line errors) still reach the listener
    return ReaderWake::kInput;
}

void CommDevice::EndReaderWait(Event& event, bool signal) {
    if (ring_ && readerFutexArmed_ && event.IsManualReset()) {
        // Counted out before the signal, so that a Set that finds nobody else waiting makes no
        // system call (one that does wakes every waiter, this thread's futex wait too); that
        // wait is cancelled in the submit that gives input back.
        event.EndOutsideWait();
        if (signal)
            event.Set();
        Guard guard(*this);
        GiveInputBack();
        return;
    }
    // Set while this thread still counts as a waiter: the wake that tells the other readers
    // also ends this thread's own futex wait, so no cancel is needed for it.
    if (signal)
        event.Set();
    bool inputArmed = false;
    if (ring_)
        RetireReaderRequests(inputArmed);
    event.EndOutsideWait();
    Guard guard(*this);
    ReleaseInputClaim();
}

DWORD CommDevice::ReadAheadBytes() {
    Guard guard(*this);
    return closed_ ? 0 : static_cast<DWORD>(input_.Buffered());
}

}  // namespace orvane::posix

using orvane::posix::CommDevice;
using orvane::posix::Event;
using orvane::posix::LookupHandleAs;

ReaderWake WaitForEventOrInput(HANDLE device, HANDLE event) {
#ifdef ORVANE_NO_READER_WAIT
    static_cast<void>(device);
    static_cast<void>(event);
    return ReaderWake::kUnavailable;
#else
    const DWORD error = GetLastError();
    auto port = LookupHandleAs<CommDevice>(device);
    auto readEvent = LookupHandleAs<Event>(event);
    SetLastError(error);
    if (!port || !readEvent)
        return ReaderWake::kUnavailable;
    switch (port->WaitInputOrEvent(*readEvent)) {
        case CommDevice::ReaderWake::kEventSet:
            return ReaderWake::kEventSet;
        case CommDevice::ReaderWake::kInput:
            return ReaderWake::kInput;
        case CommDevice::ReaderWake::kUnavailable:
            break;
    }
    return ReaderWake::kUnavailable;
#endif
}

void EndReaderWait(HANDLE device, HANDLE event, bool signal) {
    auto port = LookupHandleAs<CommDevice>(device);
    auto readEvent = LookupHandleAs<Event>(event);
    if (port && readEvent)
        port->EndReaderWait(*readEvent, signal);
}

DWORD ReadAheadInputBytes(HANDLE device) {
    const DWORD error = GetLastError();
    auto port = LookupHandleAs<CommDevice>(device);
    SetLastError(error);
    return port ? port->ReadAheadBytes() : 0;
}
