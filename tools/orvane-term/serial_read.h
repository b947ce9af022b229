// Reading through SerialRead in a loop. SerialRead waits whenever the port holds no bytes, so
// a plain loop around it costs nothing while the line is quiet; it still returns 1 with nothing
// taken when another reader took the bytes first, another program's port of the same index woke
// it, or the port is being closed, and the loop then simply calls it again (or stops, when asked).
#pragma once

#include "orvane_serial.h"

#include <atomic>

namespace orvane::tools {

// One block from the port: true with *data/*size set (free with OrvaneSerialFree), or false when
// the index no longer names a working port (closed, or its device gone), or when stop became
// true while nothing came.
inline bool ReadBlock(int index, unsigned char** data, int* size,
                      const std::atomic<bool>* stop = nullptr) {
    for (;;) {
        *data = nullptr;
        *size = 0;
        if (SerialRead(index, data, size) == 0)
            return false;
        if (*data != nullptr)
            return true;
        if (stop != nullptr && stop->load())
            return false;
    }
}

}  // namespace orvane::tools
