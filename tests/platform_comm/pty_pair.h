// A raw pseudo-terminal pair for the device tests: the device under test opens slaveName(), the
// test plays the far end on the master. Every wait here is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

class PtyPair {
  public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            return;
        slave_ = name;
        termios t{};
        if (tcgetattr(master_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master_, TCSANOW, &t);
        }
    }
    ~PtyPair() { HangUp(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& slaveName() const { return slave_; }
    int master() const { return master_; }

    // Sends everything towards the device; false when it was not all taken within the time-out.
    bool Send(const void* data, size_t size, int timeoutMs = 5000) {
        const auto* p = static_cast<const uint8_t*>(data);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0) {
            const ssize_t n = write(master_, p, size);
            if (n > 0) {
                p += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (!WaitFor(POLLOUT, deadline))
                return false;
        }
        return true;
    }
    bool Send(const std::string& text) { return Send(text.data(), text.size()); }

    // Receives until count bytes came or the time-out ran out.
    std::vector<uint8_t> Receive(size_t count, int timeoutMs = 5000) {
        std::vector<uint8_t> got;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buffer[4096];
        while (got.size() < count) {
            const size_t want = std::min(sizeof buffer, count - got.size());
            const ssize_t n = read(master_, buffer, want);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
                continue;
            }
            if (!WaitFor(POLLIN, deadline))
                break;
        }
        return got;
    }

    // Closes the far end: the device sees a hang-up.
    void HangUp() {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool WaitFor(short what, Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{master_, what, 0};
        return poll(&p, 1, static_cast<int>(left)) > 0;
    }

    int master_ = -1;
    std::string slave_;
};

}  // namespace orvane::test
