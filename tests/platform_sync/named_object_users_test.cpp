// Named objects against other users and hostile file systems: another user cannot block,
// crash or lock out a user's objects, and a full file system is an error code.
//
// The cases with a second user create it with useradd when run as root and are skipped (with
// the reason printed) otherwise; the file-system cases mount a small tmpfs in a mount namespace
// of their own, which also needs root.
#include "platform/posix/named_object.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_serial.h"
#include "support/child_process.h"
#include "support/test_users.h"
#include "sync_test_support.h"

namespace {

using orvane::test::BecomeUser;
using orvane::test::ChildReadLine;
using orvane::test::ChildWriteLine;
using orvane::test::Handle;
using orvane::test::kBounded;
using orvane::test::ServiceAccount;
using orvane::test::StartChild;
using orvane::test::UniqueName;

constexpr uint32_t kLineTimeout = 20000;
constexpr const char* kOtherUser = "orvane-test-other";

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    bool valid = false;
};

// The test's second user, made with useradd (as a system user without home or shell) when it
// does not exist yet. Another test run may be making it at the same moment: its useradd then
// fails here and the lookup after it finds the user anyway.
User OtherUser() {
    User user;
    if (geteuid() != 0)
        return user;
    if (getpwnam(kOtherUser) == nullptr) {
        std::string command = std::string(
                                  "useradd --system --no-create-home --home-dir "
                                  "/nonexistent --shell /usr/sbin/nologin ") +
                              kOtherUser + " >/dev/null 2>&1";
        (void)std::system(command.c_str());
    }
    if (const struct passwd* entry = getpwnam(kOtherUser)) {
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
        user.valid = true;
    }
    return user;
}

// Runs body as another user in a forked child (no library call in it); its exit code, or -1.
template <typename Body>
int RunAs(const User& user, Body body) {
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (!BecomeUser(user.uid, user.gid))
            _exit(100);
        _exit(body());
    }
    int status = 0;
    for (int waited = 0; waited < static_cast<int>(kBounded); waited += 5) {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(5000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

enum class Squat { kDirectory, kFile, kSymlink, kFifo };

const char* SquatName(Squat squat) {
    switch (squat) {
        case Squat::kDirectory:
            return "directory";
        case Squat::kFile:
            return "file";
        case Squat::kSymlink:
            return "symlink";
        case Squat::kFifo:
            return "fifo";
    }
    return "?";
}

// 0 when made, else errno.
int MakeSquat(Squat squat, const std::string& path) {
    int result = -1;
    switch (squat) {
        case Squat::kDirectory:
            result = mkdir(path.c_str(), 0777);
            break;
        case Squat::kFile: {
            int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            result = fd < 0 ? -1 : close(fd);
            break;
        }
        case Squat::kSymlink:
            result = symlink("/etc/passwd", path.c_str());
            break;
        case Squat::kFifo:
            result = mkfifo(path.c_str(), 0666);
            break;
    }
    return result == 0 ? 0 : errno;
}

void RemovePath(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode))
        rmdir(path.c_str());
    else
        unlink(path.c_str());
}

// Where another user would try to get in the way of root's objects: the old place in the
// world-writable /dev/shm, the object directory itself and a name inside it.
std::vector<std::string> SquatPaths(const std::string& objectDirectory, const std::string& name) {
    return {"/dev/shm/orvane-0", objectDirectory, objectDirectory + "/" + name,
            objectDirectory + "/objects"};
}

TEST(NamedObjectUsers, AnotherUserPreCreatingPathsCannotBlockTheVictim) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to create a second user with useradd";
    const User other = OtherUser();
    if (!other.valid)
        GTEST_SKIP() << "useradd could not create the user " << kOtherUser;
    orvane::posix::SetNamedObjectBaseForTesting("");  // the system's place, as in the field
    const std::string directory = orvane::posix::NamedObjectDirectory();
    ASSERT_FALSE(directory.empty()) << "root has no place for named objects";
    ASSERT_NE(directory.rfind("/dev/shm", 0), 0u) << "objects live in world-writable /dev/shm";

    for (Squat squat : {Squat::kDirectory, Squat::kFile, Squat::kSymlink, Squat::kFifo}) {
        SCOPED_TRACE(SquatName(squat));
        const std::string name = UniqueName("squatted");
        const std::vector<std::string> paths = SquatPaths(directory, name);
        // The other user squats every path it can; exit 1 when it got into the object
        // directory or its parent.
        int squatted = RunAs(other, [&] {
            for (std::size_t i = 0; i < paths.size(); ++i) {
                int error = MakeSquat(squat, paths[i]);
                if (i > 0 && error == 0)
                    return 1;
            }
            return 0;
        });
        EXPECT_EQ(squatted, 0) << "another user could make a path in the object directory";

        {
            Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
            ASSERT_NE(event.get(), nullptr) << "error " << GetLastError();
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
            Handle mutex(CreateMutexA(nullptr, FALSE, (name + "_mutex").c_str()));
            ASSERT_NE(mutex.get(), nullptr) << "error " << GetLastError();
            Handle opened(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
            EXPECT_NE(opened.get(), nullptr);
            EXPECT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseMutex(mutex));

            struct stat status {};
            ASSERT_EQ(lstat(directory.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_EQ(status.st_mode & 0777, 0700u);
        }
        RemovePath(paths[0]);
    }
}

// args: base, uid ("-": stay), umask (octal), name. Becomes the user, sets the umask, creates an
// event and a mutex under name (the first objects of the user: the directory is made here),
// says "created" and holds them until told to quit.
ORVANE_CHILD_ROLE(hold_with_umask) {
    if (args.at(1) != "-") {
        const uid_t uid = static_cast<uid_t>(std::stoul(args.at(1)));
        const struct passwd* entry = getpwuid(uid);
        if (!entry || !BecomeUser(uid, entry->pw_gid))
            return 2;
    }
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    if (args.size() > 4) {
        // A directory of the user's own left with a wrong mode (an older program, a chmod).
        const std::string directory = orvane::posix::NamedObjectDirectory();
        const auto mode = static_cast<mode_t>(std::stoul(args.at(4), nullptr, 8));
        if (mkdir(directory.c_str(), 0700) != 0 || chmod(directory.c_str(), mode) != 0)
            return 4;
    }
    umask(static_cast<mode_t>(std::stoul(args.at(2), nullptr, 8)));
    Handle event(CreateEventA(nullptr, TRUE, FALSE, args.at(3).c_str()));
    Handle mutex(CreateMutexA(nullptr, FALSE, (args.at(3) + "_mutex").c_str()));
    if (!event.get() || !mutex.get()) {
        ChildWriteLine("failed " + std::to_string(GetLastError()));
        return 3;
    }
    ChildWriteLine("created");
    std::string line;
    ChildReadLine(line, kLineTimeout);
    return 0;
}

// args: base, uid, umask, name. Opens what hold_with_umask made, and makes a new name beside it;
// says "ok" or what failed.
ORVANE_CHILD_ROLE(use_beside_umask) {
    if (args.at(1) != "-") {
        const uid_t uid = static_cast<uid_t>(std::stoul(args.at(1)));
        const struct passwd* entry = getpwuid(uid);
        if (!entry || !BecomeUser(uid, entry->pw_gid))
            return 2;
    }
    umask(static_cast<mode_t>(std::stoul(args.at(2), nullptr, 8)));
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    Handle opened(OpenEventA(EVENT_ALL_ACCESS, FALSE, args.at(3).c_str()));
    if (!opened.get()) {
        ChildWriteLine("open " + std::to_string(GetLastError()));
        return 0;
    }
    Handle mutex(CreateMutexA(nullptr, FALSE, (args.at(3) + "_mutex").c_str()));
    if (!mutex.get() || GetLastError() != ERROR_ALREADY_EXISTS) {
        ChildWriteLine("mutex " + std::to_string(GetLastError()));
        return 0;
    }
    if (WaitForSingleObject(mutex, kBounded) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) {
        ChildWriteLine("wait " + std::to_string(GetLastError()));
        return 0;
    }
    Handle fresh(CreateEventA(nullptr, TRUE, FALSE, (args.at(3) + "_new").c_str()));
    if (!fresh.get()) {
        ChildWriteLine("create " + std::to_string(GetLastError()));
        return 0;
    }
    ChildWriteLine("ok");
    return 0;
}

// One program of a user with a strict umask must not lock the user's other programs out of the
// objects and the directory it made: 0277 (read-only files and directories), 0400 and 0777 (the
// owner's read bit gone: a directory made with them could not be listed, d-wx------ or d---------).
// Nor does a directory of the user's own left with such a mode (0300, 0000) lock anyone out: it
// is repaired. Root passes any mode check, so the programs run as an unprivileged user.
TEST(NamedObjectUsers, UmaskOfOneProgramDoesNotLockOutAnother) {
    std::string uid = "-";
    User other;
    if (geteuid() == 0) {
        other = OtherUser();
        if (!other.valid)
            GTEST_SKIP() << "useradd could not create the user " << kOtherUser;
        uid = std::to_string(other.uid);
    }
    struct Case {
        const char* umask;
        const char* leftMode;  // the mode of a directory already there, or null for none
    };
    const Case cases[] = {{"0277", nullptr}, {"0400", nullptr}, {"0777", nullptr},
                          {"022", "0300"},   {"022", "0000"},   {"0777", "0100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.umask + " directory " +
                     (c.leftMode ? c.leftMode : "none"));
        char pattern[] = "/tmp/orvane-umask-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string base = pattern;
        if (other.valid) {
            ASSERT_EQ(chown(base.c_str(), other.uid, other.gid), 0);
        }
        const std::string name = UniqueName("umask");
        std::vector<std::string> holderArgs{base, uid, c.umask, name};
        if (c.leftMode)
            holderArgs.push_back(c.leftMode);
        auto holder = StartChild("hold_with_umask", holderArgs);
        ASSERT_TRUE(holder);
        std::string line;
        ASSERT_TRUE(holder->ReadLine(line, kLineTimeout));
        EXPECT_EQ(line, "created");
        if (line == "created") {
            auto user = StartChild("use_beside_umask", {base, uid, "022", name});
            ASSERT_TRUE(user);
            ASSERT_TRUE(user->ReadLine(line, kLineTimeout));
            EXPECT_EQ(line, "ok") << "another program of the user was locked out";
            EXPECT_EQ(user->Wait(kBounded), 0);
        }
        holder->WriteLine("quit");
        EXPECT_EQ(holder->Wait(kBounded), 0);
        std::string remove = "rm -rf '" + base + "'";
        (void)std::system(remove.c_str());
    }
}

// args: uid. Becomes the user, opens a pty of its own through SerialOpen (so its slot mutex is
// made in the user's place), says "opened <index> <object directory>" or "failed <errno>
// <error>", and keeps the port open until told to quit.
ORVANE_CHILD_ROLE(service_account_opens) {
    const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
    const struct passwd* entry = getpwuid(uid);
    if (!entry || !BecomeUser(uid, entry->pw_gid))
        return 2;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 3;
    const std::string slave = ptsname(master);
    SetLastError(0);
    errno = 0;
    const int index = SerialOpen(slave.c_str(), 9600, 8, 0, 0);
    if (index < 0) {
        const int error = errno;
        ChildWriteLine("failed " + std::to_string(error) + " " + std::to_string(GetLastError()));
        return 0;
    }
    ChildWriteLine("opened " + std::to_string(index) + " " + orvane::posix::NamedObjectDirectory());
    std::string line;
    ChildReadLine(line, kLineTimeout);
    SerialClose(index);
    close(master);
    return 0;
}

// args: uid, name. Becomes the user; exit 0 when the named mutex is there to open.
ORVANE_CHILD_ROLE(service_account_sees) {
    const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
    const struct passwd* entry = getpwuid(uid);
    if (!entry || !BecomeUser(uid, entry->pw_gid))
        return 2;
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, args.at(1).c_str());
    if (!mutex)
        return 10 + static_cast<int>(GetLastError() < 100 ? GetLastError() : 100);
    CloseHandle(mutex);
    return 0;
}

// A user with no runtime directory and no usable home (a service account, a cron job without a
// login session) still opens ports: its objects go to a directory of its own in the memory file
// system, which its other processes find too. Another user who took that directory's name first
// makes the open fail with a refusal, never with objects in the other user's directory.
TEST(NamedObjectUsers, ServiceAccountWithoutHomeOrSessionOpensPorts) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to create a service account with useradd -r";
    ServiceAccount account("orvane-svc");
    if (!account.valid())
        GTEST_SKIP() << "useradd -r could not create the user " << account.name();
    const std::string uid = std::to_string(account.uid());
    struct stat runtime {};
    ASSERT_NE(stat(("/run/user/" + uid).c_str(), &runtime), 0) << "the account has a session";
    struct statfs shm {};
    if (statfs("/dev/shm", &shm) != 0 || shm.f_type != 0x01021994)
        GTEST_SKIP() << "/dev/shm is not a memory file system here";

    {
        auto holder = StartChild("service_account_opens", {uid});
        ASSERT_TRUE(holder);
        std::string line;
        ASSERT_TRUE(holder->ReadLine(line, kLineTimeout));
        EXPECT_EQ(line, "opened 0 /dev/shm/orvane-" + uid);
        struct stat status {};
        ASSERT_EQ(lstat(("/dev/shm/orvane-" + uid).c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_uid, account.uid());
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        // Another process of the user finds the port's slot mutex: they agree on the place.
        auto other = StartChild("service_account_sees", {uid, "serial_port_mutex_id_0"});
        ASSERT_TRUE(other);
        EXPECT_EQ(other->Wait(kLineTimeout), 0) << "the user's processes disagree on the place";
        holder->WriteLine("quit");
        EXPECT_EQ(holder->Wait(kLineTimeout), 0);
    }
    struct stat gone {};
    EXPECT_NE(lstat(("/dev/shm/orvane-" + uid).c_str(), &gone), 0) << "the directory stayed";

    // Another user takes the name first.
    const User squatter = OtherUser();
    if (!squatter.valid)
        GTEST_SKIP() << "useradd could not create the user " << kOtherUser;
    const std::string taken = "/dev/shm/orvane-" + uid;
    ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
    ASSERT_EQ(chown(taken.c_str(), squatter.uid, squatter.gid), 0);
    auto refused = StartChild("service_account_opens", {uid});
    ASSERT_TRUE(refused);
    std::string line;
    ASSERT_TRUE(refused->ReadLine(line, kLineTimeout));
    // "failed <errno> <error>": refused (ERROR_ACCESS_DENIED), not sent elsewhere.
    const std::string refusal = " " + std::to_string(ERROR_ACCESS_DENIED);
    EXPECT_EQ(line.rfind("failed ", 0), 0u) << line;
    EXPECT_EQ(line.compare(line.size() - std::min(line.size(), refusal.size()), std::string::npos,
                           refusal),
              0)
        << line;
    EXPECT_EQ(refused->Wait(kLineTimeout), 0);
    rmdir(taken.c_str());
}

// Gives this process a mount namespace of its own with a tmpfs of the given options on a new
// directory; the directory, or empty (with the reason in why) when that cannot be done here.
std::string PrivateTmpfs(const char* options, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return std::string();
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mount --make-rprivate: ") + std::strerror(errno);
        return std::string();
    }
    char pattern[] = "/tmp/orvane-fs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        why = "mkdtemp failed";
        return std::string();
    }
    if (mount("tmpfs", pattern, "tmpfs", 0, options) != 0) {
        why = std::string("mount tmpfs: ") + std::strerror(errno);
        rmdir(pattern);
        return std::string();
    }
    return pattern;
}

// Fills the file system of directory with one file; false when it did not end with ENOSPC.
bool FillWithFile(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    static char block[65536];
    for (;;) {
        ssize_t written = write(fd, block, sizeof block);
        if (written < 0) {
            int error = errno;
            close(fd);
            return error == ENOSPC;
        }
    }
}

// Takes every inode of the file system of directory; false when that did not end with ENOSPC.
bool FillWithInodes(const std::string& directory) {
    for (int i = 0; i < 100000; ++i) {
        std::string path = directory + "/inode" + std::to_string(i);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            return errno == ENOSPC;
        close(fd);
    }
    return false;
}

// With a port's slot mutex held (the state of every read), its read event is created and closed
// over and over with no inode left: says "ok", or where it failed.
ORVANE_CHILD_ROLE(read_event_without_inodes) {
    std::string why;
    const std::string directory = PrivateTmpfs("size=16m,nr_inodes=64,mode=0700", why);
    if (directory.empty()) {
        ChildWriteLine("skip " + why);
        return 0;
    }
    orvane::posix::SetNamedObjectBaseForTesting(directory);
    Handle slot(CreateMutexA(nullptr, FALSE, "serial_port_mutex_id_3"));
    if (!slot.get()) {
        ChildWriteLine("slot " + std::to_string(GetLastError()));
        return 0;
    }
    if (!FillWithInodes(directory)) {
        ChildWriteLine("skip the tmpfs did not run out of inodes");
        return 0;
    }
    for (int i = 0; i < 1000; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "serial_port_read_event_3");
        if (!event || GetLastError() != ERROR_SUCCESS) {
            ChildWriteLine("round " + std::to_string(i) + " error " +
                           std::to_string(GetLastError()));
            return 0;
        }
        CloseHandle(event);
    }
    ChildWriteLine("ok");
    return 0;
}

// Another program (or user, in a shared place) that takes every inode must not make the read
// event fail: a read whose event cannot be made returns at once, and its caller's loop spins.
TEST(NamedObjectFileSystem, ReadEventNeedsNoInodeWhileThePortIsOpen) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a mount namespace";
    auto child = StartChild("read_event_without_inodes", {});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, kLineTimeout));
    EXPECT_EQ(child->Wait(kBounded), 0);
    if (line.rfind("skip ", 0) == 0)
        GTEST_SKIP() << line.substr(5);
    EXPECT_EQ(line, "ok");
}

// args: how many pages of room to leave. Ends its line with "skip <reason>" when the file system
// cannot be made here.
ORVANE_CHILD_ROLE(create_on_full_fs) {
    std::string why;
    const std::string directory = PrivateTmpfs("size=8m,mode=0700", why);
    if (directory.empty()) {
        ChildWriteLine("skip " + why);
        return 0;
    }
    const std::string filler = directory + "/filler";
    if (!FillWithFile(filler)) {
        ChildWriteLine("skip the tmpfs did not fill up");
        return 0;
    }
    struct stat filled {};
    const off_t room = static_cast<off_t>(std::stoi(args.at(0))) * 4096;
    if (stat(filler.c_str(), &filled) != 0 ||
        truncate(filler.c_str(), filled.st_size - room) != 0) {
        ChildWriteLine("skip the filler could not be cut");
        return 0;
    }
    orvane::posix::SetNamedObjectBaseForTesting(directory);
    std::string report;
    SetLastError(0);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "full_event");
    report += "event " + std::to_string(event ? 0 : GetLastError());
    SetLastError(0);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "full_mutex");
    report += " mutex " + std::to_string(mutex ? 0 : GetLastError());
    if (event)
        CloseHandle(event);
    if (mutex)
        CloseHandle(mutex);
    unlink(filler.c_str());  // room again: the failure was the file system's, not lasting
    event = CreateEventA(nullptr, TRUE, FALSE, "full_event");
    report += " after " + std::to_string(event ? 0 : GetLastError());
    if (event)
        CloseHandle(event);
    ChildWriteLine(report);
    return 0;
}

// No room at all, or room for the table's header and slots (five pages) but not for the entries
// a name needs: either way the create fails with an error code, and works once there is room.
TEST(NamedObjectFileSystem, FullFileSystemIsAnErrorCodeNotACrash) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small tmpfs in a mount namespace";
    for (const char* pages : {"0", "5"}) {
        SCOPED_TRACE(std::string(pages) + " pages of room");
        auto child = StartChild("create_on_full_fs", {pages});
        ASSERT_TRUE(child);
        std::string line;
        const bool spoke = child->ReadLine(line, kLineTimeout);
        const int exitCode = child->Wait(kBounded);
        ASSERT_NE(exitCode, orvane::test::kKilledExitCode) << "the process died (SIGBUS?)";
        ASSERT_TRUE(spoke);
        if (line.rfind("skip ", 0) == 0)
            GTEST_SKIP() << line.substr(5);
        EXPECT_EQ(line, "event 112 mutex 112 after 0") << "112 is ERROR_DISK_FULL";
        EXPECT_EQ(exitCode, 0);
    }
}

}  // namespace
