// Reading through SerialRead without spinning. SerialRead returns 1 with nothing taken when the
// port's receive buffer exists but is empty (a drain that found nothing leaves one), when another
// reader took the bytes first, or when the port is being closed; a plain loop around it then
// burns a core until the next bytes arrive. This helper backs off instead: it retries at once,
// then sleeps from 50 us doubling up to 10 ms, and starts over when bytes come.
#pragma once

#include "orvane_serial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace orvane::tools {

// One block from the port: true with *data/*size set (free with OrvaneSerialFree), or false when
// the index no longer names an open port, or when stop became true while nothing came.
inline bool ReadBlock(int index, unsigned char** data, int* size,
                      const std::atomic<bool>* stop = nullptr) {
    std::chrono::microseconds pause(0);
    for (;;) {
        *data = nullptr;
        *size = 0;
        if (SerialRead(index, data, size) == 0)
            return false;
        if (*data != nullptr)
            return true;
        if (stop != nullptr && stop->load())
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        pause = pause.count() == 0 ? std::chrono::microseconds(50)
                                   : std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace orvane::tools
