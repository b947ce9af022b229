// orvane-bench: the library, through its C API, against the raw limit of the same kind of
// pseudo-terminal pair (plain read/write/poll), in interleaved rounds. The pty limit swings by
// about 2x between runs, so no figure stands alone: each round measures both contenders back to
// back (their order alternating), and the table reports the median of the per-round ratios to
// raw beside the raw medians. Idle cost is measured once: process CPU time while many ports sit
// open with nothing arriving. The open/close rate of a full table (1024 ports) is measured in
// alternating rounds against the raw device calls. Run by hand; a stalled transfer ends the run
// with a message.
//
// Built a second time, against a copy of the library that stamps the stages of the receive path
// (orvane-bench-stages, compiled with ORVANE_STAGE_PROBES; the shipped library has no probes),
// the same source prints the timeline of one round trip: where between the far end's write and
// the reader's take the time goes. orvane-bench runs it at the end when it sits beside it.
#include "harness.h"
#include "orvane_serial.h"
#include "remote_rows.h"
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
#include <fcntl.h>
#include <sys/utsname.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <memory>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#ifdef ORVANE_STAGE_PROBES
extern "C" void OrvaneStageArm();
extern "C" int OrvaneStageRead(int64_t* stamps, int count);
#endif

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
    int tablePorts = 1024;
    bool stages = true;
    bool remote = true;
};

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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
    // farWrite, when given, receives the time of each echo's write (for the stage timeline).
    explicit Echo(int master, std::atomic<int64_t>* farWrite = nullptr)
        : master_(master), stop_(eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this, farWrite] {
            tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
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
                if (farWrite)
                    farWrite->store(NowNs());
                if (!orvane::tools::WriteAll(master_, buf.data(), static_cast<size_t>(n)))
                    return;
            }
        });
    }
    // The echo thread's id (0 until it ran) and CPU time so far.
    pid_t Tid() const { return tid_.load(); }
    double CpuSeconds() {
        clockid_t clock{};
        timespec t{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &t) != 0)
            return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// The client's side of the process (every thread but the echo's): context switches from
// /proc, and system calls where the kernel's syscall tracepoint can be counted (perf events,
// tracefs mounted); -1 for a figure that cannot be had here.
class ClientCounters {
  public:
    explicit ClientCounters(pid_t skip) : skip_(skip) {
        const int id = SyscallTracepoint();
        for (pid_t tid : Tasks()) {
            if (tid == skip_)
                continue;
            if (id < 0) {
                perfOk_ = false;
                continue;
            }
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = static_cast<uint64_t>(id);
            attr.exclude_kernel = 0;
            const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
            if (fd < 0)
                perfOk_ = false;
            else
                fds_.push_back(fd);
        }
    }
    ~ClientCounters() {
        for (int fd : fds_)
            close(fd);
    }
    long Syscalls() const {
        if (!perfOk_)
            return -1;
        long total = 0;
        for (int fd : fds_) {
            uint64_t n = 0;
            if (read(fd, &n, sizeof n) != sizeof n)
                return -1;
            total += static_cast<long>(n);
        }
        return total;
    }
    long Switches() const {
        long total = 0;
        for (pid_t tid : Tasks()) {
            if (tid == skip_)
                continue;
            std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        return total;
    }

  private:
    static std::vector<pid_t> Tasks() {
        std::vector<pid_t> tasks;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    tasks.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
            closedir(dir);
        }
        return tasks;
    }
    static int SyscallTracepoint() {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream file(path);
            int id = -1;
            if (file >> id)
                return id;
        }
        return -1;
    }
    pid_t skip_;
    std::vector<int> fds_;
    bool perfOk_ = true;
};

struct Latency {
    double p50 = 0;
    double p99 = 0;
    double cpuMicros = 0;        // process CPU time per round trip (both ends, every thread)
    double clientCpuMicros = 0;  // the same without the far end's echo thread
    double switches = 0;         // context switches per round trip, client threads
    double syscalls = -1;        // system calls per round trip, client threads (-1: unknown)
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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
    double cpuStart = 0;
    double echoStart = 0;
    long switchesStart = 0;
    long syscallsStart = 0;
    std::unique_ptr<ClientCounters> counters;
    for (int i = 0; i < warmup + samples; ++i) {
        if (i == warmup) {
            counters = std::make_unique<ClientCounters>(echo.Tid());
            switchesStart = counters->Switches();
            syscallsStart = counters->Syscalls();
            cpuStart = ProcessCpuSeconds();
            echoStart = echo.CpuSeconds();
        }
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
    // The counters are read first, and what one reading of them costs (the reads count on the
    // thread that makes them) is taken off.
    const long syscallsEnd = counters->Syscalls();
    const long syscallsOfAReading = counters->Syscalls() - syscallsEnd;
    const double cpuTotal = ProcessCpuSeconds() - cpuStart;
    const double echoCpu = echo.CpuSeconds() - echoStart;
    const long switchesEnd = counters->Switches();
    Latency latency;
    latency.p50 = Percentile(micros, 0.50);
    latency.p99 = Percentile(micros, 0.99);
    latency.cpuMicros = cpuTotal * 1e6 / samples;
    latency.clientCpuMicros = (cpuTotal - echoCpu) * 1e6 / samples;
    latency.switches = static_cast<double>(switchesEnd - switchesStart) / samples;
    latency.syscalls =
        syscallsEnd < 0 || syscallsStart < 0
            ? -1
            : static_cast<double>(syscallsEnd - syscallsStart - syscallsOfAReading) / samples;
    return latency;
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

// The open/close rate of a full table: every port opened, then every port closed, by the
// library (SerialOpen/SerialClose) and by the raw device calls a program would make itself
// (open, read and set the line, take the exclusive lock; put the line back, close), in
// alternating rounds over the same pseudo-terminals.
struct TableRate {
    int ports = 0;
    Figure open{"open of a full table", "us", {}, {}, {}};
    Figure close{"close of a full table", "us", {}, {}, {}};
};

TableRate MeasureTableRate(const Options& o) {
    TableRate r;
    std::vector<PtyPair> pairs(static_cast<size_t>(o.tablePorts));
    for (auto& pair : pairs) {
        std::string error;
        if (!pair.Open(/*keepSlave=*/true, &error))
            Fail("open/close rate: no pseudo-terminal pair: " + error);
    }
    r.ports = o.tablePorts;
    const double n = static_cast<double>(o.tablePorts);
    auto rawRound = [&](double& openUs, double& closeUs) {
        struct Raw {
            int fd;
            termios original;
        };
        std::vector<Raw> open;
        open.reserve(pairs.size());
        const double start = NowSeconds();
        for (auto& pair : pairs) {
            const int fd =
                ::open(pair.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios t{};
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || tcgetattr(fd, &t) != 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0)
                Fail("open/close rate: raw open of " + pair.slavePath + " failed");
            const termios original = t;
            cfmakeraw(&t);
            if (tcsetattr(fd, TCSANOW, &t) != 0)
                Fail("open/close rate: raw line setting failed");
            open.push_back({fd, original});
            g_watchdog->Kick();
        }
        const double opened = NowSeconds();
        for (Raw& raw : open) {
            (void)tcsetattr(raw.fd, TCSANOW, &raw.original);
            ::close(raw.fd);
            g_watchdog->Kick();
        }
        openUs = (opened - start) * 1e6 / n;
        closeUs = (NowSeconds() - opened) * 1e6 / n;
    };
    auto libraryRound = [&](double& openUs, double& closeUs) {
        std::vector<int> ports;
        ports.reserve(pairs.size());
        const double start = NowSeconds();
        for (auto& pair : pairs) {
            const int index = SerialOpen(pair.slavePath.c_str(), 115200, 8, 0, 0);
            if (index < 0)
                Fail("open/close rate: SerialOpen(" + pair.slavePath + ") failed");
            ports.push_back(index);
            g_watchdog->Kick();
        }
        const double opened = NowSeconds();
        for (int index : ports) {
            SerialClose(index);
            g_watchdog->Kick();
        }
        openUs = (opened - start) * 1e6 / n;
        closeUs = (NowSeconds() - opened) * 1e6 / n;
    };
    for (int round = 0; round < 3; ++round) {
        double rawOpen = 0, rawClose = 0, libOpen = 0, libClose = 0;
        if (round % 2) {
            rawRound(rawOpen, rawClose);
            libraryRound(libOpen, libClose);
        } else {
            libraryRound(libOpen, libClose);
            rawRound(rawOpen, rawClose);
        }
        r.open.Add(rawOpen, libOpen);
        r.close.Add(rawClose, libClose);
    }
    return r;
}

#ifdef ORVANE_STAGE_PROBES
// The stages of one 1-byte round trip, stamped by the probe build: the near end sends, the far
// end echoes (its write is the zero of the timeline), and the stamps the library took on the way
// to the reader follow. Medians over the samples whose every stage was reached (a reader that
// found the byte already there never slept, and has no wake to stamp).
int RunStages(const Options& o) {
    const int samples = std::max(200, std::min(o.samples, 5000));
    // The raw loop's two legs, for comparison: near end write -> far end echo -> read returns.
    std::vector<double> rawToFar, rawFromFar, rawTotal, rawWriteCall;
    {
        Link link(false);
        std::atomic<int64_t> farWrite{0};
        Echo echo(link.far(), &farWrite);
        std::vector<uint8_t> scratch(4096);
        g_watchdog->Arm("round trips (raw, for the timeline)", kStallLimit);
        uint8_t byte = 0;
        for (int i = 0; i < 100 + samples; ++i) {
            ++byte;
            farWrite.store(0);
            const int64_t send = NowNs();
            link.Send(&byte, 1);
            const int64_t written = NowNs();
            link.Receive(scratch, [](const uint8_t*, size_t) {});
            const int64_t take = NowNs();
            g_watchdog->Kick();
            const int64_t zero = farWrite.load();
            if (i < 100 || zero == 0)
                continue;
            rawToFar.push_back(static_cast<double>(zero - send) / 1e3);
            rawWriteCall.push_back(static_cast<double>(written - send) / 1e3);
            rawFromFar.push_back(static_cast<double>(take - zero) / 1e3);
            rawTotal.push_back(static_cast<double>(take - send) / 1e3);
        }
    }
    Link lib(true);
    std::atomic<int64_t> farWrite{0};
    Echo echo(lib.far(), &farWrite);
    constexpr int kStages = 7;  // the probe build's stages, in its order
    const char* names[] = {"input seen by the device's waiter",
                           "listener wakes",
                           "drain: first read starts",
                           "drain: last read returns",
                           "read event set",
                           "reader wakes",
                           "reader drains itself",
                           "take: SerialRead returns"};
    // Two paths: the reader asleep in its ring drains the reply itself (input seen, drain,
    // event set, take), or the listener does and wakes the reader (every stage but the one).
    const std::vector<int> ownPath = {0, 2, 3, 4, kStages};
    const std::vector<int> listenerPath = {0, 1, 2, 3, 4, 5, kStages};
    struct Path {
        std::vector<std::vector<double>> at;
        std::vector<double> sendToFar, writeCall, total;
    } own, listener;
    own.at.resize(kStages + 1);
    listener.at.resize(kStages + 1);
    int incomplete = 0;
    g_watchdog->Arm("round trips (library, for the timeline)", kStallLimit);
    const int warmup = 100;
    uint8_t byte = 0;
    for (int i = 0; i < warmup + samples; ++i) {
        ++byte;
        OrvaneStageArm();
        farWrite.store(0);
        const int64_t send = NowNs();
        SerialWrite(lib.index, &byte, 1);
        const int64_t written = NowNs();
        size_t got = 0;
        unsigned char last = 0;
        while (got < 1) {
            unsigned char* block = nullptr;
            int size = 0;
            if (!orvane::tools::ReadBlock(lib.index, &block, &size))
                Fail("SerialRead: port not open");
            got += static_cast<size_t>(size);
            last = size > 0 ? block[size - 1] : last;
            OrvaneSerialFree(block);
        }
        const int64_t take = NowNs();
        g_watchdog->Kick();
        if (last != byte)
            Fail("timeline: the echo differs from what was sent");
        if (i < warmup)
            continue;
        int64_t stamps[kStages + 1] = {};
        OrvaneStageRead(stamps, kStages);
        stamps[kStages] = take;
        const int64_t zero = farWrite.load();
        const bool drainedItself = stamps[6] != 0;
        Path& path = drainedItself ? own : listener;
        const std::vector<int>& stages = drainedItself ? ownPath : listenerPath;
        bool complete = zero != 0;
        for (int k : stages)
            complete = complete && stamps[k] != 0;
        if (!complete) {
            ++incomplete;
            continue;
        }
        for (int k : stages)
            path.at[static_cast<size_t>(k)].push_back(static_cast<double>(stamps[k] - zero) / 1e3);
        path.sendToFar.push_back(static_cast<double>(zero - send) / 1e3);
        path.writeCall.push_back(static_cast<double>(written - send) / 1e3);
        path.total.push_back(static_cast<double>(take - send) / 1e3);
    }
    g_watchdog->Disarm();
    const size_t counted = own.total.size() + listener.total.size();
    std::printf(
        "\nround-trip timeline, 1 byte (probe build of the same sources; %zu of %d round trips, "
        "%d with a stage missing left out)\n",
        counted, samples, incomplete);
    std::printf("  the reader drained the reply itself in %zu of %zu round trips (%.1f %%)\n",
                own.total.size(), counted,
                counted
                    ? 100.0 * static_cast<double>(own.total.size()) / static_cast<double>(counted)
                    : 0.0);
    auto print = [&](const char* title, Path& path, const std::vector<int>& stages) {
        if (path.total.empty())
            return;
        std::printf("  %s (medians of %zu)\n", title, path.total.size());
        std::printf("  %-40s %10s %10s\n", "stage", "at (us)", "step (us)");
        const double toFar = Median(path.sendToFar);
        std::printf("  %-40s %10.1f %10s\n", "near end sends (SerialWrite)", -toFar, "");
        std::printf("  %-40s %10.1f %10.1f\n", "SerialWrite returns",
                    Median(path.writeCall) - toFar, Median(path.writeCall));
        std::printf("  %-40s %10.1f %10.1f\n", "far end writes the echo", 0.0, toFar);
        // "at" is the median of each stage's offset, "step" the median of each sample's own
        // step from the stage before (the medians of offsets need not add up).
        for (size_t j = 0; j < stages.size(); ++j) {
            const auto& offsets = path.at[static_cast<size_t>(stages[j])];
            std::vector<double> steps(offsets.size());
            for (size_t i = 0; i < offsets.size(); ++i) {
                steps[i] =
                    offsets[i] - (j == 0 ? 0.0 : path.at[static_cast<size_t>(stages[j - 1])][i]);
            }
            std::printf("  %-40s %10.1f %10.1f\n", names[stages[j]], Median(offsets),
                        Median(steps));
        }
        std::printf("  %-40s %10.1f\n", "whole round trip, library (p50)", Median(path.total));
    };
    print("the reader drains itself", own, ownPath);
    print("the listener drains, then wakes the reader", listener, listenerPath);
    if (counted == 0)
        return 1;
    std::printf(
        "  raw loop, same run (p50): write returns %.1f us, near end write -> far end echo "
        "%.1f us, echo -> read returns %.1f us, whole round trip %.1f us\n",
        Median(rawWriteCall), Median(rawToFar), Median(rawFromFar), Median(rawTotal));
    return 0;
}
#endif

// Runs the probe build's timeline when it sits next to this program.
void RunStagesBeside(const Options& o) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = 0;
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + "orvane-bench-stages";
    if (access(path.c_str(), X_OK) != 0) {
        std::printf("\n(no round-trip timeline: %s is not built)\n", path.c_str());
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string samples = std::to_string(o.samples);
    const pid_t child = fork();
    if (child == 0) {
        execl(path.c_str(), path.c_str(), "--samples", samples.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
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
        } else if (a == "--table-ports" && value(0, 1024, v)) {
            o.tablePorts = static_cast<int>(v);
        } else if (a == "--no-stages") {
            o.stages = false;
        } else if (a == "--no-remote") {
            o.remote = false;
        } else {
            std::fprintf(
                a == "--help" ? stdout : stderr,
                "Usage: orvane-bench [--rounds N(9)] [--mib M(64)] [--samples S(3000)]\n"
                "                    [--idle-ports P(512)] [--idle-seconds T(5)]\n"
                "                    [--table-ports Q(1024)] [--no-stages] [--no-remote]\n"
                "Interleaved rounds of the library (C API) against raw pty I/O;\n"
                "--idle-ports 0 skips the idle measurement, --table-ports 0 the\n"
                "open/close rate; --no-stages skips the round-trip timeline (run by\n"
                "orvane-bench-stages, a probe build); --no-remote the rfc2217:// rows\n"
                "(ser2net on loopback, against pyserial's client). Exit status: 0 goals hold,\n"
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
#ifdef ORVANE_STAGE_PROBES
    const int staged = RunStages(o);
    g_watchdog = nullptr;
    return staged;
#endif

    const size_t bytes = static_cast<size_t>(o.mib * 1048576.0);
    const auto pattern = orvane::tools::MakePattern(bytes, 0xB0B);
    Figure rx{"far end -> SerialRead", "MB/s", {}, {}, {}};
    Figure tx{"SerialWrite -> far end", "MB/s", {}, {}, {}};
    Figure rtt1p50{"round trip 1 B, p50", "us", {}, {}, {}};
    Figure rtt1p99{"round trip 1 B, p99", "us", {}, {}, {}};
    Figure rtt64p50{"round trip 64 B, p50", "us", {}, {}, {}};
    Figure rtt64p99{"round trip 64 B, p99", "us", {}, {}, {}};
    Figure rtt1cpu{"CPU per 1 B round trip", "us", {}, {}, {}};
    Figure rtt1client{"client CPU per 1 B rt", "us", {}, {}, {}};
    Figure rtt1switches{"ctx switches per 1 B rt", "", {}, {}, {}};
    Figure rtt1syscalls{"syscalls per 1 B rt", "", {}, {}, {}};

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
        rtt1cpu.Add(l1[0].cpuMicros, l1[1].cpuMicros);
        rtt1client.Add(l1[0].clientCpuMicros, l1[1].clientCpuMicros);
        rtt1switches.Add(l1[0].switches, l1[1].switches);
        if (l1[0].syscalls >= 0 && l1[1].syscalls >= 0)
            rtt1syscalls.Add(l1[0].syscalls, l1[1].syscalls);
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
    TableRate table;
    if (o.tablePorts > 0) {
        watchdog.Arm("opening and closing a full table", kStallLimit);
        table = MeasureTableRate(o);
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
    // The goals the library is built to: ratios to raw, but system calls per round trip, which
    // count on their own.
    struct Goal {
        const Figure* f;
        const char* goal;
        double bound;            // > 0: at least this; < 0: at most -bound; 0: reported only
        bool onLibrary = false;  // the bound is on the library's figure, not the ratio
    };
    std::vector<Goal> goals = {
        {&rx, ">= 0.95", 0.95},      {&tx, ">= 0.95", 0.95},         {&rtt1p50, "<= 1.10", -1.1},
        {&rtt1p99, "<= 1.20", -1.2}, {&rtt64p50, "<= 1.10", -1.1},   {&rtt64p99, "", 0},
        {&rtt1cpu, "", 0},           {&rtt1client, "<= 1.50", -1.5}, {&rtt1switches, "", 0}};
    if (!rtt1syscalls.ratio.empty())
        goals.push_back({&rtt1syscalls, "<= 6 calls", -6, true});
    if (table.ports > 0) {
        goals.push_back({&table.open, "<= 4.00", -4});
        goals.push_back({&table.close, "<= 4.00", -4});
    }
    bool allHold = true;
    for (const Goal& g : goals) {
        const double ratio = Median(g.f->ratio);
        // A count is judged at the two digits shown: the benchmark's own rare calls (an
        // allocation, the watchdog) add about 0.001 per round trip to the raw loop's 3 as well.
        const double judged = g.onLibrary ? std::round(Median(g.f->lib) * 100) / 100 : ratio;
        const bool holds = g.bound > 0   ? judged >= g.bound
                           : g.bound < 0 ? judged <= -g.bound
                                         : true;
        const int kind = g.bound != 0 ? 1 : 0;
        if (kind)
            allHold = allHold && holds;
        const std::string name = std::string(g.f->name) + " " + g.f->unit;
        // A count judged as such shows the digits it is judged by.
        std::printf(g.onLibrary ? "%-26s %12.2f %12.2f %10.3f %10.3f  %-10s %s\n"
                                : "%-26s %12.1f %12.1f %10.3f %10.3f  %-10s %s\n",
                    name.c_str(), Median(g.f->raw), Median(g.f->lib), ratio,
                    *std::min_element(g.f->ratio.begin(), g.f->ratio.end()), g.goal,
                    kind ? Verdict(holds) : "-");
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
    if (rtt1syscalls.ratio.empty())
        std::printf(
            "system calls per round trip not counted: they need perf events and tracefs "
            "mounted at /sys/kernel/tracing\n");
    std::printf("\nper-round ratios (library/raw):\n");
    for (const Goal& g : goals) {
        std::printf("  %-24s", g.f->name);
        for (double r : g.f->ratio)
            std::printf(" %.3f", r);
        std::printf("\n");
    }
    if (table.ports > 0) {
        std::printf(
            "\nopen/close rate: %d ports opened, then closed, in 3 alternating rounds (open "
            "and close rows above are per port)\n",
            table.ports);
    }
    std::printf("\ngoals %s\n", allHold ? "hold" : "NOT all met");
    if (o.stages)
        RunStagesBeside(o);
    if (o.remote) {
        watchdog.Disarm();  // the remote rows bound their own waits (pyserial runs apart)
        RemoteRowsOptions remote;
        remote.samples = std::min(o.samples, 1000);
        RunRemoteRows(remote);
    }
    watchdog.Disarm();
    g_watchdog = nullptr;
    return allHold ? 0 : 3;
}
