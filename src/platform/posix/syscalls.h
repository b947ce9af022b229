// Every system call of the POSIX layer goes through this table, so that tests can make the Nth
// call of a kind fail with a chosen errno (fault injection) without a mocking framework.
// The shipped library never changes the table; tests replace entries and restore them.
// Each wrapper retries EINTR where the call is restartable, so callers never see it.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>

struct flock;

namespace orvane::posix {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*fcntl_lock)(int fd, int command, struct flock* lock);
    int (*flock)(int fd, int operation);
    int (*fstat)(int fd, struct stat* status);
    int (*stat)(const char* path, struct stat* status);
    int (*unlink)(const char* path);
    int (*mkdir)(const char* path, mode_t mode);
    int (*ftruncate)(int fd, off_t length);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    int (*epoll_create1)(int flags);
    int (*epoll_ctl)(int epfd, int op, int fd, struct epoll_event* event);
    int (*epoll_wait)(int epfd, struct epoll_event* events, int maxEvents, int timeout);
    int (*eventfd)(unsigned int initial, int flags);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout);
    int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attributes,
                          void* (*start)(void*), void* argument);
    int (*linkat)(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                  int flags);
    int (*rmdir)(const char* path);
    int (*openat)(int directory, const char* path, int flags, mode_t mode);
    // Reserves the range in the file (blocks allocated, size extended): 0, or -1 with errno.
    int (*fallocate)(int fd, off_t offset, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*unlinkat)(int directory, const char* path, int flags);
    int (*mkdirat)(int directory, const char* path, mode_t mode);
};

// The table in force. Tests may overwrite entries; everything else only calls through it.
SystemCalls& Sys();

// The real system calls, for restoring the table.
const SystemCalls& RealSystemCalls();

}  // namespace orvane::posix
