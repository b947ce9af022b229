// Sleep.
//
// Keeps: the thread is suspended for at least the time given, measured on the monotonic clock and
// resumed after a signal with the time left; 0 yields the processor; INFINITE never returns.
// Differs: the time is kept to the kernel's resolution, not rounded up to the Windows timer tick.
#include <sched.h>
#include <cerrno>
#include <ctime>

#include "platform/posix/clock.h"
#include "platform/win32.h"

extern "C" void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec deadline{};
    if (!orvane::posix::DeadlineAfter(milliseconds, deadline)) {
        deadline = orvane::posix::DeadlineOn(CLOCK_MONOTONIC, 0);
        deadline.tv_sec += 365L * 24 * 3600 * 100;  // INFINITE: far enough to be never, still valid
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
