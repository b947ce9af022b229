// Mutexes: CreateMutexA, OpenMutexA, ReleaseMutex and waits on them.
//
// Keeps: a mutex is owned by one thread at a time and is recursive (each successful wait needs
// one ReleaseMutex); ReleaseMutex by a thread that does not own it fails with ERROR_NOT_OWNER;
// a thread (or process) that ends while owning it leaves it abandoned: the next waiter owns it
// and is told WAIT_ABANDONED. Named mutexes are shared by the processes of one user (see
// named_object.h); CreateMutexA of a live name opens it, reports ERROR_ALREADY_EXISTS and then
// ignores initialOwner, as Windows does. Time-outs run on the monotonic clock.
// Built on robust, recursive pthread mutexes (process-shared ones in the named mapping).
// Differs: a recursion count is limited by the pthread implementation, not by 2^31.
//
// glibc threads every robust mutex a thread owns onto a list that lives in the mutexes
// themselves and walks it on later unlocks; so memory of an owned mutex must stay mapped until
// the owner releases it, even when every handle to it was closed. An owner therefore parks a
// reference to the mutex's backing in the backing itself until its last release.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/posix/errors.h"
#include "platform/posix/thread.h"
#include "platform/posix/futex.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/named_object.h"
#include "platform/posix/shared_mutex_kind.h"

namespace orvane::posix {
namespace {

// A mutex with its owner: the pthread mutex does the locking; the owner and depth (written only
// by the owning thread) let ReleaseMutex refuse a non-owner without unlocking someone else's
// mutex, and tell when the last recursive hold goes.
struct MutexState {
    pthread_mutex_t mutex;
    std::atomic<std::uint32_t> owner;  // kernel thread id of the owner, 0 when free
    std::uint32_t depth;
};
static_assert(sizeof(MutexState) <= kNamedPayloadSize, "a mutex fits a named payload");

// The storage of an unnamed mutex, kept alive like a named mapping.
struct PrivateMutex {
    MutexState state;
    std::shared_ptr<void> keepAlive;  // as NamedObject::keepAlive
};

// The kernel thread id: ids are compared on every wait and release.
std::uint32_t CurrentThread() {
    return CachedThreadId();
}

bool InitialiseMutex(MutexState* state, bool processShared) {
    state->owner.store(0);
    state->depth = 0;
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    int error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0)
        error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (error == 0) {
        error = pthread_mutexattr_setpshared(
            &attributes, processShared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    }
    if (error == 0)
        error = pthread_mutex_init(&state->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error == 0 ? TRUE : FailFromErrno(error);
}

// Whether a named mutex's pthread mutex still has the kind InitialiseMutex gave it: any program
// of the user can write over it in the table file (see shared_mutex_kind.h).
bool SharedMutexIntact(const pthread_mutex_t& mutex) {
    static MutexState reference;  // made once, never locked: only its kind is read
    static const bool made = InitialiseMutex(&reference, true) != FALSE;
    return !made || SameMutexKind(mutex, reference.mutex);
}

int LockWithin(pthread_mutex_t* mutex, DWORD milliseconds) {
    if (milliseconds == INFINITE)
        return pthread_mutex_lock(mutex);
    if (milliseconds == 0)
        return pthread_mutex_trylock(mutex);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not intercept pthread_mutex_clocklock (and would then take every
    // later unlock for an error), and its timed-lock interceptor ignores an abandoned mutex
    // changing hands. Its builds try first (that interceptor knows abandonment), then wait on
    // the realtime clock, and record a lock taken over from a dead owner in another process.
    int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY)
        return result;
    const timespec deadline = DeadlineOn(CLOCK_REALTIME, milliseconds);
    result = pthread_mutex_timedlock(mutex, &deadline);
    if (result == EOWNERDEAD) {
        __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
        __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
    }
    return result;
#else
    const timespec deadline = DeadlineOn(CLOCK_MONOTONIC, milliseconds);
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

class Mutex : public KernelObject {
  public:
    // keepAlive: the slot in backing where an owner parks a reference to it. named: the state
    // lives in the table file, where other programs can write over it.
    Mutex(MutexState* state, std::shared_ptr<void> backing, std::shared_ptr<void>* keepAlive,
          bool named)
        : state_(state), backing_(std::move(backing)), keepAlive_(keepAlive), named_(named) {}

    DWORD Wait(DWORD milliseconds) override {
        if (named_ && !SharedMutexIntact(state_->mutex)) {
            Fail(ERROR_INVALID_HANDLE);  // as for a damaged table
            return WAIT_FAILED;
        }
        int error = LockWithin(&state_->mutex, milliseconds);
        if (error == EBUSY || error == ETIMEDOUT)
            return WAIT_TIMEOUT;
        if (error == EOWNERDEAD) {
            pthread_mutex_consistent(&state_->mutex);
            state_->depth = 0;  // the dead owner's holds ended with it
            return Owned() ? WAIT_ABANDONED : WAIT_FAILED;
        }
        if (error != 0) {
            // ENOTRECOVERABLE (an abandoned mutex was released unrepaired) or recursion overflow.
            FailFromErrno(error, ErrnoContext::kLockMutex);
            return WAIT_FAILED;
        }
        return Owned() ? WAIT_OBJECT_0 : WAIT_FAILED;
    }

    BOOL Release() {
        if (state_->owner.load() != CurrentThread() || state_->depth == 0) {
            return Fail(ERROR_NOT_OWNER);
        }
        const bool last = --state_->depth == 0;
        std::shared_ptr<void> hold;  // dropped after the unlock: it may unmap the mutex
        if (last) {
            state_->owner.store(0);
            hold = std::move(*keepAlive_);
        }
        int error = pthread_mutex_unlock(&state_->mutex);
        if (error != 0) {
            // Not ours after all (a thread id reused from a dead owner): put the record back.
            ++state_->depth;
            if (last) {
                state_->owner.store(CurrentThread());
                *keepAlive_ = std::move(hold);
            }
            return FailFromErrno(error, ErrnoContext::kUnlockMutex);
        }
        return TRUE;
    }

    // Records an ownership just taken (the mutex is locked by this thread); on failure gives it
    // back.
    bool Owned() {
        if (state_->depth == 0) {
            *keepAlive_ = backing_;  // guarded by the mutex itself: only its owner touches it
            state_->owner.store(CurrentThread());
        }
        ++state_->depth;
        return true;
    }

  private:
    MutexState* state_;
    std::shared_ptr<void> backing_;  // the named mapping or the private storage
    std::shared_ptr<void>* keepAlive_;
    bool named_;
};

// owned: the pthread mutex is already locked by this thread (initial ownership).
HANDLE InsertMutex(MutexState* state, std::shared_ptr<void> backing,
                   std::shared_ptr<void>* keepAlive, bool owned, bool named) {
    std::shared_ptr<Mutex> object;
    try {
        object = std::make_shared<Mutex>(state, std::move(backing), keepAlive, named);
    } catch (const std::bad_alloc&) {
        if (owned)
            pthread_mutex_unlock(&state->mutex);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (owned && !object->Owned())
        return nullptr;
    HANDLE handle = InsertHandle(object);
    if (!handle && owned) {
        DWORD error = GetLastError();
        object->Release();
        SetLastError(error);
    }
    return handle;
}

HANDLE CreateUnnamedMutex(bool initialOwner) {
    std::shared_ptr<PrivateMutex> storage;
    try {
        storage = std::make_shared<PrivateMutex>();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    MutexState* state = &storage->state;
    if (!InitialiseMutex(state, false))
        return nullptr;
    if (initialOwner && pthread_mutex_lock(&state->mutex) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    std::shared_ptr<void>* keepAlive = &storage->keepAlive;
    HANDLE handle = InsertMutex(state, std::move(storage), keepAlive, initialOwner, false);
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE CreateNamedMutex(LPCSTR name, bool initialOwner) {
    NamedInitialiser initialiser;
    bool lockedHere = false;
    initialiser.initialise = [&](void* payload) {
        auto* state = new (payload) MutexState;
        if (!InitialiseMutex(state, true))
            return false;
        // Locked before any other process can see it, so nobody takes it first. Nobody can
        // hold it yet, so a try always succeeds, and it tells ThreadSanitizer that this lock,
        // taken with the named-object locks held, orders nothing against them.
        lockedHere = initialOwner && pthread_mutex_trylock(&state->mutex) == 0;
        return true;
    };
    initialiser.discard = [&](void* payload) {
        auto* state = static_cast<MutexState*>(payload);
        if (lockedHere)
            pthread_mutex_unlock(&state->mutex);
        lockedHere = false;
        pthread_mutex_destroy(&state->mutex);
    };
    bool existed = false;
    auto object = CreateNamedObject(name, NamedKind::kMutex, initialiser, existed);
    if (!object)
        return nullptr;
    auto* state = static_cast<MutexState*>(object->Payload());
    std::shared_ptr<void>* keepAlive = &object->keepAlive;
    HANDLE handle = InsertMutex(state, std::move(object), keepAlive, lockedHere, true);
    if (handle)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace
}  // namespace orvane::posix

extern "C" HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    if (name == nullptr || name[0] == '\0') {
        return orvane::posix::CreateUnnamedMutex(initialOwner != FALSE);
    }
    return orvane::posix::CreateNamedMutex(name, initialOwner != FALSE);
}

extern "C" HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = orvane::posix::OpenNamedObject(name, orvane::posix::NamedKind::kMutex);
    if (!object)
        return nullptr;
    auto* state = static_cast<orvane::posix::MutexState*>(object->Payload());
    std::shared_ptr<void>* keepAlive = &object->keepAlive;
    return orvane::posix::InsertMutex(state, std::move(object), keepAlive, false, true);
}

extern "C" BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = orvane::posix::LookupHandleAs<orvane::posix::Mutex>(handle);
    if (!mutex)
        return FALSE;
    return mutex->Release();
}
