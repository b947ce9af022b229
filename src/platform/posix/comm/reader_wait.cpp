// The reader's wait of a comm device: a host thread waiting for its port's read event sleeps in
// the device's ready ring on the event's word and the device's input together. Input is claimed
// from the listener first (watcher_ kReader: the service's epoll and a polling listener let go
// of it), so only the reader wakes for the bytes; it reads them ahead, drains them through the
// ordinary reads and gives input back (EndReaderWait). Whatever ends the wait otherwise (the
// event set, the close, a hang-up, a ring the kernel stops serving) hands input back before the
// reader returns.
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

constexpr std::uint64_t kTagFutex = 1;  // the futex wait on the read event's word
constexpr std::uint64_t kTagInput = 2;  // the poll of the device's input
constexpr std::uint64_t kTagWake = 3;   // the poll of readerWake_ (the close's knock)
constexpr unsigned kInputPoll = POLLIN | POLLRDHUP;

// A futex wait ends with 0 (woken), -EAGAIN (the word had moved) or -ECANCELED; anything else
// says the kernel does not serve it.
bool FutexEndedNormally(int result) {
    return result == 0 || result == -EAGAIN || result == -ECANCELED;
}

}  // namespace

// Input is claimed only while nobody else is to drain it: no read pending (it has the first
// claim), nothing read ahead or reported to the wait (the listener is on its way to those), and
// a mask that has the listener drain arrivals at all.
bool CommDevice::CanClaimInput() const {
    return !closed_ && !hungUp_ && overlapped_ && !ringRefused_ && ioId_ != 0 &&
           (mask_ & EV_RXCHAR) != 0 && reads_.Empty() && watcher_ != InputWatcher::kReader &&
           input_.Buffered() == 0 && !input_.HoldsReported() && (latched_ & EV_RXCHAR) == 0 &&
           (bulkUntil_ == 0 || MonotonicNowNs() >= bulkUntil_);
}

// Back to nobody, then to the service as soon as a wait or a read pends (UpdateWatch), which is
// at once while the listener's wait is pending: arrivals from now on are the listener's.
void CommDevice::ReleaseInputClaim() {
    if (watcher_ != InputWatcher::kReader)
        return;
    watcher_ = InputWatcher::kIdle;
    UpdateWatch();
}

// Ends whatever the reader still has armed in the ring but the close's knock: a completion
// there already is reaped; the rest is cancelled and waited for (a cancel completes at once).
// A ring that stops serving is given up (closing it ends its requests); readers wait the old
// way from then on. Runs on the reader's thread, without mu_ (the ring is the reader's alone).
void CommDevice::RetireReaderRequests(bool& inputArmed) {
    ReadyRing& ring = *ring_;
    bool cancelled = false;
    for (;;) {
        std::uint64_t tag = 0;
        int result = 0;
        while (ring.Reap(tag, result)) {
            if (tag == kTagFutex) {
                readerFutexArmed_ = false;
            } else if (tag == kTagInput) {
                inputArmed = false;
            } else if (tag == kTagWake) {
                readerWakeArmed_ = false;
                std::uint64_t drained = 0;
                (void)!::read(readerWake_, &drained, sizeof drained);
            }
        }
        if (!readerFutexArmed_ && !inputArmed)
            return;
        if (!cancelled) {
            if (readerFutexArmed_)
                ring.Cancel(kTagFutex);
            if (inputArmed)
                ring.Cancel(kTagInput);
            cancelled = true;
        }
        if (ring.Enter(true) != 0) {
            Guard guard(*this);
            ring_.reset();
            ringRefused_ = true;
            readerFutexArmed_ = inputArmed = readerWakeArmed_ = false;
            return;
        }
    }
}

CommDevice::ReaderWake CommDevice::WaitInputOrEvent(Event& event) {
    int fd = -1;
    {
        Guard guard(*this);
        if (!CanClaimInput())
            return ReaderWake::kUnavailable;
        if (!ring_) {
            readerWake_ = Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (readerWake_ >= 0)
                ring_ = ReadyRing::Create();
            if (!ring_) {
                ringRefused_ = true;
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
        UpdateWatch();
        fd = fd_;
    }
    auto endPolling = [this] {
        Guard guard(*this);
        readerPolls_ = false;
        finished_.notify_all();  // a close waits for the ring to let go of the descriptor
    };

    std::uint32_t seen = 0;
    if (!event.BeginOutsideWait(seen)) {
        endPolling();
        Guard guard(*this);
        ReleaseInputClaim();
        return ReaderWake::kEventSet;
    }
    ReadyRing& ring = *ring_;
    if (!readerWakeArmed_) {
        ring.ArmPoll(kTagWake, readerWake_, POLLIN);
        readerWakeArmed_ = true;
    }
    ring.ArmFutex(kTagFutex, event.Word(), seen);
    readerFutexArmed_ = true;
    ring.ArmPoll(kTagInput, fd, kInputPoll);
    bool inputArmed = true;
    int revents = 0;
    bool failed = false;
    bool released = false;
    bool closed = false;
    while (!failed && !released && !closed && inputArmed) {
        if (ring.Enter(true) != 0) {
            failed = true;
            break;
        }
        bool woken = false;
        std::uint64_t tag = 0;
        int result = 0;
        while (ring.Reap(tag, result)) {
            if (tag == kTagInput) {
                inputArmed = false;
                revents = result;
                failed = failed || result < 0;
            } else if (tag == kTagFutex) {
                readerFutexArmed_ = false;
                failed = failed || !FutexEndedNormally(result);
            } else if (tag == kTagWake) {
                readerWakeArmed_ = false;
                woken = true;
                std::uint64_t drained = 0;
                (void)!::read(readerWake_, &drained, sizeof drained);
            }
        }
        if (!readerFutexArmed_ && !failed) {
            released = event.Released(seen);
            if (!released) {
                // Woken by a wake that released nothing (the word moved and came back): sleep
                // on its value now; the signal count tells a real release apart.
                ring.ArmFutex(kTagFutex, event.Word(), event.Word()->load());
                readerFutexArmed_ = true;
            }
        }
        if (woken) {
            Guard guard(*this);
            closed = closed_;
        }
        if (!readerWakeArmed_ && !closed) {
            ring.ArmPoll(kTagWake, readerWake_, POLLIN);
            readerWakeArmed_ = true;
        }
    }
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
