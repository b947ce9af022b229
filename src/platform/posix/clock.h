// Time for every wait of the POSIX layer: the monotonic clock and the deadlines made from a
// Win32 time-out in milliseconds.
//
// Keeps: a Win32 time-out is milliseconds on a clock that setting the date does not move
// (CLOCK_MONOTONIC); a deadline is absolute, so a wait restarted after a spurious wake-up or a
// signal never stretches its time-out; INFINITE is "no deadline", never a large number that could
// overflow.
// Differs: deadlines have the kernel's resolution, not the Windows timer tick.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/win32.h"

namespace orvane::posix {

// Monotonic time in nanoseconds, the clock of every deadline.
int64_t MonotonicNowNs();

constexpr int64_t kMillisecond = 1000000;  // in nanoseconds
constexpr int64_t kNoDeadline = INT64_MAX;

// now + ms as a nanosecond deadline, clamped below kNoDeadline (a time-out however long stays a
// deadline, never "none").
inline int64_t AddMs(int64_t now, uint64_t ms) {
    const uint64_t limit = static_cast<uint64_t>(kNoDeadline - now) / kMillisecond;
    return ms >= limit ? kNoDeadline - 1 : now + static_cast<int64_t>(ms) * kMillisecond;
}

// The deadline on clock `clock` that lies `milliseconds` from now (not for INFINITE).
timespec DeadlineOn(clockid_t clock, DWORD milliseconds);

// The monotonic deadline for a Win32 time-out; false for INFINITE (no deadline).
bool DeadlineAfter(DWORD milliseconds, timespec& deadline);

}  // namespace orvane::posix
