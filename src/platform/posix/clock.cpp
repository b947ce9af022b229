// The monotonic clock and Win32 time-outs as deadlines (see clock.h).
#include "platform/posix/clock.h"

namespace orvane::posix {

namespace {
constexpr long kNanosecondsPerSecond = 1000000000L;
constexpr long kNanosecondsPerMillisecond = 1000000L;
}  // namespace

int64_t MonotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying: in a 32-bit long, three seconds of nanoseconds would already
    // overflow.
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

timespec DeadlineOn(clockid_t clock, DWORD milliseconds) {
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * kNanosecondsPerMillisecond;
    // One carry is enough: both parts are below a second, so 0.7 s plus 2500 ms gives 2 s and
    // 1.2e9 ns, which becomes 3 s and 0.2e9 ns.
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosecondsPerSecond;
    }
    return deadline;
}

bool DeadlineAfter(DWORD milliseconds, timespec& deadline) {
    // The caller's deadline is left unwritten here, so it must not be read after false.
    if (milliseconds == INFINITE)
        return false;
    deadline = DeadlineOn(CLOCK_MONOTONIC, milliseconds);
    return true;
}

}  // namespace orvane::posix
