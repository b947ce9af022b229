// Sleep.
//
// Keeps: the thread is suspended for at least the time given, measured on the monotonic clock and
// resumed after a signal with the time left; 0 yields the processor; INFINITE never returns.
#include <sched.h>
#include <cerrno>
#include <ctime>

#include "platform/win32.h"

extern "C" void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (milliseconds == INFINITE) {
        deadline.tv_sec += 365L * 24 * 3600 * 100;  // far enough to be never, still valid
    } else {
        deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
