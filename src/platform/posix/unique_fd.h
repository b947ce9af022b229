// A descriptor that closes itself: what a half-done open holds, so that no early return of it
// leaks one.
//
// Closes through the system-call table, like every other call of the layer, so fault-injection
// tests see these closes too. Closing keeps errno as it was: the close on a failure path runs
// after the failure's errno was taken, and must not replace it. Nothing here retries or checks
// the close (on Linux the descriptor is gone whatever close reports).
#pragma once

#include <cerrno>

#include "platform/posix/syscalls.h"

namespace orvane::posix {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes fd over (a negative value: holds none).
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it (to its next owner); -1 when none was held.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held (if any, and unless it is fd itself) and takes fd over.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            const int error = errno;
            Sys().close(fd_);
            errno = error;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace orvane::posix
