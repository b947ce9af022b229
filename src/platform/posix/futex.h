// Waiting on a 32-bit word with the Linux futex, for events and thread ends.
//
// A word in process memory uses the private futex (cheaper); a word in a shared mapping uses
// the shared one so that waiters of other processes are woken. Deadlines are absolute on
// CLOCK_MONOTONIC, so spurious wake-ups and signals never stretch a time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/win32.h"

namespace orvane::posix {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit words, also in shared mappings");
static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "futex words are 32 bits");

// The monotonic deadline for a Win32 time-out; false for INFINITE (no deadline).
bool DeadlineAfter(DWORD milliseconds, timespec& deadline);

// Sleeps while *word == expected, until woken or the deadline (null: none) passed.
// 0 when woken or the word differed, else -1 with errno (ETIMEDOUT, EINTR, or a real failure).
int FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline,
              bool processShared);

// Wakes up to count waiters of the word.
void FutexWake(std::atomic<std::uint32_t>& word, int count, bool processShared);

}  // namespace orvane::posix
