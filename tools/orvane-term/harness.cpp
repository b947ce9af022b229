// Raw pseudo-terminal pairs, full writes, patterns and the stall watchdog (see harness.h).
// A new pty slave is canonical, echoes and eats XON/XOFF: both ends are made raw before any
// byte flows, or data comes back altered.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace orvane::tools {

// The source gives up its descriptors by being set to -1. Otherwise both destructors would close
// the same numbers, which may by then belong to another open file.
PtyPair::PtyPair(PtyPair&& other) noexcept
    : master(other.master), keeper(other.keeper), slavePath(std::move(other.slavePath)) {
    other.master = -1;
    other.keeper = -1;
}

PtyPair& PtyPair::operator=(PtyPair&& other) noexcept {
    // Without this test a self-move would close the pair and then store -1 in both fields.
    if (this != &other) {
        Close();
        master = other.master;
        keeper = other.keeper;
        slavePath = std::move(other.slavePath);
        other.master = -1;
        other.keeper = -1;
    }
    return *this;
}

bool PtyPair::Open(Slave slaveEnd, std::string* error) {
    Close();
    auto fail = [&](const char* step) {
        *error = std::string(step) + ": " + std::strerror(errno);
        Close();
        return false;
    };
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return fail("posix_openpt");
    if (grantpt(master) != 0)
        return fail("grantpt");
    if (unlockpt(master) != 0)
        return fail("unlockpt");
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        return fail("ptsname");
    slavePath = name;
    if (!MakeRaw(master))
        return fail("raw master");
    if (slaveEnd == Slave::kNeverOpened)
        return true;  // termios requests on the master act on the slave's settings
    // The slave's line settings live in the slave's tty: open it once to make it raw even when
    // nobody keeps it, so the first bytes after the library's open are not cooked.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return fail("open slave");
    if (!MakeRaw(slave)) {
        int saved = errno;
        close(slave);
        errno = saved;
        return fail("raw slave");
    }
    if (slaveEnd == Slave::kKept) {
        keeper = slave;
    } else {
        close(slave);
    }
    return true;
}

// Safe to repeat: a descriptor is closed only when it is not negative, and both become -1
// afterwards. slavePath keeps its last value.
void PtyPair::Close() {
    if (keeper >= 0)
        close(keeper);
    if (master >= 0)
        close(master);
    keeper = -1;
    master = -1;
}

bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    // Starts from the settings just read, so whatever cfmakeraw does not touch is kept. VMIN 1
    // with VTIME 0 makes a blocking read wait for at least one byte, with no timer.
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// A size of zero succeeds without calling write.
bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After a short write only the rest is offered again: with 10 bytes asked and 4 taken, p
        // moves on by 4 and 6 remain.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool SetNonBlocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        // A time-out (0) and a poll error other than EINTR both come back as false.
        return r > 0;
    }
}

void ReceiveExpected(int fd, const std::vector<uint8_t>& expected, std::atomic<bool>& same,
                     bool stopAtMismatch, const std::function<void()>& progress) {
    std::vector<uint8_t> buf(64u << 10);
    size_t got = 0;
    while (got < expected.size()) {
        // Silence is not a failure here: the loop just waits again, without calling progress.
        // Ending a stalled transfer is left to a watchdog that progress kicks.
        if (!WaitReadable(fd, 1000))
            continue;
        // Capping the read at what is still expected keeps the comparison inside expected and
        // leaves any surplus bytes unread.
        const ssize_t n = read(fd, buf.data(), std::min(buf.size(), expected.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            same = false;
            return;
        }
        if (std::memcmp(buf.data(), expected.data() + got, static_cast<size_t>(n)) != 0) {
            same = false;
            if (stopAtMismatch)
                return;
        }
        // The position advances after a mismatch too, so later bytes are still compared at their
        // own offsets.
        got += static_cast<size_t>(n);
        progress();
    }
}

std::vector<uint8_t> MakePattern(size_t size, uint64_t seed) {
    std::vector<uint8_t> out(size);
    // A xorshift state of zero would stay zero for ever; the added 1 makes seed 0 start from 1.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    while (i < size) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        uint64_t v = x * 0x2545F4914F6CDD1Dull;
        // Each 64-bit value yields its bytes lowest first, whatever the machine's byte order. The
        // last value may be cut short: size 10 takes 8 bytes from the first and 2 from the second.
        for (int k = 0; k < 8 && i < size; ++k, ++i)
            out[i] = static_cast<uint8_t>(v >> (8 * k));
    }
    return out;
}

uint64_t RaiseOpenFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 0;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        // Read again because setrlimit may have failed; the caller gets the limit really in force,
        // or 0 when it could not be read at all.
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<uint64_t>(r.rlim_cur);
}

Watchdog::Watchdog(std::string program, int exitCode, std::function<void()> onExpire)
    : program_(std::move(program)), exitCode_(exitCode), onExpire_(std::move(onExpire)) {
    // Started in the body, when every member Run uses has been constructed.
    thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that Run cannot miss it between testing its condition and going
        // to sleep. The lock is released before join, since Run needs it to wake up and leave.
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Watchdog::Arm(const std::string& what, std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        what_ = what;
        limit_ = limit;
        // A new generation makes Run drop the old deadline, even when one phase is armed straight
        // after another without Disarm.
        ++generation_;
    }
    Kick();
    changed_.notify_all();
}

void Watchdog::Disarm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        ++generation_;
    }
    changed_.notify_all();
}

void Watchdog::Run() {
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (!armed_) {
            changed_.wait(lock, [&] { return quit_ || armed_; });
            continue;
        }
        // Armed: look at the progress counter a few times per limit; a phase that moved on
        // (new generation) or made progress starts a new limit.
        const uint64_t generation = generation_;
        uint64_t seen = progress_.load(std::memory_order_relaxed);
        auto deadline = steady_clock::now() + limit_;
        // A limit of 20 s is checked every 2.5 s; one of 200 ms every 50 ms, as an eighth of it
        // would be only 25 ms. A stall may therefore be noticed up to about one step late.
        const auto step = std::max(milliseconds(50), limit_ / 8);
        while (!quit_ && armed_ && generation_ == generation) {
            // No predicate is needed: after any wake-up, spurious ones included, the loop
            // conditions and the counter are examined afresh.
            changed_.wait_for(lock, step);
            uint64_t now = progress_.load(std::memory_order_relaxed);
            if (now != seen) {
                seen = now;
                deadline = steady_clock::now() + limit_;
            } else if (steady_clock::now() >= deadline && armed_ && generation_ == generation) {
                std::fprintf(stderr, "%s: no progress for %lld ms while %s; giving up\n",
                             program_.c_str(), static_cast<long long>(limit_.count()),
                             what_.c_str());
                std::fflush(stderr);
                // mutex_ is still held here, so onExpire_ must not call Arm or Disarm, which would
                // deadlock. Kick takes no lock.
                if (onExpire_)
                    onExpire_();
                // _exit skips atexit handlers and static destructors, which could block on the
                // very thread that is stalled.
                _exit(exitCode_);
            }
        }
    }
}

}  // namespace orvane::tools
