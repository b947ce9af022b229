// Events: CreateEventA, OpenEventA, SetEvent, ResetEvent and waits on them.
//
// Keeps: a manual-reset event stays signalled until reset and releases every waiter; an
// auto-reset event releases one waiter per signal and resets itself; a wait on a signalled event
// returns at once; time-outs are measured on the monotonic clock. Named events are shared by the
// processes of one user (see named_object.h); CreateEventA of a live name opens it and reports
// ERROR_ALREADY_EXISTS; OpenEventA fails with ERROR_FILE_NOT_FOUND once no process holds one.
// Waiting costs no CPU (a futex), and SetEvent with nobody waiting makes no system call.
// Differs: SetEvent on an auto-reset event that is already signalled does nothing even while
// several threads wait (Windows would have handed the first signal to a waiter already, and
// release one more); a process killed inside a wait on a named event leaves the waiter count
// high, which only costs later SetEvents a wake-up call. Security attributes and access masks
// are accepted and ignored: named objects are owner-only.
#include "platform/posix/event.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include "platform/posix/errors.h"
#include "platform/posix/futex.h"
#include "platform/posix/named_object.h"
#include "platform/posix/stage_probe.h"
#include "platform/posix/syscalls.h"

namespace orvane::posix {

// The futex word holds the signalled state in bit 0 and, above it, a count of the signals
// (turns from unsignalled to signalled). A manual-reset wait that sees the count move has been
// released by a SetEvent even when a ResetEvent followed before it woke, as on Windows, where
// one SetEvent releases every thread waiting at that moment.
constexpr std::uint32_t kSignalledBit = 1;

// Identity of the calling thread: the address of a plain thread-local (nothing to destroy).
thread_local char t_threadMarker;
constexpr std::uint32_t kSignalCountStep = 2;

Event::Event(bool manualReset, bool initialState) : state_(&local_), processShared_(false) {
    local_.signalled.store(initialState ? kSignalledBit : 0u, std::memory_order_relaxed);
    local_.manualReset = manualReset ? 1u : 0u;
}

Event::Event(EventState* shared, std::shared_ptr<void> backing)
    : state_(shared), processShared_(true), backing_(std::move(backing)) {}

Event::~Event() {
    if (knockFd_ >= 0)
        Sys().close(knockFd_);
}

void Event::Set() {
    std::uint32_t before = state_->signalled.load();
    do {
        if (before & kSignalledBit)
            return;
    } while (!state_->signalled.compare_exchange_weak(before,
                                                      (before + kSignalCountStep) | kSignalledBit));
    if (processShared_)
        ORVANE_STAGE(kEventSet);
    // The seq_cst compare-exchange above and the waiter's increment-then-check form a Dekker pair:
    // either the waiter sees the signal, or this load sees the waiter. The same holds for a
    // waiter on the source, which arms the knock before it looks at the word.
    if (knockArmed_.load())
        Knock();
    if (state_->waiters.load() != 0) {
        FutexWake(state_->signalled, state_->manualReset ? INT_MAX : 1, processShared_);
    }
}

// The eventfd is written and drained with the plain calls, not through the system-call table:
// tests that replace the table's read or write mean the device's, not this one.
// The waiter itself (a source that completed the wait on its thread) needs no knock.
void Event::Knock() {
    std::lock_guard<std::mutex> lock(sourceMu_);
    if (!knockArmed_.load() || knockFd_ < 0 || knocked_ || knockThread_ == &t_threadMarker)
        return;
    const std::uint64_t one = 1;
    knocked_ = ::write(knockFd_, &one, sizeof one) == sizeof one;
}

#ifdef ORVANE_TEST_HOOKS
std::uint32_t Event::Waiters() const {
    return state_->waiters.load();
}
#endif

void Event::SetSource(std::weak_ptr<EventSource> source, const OVERLAPPED* record) {
    std::lock_guard<std::mutex> lock(sourceMu_);
    source_ = std::move(source);
    sourceRecord_ = record;
}

void Event::WaitOnSource(const timespec* deadline) {
    std::shared_ptr<EventSource> source;
    const OVERLAPPED* record = nullptr;
    int knock = -1;
    {
        std::lock_guard<std::mutex> lock(sourceMu_);
        if (sourceBusy_ || sourceRecord_ == nullptr)
            return;
        source = source_.lock();
        if (!source)
            return;
        if (knockFd_ < 0) {
            knockFd_ = Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (knockFd_ < 0)
                return;  // no knock: sleep on the event as usual
        }
        sourceBusy_ = true;
        record = sourceRecord_;
        knock = knockFd_;
        knockThread_ = &t_threadMarker;
        knockArmed_.store(true);
    }
    // Armed before the look at the word: a Set from now on knocks, one before it is seen here.
    if ((state_->signalled.load() & kSignalledBit) == 0)
        source->WaitHere(record, knock, deadline);
    std::lock_guard<std::mutex> lock(sourceMu_);
    knockArmed_.store(false);
    sourceBusy_ = false;
    knockThread_ = nullptr;
    if (knocked_) {
        std::uint64_t drained = 0;
        (void)!::read(knockFd_, &drained, sizeof drained);
        knocked_ = false;
    }
}

void Event::Reset() {
    state_->signalled.fetch_and(~kSignalledBit);
}

bool Event::TryConsume() {
    std::uint32_t word = state_->signalled.load();
    if (state_->manualReset)
        return (word & kSignalledBit) != 0;
    while (word & kSignalledBit) {
        if (state_->signalled.compare_exchange_weak(word, word & ~kSignalledBit))
            return true;
    }
    return false;
}

bool Event::BeginOutsideWait(std::uint32_t& seen) {
    state_->waiters.fetch_add(1);
    // After the count, as in Wait: a Set from now on sees the waiter, one before it is seen here.
    seen = state_->signalled.load();
    if (seen & kSignalledBit) {
        state_->waiters.fetch_sub(1);
        return false;
    }
    return true;
}

bool Event::Released(std::uint32_t seen) {
    return TryConsume() ||
           (state_->manualReset && (state_->signalled.load() & ~kSignalledBit) != seen);
}

void Event::EndOutsideWait() {
    state_->waiters.fetch_sub(1);
}

DWORD Event::Wait(DWORD milliseconds) {
    if (TryConsume())
        return WAIT_OBJECT_0;
    if (milliseconds == 0)
        return WAIT_TIMEOUT;
    timespec deadline{};
    const bool bounded = DeadlineAfter(milliseconds, deadline);

    // The count is read before this thread counts as a waiter: whoever sees it waiting (a
    // SetEvent, a test) knows a later signal moves the count past what it saw.
    const std::uint32_t signalsAtStart = state_->signalled.load() & ~kSignalledBit;
    if (!processShared_)
        WaitOnSource(bounded ? &deadline : nullptr);
    state_->waiters.fetch_add(1);
    // Released by a signal this wait consumes, or (manual reset) by one that was set and reset
    // again since the wait began.
    auto released = [&](std::uint32_t word) {
        return TryConsume() || (state_->manualReset && (word & ~kSignalledBit) != signalsAtStart);
    };
    DWORD result = WAIT_OBJECT_0;
    if (!FutexWaitUntil(state_->signalled, bounded ? &deadline : nullptr, processShared_,
                        released)) {
        if (errno == ETIMEDOUT) {
            // A signal that raced the time-out is taken rather than left for no one: an
            // auto-reset wake-up addressed to this thread must not be lost.
            result = released(state_->signalled.load()) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        } else {
            FailFromErrno();
            result = WAIT_FAILED;
        }
    }
    state_->waiters.fetch_sub(1);
    if (processShared_) {
        ORVANE_STAGE(kReaderWake);
    } else {
        ORVANE_STAGE(kListenerWake);
    }
    return result;
}

namespace {

bool IsNamed(LPCSTR name) {
    return name != nullptr && name[0] != '\0';
}

static_assert(sizeof(EventState) <= kNamedPayloadSize, "an event fits a named payload");

HANDLE InsertEvent(std::shared_ptr<Event> event) {
    return InsertHandle(std::move(event));
}

HANDLE HandleForNamed(std::shared_ptr<NamedObject> object) {
    EventState* state = static_cast<EventState*>(object->Payload());
    std::shared_ptr<Event> event;
    try {
        event = std::make_shared<Event>(state, std::move(object));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return InsertEvent(std::move(event));
}

HANDLE CreateNamedEvent(LPCSTR name, bool manualReset, bool initialState) {
    NamedInitialiser initialiser;
    initialiser.initialise = [&](void* payload) {
        EventState* state = new (payload) EventState{};
        state->signalled.store(initialState ? kSignalledBit : 0u);
        state->manualReset = manualReset ? 1u : 0u;
        return true;
    };
    bool existed = false;
    auto object = CreateNamedObject(name, NamedKind::kEvent, initialiser, existed);
    if (!object)
        return nullptr;
    HANDLE handle = HandleForNamed(std::move(object));
    if (handle)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenNamedEvent(LPCSTR name) {
    auto object = OpenNamedObject(name, NamedKind::kEvent);
    if (!object)
        return nullptr;
    return HandleForNamed(std::move(object));
}

}  // namespace

}  // namespace orvane::posix

using orvane::posix::Event;
using orvane::posix::LookupHandleAs;

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                               LPCSTR name) {
    if (orvane::posix::IsNamed(name)) {
        return orvane::posix::CreateNamedEvent(name, manualReset != FALSE, initialState != FALSE);
    }
    std::shared_ptr<Event> event;
    try {
        event = std::make_shared<Event>(manualReset != FALSE, initialState != FALSE);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE handle = orvane::posix::InsertEvent(std::move(event));
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (!orvane::posix::IsNamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return orvane::posix::OpenNamedEvent(name);
}

extern "C" BOOL SetEvent(HANDLE handle) {
    auto event = LookupHandleAs<Event>(handle);
    if (!event)
        return FALSE;
    event->Set();
    return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE handle) {
    auto event = LookupHandleAs<Event>(handle);
    if (!event)
        return FALSE;
    event->Reset();
    return TRUE;
}
