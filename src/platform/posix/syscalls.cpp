// The system-call table of the POSIX layer.
//
// Each entry is a thin wrapper over the system call that retries EINTR where the call can be
// restarted, so no caller ever sees it: waits with a time-out (poll, epoll_wait) restart with the
// time that is left, measured on CLOCK_MONOTONIC. close is never retried: on Linux the descriptor
// is gone even when close reports EINTR, and a retry could close a descriptor another thread just
// received. The table is constant-initialised, so it is usable from any static constructor.
// Each entry of system_call_list.h names its wrapper here.
#include "platform/posix/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include <ctime>

#include "platform/posix/clock.h"

namespace orvane::posix {
namespace {

template <typename Call>
auto RetryInterrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

long long MonotonicMs() {
    return MonotonicNowNs() / 1000000;
}

// Runs a wait that takes a millisecond time-out (negative: none) and restarts it after EINTR with
// what is left of the time-out.
template <typename Wait>
int RetryWithRemainingTimeout(int timeout, Wait wait) {
    const long long deadline = timeout > 0 ? MonotonicMs() + timeout : 0;
    for (;;) {
        int result = wait(timeout);
        if (result != -1 || errno != EINTR)
            return result;
        if (timeout > 0) {
            long long left = deadline - MonotonicMs();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

int RealOpen(const char* path, int flags, mode_t mode) {
    return RetryInterrupted([&] { return ::open(path, flags, mode); });
}

int RealClose(int fd) {
    int result = ::close(fd);
    return (result == -1 && errno == EINTR) ? 0 : result;
}

ssize_t RealRead(int fd, void* buffer, size_t size) {
    return RetryInterrupted([&] { return ::read(fd, buffer, size); });
}

ssize_t RealWrite(int fd, const void* buffer, size_t size) {
    return RetryInterrupted([&] { return ::write(fd, buffer, size); });
}

int RealIoctl(int fd, unsigned long request, void* argument) {
    return RetryInterrupted([&] { return ::ioctl(fd, request, argument); });
}

int RealFcntlLock(int fd, int command, struct flock* lock) {
    return RetryInterrupted([&] { return ::fcntl(fd, command, lock); });
}

int RealFlock(int fd, int operation) {
    return RetryInterrupted([&] { return ::flock(fd, operation); });
}

int RealFstat(int fd, struct stat* status) {
    return ::fstat(fd, status);
}

int RealFstatfs(int fd, struct statfs* system) {
    return RetryInterrupted([&] { return ::fstatfs(fd, system); });
}

int RealStat(const char* path, struct stat* status) {
    return ::stat(path, status);
}

int RealFtruncate(int fd, off_t length) {
    return RetryInterrupted([&] { return ::ftruncate(fd, length); });
}

void* RealMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    return ::mmap(address, length, protection, flags, fd, offset);
}

int RealMunmap(void* address, size_t length) {
    return ::munmap(address, length);
}

int RealEpollCreate1(int flags) {
    return ::epoll_create1(flags);
}

int RealEpollCtl(int epfd, int op, int fd, struct epoll_event* event) {
    return ::epoll_ctl(epfd, op, fd, event);
}

int RealEpollWait(int epfd, struct epoll_event* events, int maxEvents, int timeout) {
    return RetryWithRemainingTimeout(
        timeout, [&](int left) { return ::epoll_wait(epfd, events, maxEvents, left); });
}

int RealEventfd(unsigned int initial, int flags) {
    return ::eventfd(initial, flags);
}

int RealPoll(struct pollfd* fds, nfds_t count, int timeout) {
    return RetryWithRemainingTimeout(timeout, [&](int left) { return ::poll(fds, count, left); });
}

int RealPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                      void* argument) {
    return ::pthread_create(thread, attributes, start, argument);
}

int RealLinkat(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
               int flags) {
    return ::linkat(oldDirectory, oldPath, newDirectory, newPath, flags);
}

int RealOpenat(int directory, const char* path, int flags, mode_t mode) {
    return RetryInterrupted([&] { return ::openat(directory, path, flags, mode); });
}

// posix_fallocate reports its error as its result and falls back to writing blocks where the
// file system cannot allocate them directly.
int RealFallocate(int fd, off_t offset, off_t length) {
    int error = 0;
    do {
        error = ::posix_fallocate(fd, offset, length);
    } while (error == EINTR);
    if (error == 0)
        return 0;
    errno = error;
    return -1;
}

int RealFchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}

int RealFchmodat(int directory, const char* path, mode_t mode, int flags) {
    return ::fchmodat(directory, path, mode, flags);
}

int RealUnlinkat(int directory, const char* path, int flags) {
    return ::unlinkat(directory, path, flags);
}

int RealMkdirat(int directory, const char* path, mode_t mode) {
    return ::mkdirat(directory, path, mode);
}

// The io_uring calls by number, from the kernel's system-call table (the same numbers on every
// architecture that has them).
constexpr long kIoUringSetup = 425;
constexpr long kIoUringEnter = 426;
constexpr long kIoUringRegister = 427;

int RealIoUringSetup(unsigned entries, void* parameters) {
    return static_cast<int>(::syscall(kIoUringSetup, entries, parameters));
}

// A wait that a signal interrupts is entered again: what it had submitted stays submitted, and a
// second submit of an empty queue submits nothing.
int RealIoUringEnter(int ring, unsigned toSubmit, unsigned minComplete, unsigned flags) {
    return RetryInterrupted([&] {
        return static_cast<int>(
            ::syscall(kIoUringEnter, ring, toSubmit, minComplete, flags, nullptr, 0));
    });
}

int RealIoUringRegister(int ring, unsigned opcode, void* argument, unsigned count) {
    return RetryInterrupted([&] {
        return static_cast<int>(::syscall(kIoUringRegister, ring, opcode, argument, count));
    });
}

pid_t RealGetsid(pid_t pid) {
    return ::getsid(pid);
}

ssize_t RealGetdents64(int fd, void* buffer, size_t size) {
    return ::getdents64(fd, buffer, size);
}

int RealSocket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}

// A connect that EINTR interrupts goes on in the background: restarting it would fail with
// EALREADY, so the caller sees EINPROGRESS and waits for the outcome as for any other.
int RealConnect(int fd, const struct sockaddr* address, unsigned int length) {
    const int result = ::connect(fd, address, length);
    if (result != 0 && errno == EINTR)
        errno = EINPROGRESS;
    return result;
}

int RealGetsockopt(int fd, int level, int name, void* value, unsigned int* length) {
    socklen_t size = *length;
    const int result = ::getsockopt(fd, level, name, value, &size);
    *length = size;
    return result;
}

int RealSetsockopt(int fd, int level, int name, const void* value, unsigned int length) {
    return ::setsockopt(fd, level, name, value, length);
}

ssize_t RealSend(int fd, const void* buffer, size_t size, int flags) {
    return RetryInterrupted([&] { return ::send(fd, buffer, size, flags | MSG_NOSIGNAL); });
}

// The resolution runs on the C library's own helper thread (getaddrinfo_a), which runs no code of
// this library, so the caller can stop waiting at its time-out. A resolution still going then is
// cancelled; one the C library can no longer cancel will still write its answer into its request,
// which is kept (reachable) until a later resolution finds it finished and frees it.
struct Resolution {
    gaicb block{};
    addrinfo hints{};
    std::string host;
    std::string service;
};

std::mutex g_abandonedLock;
std::vector<Resolution*> g_abandoned;

void FreeFinishedAbandoned() {
    std::lock_guard<std::mutex> hold(g_abandonedLock);
    for (size_t i = 0; i < g_abandoned.size();) {
        Resolution* r = g_abandoned[i];
        if (::gai_error(&r->block) == EAI_INPROGRESS) {
            ++i;
            continue;
        }
        if (r->block.ar_result != nullptr)
            ::freeaddrinfo(r->block.ar_result);
        delete r;
        g_abandoned[i] = g_abandoned.back();
        g_abandoned.pop_back();
    }
}

int RealGetaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                    struct addrinfo** result, int timeoutMs) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a thread the C library starts for itself (the process
    // crashes in it): that build resolves in the caller's thread, within the resolver's own
    // time-outs only.
    (void)timeoutMs;
    return ::getaddrinfo(host, service, hints, result);
#endif
    FreeFinishedAbandoned();
    Resolution* request = new (std::nothrow) Resolution;
    if (request == nullptr)
        return EAI_MEMORY;
    request->host = host;
    request->block.ar_name = request->host.c_str();
    if (service != nullptr) {
        request->service = service;
        request->block.ar_service = request->service.c_str();
    }
    if (hints != nullptr) {
        request->hints = *hints;
        request->block.ar_request = &request->hints;
    }
    gaicb* list[1] = {&request->block};
    if (int code = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr)) {
        delete request;
        return code;
    }
    const long long deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    while (::gai_error(&request->block) == EAI_INPROGRESS) {
        const long long left = deadline - MonotonicMs();
        if (left <= 0) {
            const int cancelled = ::gai_cancel(&request->block);
            if (cancelled == EAI_ALLDONE)
                break;  // it finished meanwhile: its answer counts
            if (cancelled == EAI_CANCELED) {
                delete request;
            } else {
                // EAI_NOTCANCELED: the helper thread still writes into it; kept for later.
                std::lock_guard<std::mutex> hold(g_abandonedLock);
                g_abandoned.push_back(request);
            }
            errno = ETIMEDOUT;
            return EAI_SYSTEM;
        }
        const timespec wait{static_cast<time_t>(left / 1000),
                            static_cast<long>(left % 1000) * 1000000};
        (void)::gai_suspend(list, 1, &wait);  // done, timed out or interrupted: looked at above
    }
    const int code = ::gai_error(&request->block);
    if (code == 0)
        *result = request->block.ar_result;
    delete request;
    return code;
}

// The struct and this initialiser come from the same list in the same order, so each entry
// gets its own wrapper (a wrapper of another signature does not compile).
constexpr SystemCalls kRealSystemCalls = {
#define ORVANE_SYSTEM_CALL(name, result, parameters, real, failure) real,
#include "platform/posix/system_call_list.h"
#undef ORVANE_SYSTEM_CALL
};

SystemCalls g_systemCalls = kRealSystemCalls;

}  // namespace

SystemCalls& Sys() {
    return g_systemCalls;
}

#ifdef ORVANE_TEST_HOOKS
const SystemCalls& RealSystemCalls() {
    return kRealSystemCalls;
}
#endif

}  // namespace orvane::posix
