// Opening and closing a comm device: the name rule, the claim against other opens and other
// programs, the raw settings, and at the close the hand-back of what the open found.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"
#include "platform/posix/device_name.h"
#include "platform/posix/errors.h"
#include "platform/posix/remote/remote_name.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"
#include "platform/posix/unique_fd.h"
#include "platform/test_points.h"

namespace orvane::posix {

namespace {

HANDLE FailOpen(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

// Claims the device for this open, or refuses it with nothing changed. Every open of this library
// takes the write lock; other serial programs take flock (picocom, pyserial's exclusive mode) or
// set TIOCEXCL, which only refuses opens without CAP_SYS_ADMIN, so an open that got through asks.
// Both locks go with the descriptor's last close, also when the holder dies; TIOCEXCL need not:
// leftExclusive says it is set although this open holds both locks (see TakeOverLeftExclusive).
DWORD ClaimExclusive(int fd, bool& leftExclusive) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (Sys().fcntl_lock(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;  // EAGAIN, or EACCES where a system says so: another open's
        return error == EAGAIN || error == EACCES ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                                  : Win32ErrorFromErrno(error);
    }
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) != 0)
        return Win32ErrorFromErrno(errno);  // EWOULDBLOCK: ERROR_ACCESS_DENIED
    int exclusive = 0;
    if (Sys().ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        const int error = errno;
        if (error != ENOTTY && error != EINVAL)  // a kernel too old to tell
            return Win32ErrorFromErrno(error);
        exclusive = 0;
    }
    leftExclusive = exclusive != 0;
    return 0;
}

// TIOCEXCL set while nobody holds the lock of an open of this library or flock: its holder ended
// without closing. Any tty but a pty forgets the mode with its last descriptor, so there a live
// process still has the device open and the mode is that process's; a pty keeps it for as long
// as its master is open. The mode is taken over only when all of these hold: the device is a
// pty; a record of a killed open of ours is there, valid for this very device, and nobody holds
// it; and no process but this open has the device open, so the mode protects nobody. Then the
// close puts back what the killed open found. Anything else is another program's exclusive
// mode, refused and left alone.
// Only a process with CAP_SYS_ADMIN gets this far (the kernel refuses everyone else's open of an
// exclusive tty), so the record looked for is this user's own and, for root, also that of the
// pty's owner (the user who opened its master): root's open is then the remedy for a user whose
// program was killed. A record is a file its user's processes can write: the worst a forged one
// can do is to have that user's pty, which nobody has open, handed back with the settings it
// names at this open's close.
std::unique_ptr<ExclusiveRecord> TakeOverLeftExclusive(int fd, bool pty, uid_t owner,
                                                       const DeviceIdentity& identity,
                                                       FoundState& found) {
    if (!pty)
        return nullptr;
    std::unique_ptr<ExclusiveRecord> record = ExclusiveRecord::Find(identity, geteuid(), found);
    if (!record && geteuid() == 0 && owner != 0)
        record = ExclusiveRecord::Find(identity, owner, found);
    if (!record || DeviceOpenElsewhere(static_cast<dev_t>(identity.device), fd))
        return nullptr;  // the found record stays as it was
    record->Adopt();
    return record;
}

// Output already queued leaves at the line settings it was written for, not at the ones put back:
// waits while the output queue shrinks, an estimated drain time at a time, and gives up when a
// wait saw no progress (flow control holds the line, or a driver that does not count) or after
// kPutBackDrainMs in all.
constexpr int64_t kPutBackDrainMs = 10000;

void DrainOutput(int fd, DWORD baudRate) {
    int queued = 0;
    if (Sys().ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
        return;
    const int64_t deadline = MonotonicNowNs() + kPutBackDrainMs * kMillisecond;
    const uint64_t rate = baudRate ? baudRate : 9600;
    for (;;) {
        const int64_t now = MonotonicNowNs();
        if (now >= deadline)
            return;
        const int64_t ms = std::min<int64_t>(
            static_cast<int64_t>(static_cast<uint64_t>(queued) * 10 * 1000 / rate + 1),
            (deadline - now) / kMillisecond + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        int left = 0;
        if (Sys().ioctl(fd, TIOCOUTQ, &left) != 0 || left <= 0 || left >= queued)
            return;
        queued = left;
    }
}

// Whether fd is the caller's own terminal, whatever name it was opened by (/dev/pts/N, a link to
// it): the controlling terminal of the caller's session, the one /dev/tty stands for. A terminal
// answers TIOCGSID only to a process whose controlling terminal it is; a pty master answers for
// its slave's session, hence the comparison with the caller's own.
bool IsCallersTerminal(int fd) {
    pid_t session = 0;
    if (Sys().ioctl(fd, TIOCGSID, &session) != 0)
        return false;
    return session > 0 && session == Sys().getsid(0);
}

bool LineDiffers(const Termios2& a, const Termios2& b) {
    return a.c_cflag != b.c_cflag || a.c_ispeed != b.c_ispeed || a.c_ospeed != b.c_ospeed;
}

}  // namespace

CommDevice::CommDevice(int fd, bool overlapped, bool markErrors)
    : fd_(fd), overlapped_(overlapped), markErrors_(markErrors), input_(fd, *this) {
    signals_.reserve(8);
}

CommDevice::~CommDevice() {
    ring_.reset();  // before its knock: closing the ring ends the poll of it
    if (readerWake_ >= 0)
        Sys().close(readerWake_);
    if (ioId_ != 0)
        IoService::Instance().Unregister(ioId_, fd_);
    if (fd_ >= 0) {
        PutBack(fd_, baudRate_);  // an open that failed after its claim, or never closed
        record_.reset();          // while the device is still held
        Sys().close(fd_);
    }
    if (remote_)
        remote_->Close();
}

void CommDevice::PutBack(int fd, DWORD baudRate) const {
    Termios2 now{};
    if (Sys().ioctl(fd, TermiosGetRequest(), &now) == 0 &&
        std::memcmp(&now, &found_, sizeof now) != 0) {
        if (LineDiffers(now, found_))
            DrainOutput(fd, baudRate);
        Termios2 back = found_;
        (void)Sys().ioctl(fd, TermiosSetRequest(), &back);
    }
    int lines = 0;
    if (linesFound_ && Sys().ioctl(fd, TIOCMGET, &lines) == 0) {
        for (int line : {TIOCM_DTR, TIOCM_RTS}) {
            if ((lines & line) != (foundLines_ & line))
                (void)Sys().ioctl(fd, (foundLines_ & line) ? TIOCMBIS : TIOCMBIC, &line);
        }
    }
    if (exclusiveSet_)
        (void)Sys().ioctl(fd, TIOCNXCL, nullptr);
}

HANDLE CommDevice::Open(const char* name, DWORD flags) {
    std::string path;
    // A remote name connects first; the device is then the pseudo-terminal the link bridges.
    std::shared_ptr<RemoteLink> link;
    RemoteName remote;
    DWORD nameCode = 0;
    if (ParseRemoteName(name, remote, nameCode)) {
        if (nameCode != 0)
            return FailOpen(nameCode);
        if (DWORD code = RemoteLink::Open(remote, link))
            return FailOpen(code);
        path = link->DevicePath();
    } else if (DWORD code = DevicePathFromName(name, path)) {
        return FailOpen(code);
    }
    struct stat status {};
    if (Sys().stat(path.c_str(), &status) != 0)
        return FailOpen(Win32ErrorFromErrno(errno, ErrnoContext::kOpenDevice));
    if (!S_ISCHR(status.st_mode))
        return FailOpen(ERROR_BAD_DEVICE);
    // /dev/tty (5, 0) stands for whatever terminal the caller runs in: never a serial line the
    // caller means, and opening it would take the caller's own terminal from it.
    if (major(status.st_rdev) == 5 && minor(status.st_rdev) == 0)
        return FailOpen(ERROR_BAD_DEVICE);
    // A pty slave (majors 136-143) has no line: nothing on it can be a break or a parity error,
    // and parity marking would only cost the kernel its raw fast path (a third of the throughput).
    const unsigned int deviceMajor = major(status.st_rdev);
    const bool markErrors = deviceMajor < 136 || deviceMajor > 143;

    const int fd = Sys().open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        // EBUSY (TIOCEXCL of another holder) reads as ERROR_ACCESS_DENIED: the port is in use;
        // EACCES (the device's mode) as ERROR_PRIVILEGE_NOT_HELD: the user may not use it.
        return FailOpen(Win32ErrorFromErrno(errno, ErrnoContext::kOpenDevice));
    }
    UniqueFd guard(fd);  // a half-done open leaks nothing
    if (IsCallersTerminal(fd))
        return FailOpen(ERROR_BAD_DEVICE);  // under its real name: as /dev/tty above

    Termios2 original{};
    if (Sys().ioctl(fd, TermiosGetRequest(), &original) != 0) {
        return FailOpen(Win32ErrorFromErrno(errno, ErrnoContext::kReadDeviceSettings));
    }
    bool leftExclusive = false;
    if (DWORD code = ClaimExclusive(fd, leftExclusive))
        return FailOpen(code);  // closing the descriptor drops what was claimed
    struct stat node {};
    if (Sys().fstat(fd, &node) != 0)
        return FailOpen(Win32ErrorFromErrno(errno));
    const DeviceIdentity identity{static_cast<uint64_t>(node.st_dev),
                                  static_cast<uint64_t>(node.st_rdev),
                                  static_cast<uint64_t>(node.st_ino)};
    const bool pty = major(node.st_rdev) >= 136 && major(node.st_rdev) <= 143;  // the one opened
    FoundState found;
    found.settings = original;
    found.linesFound = Sys().ioctl(fd, TIOCMGET, &found.lines) == 0;
    std::unique_ptr<ExclusiveRecord> record;
    if (leftExclusive) {
        record = TakeOverLeftExclusive(fd, pty, node.st_uid, identity, found);
        if (!record)
            return FailOpen(ERROR_ACCESS_DENIED);  // another program's: refused, untouched
    } else if (pty) {
        // Before anything is changed, so that a kill from here on leaves what was found. Only a
        // pty needs it: any other tty drops its exclusive mode with its last descriptor.
        record = ExclusiveRecord::Keep(identity, found);
    }

    // From here on the device owns the descriptor, and a failure puts everything back.
    std::shared_ptr<CommDevice> device(
        new CommDevice(guard.release(), flags & FILE_FLAG_OVERLAPPED, markErrors));
    device->found_ = found.settings;
    device->foundLines_ = found.lines;
    device->linesFound_ = found.linesFound;
    device->record_ = std::move(record);
    if (link) {
        link->Attach(device.get());
        device->remote_ = std::move(link);
    }
    // Keeps out the programs that take no lock, unless they run as root. Set before any setting
    // changes: a holder killed at any later step leaves a pty exclusive, which is what tells the
    // next open to look for the record and put back what it found.
    if (Sys().ioctl(fd, TIOCEXCL, nullptr) == 0)
        device->exclusiveSet_ = true;
    Termios2 raw = original;
    MakeRaw(raw, markErrors);
    if (Sys().ioctl(fd, TermiosSetRequest(), &raw) != 0)
        return FailOpen(Win32ErrorFromErrno(errno));
    ORVANE_PAUSE_POINT("open: line made raw");
    Termios2 taken{};
    if (Sys().ioctl(fd, TermiosGetRequest(), &taken) != 0) {
        return FailOpen(Win32ErrorFromErrno(errno));
    }
    int queued = 0;
    if (Sys().ioctl(fd, FIONREAD, &queued) != 0)
        queued = 0;

    DCB& dcb = device->kept_;
    dcb.DCBlength = sizeof(DCB);
    dcb.fBinary = 1;
    dcb.fParity = (taken.c_cflag & PARENB) ? 1 : 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    ReadDcb(taken, dcb);
    device->baudRate_ = dcb.BaudRate ? dcb.BaudRate : 9600;
    device->input_.Options().marked = markErrors;
    device->input_.Options().parityChecked = ParityChecked(taken);
    device->input_.Options().eventChar = 0;
    if (queued > 0)
        device->latched_ = EV_RXCHAR;  // bytes that came before the open are an arrival
    device->input_.StartWithQueued(static_cast<size_t>(queued > 0 ? queued : 0));
    InterruptCounts counts{};
    if (Sys().ioctl(fd, TIOCGICOUNT, &counts) == 0) {
        device->overruns_ = counts.overrun;
        device->bufferOverruns_ = counts.bufOverrun;
    } else {
        device->icountSupported_ = false;
    }
    {
        // Watched from the open on, so no arrival goes unseen; the service starts with the first.
        std::lock_guard<std::mutex> hold(device->mu_);
        if (DWORD code = device->EnsureRegistered())
            return FailOpen(code);  // the device puts back and closes its fd
    }
    return InsertHandle(std::move(device));  // null on failure: the device closes its fd
}

void CommDevice::OnHandleClosed() {
    Guard guard(*this);
    if (closed_)
        return;
    closed_ = true;
    if (readerPolls_) {
        // A reader's ring still polls the descriptor (and holds the open file, with its locks):
        // it is knocked out and let go first.
        const std::uint64_t one = 1;
        (void)!::write(readerWake_, &one, sizeof one);
        finished_.wait(guard.lock(), [this] { return !readerPolls_; });
    }
    FinishAllRequests(ERROR_OPERATION_ABORTED);
    if (ioId_ != 0)
        IoService::Instance().Unregister(ioId_, fd_);
    ioId_ = 0;
    const int fd = fd_;
    const DWORD baudRate = baudRate_;
    fd_ = -1;
    // Putting back may wait for queued output: not under mu_, which the I/O thread may want.
    // The aborted requests hear of it once the device is free for the next open.
    std::vector<HANDLE> signals;
    signals.swap(signals_);
    std::unique_ptr<ExclusiveRecord> record = std::move(record_);
    guard.Unlock();
    PutBack(fd, baudRate);
    record.reset();   // gone before the device is free for the next open
    Sys().close(fd);  // the last descriptor: the locks go with it
    if (remote_)
        remote_->Close();  // the connection goes after the terminal: nothing hangs up first
    for (HANDLE event : signals)
        SetEvent(event);
}

}  // namespace orvane::posix
