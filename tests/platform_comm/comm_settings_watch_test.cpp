// A change of the line settings while the I/O service watches the device: the service lets go of
// its watch around the change (the kernel wakes every waiter of a tty whose settings change) and
// takes it back after. What arrives meanwhile (bytes, a break, a line error) must still reach
// the pending requests, in order; a kernel that refuses to take the watch back must leave a
// clear error and a port that hears again, not a deaf one.
//
// The pending requests here are seen to finish through their records, never by waiting on their
// events: a thread waiting on a comm-event wait's event polls the device itself, which would
// hide a deaf service watch.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/io_service.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"
#include "platform_comm/comm_test_util.h"
#include "support/pty_pair.h"
#include "support/serial_line_shim.h"
#include "support/system_call_faults.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

namespace posix = orvane::posix;

// What the far end sends while the settings change, and the master it goes through.
std::atomic<int> g_farEnd{-1};
std::atomic<bool> g_sendDuringChange{false};
std::atomic<bool> g_sentDuringChange{false};
const char kDuring[] = "cd";

// Sets the settings, then has the far end's bytes land in the device's queue before the call
// returns: they arrive while the device's watch is let go of.
int IoctlWithArrival(int fd, unsigned long request, void* argument) {
    const int result = posix::RealSystemCalls().ioctl(fd, request, argument);
    if (result != 0 || request != posix::TermiosSetRequest() || !g_sendDuringChange.exchange(false))
        return result;
    if (::write(g_farEnd.load(), kDuring, 2) == 2) {
        int queued = 0;
        g_sentDuringChange = WaitUntil([&] {
            return posix::RealSystemCalls().ioctl(fd, FIONREAD, &queued) == 0 && queued >= 2;
        });
    }
    return result;
}

// The read that brings the bytes sent during the change hands over a line mark instead.
unsigned char g_mark[3];
std::atomic<bool> g_markArmed{false};

ssize_t ReadWithMark(int fd, void* buffer, size_t size) {
    const ssize_t n = posix::RealSystemCalls().read(fd, buffer, size);
    if (n == 2 && g_markArmed.exchange(false) && std::memcmp(buffer, kDuring, 2) == 0) {
        // The mark is one byte longer than what it replaces: only where the buffer has room.
        if (size < sizeof g_mark)
            return n;
        std::memcpy(buffer, g_mark, sizeof g_mark);
        return sizeof g_mark;
    }
    return n;
}

bool Finished(const OVERLAPPED& ov) {
    return WaitUntil([&] {
        return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) !=
               static_cast<ULONG_PTR>(STATUS_PENDING);
    });
}

DCB LineAt(HANDLE device, DWORD baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    EXPECT_TRUE(GetCommState(device, &dcb));
    dcb.BaudRate = baud;
    return dcb;
}

struct ArrivalCase {
    const char* id;
    bool mark;  // the bytes are replaced by a line mark
    unsigned char markBytes[3];
    DWORD events;      // what the pending wait reports
    DWORD errors;      // what ClearCommError then reports
    const char* read;  // what the reads then take, with what came after the change
};

TEST(CommSettingsWatch, WhatArrivesDuringASettingsChangeReachesThePendingWait) {
    const ArrivalCase cases[] = {
        {"bytes", false, {}, EV_RXCHAR, 0, "cdef"},
        {"break", true, {0xFF, 0x00, 0x00}, EV_BREAK, CE_BREAK, "ef"},
        {"framing", true, {0xFF, 0x00, 'x'}, EV_RXCHAR | EV_ERR, CE_FRAME, "xef"},
    };
    for (const ArrivalCase& c : cases) {
        SCOPED_TRACE(c.id);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        SystemCallFaults calls;
        calls.Replace(&posix::SystemCalls::stat, StatAsSerialPort);  // marks line errors
        Handle device(OpenComm(pty.name()));
        calls.Restore(&posix::SystemCalls::stat);
        ASSERT_TRUE(device.ok()) << GetLastError();
        ASSERT_TRUE(SetCommMask(device, EV_RXCHAR | EV_BREAK | EV_ERR));
        ASSERT_TRUE(SetReadTimeouts(device, MAXDWORD, 0, 0));
        std::memcpy(g_mark, c.markBytes, sizeof g_mark);
        g_markArmed = c.mark;
        calls.Replace(&posix::SystemCalls::read, ReadWithMark);
        calls.Replace(&posix::SystemCalls::ioctl, IoctlWithArrival);
        g_farEnd = pty.master();
        g_sentDuringChange = false;

        DWORD events = 0;
        Overlapped wait;
        ASSERT_FALSE(WaitCommEvent(device, &events, wait.get()));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        DCB line = LineAt(device, 19200);
        g_sendDuringChange = true;
        ASSERT_TRUE(SetCommState(device, &line)) << GetLastError();
        ASSERT_TRUE(g_sentDuringChange) << "the far end's bytes did not land during the change";
        ASSERT_TRUE(Finished(wait.ov)) << "what came during the change was never seen";
        EXPECT_EQ(wait.ov.Internal, 0u);
        EXPECT_EQ(events & c.events, c.events);

        ASSERT_TRUE(pty.WriteFar("ef"));
        std::string got;
        DWORD errors = 0;
        ASSERT_TRUE(WaitUntil([&] {
            DWORD e = 0;
            COMSTAT stat{};
            if (!ClearCommError(device, &e, &stat))
                return true;
            errors |= e;
            char buffer[16];
            DWORD count = 0;
            Overlapped read;
            if (stat.cbInQue > 0 && ReadFile(device, buffer, sizeof buffer, &count, read.get()))
                got.append(buffer, count);
            return got.size() >= std::strlen(c.read);
        }));
        EXPECT_EQ(got, c.read);
        EXPECT_EQ(errors, c.errors);
        g_farEnd = -1;
    }
}

bool SpareAllButAdd(int, int op, int, struct epoll_event*) {
    return op != EPOLL_CTL_ADD;
}

// The kernel refuses to take the watch back (its watch limit, its memory): the call says so,
// the requests that waited on the watch end with the same code rather than wait for ever, and
// the next request watches the device again.
TEST(CommSettingsWatch, ARefusedRetakeFailsClearlyAndTheNextRequestHearsAgain) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok()) << GetLastError();
    ASSERT_TRUE(SetCommMask(device, EV_RXCHAR));
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));
    SystemCallFaults calls;
    DWORD events = 0;
    Overlapped wait;
    ASSERT_FALSE(WaitCommEvent(device, &events, wait.get()));  // registers with the service again
    char buffer[4];
    DWORD count = 0;
    Overlapped read;
    ASSERT_FALSE(ReadFile(device, buffer, sizeof buffer, &count, read.get()));

    calls.Spare(&posix::SystemCalls::epoll_ctl, SpareAllButAdd);
    calls.Target(SystemCallId::epoll_ctl, ENOSPC);
    calls.FailNth(1);
    DCB line = LineAt(device, 57600);
    EXPECT_FALSE(SetCommState(device, &line));
    const DWORD code = GetLastError();
    EXPECT_EQ(calls.Failed(), 1);
    EXPECT_NE(code, 0u);
    calls.ClearPlan();
    ASSERT_TRUE(Finished(wait.ov)) << "the wait stayed pending on a watch that is gone";
    ASSERT_TRUE(Finished(read.ov)) << "the read stayed pending on a watch that is gone";
    EXPECT_EQ(wait.ov.Internal, static_cast<ULONG_PTR>(code));
    EXPECT_EQ(read.ov.Internal, static_cast<ULONG_PTR>(code));
    DCB now{};
    now.DCBlength = sizeof now;
    ASSERT_TRUE(GetCommState(device, &now));
    EXPECT_EQ(now.BaudRate, 57600u);  // the settings themselves were taken

    Overlapped again;
    ASSERT_FALSE(WaitCommEvent(device, &events, again.get()));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pty.WriteFar("z"));
    ASSERT_TRUE(Finished(again.ov)) << "the port stayed deaf after the refusal";
    EXPECT_EQ(again.ov.Internal, 0u);
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
}

}  // namespace
}  // namespace orvane::test
