// Waiting on a 32-bit word with the Linux futex, for events and thread ends.
//
// A word in process memory uses the private futex (cheaper); a word in a shared mapping uses
// the shared one so that waiters of other processes are woken.
// Keeps: what the Win32 waits built on it need: a waiter sleeps (no polling) until woken, until
// its deadline (absolute on CLOCK_MONOTONIC, so spurious wake-ups and signals never stretch a
// time-out) or for ever.
// Differs: not a Win32 call itself (the waits of event, mutex and thread are); a wait may end
// without a wake, so every caller tests its word again.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/posix/clock.h"
#include "platform/win32.h"

namespace orvane::posix {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit words, also in shared mappings");
static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "futex words are 32 bits");

// Sleeps while *word == expected, until woken or the deadline (null: none) passed.
// 0 when woken or the word differed, else -1 with errno (ETIMEDOUT, EINTR, or a real failure).
int FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline,
              bool processShared);

// Sleeps until done(the word's value) is true: true then; false when the deadline (null: none)
// passed or the wait failed, with errno ETIMEDOUT or the failure. A wake-up that leaves done
// false, or a signal, only tests it again. done reads a value loaded before each sleep, so a
// change after it ends the sleep at once (the futex compares the word with that value).
template <typename Done>
bool FutexWaitUntil(std::atomic<std::uint32_t>& word, const timespec* deadline, bool processShared,
                    Done done) {
    for (;;) {
        const std::uint32_t seen = word.load();
        if (done(seen))
            return true;
        if (FutexWait(word, seen, deadline, processShared) == 0 || errno == EINTR)
            continue;
        return false;
    }
}

// Wakes up to count waiters of the word.
void FutexWake(std::atomic<std::uint32_t>& word, int count, bool processShared);

}  // namespace orvane::posix
