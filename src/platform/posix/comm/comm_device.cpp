// The serial communications device; see comm_device.h for the properties it keeps.
//
// Every state change happens under the device's mutex. Events of OVERLAPPED records are set only
// after the mutex is released (the event and handle code has locks of its own, and closing a
// handle calls into the device). The I/O thread and the callers' threads run the same code.
#include "platform/posix/comm/comm_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "platform/posix/device_name.h"
#include "platform/posix/errors.h"
#include "platform/posix/stage_probe.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"

namespace orvane::posix {

namespace {

// Identity of the calling thread for CancelIo: the address of a thread-local object.
thread_local char t_threadMarker;
const void* CallingThread() {
    return &t_threadMarker;
}

// Events collected under a device's mutex are set after it is released. They are moved out to
// the releasing thread's stack, not to a thread_local vector: a thread_local with a destructor
// keeps the shared object loaded past dlclose and is destroyed before the exit-time detach runs.
constexpr size_t kInlineSignals = 16;

constexpr int64_t kMillisecond = 1000000;
// A wait for any of these reads the input ahead: that finds the events inside it, keeps what came
// before a hang-up (a pty's hang-up discards its queue), and stops repeated wake-ups of the same
// bytes from counting as new arrivals.
constexpr DWORD kInputEvents = EV_RXCHAR | EV_RXFLAG | EV_BREAK | EV_ERR;
constexpr DWORD kKnownEvents = 0x1FFF;  // EV_RXCHAR .. EV_EVENT2

// The kernel's serial interrupt counters (TIOCGICOUNT), from their documented layout.
struct InterruptCounts {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int bufOverrun;
    int reserved[9];
};

void StoreStatus(OVERLAPPED* overlapped, DWORD code, DWORD bytes) {
    __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(code), __ATOMIC_RELEASE);
}

ULONG_PTR LoadStatus(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

int64_t AddMs(int64_t now, uint64_t ms) {
    const uint64_t limit = static_cast<uint64_t>(kNoDeadline - now) / kMillisecond;
    return ms >= limit ? kNoDeadline - 1 : now + static_cast<int64_t>(ms) * kMillisecond;
}

// Closes a descriptor unless released: a half-done open leaks nothing.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0)
            Sys().close(fd_);
    }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

HANDLE FailOpen(DWORD code) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

struct CommDevice::Request {
    enum class Kind : uint8_t { kRead, kWrite, kWait };
    Kind kind = Kind::kRead;
    OVERLAPPED* overlapped = nullptr;  // null: a synchronous caller waits for `finished`
    HANDLE event = nullptr;            // the record's event, taken when the request started
    uint8_t* buffer = nullptr;
    DWORD size = 0;
    DWORD done = 0;
    DWORD* eventsOut = nullptr;
    const void* thread = nullptr;
    int64_t deadline = kNoDeadline;          // total time-out
    int64_t interval = 0;                    // interval time-out, 0 for none
    int64_t intervalDeadline = kNoDeadline;  // since the latest byte
    bool anyByte = false;                    // complete as soon as one byte is there
    bool finished = false;
    DWORD result = 0;
    DWORD events = 0;
    Request* next = nullptr;
};

void CommDevice::Queue::Push(Request* request) {
    request->next = nullptr;
    if (tail) {
        tail->next = request;
    } else {
        head = request;
    }
    tail = request;
}

CommDevice::Request* CommDevice::Queue::Pop() {
    Request* request = head;
    if (request) {
        head = request->next;
        if (!head)
            tail = nullptr;
        request->next = nullptr;
    }
    return request;
}

bool CommDevice::Queue::Remove(Request* request) {
    Request* previous = nullptr;
    for (Request* r = head; r; previous = r, r = r->next) {
        if (r != request)
            continue;
        (previous ? previous->next : head) = r->next;
        if (tail == r)
            tail = previous;
        r->next = nullptr;
        return true;
    }
    return false;
}

// Holds the device's mutex; on release, sets the events that completions queued meanwhile.
class CommDevice::Guard {
  public:
    explicit Guard(CommDevice& device) : device_(device), lock_(device.mu_) {}
    ~Guard() { Unlock(); }
    void Unlock() {
        if (!lock_.owns_lock())
            return;
        HANDLE inlineSignals[kInlineSignals];
        size_t count = 0;
        std::vector<HANDLE> spilled;
        if (device_.signals_.size() <= kInlineSignals) {
            for (HANDLE event : device_.signals_)
                inlineSignals[count++] = event;
            device_.signals_.clear();  // keeps its capacity: no allocation per release
        } else {
            spilled.swap(device_.signals_);
        }
        lock_.unlock();
        for (size_t i = 0; i < count; ++i)
            SetEvent(inlineSignals[i]);
        for (HANDLE event : spilled)
            SetEvent(event);
    }
    void Lock() { lock_.lock(); }
    std::unique_lock<std::mutex>& lock() { return lock_; }

  private:
    CommDevice& device_;
    std::unique_lock<std::mutex> lock_;
};

CommDevice::CommDevice(int fd, bool overlapped, bool markErrors)
    : fd_(fd), overlapped_(overlapped), markErrors_(markErrors), input_(fd, *this) {
    signals_.reserve(8);
}

CommDevice::~CommDevice() {
    if (ioId_ != 0)
        IoService::Instance().Unregister(ioId_, fd_);
    if (fd_ >= 0) {
        PutBack(fd_, baudRate_);  // an open that failed after its claim, or never closed
        Sys().close(fd_);
    }
}

namespace {

// Claims the device for this open, or refuses it with nothing changed. Every open of this library
// takes the write lock; other serial programs take flock (picocom, pyserial's exclusive mode) or
// set TIOCEXCL, which only refuses opens without CAP_SYS_ADMIN, so an open that got through asks.
// Both locks go with the descriptor's last close, also when the holder dies.
DWORD ClaimExclusive(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (Sys().fcntl_lock(fd, F_OFD_SETLK, &lock) != 0)
        return Win32ErrorFromErrno(errno);  // held by another open: ERROR_ACCESS_DENIED
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) != 0)
        return Win32ErrorFromErrno(errno);  // EWOULDBLOCK: ERROR_ACCESS_DENIED
    int exclusive = 0;
    if (Sys().ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        const int error = errno;
        if (error != ENOTTY && error != EINVAL)  // a kernel too old to tell
            return Win32ErrorFromErrno(error);
        exclusive = 0;
    }
    return exclusive != 0 ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : 0;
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

bool LineDiffers(const Termios2& a, const Termios2& b) {
    return a.c_cflag != b.c_cflag || a.c_ispeed != b.c_ispeed || a.c_ospeed != b.c_ospeed;
}

}  // namespace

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
    if (DWORD code = DevicePathFromName(name, path))
        return FailOpen(code);
    struct stat status {};
    if (Sys().stat(path.c_str(), &status) != 0)
        return FailOpen(Win32ErrorFromErrno(errno));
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
        // EBUSY (TIOCEXCL of another holder) reads as ERROR_ACCESS_DENIED: the port is in use.
        return FailOpen(Win32ErrorFromErrno(errno));
    }
    FdGuard guard(fd);

    Termios2 original{};
    if (Sys().ioctl(fd, TermiosGetRequest(), &original) != 0) {
        const int error = errno;
        return FailOpen(error == ENOTTY || error == EINVAL ? ERROR_BAD_DEVICE
                                                           : Win32ErrorFromErrno(error));
    }
    if (DWORD code = ClaimExclusive(fd))
        return FailOpen(code);  // closing the descriptor drops what was claimed

    // From here on the device owns the descriptor, and a failure puts everything back.
    std::shared_ptr<CommDevice> device(
        new CommDevice(guard.Release(), flags & FILE_FLAG_OVERLAPPED, markErrors));
    device->found_ = original;
    if (Sys().ioctl(fd, TIOCMGET, &device->foundLines_) == 0)
        device->linesFound_ = true;
    Termios2 raw = original;
    MakeRaw(raw, markErrors);
    if (Sys().ioctl(fd, TermiosSetRequest(), &raw) != 0)
        return FailOpen(Win32ErrorFromErrno(errno));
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
    // Keeps out the programs that take no lock, unless they run as root.
    if (Sys().ioctl(fd, TIOCEXCL, nullptr) == 0)
        device->exclusiveSet_ = true;
    {
        // Watched from the open on, so no arrival goes unseen; the service starts with the first.
        std::lock_guard<std::mutex> hold(device->mu_);
        if (DWORD code = device->EnsureRegistered())
            return FailOpen(code);  // the device puts back and closes its fd
    }
    return InsertHandle(std::move(device));  // null on failure: the device closes its fd
}

CommDevice::Request* CommDevice::Acquire() {
    if (free_.empty()) {
        requests_.push_back(std::make_unique<Request>());
        free_.reserve(requests_.capacity());
        return requests_.back().get();
    }
    Request* request = free_.back();
    free_.pop_back();
    return request;
}

void CommDevice::Release(Request* request) {
    *request = Request{};
    free_.push_back(request);
}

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

// Events are remembered only while the mask selects them, as a COM port does.
void CommDevice::Latch(DWORD events) {
    latched_ |= events & mask_;
}

void CommDevice::Note(const DecodeResult& decoded) {
    errors_ |= decoded.errors;
    Latch(decoded.events);
}

void CommDevice::Finish(Request* request, DWORD code) {
    if (request->overlapped) {
        if (request->kind == Request::Kind::kWait && request->eventsOut) {
            *request->eventsOut = code == 0 ? request->events : 0;
        }
        const HANDLE event = request->event;
        StoreStatus(request->overlapped, code, request->done);  // the record is the caller's now
        Release(request);
        if (event)
            signals_.push_back(event);
    } else {
        request->result = code;
        request->finished = true;  // the waiting caller reads the outcome and releases it
    }
    finished_.notify_all();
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

void CommDevice::ServiceReads() {
    while (Request* read = reads_.head) {
        DWORD code = 0;
        const DWORD before = read->done;
        if (read->done < read->size) {
            read->done += input_.Take(read->buffer + read->done, read->size - read->done, code);
        }
        if (read->done > before && read->interval) {
            read->intervalDeadline = MonotonicNowNs() + read->interval;
        }
        if (read->done == read->size || (read->anyByte && read->done > 0)) {
            reads_.Pop();
            Finish(read, 0);
            continue;
        }
        if (code != 0 || hungUp_) {
            reads_.Pop();
            Finish(read, read->done > 0 ? 0 : (code ? code : hangUpError_));
            continue;
        }
        break;  // the queue ran dry
    }
}

void CommDevice::ServiceWrites() {
    while (Request* write = writes_.head) {
        while (write->done < write->size) {
            const ssize_t n =
                Sys().write(fd_, write->buffer + write->done, write->size - write->done);
            if (n > 0) {
                write->done += static_cast<DWORD>(n);
                continue;
            }
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                return;  // next EPOLLOUT
            const int error = errno;
            const DWORD code = Win32ErrorFromErrno(error);
            if (IsHangUpErrno(error)) {
                HangUp(code);  // fails this and every other pending request
                return;
            }
            writes_.Pop();
            Finish(write, code);
            break;
        }
        if (writes_.head == write) {
            writes_.Pop();
            Finish(write, 0);
            WatchTxEmpty();
        }
    }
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

void CommDevice::HangUp(DWORD code) {
    if (hungUp_)
        return;
    hungUp_ = true;
    hangUpError_ = code;
    if (ioId_ != 0)
        IoService::Instance().Unregister(ioId_, fd_);
    ioId_ = 0;
    ioGeneration_ = 0;
    armedDeadline_ = kNoDeadline;
    txWatch_ = false;
    txRecheck_ = kNoDeadline;
    ServiceReads();  // what was read ahead still goes to the readers
    if (input_.Buffered() > 0)
        Latch(EV_RXCHAR);  // and a waiter hears of the rest
    while (Request* write = writes_.Pop())
        Finish(write, code);
    if (wait_ && !(latched_ & mask_)) {
        Request* wait = wait_;
        wait_ = nullptr;
        Finish(wait, code);
    }
    CheckWait();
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
    if (inputIdle_ && (wait_ || !reads_.Empty()))
        inputIdle_ = false;
    const bool wantIn = !polling_ && !inputIdle_;
    if ((wantOut == outWatched_ && wantIn == inWatched_) || ioId_ == 0)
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
    // The change re-armed the input edge too: a report of bytes already reported may follow.
    input_.EdgeRearmed(round);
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

bool CommDevice::IsPendingHere(const OVERLAPPED* overlapped) const {
    if (wait_ && wait_->overlapped == overlapped)
        return true;
    for (Request* r = reads_.head; r; r = r->next) {
        if (r->overlapped == overlapped)
            return true;
    }
    for (Request* r = writes_.head; r; r = r->next) {
        if (r->overlapped == overlapped)
            return true;
    }
    return false;
}

void CommDevice::OnIoReady(uint32_t events, uint64_t round) {
    Guard guard(*this);
    if (closed_ || hungUp_)
        return;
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
        if (closed_ || hungUp_ || !wait_ || wait_->overlapped != record || polling_ ||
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
        polling_ = true;
        polled = true;
        UpdateWatch();
        pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {knock, POLLIN, 0}};
        guard.Unlock();
        const int n = Sys().poll(fds, 2, timeoutMs);
        const int error = errno;
        guard.Lock();
        polling_ = false;
        inputIdle_ = true;  // until the wait or a read pends again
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

BOOL CommDevice::FinishAtOnce(Guard& guard, OVERLAPPED* overlapped, DWORD bytes, DWORD* count) {
    if (overlapped) {
        StoreStatus(overlapped, 0, bytes);
        if (overlapped->hEvent)
            signals_.push_back(overlapped->hEvent);
    }
    guard.Unlock();
    if (count)
        *count = bytes;
    return TRUE;
}

// A request that could not finish at once: pend it (overlapped) or wait for it (synchronous).
BOOL CommDevice::Complete(Guard& guard, Request* request, DWORD* count) {
    if (request->overlapped) {
        StoreStatus(request->overlapped, STATUS_PENDING, 0);
        UpdateDeadline();
        guard.Unlock();
        return Fail(ERROR_IO_PENDING);
    }
    UpdateDeadline();
    guard.Unlock();  // completions this call made are signalled before it blocks
    guard.Lock();
    finished_.wait(guard.lock(), [request] { return request->finished; });
    const DWORD result = request->result;
    const DWORD done = request->done;
    if (request->kind == Request::Kind::kWait && request->eventsOut) {
        *request->eventsOut = result == 0 ? request->events : 0;
    }
    Release(request);
    guard.Unlock();
    if (count)
        *count = done;
    return result == 0 ? TRUE : Fail(result);
}

BOOL CommDevice::Read(void* buffer, DWORD size, DWORD* count, OVERLAPPED* overlapped) {
#ifdef ORVANE_STAGE_PROBES
    ORVANE_STAGE(kDrainStart);
    struct StampEnd {
        ~StampEnd() { ORVANE_STAGE(kDrainEnd); }
    } stampEnd;
#endif
    if (count)
        *count = 0;
    if (!buffer && size)
        return Fail(ERROR_NOACCESS);
    OVERLAPPED* record = overlapped_ ? overlapped : nullptr;
    if (record && record->hEvent)
        ResetEvent(record->hEvent);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    const COMMTIMEOUTS t = timeouts_;
    const bool nonBlocking = t.ReadIntervalTimeout == MAXDWORD &&
                             t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool anyByte = t.ReadIntervalTimeout == MAXDWORD &&
                         t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    if (!nonBlocking && !hungUp_) {
        if (DWORD code = EnsureRegistered())
            return Fail(code);
    }
    DWORD got = 0;
    DWORD code = 0;
    if (reads_.Empty())
        got = input_.Take(static_cast<uint8_t*>(buffer), size, code);
    CheckWait();  // the input may have held events a waiter is waiting for
    if (got == size || nonBlocking || (anyByte && got > 0) || hungUp_ || code != 0) {
        if (got == 0 && (code != 0 || hungUp_))
            return Fail(code ? code : hangUpError_);
        return FinishAtOnce(guard, record, got, count);
    }
    Request* read = Acquire();
    read->kind = Request::Kind::kRead;
    read->overlapped = record;
    read->event = record ? record->hEvent : nullptr;
    read->buffer = static_cast<uint8_t*>(buffer);
    read->size = size;
    read->done = got;
    read->thread = CallingThread();
    const int64_t now = MonotonicNowNs();
    if (anyByte) {
        read->anyByte = true;
        read->deadline = AddMs(now, t.ReadTotalTimeoutConstant);
    } else {
        const uint64_t total =
            static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * size + t.ReadTotalTimeoutConstant;
        if (total > 0)
            read->deadline = AddMs(now, total);
        if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD) {
            read->interval = static_cast<int64_t>(t.ReadIntervalTimeout) * kMillisecond;
            if (got > 0)
                read->intervalDeadline = now + read->interval;
        }
    }
    reads_.Push(read);
    return Complete(guard, read, count);
}

BOOL CommDevice::Write(const void* data, DWORD size, DWORD* count, OVERLAPPED* overlapped) {
    if (count)
        *count = 0;
    if (!data && size)
        return Fail(ERROR_NOACCESS);
    OVERLAPPED* record = overlapped_ ? overlapped : nullptr;
    if (record && record->hEvent)
        ResetEvent(record->hEvent);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    if (hungUp_)
        return Fail(hangUpError_);
    if (DWORD code = EnsureRegistered())
        return Fail(code);
    const auto* bytes = static_cast<const uint8_t*>(data);
    DWORD done = 0;
    if (writes_.Empty()) {
        while (done < size) {
            const ssize_t n = Sys().write(fd_, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<DWORD>(n);
                continue;
            }
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            const int error = errno;
            const DWORD code = Win32ErrorFromErrno(error);
            if (IsHangUpErrno(error))
                HangUp(code);
            if (count)
                *count = done;
            return Fail(code);
        }
    }
    if (done == size) {
        WatchTxEmpty();
        CheckWait();
        UpdateDeadline();  // a drain to watch is watched from now on
        return FinishAtOnce(guard, record, done, count);
    }
    Request* write = Acquire();
    write->kind = Request::Kind::kWrite;
    write->overlapped = record;
    write->event = record ? record->hEvent : nullptr;
    write->buffer = const_cast<uint8_t*>(bytes);
    write->size = size;
    write->done = done;
    write->thread = CallingThread();
    const uint64_t total = static_cast<uint64_t>(timeouts_.WriteTotalTimeoutMultiplier) * size +
                           timeouts_.WriteTotalTimeoutConstant;
    if (total > 0)
        write->deadline = AddMs(MonotonicNowNs(), total);
    writes_.Push(write);
    return Complete(guard, write, count);
}

BOOL CommDevice::WaitEvent(DWORD* events, OVERLAPPED* overlapped) {
    if (!events)
        return Fail(ERROR_INVALID_PARAMETER);
    OVERLAPPED* record = overlapped_ ? overlapped : nullptr;
    std::shared_ptr<Event> recordEvent;
    if (record && record->hEvent) {
        recordEvent = std::dynamic_pointer_cast<Event>(LookupHandle(record->hEvent));
        if (recordEvent)
            recordEvent->Reset();
    }
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    if (wait_)
        return Fail(ERROR_INVALID_PARAMETER);  // one wait at a time per device
    // Registered before the queue is read ahead: after a service restart, the registration's
    // first readiness report is what tells of bytes that came meanwhile.
    if (!hungUp_) {
        if (DWORD code = EnsureRegistered())
            return Fail(code);
    }
    input_.ReportUnreported();
    if (!(latched_ & mask_) && (mask_ & kInputEvents) && reads_.Empty())
        input_.Fill();  // a pending read has the first claim on the input
    if (const DWORD occurred = latched_ & mask_) {
        latched_ = 0;
        *events = occurred;
        return FinishAtOnce(guard, record, 0, nullptr);
    }
    if (hungUp_)
        return Fail(hangUpError_);
    Request* wait = Acquire();
    wait->kind = Request::Kind::kWait;
    wait->overlapped = record;
    wait->event = record ? record->hEvent : nullptr;
    wait->eventsOut = events;
    wait->thread = CallingThread();
    wait_ = wait;
    if (recordEvent)
        recordEvent->SetSource(weak_from_this(), record);
    return Complete(guard, wait, nullptr);
}

void CommDevice::WaitForRecord(const OVERLAPPED* overlapped) {
    Guard guard(*this);
    finished_.wait(guard.lock(), [&] {
        return LoadStatus(overlapped) != STATUS_PENDING || !IsPendingHere(overlapped);
    });
}

BOOL CommDevice::Cancel(CancelScope scope, const OVERLAPPED* overlapped) {
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    const void* thread = CallingThread();
    auto matches = [&](const Request* r) {
        switch (scope) {
            case CancelScope::kCallingThread:
                return r->thread == thread;
            case CancelScope::kRecord:
                return r->overlapped == overlapped;
            case CancelScope::kAll:
                return true;
        }
        return false;
    };
    bool found = false;
    for (Queue* queue : {&reads_, &writes_}) {
        for (Request* r = queue->head; r;) {
            Request* next = r->next;
            if (matches(r)) {
                queue->Remove(r);
                Finish(r, ERROR_OPERATION_ABORTED);
                found = true;
            }
            r = next;
        }
    }
    if (wait_ && matches(wait_)) {
        Request* wait = wait_;
        wait_ = nullptr;
        Finish(wait, ERROR_OPERATION_ABORTED);
        found = true;
    }
    UpdateDeadline();
    if (scope != CancelScope::kCallingThread && !found)
        return Fail(ERROR_NOT_FOUND);
    return TRUE;
}

void CommDevice::OnHandleClosed() {
    Guard guard(*this);
    if (closed_)
        return;
    closed_ = true;
    for (Queue* queue : {&reads_, &writes_}) {
        while (Request* r = queue->Pop())
            Finish(r, ERROR_OPERATION_ABORTED);
    }
    if (wait_) {
        Request* wait = wait_;
        wait_ = nullptr;
        Finish(wait, ERROR_OPERATION_ABORTED);
    }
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
    guard.Unlock();
    PutBack(fd, baudRate);
    Sys().close(fd);  // the last descriptor: the locks go with it
    for (HANDLE event : signals)
        SetEvent(event);
}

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
    state.DCBlength = sizeof(DCB);
    state.fBinary = 1;
    *dcb = state;
    return TRUE;
}

BOOL CommDevice::SetState(const DCB* dcb) {
    if (!dcb)
        return Fail(ERROR_INVALID_PARAMETER);
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    Termios2 current{};
    if (Sys().ioctl(fd_, TermiosGetRequest(), &current) != 0)
        return FailFromErrno();
    Termios2 wanted = current;
    if (DWORD code = ApplyDcb(*dcb, wanted, markErrors_))
        return Fail(code);
    if (Sys().ioctl(fd_, TermiosSetRequest(), &wanted) != 0) {
        const int error = errno;
        return Fail(error == EINVAL ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(error));
    }
    Termios2 taken{};
    if (Sys().ioctl(fd_, TermiosGetRequest(), &taken) != 0)
        return FailFromErrno();
    // A driver that cannot make the rate picks another: more than 5% off is a refusal.
    const uint64_t rate = BaudRateOf(taken);
    const uint64_t asked = dcb->BaudRate;
    if ((rate > asked ? rate - asked : asked - rate) * 20 > asked) {
        (void)Sys().ioctl(fd_, TermiosSetRequest(), &current);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    kept_ = *dcb;
    kept_.DCBlength = sizeof(DCB);
    kept_.fBinary = 1;
    baudRate_ = static_cast<DWORD>(rate ? rate : 9600);
    DecodeOptions& decoding = input_.Options();
    decoding.parityChecked = ParityChecked(taken);
    decoding.replaceErrors = dcb->fErrorChar != 0;
    decoding.errorChar = static_cast<uint8_t>(dcb->ErrorChar);
    decoding.eventChar = static_cast<uint8_t>(dcb->EvtChar);
    // DTR and RTS as asked; a device without modem lines (a pty) has nothing to set.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (dcb->fDtrControl != DTR_CONTROL_HANDSHAKE) {
        (void)Sys().ioctl(fd_, dcb->fDtrControl == DTR_CONTROL_ENABLE ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE || dcb->fRtsControl == RTS_CONTROL_DISABLE) {
        (void)Sys().ioctl(fd_, dcb->fRtsControl == RTS_CONTROL_ENABLE ? TIOCMBIS : TIOCMBIC, &rts);
    }
    return TRUE;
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

BOOL CommDevice::Purge(DWORD flags) {
    if (flags &
        ~static_cast<DWORD>(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Guard guard(*this);
    if (closed_)
        return Fail(ERROR_INVALID_HANDLE);
    if (flags & PURGE_TXABORT) {
        while (Request* r = writes_.Pop())
            Finish(r, ERROR_OPERATION_ABORTED);
    }
    if (flags & PURGE_RXABORT) {
        while (Request* r = reads_.Pop())
            Finish(r, ERROR_OPERATION_ABORTED);
    }
    UpdateDeadline();
    if (flags & PURGE_TXCLEAR) {
        if (Sys().ioctl(fd_, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCOFLUSH))) !=
            0) {
            return FailFromErrno();
        }
    }
    if (flags & PURGE_RXCLEAR) {
        input_.Discard();
        if (Sys().ioctl(fd_, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCIFLUSH))) !=
            0) {
            return FailFromErrno();
        }
    }
    return TRUE;
}

}  // namespace orvane::posix
