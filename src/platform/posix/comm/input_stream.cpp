// The input stream of a comm device; see input_stream.h for its rule.
#include "platform/posix/comm/input_stream.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {

void InputStream::EnsureBuffer() {
    if (!ahead_)
        ahead_.reset(new uint8_t[kAheadCapacity]);
}

long InputStream::RawRead(uint8_t* buffer, size_t size, DWORD& code) {
    const ssize_t n = Sys().read(fd_, buffer, size);
    if (n > 0) {
        // The queue is a FIFO: its first reported_ bytes are the ones a report already told of.
        const size_t taken = static_cast<size_t>(n);
        if (taken > reported_)
            tookUnreported_ = true;
        reported_ = taken >= reported_ ? 0 : reported_ - taken;
        queueEmptied_ = taken < size;  // a tty hands over all it holds, up to the size asked
        return static_cast<long>(n);
    }
    const int error = n == 0 ? EIO : errno;  // end of file on a tty is a hang-up
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        queueEmptied_ = true;
        return 0;
    }
    code = Win32ErrorFromErrno(error);
    if (IsHangUpErrno(error))
        owner_.HangUp(code);
    return -1;
}

// A small read of an unmarked line fills the read-ahead buffer in one system call and is served
// from it, so a reader draining in small pieces costs a system call per buffer, not per piece
// (and the far end, given room once, pushes once). Bytes it leaves behind that no report told of
// are reported to the next wait (ReportUnreported): their report may be gone with the queue.
void InputStream::ReadAheadFor(DWORD size, DWORD& code) {
    EnsureBuffer();
    aheadBegin_ = aheadEnd_ = 0;
    const size_t reported = reported_;
    const long n = RawRead(ahead_.get(), kAheadCapacity, code);
    if (n <= 0)
        return;
    const DecodeResult decoded =
        decoder_.Decode(ahead_.get(), static_cast<size_t>(n), ahead_.get(), options_);
    owner_.Note(decoded);
    aheadEnd_ = decoded.produced;
    if (aheadEnd_ > std::max<size_t>(reported, size) && (owner_.EventMask() & EV_RXCHAR))
        aheadUnreported_ = true;
}

// Events are latched only while selected: the owner's Latch masks them.
void InputStream::ReportUnreported() {
    if (!aheadUnreported_)
        return;
    aheadUnreported_ = false;
    if (aheadEnd_ > aheadBegin_)
        owner_.Latch(EV_RXCHAR);
}

DWORD InputStream::Take(uint8_t* buffer, DWORD size, DWORD& code) {
    DWORD got = 0;
    if (aheadEnd_ == aheadBegin_ && size > 0 && size <= kAheadCapacity / 2 && !options_.marked &&
        !owner_.IsHungUp()) {
        ReadAheadFor(size, code);
        if (aheadEnd_ == aheadBegin_)
            return 0;  // nothing queued (or the read failed: code says so)
    }
    if (aheadEnd_ > aheadBegin_) {
        const size_t take = std::min<size_t>(size, aheadEnd_ - aheadBegin_);
        std::memcpy(buffer, ahead_.get() + aheadBegin_, take);
        aheadBegin_ += take;
        if (aheadBegin_ == aheadEnd_) {
            aheadBegin_ = aheadEnd_ = 0;
            aheadUnreported_ = false;  // all taken by the reader
        }
        got = static_cast<DWORD>(take);
    }
    while (got < size && !owner_.IsHungUp()) {
        const size_t want = size - got;
        const long n = RawRead(buffer + got, want, code);
        if (n <= 0)
            break;
        // Marks shrink the data: read on while the kernel filled the whole request.
        const DecodeResult decoded =
            decoder_.Decode(buffer + got, static_cast<size_t>(n), buffer + got, options_);
        owner_.Note(decoded);
        got += static_cast<DWORD>(decoded.produced);
        if (static_cast<size_t>(n) < want)
            break;
    }
    return got;
}

void InputStream::Fill(bool forReader) {
    if (owner_.IsHungUp())
        return;
    EnsureBuffer();
    if (aheadBegin_ > 0) {
        std::memmove(ahead_.get(), ahead_.get() + aheadBegin_, aheadEnd_ - aheadBegin_);
        aheadEnd_ -= aheadBegin_;
        aheadBegin_ = 0;
    }
    while (aheadEnd_ < kAheadCapacity && !owner_.IsHungUp()) {
        const size_t want = kAheadCapacity - aheadEnd_;
        DWORD code = 0;
        uint8_t* at = ahead_.get() + aheadEnd_;
        tookUnreported_ = false;
        const long n = RawRead(at, want, code);
        if (n <= 0)
            break;
        const DecodeResult decoded = decoder_.Decode(at, static_cast<size_t>(n), at, options_);
        owner_.Note(decoded);
        // epoll reports a descriptor's state when it is collected, not when it was woken: bytes
        // read ahead before the I/O thread collected their wake-up leave it no EPOLLIN to see.
        if (tookUnreported_ && decoded.produced > 0 && !forReader)
            owner_.Latch(EV_RXCHAR);
        aheadEnd_ += decoded.produced;
        if (static_cast<size_t>(n) < want)
            break;
    }
}

// The kernel's queue holds more than the reported bytes (a failed count says yes).
bool InputStream::QueueGrew() const {
    int queued = 0;
    if (Sys().ioctl(fd_, FIONREAD, &queued) != 0)
        return true;
    return static_cast<size_t>(queued > 0 ? queued : 0) > reported_;
}

bool InputStream::OnInputReport(bool level, uint64_t round) {
    bool arrival = true;
    if (level) {
        // Queued bytes are an arrival unless some were reported already; then only growth is.
        if (reported_ != 0)
            arrival = QueueGrew();
    } else if (rearmed_ && round > rearmedUntil_) {
        rearmed_ = false;
    } else if (rearmed_) {
        // Possibly the re-armed edge of a watch change: an arrival only if the queue grew.
        arrival = QueueGrew();
    }
    if (arrival) {
        // Every byte queued now has been reported; what this pass reads needs no report.
        reported_ = SIZE_MAX;
        queueEmptied_ = false;
    }
    return arrival;
}

void InputStream::CountReported() {
    int queued = 0;
    if (!queueEmptied_ && Sys().ioctl(fd_, FIONREAD, &queued) != 0)
        queued = 0;
    reported_ = static_cast<size_t>(queued > 0 ? queued : 0);
}

void InputStream::Discard() {
    aheadBegin_ = aheadEnd_ = 0;
    aheadUnreported_ = false;
    reported_ = 0;
    decoder_.Reset();
}

}  // namespace orvane::posix
