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
// the owner releases it, even when every handle to it was closed. Owned mutexes therefore keep
// their backing alive from a process-wide table.
#include <pthread.h>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/posix/errors.h"
#include "platform/posix/futex.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/named_object.h"

namespace orvane::posix {
namespace {

static_assert(sizeof(pthread_mutex_t) <= kNamedPayloadSize, "a mutex fits a named payload");

// The storage of an unnamed mutex, kept alive like a named mapping.
struct PrivateMutex {
    pthread_mutex_t mutex;
};

// What the owning threads of this process keep alive: per owned mutex, the recursion depth held
// here and the memory it lives in.
class Ownerships {
  public:
    void Acquired(pthread_mutex_t* mutex, const std::shared_ptr<void>& backing, bool abandoned) {
        std::lock_guard<std::mutex> lock(mutex_);
        Owned& owned = owned_[mutex];
        // After an abandonment the dead owner's depth means nothing: start again at one.
        owned.depth = abandoned ? 1 : owned.depth + 1;
        owned.backing = backing;
    }

    void Released(pthread_mutex_t* mutex) {
        std::shared_ptr<void> last;  // released outside the lock: it may unmap a named object
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = owned_.find(mutex);
        if (found == owned_.end())
            return;
        if (--found->second.depth == 0) {
            last = std::move(found->second.backing);
            owned_.erase(found);
        }
    }

  private:
    struct Owned {
        unsigned long depth = 0;
        std::shared_ptr<void> backing;
    };
    std::mutex mutex_;
    std::unordered_map<pthread_mutex_t*, Owned> owned_;
};

Ownerships& TheOwnerships() {
    static Ownerships* ownerships = new Ownerships;  // never destroyed: used at unload
    return *ownerships;
}

bool InitialiseMutex(pthread_mutex_t* mutex, bool processShared) {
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
        error = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error == 0 ? TRUE : FailFromErrno(error);
}

class Mutex : public KernelObject {
  public:
    Mutex(pthread_mutex_t* mutex, std::shared_ptr<void> backing)
        : mutex_(mutex), backing_(std::move(backing)) {}

    DWORD Wait(DWORD milliseconds) override {
        int error;
        if (milliseconds == INFINITE) {
            error = pthread_mutex_lock(mutex_);
        } else if (milliseconds == 0) {
            error = pthread_mutex_trylock(mutex_);
            if (error == EBUSY)
                return WAIT_TIMEOUT;
        } else {
            timespec deadline{};
            DeadlineAfter(milliseconds, deadline);
            error = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
            if (error == ETIMEDOUT)
                return WAIT_TIMEOUT;
        }
        if (error == EOWNERDEAD) {
            pthread_mutex_consistent(mutex_);
            return Owned(true) ? WAIT_ABANDONED : WAIT_FAILED;
        }
        if (error != 0) {
            // ENOTRECOVERABLE (an abandoned mutex was released unrepaired) or recursion overflow.
            Fail(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
        return Owned(false) ? WAIT_OBJECT_0 : WAIT_FAILED;
    }

    BOOL Release() {
        int error = pthread_mutex_unlock(mutex_);
        if (error == EPERM)
            return Fail(ERROR_NOT_OWNER);
        if (error != 0)
            return FailFromErrno(error);
        TheOwnerships().Released(mutex_);
        return TRUE;
    }

    // Records an ownership just taken; on failure gives it back.
    bool Owned(bool abandoned) {
        try {
            TheOwnerships().Acquired(mutex_, backing_, abandoned);
            return true;
        } catch (const std::bad_alloc&) {
            pthread_mutex_unlock(mutex_);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }

  private:
    pthread_mutex_t* mutex_;
    std::shared_ptr<void> backing_;  // the named mapping or the private storage
};

HANDLE InsertMutex(pthread_mutex_t* mutex, std::shared_ptr<void> backing, bool owned) {
    std::shared_ptr<Mutex> object;
    try {
        object = std::make_shared<Mutex>(mutex, std::move(backing));
    } catch (const std::bad_alloc&) {
        if (owned)
            pthread_mutex_unlock(mutex);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (owned && !object->Owned(false))
        return nullptr;
    HANDLE handle = InsertHandle(object);
    if (!handle && owned)
        object->Release();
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
    if (!InitialiseMutex(&storage->mutex, false))
        return nullptr;
    if (initialOwner)
        pthread_mutex_lock(&storage->mutex);
    pthread_mutex_t* mutex = &storage->mutex;
    HANDLE handle = InsertMutex(mutex, std::move(storage), initialOwner);
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE CreateNamedMutex(LPCSTR name, bool initialOwner) {
    NamedInitialiser initialiser;
    bool lockedHere = false;
    initialiser.initialise = [&](void* payload) {
        auto* mutex = static_cast<pthread_mutex_t*>(payload);
        if (!InitialiseMutex(mutex, true))
            return false;
        // Owned before any other process can see it, so nobody takes it first.
        lockedHere = initialOwner && pthread_mutex_lock(mutex) == 0;
        return true;
    };
    initialiser.discard = [&](void* payload) {
        auto* mutex = static_cast<pthread_mutex_t*>(payload);
        if (lockedHere)
            pthread_mutex_unlock(mutex);
        lockedHere = false;
        pthread_mutex_destroy(mutex);
    };
    bool existed = false;
    auto object = CreateNamedObject(name, NamedKind::kMutex, initialiser, existed);
    if (!object)
        return nullptr;
    auto* mutex = static_cast<pthread_mutex_t*>(object->Payload());
    HANDLE handle = InsertMutex(mutex, std::move(object), lockedHere);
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
    auto* mutex = static_cast<pthread_mutex_t*>(object->Payload());
    return orvane::posix::InsertMutex(mutex, std::move(object), false);
}

extern "C" BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = orvane::posix::LookupHandleAs<orvane::posix::Mutex>(handle);
    if (!mutex)
        return FALSE;
    return mutex->Release();
}
