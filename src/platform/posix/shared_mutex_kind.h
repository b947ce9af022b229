// Whether a process-shared mutex that other programs of the user can write over (the table
// mutex and the named mutexes live in the named-object table file) still has the kind it was
// made with, so that a lock of one another program rewrote is refused before it is tried.
//
// The C library reads the kind stored inside the mutex at every lock and trusts it: glibc, given
// a robust mutex turned into a priority-inheritance one whose recorded owner is no thread, ends
// the process on an assertion inside pthread_mutex_lock. The check is made just before the lock,
// so a rewrite landing between the two is not caught; every rewrite made before it is.
#pragma once

#include <pthread.h>

namespace orvane::posix {

// reference: a mutex this process made with the same attributes.
inline bool SameMutexKind(const pthread_mutex_t& shared, const pthread_mutex_t& reference) {
#if defined(__GLIBC__)
    return __atomic_load_n(&shared.__data.__kind, __ATOMIC_RELAXED) == reference.__data.__kind;
#else
    // Other C libraries keep the kind elsewhere; their mutexes go unchecked.
    (void)shared;
    (void)reference;
    return true;
#endif
}

}  // namespace orvane::posix
