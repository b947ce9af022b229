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

void WriteStandardOutput(const char* text, size_t length, bool flush) {
    std::fwrite(text, 1, length, stdout);
    if (flush)
        std::fflush(stdout);
}

#endif
