// orvane-bench: the library, through its C API, against the raw limit of the same kind of
// pseudo-terminal pair (plain read/write/poll), in interleaved rounds. The pty limit swings by
// about 2x between runs, so no figure stands alone: each round measures both contenders back to
// back (their order alternating), and the table reports the median of the per-round ratios to
// raw beside the raw medians. Idle cost is measured once: process CPU time while many ports sit
// open with nothing arriving. Run by hand; a stalled transfer ends the run with a message.
#include "harness.h"
#include "orvane_serial.h"
#include "serial_read.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

using orvane::tools::NowSeconds;
using orvane::tools::PtyPair;
using orvane::tools::Watchdog;

constexpr size_t kWriteChunk = 64u << 10;
constexpr auto kStallLimit = std::chrono::seconds(30);

struct Options {
    int rounds = 9;
    double mib = 64;
    int samples = 3000;
    int idlePorts = 512;
    double idleSeconds = 5;
};

Watchdog* g_watchdog = nullptr;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "orvane-bench: %s\n", what.c_str());
    std::exit(1);
}

// A pair for one contender: the raw one reads and writes the kept slave descriptor itself, the
// library one opens the slave path through SerialOpen (the kept descriptor only holds the far
// end up across the library's close).
struct Link {
    PtyPair pair;
    int index = -1;  // library port, or -1 for the raw contender

    explicit Link(bool library) {
        std::string error;
        if (!pair.Open(/*keepSlave=*/true, &error))
            Fail("no pseudo-terminal pair: " + error);
        if (library) {
            index = SerialOpen(pair.slavePath.c_str(), 115200, 8, 0, 0);
            if (index < 0)
                Fail("SerialOpen(" + pair.slavePath + ") failed");
        }
    }
    ~Link() {
        if (index >= 0)
            SerialClose(index);
    }
    bool library() const { return index >= 0; }
    int near() const { return pair.keeper; }
    int far() const { return pair.master; }

    // Sends from the near end (SerialWrite, or a plain write of the slave).
    void Send(const uint8_t* data, size_t size) {
        if (library()) {
            SerialWrite(index, data, static_cast<int>(size));
        } else if (!orvane::tools::WriteAll(near(), data, size)) {
            Fail(std::string("write: ") + std::strerror(errno));
        }
    }

    // Receives at the near end: SerialRead's block, or poll + read of the slave. Calls take(p, n)
    // per piece; returns the piece's size.
    template <typename Take>
    size_t Receive(std::vector<uint8_t>& scratch, Take take) {
        if (library()) {
            // As a host does: SerialRead in a plain loop, which waits while nothing is held.
            unsigned char* block = nullptr;
            int size = 0;
            if (!orvane::tools::ReadBlock(index, &block, &size))
                Fail("SerialRead: port not open");
            take(block, static_cast<size_t>(size));
            OrvaneSerialFree(block);
            return static_cast<size_t>(size);
        }
        for (;;) {
            if (!orvane::tools::WaitReadable(near(), 1000))
                continue;
            const ssize_t n = read(near(), scratch.data(), scratch.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail(std::string("read: ") + (n == 0 ? "end of file" : std::strerror(errno)));
            take(scratch.data(), static_cast<size_t>(n));
            return static_cast<size_t>(n);
        }
    }
};

// Far end -> near end: a thread writes the pattern into the master; the near end receives and
// checks it. MB/s from the first write to the last byte received.
double Inbound(Link& link, const std::vector<uint8_t>& pattern) {
    std::atomic<bool> writeFailed{false};
    const double start = NowSeconds();
    std::thread source([&] {
        for (size_t off = 0; off < pattern.size(); off += kWriteChunk) {
            const size_t n = std::min(kWriteChunk, pattern.size() - off);
            if (!orvane::tools::WriteAll(link.far(), pattern.data() + off, n)) {
                writeFailed = true;
                return;
            }
        }
    });
    std::vector<uint8_t> scratch(64u << 10);
    size_t got = 0;
    bool same = true;
    while (got < pattern.size() && same) {
        got += link.Receive(scratch, [&](const uint8_t* p, size_t n) {
            same = n <= pattern.size() - got && std::memcmp(p, pattern.data() + got, n) == 0;
        });
        g_watchdog->Kick();
    }
    const double seconds = NowSeconds() - start;
    source.join();
    if (!same || writeFailed)
        Fail("inbound transfer: bytes differ from what was sent");
    return static_cast<double>(pattern.size()) / seconds / 1e6;
}

// Near end -> far end: the near end sends in chunks; a thread reads the master and checks.
double Outbound(Link& link, const std::vector<uint8_t>& pattern) {
    std::atomic<bool> same{true};
    double end = 0;
    const double start = NowSeconds();
    std::thread sink([&] {
        orvane::tools::ReceiveExpected(link.far(), pattern, same, true, [] { g_watchdog->Kick(); });
        end = NowSeconds();
    });
    for (size_t off = 0; off < pattern.size() && same; off += kWriteChunk) {
        link.Send(pattern.data() + off, std::min(kWriteChunk, pattern.size() - off));
    }
    sink.join();
    if (!same)
        Fail("outbound transfer: bytes differ from what was sent");
    return static_cast<double>(pattern.size()) / (end - start) / 1e6;
}

// The far end echoes everything back until stopped (eventfd: no hang-up needed to stop it).
class Echo {
  public:
    explicit Echo(int master) : master_(master), stop_(eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] {
            std::vector<uint8_t> buf(4096);
            for (;;) {
                pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR)
                    return;
                if (fds[1].revents)
                    return;
                if (!fds[0].revents)
                    continue;
                const ssize_t n = read(master_, buf.data(), buf.size());
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    return;
                }
                if (!orvane::tools::WriteAll(master_, buf.data(), static_cast<size_t>(n)))
                    return;
            }
        });
    }
    ~Echo() {
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) != sizeof one)
            std::abort();
        thread_.join();
        close(stop_);
    }

  private:
    int master_;
    int stop_;
    std::thread thread_;
};

struct Latency {
    double p50 = 0;
    double p99 = 0;
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Round trips of `size` bytes: send, the far end echoes, receive all of them back.
Latency RoundTrips(Link& link, size_t size, int samples) {
    Echo echo(link.far());
    std::vector<uint8_t> out = orvane::tools::MakePattern(size, size);
    std::vector<uint8_t> back;
    std::vector<uint8_t> scratch(4096);
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(samples));
    const int warmup = 100;
    for (int i = 0; i < warmup + samples; ++i) {
        out[0] = static_cast<uint8_t>(i);
        back.clear();
        const double start = NowSeconds();
        link.Send(out.data(), out.size());
        while (back.size() < size) {
            link.Receive(scratch,
                         [&](const uint8_t* p, size_t n) { back.insert(back.end(), p, p + n); });
        }
        const double seconds = NowSeconds() - start;
        if (back != out)
            Fail("round trip: the echo differs from what was sent");
        if (i >= warmup)
            micros.push_back(seconds * 1e6);
        g_watchdog->Kick();
    }
    return {Percentile(micros, 0.50), Percentile(micros, 0.99)};
}

double Median(std::vector<double> v) {
    return Percentile(std::move(v), 0.5);
}

// One figure over the rounds: raw and library values and their per-round ratio.
struct Figure {
    const char* name;
    const char* unit;
    std::vector<double> raw, lib, ratio;
    void Add(double r, double l) {
        raw.push_back(r);
        lib.push_back(l);
        ratio.push_back(r > 0 ? l / r : 0);
    }
};

struct IdleResult {
    int opened = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long contextSwitches = 0;
    long threads = 0;
    double openSeconds = 0;
    double closeSeconds = 0;
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

long ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::strtol(line.c_str() + 8, nullptr, 10);
    }
    return -1;
}

// Many open ports, nothing arriving: what does the process spend while they sit there?
IdleResult Idle(const Options& o) {
    IdleResult r;
    std::vector<PtyPair> pairs(static_cast<size_t>(o.idlePorts));
    std::vector<int> ports;
    const double openStart = NowSeconds();
    for (auto& pair : pairs) {
        std::string error;
        if (!pair.Open(/*keepSlave=*/false, &error))
            Fail("idle: no pseudo-terminal pair: " + error);
        const int index = SerialOpen(pair.slavePath.c_str(), 115200, 8, 0, 0);
        if (index < 0)
            break;
        ports.push_back(index);
        g_watchdog->Kick();
    }
    r.openSeconds = NowSeconds() - openStart;
    r.opened = static_cast<int>(ports.size());
    // Let every listener reach its wait before measuring; nothing is watched meanwhile.
    g_watchdog->Disarm();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.threads = ThreadCount();
    const long switches = ContextSwitches();
    const double cpu = ProcessCpuSeconds();
    const double wall = NowSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
    r.cpuSeconds = ProcessCpuSeconds() - cpu;
    r.wallSeconds = NowSeconds() - wall;
    r.contextSwitches = ContextSwitches() - switches;
    g_watchdog->Arm("closing the idle ports", kStallLimit);
    const double closeStart = NowSeconds();
    for (int index : ports) {
        SerialClose(index);
        g_watchdog->Kick();
    }
    r.closeSeconds = NowSeconds() - closeStart;
    return r;
}

bool ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](double lo, double hi, double& out) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            out = std::strtod(argv[++i], &end);
            return end != argv[i] && *end == 0 && out >= lo && out <= hi;
        };
        double v = 0;
        if (a == "--rounds" && value(1, 1000, v)) {
            o.rounds = static_cast<int>(v);
        } else if (a == "--mib" && value(0.0625, 4096, v)) {
            o.mib = v;
        } else if (a == "--samples" && value(10, 1e7, v)) {
            o.samples = static_cast<int>(v);
        } else if (a == "--idle-ports" && value(0, 1024, v)) {
            o.idlePorts = static_cast<int>(v);
        } else if (a == "--idle-seconds" && value(0.1, 3600, v)) {
            o.idleSeconds = v;
        } else {
            std::fprintf(a == "--help" ? stdout : stderr,
                         "Usage: orvane-bench [--rounds N(9)] [--mib M(64)] [--samples S(3000)]\n"
                         "                    [--idle-ports P(512)] [--idle-seconds T(5)]\n"
                         "Interleaved rounds of the library (C API) against raw pty I/O;\n"
                         "--idle-ports 0 skips the idle measurement. Exit status: 0 goals hold,\n"
                         "1 a transfer failed or stalled, 2 bad arguments, 3 a goal missed.\n");
            if (a == "--help")
                std::exit(0);
            return false;
        }
    }
    return true;
}

const char* Verdict(bool holds) {
    return holds ? "yes" : "NO";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, o))
        return 2;
    const uint64_t fileLimit = orvane::tools::RaiseOpenFileLimit();
    if (o.idlePorts > 0 && fileLimit < static_cast<uint64_t>(o.idlePorts) * 4 + 64) {
        Fail("the open-files limit (" + std::to_string(fileLimit) + ") is too low for " +
             std::to_string(o.idlePorts) + " idle ports");
    }
    if (o.rounds < 9) {
        std::fprintf(stderr, "orvane-bench: fewer than 9 rounds: a quick look, not a figure\n");
    }
    Watchdog watchdog("orvane-bench", 1);
    g_watchdog = &watchdog;

    const size_t bytes = static_cast<size_t>(o.mib * 1048576.0);
    const auto pattern = orvane::tools::MakePattern(bytes, 0xB0B);
    Figure rx{"far end -> SerialRead", "MB/s", {}, {}, {}};
    Figure tx{"SerialWrite -> far end", "MB/s", {}, {}, {}};
    Figure rtt1p50{"round trip 1 B, p50", "us", {}, {}, {}};
    Figure rtt1p99{"round trip 1 B, p99", "us", {}, {}, {}};
    Figure rtt64p50{"round trip 64 B, p50", "us", {}, {}, {}};
    Figure rtt64p99{"round trip 64 B, p99", "us", {}, {}, {}};

    std::fprintf(stderr, "orvane-bench: %d rounds, %.4g MiB each way, %d round trips per size\n",
                 o.rounds, o.mib, o.samples);
    for (int round = 0; round < o.rounds; ++round) {
        Link raw(false);
        Link lib(true);
        // Alternate who goes first, so a drift within a round favours neither.
        Link* order[2] = {&lib, &raw};
        if (round % 2)
            std::swap(order[0], order[1]);
        auto both = [&](const char* what, auto measure) {
            double value[2] = {0, 0};
            for (Link* link : order) {
                watchdog.Arm(std::string(what) + (link->library() ? " (library)" : " (raw)"),
                             kStallLimit);
                value[link->library() ? 1 : 0] = measure(*link);
            }
            watchdog.Disarm();
            return std::make_pair(value[0], value[1]);
        };
        auto in = both("inbound transfer", [&](Link& l) { return Inbound(l, pattern); });
        rx.Add(in.first, in.second);
        auto out = both("outbound transfer", [&](Link& l) { return Outbound(l, pattern); });
        tx.Add(out.first, out.second);
        Latency l1[2], l64[2];
        both("1-byte round trips", [&](Link& l) {
            l1[l.library() ? 1 : 0] = RoundTrips(l, 1, o.samples);
            return 0.0;
        });
        both("64-byte round trips", [&](Link& l) {
            l64[l.library() ? 1 : 0] = RoundTrips(l, 64, o.samples);
            return 0.0;
        });
        rtt1p50.Add(l1[0].p50, l1[1].p50);
        rtt1p99.Add(l1[0].p99, l1[1].p99);
        rtt64p50.Add(l64[0].p50, l64[1].p50);
        rtt64p99.Add(l64[0].p99, l64[1].p99);
        std::fprintf(stderr,
                     "round %d/%d: in %.1f/%.1f MB/s  out %.1f/%.1f MB/s  rtt1 p50 %.0f/%.0f us  "
                     "rtt64 p50 %.0f/%.0f us  (library/raw)\n",
                     round + 1, o.rounds, in.second, in.first, out.second, out.first, l1[1].p50,
                     l1[0].p50, l64[1].p50, l64[0].p50);
    }

    IdleResult idle;
    if (o.idlePorts > 0) {
        watchdog.Arm("opening the idle ports", kStallLimit);
        idle = Idle(o);
        watchdog.Disarm();
    }

    // The table.
    utsname u{};
    uname(&u);
    std::string command;
    for (int i = 0; i < argc; ++i)
        command += (i ? " " : "") + std::string(argv[i]);
    std::printf(
        "\nOrvane Serial benchmark: library through the C API vs raw pty read/write/poll\n");
    std::printf("command: %s\n", command.c_str());
    std::printf(
        "machine: %s %s, %ld CPUs; %d rounds, %.4g MiB per transfer, %d round trips "
        "per size and round\n\n",
        u.sysname, u.release, sysconf(_SC_NPROCESSORS_ONLN), o.rounds, o.mib, o.samples);
    std::printf("%-26s %12s %12s %10s %10s  %-10s %s\n", "figure (median of rounds)", "raw",
                "library", "lib/raw", "ratio min", "goal", "holds");
    struct Goal {
        const Figure* f;
        const char* goal;
        int kind;  // 1: ratio >= 0.9, 2: ratio <= 1.10, 0: reported only
    };
    const Goal goals[] = {{&rx, ">= 0.90", 1}, {&tx, ">= 0.90", 1},       {&rtt1p50, "<= 1.10", 2},
                          {&rtt1p99, "", 0},   {&rtt64p50, "<= 1.10", 2}, {&rtt64p99, "", 0}};
    bool allHold = true;
    for (const Goal& g : goals) {
        const double ratio = Median(g.f->ratio);
        const bool holds = g.kind == 1 ? ratio >= 0.9 : g.kind == 2 ? ratio <= 1.10 : true;
        if (g.kind)
            allHold = allHold && holds;
        const std::string name = std::string(g.f->name) + " " + g.f->unit;
        std::printf("%-26s %12.1f %12.1f %10.3f %10.3f  %-10s %s\n", name.c_str(), Median(g.f->raw),
                    Median(g.f->lib), ratio,
                    *std::min_element(g.f->ratio.begin(), g.f->ratio.end()), g.goal,
                    g.kind ? Verdict(holds) : "-");
    }
    if (o.idlePorts > 0) {
        const double share = idle.wallSeconds > 0 ? idle.cpuSeconds / idle.wallSeconds : 0;
        const bool holds = idle.opened == o.idlePorts && share < 0.001;
        allHold = allHold && holds;
        std::printf("%-26s %12s %11.4f%% %10s %10s  %-10s %s\n", "idle CPU, % of one core", "-",
                    share * 100, "-", "-", "< 0.1 %", Verdict(holds));
        std::printf(
            "\nidle: %d of %d ports open for %.2f s: %.3f ms CPU, %ld context switches, "
            "%ld threads; open %.3f s, close %.3f s for all\n",
            idle.opened, o.idlePorts, idle.wallSeconds, idle.cpuSeconds * 1e3, idle.contextSwitches,
            idle.threads, idle.openSeconds, idle.closeSeconds);
    }
    std::printf("\nper-round ratios (library/raw):\n");
    for (const Goal& g : goals) {
        std::printf("  %-24s", g.f->name);
        for (double r : g.f->ratio)
            std::printf(" %.3f", r);
        std::printf("\n");
    }
    std::printf("\ngoals %s\n", allHold ? "hold" : "NOT all met");
    watchdog.Disarm();
    g_watchdog = nullptr;
    return allHold ? 0 : 3;
}
