// Futex waits and wakes (see futex.h).
//
// FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, unlike FUTEX_WAIT's relative
// one, which is why it is used even though every wait matches all bits.
#include "platform/posix/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace orvane::posix {

int FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* deadline,
              bool processShared) {
    int op = FUTEX_WAIT_BITSET | (processShared ? 0 : FUTEX_PRIVATE_FLAG);
    long result = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, expected,
                          deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (result == -1 && errno == EAGAIN)
        return 0;  // the word had already changed
    return result == -1 ? -1 : 0;
}

void FutexWake(std::atomic<std::uint32_t>& word, int count, bool processShared) {
    int op = FUTEX_WAKE | (processShared ? 0 : FUTEX_PRIVATE_FLAG);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, count, nullptr, nullptr, 0);
}

}  // namespace orvane::posix
