// Linux only: a terminal's state as the device tests look at it, read and set with plain calls
// (the real system-call table, never a test's faults): its settings through a pty's master (a
// pty's termios requests on the master act on the slave), its exclusive mode and its flock.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"

namespace orvane::test {

// The pty's terminal settings, read through its master (a pty's termios requests on the master
// act on the slave).
inline posix::Termios2 SettingsOf(int master) {
    posix::Termios2 t{};
    (void)posix::RealSystemCalls().ioctl(master, posix::TermiosGetRequest(), &t);
    return t;
}

inline bool SameSettings(const posix::Termios2& a, const posix::Termios2& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::equal(a.c_cc, a.c_cc + sizeof a.c_cc, b.c_cc) && a.c_ispeed == b.c_ispeed &&
           a.c_ospeed == b.c_ospeed;
}

// Makes the pty a cooked terminal as a login shell leaves one, with some marks of its own (speed,
// erase and kill characters) that a raw open would not keep.
inline bool MakeCooked(int master) {
    termios t{};
    if (tcgetattr(master, &t) != 0)
        return false;
    t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    return tcsetattr(master, TCSANOW, &t) == 0;
}

// The terminal's TIOCEXCL state through a descriptor of the slave (-1 when unreadable).
inline int ExclusiveState(int slave) {
    int exclusive = -1;
    if (posix::RealSystemCalls().ioctl(slave, TIOCGEXCL, &exclusive) != 0)
        return -1;
    return exclusive;
}

// Whether a new open file of the device can take flock(LOCK_EX | LOCK_NB) now (and drops it).
inline bool FlockIsFree(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace orvane::test

#endif  // !_WIN32
