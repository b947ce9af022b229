// Threads of the POSIX layer, for the module's unload path.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace orvane::posix {

// Joins every thread made by CreateThread that has signalled its end (all such a thread still
// runs is its return), so that none of them executes library code once this returns. Threads
// still running are left alone. Called at unload after every port was closed; also run lazily
// by CreateThread, so ended threads never pile up.
void JoinEndedThreads();

// The calling thread's kernel id, asked of the kernel once per thread (and again in the child
// after a fork, whose thread has a new id). A fork made without the C library's fork handlers
// (a raw clone) is not seen.
std::uint32_t CachedThreadId();

// pthread_create (through the system-call table) with every signal blocked while the thread is
// made: it starts with the asynchronous signals blocked and keeps them so, and a host's signal
// handlers never run on it (Windows threads see no signals). For every thread of the library.
int StartThreadWithSignalsBlocked(pthread_t* thread, const pthread_attr_t* attributes,
                                  void* (*start)(void*), void* argument);

// A process forked without exec has only the thread that called fork(): the library's threads
// (listeners, the I/O service) are the parent's alone. ForkGeneration() is 0 in the process that
// loaded the library and changes in each such child; LibraryThreadsLostByFork() is true in a
// child forked while a library thread was running (and in that child's own children), where the
// state those threads served is the parent's and must not be driven. In such a child every
// thread that CreateThread made before the fork reads as ended, so no wait on one hangs.
unsigned ForkGeneration();
bool LibraryThreadsLostByFork();

// At unload: frees the list of threads not yet joined if it is empty (false, and nothing freed,
// otherwise); a later CreateThread makes a new one.
bool ReleaseThreadListIfEmpty();

// Test hook, in the tests' build of the library only (ORVANE_TEST_HOOKS): how many threads made
// by CreateThread have not been joined yet.
std::size_t ThreadsNotJoined();

}  // namespace orvane::posix
