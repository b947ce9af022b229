// Every system call of the POSIX layer goes through this table, so that tests can make the Nth
// call of a kind fail with a chosen errno (fault injection) without a mocking framework.
// The shipped library never changes the table; tests replace entries and restore them
// (tests/support/system_call_faults.h). The calls are listed once, in system_call_list.h.
// Keeps: no Win32 property of its own: each entry means what the kernel's call means.
// Differs: from the bare calls, EINTR is retried where the call is restartable, so callers never
// see it.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>

struct flock;
struct statfs;
struct sockaddr;
struct addrinfo;

namespace orvane::posix {

// One entry per call of system_call_list.h, in its order, with the call's own signature.
struct SystemCalls {
#define ORVANE_SYSTEM_CALL(name, result, parameters, real, failure) result(*name) parameters;
#include "platform/posix/system_call_list.h"
#undef ORVANE_SYSTEM_CALL
};

// The entries by number, in the list's order (for tests that count or fail calls by kind).
enum class SystemCallId : unsigned {
#define ORVANE_SYSTEM_CALL(name, result, parameters, real, failure) name,
#include "platform/posix/system_call_list.h"
#undef ORVANE_SYSTEM_CALL
};

// How a call reports that it failed.
enum class SystemCallFailure {
    kMinusOne,      // -1, errno set
    kMinusOneDone,  // -1, errno set, and the call's work done all the same (close)
    kMapFailed,     // MAP_FAILED, errno set
    kErrorNumber,   // the error number as the result, errno untouched
};

// Each entry's name as the list gives it ("open", "fcntl_lock"), and how it fails, by id.
inline constexpr const char* kSystemCallNames[] = {
#define ORVANE_SYSTEM_CALL(name, result, parameters, real, failure) #name,
#include "platform/posix/system_call_list.h"
#undef ORVANE_SYSTEM_CALL
};
inline constexpr SystemCallFailure kSystemCallFailures[] = {
#define ORVANE_SYSTEM_CALL(name, result, parameters, real, failure) SystemCallFailure::failure,
#include "platform/posix/system_call_list.h"
#undef ORVANE_SYSTEM_CALL
};
inline constexpr std::size_t kSystemCallCount = sizeof kSystemCallNames / sizeof(const char*);

// The table in force. Tests may overwrite entries; everything else only calls through it.
SystemCalls& Sys();

// Test hook, in the tests' build of the library only (ORVANE_TEST_HOOKS): the real system
// calls, for restoring the table.
const SystemCalls& RealSystemCalls();

}  // namespace orvane::posix
