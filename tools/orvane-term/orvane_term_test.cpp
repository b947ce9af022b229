// orvane-term driven from outside, as a user runs it: its command line and exit statuses, the
// piped session (bytes both ways, --hex) and the interactive session (raw mode while it runs,
// the terminal restored however it quits). The port is one end of a pseudo-terminal pair; the
// test plays the device on the other. Every wait is bounded.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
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

TEST_P(OrvaneTermCli, ReportsWithDocumentedStatus) {
    const CliCase& c = GetParam();
    Term term(c.args);
    ASSERT_TRUE(term.started());
    EXPECT_EQ(term.Wait(), c.status) << "stderr: " << term.err();
    const std::string& where = std::string(c.stream) == "out" ? term.out() : term.err();
    EXPECT_NE(where.find(c.text), std::string::npos) << c.stream << ": " << where;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, OrvaneTermCli,
    ::testing::Values(
        CliCase{"Help", {"--help"}, 0, "out", "Exit status:"},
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
                "could not open /dev/orvane-no-such-port (missing, busy, or settings refused)"}),
    [](const auto& info) { return std::string(info.param.id); });

// A device for the session tests: the test is the far end of a raw pty pair.
class OrvaneTermSession : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(device_.Open(/*keepSlave=*/true, &error)) << error;
    }
    PtyPair device_;
};

struct PipedCase {
    const char* id;
    std::vector<std::string> options;
    std::string reply;     // what the device sends back
    std::string expected;  // what must show on standard output
};

class OrvaneTermPiped : public OrvaneTermSession,
                        public ::testing::WithParamInterface<PipedCase> {};

TEST_P(OrvaneTermPiped, InputGoesOutAndRepliesShowOnStdout) {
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
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OrvaneTermPiped,
    ::testing::Values(PipedCase{"Plain", {}, "pong\r\n", "pong\r\n"},
                      PipedCase{"Hex", {"--hex"}, std::string("\0A\xff\x1d", 4), "00 41 ff 1d"}),
    [](const auto& info) { return std::string(info.param.id); });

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
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
