// Linux only: a pseudo-terminal pair made raw, the test's one way to get a device on Linux. The
// code under test opens name() (the slave); the test plays the far end on the master, with plain
// POSIX calls (never through the library's own POSIX layer, so a fault there cannot hide itself
// in the fixture). Every wait is bounded by the time-out given; nothing here blocks forever.
//
// DevicePair::Create() hands one out that keeps a descriptor of the near end open, so closing
// the library's handle is no hang-up. The POSIX layer's own tests make theirs directly and leave
// the near end closed: there the device under test holds the slave's only descriptors, as with a
// real port, and a test that needs one more opens it itself.
#pragma once

#ifndef _WIN32

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/device_pair.h"

namespace orvane::test {

class PtyPair final : public DevicePair {
  public:
    enum class NearEnd { kLeftClosed, kKeptOpen };

    // Check ok() before use; error() says why it is not.
    explicit PtyPair(NearEnd nearEnd = NearEnd::kLeftClosed);
    ~PtyPair() override { HangUp(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !name_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& name() const override { return name_; }
    // The far end, non-blocking; termios requests on it act on the slave's settings.
    int master() const { return master_; }

    using DevicePair::WriteFar;
    bool WriteFar(const void* data, size_t size) override;
    std::vector<uint8_t> ReadFarSome(size_t maxBytes, uint32_t timeoutMs) override;
    // Closes the far end (and the kept near end): the device sees a hang-up.
    void HangUp() override;

  private:
    void Fail(const std::string& step);

    int master_ = -1;
    int slave_ = -1;  // NearEnd::kKeptOpen: our own descriptor of the near end
    std::string name_;
    std::string error_;
};

}  // namespace orvane::test

#endif  // !_WIN32
