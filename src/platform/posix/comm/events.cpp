// Event latching of a comm device: the mask, the events latched since the last completed wait,
// the error flags ClearCommError reads and clears, and EV_TXEMPTY when the output queue drained.
#include <sys/ioctl.h>
#include <termios.h>
#include <cstring>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"
#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {

namespace {

constexpr DWORD kKnownEvents = 0x1FFF;  // EV_RXCHAR .. EV_EVENT2

}  // namespace

// Events are remembered only while the mask selects them, as a COM port does.
void CommDevice::Latch(DWORD events) {
    latched_ |= events & mask_;
}

void CommDevice::Note(const DecodeResult& decoded) {
    errors_ |= decoded.errors;
    Latch(decoded.events);
}

void CommDevice::CheckWait() {
    if (!wait_)
        return;
    input_.ReportUnreported();
    const DWORD occurred = latched_ & mask_;
    if (!occurred)
        return;
    latched_ = 0;
    Request* wait = wait_;
    wait_ = nullptr;
    wait->events = occurred;
    Finish(wait, 0);
}

void CommDevice::WatchTxEmpty() {
    if (!(mask_ & EV_TXEMPTY))
        return;
    txWatch_ = true;
    CheckTxEmpty();
}

void CommDevice::CheckTxEmpty() {
    if (!txWatch_ || hungUp_)
        return;
    int queued = 0;
    if (Sys().ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) {
        txWatch_ = false;
        txRecheck_ = kNoDeadline;
        Latch(EV_TXEMPTY);
        return;
    }
    // Drivers wake writers well before the queue is empty: look again when it should be.
    const uint64_t ms = static_cast<uint64_t>(queued) * 10 * 1000 / baudRate_ + 1;
    txRecheck_ = AddMs(MonotonicNowNs(), ms);
}

BOOL CommDevice::GetMask(DWORD* mask) {
    if (!mask)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    *mask = mask_;
    return TRUE;
}

BOOL CommDevice::SetMask(DWORD mask) {
    if (mask & ~kKnownEvents)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    mask_ = mask;
    latched_ &= mask;
    if (wait_) {
        Request* wait = wait_;
        wait_ = nullptr;
        wait->events = 0;
        Finish(wait, 0);  // a mask change ends the pending wait with no events
    }
    return TRUE;
}

BOOL CommDevice::ClearError(DWORD* errors, COMSTAT* status) {
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    if (icountSupported_ && !hungUp_) {
        InterruptCounts counts{};
        if (Sys().ioctl(fd_, TIOCGICOUNT, &counts) == 0) {
            if (counts.overrun != overruns_) {
                errors_ |= CE_OVERRUN;
                Latch(EV_ERR);
            }
            if (counts.bufOverrun != bufferOverruns_)
                errors_ |= CE_RXOVER;
            overruns_ = counts.overrun;
            bufferOverruns_ = counts.bufOverrun;
        }
    }
    if (errors)
        *errors = errors_;
    errors_ = 0;
    if (status) {
        std::memset(status, 0, sizeof *status);
        int queued = 0;
        if (hungUp_ || Sys().ioctl(fd_, FIONREAD, &queued) != 0)
            queued = 0;
        status->cbInQue = static_cast<DWORD>(queued) + static_cast<DWORD>(input_.Buffered());
        int outgoing = 0;
        if (hungUp_ || Sys().ioctl(fd_, TIOCOUTQ, &outgoing) != 0)
            outgoing = 0;
        status->cbOutQue = static_cast<DWORD>(outgoing);
    }
    CheckWait();
    return TRUE;
}

}  // namespace orvane::posix
