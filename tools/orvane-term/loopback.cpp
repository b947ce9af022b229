// The no-argument demo: one end of a fresh pseudo-terminal pair is opened through SerialOpen,
// the program plays the far end on the other. A few lines go out through SerialWrite and come
// back through SerialRead from an echo; then a bulk transfer each way, every byte checked.
// It exits 0 only when everything matched; a stall ends it through the watchdog, never a hang.
#include "harness.h"
#include "open_failure.h"
#include "orvane_serial.h"
#include "orvane_term.h"
#include "serial_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace orvane::term {

namespace {

using tools::NowSeconds;
using tools::PtyPair;
using tools::Watchdog;

constexpr size_t kBulkBytes = 4u << 20;
constexpr size_t kWriteChunk = 64u << 10;
constexpr auto kStallLimit = std::chrono::seconds(20);

// Shows bytes as C-like text: printable ASCII as is, the rest escaped.
std::string Escaped(const std::vector<uint8_t>& bytes) {
    std::string out;
    char hex[8];
    for (uint8_t b : bytes) {
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\\' || b == '"') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7f) {
            out += static_cast<char>(b);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

// The far end: echoes whatever the library sends until told to stop (an eventfd, so stopping
// needs no hang-up and no time-out).
class Echo {
  public:
    explicit Echo(int master) : master_(master), stop_(eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Echo() {
        uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) {
            // Nothing else can stop the thread; the write to a fresh eventfd does not fail.
        }
        thread_.join();
        close(stop_);
    }
    bool failed() const { return failed_.load(); }

  private:
    void Run() {
        std::vector<uint8_t> buf(4096);
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                failed_ = true;
                return;
            }
            if (fds[1].revents)
                return;
            if (!fds[0].revents)
                continue;
            ssize_t n = read(master_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !tools::WriteAll(master_, buf.data(), static_cast<size_t>(n))) {
                failed_ = true;
                return;
            }
        }
    }

    int master_;
    int stop_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Collects exactly `count` bytes through SerialRead (more is a mismatch the caller sees).
std::vector<uint8_t> ReadThroughLibrary(int index, size_t count, Watchdog& watchdog) {
    std::vector<uint8_t> got;
    while (got.size() < count) {
        unsigned char* block = nullptr;
        int size = 0;
        if (!tools::ReadBlock(index, &block, &size))
            break;
        got.insert(got.end(), block, block + size);
        OrvaneSerialFree(block);
        watchdog.Kick();
    }
    return got;
}

double MegabytesPerSecond(size_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

bool SendLines(int index, Watchdog& watchdog) {
    const std::vector<std::vector<uint8_t>> lines = {
        {'h', 'e', 'l', 'l', 'o', ' ', 'f', 'r', 'o', 'm', ' ',  'o',
         'r', 'v', 'a', 'n', 'e', '-', 't', 'e', 'r', 'm', '\r', '\n'},
        [] {
            std::string s = "The quick brown fox jumps over the lazy dog 0123456789\n";
            return std::vector<uint8_t>(s.begin(), s.end());
        }(),
        // Binary: zero bytes, 0xff, XON/XOFF and CR/LF must pass unchanged.
        {0x00, 0x01, 0x11, 0x13, 0x7f, 0x80, 0xff, 0x00, '\r', '\n', 0x1d, 0x03},
    };
    bool ok = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        watchdog.Arm("waiting for the echo of line " + std::to_string(i + 1), kStallLimit);
        SerialWrite(index, line.data(), static_cast<int>(line.size()));
        const auto back = ReadThroughLibrary(index, line.size(), watchdog);
        const bool same = back == line;
        ok = ok && same;
        std::printf("  sent \"%s\"\n  back \"%s\"  %s\n", Escaped(line).c_str(),
                    Escaped(back).c_str(), same ? "ok" : "MISMATCH");
        std::fflush(stdout);
    }
    watchdog.Disarm();
    return ok;
}

// SerialWrite -> far end; the far end reads on its own thread and checks every byte.
bool BulkOut(int index, int master, const std::vector<uint8_t>& pattern, Watchdog& watchdog) {
    watchdog.Arm("sending the bulk transfer through SerialWrite", kStallLimit);
    std::atomic<bool> same{true};
    double end = 0;
    const double start = NowSeconds();
    std::thread sink([&] {
        tools::ReceiveExpected(master, pattern, same, false, [&] { watchdog.Kick(); });
        end = NowSeconds();
    });
    for (size_t off = 0; off < pattern.size(); off += kWriteChunk) {
        const size_t n = std::min(kWriteChunk, pattern.size() - off);
        SerialWrite(index, pattern.data() + off, static_cast<int>(n));
        watchdog.Kick();
    }
    sink.join();
    watchdog.Disarm();
    const double seconds = end - start;
    std::printf("  %.2f MiB SerialWrite -> far end: %.3f s, %.1f MB/s, %s\n",
                static_cast<double>(pattern.size()) / 1048576.0, seconds,
                MegabytesPerSecond(pattern.size(), seconds), same ? "verified" : "MISMATCH");
    std::fflush(stdout);
    return same;
}

// Far end -> SerialRead; the far end writes on its own thread.
bool BulkIn(int index, int master, const std::vector<uint8_t>& pattern, Watchdog& watchdog) {
    watchdog.Arm("receiving the bulk transfer through SerialRead", kStallLimit);
    std::atomic<bool> written{true};
    const double start = NowSeconds();
    std::thread source([&] {
        for (size_t off = 0; off < pattern.size(); off += kWriteChunk) {
            const size_t n = std::min(kWriteChunk, pattern.size() - off);
            if (!tools::WriteAll(master, pattern.data() + off, n)) {
                written = false;
                return;
            }
        }
    });
    bool same = true;
    size_t got = 0;
    while (got < pattern.size()) {
        unsigned char* block = nullptr;
        int size = 0;
        if (!tools::ReadBlock(index, &block, &size)) {
            same = false;
            break;
        }
        const size_t n = static_cast<size_t>(size);
        if (n > pattern.size() - got || std::memcmp(block, pattern.data() + got, n) != 0) {
            same = false;
        }
        got += n;
        OrvaneSerialFree(block);
        watchdog.Kick();
        if (!same)
            break;
    }
    const double seconds = NowSeconds() - start;
    source.join();
    watchdog.Disarm();
    same = same && written;
    std::printf("  %.2f MiB far end -> SerialRead: %.3f s, %.1f MB/s, %s\n",
                static_cast<double>(pattern.size()) / 1048576.0, seconds,
                MegabytesPerSecond(pattern.size(), seconds), same ? "verified" : "MISMATCH");
    std::fflush(stdout);
    return same;
}

}  // namespace

int RunLoopback() {
    PtyPair pair;
    std::string error;
    // The program keeps a slave descriptor so the far end outlives the library's close.
    if (!pair.Open(/*keepSlave=*/true, &error)) {
        std::fprintf(stderr, "orvane-term: no pseudo-terminal pair: %s\n", error.c_str());
        return kExitFailure;
    }
    const int index = SerialOpen(pair.slavePath.c_str(), 115200, 8, 0, 0);
    if (index < 0) {
        const int reason = errno;
        std::fprintf(stderr, "%s\n",
                     OpenFailureMessage(pair.slavePath, reason, "115200 8N1").c_str());
        return kExitOpen;
    }
    std::printf("orvane-term loopback: %s opened through SerialOpen as port %d (115200 8N1)\n",
                pair.slavePath.c_str(), index);
    std::printf("lines through SerialWrite, echoed by the far end, back through SerialRead:\n");
    std::fflush(stdout);

    // A stall closes nothing: the process ends, and the kernel releases the pair.
    Watchdog watchdog("orvane-term", kExitFailure);
    bool ok;
    {
        Echo echo(pair.master);
        ok = SendLines(index, watchdog);
        ok = ok && !echo.failed();
    }
    std::printf("bulk transfers, every byte checked:\n");
    std::fflush(stdout);
    const auto pattern = tools::MakePattern(kBulkBytes, 0x0A5E);
    if (ok)
        ok = BulkOut(index, pair.master, pattern, watchdog);
    if (ok)
        ok = BulkIn(index, pair.master, pattern, watchdog);

    watchdog.Arm("closing the port", kStallLimit);
    const bool closed = SerialClose(index) == 1;
    watchdog.Disarm();
    if (!closed) {
        std::printf("SerialClose(%d) did not report an open port\n", index);
        ok = false;
    }
    std::printf("%s\n", ok ? "loopback ok: every byte came back as sent" : "loopback FAILED");
    std::fflush(stdout);
    return ok ? kExitOk : kExitFailure;
}

}  // namespace orvane::term
