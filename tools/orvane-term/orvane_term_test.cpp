// orvane-term driven from outside, as a user runs it: its command line and exit statuses, the
// piped session (bytes both ways, --hex, nothing but the port's bytes on standard output, the
// quiet time after the end of input), the interactive session (raw mode while it runs, the
// terminal restored however it quits) and a device that goes away. The port is one end of a
// pseudo-terminal pair; the test plays the device on the other. The --hex layout and --list's
// reading of sysfs are also tested as units. Every wait is bounded.
#include "harness.h"
#include "hex_dump.h"
#include "open_failure.h"
#include "port_list.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using orvane::tools::PtyPair;

constexpr int kWaitMs = 10000;

// orvane-term as a child process with its standard streams redirected.
class Term {
  public:
    // stdinFd: the child's standard input (-1: a pipe the test writes to).
    Term(const std::vector<std::string>& args, int stdinFd = -1) {
        int in[2] = {-1, -1}, out[2], err[2];
        if (stdinFd < 0 && pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv = {ORVANE_TERM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(stdinFd >= 0 ? stdinFd : in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        if (stdinFd < 0) {
            close(in[0]);
            stdin_ = in[1];
        }
        close(out[1]);
        close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Term() {
        CloseStdin();
        if (pid_ > 0 && status_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            close(stdout_);
        if (stderr_ >= 0)
            close(stderr_);
    }

    bool started() const { return pid_ > 0; }

    bool Type(const std::string& bytes) {
        return stdin_ >= 0 && orvane::tools::WriteAll(stdin_, bytes.data(), bytes.size());
    }
    void CloseStdin() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }

    // Collects the child's output until standard output (or error) contains text or the
    // time-out ran out.
    bool WaitForOutput(const std::string& text, int timeoutMs = kWaitMs) {
        return WaitFor(out_, text, timeoutMs);
    }
    bool WaitForError(const std::string& text, int timeoutMs = kWaitMs) {
        return WaitFor(err_, text, timeoutMs);
    }

    // Waits for the exit; the exit status, 128 + signal when killed, -1 on time-out.
    int Wait(int timeoutMs = kWaitMs) {
        const double deadline = orvane::tools::NowSeconds() + timeoutMs / 1000.0;
        while (status_ == kRunning) {
            int raw = 0;
            const pid_t r = waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (orvane::tools::NowSeconds() > deadline)
                return -1;
            Collect(5);
        }
        while (Collect(0)) {
        }
        return status_;
    }

    void Signal(int signal) { kill(pid_, signal); }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    static constexpr int kRunning = -1000;

    bool WaitFor(const std::string& stream, const std::string& text, int timeoutMs) {
        const double deadline = orvane::tools::NowSeconds() + timeoutMs / 1000.0;
        while (stream.find(text) == std::string::npos) {
            const int left = static_cast<int>((deadline - orvane::tools::NowSeconds()) * 1000);
            if (left <= 0 || !Collect(left))
                return false;
        }
        return true;
    }

    // Reads whatever the child wrote within timeoutMs; false when nothing more came.
    bool Collect(int timeoutMs) {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) <= 0)
            return false;
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                any = true;
            }
        }
        return any;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    int status_ = kRunning;
    std::string out_;
    std::string err_;
};

// Reads exactly count bytes from fd, or what came before the time-out.
std::string ReadExactly(int fd, size_t count, int timeoutMs = kWaitMs) {
    std::string got;
    const double deadline = orvane::tools::NowSeconds() + timeoutMs / 1000.0;
    char buf[256];
    while (got.size() < count) {
        const int left = static_cast<int>((deadline - orvane::tools::NowSeconds()) * 1000);
        if (left <= 0 || !orvane::tools::WaitReadable(fd, left))
            break;
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

struct CliCase {
    const char* id;
    std::vector<std::string> args;
    int status;
    const char* stream;  // "out" or "err": where the text must appear
    const char* text;
};

class OrvaneTermCli : public ::testing::TestWithParam<CliCase> {};

// The library's load banner.
constexpr char kBanner[] = "Orvane Serial 1.0 (";

TEST_P(OrvaneTermCli, ReportsWithDocumentedStatus) {
    const CliCase& c = GetParam();
    Term term(c.args);
    ASSERT_TRUE(term.started());
    EXPECT_EQ(term.Wait(), c.status) << "stderr: " << term.err();
    const std::string& where = std::string(c.stream) == "out" ? term.out() : term.err();
    EXPECT_NE(where.find(c.text), std::string::npos) << c.stream << ": " << where;
    // The library is loaded in every mode; its banner goes to standard error.
    EXPECT_EQ(term.out().find(kBanner), std::string::npos) << term.out();
    EXPECT_NE(term.err().find(kBanner), std::string::npos) << term.err();
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, OrvaneTermCli,
    ::testing::Values(
        CliCase{"Help", {"--help"}, 0, "out", "Exit status:"},
        CliCase{"HelpNamesDisconnected", {"--help"}, 0, "out", "4  the device went away"},
        CliCase{"Version", {"--version"}, 0, "out", "orvane-term 1."},
        CliCase{"List", {"--list"}, 0, "out", "Each name above works as PORT."},
        CliCase{"IdleNotANumber", {"--idle", "soon", "ttyS0"}, 2, "err", "bad --idle 'soon'"},
        CliCase{"IdleNegative", {"--idle", "-5", "ttyS0"}, 2, "err", "bad --idle '-5'"},
        CliCase{"IdleWithoutValue", {"ttyS0", "--idle"}, 2, "err", "--idle needs a number"},
        CliCase{"UnknownOption", {"--bogus", "ttyS0"}, 2, "err", "unknown option --bogus"},
        CliCase{"NoPort", {"--hex"}, 2, "err", "PORT is missing"},
        CliCase{"TooMany", {"a", "9600", "8N1", "x"}, 2, "err", "too many arguments"},
        CliCase{"BaudNotANumber", {"ttyS0", "fast"}, 2, "err", "bad BAUD 'fast'"},
        CliCase{"BaudZero", {"ttyS0", "0"}, 2, "err", "bad BAUD '0'"},
        CliCase{"DataBits9", {"ttyS0", "9600", "9N1"}, 2, "err", "bad FORMAT '9N1'"},
        CliCase{"ParityX", {"ttyS0", "9600", "8X1"}, 2, "err", "bad FORMAT '8X1'"},
        CliCase{"StopBits3", {"ttyS0", "9600", "8N3"}, 2, "err", "bad FORMAT '8N3'"},
        CliCase{"MissingPort",
                {"/dev/orvane-no-such-port", "9600", "7e1.5"},
                3,
                "err",
                "could not open /dev/orvane-no-such-port: no such device; orvane-term --list "
                "shows the serial devices present"},
        CliCase{"NotASerialDevice",
                {"/dev/null"},
                3,
                "err",
                "could not open /dev/null: not a serial device"},
        // Port 1 of the loopback address: nothing listens there.
        CliCase{"RemoteNothingListens",
                {"socket://127.0.0.1:1"},
                3,
                "err",
                "could not open socket://127.0.0.1:1: nothing listens there"},
        CliCase{"RemoteBadName",
                {"rfc2217://127.0.0.1"},
                3,
                "err",
                "could not open rfc2217://127.0.0.1: the name is not scheme://HOST:PORT"}),
    [](const auto& param) { return std::string(param.param.id); });

// A device for the session tests: the test is the far end of a raw pty pair.
class OrvaneTermSession : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device_.Open(/*keepSlave=*/true, &error)) << error;
    }
    PtyPair device_;
};

// Each reason of a refused open in its own words, with what to do about it; the port is never
// opened, so the far end sees nothing.
TEST_F(OrvaneTermSession, ARefusedOpenSaysWhyAndWhatToDo) {
    struct Case {
        const char* id;
        std::vector<std::string> args;
        const char* text;
    };
    // The test itself holds the device with flock, as picocom would.
    const int locked = open(device_.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
    const std::string me = "(pid " + std::to_string(getpid()) + ")";
    const std::vector<Case> cases = {
        {"busy, and by whom", {device_.slavePath}, "in use by test_orvane_ter"},
        {"busy: the holder's pid", {device_.slavePath}, me.c_str()},
        {"busy: the remedy", {device_.slavePath}, "end that program or close the port there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Term term(c.args);
        ASSERT_TRUE(term.started());
        EXPECT_EQ(term.Wait(), 3) << term.err();
        EXPECT_NE(term.err().find("orvane-term: could not open " + device_.slavePath + ": "),
                  std::string::npos)
            << term.err();
        EXPECT_NE(term.err().find(c.text), std::string::npos) << term.err();
    }
    close(locked);
}

// A device the user may not open is told apart from one in use, with the device's group as the
// remedy: orvane-term runs as another user (nobody), which root's test can make it.
TEST_F(OrvaneTermSession, ADeviceTheUserMayNotOpenNamesItsGroup) {
    if (geteuid() != 0) {
        std::printf("skipped: not root: orvane-term cannot be run as another user\n");
        GTEST_SKIP();
    }
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    ASSERT_EQ(chown(device_.slavePath.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(device_.slavePath.c_str(), 0660), 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        execl(ORVANE_TERM_PATH, ORVANE_TERM_PATH, device_.slavePath.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string text;
    char buffer[1024];
    while (orvane::tools::WaitReadable(err[0], kWaitMs)) {
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << text;
    EXPECT_NE(text.find("could not open " + device_.slavePath +
                        ": permission denied; its users are the group dialout: join it "
                        "(sudo usermod -aG dialout $USER) and log in again"),
              std::string::npos)
        << text;
}

TEST(OpenFailure, TheDevicePathFollowsTheLibrarysNameRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/ttyS0"},      {"\\\\.\\com12:", "/dev/ttyS11"},
        {"ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/3", "/dev/pts/3"},
        {"COM0", "/dev/COM0"},       {"COM1x", "/dev/COM1x"},
    };
    for (const auto& [port, path] : cases)
        EXPECT_EQ(orvane::term::DevicePathOf(port), path) << port;
}

// /proc/locks names the holder of a lock; /proc/PID/comm is what that process calls itself,
// which it may set to anything: it is shown as printable text only, never as escape sequences
// or extra lines. A fake /proc keeps the case under the test's control.
TEST_F(OrvaneTermSession, AHoldersNameFromProcIsShownAsPlainText) {
    char root[] = "/tmp/orvane-term-proc-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string proc = root;
    struct stat device {};
    ASSERT_EQ(stat(device_.slavePath.c_str(), &device), 0);
    char node[64];
    std::snprintf(node, sizeof node, "%02x:%02x:%llu", major(device.st_dev), minor(device.st_dev),
                  static_cast<unsigned long long>(device.st_ino));
    auto writeFile = [](const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    struct Case {
        const char* id;
        std::string locks;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a flock holder, named in escape sequences",
         "garbage\n1: FLOCK  ADVISORY  WRITE 4242 00:00:1 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 4242 " +
             std::string(node) + " 0 EOF\n",
         "x?[2J?]0;pwn?y (pid 4242)"},
        {"a waiter is no holder",
         "1: -> FLOCK  ADVISORY  WRITE 4242 " + std::string(node) + " 0 EOF\n", ""},
        {"this library's lock names no process",
         "1: OFDLCK ADVISORY  WRITE -1 " + std::string(node) + " 0 EOF\n",
         "a program using this library"},
        {"a truncated line", "1: FLOCK  ADVISORY\n", ""},
    };
    ASSERT_EQ(mkdir((proc + "/4242").c_str(), 0700), 0);
    // A name may hold any byte but NUL (prctl PR_SET_NAME), a line break too.
    writeFile(proc + "/4242/comm", "x\x1b[2J\x1b]0;pwn\x07y\nz\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        writeFile(proc + "/locks", c.locks);
        EXPECT_EQ(orvane::term::DeviceHolder(device_.slavePath, proc), c.expected);
    }
    unlink((proc + "/4242/comm").c_str());
    rmdir((proc + "/4242").c_str());
    unlink((proc + "/locks").c_str());
    rmdir(root);
}

struct PipedCase {
    const char* id;
    std::vector<std::string> options;
    std::string reply;     // what the device sends back
    std::string expected;  // what must show on standard output
};

class OrvaneTermPiped : public OrvaneTermSession,
                        public ::testing::WithParamInterface<PipedCase> {};

TEST_P(OrvaneTermPiped, InputGoesOutAndOnlyRepliesShowOnStdout) {
    const PipedCase& c = GetParam();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {device_.slavePath, "115200", "8N1"});
    Term term(args);
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.Type(std::string("ping\0\xff\n", 7)));
    EXPECT_EQ(ReadExactly(device_.master, 7), std::string("ping\0\xff\n", 7)) << term.err();
    ASSERT_TRUE(orvane::tools::WriteAll(device_.master, c.reply.data(), c.reply.size()));
    EXPECT_TRUE(term.WaitForOutput(c.expected)) << "stdout: " << term.out();
    term.CloseStdin();  // the end of input quits
    EXPECT_EQ(term.Wait(), 0) << term.err();
    // What a capture file gets: the reply, byte for byte, and nothing else.
    EXPECT_EQ(term.out(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OrvaneTermPiped,
    ::testing::Values(PipedCase{"Plain", {}, "pong\r\n", "pong\r\n"},
                      PipedCase{"Hex",
                                {"--hex"},
                                std::string("\0A\xff\x1d", 4),
                                "00000000  00 41 ff 1d                                       "
                                "|.A..|\n"}),
    [](const auto& param) { return std::string(param.param.id); });

// After the end of piped input the tool waits for the line to be quiet for --idle ms.
struct IdleCase {
    const char* id;
    int idleMs;
    std::vector<std::pair<int, std::string>> replies;  // delay after the end of input, bytes
    std::string expected;                              // all of standard output
    double atLeast;  // seconds from the end of input to the exit, at least
};

class OrvaneTermIdle : public OrvaneTermSession, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(OrvaneTermIdle, PipedInputEndsWhenTheLineHasBeenQuietForIdle) {
    const IdleCase& c = GetParam();
    Term term({"--idle", std::to_string(c.idleMs), device_.slavePath});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.Type("AT\r"));
    ASSERT_EQ(ReadExactly(device_.master, 3), "AT\r") << term.err();
    const double ended = orvane::tools::NowSeconds();
    term.CloseStdin();
    for (const auto& [delayMs, bytes] : c.replies) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(delayMs));
        ASSERT_TRUE(orvane::tools::WriteAll(device_.master, bytes.data(), bytes.size()));
    }
    EXPECT_EQ(term.Wait(), 0) << term.err();
    const double took = orvane::tools::NowSeconds() - ended;
    EXPECT_EQ(term.out(), c.expected) << term.err();
    EXPECT_GE(took, c.atLeast);
}

INSTANTIATE_TEST_SUITE_P(
    QuietTimes, OrvaneTermIdle,
    ::testing::Values(
        // A reply 2 s late is caught with --idle 3000 (the fixed half second lost it).
        IdleCase{"LateReplyCaught", 3000, {{2000, "OK\r\n"}}, "OK\r\n", 2.0 + 3.0},
        // Bytes every 300 ms keep a 700 ms quiet time from running out.
        IdleCase{"TrickleKeepsItOpen",
                 700,
                 {{300, "a"}, {300, "b"}, {300, "c"}, {300, "d"}, {300, "e"}},
                 "abcde",
                 1.5 + 0.7},
        IdleCase{"QuietLineEndsAfterIdle", 300, {}, "", 0.3}),
    [](const auto& param) { return std::string(param.param.id); });

// A pseudo-terminal as the tool's keyboard, left as a new one is: canonical, echoing.
struct Keyboard {
    int master = -1;
    int slave = -1;
    Keyboard() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Keyboard() {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    bool Canonical() const {
        termios t{};
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
};

struct QuitCase {
    const char* id;
    int signal;  // 0: quit with the Ctrl-] key
    int status;
};

class OrvaneTermInteractive : public OrvaneTermSession,
                              public ::testing::WithParamInterface<QuitCase> {};

TEST_P(OrvaneTermInteractive, RawWhileRunningAndRestoredOnQuit) {
    const QuitCase& c = GetParam();
    Keyboard keyboard;
    ASSERT_GE(keyboard.slave, 0);
    ASSERT_TRUE(keyboard.Canonical());
    Term term({device_.slavePath}, keyboard.slave);
    ASSERT_TRUE(term.started());
    // Raw mode is on once the tool says how to quit.
    ASSERT_TRUE(term.WaitForError("Quit with Ctrl-]")) << term.err();
    EXPECT_FALSE(keyboard.Canonical());

    // Ctrl-C is a byte for the device in raw mode, not a signal.
    ASSERT_TRUE(orvane::tools::WriteAll(keyboard.master, "ab\x03", 3));
    EXPECT_EQ(ReadExactly(device_.master, 3), "ab\x03");
    if (c.signal == 0) {
        ASSERT_TRUE(orvane::tools::WriteAll(keyboard.master, "z\x1d", 2));
        EXPECT_EQ(ReadExactly(device_.master, 1), "z");
    } else {
        term.Signal(c.signal);
    }
    EXPECT_EQ(term.Wait(), c.status) << term.err();
    EXPECT_TRUE(keyboard.Canonical());
}

INSTANTIATE_TEST_SUITE_P(WaysOut, OrvaneTermInteractive,
                         ::testing::Values(QuitCase{"QuitKey", 0, 0},
                                           QuitCase{"Sigterm", SIGTERM, 128 + SIGTERM},
                                           QuitCase{"Sighup", SIGHUP, 128 + SIGHUP}),
                         [](const auto& param) { return std::string(param.param.id); });

// The device goes away mid-session (the far end of the pty hangs up, as an unplugged adapter
// does): the tool says so and exits with its own status, the terminal restored.
struct GoneCase {
    const char* id;
    bool interactive;
};

class OrvaneTermGone : public OrvaneTermSession, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(OrvaneTermGone, AVanishedDeviceIsReportedAsDisconnected) {
    const GoneCase& c = GetParam();
    Keyboard keyboard;
    ASSERT_GE(keyboard.slave, 0);
    Term term({device_.slavePath}, c.interactive ? keyboard.slave : -1);
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.WaitForError(" at 115200 8N1")) << term.err();
    ASSERT_TRUE(orvane::tools::WriteAll(device_.master, "hi", 2));
    ASSERT_TRUE(term.WaitForOutput("hi")) << term.err();
    const std::string said = "orvane-term: " + device_.slavePath + " disconnected";
    device_.Close();
    EXPECT_EQ(term.Wait(), 4) << term.err();
    EXPECT_NE(term.err().find(said), std::string::npos) << term.err();
    if (c.interactive) {
        EXPECT_TRUE(keyboard.Canonical());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OrvaneTermGone,
                         ::testing::Values(GoneCase{"Piped", false}, GoneCase{"Interactive", true}),
                         [](const auto& param) { return std::string(param.param.id); });

// The --hex layout, block by block.
struct HexCase {
    const char* id;
    std::vector<std::string> blocks;
    std::string expected;
};

class HexDumpLayout : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexDumpLayout, ShowsOffsetsBytesAndAsciiInTheirColumns) {
    const HexCase& c = GetParam();
    orvane::term::HexDump dump;
    std::string out;
    for (const std::string& block : c.blocks) {
        out += dump.Lines(reinterpret_cast<const unsigned char*>(block.data()), block.size());
    }
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, HexDumpLayout,
    ::testing::Values(
        HexCase{"FullLine",
                {"0123456789abcdef"},
                "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"},
        HexCase{"AcrossALineEnd",
                {std::string("\x00\x1f\x7f\x80\xff hi there, line two", 24)},
                "00000000  00 1f 7f 80 ff 20 68 69  20 74 68 65 72 65 2c 20  |..... hi there, |\n"
                "00000010  6c 69 6e 65 20 74 77 6f                           |line two|\n"},
        HexCase{"NextBlockKeepsItsColumns",
                {"AT\r", "\r\nOK"},
                "00000000  41 54 0d                                          |AT.|\n"
                "00000000           0d 0a 4f 4b                              |   ..OK|\n"},
        HexCase{"BlockEndingALine",
                {"0123456789", "abcdef", "g"},
                "00000000  30 31 32 33 34 35 36 37  38 39                    |0123456789|\n"
                "00000000                                 61 62 63 64 65 66  |          abcdef|\n"
                "00000010  67                                                |g|\n"},
        HexCase{"EmptyBlock", {""}, ""}),
    [](const auto& param) { return std::string(param.param.id); });

// --list over a made-up sysfs: which ttys count, their drivers, names and order.
class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    void Dir(const std::string& path) {
        std::string sofar;
        for (size_t at = 0; at != std::string::npos;) {
            const size_t next = path.find('/', at + 1);
            sofar = root_ + "/" + path.substr(0, next);
            mkdir(sofar.c_str(), 0755);
            at = next;
        }
    }
    void Link(const std::string& path, const std::string& target) {
        const size_t slash = path.find_last_of('/');
        Dir(path.substr(0, slash));
        Dir(target);
        ASSERT_EQ(symlink((root_ + "/" + target).c_str(), (root_ + "/" + path).c_str()), 0) << path;
    }
    void File(const std::string& path, const std::string& text) {
        const size_t slash = path.find_last_of('/');
        Dir(path.substr(0, slash));
        FILE* f = std::fopen((root_ + "/" + path).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // A device directory bound to a driver of a bus.
    void Bound(const std::string& device, const std::string& bus, const std::string& driver) {
        Link(device + "/driver", "bus/" + bus + "/drivers/" + driver);
        Link(device + "/subsystem", "bus/" + bus);
    }
    std::string root_;
};

TEST_F(FakeSysfs, ListsTtysBackedByADeviceWithTheirDriversInNaturalOrder) {
    // ttyS0: a PC's UART under the serial core of newer kernels (port -> ctrl -> pnp device).
    const std::string pnp = "devices/pnp0/00:00";
    Bound(pnp, "pnp", "serial");
    Bound(pnp + "/00:00:0", "serial-base", "ctrl");
    Bound(pnp + "/00:00:0/00:00:0.0", "serial-base", "port");
    Link("class/tty/ttyS0/device", pnp + "/00:00:0/00:00:0.0");
    File("class/tty/ttyS0/type", "4\n");
    // ttyS1: a spare port with no UART behind it.
    Bound("devices/platform/serial8250", "platform", "serial8250");
    Link("class/tty/ttyS1/device", "devices/platform/serial8250");
    File("class/tty/ttyS1/type", "0\n");
    // ttyS10, and ttyS2 with no driver bound.
    Bound("devices/pnp0/00:0a", "pnp", "serial");
    Link("class/tty/ttyS10/device", "devices/pnp0/00:0a");
    File("class/tty/ttyS10/type", "4\n");
    Link("class/tty/ttyS2/device", "devices/pnp0/00:02");
    // A USB serial adapter and a USB modem-class device.
    Bound("devices/usb1/1-1", "usb", "usb");
    File("devices/usb1/1-1/manufacturer", "FTDI\n");
    File("devices/usb1/1-1/product", "FT232R USB UART\n");
    Bound("devices/usb1/1-1/1-1:1.0", "usb", "ftdi_sio");
    Bound("devices/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    Link("class/tty/ttyUSB0/device", "devices/usb1/1-1/1-1:1.0/ttyUSB0");
    Bound("devices/usb1/1-2", "usb", "usb");
    File("devices/usb1/1-2/manufacturer", "Raspberry Pi\n");
    File("devices/usb1/1-2/product", "Pico\n");
    Bound("devices/usb1/1-2/1-2:1.0", "usb", "cdc_acm");
    Link("class/tty/ttyACM0/device", "devices/usb1/1-2/1-2:1.0");
    // Virtual terminals have no device.
    Dir("class/tty/tty");
    Dir("class/tty/ptmx");

    std::vector<orvane::term::SerialDevice> devices;
    ASSERT_TRUE(orvane::term::ListSerialDevices(root_ + "/class/tty", "/dev", devices));
    std::vector<std::string> rows;
    for (const auto& d : devices) {
        std::string aliases;
        for (const auto& a : d.aliases)
            aliases += (aliases.empty() ? "" : ",") + a;
        rows.push_back(d.path + " | " + aliases + " | " + d.driver + " | " + d.description);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "/dev/ttyACM0 | ttyACM0 | cdc_acm (usb) | Raspberry Pi Pico",
                        "/dev/ttyS0 | ttyS0,COM1 | serial (pnp) | ",
                        "/dev/ttyS2 | ttyS2,COM3 |  | ",
                        "/dev/ttyS10 | ttyS10,COM11 | serial (pnp) | ",
                        "/dev/ttyUSB0 | ttyUSB0 | ftdi_sio (usb-serial) | FTDI FT232R USB UART",
                    }));
}

TEST_F(FakeSysfs, AnUnreadableClassDirectoryIsAFailure) {
    std::vector<orvane::term::SerialDevice> devices;
    EXPECT_FALSE(orvane::term::ListSerialDevices(root_ + "/no-such-dir", "/dev", devices));
}

}  // namespace
