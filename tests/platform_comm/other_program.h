// Other programs on the same machine for the device tests: real serial programs (picocom,
// pyserial), the tty_holder fixture, run as this user or as another one. Each runs with its
// standard input on a pipe the test holds (closing it tells the program to end) and its output
// collected; every wait is bounded, and a program still running at the end is killed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace orvane::test {

class OtherProgram {
  public:
    explicit OtherProgram(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        else
            RegisterStartedChild(pid_);  // ended by the watchdog if the test hangs
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    ~OtherProgram() {
        CloseInput();
        if (pid_ > 0 && Wait(2000) == kStillRunning) {
            kill(pid_, SIGKILL);
            Wait(5000);
        }
        if (output_ >= 0)
            close(output_);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    bool started() const { return pid_ > 0; }

    // Until the output holds text (true), or the time-out ran out or the output ended (false).
    bool WaitForText(const std::string& text, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (output_text_.find(text) != std::string::npos)
                return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0 || output_ < 0)
                return false;
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n > 0) {
                output_text_.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                close(output_);
                output_ = -1;
            }
        }
    }
    const std::string& output() const { return output_text_; }

    // Ends the program's standard input: the programs here take it as the sign to end.
    void CloseInput() {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }

    static constexpr int kStillRunning = -1000;
    // The exit status (128 + signal when killed), or kStillRunning after the time-out.
    int Wait(int timeoutMs) {
        if (pid_ <= 0)
            return exit_;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                ForgetStartedChild(pid_);
                pid_ = -1;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_;
            }
            if (done < 0 || Clock::now() >= deadline)
                return done < 0 ? exit_ : kStillRunning;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int exit_ = -1;
    std::string output_text_;
};

// The tty_holder fixture's path (built next to the tests).
inline std::string TtyHolder() {
    return TTY_HOLDER_PATH;
}

// A python3 that has pyserial (Debian's, not one a version manager put first on PATH).
inline std::string Python() {
    return "/usr/bin/python3";
}

// pyserial opening the device with exclusive=True: prints "ready" and then what it reads until
// its input ends, or "refused <reason>" when the open fails.
inline std::vector<std::string> PyserialExclusive(const std::string& device) {
    return {Python(), "-c",
            "import select, sys, serial\n"
            "try:\n"
            "    port = serial.Serial(sys.argv[1], 9600, exclusive=True, timeout=0)\n"
            "except Exception as e:\n"
            "    print('refused', e, flush=True)\n"
            "    sys.exit(1)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    r, _, _ = select.select([sys.stdin, port.fileno()], [], [])\n"
            "    if port.fileno() in r:\n"
            "        print('got', port.read(256).decode(errors='replace'), flush=True)\n"
            "    if sys.stdin in r and not sys.stdin.readline():\n"
            "        break\n"
            "port.close()\n",
            device};
}

// picocom on the device (it takes flock before it configures the line); "Terminal ready" once it
// holds the device.
inline std::vector<std::string> Picocom(const std::string& device) {
    return {"/usr/bin/picocom", "-b", "9600", device};
}

// Another user to run programs as: "uid:gid" of a system user created for the tests (kept for
// later runs), or empty with the reason when there can be none here.
inline std::string OtherUser(std::string& reason) {
    if (geteuid() != 0) {
        reason = "not root: no other user can be created or run as";
        return "";
    }
    const char* name = "orvane-tty-other";
    if (getpwnam(name) == nullptr) {
        const std::string command = std::string("useradd --system --no-create-home --shell ") +
                                    "/usr/sbin/nologin " + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 && getpwnam(name) == nullptr) {
            reason = "useradd failed";
            return "";
        }
    }
    const passwd* user = getpwnam(name);
    if (user == nullptr) {
        reason = "no such user after useradd";
        return "";
    }
    return std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid);
}

}  // namespace orvane::test
