// The one list of the POSIX layer's system calls: the table (SystemCalls), its real entries,
// the calls' names and how each reports a failure are all made from it, so an entry added here
// is everywhere at once and nothing can fall out of step. No include guard: it is included once
// per use, with ORVANE_SYSTEM_CALL defined as that use needs it.
//
// ORVANE_SYSTEM_CALL(name, result, parameters, real, failure)
//   name        the entry, named as the call it makes
//   result      what the call returns
//   parameters  the call's own parameter list, in parentheses
//   real        the wrapper in syscalls.cpp that makes the real call (EINTR retried there)
//   failure     how the call says it failed (SystemCallFailure):
//               kMinusOne     -1 with errno set
//               kMinusOneDone -1 with errno set, the call's work done all the same (a close
//                             releases the descriptor even when it reports an error)
//               kMapFailed    MAP_FAILED with errno set
//               kErrorNumber  the error number itself, errno untouched

ORVANE_SYSTEM_CALL(open, int, (const char* path, int flags, mode_t mode), RealOpen, kMinusOne)
ORVANE_SYSTEM_CALL(close, int, (int fd), RealClose, kMinusOneDone)
ORVANE_SYSTEM_CALL(read, ssize_t, (int fd, void* buffer, size_t size), RealRead, kMinusOne)
ORVANE_SYSTEM_CALL(write, ssize_t, (int fd, const void* buffer, size_t size), RealWrite, kMinusOne)
ORVANE_SYSTEM_CALL(ioctl, int, (int fd, unsigned long request, void* argument), RealIoctl,
                   kMinusOne)
ORVANE_SYSTEM_CALL(fcntl_lock, int, (int fd, int command, struct flock* lock), RealFcntlLock,
                   kMinusOne)
ORVANE_SYSTEM_CALL(flock, int, (int fd, int operation), RealFlock, kMinusOne)
ORVANE_SYSTEM_CALL(fstat, int, (int fd, struct stat* status), RealFstat, kMinusOne)
ORVANE_SYSTEM_CALL(fstatfs, int, (int fd, struct statfs* system), RealFstatfs, kMinusOne)
ORVANE_SYSTEM_CALL(stat, int, (const char* path, struct stat* status), RealStat, kMinusOne)
ORVANE_SYSTEM_CALL(ftruncate, int, (int fd, off_t length), RealFtruncate, kMinusOne)
ORVANE_SYSTEM_CALL(mmap, void*,
                   (void* address, size_t length, int protection, int flags, int fd, off_t offset),
                   RealMmap, kMapFailed)
ORVANE_SYSTEM_CALL(munmap, int, (void* address, size_t length), RealMunmap, kMinusOne)
ORVANE_SYSTEM_CALL(epoll_create1, int, (int flags), RealEpollCreate1, kMinusOne)
ORVANE_SYSTEM_CALL(epoll_ctl, int, (int epfd, int op, int fd, struct epoll_event* event),
                   RealEpollCtl, kMinusOne)
ORVANE_SYSTEM_CALL(epoll_wait, int,
                   (int epfd, struct epoll_event* events, int maxEvents, int timeout),
                   RealEpollWait, kMinusOne)
ORVANE_SYSTEM_CALL(eventfd, int, (unsigned int initial, int flags), RealEventfd, kMinusOne)
ORVANE_SYSTEM_CALL(poll, int, (struct pollfd * fds, nfds_t count, int timeout), RealPoll, kMinusOne)
ORVANE_SYSTEM_CALL(pthread_create, int,
                   (pthread_t * thread, const pthread_attr_t* attributes, void* (*start)(void*),
                    void* argument),
                   RealPthreadCreate, kErrorNumber)
ORVANE_SYSTEM_CALL(linkat, int,
                   (int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                    int flags),
                   RealLinkat, kMinusOne)
ORVANE_SYSTEM_CALL(openat, int, (int directory, const char* path, int flags, mode_t mode),
                   RealOpenat, kMinusOne)
// Reserves the range in the file (blocks allocated, size extended): 0, or -1 with errno.
ORVANE_SYSTEM_CALL(fallocate, int, (int fd, off_t offset, off_t length), RealFallocate, kMinusOne)
ORVANE_SYSTEM_CALL(fchmod, int, (int fd, mode_t mode), RealFchmod, kMinusOne)
ORVANE_SYSTEM_CALL(fchmodat, int, (int directory, const char* path, mode_t mode, int flags),
                   RealFchmodat, kMinusOne)
ORVANE_SYSTEM_CALL(unlinkat, int, (int directory, const char* path, int flags), RealUnlinkat,
                   kMinusOne)
ORVANE_SYSTEM_CALL(mkdirat, int, (int directory, const char* path, mode_t mode), RealMkdirat,
                   kMinusOne)
ORVANE_SYSTEM_CALL(getsid, pid_t, (pid_t pid), RealGetsid, kMinusOne)
// Reads directory entries in the kernel's own layout (inode, offset, length, type, name).
ORVANE_SYSTEM_CALL(getdents64, ssize_t, (int fd, void* buffer, size_t size), RealGetdents64,
                   kMinusOne)
// The receive path's io_uring (ready_ring.cpp): set-up, submit-and-wait, and the probe of the
// operations the kernel knows. Each is the raw system call (libc has no wrapper).
ORVANE_SYSTEM_CALL(io_uring_setup, int, (unsigned entries, void* parameters), RealIoUringSetup,
                   kMinusOne)
ORVANE_SYSTEM_CALL(io_uring_enter, int,
                   (int ring, unsigned toSubmit, unsigned minComplete, unsigned flags),
                   RealIoUringEnter, kMinusOne)
ORVANE_SYSTEM_CALL(io_uring_register, int,
                   (int ring, unsigned opcode, void* argument, unsigned count), RealIoUringRegister,
                   kMinusOne)
// The remote ports' network calls. A socket is made non-blocking and close-on-exec in the call;
// send never raises SIGPIPE (the connection's wrapper adds MSG_NOSIGNAL).
ORVANE_SYSTEM_CALL(socket, int, (int domain, int type, int protocol), RealSocket, kMinusOne)
ORVANE_SYSTEM_CALL(connect, int, (int fd, const struct sockaddr* address, unsigned int length),
                   RealConnect, kMinusOne)
ORVANE_SYSTEM_CALL(getsockopt, int,
                   (int fd, int level, int name, void* value, unsigned int* length), RealGetsockopt,
                   kMinusOne)
ORVANE_SYSTEM_CALL(setsockopt, int,
                   (int fd, int level, int name, const void* value, unsigned int length),
                   RealSetsockopt, kMinusOne)
ORVANE_SYSTEM_CALL(send, ssize_t, (int fd, const void* buffer, size_t size, int flags), RealSend,
                   kMinusOne)
// Name resolution, a library call, bounded: 0 or the resolver's own (EAI_*) code; EAI_SYSTEM
// with errno ETIMEDOUT when no answer came within timeoutMs. A fault test's error number reads as
// a name that does not resolve.
ORVANE_SYSTEM_CALL(getaddrinfo, int,
                   (const char* host, const char* service, const struct addrinfo* hints,
                    struct addrinfo** result, int timeoutMs),
                   RealGetaddrinfo, kErrorNumber)
