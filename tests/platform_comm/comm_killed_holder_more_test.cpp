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
#include "support/pty_pair.h"
#include "support/terminal_settings.h"
#include "support/test_points.h"

namespace orvane::test {
namespace {

using posix::ExclusiveRecord;

// args: uid:gid, device. Becomes the user, opens the device through the layer, says "held" (or
// "refused <error>"), and waits to be killed.
ORVANE_CHILD_ROLE(comm_more_hold_as_user) {
    unsigned uid = 0;
    unsigned gid = 0;
    if (std::sscanf(args.at(0).c_str(), "%u:%u", &uid, &gid) != 2 || setgroups(0, nullptr) != 0 ||
        setgid(gid) != 0 || setuid(uid) != 0)
        return 3;
    HANDLE device = OpenComm(args.at(1));
    if (device == INVALID_HANDLE_VALUE) {
        ChildWriteLine("refused " + std::to_string(GetLastError()));
        return 1;
    }
    ChildWriteLine("held");
    std::string line;
    ChildReadLine(line, 60000);
    CloseHandle(device);
    return 0;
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

// A service account of the test's own (useradd -r: home /nonexistent, no login session, so
// no /run/user/<uid>), removed with what its records left at the end.
class ServiceAccount {
  public:
    ServiceAccount() : name_("orvane-dev-" + std::to_string(getpid())) {
        const std::string command =
            "useradd --system --no-create-home --home-dir /nonexistent "
            "--shell /usr/sbin/nologin " +
            name_ + " >/dev/null 2>&1";
        for (int attempt = 0; attempt < 5 && getpwnam(name_.c_str()) == nullptr; ++attempt) {
            if (std::system(command.c_str()) != 0)
                usleep(100000);  // another useradd holds the password file's lock
        }
        if (const struct passwd* entry = getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            valid_ = true;
        }
    }
    ~ServiceAccount() {
        if (!valid_)
            return;
        for (const char* base : {"/dev/shm", "/tmp"}) {
            const std::string place = std::string(base) + "/orvane-" + std::to_string(uid_);
            rmdir((place + "/devices").c_str());
            rmdir(place.c_str());
        }
        (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    ServiceAccount(const ServiceAccount&) = delete;
    ServiceAccount& operator=(const ServiceAccount&) = delete;

    bool valid() const { return valid_; }
    uid_t uid() const { return uid_; }
    std::string ids() const { return std::to_string(uid_) + ":" + std::to_string(gid_); }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool valid_ = false;
};

TEST(CommKilledHolderMore, RootTakesOverThePtyOfAServiceAccountWhoseProgramWasKilled) {
    if (SkipUnlessRoot())
        GTEST_SKIP() << "needs root";
    ServiceAccount account;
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
    ServiceAccount account;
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
