// A killed holder of a pty, beyond the plain case: a service account's (no runtime directory,
// no usable home), whose record root must still find; and one killed inside its open, after the
// line was made raw, whose device must still be recognised as left by one of ours. Only root
// can open a pty in exclusive mode: the tests skip, saying so, elsewhere.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/posix/comm/exclusive_record.h"
#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "support/child_process.h"
#include "support/test_users.h"
#include "support/pty_pair.h"
#include "support/terminal_settings.h"
#include "support/test_points.h"

namespace orvane::test {
namespace {

using posix::ExclusiveRecord;

// args: uid:gid, device. Becomes the user, opens the device through the layer, says "held" (or
// "refused <error>"), and waits to be killed.
ORVANE_CHILD_ROLE(comm_more_hold_as_user) {
    if (!BecomeUser(args.at(0)))
        return 3;
    return HoldDeviceUntilKilled(args.at(1));
}

// args: device. Opens it with the open stopped right after the line was made raw, says
// "paused" once it stands there, and waits to be killed.
ORVANE_CHILD_ROLE(comm_more_pause_after_raw) {
    PausePoint raw("open: line made raw");
    std::thread opener([&] {
        HANDLE device = OpenComm(args.at(0));
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
    });
    ChildWriteLine(raw.AwaitHeld() ? "paused" : "never paused");
    std::string line;
    ChildReadLine(line, 60000);
    raw.Release();
    opener.join();
    return 0;
}

int ExclusiveNow(const std::string& name) {
    const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int state = ExclusiveState(fd);
    close(fd);
    return state;
}

bool SkipUnlessRoot() {
    if (geteuid() == 0)
        return false;
    std::printf(
        "skipped: not root: the kernel refuses every open of a pty in exclusive mode without "
        "CAP_SYS_ADMIN, so nothing of ours can take one over\n");
    return true;
}

TEST(CommKilledHolderMore, RootTakesOverThePtyOfAServiceAccountWhoseProgramWasKilled) {
    if (SkipUnlessRoot())
        GTEST_SKIP() << "needs root";
    ServiceAccount account("orvane-dev");
    if (!account.valid()) {
        std::printf("skipped: useradd -r could not create %s\n", account.name().c_str());
        GTEST_SKIP() << "useradd -r could not create " << account.name();
    }
    struct stat runtime {};
    ASSERT_NE(stat(("/run/user/" + std::to_string(account.uid())).c_str(), &runtime), 0);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(MakeCooked(pty.master()));
    const posix::Termios2 found = SettingsOf(pty.master());
    ASSERT_EQ(chown(pty.name().c_str(), account.uid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(pty.name().c_str(), 0600), 0);

    auto holder = StartChild("comm_more_hold_as_user", {account.ids(), pty.name()});
    ASSERT_TRUE(holder);
    std::string line;
    ASSERT_TRUE(holder->ReadLine(line, 10000));
    ASSERT_EQ(line, "held");
    // Its record is where root looks for it: the account's named-object place.
    const std::string directory = ExclusiveRecord::DirectoryPath(account.uid());
    EXPECT_FALSE(directory.empty());
    EXPECT_EQ(directory.rfind("/run/", 0), std::string::npos) << directory;
    holder->Kill();
    ASSERT_EQ(holder->Wait(10000), kKilledExitCode);
    ASSERT_EQ(ExclusiveNow(pty.name()), 1);
    ASSERT_FALSE(SameSettings(SettingsOf(pty.master()), found));

    HANDLE device = OpenComm(pty.name());
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(device);
    EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
    EXPECT_EQ(ExclusiveNow(pty.name()), 0);
    // And the account's next program opens it as any free port.
    auto again = StartChild("comm_more_hold_as_user", {account.ids(), pty.name()});
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->ReadLine(line, 10000));
    EXPECT_EQ(line, "held");
    again->Kill();
    EXPECT_EQ(again->Wait(10000), kKilledExitCode);
    device = OpenComm(pty.name());  // its record taken over and removed again
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(device);
}

// The service account's place is in a directory every user may write (/dev/shm, /tmp): another
// user can make the name first, or point it elsewhere. Root trusts the place only when it is a
// private directory of the pty's owner, reached without a link; a killed holder's valid record
// in any other takes nothing over, and once the place is put right the same record does.
TEST(CommKilledHolderMore, RootTrustsAServiceAccountsPlaceOnlyWhenItIsTheAccountsPrivateDirectory) {
    if (SkipUnlessRoot())
        GTEST_SKIP() << "needs root";
    ServiceAccount account("orvane-dev");
    if (!account.valid()) {
        std::printf("skipped: useradd -r could not create %s\n", account.name().c_str());
        GTEST_SKIP() << "useradd -r could not create " << account.name();
    }
    struct Case {
        const char* what;
        std::function<bool(const std::string& place)> spoil;
        std::function<bool(const std::string& place)> mend;
    };
    const uid_t uid = account.uid();
    const Case cases[] = {
        {"root's directory", [](const std::string& p) { return chown(p.c_str(), 0, -1) == 0; },
         [uid](const std::string& p) { return chown(p.c_str(), uid, -1) == 0; }},
        {"open to others", [](const std::string& p) { return chmod(p.c_str(), 0755) == 0; },
         [](const std::string& p) { return chmod(p.c_str(), 0700) == 0; }},
        {"a link to the account's directory",
         [](const std::string& p) {
             return rename(p.c_str(), (p + ".real").c_str()) == 0 &&
                    symlink((p + ".real").c_str(), p.c_str()) == 0;
         },
         [](const std::string& p) {
             return unlink(p.c_str()) == 0 && rename((p + ".real").c_str(), p.c_str()) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(MakeCooked(pty.master()));
        const posix::Termios2 found = SettingsOf(pty.master());
        ASSERT_EQ(chown(pty.name().c_str(), uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(pty.name().c_str(), 0600), 0);
        auto holder = StartChild("comm_more_hold_as_user", {account.ids(), pty.name()});
        ASSERT_TRUE(holder);
        std::string line;
        ASSERT_TRUE(holder->ReadLine(line, 10000));
        ASSERT_EQ(line, "held");
        const std::string directory = ExclusiveRecord::DirectoryPath(uid);
        const size_t slash = directory.rfind('/');
        ASSERT_NE(slash, std::string::npos) << directory;
        const std::string place = directory.substr(0, slash);  // the account's object directory
        holder->Kill();
        ASSERT_EQ(holder->Wait(10000), kKilledExitCode);

        ASSERT_TRUE(c.spoil(place));
        HANDLE device = OpenComm(pty.name());
        EXPECT_EQ(device, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
        EXPECT_EQ(ExclusiveNow(pty.name()), 1);  // left alone
        ASSERT_TRUE(c.mend(place));

        device = OpenComm(pty.name());
        ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(device);
        EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
        EXPECT_EQ(ExclusiveNow(pty.name()), 0);
    }
}

TEST(CommKilledHolderMore, AHolderKilledRightAfterMakingTheLineRawLeavesItToBePutBack) {
    if (SkipUnlessRoot())
        GTEST_SKIP() << "needs root";
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(MakeCooked(pty.master()));
    const posix::Termios2 found = SettingsOf(pty.master());
    auto holder = StartChild("comm_more_pause_after_raw", {pty.name()});
    ASSERT_TRUE(holder);
    std::string line;
    ASSERT_TRUE(holder->ReadLine(line, 10000));
    ASSERT_EQ(line, "paused");
    ASSERT_FALSE(SameSettings(SettingsOf(pty.master()), found));  // it stands after the change
    holder->Kill();
    ASSERT_EQ(holder->Wait(10000), kKilledExitCode);

    HANDLE device = OpenComm(pty.name());
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(device);
    EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
    EXPECT_EQ(ExclusiveNow(pty.name()), 0);
}

}  // namespace
}  // namespace orvane::test
