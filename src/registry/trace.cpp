// The trace writer and the plain stdout writer of the event messages.
#include "registry/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/standard_output.h"

void DebugTrace(const char* format, ...) {
    if (debugEnabled.load(std::memory_order_relaxed) == 0)
        return;

    char buffer[kTraceBufferSize];
    va_list args;
    va_start(args, format);
    int formatted = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);

    size_t length;
    bool cut;
    if (formatted < 0) {
        // Some C runtimes report truncation this way; keep what fits.
        buffer[kTraceBufferSize - 1] = '\0';
        length = std::strlen(buffer);
        cut = length == kTraceBufferSize - 1;
    } else {
        cut = formatted > kTraceBufferSize - 1;
        length = cut ? kTraceBufferSize - 1 : static_cast<size_t>(formatted);
    }
    if (cut) {
        // A cut text keeps the line end its format closes with, so the next trace line still
        // starts on a line of its own.
        size_t formatLength = std::strlen(format);
        size_t ending = 0;
        while (ending < 2 && ending < formatLength &&
               (format[formatLength - 1 - ending] == '\n' ||
                format[formatLength - 1 - ending] == '\r')) {
            ++ending;
        }
        std::memcpy(buffer + length - ending, format + formatLength - ending, ending);
    }
    // One write of the formatted bytes: the stream serialises writes, so lines of different
    // threads never interleave within a line.
    WriteStandardOutput(buffer, length, true);
}

void WriteStdoutText(const char* text) {
    WriteStandardOutput(text, std::strlen(text), false);
}
