// The servers the remote-port tests talk to, each in a process of its own and each serving a
// pseudo-terminal the test plays the device on: ser2net (Telnet with the serial-port option) and
// pyserial's example server, both from Debian, not ours. Ports are chosen at run time. A server
// that is not installed is reported by missing(), so the test can skip with the reason. Every
// wait is bounded; a server still running at the end is killed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

extern char** environ;

namespace orvane::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
inline int FreeLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Until something accepts on 127.0.0.1:port (true) or timeoutMs passed.
inline bool WaitForListener(int port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline bool Installed(const std::string& path) {
    return access(path.c_str(), X_OK) == 0 || access(path.c_str(), R_OK) == 0;
}

// A process with its output in a file of the test's scratch directory.
class ServerProcess {
  public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(SIGKILL); }

    bool Start(const std::vector<std::string>& argv, const std::string& logPath,
               const std::vector<std::string>& extraEnvironment) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> environment(extraEnvironment);
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        log_ = logPath;
        return pid_ > 0;
    }

    // The exit status once the process ended within timeoutMs, else -1 (it keeps running).
    int Wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // Sends the signal and waits (bounded) for the process to end.
    void Stop(int signal) {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

    std::string Log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// A serial-port server on a pseudo-terminal of its own: the test is the device on pty().
class RemoteServer {
  public:
    enum class Kind { kSer2net, kPyserial };

    static constexpr const char* kSer2netPath = "/usr/sbin/ser2net";
    static constexpr const char* kPyserialServer =
        "/usr/share/doc/python3-serial/examples/rfc2217_server.py";

    // Why this kind of server cannot run here, or empty when it can.
    static std::string Missing(Kind kind) {
        if (kind == Kind::kSer2net && !Installed(kSer2netPath))
            return std::string(kSer2netPath) + " is not installed (Debian package ser2net)";
        if (kind == Kind::kPyserial && !Installed(kPyserialServer))
            return std::string(kPyserialServer) + " is missing (Debian package python3-serial)";
        return "";
    }

    explicit RemoteServer(Kind kind) : kind_(kind) {
        char scratch[] = "/tmp/orvane-remote-XXXXXX";
        if (mkdtemp(scratch) == nullptr) {
            error_ = "no scratch directory";
            return;
        }
        dir_ = scratch;
        Start();
    }
    ~RemoteServer() {
        process_.reset();
        if (!dir_.empty()) {
            for (const char* f : {"/ser2net.yaml", "/server.log", "/ser2net.pid"})
                unlink((dir_ + f).c_str());
            rmdir(dir_.c_str());
        }
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    PtyPair& pty() { return pty_; }
    int port() const { return port_; }
    std::string Name() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    std::string Log() const { return process_ ? process_->Log() : ""; }

    // The server goes at once (SIGKILL): its connections close as a crash closes them.
    void Kill() {
        if (process_)
            process_->Stop(SIGKILL);
    }

  private:
    void Start() {
        if (!pty_.ok()) {
            error_ = "no pseudo-terminal: " + pty_.error();
            return;
        }
        port_ = FreeLocalPort();
        if (port_ <= 0) {
            error_ = "no free port";
            return;
        }
        process_ = std::make_unique<ServerProcess>();
        const std::string log = dir_ + "/server.log";
        bool started = false;
        if (kind_ == Kind::kSer2net) {
            const std::string config = dir_ + "/ser2net.yaml";
            std::ofstream out(config);
            out << "%YAML 1.1\n---\nconnection: &remote\n"
                << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
                << "  connector: serialdev," << pty_.name() << ",9600n81,local\n";
            out.close();
            started = process_->Start(
                {kSer2netPath, "-n", "-d", "-u", "-P", dir_ + "/ser2net.pid", "-c", config}, log,
                {});
        } else {
            started = process_->Start(
                {"/usr/bin/python3", kPyserialServer, "-p", std::to_string(port_), pty_.name()},
                log, {std::string("LD_PRELOAD=") + MODEM_LINES_PRELOAD});
        }
        if (!started) {
            error_ = "the server did not start";
            return;
        }
        if (!WaitForListener(port_, 10000))
            error_ = "the server never listened; its output:\n" + process_->Log();
    }

    Kind kind_;
    PtyPair pty_;
    std::string dir_;
    int port_ = -1;
    std::unique_ptr<ServerProcess> process_;
    std::string error_;
};

}  // namespace orvane::test
