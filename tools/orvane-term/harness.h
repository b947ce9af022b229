// Pieces shared by orvane-term's loopback demo and the benchmark: a raw pseudo-terminal pair,
// full writes, a reproducible byte pattern and a watchdog that turns a stall into a clear exit
// instead of a hang. Linux only; nothing here touches the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::tools {

// A pseudo-terminal pair, both ends raw. The library opens slavePath; the program drives master.
// keeper, when open, is a descriptor of the slave held by the program so that the master does
// not see a hang-up before the library opens the slave or after it closes it. The one pty-pair
// maker of the tree: the tests' device pairs (tests/support/pty_pair.h) are made by it too.
struct PtyPair {
    // What Open does with the slave: opened once to make it raw and closed again, kept open as
    // keeper, or never opened (the program that opens it then holds its only descriptors).
    enum class Slave { kMadeRawAndClosed, kKept, kNeverOpened };

    int master = -1;
    int keeper = -1;
    std::string slavePath;

    PtyPair() = default;
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    PtyPair(PtyPair&& other) noexcept;
    PtyPair& operator=(PtyPair&& other) noexcept;
    ~PtyPair() { Close(); }

    // Opens a new pair; false with the reason in *error.
    bool Open(Slave slave, std::string* error);
    // keepSlave: Slave::kKept, else Slave::kMadeRawAndClosed.
    bool Open(bool keepSlave, std::string* error) {
        return Open(keepSlave ? Slave::kKept : Slave::kMadeRawAndClosed, error);
    }
    void Close();
};

// Makes a terminal descriptor raw: no echo, no translation, no signals, VMIN 1, VTIME 0.
bool MakeRaw(int fd);

// Writes every byte (retrying short writes and EINTR; on a non-blocking descriptor it polls
// for room, which moves bytes through a pty faster than a blocking write); false on an error.
bool WriteAll(int fd, const void* data, size_t size);

// Sets O_NONBLOCK on the descriptor's open file (not on other opens of the same device).
bool SetNonBlocking(int fd);

// Waits up to timeoutMs for fd to become readable; true when it is (or reports an error that a
// read will show).
bool WaitReadable(int fd, int timeoutMs);

// Reads fd until every byte of expected has come, comparing as it goes; progress runs after each
// read. A failed read or a hang-up clears same and stops. A mismatch clears same too, and stops
// only when stopAtMismatch: otherwise the rest is still taken, so a writer that does not watch
// same is never left blocked on a full line. same may be read by another thread meanwhile.
void ReceiveExpected(int fd, const std::vector<uint8_t>& expected, std::atomic<bool>& same,
                     bool stopAtMismatch, const std::function<void()>& progress);

// size bytes of a xorshift pattern seeded by seed: the same seed gives the same bytes.
std::vector<uint8_t> MakePattern(size_t size, uint64_t seed);

// Raises the soft open-files limit to the hard one; returns the new soft limit.
uint64_t RaiseOpenFileLimit();

// Ends the process with a message when a watched phase makes no progress for its limit. While
// disarmed it sleeps without a time-out, so it costs nothing during idle measurements.
class Watchdog {
  public:
    // onExpire runs (on the watchdog thread) just before the process ends with exitCode.
    Watchdog(std::string program, int exitCode, std::function<void()> onExpire = nullptr);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Watches the phase called what: it must call Kick() at least once every limit.
    void Arm(const std::string& what, std::chrono::milliseconds limit);
    void Disarm();
    void Kick() { progress_.fetch_add(1, std::memory_order_relaxed); }

  private:
    void Run();

    std::string program_;
    int exitCode_;
    std::function<void()> onExpire_;
    std::atomic<uint64_t> progress_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool quit_ = false;
    uint64_t generation_ = 0;
    std::string what_;
    std::chrono::milliseconds limit_{0};
    std::thread thread_;
};

// Seconds since an arbitrary start, from the monotonic clock.
inline double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace orvane::tools
