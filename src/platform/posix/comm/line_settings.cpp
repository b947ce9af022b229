// The line settings of a comm device: the DCB over termios (with the fields termios has no place
// for kept here), the time-outs, the modem lines.
#include <sys/ioctl.h>
#include <termios.h>
#include <cerrno>
#include <cstdint>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"
#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"

namespace orvane::posix {

BOOL CommDevice::Setup() {
    Guard guard(*this);
    return closed_ ? Fail(ERROR_INVALID_HANDLE) : TRUE;
}

BOOL CommDevice::GetState(DCB* dcb) {
    if (!dcb)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    Termios2 t{};
    if (Sys().ioctl(fd_, TermiosGetRequest(), &t) != 0)
        return FailFromErrno();
    DCB state = kept_;
    ReadDcb(t, state);
    if (remote_) {
        // The pseudo-terminal keeps 8 data bits and no parity whatever is set: the line is what
        // the server took.
        state.ByteSize = kept_.ByteSize;
        state.Parity = kept_.Parity;
        state.fParity = kept_.fParity;
    }
    state.DCBlength = sizeof(DCB);
    state.fBinary = 1;
    *dcb = state;
    return TRUE;
}

BOOL CommDevice::SetState(const DCB* dcb) {
    if (!dcb)
        return Fail(ERROR_INVALID_PARAMETER);
    // A remote port's settings count once the server took them; waited for without mu_, since
    // the server's news reaches the device under it meanwhile.
    if (remote_) {
        if (DWORD code = remote_->ApplyLine(*dcb))
            return Fail(code);
    }
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    Termios2 current{};
    if (Sys().ioctl(fd_, TermiosGetRequest(), &current) != 0)
        return FailFromErrno();
    Termios2 wanted = current;
    if (DWORD code = ApplyDcb(*dcb, wanted, markErrors_))
        return Fail(code);
    const uint64_t asked = dcb->BaudRate;
    Termios2 taken{};
    uint64_t rate = 0;
    const bool released = ReleaseWatch();
    DWORD failed = 0;
    if (Sys().ioctl(fd_, TermiosSetRequest(), &wanted) != 0) {
        failed = Win32ErrorFromErrno(errno);  // EINVAL, a setting the driver refuses
    } else if (Sys().ioctl(fd_, TermiosGetRequest(), &taken) != 0) {
        failed = Win32ErrorFromErrno(errno);
    } else {
        // A driver that cannot make the rate picks another: more than 5% off is a refusal.
        rate = BaudRateOf(taken);
        if ((rate > asked ? rate - asked : asked - rate) * 20 > asked) {
            (void)Sys().ioctl(fd_, TermiosSetRequest(), &current);
            failed = ERROR_INVALID_PARAMETER;
        }
    }
    // The settings stand (or were put back) whether or not the watch could be taken back: a
    // lost watch fails the call after they are recorded.
    const DWORD watchLost = released ? RetakeWatch() : 0;
    if (failed != 0)
        return Fail(failed);
    kept_ = *dcb;
    kept_.DCBlength = sizeof(DCB);
    kept_.fBinary = 1;
    baudRate_ = static_cast<DWORD>(rate ? rate : 9600);
    DecodeOptions& decoding = input_.Options();
    decoding.parityChecked = ParityChecked(taken);
    decoding.replaceErrors = dcb->fErrorChar != 0;
    decoding.errorChar = static_cast<uint8_t>(dcb->ErrorChar);
    decoding.eventChar = static_cast<uint8_t>(dcb->EvtChar);
    // DTR and RTS as asked; a device without modem lines (a pty: the open found none) has
    // nothing to set.
    if (!linesFound_)
        return watchLost != 0 ? Fail(watchLost) : TRUE;
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (dcb->fDtrControl != DTR_CONTROL_HANDSHAKE) {
        (void)Sys().ioctl(fd_, dcb->fDtrControl == DTR_CONTROL_ENABLE ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE || dcb->fRtsControl == RTS_CONTROL_DISABLE) {
        (void)Sys().ioctl(fd_, dcb->fRtsControl == RTS_CONTROL_ENABLE ? TIOCMBIS : TIOCMBIC, &rts);
    }
    return watchLost != 0 ? Fail(watchLost) : TRUE;
}

BOOL CommDevice::GetTimeouts(COMMTIMEOUTS* timeouts) {
    if (!timeouts)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    *timeouts = timeouts_;
    return TRUE;
}

BOOL CommDevice::SetTimeouts(const COMMTIMEOUTS* timeouts) {
    if (!timeouts)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    timeouts_ = *timeouts;  // applies to requests issued from now on
    return TRUE;
}

BOOL CommDevice::GetModemStatus(DWORD* status) {
    if (!status)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    if (remote_) {
        *status = remote_->ModemStatus();
        return TRUE;
    }
    int lines = 0;
    if (Sys().ioctl(fd_, TIOCMGET, &lines) != 0)
        return FailFromErrno();
    DWORD result = 0;
    if (lines & TIOCM_CTS)
        result |= MS_CTS_ON;
    if (lines & TIOCM_DSR)
        result |= MS_DSR_ON;
    if (lines & TIOCM_RNG)
        result |= MS_RING_ON;
    if (lines & TIOCM_CAR)
        result |= MS_RLSD_ON;
    *status = result;
    return TRUE;
}

}  // namespace orvane::posix
