// Threads of the POSIX layer, for the module's unload path.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace orvane::posix {

// Ends the parked threads and joins them, with every thread made by CreateThread whose start
// routine has returned (all such a thread still runs is library code on its way to park or
// end), so that none of them executes library code once this returns. Threads still running a
// routine are left alone. Called at unload after every port was closed; CreateThread joins the
// threads that ended by themselves (idle too long), so ended threads never pile up.
void JoinEndedThreads();

// At unload, before JoinEndedThreads: from now on a thread whose routine returns ends instead
// of parking, so none can be left parked in code that is about to go away.
void StopParkingThreads();

// The calling thread's kernel id, asked of the kernel once per thread (and again in the child
// after a fork, whose thread has a new id). A fork made without the C library's fork handlers
// (a raw clone) is not seen.
std::uint32_t CachedThreadId();

// Who the caller is, for requests that belong to their thread (CancelIo): a value no other
// running thread has, and a new one for each routine CreateThread runs, also when a parked thread
// runs them one after another (they are two threads to Win32). Asks the kernel nothing.
std::uint64_t CurrentThreadIdentity();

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

// Test hooks, in the tests' build of the library only (ORVANE_TEST_HOOKS): how many threads made
// by CreateThread have not been joined yet (parked ones included), how many are parked; the
// time a parked thread waits for work before it ends and how many may park (each returns the
// previous value); and parking again after StopParkingThreads.
std::size_t ThreadsNotJoined();
std::size_t ThreadsParked();
DWORD SetParkedIdleForTesting(DWORD milliseconds);
std::size_t SetMaxParkedForTesting(std::size_t count);
void ReopenParkingForTesting();

}  // namespace orvane::posix
