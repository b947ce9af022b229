// The request engine of a comm device: ReadFile, WriteFile and WaitCommEvent requests that finish
// at once, pend (overlapped) or block their caller (synchronous) until done, cancelled or closed;
// the queues the I/O service's passes serve; cancels, purges and the hang-up that fails them.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"
#include "platform/posix/errors.h"
#include "platform/posix/event.h"
#include "platform/posix/stage_probe.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/thread.h"

// Records are kept for reuse, not freed: under AddressSanitizer a released one is poisoned, so
// a touch of it is caught as one of freed memory.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ORVANE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ORVANE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ORVANE_POISON(address, size) ((void)(address), (void)(size))
#define ORVANE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace orvane::posix {

namespace {

// Identity of the calling thread for CancelIo (a routine run on a parked thread is a thread of
// its own).
std::uint64_t CallingThread() {
    return CurrentThreadIdentity();
}

// The byte count goes first and the code second, with release order: whoever reads the final code
// through LoadStatus also sees the count that belongs to it. Swapped, a poller could pair a
// finished code with a stale count.
void StoreStatus(OVERLAPPED* overlapped, DWORD code, DWORD bytes) {
    __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(code), __ATOMIC_RELEASE);
}

ULONG_PTR LoadStatus(const OVERLAPPED* overlapped) {
    return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

}  // namespace

// Head and tail are either both null or both set. The new request becomes the tail, so its link is
// cleared before it is hooked in.
void CommDevice::Queue::Push(Request* request) {
    request->next = nullptr;
    if (tail) {
        tail->next = request;
    } else {
        head = request;
    }
    tail = request;
}

// Null on an empty queue. Taking the last request also clears the tail; otherwise the next Push
// would hang its request onto a record that has already left.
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
        // When the last request goes, the one before it becomes the tail, or null if it was the
        // only one, which leaves the queue empty at both ends.
        if (tail == r)
            tail = previous;
        r->next = nullptr;
        return true;
    }
    return false;
}

CommDevice::Request* CommDevice::Acquire() {
    if (free_.empty()) {
        requests_.push_back(std::make_unique<Request>());
        // The free list can never hold more than all records, so room for the capacity of
        // requests_ means that the push_back in Release never has to allocate while a request is
        // being finished.
        free_.reserve(requests_.capacity());
        return requests_.back().get();
    }
    Request* request = free_.back();
    free_.pop_back();
    // Release reset the record to its defaults before it went on the list, so callers set only the
    // fields their kind of request needs.
    ORVANE_UNPOISON(request, sizeof *request);
    return request;
}

void CommDevice::Release(Request* request) {
    *request = Request{};
    free_.push_back(request);
    ORVANE_POISON(request, sizeof *request);  // a released record is touched by no one
}

// Ends a request, which must already be out of its queue or out of wait_: an overlapped one is
// released here and its record may be reused. A synchronous one is only marked, because its caller
// still sleeps in Complete and reads the result from it.
void CommDevice::Finish(Request* request, DWORD code) {
    if (request->overlapped) {
        // The event mask is written before the status, so a caller that polls the status finds the
        // mask in place. For a synchronous wait, Complete writes it instead.
        if (request->kind == Request::Kind::kWait && request->eventsOut) {
            *request->eventsOut = code == 0 ? request->events : 0;
        }
        // Copied out first, since Release wipes the request before the event is queued for
        // signalling.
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

// A read in this pass may find the line gone. The hang-up then only marks the device: the pass
// goes on with the read it holds (its bytes are counted, it completes once) and fails the rest,
// and the hang-up ends the other requests after it. Ended inside the pass, it would complete
// and release the very record the pass is still filling.
void CommDevice::ServiceReads() {
    servingReads_ = true;
    while (Request* read = reads_.head) {
        DWORD code = 0;
        const DWORD before = read->done;
        if (read->done < read->size) {
            read->done += input_.Take(read->buffer + read->done, read->size - read->done, code);
        }
        // The interval runs between arrivals: each pass that brought bytes starts it anew, and a
        // pass that brought none leaves the old deadline standing.
        if (read->done > before && read->interval) {
            read->intervalDeadline = MonotonicNowNs() + read->interval;
        }
        if (read->done == read->size || (read->anyByte && read->done > 0)) {
            reads_.Pop();
            Finish(read, 0);
            continue;
        }
        // Bytes win over the error: a read of 10 that holds 3 when the line goes ends in success
        // with a count of 3, and the next read, with nothing to take, gets the error.
        if (code != 0 || hungUp_) {
            reads_.Pop();
            Finish(read, read->done > 0 ? 0 : (code ? code : hangUpError_));
            continue;
        }
        break;  // the queue ran dry
    }
    servingReads_ = false;
    // Cleared before the call because EndRequestsOnHangUp runs ServiceReads again; with the flag
    // still set the two would call each other without end.
    if (hangUpFound_) {
        hangUpFound_ = false;
        EndRequestsOnHangUp();
    }
}

// Sends the queued writes in order until the driver takes no more. The progress stays in done, so
// a write of 100 that got 40 out goes on at byte 40 in the next pass.
void CommDevice::ServiceWrites() {
    while (Request* write = writes_.head) {
        while (write->done < write->size) {
            const ssize_t n =
                Sys().write(fd_, write->buffer + write->done, write->size - write->done);
            if (n > 0) {
                write->done += static_cast<DWORD>(n);
                continue;
            }
            // A zero return is tested before errno, which says nothing unless the call failed.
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
        // Tells a write that went out whole from one that failed above and was already popped and
        // perhaps released. Only the pointer is compared, so a released record is not touched.
        if (writes_.head == write) {
            writes_.Pop();
            Finish(write, 0);
            WatchTxEmpty();
        }
    }
}

void CommDevice::FinishAllRequests(DWORD code) {
    for (Queue* queue : {&reads_, &writes_}) {
        while (Request* r = queue->Pop())
            Finish(r, code);
    }
    if (wait_) {
        Request* wait = wait_;
        wait_ = nullptr;
        Finish(wait, code);
    }
}

void CommDevice::DropRegistration() {
    if (ioId_ != 0)
        IoService::Instance().Unregister(ioId_, fd_);
    ioId_ = 0;
    ioGeneration_ = 0;
    armedDeadline_ = kNoDeadline;
    txWatch_ = false;
    txRecheck_ = kNoDeadline;
}

void CommDevice::HangUp(DWORD code) {
    if (hungUp_)
        return;
    hungUp_ = true;
    hangUpError_ = code;
    DropRegistration();
    if (servingReads_) {
        hangUpFound_ = true;  // the pass that found it ends the requests when it is done
        return;
    }
    EndRequestsOnHangUp();
}

// Runs with hungUp_ already set, so the read pass empties the whole read queue: each read ends
// with the bytes it has or with the error, and none stays pending.
void CommDevice::EndRequestsOnHangUp() {
    const DWORD code = hangUpError_;
    ServiceReads();  // what was read ahead still goes to the readers
    if (input_.Buffered() > 0)
        Latch(EV_RXCHAR);  // and a waiter hears of the rest
    while (Request* write = writes_.Pop())
        Finish(write, code);
    // A wait with a latched event in its mask is not failed here; it is left in place for
    // CheckWait below. Otherwise the last events before the hang-up would be lost behind the
    // error.
    if (wait_ && !(latched_ & mask_)) {
        Request* wait = wait_;
        wait_ = nullptr;
        Finish(wait, code);
    }
    CheckWait();
}

// A hung-up device serves what it still holds without the service: nothing will wake for it.
DWORD CommDevice::CheckOpen(bool needsService) {
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (needsService && !hungUp_)
        return EnsureRegistered();
    return 0;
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

// Ends a call that never became a queued request. An overlapped caller gets TRUE and also finds
// its record filled and its event signalled, so it may look at either. The guard is unlocked on
// return, so callers must not touch device state afterwards.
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
    // The pending status is stored under the same hold of the lock that queued the request. Stored
    // after the unlock, it could overwrite the final status of a request that finished in between.
    if (request->overlapped) {
        StoreStatus(request->overlapped, STATUS_PENDING, 0);
        UpdateDeadline();
        guard.Unlock();
        return Fail(ERROR_IO_PENDING);
    }
    UpdateDeadline();
    guard.Unlock();  // completions this call made are signalled before it blocks
    guard.Lock();
    // Finish notifies all waiters for every request, so each checks its own flag. The check comes
    // before the first sleep, which covers a request that finished while the lock was briefly
    // free.
    finished_.wait(guard.lock(), [request] { return request->finished; });
    // The outcome is copied because Release resets the request.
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
    const COMMTIMEOUTS t = timeouts_;
    const bool nonBlocking = t.ReadIntervalTimeout == MAXDWORD &&
                             t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool anyByte = t.ReadIntervalTimeout == MAXDWORD &&
                         t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                         t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    if (DWORD code = CheckOpen(!nonBlocking))
        return Fail(code);
    DWORD got = 0;
    DWORD code = 0;
    if (reads_.Empty())
        got = input_.Take(static_cast<uint8_t*>(buffer), size, code);
    if (got >= kBulkBytes)
        bulkUntil_ = MonotonicNowNs() + kBulkQuietNs;  // a stream: readers leave it to the listener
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
    if (DWORD code = CheckOpen(true))
        return Fail(code);
    if (hungUp_)
        return Fail(hangUpError_);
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
    // Registered before the queue is read ahead: after a service restart, the registration's
    // first readiness report is what tells of bytes that came meanwhile.
    if (DWORD code = CheckOpen(true))
        return Fail(code);
    if (wait_)
        return Fail(ERROR_INVALID_PARAMETER);  // one wait at a time per device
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

// Blocks until the record has a final status, or returns if no request of this device uses it, so
// a record that was never issued here cannot hold the caller forever.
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
    const std::uint64_t thread = CallingThread();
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

// Unknown bits are refused before anything changes. Aborts come before the flushes and stay done
// if a flush fails; a failed output flush also leaves the input uncleared.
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
        // TCFLSH takes the queue selector as the argument's value, not through a pointer, hence
        // the casts.
        if (Sys().ioctl(fd_, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCOFLUSH))) !=
            0) {
            return FailFromErrno();
        }
    }
    if (flags & PURGE_RXCLEAR) {
        // Received bytes can wait in two places, the read-ahead here and the kernel's queue, and
        // both have to be emptied.
        input_.Discard();
        if (Sys().ioctl(fd_, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCIFLUSH))) !=
            0) {
            return FailFromErrno();
        }
    }
    return TRUE;
}

}  // namespace orvane::posix
