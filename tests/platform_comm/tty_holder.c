// Another serial program, for the exclusivity tests: it takes a terminal device with plain system
// calls, as serial programs that do not use this library do.
//
//   tty_holder [--as UID:GID] hold DEVICE excl|flock|none
//       Opens DEVICE and sets TIOCEXCL, takes flock(LOCK_EX | LOCK_NB), or nothing; prints
//       "ready" (or "failed <step> <errno>" and exits 1). Then prints "got <text>" for what it
//       reads from the device, until its standard input ends; then prints "exclusive <0|1>" (the
//       device's TIOCEXCL state, read back), clears TIOCEXCL if it set it, and exits 0.
//   tty_holder [--as UID:GID] try DEVICE
//       Opens DEVICE and tries flock(LOCK_EX | LOCK_NB); prints "open <result> flock <result>",
//       each 0 or the errno name, "-" for a step not reached.
// --as drops to that user and group first (when run as root).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char* ErrnoName(int error) {
    static char other[16];
    switch (error) {
        case 0:
            return "0";
        case EBUSY:
            return "EBUSY";
        case EACCES:
            return "EACCES";
        case EAGAIN:
            return "EAGAIN";
        case EPERM:
            return "EPERM";
        case ENOENT:
            return "ENOENT";
        default:
            snprintf(other, sizeof other, "E%d", error);
            return other;
    }
}

static int DropTo(const char* ids) {
    unsigned uid = 0;
    unsigned gid = 0;
    if (sscanf(ids, "%u:%u", &uid, &gid) != 2)
        return -1;
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return -1;
    return 0;
}

static int Try(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("open %s flock -\n", ErrnoName(errno));
        return 0;
    }
    const int locked = flock(fd, LOCK_EX | LOCK_NB);
    printf("open 0 flock %s\n", ErrnoName(locked == 0 ? 0 : errno));
    close(fd);
    return 0;
}

static int Hold(const char* device, const char* how) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("failed open %s\n", ErrnoName(errno));
        return 1;
    }
    const int excl = strcmp(how, "excl") == 0;
    if (excl && ioctl(fd, TIOCEXCL) != 0) {
        printf("failed TIOCEXCL %s\n", ErrnoName(errno));
        return 1;
    }
    if (strcmp(how, "flock") == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printf("failed flock %s\n", ErrnoName(errno));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    struct pollfd watched[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0 && errno != EINTR)
            break;
        if (watched[1].revents & (POLLHUP | POLLERR))
            break;  // the far end is gone
        if (watched[1].revents & POLLIN) {
            char text[256];
            const ssize_t n = read(fd, text, sizeof text - 1);
            if (n > 0) {
                text[n] = '\0';
                printf("got %s\n", text);
                fflush(stdout);
            }
        }
        if (watched[0].revents & (POLLIN | POLLHUP)) {
            char line[64];
            if (read(0, line, sizeof line) <= 0)
                break;
        }
    }
    int exclusive = -1;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0)
        exclusive = -1;
    printf("exclusive %d\n", exclusive);
    fflush(stdout);
    if (excl)
        ioctl(fd, TIOCNXCL);  // the tty outlives this descriptor while its master is open
    close(fd);
    return 0;
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--as") == 0) {
        if (DropTo(argv[2]) != 0) {
            printf("failed setuid %s\n", ErrnoName(errno));
            return 2;
        }
        first = 3;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc - first == 3 && strcmp(argv[first], "hold") == 0)
        return Hold(argv[first + 1], argv[first + 2]);
    if (argc - first == 2 && strcmp(argv[first], "try") == 0)
        return Try(argv[first + 1]);
    fprintf(stderr, "usage: tty_holder [--as UID:GID] hold DEVICE excl|flock|none | try DEVICE\n");
    return 2;
}
