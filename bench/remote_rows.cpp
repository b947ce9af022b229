// orvane-bench's remote rows: a port opened by name through ser2net over loopback, the library's
// rfc2217:// against pyserial's rfc2217:// client on the same server and device. The far end is
// a pseudo-terminal that echoes; ser2net runs with the test preload that gives it modem lines, so
// pyserial's client (which waits for every control answer) can open it at all. Figures: the open
// (SerialOpen until it returns), the 1-byte round trip, and echo throughput (write and read back
// at once, MB/s of bytes returned).
#include "remote_rows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "serial_read.h"
#include "orvane_serial.h"

// Times the same remote port twice per round, once in this process through the library's C calls
// and once in a Python child, and prints the medians side by side. RunRemoteRows writes a ser2net
// configuration for the pseudo-terminal's slave side, starts the server and waits until its port
// accepts connections. An Echo thread then answers on the master side while the two Measure
// functions run in turn, each returning one Figures. Order matters: the server must be listening
// before a measurement, the echo stops before the server does, and the scratch files go last.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy because it sorts. The index is rounded down with no interpolation: 1000
// samples at q 0.99 give 0.99 * 999 = 989.01, so element 989; four values at 0.5 give 1.5, so
// element 1, the lower of the middle two. An empty list gives 0.
double Percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Binds to port 0, so the kernel picks an unused loopback port, and getsockname reads back which
// one. A failure of either call leaves -1, which the caller's port <= 0 test catches.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool Listening(int port, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        // Each attempt gets a fresh socket, since POSIX leaves a socket's state unspecified after
        // a failed connect.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts argv[0] with its standard output in the file named by output and its input and errors on
// /dev/null. posix_spawn does no PATH search, so argv[0] has to be a path. Returns the child's
// pid, which the caller must reap, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            const char* output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Pointers are taken only once env is complete: a later emplace_back could reallocate the
    // vector and move the strings, leaving earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The far end: echoes what the device receives until stopped.
class Echo {
  public:
    explicit Echo(int master) : master_(master), thread_([this] { Run(); }) {}
    // Run looks at the flag between waits, so the join lasts until the current wait or echo is
    // done. The descriptor stays open; it belongs to the caller.
    ~Echo() {
        stop_ = true;
        thread_.join();
    }

  private:
    void Run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            if (!orvane::tools::WaitReadable(master_, 50))
                continue;
            const ssize_t n = read(master_, buffer.data(), buffer.size());
            if (n > 0)
                orvane::tools::WriteAll(master_, buffer.data(), static_cast<size_t>(n));
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    // Declared last because members are initialised in declaration order: the thread starts
    // running at once and already needs master_ and stop_.
    std::thread thread_;
};

struct Figures {
    // Stays false unless the whole run succeeded; the medians leave out a run without it, whatever
    // its other fields hold.
    bool ok = false;
    double openMs = 0;
    double rttP50 = 0;
    double rttP99 = 0;
    double echoMBs = 0;
};

Figures MeasureLibrary(const std::string& name, int samples, size_t bytes) {
    Figures f;
    const auto start = Clock::now();
    const int index = SerialOpen(name.c_str(), 115200, 8, 0, 0);
    f.openMs = Since(start) * 1000;
    if (index < 0) {
        std::fprintf(stderr, "orvane-bench: SerialOpen(%s) failed\n", name.c_str());
        return f;
    }
    // Appends one block to the given vector and frees it, as the caller owns what a read hands
    // over. It can succeed without adding bytes, which is why the callers loop on what they have
    // collected and not on the number of reads.
    auto readSome = [&](std::vector<uint8_t>& into) {
        unsigned char* block = nullptr;
        int size = 0;
        if (!orvane::tools::ReadBlock(index, &block, &size))
            return false;
        into.insert(into.end(), block, block + size);
        OrvaneSerialFree(block);
        return true;
    };
    std::vector<double> rtts;
    std::vector<uint8_t> got;
    bool ok = true;
    for (int i = 0; i < samples && ok; ++i) {
        got.clear();
        const uint8_t byte = static_cast<uint8_t>(i);
        const auto t = Clock::now();
        SerialWrite(index, &byte, 1);
        while (got.empty() && ok)
            ok = readSome(got);
        rtts.push_back(Since(t) * 1e6);
    }
    const auto pattern = orvane::tools::MakePattern(bytes, 0x2217);
    const auto t = Clock::now();
    // Writing needs its own thread: the echo comes back while data still goes out, and with nobody
    // reading it the buffers along the way could fill and stall both directions. Chunks are 4096
    // bytes with a shorter last one, so 10000 bytes go as 4096, 4096 and 1808.
    std::thread writer([&] {
        for (size_t at = 0; at < bytes; at += 4096)
            SerialWrite(index, pattern.data() + at,
                        static_cast<int>(std::min<size_t>(4096, bytes - at)));
    });
    got.clear();
    while (got.size() < bytes && ok)
        ok = readSome(got);
    // Taken before the join, so the figure ends with the last echoed byte and not with the
    // writer's exit.
    const double seconds = Since(t);
    // The writer uses pattern and index by reference, so it must be finished before the port is
    // closed and the function returns.
    writer.join();
    SerialClose(index);
    f.ok = ok && got == pattern;
    f.rttP50 = Percentile(rtts, 0.5);
    f.rttP99 = Percentile(rtts, 0.99);
    f.echoMBs = static_cast<double>(bytes) / seconds / 1e6;
    return f;
}

// pyserial's client, in a Python process of its own, doing the same steps.
const char kPyserialClient[] =
    "import serial, sys, threading, time\n"
    "url, samples, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
    "t = time.perf_counter()\n"
    "s = serial.serial_for_url(url, baudrate=115200, timeout=10)\n"
    "open_ms = (time.perf_counter() - t) * 1000\n"
    "rtts = []\n"
    "for i in range(samples):\n"
    "    b = bytes([i & 255]); t = time.perf_counter(); s.write(b)\n"
    "    if s.read(1) != b: sys.exit(1)\n"
    "    rtts.append((time.perf_counter() - t) * 1e6)\n"
    "rtts.sort()\n"
    "data = bytes((i * 7 + 3) & 255 for i in range(size))\n"
    "t = time.perf_counter()\n"
    "w = threading.Thread(target=lambda: [s.write(data[i:i + 4096]) for i in range(0, size, "
    "4096)])\n"
    "w.start(); got = bytearray()\n"
    "while len(got) < size:\n"
    "    more = s.read(size - len(got))\n"
    "    if not more: sys.exit(2)\n"
    "    got += more\n"
    "seconds = time.perf_counter() - t; w.join(); s.close()\n"
    "if bytes(got) != data: sys.exit(3)\n"
    "print(open_ms, rtts[len(rtts) // 2], rtts[int((len(rtts) - 1) * 0.99)], size / seconds / "
    "1e6)\n";

// Runs the script above as a child and reads its four printed numbers back from a temporary file.
// The extraction order must match the script's print: open, p50, p99, throughput.
Figures MeasurePyserial(const std::string& name, int samples, size_t bytes) {
    Figures f;
    char out[] = "/tmp/orvane-bench-pyserial-XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0)
        return f;
    // Only the unique name is needed; the child opens the file again by path as its standard
    // output.
    close(fd);
    const pid_t pid = Spawn({"/usr/bin/python3", "-c", kPyserialClient, name + "?ign_set_control",
                             std::to_string(samples), std::to_string(bytes)},
                            {}, out);
    // With -1 WIFEXITED is false, so a failed spawn takes the failure branch too. The message
    // prints the raw wait status: the script's exit code 3 (echoed data differs) shows as 768 on
    // Linux.
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    std::ifstream in(out);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        (in >> f.openMs >> f.rttP50 >> f.rttP99 >> f.echoMBs)) {
        f.ok = true;
    } else {
        std::fprintf(stderr, "orvane-bench: pyserial's client failed (status %d)\n", status);
    }
    unlink(out);
    return f;
}

}  // namespace

void RunRemoteRows(const RemoteRowsOptions& o) {
    if (access("/usr/sbin/ser2net", X_OK) != 0) {
        std::printf("\nremote rows skipped: /usr/sbin/ser2net is not installed\n");
        return;
    }
    orvane::tools::PtyPair pair;
    std::string error;
    if (!pair.Open(/*keepSlave=*/true, &error)) {
        std::printf("\nremote rows skipped: no pseudo-terminal pair: %s\n", error.c_str());
        return;
    }
    const int port = FreePort();
    char dir[] = "/tmp/orvane-bench-ser2net-XXXXXX";
    if (port <= 0 || mkdtemp(dir) == nullptr) {
        std::printf("\nremote rows skipped: no free port or scratch directory\n");
        return;
    }
    const std::string config = std::string(dir) + "/ser2net.yaml";
    {
        // The inner scope closes the stream, so the configuration is fully on disk before ser2net
        // starts and reads it.
        std::ofstream c(config);
        c << "%YAML 1.1\n---\nconnection: &bench\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
          << port << "\n  connector: serialdev," << pair.slavePath << ",115200n81,local\n"
          << "  options:\n    chardelay: false\n";
    }
    const std::string log = std::string(dir) + "/ser2net.log";
    // -n keeps ser2net from forking into the background, so this pid remains the server's own and
    // the kill and waitpid below reach it.
    const pid_t server = Spawn(
        {"/usr/sbin/ser2net", "-n", "-d", "-u", "-P", std::string(dir) + "/pid", "-c", config}, {},
        log.c_str());
    if (server <= 0 || !Listening(port, 10000)) {
        std::printf("\nremote rows skipped: ser2net did not start\n");
    } else {
        // Lives until the end of this branch, so its thread is joined before the server is stopped
        // and before pair is destroyed.
        Echo echo(pair.master);
        const std::string name = "rfc2217://127.0.0.1:" + std::to_string(port);
        std::vector<Figures> library;
        std::vector<Figures> pyserial;
        for (int round = 0; round < o.rounds; ++round) {
            library.push_back(MeasureLibrary(name, o.samples, o.bytes));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ser2net frees it
            pyserial.push_back(MeasurePyserial(name, o.samples, o.bytes));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Median of one field over the successful rounds. If none succeeded the list is empty and
        // the row shows 0.0.
        auto median = [](const std::vector<Figures>& v, double Figures::*field) {
            std::vector<double> values;
            for (const Figures& f : v) {
                if (f.ok)
                    values.push_back(f.*field);
            }
            return Percentile(values, 0.5);
        };
        std::printf(
            "\nremote port over loopback through ser2net (rfc2217://), median of %d rounds,\n"
            "%d round trips and %zu bytes echoed per round\n",
            o.rounds, o.samples, o.bytes);
        std::printf("%-28s %14s %14s\n", "figure", "pyserial", "library");
        const struct {
            const char* name;
            double Figures::*field;
        } rows[] = {{"open, ms", &Figures::openMs},
                    {"round trip 1 B, p50, us", &Figures::rttP50},
                    {"round trip 1 B, p99, us", &Figures::rttP99},
                    {"echo throughput, MB/s", &Figures::echoMBs}};
        for (const auto& row : rows) {
            std::printf("%-28s %14.1f %14.1f\n", row.name, median(pyserial, row.field),
                        median(library, row.field));
        }
    }
    // Also reached when the server started but never listened, so that child is stopped and reaped
    // as well.
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    // rmdir removes only an empty directory, so the files go first; a file that was never created
    // just makes its unlink fail, which is ignored.
    for (const char* f : {"/ser2net.yaml", "/ser2net.log", "/pid"})
        unlink((std::string(dir) + f).c_str());
    rmdir(dir);
}
