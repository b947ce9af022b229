// A pty whose holder was killed: its master stays open (a simulator, a socat link), so the
// kernel keeps the exclusive mode the killed open set. The next open of the same user takes it
// over and its close hands back what the killed open found; another program's exclusive mode,
// flock or open descriptor is still refused and left alone; and the record the killed open left
// is a file the user's processes can write, so no record that fails any check takes anything
// over. Only a process with CAP_SYS_ADMIN (root) can open a pty in exclusive mode at all: the
// tests skip, saying so, elsewhere.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/comm/exclusive_record.h"
#include "platform/win32.h"
#include "platform_comm/comm_test_util.h"
#include "platform_comm/other_program.h"
#include "support/child_process.h"
#include "support/test_users.h"
#include "support/pty_pair.h"
#include "support/start_together.h"
#include "support/system_call_faults.h"
#include "support/terminal_settings.h"

namespace orvane::test {
namespace {

using posix::ExclusiveRecord;
using posix::ExclusiveRecordLayout;

// Opens the device through the layer, says "held", and waits to be killed.
ORVANE_CHILD_ROLE(comm_hold_until_killed) {
    return HoldDeviceUntilKilled(args.at(0));
}

// The same as another user (args: uid:gid, device): drops to that user first, and runs with a
// umask that would leave files of no mode at all.
ORVANE_CHILD_ROLE(comm_hold_as_user_until_killed) {
    if (!BecomeUser(args.at(0)))
        return 3;
    umask(0777);
    return HoldDeviceUntilKilled(args.at(1));
}

int OpenSlave(const std::string& name) {
    return open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// The device's TICOEXCL state through a descriptor of its own, closed again (root passes the
// mode); -1 when it cannot be read.
int ExclusiveNow(const std::string& name) {
    const int fd = OpenSlave(name);
    if (fd < 0)
        return -1;
    const int state = ExclusiveState(fd);
    close(fd);
    return state;
}

std::string RecordPath(const std::string& device) {
    struct stat node {};
    if (stat(device.c_str(), &node) != 0)
        return "";
    posix::DeviceIdentity identity{static_cast<uint64_t>(node.st_dev),
                                   static_cast<uint64_t>(node.st_rdev),
                                   static_cast<uint64_t>(node.st_ino)};
    return ExclusiveRecord::DirectoryPath(geteuid()) + "/" + ExclusiveRecord::FileName(identity);
}

bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A cooked pty whose holder, an open of this layer in another process, was killed: the device
// is left raw and exclusive, with the killed open's record beside it.
struct LeftByKilledHolder {
    PtyPair pty;
    posix::Termios2 found{};  // what the killed open found
    std::string record;
    bool ok = false;
    LeftByKilledHolder() {
        if (!pty.ok() || !MakeCooked(pty.master()))
            return;
        found = SettingsOf(pty.master());
        auto child = StartChild("comm_hold_until_killed", {pty.name()});
        std::string line;
        if (!child || !child->ReadLine(line, 10000) || line != "held")
            return;
        child->Kill();
        if (child->Wait(10000) != kKilledExitCode)
            return;
        record = RecordPath(pty.name());
        ok = ExclusiveNow(pty.name()) == 1 && !SameSettings(SettingsOf(pty.master()), found) &&
             Exists(record);
    }
};

bool CanOpenExclusive(std::string& reason) {
    if (geteuid() == 0)
        return true;
    reason =
        "not root: the kernel refuses every open of a pty in exclusive mode without "
        "CAP_SYS_ADMIN, so nothing of ours can take one over";
    return false;
}

#define SKIP_UNLESS_ROOT()                                \
    do {                                                  \
        std::string reason;                               \
        if (!CanOpenExclusive(reason)) {                  \
            std::printf("skipped: %s\n", reason.c_str()); \
            GTEST_SKIP() << reason;                       \
        }                                                 \
    } while (0)

TEST(CommKilledHolder, TheNextOpenTakesOverAndItsCloseHandsBackWhatTheKilledOneFound) {
    SKIP_UNLESS_ROOT();
    LeftByKilledHolder left;
    ASSERT_TRUE(left.ok);
    {
        Handle device(OpenComm(left.pty.name()));
        ASSERT_TRUE(device.ok()) << GetLastError();
        EXPECT_EQ(ExclusiveNow(left.pty.name()), 1);
        EXPECT_FALSE(FlockIsFree(left.pty.name()));
        EXPECT_TRUE(Exists(left.record));  // now this open's
        // It works as any open port: bytes go out.
        Overlapped ov;
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(device, "ok", 2, &written, ov.get()));
        EXPECT_EQ(left.pty.ReadFarExactly(2, 5000), (std::vector<uint8_t>{'o', 'k'}));
    }
    EXPECT_TRUE(SameSettings(SettingsOf(left.pty.master()), left.found));
    EXPECT_EQ(ExclusiveNow(left.pty.name()), 0);
    EXPECT_TRUE(FlockIsFree(left.pty.name()));
    EXPECT_FALSE(Exists(left.record));
    // And the device is an ordinary one again, for this layer as for everyone.
    Handle again(OpenComm(left.pty.name()));
    EXPECT_TRUE(again.ok()) << GetLastError();
}

TEST(CommKilledHolder, AnotherProgramOnALeftDeviceIsRefusedAndLeftAlone) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* what;
        const char* how;  // tty_holder's hold mode
    };
    const Case cases[] = {
        {"another program has it open, with no lock", "none"},
        {"another program holds flock", "flock"},
        {"another program set the exclusive mode itself", "excl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LeftByKilledHolder left;
        ASSERT_TRUE(left.ok);
        OtherProgram holder({TtyHolder(), "hold", left.pty.name(), c.how});
        ASSERT_TRUE(holder.WaitForText("ready")) << holder.output();
        const posix::Termios2 before = SettingsOf(left.pty.master());

        EXPECT_EQ(OpenComm(left.pty.name()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

        EXPECT_TRUE(SameSettings(SettingsOf(left.pty.master()), before));
        EXPECT_EQ(ExclusiveNow(left.pty.name()), 1);
        EXPECT_TRUE(Exists(left.record));
        ASSERT_TRUE(left.pty.WriteFar("ping\n"));
        EXPECT_TRUE(holder.WaitForText("got ping")) << holder.output();
        holder.CloseInput();
        EXPECT_EQ(holder.Wait(10000), 0) << holder.output();
    }
}

// FNV-1a over the record's bytes before its check, as the layout says.
uint32_t CheckOf(const ExclusiveRecordLayout& layout) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&layout);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < offsetof(ExclusiveRecordLayout, check); ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

bool ReadRecord(const std::string& path, ExclusiveRecordLayout& layout) {
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&layout), sizeof layout));
}

bool WriteBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size)));
}

// Changes one field and writes the record back with its check made right again, so that only
// the field's own check can refuse it.
std::function<bool(const std::string&)> Field(std::function<void(ExclusiveRecordLayout&)> change) {
    return [change](const std::string& path) {
        ExclusiveRecordLayout layout{};
        if (!ReadRecord(path, layout))
            return false;
        change(layout);
        layout.check = CheckOf(layout);
        return WriteBytes(path, &layout, sizeof layout);
    };
}

TEST(CommKilledHolder, ARecordThatFailsAnyCheckTakesNothingOver) {
    SKIP_UNLESS_ROOT();
    std::string reason;
    const std::string other = OtherUser(reason);
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> forge;
        bool opens;
    };
    int heldLock = -1;
    const std::vector<Case> cases = {
        {"untouched: taken over", [](const std::string&) { return true; }, true},
        {"its check recomputed only: taken over", Field([](ExclusiveRecordLayout&) {}), true},
        {"none", [](const std::string& p) { return unlink(p.c_str()) == 0; }, false},
        {"another layout version", Field([](ExclusiveRecordLayout& r) { r.version = 2; }), false},
        {"another size field", Field([](ExclusiveRecordLayout& r) { r.size = 95; }), false},
        {"another magic", Field([](ExclusiveRecordLayout& r) { r.magic[0] = 'X'; }), false},
        {"another device", Field([](ExclusiveRecordLayout& r) { r.device ^= 1; }), false},
        {"another inode", Field([](ExclusiveRecordLayout& r) { r.inode += 1; }), false},
        {"another file system", Field([](ExclusiveRecordLayout& r) { r.fileSystem += 1; }), false},
        {"a line-state flag that is no flag",
         Field([](ExclusiveRecordLayout& r) { r.linesFound = 7; }), false},
        {"speed 0, which would hang the line up",
         Field([](ExclusiveRecordLayout& r) { r.settings.c_cflag &= ~CBAUD; }), false},
        {"a torn write (the check does not match)",
         [](const std::string& p) {
             ExclusiveRecordLayout layout{};
             if (!ReadRecord(p, layout))
                 return false;
             layout.settings.c_lflag ^= ECHO;
             return WriteBytes(p, &layout, sizeof layout);
         },
         false},
        {"cut short",
         [](const std::string& p) {
             return truncate(p.c_str(), sizeof(ExclusiveRecordLayout) / 2) == 0;
         },
         false},
        {"longer than a record",
         [](const std::string& p) {
             std::ofstream out(p, std::ios::binary | std::ios::app);
             return static_cast<bool>(out << "more");
         },
         false},
        {"empty", [](const std::string& p) { return truncate(p.c_str(), 0) == 0; }, false},
        {"readable by others", [](const std::string& p) { return chmod(p.c_str(), 0644) == 0; },
         false},
        {"a second name (hard link)",
         [](const std::string& p) { return link(p.c_str(), (p + ".link").c_str()) == 0; }, false},
        {"a symbolic link to a valid record",
         [](const std::string& p) {
             return rename(p.c_str(), (p + ".real").c_str()) == 0 &&
                    symlink((p + ".real").c_str(), p.c_str()) == 0;
         },
         false},
        {"a FIFO in its place (must not hang)",
         [](const std::string& p) {
             return unlink(p.c_str()) == 0 && mkfifo(p.c_str(), 0600) == 0;
         },
         false},
        {"a directory in its place",
         [](const std::string& p) { return unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0; },
         false},
        {"locked by a live process",
         [&heldLock](const std::string& p) {
             heldLock = open(p.c_str(), O_RDWR | O_CLOEXEC);
             struct flock lock {};
             lock.l_type = F_WRLCK;
             lock.l_whence = SEEK_SET;
             return heldLock >= 0 && fcntl(heldLock, F_OFD_SETLK, &lock) == 0;
         },
         false},
    };
    std::vector<Case> all = cases;
    if (!other.empty()) {
        unsigned uid = 0;
        unsigned gid = 0;
        std::sscanf(other.c_str(), "%u:%u", &uid, &gid);
        all.push_back({"another user's",
                       [uid, gid](const std::string& p) { return chown(p.c_str(), uid, gid) == 0; },
                       false});
    } else {
        std::printf("case \"another user's\" skipped: %s\n", reason.c_str());
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        LeftByKilledHolder left;
        ASSERT_TRUE(left.ok);
        ASSERT_TRUE(c.forge(left.record));
        const posix::Termios2 before = SettingsOf(left.pty.master());

        HANDLE device = OpenComm(left.pty.name());
        if (c.opens) {
            EXPECT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(device);
            EXPECT_TRUE(SameSettings(SettingsOf(left.pty.master()), left.found));
            EXPECT_EQ(ExclusiveNow(left.pty.name()), 0);
        } else {
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_TRUE(SameSettings(SettingsOf(left.pty.master()), before));
            EXPECT_EQ(ExclusiveNow(left.pty.name()), 1);
        }
        if (heldLock >= 0)
            close(heldLock);
        heldLock = -1;
        for (const std::string& leftover :
             {left.record + ".link", left.record + ".real", left.record}) {
            if (unlink(leftover.c_str()) != 0)
                rmdir(leftover.c_str());
        }
    }
}

// A user's own open cannot pass the exclusive mode its killed program left; root's can, and
// takes it over from the record in that user's directory, but only when the pty is that user's
// (the user opened its master): a record in the directory of a user who does not own the pty is
// not looked at.
TEST(CommKilledHolder, RootTakesOverThePtyOfAUserWhoseProgramWasKilled) {
    SKIP_UNLESS_ROOT();
    std::string reason;
    const std::string user = OtherUser(reason);
    if (user.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        GTEST_SKIP() << reason;
    }
    unsigned uid = 0;
    unsigned gid = 0;
    ASSERT_EQ(std::sscanf(user.c_str(), "%u:%u", &uid, &gid), 2);
    // The user's runtime directory, as a login session has it.
    const std::string runtime = "/run/user/" + std::to_string(uid);
    const bool madeRuntime = mkdir(runtime.c_str(), 0700) == 0;
    ASSERT_TRUE(madeRuntime || errno == EEXIST);
    ASSERT_EQ(chown(runtime.c_str(), uid, gid), 0);
    struct Case {
        const char* what;
        bool ownedByUser;  // else root's pty, open to all
    };
    for (const Case c : {Case{"the user's pty: taken over", true},
                         Case{"root's pty: the user's record is not looked at", false}}) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(MakeCooked(pty.master()));
        const posix::Termios2 found = SettingsOf(pty.master());
        if (c.ownedByUser) {
            ASSERT_EQ(chown(pty.name().c_str(), uid, gid), 0);
            ASSERT_EQ(chmod(pty.name().c_str(), 0600), 0);
        } else {
            ASSERT_EQ(chmod(pty.name().c_str(), 0666), 0);
        }
        auto holder = StartChild("comm_hold_as_user_until_killed", {user, pty.name()});
        ASSERT_TRUE(holder);
        std::string line;
        ASSERT_TRUE(holder->ReadLine(line, 10000));
        ASSERT_EQ(line, "held");
        holder->Kill();
        ASSERT_EQ(holder->Wait(10000), kKilledExitCode);
        struct stat node {};
        ASSERT_EQ(stat(pty.name().c_str(), &node), 0);
        const posix::DeviceIdentity identity{static_cast<uint64_t>(node.st_dev),
                                             static_cast<uint64_t>(node.st_rdev),
                                             static_cast<uint64_t>(node.st_ino)};
        const std::string record =
            ExclusiveRecord::DirectoryPath(uid) + "/" + ExclusiveRecord::FileName(identity);
        ASSERT_TRUE(Exists(record));
        // The holder's umask took nothing the user's next open needs.
        struct stat mode {};
        ASSERT_EQ(stat(ExclusiveRecord::DirectoryPath(uid).c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(record.c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 07777, 0600u);

        // The user's next program is refused by the kernel itself.
        auto again = StartChild("comm_hold_as_user_until_killed", {user, pty.name()});
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->ReadLine(line, 10000));
        EXPECT_EQ(line, "refused " + std::to_string(ERROR_ACCESS_DENIED));
        EXPECT_EQ(again->Wait(10000), 1);

        HANDLE device = OpenComm(pty.name());
        if (c.ownedByUser) {
            ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(device);
            EXPECT_TRUE(SameSettings(SettingsOf(pty.master()), found));
            EXPECT_EQ(ExclusiveNow(pty.name()), 0);
            EXPECT_FALSE(Exists(record));
        } else {
            EXPECT_EQ(device, INVALID_HANDLE_VALUE);
            EXPECT_EQ(ExclusiveNow(pty.name()), 1);
            EXPECT_TRUE(Exists(record));
            unlink(record.c_str());
        }
    }
    rmdir((runtime + "/orvane-devices").c_str());
    if (madeRuntime)
        rmdir(runtime.c_str());
}

// Any tty but a pty drops its exclusive mode with its last descriptor, so on one a mode found
// set is a live program's, record or not. The test makes the layer see the opened device, the
// killed holder's pty, as a serial port (its device number's major 4, ttyS), and gives it a
// record valid for that number: only the rule that a pty alone is taken over can refuse it.
int StatAsSerialPort(int fd, struct stat* status) {
    const int result = posix::RealSystemCalls().fstat(fd, status);
    if (result == 0 && S_ISCHR(status->st_mode))
        status->st_rdev = makedev(4, minor(status->st_rdev));
    return result;
}

TEST(CommKilledHolder, OnlyAPtyIsTakenOver) {
    SKIP_UNLESS_ROOT();
    LeftByKilledHolder left;
    ASSERT_TRUE(left.ok);
    const posix::Termios2 before = SettingsOf(left.pty.master());
    ExclusiveRecordLayout layout{};
    ASSERT_TRUE(ReadRecord(left.record, layout));
    const dev_t real = static_cast<dev_t>(layout.device);
    layout.device = makedev(4, minor(real));
    layout.check = CheckOf(layout);
    const posix::DeviceIdentity seen{layout.fileSystem, layout.device, layout.inode};
    const std::string forged =
        ExclusiveRecord::DirectoryPath(geteuid()) + "/" + ExclusiveRecord::FileName(seen);
    ASSERT_TRUE(WriteBytes(forged, &layout, sizeof layout));
    ASSERT_EQ(chmod(forged.c_str(), 0600), 0);
    {
        SystemCallFaults faults;
        faults.Replace(&posix::SystemCalls::fstat, StatAsSerialPort);
        EXPECT_EQ(OpenComm(left.pty.name()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_TRUE(Exists(forged));
    unlink(forged.c_str());
    EXPECT_TRUE(SameSettings(SettingsOf(left.pty.master()), before));
    EXPECT_EQ(ExclusiveNow(left.pty.name()), 1);
    EXPECT_TRUE(Exists(left.record));
    Handle device(OpenComm(left.pty.name()));  // seen as the pty it is: taken over
    EXPECT_TRUE(device.ok()) << GetLastError();
}

// Opens racing for one left device: at most one takes it over (the device's lock decides), the
// others are refused as for a device in use, and the one close hands back what was found. (A
// loser's descriptor, still open while the winner looks for other holders, can make the winner
// refuse too: then the next open takes the device over.)
TEST(CommKilledHolder, OpensRacingForALeftDeviceTakeItOverOnce) {
    SKIP_UNLESS_ROOT();
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        LeftByKilledHolder left;
        ASSERT_TRUE(left.ok);
        constexpr int kOpens = 4;
        HANDLE handles[kOpens];
        DWORD errors[kOpens];
        RunTogether(kOpens, [&](int i) {
            handles[i] = OpenComm(left.pty.name());
            errors[i] = handles[i] == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        });
        int opened = 0;
        for (int i = 0; i < kOpens; ++i) {
            if (handles[i] != INVALID_HANDLE_VALUE)
                ++opened;
            else
                EXPECT_EQ(errors[i], static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        EXPECT_LE(opened, 1);
        for (HANDLE h : handles) {
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
        if (opened == 0) {
            Handle next(OpenComm(left.pty.name()));
            EXPECT_TRUE(next.ok()) << GetLastError();
        }
        EXPECT_TRUE(SameSettings(SettingsOf(left.pty.master()), left.found));
        EXPECT_EQ(ExclusiveNow(left.pty.name()), 0);
        EXPECT_FALSE(Exists(left.record));
    }
}

}  // namespace
}  // namespace orvane::test
