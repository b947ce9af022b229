// The device hands back what its open found: the terminal settings, DTR and RTS, and no exclusive
// mode, after a close whatever happened in between, and after an open that failed at any step.
// On ptys made cooked terminals first (a pty is raw from the test's pair otherwise).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/posix/comm/exclusive_record.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"
#include "platform_comm/comm_test_util.h"
#include "platform_comm/other_program.h"
#include "support/pty_pair.h"
#include "support/system_call_faults.h"
#include "support/terminal_settings.h"

namespace orvane::test {
namespace {

using posix::RealSystemCalls;

// A cooked pty with a descriptor of its own on the slave (to read TIOCEXCL, which is the
// slave's alone); found is what the device under test must hand back. lineFlags are c_cflag bits
// it has besides: CREAD | CLOCAL makes a device whose line the raw open leaves as it is.
struct CookedPty {
    PtyPair pty;
    int probe = -1;
    posix::Termios2 found{};
    explicit CookedPty(tcflag_t lineFlags = 0) {
        if (!pty.ok() || !MakeCooked(pty.master()))
            return;
        termios line{};
        if (tcgetattr(pty.master(), &line) != 0)
            return;
        line.c_cflag |= lineFlags;
        if (tcsetattr(pty.master(), TCSANOW, &line) != 0)
            return;
        probe = open(pty.name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        found = SettingsOf(pty.master());
    }
    ~CookedPty() {
        if (probe >= 0)
            close(probe);
    }
    bool ok() const { return probe >= 0 && (found.c_lflag & ICANON) != 0; }
    // The device is as it was: settings, no exclusive mode, no lock, and no record of an open.
    void ExpectAsFound() const {
        EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
        EXPECT_EQ(ExclusiveState(probe), 0);
        EXPECT_TRUE(FlockIsFree(pty.name()));
        struct stat node {};
        ASSERT_EQ(stat(pty.name().c_str(), &node), 0);
        const posix::DeviceIdentity identity{static_cast<uint64_t>(node.st_dev),
                                             static_cast<uint64_t>(node.st_rdev),
                                             static_cast<uint64_t>(node.st_ino)};
        const std::string record = posix::ExclusiveRecord::DirectoryPath(geteuid()) + "/" +
                                   posix::ExclusiveRecord::FileName(identity);
        struct stat status {};
        EXPECT_NE(lstat(record.c_str(), &status), 0) << record;
    }
};

struct BetweenCase {
    const char* what;
    std::function<void(HANDLE device, PtyPair& pty)> run;
};

TEST(CommSettings, CloseHandsBackTheSettingsTheOpenFound) {
    const std::vector<BetweenCase> cases = {
        {"nothing", [](HANDLE, PtyPair&) {}},
        {"a new line, flow control and event character",
         [](HANDLE device, PtyPair&) {
             DCB dcb{};
             dcb.DCBlength = sizeof dcb;
             ASSERT_TRUE(GetCommState(device, &dcb));
             dcb.BaudRate = 19200;
             dcb.ByteSize = 7;
             dcb.Parity = EVENPARITY;
             dcb.fParity = 1;
             dcb.StopBits = TWOSTOPBITS;
             dcb.fOutX = dcb.fInX = 1;
             dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
             dcb.fOutxCtsFlow = 1;
             dcb.EvtChar = '\n';
             ASSERT_TRUE(SetCommState(device, &dcb));
         }},
        {"a refused line (9 data bits)",
         [](HANDLE device, PtyPair&) {
             DCB dcb{};
             dcb.DCBlength = sizeof dcb;
             ASSERT_TRUE(GetCommState(device, &dcb));
             dcb.ByteSize = 9;
             EXPECT_FALSE(SetCommState(device, &dcb));
         }},
        {"a read and a wait pending at the close",
         [](HANDLE device, PtyPair&) {
             static char buffer[16];
             static Overlapped read;
             static Overlapped wait;
             static DWORD events = 0;
             ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 0));
             EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, nullptr, read.get()));
             EXPECT_FALSE(WaitCommEvent(device, &events, wait.get()));
         }},
        {"bytes both ways",
         [](HANDLE device, PtyPair& pty) {
             Overlapped ov;
             DWORD written = 0;
             ASSERT_TRUE(WriteFile(device, "abc\n", 4, &written, ov.get()));
             EXPECT_EQ(pty.ReadFarExactly(4, 5000).size(), 4u);
             ASSERT_TRUE(pty.WriteFar("x\r\n"));
         }},
    };
    struct Found {
        const char* what;
        tcflag_t lineFlags;
    };
    // A line the open changes (the test pair's has no CLOCAL), and one it leaves as it is, whose
    // other settings must come back all the same.
    const Found founds[] = {{"cooked", 0}, {"cooked, line already CREAD|CLOCAL", CREAD | CLOCAL}};
    for (const Found& f : founds)
        for (const BetweenCase& c : cases) {
            SCOPED_TRACE(std::string(f.what) + ": " + c.what);
            CookedPty cooked(f.lineFlags);
            ASSERT_TRUE(cooked.ok());
            if (f.lineFlags != 0) {
                ASSERT_EQ(cooked.found.c_cflag & f.lineFlags, f.lineFlags);
                ASSERT_EQ(cooked.found.c_cflag & CRTSCTS, 0u);
            }
            Handle device(OpenComm(cooked.pty.name()));
            ASSERT_TRUE(device.ok()) << GetLastError();
            // Open, it is a COM port: raw and binary, and exclusive.
            const posix::Termios2 open = SettingsOf(cooked.pty.master());
            EXPECT_EQ(open.c_lflag & (ICANON | ECHO | ISIG), 0u);
            EXPECT_EQ(open.c_iflag & (ICRNL | IXON), 0u);
            EXPECT_EQ(open.c_oflag & OPOST, 0u);
            EXPECT_EQ(ExclusiveState(cooked.probe), 1);
            c.run(device, cooked.pty);
            device.Close();
            cooked.ExpectAsFound();
        }
}

bool g_changed = false;  // the open had changed the device's settings

int ChangeNoticingIoctl(int fd, unsigned long request, void* argument) {
    const int result = RealSystemCalls().ioctl(fd, request, argument);
    if (result == 0 && request == posix::TermiosSetRequest())
        g_changed = true;
    return result;
}

// Fails the Nth call, counted from the start of the open, of every kind the open makes.
void FailNthCall(SystemCallFaults& faults, int n) {
    g_changed = false;
    for (SystemCallId id : {SystemCallId::open, SystemCallId::stat, SystemCallId::ioctl,
                            SystemCallId::fcntl_lock, SystemCallId::fstat, SystemCallId::openat,
                            SystemCallId::mkdirat, SystemCallId::ftruncate, SystemCallId::write})
        faults.Target(id, EIO);
    faults.Target(SystemCallId::epoll_ctl, ENOMEM);
    faults.Target(SystemCallId::flock, ENOLCK);
    faults.Replace(&posix::SystemCalls::ioctl, ChangeNoticingIoctl);
    faults.FailNth(n);
}

TEST(CommSettings, OpenFailingAtAnyStepLeavesTheDeviceAsItWas) {
    CookedPty cooked;
    ASSERT_TRUE(cooked.ok());
    bool opened = false;
    bool failedAfterChange = false;
    for (int n = 1; n < 100 && !opened; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        HANDLE h = INVALID_HANDLE_VALUE;
        {
            SystemCallFaults faults;
            FailNthCall(faults, n);
            h = OpenComm(cooked.pty.name());
            opened = h != INVALID_HANDLE_VALUE && faults.Failed() == 0;  // every step swept
        }
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        } else {
            failedAfterChange = failedAfterChange || g_changed;
            EXPECT_NE(GetLastError(), 0u);
        }
        cooked.ExpectAsFound();
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(failedAfterChange);  // the sweep reached failures the open had to undo
}

// A device with modem lines: the test's ioctl answers for DTR and RTS of the device under test.
std::atomic<int> g_lines{0};

int ModemIoctl(int fd, unsigned long request, void* argument) {
    int* bits = static_cast<int*>(argument);
    switch (request) {
        case TIOCMGET:
            *bits = g_lines.load();
            return 0;
        case TIOCMBIS:
            g_lines |= *bits;
            return 0;
        case TIOCMBIC:
            g_lines &= ~*bits;
            return 0;
        default:
            break;
    }
    return RealSystemCalls().ioctl(fd, request, argument);
}

TEST(CommSettings, DtrAndRtsComeBackAsTheOpenFoundThem) {
    struct Case {
        int found;
        DWORD dtr;
        DWORD rts;
        int whileOpen;
    };
    const Case cases[] = {
        {TIOCM_DTR | TIOCM_RTS, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 0},
        {0, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, TIOCM_DTR | TIOCM_RTS},
        {TIOCM_RTS, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, TIOCM_DTR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        CookedPty cooked;
        ASSERT_TRUE(cooked.ok());
        SystemCallFaults faults;
        g_lines = c.found | TIOCM_CTS;  // an input line, never written
        faults.Replace(&posix::SystemCalls::ioctl, ModemIoctl);
        Handle device(OpenComm(cooked.pty.name()));
        ASSERT_TRUE(device.ok()) << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(device, &dcb));
        dcb.fDtrControl = c.dtr;
        dcb.fRtsControl = c.rts;
        ASSERT_TRUE(SetCommState(device, &dcb));
        EXPECT_EQ(g_lines.load(), c.whileOpen | TIOCM_CTS);
        dcb.ByteSize = 9;  // refused: changes nothing
        EXPECT_FALSE(SetCommState(device, &dcb));
        EXPECT_EQ(g_lines.load(), c.whileOpen | TIOCM_CTS);
        device.Close();
        EXPECT_EQ(g_lines.load(), c.found | TIOCM_CTS);
        faults.Restore(&posix::SystemCalls::ioctl);
        cooked.ExpectAsFound();
    }
}

// A driver with an output queue: the test's ioctl reports TIOCOUTQ and sees when the settings are
// put back at the close.
std::atomic<bool> g_draining{false};
std::atomic<int> g_queued{0};
std::atomic<bool> g_closing{false};
std::atomic<int> g_queuedAtPutBack{-1};

int QueueIoctl(int fd, unsigned long request, void* argument) {
    if (request == TIOCOUTQ) {
        int now = g_queued.load();
        if (g_draining && now > 0)
            g_queued = now = std::max(0, now - 200);  // the line sends between two looks
        *static_cast<int*>(argument) = now;
        return 0;
    }
    if (request == posix::TermiosSetRequest() && g_closing && g_queuedAtPutBack < 0)
        g_queuedAtPutBack = g_queued.load();
    return RealSystemCalls().ioctl(fd, request, argument);
}

TEST(CommSettings, CloseLetsQueuedOutputGoAtItsSpeedAndNeverHangsOnAStoppedLine) {
    for (const bool draining : {true, false}) {
        SCOPED_TRACE(draining ? "a line that sends" : "a line flow control holds");
        CookedPty cooked;
        ASSERT_TRUE(cooked.ok());
        SystemCallFaults faults;
        faults.Replace(&posix::SystemCalls::ioctl, QueueIoctl);
        g_queued = 0;
        g_closing = false;
        g_queuedAtPutBack = -1;
        Handle device(OpenComm(cooked.pty.name()));
        ASSERT_TRUE(device.ok()) << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(device, &dcb));
        dcb.BaudRate = 115200;  // the found line runs at 4800: the speed changes back at close
        ASSERT_TRUE(SetCommState(device, &dcb));
        g_draining = draining;
        g_queued = 1000;
        g_closing = true;

        std::mutex mu;
        std::condition_variable cv;
        bool closed = false;
        std::thread closer([&] {
            device.Close();
            std::lock_guard<std::mutex> lock(mu);
            closed = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mu);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return closed; }))
                << "the close waits on a queue that does not drain";
        }
        closer.join();
        // The settings came back only once the queue was empty, or at once when it is stuck.
        EXPECT_EQ(g_queuedAtPutBack.load(), draining ? 0 : 1000);
        faults.Restore(&posix::SystemCalls::ioctl);
        cooked.ExpectAsFound();
    }
}

}  // namespace
}  // namespace orvane::test
