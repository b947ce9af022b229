// The device among other programs and users on the same machine: a device another serial
// program holds (picocom, pyserial, a program that takes flock or sets TIOCEXCL) is refused and
// left as it was, root or not; a device this layer holds keeps those programs and other users
// out; and the caller's own terminal is never taken.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "platform_comm/other_program.h"
#include "support/child_process.h"
#include "support/pty_pair.h"
#include "support/terminal_settings.h"

namespace orvane::test {
namespace {

struct HolderCase {
    const char* what;
    std::function<std::vector<std::string>(const std::string&)> command;
    const char* ready;  // its output once it holds the device
    bool takesFlock;    // it holds flock (else TIOCEXCL)
};

std::vector<HolderCase> Holders() {
    return {
        {"picocom", Picocom, "Terminal ready", true},
        {"pyserial exclusive=True", PyserialExclusive, "ready", true},
        {"flock(LOCK_EX)",
         [](const std::string& d) {
             return std::vector<std::string>{TtyHolder(), "hold", d, "flock"};
         },
         "ready", true},
        {"TIOCEXCL",
         [](const std::string& d) {
             return std::vector<std::string>{TtyHolder(), "hold", d, "excl"};
         },
         "ready", false},
    };
}

int OpenSlave(const std::string& name) {
    return open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

TEST(CommOtherPrograms, DeviceAnotherProgramHoldsIsRefusedAndLeftAsItWas) {
    for (const HolderCase& c : Holders()) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(MakeCooked(pty.master()));
        const int probe = OpenSlave(pty.name());  // before the holder: it may keep others out
        ASSERT_GE(probe, 0);
        OtherProgram holder(c.command(pty.name()));
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(holder.WaitForText(c.ready)) << holder.output();
        const posix::Termios2 before = SettingsOf(pty.master());
        const int exclusiveBefore = ExclusiveState(probe);
        EXPECT_EQ(exclusiveBefore, c.takesFlock ? 0 : 1);

        EXPECT_EQ(OpenComm(pty.name()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

        EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), before));
        EXPECT_EQ(ExclusiveState(probe), exclusiveBefore);
        if (c.takesFlock) {
            EXPECT_FALSE(FlockIsFree(pty.name()));
        }
        // The holder still has the line to itself: what the far end sends reaches it.
        ASSERT_TRUE(pty.WriteFar("ping\n"));
        EXPECT_TRUE(holder.WaitForText("ping")) << holder.output();
        holder.CloseInput();
        if (!c.takesFlock) {
            EXPECT_TRUE(holder.WaitForText("exclusive 1")) << holder.output();
        }
        EXPECT_EQ(holder.Wait(10000), 0) << holder.output();

        Handle again(OpenComm(pty.name()));  // free once the holder is gone
        EXPECT_TRUE(again.ok()) << GetLastError();
        close(probe);
    }
}

TEST(CommOtherPrograms, WhileOpenOtherProgramsCannotTakeTheDevice) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Handle device(OpenComm(pty.name()));
    ASSERT_TRUE(device.ok()) << GetLastError();
    const bool root = geteuid() == 0;

    struct Attempt {
        const char* what;
        std::vector<std::string> command;
        const char* said;  // what it reports when it could not have the device
        int exitCode;
    };
    const std::vector<Attempt> attempts = {
        // Root gets through TIOCEXCL, and then not through flock.
        {"tty_holder try",
         {TtyHolder(), "try", pty.name()},
         root ? "open 0 flock EAGAIN" : "open EBUSY flock -",
         0},
        {"picocom", Picocom(pty.name()), root ? "cannot lock" : "cannot open", 1},
        {"pyserial exclusive=True", PyserialExclusive(pty.name()), "refused", 1},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        OtherProgram program(a.command);
        ASSERT_TRUE(program.started());
        EXPECT_TRUE(program.WaitForText(a.said)) << program.output();
        EXPECT_EQ(program.Wait(10000), a.exitCode) << program.output();
    }

    // None of them disturbed the open device: still raw, and bytes cross both ways.
    EXPECT_EQ(SettingsOf(pty.master()).c_lflag & (ICANON | ECHO), 0u);
    Overlapped ov;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(device, "ok\n", 3, &written, ov.get()));
    EXPECT_EQ(pty.ReadFarExactly(3, 5000), (std::vector<uint8_t>{'o', 'k', '\n'}));
    ASSERT_TRUE(SetReadTimeouts(device, 0, 0, 2000));
    ASSERT_TRUE(pty.WriteFar("yes\r\n"));
    char got[5] = {};
    DWORD count = 0;
    Overlapped rov;
    if (!ReadFile(device, got, sizeof got, &count, rov.get())) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(rov.Signalled());
        ASSERT_TRUE(GetOverlappedResult(device, rov.get(), &count, FALSE));
    }
    EXPECT_EQ(std::string(got, count), "yes\r\n");

    device.Close();
    OtherProgram after({TtyHolder(), "try", pty.name()});
    EXPECT_TRUE(after.WaitForText("open 0 flock 0")) << after.output();
}

TEST(CommOtherUsers, AnotherUserIsKeptOutWhileOpenAndKeepsUsOutWhileHolding) {
    std::string reason;
    const std::string user = OtherUser(reason);
    if (user.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        GTEST_SKIP() << reason;
    }
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // A serial line the other user may use at all (a pty belongs to its opener).
    ASSERT_EQ(chmod(pty.name().c_str(), 0666), 0);
    auto tryAsOther = [&](const char* expected) {
        OtherProgram program({TtyHolder(), "--as", user, "try", pty.name()});
        EXPECT_TRUE(program.WaitForText(expected)) << program.output();
        EXPECT_EQ(program.Wait(10000), 0) << program.output();
    };

    tryAsOther("open 0 flock 0");
    {
        Handle device(OpenComm(pty.name()));
        ASSERT_TRUE(device.ok()) << GetLastError();
        tryAsOther("open EBUSY flock -");
    }
    tryAsOther("open 0 flock 0");

    // The other way round: what the other user holds, root here does not take.
    for (const char* how : {"excl", "flock"}) {
        SCOPED_TRACE(how);
        OtherProgram holder({TtyHolder(), "--as", user, "hold", pty.name(), how});
        ASSERT_TRUE(holder.WaitForText("ready")) << holder.output();
        EXPECT_EQ(OpenComm(pty.name()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        holder.CloseInput();
        if (std::strcmp(how, "excl") == 0) {
            EXPECT_TRUE(holder.WaitForText("exclusive 1")) << holder.output();
        }
        EXPECT_EQ(holder.Wait(10000), 0) << holder.output();
    }
    Handle device(OpenComm(pty.name()));
    EXPECT_TRUE(device.ok()) << GetLastError();
}

// Runs in a new session whose controlling terminal is the first pty given, and reports the codes
// of opening the names that stand for one's own terminal, its real name among them, and then of
// another terminal (the second pty), which is no one's own.
ORVANE_CHILD_ROLE(comm_open_own_terminal) {
    if (setsid() < 0)
        return 2;
    const int terminal = open(args.at(0).c_str(), O_RDWR | O_CLOEXEC);  // becomes the session's
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0)
        return 3;
    const int own = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);  // it really is ours
    if (own < 0)
        return 4;
    close(own);
    std::string codes;
    const std::string real = args.at(0);
    const std::string other = args.at(1);
    for (const std::string& name :
         {std::string("tty"), std::string("/dev/tty"), std::string("\\\\.\\tty"), real, other}) {
        HANDLE h = OpenComm(name);
        codes += std::to_string(h == INVALID_HANDLE_VALUE ? GetLastError() : 0) + " ";
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    ChildWriteLine(codes);
    return 0;
}

TEST(CommOpen, TheCallersOwnTerminalIsRefusedUnderEveryNameAndLeftAsItWas) {
    PtyPair pty;
    PtyPair other;
    ASSERT_TRUE(pty.ok() && other.ok());
    ASSERT_TRUE(MakeCooked(pty.master()));
    const posix::Termios2 before = SettingsOf(pty.master());
    auto child = StartChild("comm_open_own_terminal", {pty.name(), other.name()});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 10000));
    const std::string refused = std::to_string(ERROR_BAD_DEVICE);
    // tty, /dev/tty, \\.\tty and the real name refused; the other terminal opened.
    EXPECT_EQ(line, refused + " " + refused + " " + refused + " " + refused + " 0 ");
    EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), before));
    EXPECT_EQ(child->Wait(10000), 0);
}

}  // namespace
}  // namespace orvane::test
