// Standard output of the host process, written unchanged (see the header for why per platform).
#include "platform/standard_output.h"

#include <cstdio>

#include "platform/win32.h"

#if defined(_WIN32)

void WriteStandardOutput(const char* text, size_t length, bool /*flush*/) {
    // The C runtime's stdout may hold bytes the host printed before; keep their order.
    std::fflush(stdout);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return;
    while (length > 0) {
        DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(output, text, chunk, &written, nullptr) || written == 0)
            return;
        text += written;
        length -= written;
    }
}

#else

#include <poll.h>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/posix/syscalls.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set when a text was dropped because the output took nothing; cleared by the next text that
// goes out. While set, texts do not wait at all: a stalled output costs each listener pass
// nothing, so the bytes it drains keep flowing.
std::atomic<bool> g_outputStalled{false};

int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The stream's own lock, within the bound. A host thread blocked in its own printf on a full
// pipe holds it; waiting for that thread would stall ours with it.
bool LockStreamBefore(Clock::time_point deadline) {
    while (ftrylockfile(stdout) != 0) {
        if (MillisecondsLeft(deadline) == 0)
            return false;
        Sleep(1);
    }
    return true;
}

// Room in the descriptor, within the bound. A descriptor that is closed or broken counts as
// ready: the write then fails at once, as it always did.
bool OutputTakesBytesBefore(Clock::time_point deadline) {
    int fd = fileno(stdout);
    if (fd < 0)
        return true;
    for (;;) {
        pollfd ready{fd, POLLOUT, 0};
        int result = orvane::posix::Sys().poll(&ready, 1, MillisecondsLeft(deadline));
        if (result > 0)
            return true;
        if (result == 0 || (errno == EINTR && MillisecondsLeft(deadline) == 0))
            return false;
        if (errno != EINTR)
            return true;
    }
}

}  // namespace

void WriteStandardOutput(const char* text, size_t length, bool flush) {
    auto bound = g_outputStalled.load(std::memory_order_relaxed) ? std::chrono::milliseconds(0)
                                                                 : kStandardOutputBound;
    auto deadline = Clock::now() + bound;
    if (!LockStreamBefore(deadline)) {
        g_outputStalled.store(true, std::memory_order_relaxed);
        return;
    }
    // With room for one more page a write of a stream's buffer (a pipe's is one page) goes out
    // without blocking, so the stream is handed the text only when there is room.
    if (!OutputTakesBytesBefore(deadline)) {
        funlockfile(stdout);
        g_outputStalled.store(true, std::memory_order_relaxed);
        return;
    }
    std::fwrite(text, 1, length, stdout);
    if (flush)
        std::fflush(stdout);
    funlockfile(stdout);
    g_outputStalled.store(false, std::memory_order_relaxed);
}

#endif
