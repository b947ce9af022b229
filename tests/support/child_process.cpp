// Child processes for cross-process tests: this program re-started in a named role, with a line
// channel over its standard input and output. Linux: fork/exec of /proc/self/exe. Windows:
// CreateProcessA of this module. Every wait is bounded by the caller's time-out.
#include "support/child_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// Starts the running program again as a child process in a named role and exchanges text lines
// with it over two pipes. StartChild puts the role name in the child's environment and returns a
// Child object that owns the process and the parent's pipe ends. RunChildRole looks the name up in
// the map that RegisterChildRole fills, so registration has to come before the lookup. Reads on
// both sides keep the bytes past a line end in a buffer for the next call. The POSIX and Windows
// halves define the same functions, and the platform decides which half is compiled.
extern char** environ;
#endif

namespace orvane::test {

namespace {

constexpr const char* kRoleVariable = "ORVANE_CHILD_ROLE";

// The map is built on first use because registrations run during static initialisation, where the
// order between source files is not fixed. A namespace-scope map could still be unconstructed when
// the first role arrives.
std::map<std::string, ChildRoleBody>& Roles() {
    static std::map<std::string, ChildRoleBody> roles;
    return roles;
}

using Clock = std::chrono::steady_clock;

// The registered children: 0 is a free entry. More children than entries at once go
// unregistered (no test starts that many).
std::atomic<intptr_t> g_startedChildren[256];

// Rounds down to whole milliseconds and never goes below 0: 2.7 ms left gives 2, a passed deadline
// gives 0. The clamp matters because poll takes a negative time-out as "wait for ever".
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Splits one line off the front of the buffer (CR before the LF is dropped: a Windows C
// runtime in text mode writes CRLF).
bool TakeLine(std::string& buffer, std::string& line) {
    size_t end = buffer.find('\n');
    if (end == std::string::npos)
        return false;
    line = buffer.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    buffer.erase(0, end + 1);
    return true;
}

}  // namespace

// A name registered twice keeps the later body. The bool result exists so that a static variable's
// initialiser can make the call.
bool RegisterChildRole(const char* name, ChildRoleBody body) {
    Roles()[name] = body;
    return true;
}

namespace detail {
int RunChildRole(const std::string& role, const std::vector<std::string>& args) {
    auto it = Roles().find(role);
    if (it == Roles().end()) {
        std::fprintf(stderr, "no child role named '%s'\n", role.c_str());
        return 127;
    }
    return it->second(args);
}
}  // namespace detail

void RegisterStartedChild(intptr_t process) {
    for (auto& entry : g_startedChildren) {
        intptr_t free = 0;
        if (entry.compare_exchange_strong(free, process))
            return;
    }
}

void ForgetStartedChild(intptr_t process) {
    for (auto& entry : g_startedChildren) {
        intptr_t registered = process;
        if (entry.compare_exchange_strong(registered, 0))
            return;
    }
}

void EndStartedChildren() {
    for (auto& entry : g_startedChildren) {
        const intptr_t process = entry.exchange(0);
        if (process == 0)
            continue;
#ifdef _WIN32
        TerminateProcess(reinterpret_cast<HANDLE>(process), kKilledExitCode);
#else
        kill(static_cast<pid_t>(process), SIGKILL);
#endif
    }
}

#ifndef _WIN32

namespace {

// One line from a pipe end, read no longer than the deadline. *ended (when asked for) says the
// writer has gone: nothing more will come.
bool ReadFdLine(int fd, std::string& buffer, std::string& line, uint32_t timeoutMs, bool* ended) {
    // The deadline is fixed once, so interrupted polls and partial lines do not extend the wait. A
    // time-out of 0 still takes a buffered line or polls once.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeLine(buffer, line))
            return true;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the time ran out. Bytes of an unfinished line stay in the buffer, so a later
        // call can complete the line.
        if (ready <= 0)
            return false;
        char chunk[512];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A closed write end also wakes poll, and read then returns 0. Text after the last LF is
        // not handed out as a line.
        if (n <= 0) {
            if (ended != nullptr)
                *ended = true;
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

class PosixChild : public Child {
  public:
    PosixChild(pid_t pid, int toChild, int fromChild) : pid_(pid), in_(toChild), out_(fromChild) {
        // A pidfd makes the exit waitable with poll; old kernels fall back to short sleeps.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        RegisterStartedChild(pid_);
    }

    ~PosixChild() override {
        // A child still running is killed and collected here so that it does not outlive the test
        // or stay a zombie. This comes before the closes because Reap polls pidfd_.
        if (pid_ > 0) {
            Kill();
            Reap(5000);
        }
        CloseFd(in_);
        CloseFd(out_);
        CloseFd(pidfd_);
    }

    bool ReadLine(std::string& line, uint32_t timeoutMs) override {
        // The descriptor is closed at end of output, so later calls answer from the buffer at
        // once.
        if (out_ < 0)
            return TakeLine(buffer_, line);
        bool ended = false;
        bool got = ReadFdLine(out_, buffer_, line, timeoutMs, &ended);
        if (ended)
            CloseFd(out_);
        return got;
    }

    bool WriteLine(const std::string& line) override {
        if (in_ < 0)
            return false;
        std::string data = line + "\n";
        const char* p = data.data();
        size_t left = data.size();
        // write may accept only part of the data, so the loop advances by what was taken until
        // nothing is left.
        while (left > 0) {
            ssize_t n = write(in_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    int Wait(uint32_t timeoutMs) override {
        if (pid_ <= 0)
            return status_;
        if (Reap(static_cast<int>(timeoutMs)))
            return status_;
        // The result is -1 here and not kKilledExitCode, which lets a test tell a child that hung
        // from one that was killed before the wait ended.
        Kill();
        Reap(5000);
        return -1;
    }

    void Kill() override {
        if (pid_ > 0)
            kill(pid_, SIGKILL);
    }

  private:
    static void CloseFd(int& fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // Collects the exit status within the time-out; true when the child is gone.
    bool Reap(int timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                          : WIFSIGNALED(status) ? kKilledExitCode
                                                : -1;
                ForgetStartedChild(pid_);
                pid_ = -1;
                return true;
            }
            if (r < 0 && errno != EINTR) {
                ForgetStartedChild(pid_);
                pid_ = -1;
                status_ = -1;
                return true;
            }
            int left = RemainingMs(deadline);
            if (left == 0)
                return false;
            if (pidfd_ >= 0) {
                pollfd p{pidfd_, POLLIN, 0};
                poll(&p, 1, left);
            } else {
                usleep(1000);
            }
        }
    }

    pid_t pid_;
    int in_;
    int out_;
    int pidfd_ = -1;
    int status_ = -1;
    std::string buffer_;
};

}  // namespace

std::unique_ptr<Child> StartChild(const std::string& role, const std::vector<std::string>& args) {
    // Everything the child needs is prepared before fork: after it only exec-safe calls run.
    std::string exe = "/proc/self/exe";
    std::vector<std::string> argStore;
    argStore.push_back(exe);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argStore is complete, since growing the vector could move the
    // strings and leave argv dangling.
    for (auto& a : argStore)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::string marker = std::string(kRoleVariable) + "=" + role;
    std::vector<char*> envp;
    // The length includes the "=", so ORVANE_CHILD_ROLE=x is dropped while a longer name such as
    // ORVANE_CHILD_ROLE_X=1 is kept. Dropping the old marker matters when a child starts a child
    // of its own.
    size_t prefix = std::strlen(kRoleVariable) + 1;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, marker.c_str(), prefix) != 0)
            envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(marker.c_str()));
    envp.push_back(nullptr);

    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of other children. A sibling holding a copy of the write
    // end would hold back end of output. The copies dup2 makes on 0 and 1 do not carry the flag
    // and survive execve.
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return nullptr;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        close(toChild[0]);
        close(toChild[1]);
        return nullptr;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execve(exe.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(127);
    }
    // The parent must drop the child's ends, or its own copy of the write end would keep ReadLine
    // from seeing end of output.
    close(toChild[0]);
    close(fromChild[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(toChild[1]);
        close(fromChild[0]);
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid, toChild[1], fromChild[0]);
}

bool ChildReadLine(std::string& line, uint32_t timeoutMs) {
    // Bytes read beyond the current line live here, so a role that also reads standard input by
    // other means can miss text.
    static std::string buffer;
    return ReadFdLine(0, buffer, line, timeoutMs, nullptr);
}

#else  // _WIN32

namespace {

// One pipe end is read without blocking past the deadline: the anonymous pipes of Windows have
// no waitable read readiness, so the wait looks at the pipe every millisecond.
bool ReadPipeLine(HANDLE pipe, std::string& buffer, std::string& line, uint32_t timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeLine(buffer, line))
            return true;
        DWORD available = 0;
        // The call fails once the writer has closed its end and the pipe is empty, which is how
        // end of output shows up here.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0) {
            if (RemainingMs(deadline) == 0)
                return false;
            Sleep(1);
            continue;
        }
        char chunk[512];
        // Asking for no more than is available keeps ReadFile from waiting. With 700 bytes ready,
        // one round takes 512 and the next 188.
        DWORD want = available < sizeof chunk ? available : static_cast<DWORD>(sizeof chunk);
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, want, &got, nullptr) || got == 0)
            return false;
        buffer.append(chunk, got);
    }
}

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

class WindowsChild : public Child {
  public:
    WindowsChild(HANDLE process, HANDLE toChild, HANDLE fromChild)
        : process_(process), in_(toChild), out_(fromChild) {
        RegisterStartedChild(reinterpret_cast<intptr_t>(process_));
    }

    ~WindowsChild() override {
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
            Kill();
            WaitForSingleObject(process_, 5000);
        }
        ForgetStartedChild(reinterpret_cast<intptr_t>(process_));
        CloseHandle(in_);
        CloseHandle(out_);
        CloseHandle(process_);
    }

    bool ReadLine(std::string& line, uint32_t timeoutMs) override {
        return ReadPipeLine(out_, buffer_, line, timeoutMs);
    }

    bool WriteLine(const std::string& line) override {
        std::string data = line + "\n";
        DWORD written = 0;
        return WriteFile(in_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
               written == data.size();
    }

    int Wait(uint32_t timeoutMs) override {
        if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
            Kill();
            // TerminateProcess only starts the ending, so the wait gives the process time to be
            // gone.
            WaitForSingleObject(process_, 5000);
            return -1;
        }
        // The code is read only after the wait succeeded, because a running process reports
        // STILL_ACTIVE, which is also a possible exit code.
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code))
            return -1;
        return static_cast<int>(code);
    }

    void Kill() override { TerminateProcess(process_, kKilledExitCode); }

  private:
    HANDLE process_;
    HANDLE in_;
    HANDLE out_;
    std::string buffer_;
};

// Handles are made inheritable only for the moment of one CreateProcess, under this lock, so
// a child never inherits the pipe ends of another.
std::mutex g_spawnLock;

}  // namespace

std::unique_ptr<Child> StartChild(const std::string& role, const std::vector<std::string>& args) {
    char exe[MAX_PATH];
    DWORD len = GetModuleFileNameA(nullptr, exe, sizeof exe);
    // A path that does not fit is cut and reported with the full buffer size, so that length
    // counts as a failure.
    if (len == 0 || len >= sizeof exe) {
        ADD_FAILURE() << "GetModuleFileNameA failed: " << GetLastError();
        return nullptr;
    }
    std::string commandLine = QuoteArgument(exe);
    for (const auto& a : args)
        commandLine += " " + QuoteArgument(a);

    // The environment block: ours without any earlier role marker, plus the marker.
    std::string marker = std::string(kRoleVariable) + "=";
    std::string block;
    if (char* env = GetEnvironmentStringsA()) {
        for (char* e = env; *e; e += std::strlen(e) + 1) {
            // Windows ignores case in variable names, hence the comparison without case.
            if (_strnicmp(e, marker.c_str(), marker.size()) != 0)
                block.append(e).push_back('\0');
        }
        FreeEnvironmentStringsA(env);
    }
    block.append(marker + role).push_back('\0');
    // Each entry ends with a NUL, and one more NUL ends the block.
    block.push_back('\0');

    std::lock_guard<std::mutex> lock(g_spawnLock);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &toChild, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return nullptr;
    }
    if (!CreatePipe(&fromChild, &childOut, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        CloseHandle(childIn);
        CloseHandle(toChild);
        return nullptr;
    }
    // Without this the child would inherit the write end of its own standard input and never see
    // it close.
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::fflush(nullptr);
    BOOL ok = CreateProcessA(exe, &commandLine[0], nullptr, nullptr, TRUE, 0, &block[0], nullptr,
                             &startup, &info);
    // Saved before the CloseHandle calls, which may change the last error.
    DWORD error = GetLastError();
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!ok) {
        ADD_FAILURE() << "CreateProcessA failed: " << error;
        CloseHandle(toChild);
        CloseHandle(fromChild);
        return nullptr;
    }
    CloseHandle(info.hThread);
    return std::make_unique<WindowsChild>(info.hProcess, toChild, fromChild);
}

bool ChildReadLine(std::string& line, uint32_t timeoutMs) {
    static std::string buffer;
    return ReadPipeLine(GetStdHandle(STD_INPUT_HANDLE), buffer, line, timeoutMs);
}

#endif

void ChildWriteLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output is a pipe here and so normally buffered in full. Without the flush the
    // parent could wait for a line still held in the child.
    std::fflush(stdout);
}

}  // namespace orvane::test
