// The file-system side of named objects and the fault paths of events, mutexes and threads.
#include "platform/posix/named_object.h"

#include <pthread.h>
#include <cstddef>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/named_object_layout.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/thread.h"
#include "support/bounded_call.h"
#include "support/child_process.h"
#include "support/system_call_faults.h"
#include "sync_test_support.h"

namespace {

using orvane::posix::RealSystemCalls;
using orvane::posix::SystemCalls;
using orvane::test::ChildReadLine;
using orvane::test::ChildWriteLine;
using orvane::test::Handle;
using orvane::test::kBounded;
using orvane::test::StartChild;
using orvane::test::SystemCallFaults;
using orvane::test::SystemCallId;
using orvane::test::UniqueName;

constexpr uint32_t kLineTimeout = 10000;

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

int OpenDescriptors() {
    return static_cast<int>(Entries("/proc/self/fd").size());
}

void RemoveTree(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        for (const std::string& name : Entries(path))
            RemoveTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Each test gets its own base directory, so the files it looks at are only its own.
class NamedObjectFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/dev/shm/orvane-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        orvane::posix::SetNamedObjectBaseForTesting(base_);
        directory_ = orvane::posix::NamedObjectDirectory();
    }
    void TearDown() override {
        orvane::posix::SetNamedObjectBaseForTesting("");
        RemoveTree(base_);
    }
    std::vector<std::string> Files() const { return Entries(directory_); }

    std::string base_;
    std::string directory_;
};

// args: base, name, kind ("event" or "mutex"). Creates (an event signalled from the start, or
// an owned mutex), says "created", then waits to be killed.
ORVANE_CHILD_ROLE(create_in_base) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    HANDLE object = args.at(2) == "event" ? CreateEventA(nullptr, TRUE, TRUE, args.at(1).c_str())
                                          : CreateMutexA(nullptr, TRUE, args.at(1).c_str());
    if (!object)
        return 2;
    ChildWriteLine("created");
    std::string line;
    ChildReadLine(line, kLineTimeout);
    return 0;
}

void CreateInChildAndKill(const std::string& base, const std::string& name, const char* kind) {
    auto child = StartChild("create_in_base", {base, name, kind});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, kLineTimeout));
    ASSERT_EQ(line, "created");
    child->Kill();
    child->Wait(kBounded);
}

TEST_F(NamedObjectFiles, OwnerOnlyFileExistsExactlyWhileAHandleIsOpen) {
    EXPECT_TRUE(Files().empty());
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "serial_port_read_event_7");
    ASSERT_NE(event, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "serial_port_mutex_id_7");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(Files(), std::vector<std::string>{"objects"}) << "one table holds every name";

    struct stat status {};
    ASSERT_EQ(stat(directory_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((directory_ + "/objects").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    ASSERT_TRUE(CloseHandle(event));
    ASSERT_TRUE(CloseHandle(mutex));
    EXPECT_TRUE(Files().empty()) << "a file outlived the last handle";
    EXPECT_NE(access(directory_.c_str(), F_OK), 0) << "the emptied user directory stayed";
    // ... and it is made again by the next creator.
    Handle again(CreateEventA(nullptr, TRUE, FALSE, "serial_port_read_event_7"));
    EXPECT_NE(again.get(), nullptr);
}

TEST_F(NamedObjectFiles, NameCannotLeaveTheDirectory) {
    const char* names[] = {"../escape", "a/b", "..", ".", "back\\slash", "sp ace%"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Handle event(CreateEventA(nullptr, TRUE, FALSE, name));
        ASSERT_NE(event.get(), nullptr);
        std::vector<std::string> files = Files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].find('/'), std::string::npos);
        EXPECT_NE(files[0], "..");
        EXPECT_NE(files[0], ".");
        EXPECT_EQ(Entries(base_).size(), 1u) << "something was made beside the user directory";
    }
    // As long as a file name may be, and no longer.
    std::string longest(255, 'n');
    Handle longName(CreateEventA(nullptr, TRUE, FALSE, longest.c_str()));
    EXPECT_NE(longName.get(), nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, (longest + "n").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    // Distinct names stay distinct once escaped.
    Handle a(CreateEventA(nullptr, TRUE, FALSE, "a/b"));
    Handle b(CreateEventA(nullptr, TRUE, FALSE, "a%2Fb"));
    ASSERT_NE(a.get(), nullptr);
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(NamedObjectFiles, UntrustedDirectoryOrFileIsRefused) {
    ASSERT_EQ(mkdir(directory_.c_str(), 0750), 0);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "group_readable_dir"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);

    // The table itself: open to others, or not a regular file of ours.
    const std::string table = directory_ + "/objects";
    struct Case {
        const char* what;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        {"group-readable file",
         [](const char* path) {
             int fd = open(path, O_CREAT | O_WRONLY, 0644);
             return fd < 0 ? -1 : (close(fd), chmod(path, 0644));
         }},
        {"symlink", [](const char* path) { return symlink("/etc/passwd", path); }},
        {"fifo", [](const char* path) { return mkfifo(path, 0600); }},
        {"directory", [](const char* path) { return mkdir(path, 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(table.c_str()), 0);
        for (bool create : {true, false}) {
            SetLastError(0);
            HANDLE h = create ? CreateEventA(nullptr, TRUE, FALSE, "untrusted")
                              : OpenEventA(EVENT_ALL_ACCESS, FALSE, "untrusted");
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        RemoveTree(table);
    }
}

TEST_F(NamedObjectFiles, AnotherUsersDirectoryIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory to another user";
    ASSERT_EQ(mkdir(directory_.c_str(), 0700), 0);
    ASSERT_EQ(chown(directory_.c_str(), 65534, 65534), 0);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "theirs"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "theirs"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(NamedObjectFiles, ObjectOfKilledLastHolderCountsAsMissingAndIsCleared) {
    std::string name = UniqueName("stale_event");
    CreateInChildAndKill(base_, name, "event");
    EXPECT_EQ(Files().size(), 1u);  // what the killed process could not remove
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Files().empty());

    CreateInChildAndKill(base_, name, "event");
    Handle fresh(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(fresh.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT) << "the dead object's state survived";

    // A mutex whose owner died with the last handle is a new mutex, not an abandoned one.
    std::string mutexName = UniqueName("stale_mutex");
    CreateInChildAndKill(base_, mutexName, "mutex");
    Handle mutex(CreateMutexA(nullptr, FALSE, mutexName.c_str()));
    ASSERT_NE(mutex.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(mutex, kBounded), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

// args: base, names... Creates an event under the first name and a mutex (owned) under every
// other, says "created", then waits to be killed.
ORVANE_CHILD_ROLE(create_several_in_base) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    std::vector<HANDLE> objects;
    for (std::size_t i = 1; i < args.size(); ++i) {
        HANDLE object = i == 1 ? CreateEventA(nullptr, TRUE, TRUE, args[i].c_str())
                               : CreateMutexA(nullptr, TRUE, args[i].c_str());
        if (!object)
            return 2;
        objects.push_back(object);
    }
    ChildWriteLine("created");
    std::string line;
    ChildReadLine(line, kLineTimeout);
    return 0;
}

// What a process killed while it alone held some names left behind goes when the directory is
// next opened for any name, not only when one of those names is used again: once that name is
// closed too, nothing is left.
TEST_F(NamedObjectFiles, LeftoversOfAKilledSoleHolderGoWhenTheDirectoryIsNextOpened) {
    auto child = StartChild(
        "create_several_in_base",
        {base_, UniqueName("left_event"), UniqueName("left_mutex"), UniqueName("left_mutex")});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, kLineTimeout));
    ASSERT_EQ(line, "created");
    child->Kill();
    child->Wait(kBounded);
    EXPECT_FALSE(Files().empty()) << "the killed process left nothing: the case shows nothing";

    {
        Handle other(CreateEventA(nullptr, TRUE, FALSE, UniqueName("unrelated").c_str()));
        ASSERT_NE(other.get(), nullptr);
    }
    EXPECT_TRUE(Files().empty()) << "the killed holder's objects were left behind";
}

// args: base, name, rounds. Creates, uses and closes the same name over and over; fails on the
// first round where the object it got did not behave as one live event (exit 11) or where it
// got none (exit 20 + the error).
ORVANE_CHILD_ROLE(churn_name) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    const int rounds = std::stoi(args.at(2));
    for (int i = 0; i < rounds; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, args.at(1).c_str());
        if (!event)  // exit code 20 + the error, for the parent's failure message
            return 20 + static_cast<int>(GetLastError() < 200 ? GetLastError() : 200);
        HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, args.at(1).c_str());
        bool same = opened && SetEvent(opened) && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        if (opened)
            CloseHandle(opened);
        CloseHandle(event);
        if (!same)
            return 11;
    }
    return 0;
}

TEST_F(NamedObjectFiles, ProcessesRacingOnOneNameAlwaysGetOneLiveObjectAndLeaveNothing) {
    std::string name = UniqueName("churn");
    std::vector<std::unique_ptr<orvane::test::Child>> children;
    for (int i = 0; i < 4; ++i) {
        children.push_back(StartChild("churn_name", {base_, name, "300"}));
        ASSERT_TRUE(children.back());
    }
    for (auto& child : children)
        EXPECT_EQ(child->Wait(60000), 0);
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
}

// args: base, name, counter file, rounds. Adds one to the number in the counter file per round,
// read and written back under the named mutex, with a yield in between to invite interleaving.
ORVANE_CHILD_ROLE(count_under_mutex) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    Handle mutex(CreateMutexA(nullptr, FALSE, args.at(1).c_str()));
    int fd = open(args.at(2).c_str(), O_RDWR);
    if (!mutex.get() || fd < 0)
        return 2;
    const int rounds = std::stoi(args.at(3));
    ChildWriteLine("ready");
    std::string go;
    if (!ChildReadLine(go, kLineTimeout) || go != "go")  // all start together, to contend
        return 6;
    for (int i = 0; i < rounds; ++i) {
        DWORD result = WaitForSingleObject(mutex, kBounded);
        if (result != WAIT_OBJECT_0)
            return 3;
        long value = 0;
        if (pread(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            return 4;
        sched_yield();
        ++value;
        if (pwrite(fd, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            return 4;
        if (!ReleaseMutex(mutex))
            return 5;
    }
    close(fd);
    return 0;
}

TEST_F(NamedObjectFiles, NamedMutexExcludesAcrossProcesses) {
    std::string name = UniqueName("exclusion");
    std::string counter = base_ + "/counter";
    int fd = open(counter.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    long zero = 0;
    ASSERT_EQ(pwrite(fd, &zero, sizeof zero, 0), static_cast<ssize_t>(sizeof zero));
    constexpr int kChildren = 4;
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<orvane::test::Child>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(
            StartChild("count_under_mutex", {base_, name, counter, std::to_string(kRounds)}));
        ASSERT_TRUE(children.back());
    }
    std::string line;
    for (auto& child : children) {
        ASSERT_TRUE(child->ReadLine(line, kLineTimeout));
        ASSERT_EQ(line, "ready");
    }
    for (auto& child : children) {
        ASSERT_TRUE(child->WriteLine("go"));
    }
    for (auto& child : children) {
        EXPECT_EQ(child->Wait(60000), 0);
    }
    long total = 0;
    ASSERT_EQ(pread(fd, &total, sizeof total, 0), static_cast<ssize_t>(sizeof total));
    close(fd);
    EXPECT_EQ(total, kChildren * kRounds) << "increments were lost: two owners at once";
    EXPECT_TRUE(Files().empty());
}

TEST_F(NamedObjectFiles, NameHeldInThisProcessOpensWithoutTouchingFiles) {
    std::string name = UniqueName("held");
    Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(event.get(), nullptr);
    SystemCallFaults calls;  // counts every call from here on
    for (int i = 0; i < 3; ++i) {
        Handle opened(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
        ASSERT_NE(opened.get(), nullptr);
        Handle again(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
        ASSERT_NE(again.get(), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    // A lock step counts as touching the file too.
    EXPECT_EQ(calls.Calls(SystemCallId::open) + calls.Calls(SystemCallId::openat) +
                  calls.Calls(SystemCallId::fcntl_lock),
              0);
}

// args: base, prefix, count. Creates count events named prefix_<i>, says "created", then waits
// to be killed.
ORVANE_CHILD_ROLE(create_many_in_base) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    const int count = std::stoi(args.at(2));
    std::vector<HANDLE> events;
    for (int i = 0; i < count; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, (args.at(1) + std::to_string(i)).c_str());
        if (!event)
            return 2;
        events.push_back(event);
    }
    ChildWriteLine("created");
    std::string line;
    ChildReadLine(line, kLineTimeout);
    return 0;
}

// A process killed with many names held, while others keep the table open, leaves entries that
// nobody holds: a full table reclaims them rather than refusing new names. Beyond the table's
// room for live names a create fails cleanly.
TEST_F(NamedObjectFiles, FullTableReclaimsAKilledHoldersEntriesThenRefusesCleanly) {
    constexpr int kRoom = 4096;  // live names a table holds
    Handle keeper(CreateEventA(nullptr, TRUE, FALSE, UniqueName("keeper").c_str()));
    ASSERT_NE(keeper.get(), nullptr);
    auto child = StartChild("create_many_in_base", {base_, UniqueName("killed") + "_", "4000"});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 60000));
    ASSERT_EQ(line, "created");
    child->Kill();
    child->Wait(kBounded);

    std::vector<HANDLE> events;
    const std::string prefix = UniqueName("fresh") + "_";
    for (int i = 0; i < kRoom - 1; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, (prefix + std::to_string(i)).c_str());
        if (!event) {
            ADD_FAILURE() << "create " << i << " failed with " << GetLastError();
            break;
        }
        events.push_back(event);
    }
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, (prefix + "one_too_many").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    for (HANDLE event : events)
        CloseHandle(event);
    keeper.Close();
    EXPECT_TRUE(Files().empty());
}

// The last handle of a name closing on one thread while another thread of the process opens
// the name again: the re-open joins the live entry or makes a new one once the close is done;
// it never takes the process's own hold for a stale entry and remakes it under the closer
// (which would then free the entry the re-opener holds).
TEST_F(NamedObjectFiles, ReopenWhileTheLastHandleClosesNeverRemakesALiveEntry) {
    const std::string name = UniqueName("reopen_race");
    // Another name keeps the table open, as a port's slot mutex does around its read events.
    Handle slot(CreateMutexA(nullptr, FALSE, UniqueName("reopen_slot").c_str()));
    ASSERT_NE(slot.get(), nullptr);
    std::atomic<int> failures{0};
    auto churn = [&] {
        for (int i = 0; i < 3000 && failures.load() == 0; ++i) {
            HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            if (!event || !orvane::posix::NamedObjectPublishedForTesting(name.c_str()))
                failures.fetch_add(1);
            if (event)
                CloseHandle(event);
        }
    };
    std::thread first(churn);
    std::thread second(churn);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0) << "a re-open remade the entry its closer then freed";
    slot.Close();
    EXPECT_TRUE(Files().empty());
}

std::string g_removeBeforeLink;
int g_links = 0;
int g_lastLinkFlags = 0;

// Whether this kernel lets an unprivileged process link an O_TMPFILE by its descriptor.
bool KernelLinksByDescriptor(const std::string& directory) {
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        return false;
    std::string probe = directory + "/probe";
    bool linked = linkat(fd, "", AT_FDCWD, probe.c_str(), AT_EMPTY_PATH) == 0;
    if (linked)
        unlink(probe.c_str());
    close(fd);
    return linked;
}

// Another process's last close may remove the emptied directory between this process's check
// of it and the link of a new name: the create makes it again and succeeds, and later creates
// still link in one step.
TEST_F(NamedObjectFiles, CreateSurvivesTheDirectoryVanishingBeforeTheLink) {
    g_removeBeforeLink = directory_;
    g_links = 0;
    SystemCallFaults calls;
    calls.Replace(
        &SystemCalls::linkat, +[](int od, const char* op, int nd, const char* np, int f) {
            if (g_links++ == 0)
                rmdir(g_removeBeforeLink.c_str());  // empty: the new file has no name yet
            g_lastLinkFlags = f;
            return RealSystemCalls().linkat(od, op, nd, np, f);
        });
    std::string name = UniqueName("vanished_dir");
    Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    EXPECT_EQ(Files(), std::vector<std::string>{"objects"});
    event.Close();

    // The next table made after the last close still links in one step.
    const int before = g_links;
    Handle second(CreateEventA(nullptr, TRUE, FALSE, UniqueName("after_vanish").c_str()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(g_links - before, 1);
    calls.Restore(&SystemCalls::linkat);
    if (KernelLinksByDescriptor(base_)) {
        EXPECT_TRUE(g_lastLinkFlags & AT_EMPTY_PATH)
            << "a vanished directory was taken for a kernel that refuses descriptor links";
    }
}

// The same removal can come between this process's check of the directory and the making of
// the table's unnamed file. tmpfs makes the file anyway (the link then fails, as above); ext4,
// where /run and home directories often are, refuses it with EPERM, not ENOENT, which is what
// the hook answers here whatever file system the test runs on. Two processes opening and
// closing ports at once hit it within a few hundred opens.
TEST_F(NamedObjectFiles, CreateSurvivesTheDirectoryVanishingBeforeTheUnnamedFile) {
    g_removeBeforeLink = directory_;
    g_links = 0;
    SystemCallFaults calls;
    calls.Replace(
        &SystemCalls::openat, +[](int directory, const char* path, int flags, mode_t mode) {
            if ((flags & O_TMPFILE) == O_TMPFILE && g_links++ == 0) {
                if (rmdir(g_removeBeforeLink.c_str()) != 0)  // empty: nothing of this create yet
                    return -1;
                errno = EPERM;
                return -1;
            }
            return RealSystemCalls().openat(directory, path, flags, mode);
        });
    Handle event(CreateEventA(nullptr, TRUE, FALSE, UniqueName("vanished_tmpfile").c_str()));
    ASSERT_NE(event.get(), nullptr) << "last error " << GetLastError();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_GE(g_links, 2) << "the unnamed file was not made again in the new directory";
    EXPECT_EQ(Files(), std::vector<std::string>{"objects"});
}

// Runs create under a fault at every step in turn; after each failure nothing may be left:
// no descriptor, no file (unless another process holds the object), no handle to the name.
void SweepCreate(const std::string& directory, const std::string& name, bool heldElsewhere,
                 HANDLE (*create)(const char*)) {
    int descriptors = OpenDescriptors();
    std::size_t files = Entries(directory).size();
    bool succeeded = false;
    for (int n = 1; n < 100 && !succeeded; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        bool injected = false;
        HANDLE handle = nullptr;
        DWORD error = 0;
        {
            // The Nth call, counted over the steps a create takes, fails with EIO.
            SystemCallFaults faults;
            for (SystemCallId id :
                 {SystemCallId::open, SystemCallId::openat, SystemCallId::fstat, SystemCallId::stat,
                  SystemCallId::fcntl_lock, SystemCallId::ftruncate, SystemCallId::mmap,
                  SystemCallId::linkat, SystemCallId::mkdirat, SystemCallId::fchmod,
                  SystemCallId::fallocate, SystemCallId::fchmodat, SystemCallId::fstatfs})
                faults.Target(id, EIO);
            faults.FailNth(n);
            SetLastError(0);
            handle = create(name.c_str());
            error = GetLastError();
            injected = faults.Failed() > 0;
        }
        if (handle) {
            EXPECT_FALSE(injected && !heldElsewhere) << "a failed step was reported as success";
            succeeded = !injected;
            ReleaseMutex(handle);  // an owned mutex stays alive for its owner (fails on events)
            ASSERT_TRUE(CloseHandle(handle));
        } else {
            EXPECT_TRUE(injected);
            EXPECT_NE(error, 0u);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_EQ(Entries(directory).size(), files);
        if (!heldElsewhere) {
            EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
        }
    }
    EXPECT_TRUE(succeeded);
}

HANDLE CreateEventNamed(const char* name) {
    return CreateEventA(nullptr, TRUE, FALSE, name);
}
HANDLE CreateMutexNamed(const char* name) {
    return CreateMutexA(nullptr, TRUE, name);
}

TEST_F(NamedObjectFiles, EveryFailedStepOfCreateLeavesNothingBehind) {
    SweepCreate(directory_, UniqueName("sweep_event"), false, CreateEventNamed);
    SweepCreate(directory_, UniqueName("sweep_mutex"), false, CreateMutexNamed);
}

// args: base, name. Holds a named event until told to quit.
ORVANE_CHILD_ROLE(hold_in_base) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    Handle event(CreateEventA(nullptr, TRUE, FALSE, args.at(1).c_str()));
    if (!event.get())
        return 2;
    ChildWriteLine("created");
    std::string line;
    ChildReadLine(line, kLineTimeout);
    return 0;
}

TEST_F(NamedObjectFiles, EveryFailedStepOfOpeningALiveObjectLeavesItIntact) {
    std::string name = UniqueName("sweep_live");
    auto child = StartChild("hold_in_base", {base_, name});
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, kLineTimeout));
    ASSERT_EQ(line, "created");
    SweepCreate(directory_, name, true, CreateEventNamed);
    Handle still(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
    EXPECT_NE(still.get(), nullptr) << "a failed open destroyed the other process's event";
    child->WriteLine("quit");
    EXPECT_EQ(child->Wait(kBounded), 0);
}

// args: base, name, then "die" or "stay". Creates an event under name, takes the table's
// mutex and keeps it, says "holding", then dies at once or stays until killed.
ORVANE_CHILD_ROLE(hold_table_mutex) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, args.at(1).c_str());
    if (!event || !orvane::posix::HoldNamedTableMutexForTesting())
        return 2;
    ChildWriteLine("holding");
    if (args.at(2) == "die")
        _exit(0);
    std::string line;
    ChildReadLine(line, kLineTimeout);
    return 0;
}

std::unique_ptr<orvane::test::Child> HoldTableMutexInChild(const std::string& base,
                                                           const char* how) {
    auto child = StartChild("hold_table_mutex", {base, UniqueName("mutex_holder"), how});
    std::string line;
    if (!child || !child->ReadLine(line, kLineTimeout) || line != "holding")
        return nullptr;
    return child;
}

// A process that dies holding the table's mutex (killed inside a create) leaves it to the next:
// every later create and close goes on, none hangs. The keeper keeps the table in use, so it is
// not started afresh (which would hide a mutex that was never taken over).
TEST_F(NamedObjectFiles, TableMutexOfAHolderThatDiedIsTakenOver) {
    Handle keeper(CreateEventA(nullptr, TRUE, FALSE, UniqueName("keeper").c_str()));
    ASSERT_NE(keeper.get(), nullptr);
    auto child = HoldTableMutexInChild(base_, "die");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(kBounded), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("create " + std::to_string(i));
        const std::string name = UniqueName("after_dead_holder");
        DWORD error = 0;
        HANDLE event =
            orvane::test::CallWithin(std::chrono::milliseconds(kLineTimeout),
                                     "a create after the table mutex's holder died", [&] {
                                         SetLastError(0);
                                         HANDLE made = CreateEventNamed(name.c_str());
                                         error = GetLastError();
                                         return made;
                                     });
        ASSERT_NE(event, nullptr) << "error " << error;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(CloseHandle(event));
    }
}

// A program of the user that holds the table's mutex and never lets go (stopped, looping, or of
// another build) makes creates fail within the bound with ERROR_TIMEOUT, and closes go on; once
// it is gone everything works again.
TEST_F(NamedObjectFiles, StuckHolderOfTheTableMutexFailsCreatesWithinTheBound) {
    orvane::posix::SetNamedTableLockBoundForTesting(200);
    Handle keeper(CreateEventA(nullptr, TRUE, FALSE, UniqueName("keeper").c_str()));
    ASSERT_NE(keeper.get(), nullptr);
    Handle held(CreateEventA(nullptr, TRUE, FALSE, UniqueName("held").c_str()));
    ASSERT_NE(held.get(), nullptr);
    auto child = HoldTableMutexInChild(base_, "stay");
    ASSERT_TRUE(child);
    const std::string name = UniqueName("while_stuck");
    const DWORD error = orvane::test::CallWithin(
        std::chrono::milliseconds(kLineTimeout), "a create while the table mutex is held", [&] {
            SetLastError(0);
            HANDLE event = CreateEventNamed(name.c_str());
            return event ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
        });
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
    orvane::test::CallWithin(std::chrono::milliseconds(kLineTimeout),
                             "a close while the table mutex is held", [&] { held.Close(); });
    child->Kill();
    child->Wait(kBounded);
    orvane::posix::SetNamedTableLockBoundForTesting(0);
    Handle after(CreateEventNamed(name.c_str()));
    EXPECT_NE(after.get(), nullptr) << "error " << GetLastError();
}

// args: base, name. Exit 0 when the name opens, else 10 + the error (capped).
ORVANE_CHILD_ROLE(open_in_base) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, args.at(1).c_str());
    if (!event)
        return 10 + static_cast<int>(GetLastError() < 100 ? GetLastError() : 100);
    CloseHandle(event);
    return 0;
}

// A host (or a library of its own) that opens the table file and closes it again must not take
// this process's holds with it, as the close of any descriptor of a file drops a process's
// classic record locks: another process still finds the name.
TEST_F(NamedObjectFiles, ClosingAnotherDescriptorOfTheTableKeepsTheHolds) {
    const std::string name = UniqueName("second_descriptor");
    Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(event.get(), nullptr);
    const int other = open((directory_ + "/objects").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    close(other);
    auto child = StartChild("open_in_base", {base_, name});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(kBounded), 0) << "another process no longer sees the name";
}

// The object directory replaced by a symbolic link to another private directory of the user (a
// faulty program or a hostile one running as the user): the create refuses it and makes nothing
// there.
TEST_F(NamedObjectFiles, ObjectDirectoryReplacedByASymlinkIsRefused) {
    const std::string elsewhere = base_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), directory_.c_str()), 0);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, UniqueName("through_link").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Entries(elsewhere).empty()) << "the create followed the link";
}

// The parent of the object directory must be writable by its owner only: anyone who may write
// it may replace the object directory. Each mode is refused and nothing is made in the parent.
TEST_F(NamedObjectFiles, ParentWritableByOthersIsRefused) {
    for (mode_t mode : {0775, 0757, 0777, 0770}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_EQ(chmod(base_.c_str(), mode), 0);
        SetLastError(0);
        EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, UniqueName("loose_parent").c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(Entries(base_).empty());
    }
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    Handle event(CreateEventA(nullptr, TRUE, FALSE, UniqueName("tight_parent").c_str()));
    EXPECT_NE(event.get(), nullptr);
}

long g_reportedFileSystem = 0;

// A directory on a network file system (NFS, CIFS, sshfs through FUSE) is no place for a mapped
// table with process-shared mutexes: the same user on another machine would map the same file
// with no coherent memory. Such a place is passed over like an untrusted one; local ones are
// taken.
TEST_F(NamedObjectFiles, PlaceOnANetworkFileSystemIsPassedOver) {
    struct Case {
        const char* what;
        long type;
        bool taken;
    };
    const Case cases[] = {{"NFS", 0x6969, false},      {"CIFS", 0xFF534D42, false},
                          {"SMB2", 0xFE534D42, false}, {"FUSE (sshfs)", 0x65735546, false},
                          {"tmpfs", 0x01021994, true}, {"ext4", 0xEF53, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_reportedFileSystem = c.type;
        SystemCallFaults calls;
        calls.Replace(
            &SystemCalls::fstatfs, +[](int fd, struct statfs* system) {
                const int result = RealSystemCalls().fstatfs(fd, system);
                system->f_type = g_reportedFileSystem;
                return result;
            });
        SetLastError(0);
        Handle event(CreateEventA(nullptr, TRUE, FALSE, UniqueName("network").c_str()));
        EXPECT_EQ(event.get() != nullptr, c.taken);
        if (!c.taken) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
            EXPECT_TRUE(Entries(base_).empty());
        }
    }
}

// ---- A table damaged by another program of the user ----

// Where name's entry is in the table file at path; -1 when it is not there.
off_t EntryOffsetOf(const std::string& path, const std::string& name) {
    using orvane::posix::named::Entry;
    using orvane::posix::named::kCapacity;
    using orvane::posix::named::kEntriesOffset;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    off_t found = -1;
    for (std::uint32_t index = 0; index < kCapacity && found < 0; ++index) {
        Entry entry{};
        const off_t at = static_cast<off_t>(kEntriesOffset + index * sizeof(Entry));
        if (pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry))
            break;
        if (entry.nameLength == name.size() &&
            std::memcmp(entry.name, name.data(), name.size()) == 0)
            found = at;
    }
    close(fd);
    return found;
}

bool WriteAt(const std::string& path, off_t at, const void* bytes, std::size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = pwrite(fd, bytes, size, at) == static_cast<ssize_t>(size);
    close(fd);
    return written;
}

bool WriteWord(const std::string& path, off_t at, std::uint32_t word) {
    return WriteAt(path, at, &word, sizeof word);
}

bool ReadWord(const std::string& path, off_t at, std::uint32_t& word) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool read = pread(fd, &word, sizeof word, at) == static_cast<ssize_t>(sizeof word);
    close(fd);
    return read;
}

bool CutTo(const std::string& path, off_t size) {
    return truncate(path.c_str(), size) == 0;
}

// The damage cases: each changes the table file as another program of the user might (an older
// layout, a faulty tool, a fuzzer) while this process holds names in it. held: a name this
// process holds; other: one another process holds.
struct Damage {
    const char* what;
    bool (*apply)(const std::string& table, const std::string& held, const std::string& other);
    // What the steps of use_damaged_table report afterwards (null: whatever, as long as they
    // return): 0 for a success, else the error; 6 is ERROR_INVALID_HANDLE, not this layout's
    // table. A name this process holds opens without the file.
    const char* steps;
    // The file was cut short: a process that mapped it faults at its next touch of a page past
    // the cut (a create or close of a name as much as a wait on an event), so only the processes
    // that open the table afterwards are asked, and they must be refused (kCutTableRefused).
    bool cut = false;
};

constexpr const char* kAllSucceed =
    "create=0 open-other=0 create-other=0 open-held=0 create-again=0 ";
constexpr const char* kTableRefused =
    "create=6 open-other=6 create-other=6 open-held=0 create-again=6 ";
constexpr const char* kCutTableRefused = "create=6 open-other=6 create-other=6 ";

std::uint32_t LockNumberOffset() {
    return static_cast<std::uint32_t>(offsetof(orvane::posix::named::Entry, lockNumber));
}

// Writes over the pthread mutex at `at` of the table file as a program of the user could: a
// robust, shared mutex of the priority-inheritance protocol (its kind taken from one made so
// here), recorded as held by a thread id no thread has. glibc's lock of such a mutex asks the
// kernel for the owner, hears there is none, and ends the process on an assertion.
bool RewriteAsOwnerlessPriorityInheritance(const std::string& table, off_t at) {
#if defined(__GLIBC__)
    pthread_mutexattr_t attributes;
    pthread_mutex_t model;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                      pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
                      pthread_mutex_init(&model, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!made)
        return false;
    const auto kind = static_cast<std::uint32_t>(model.__data.__kind);
    pthread_mutex_destroy(&model);
    const std::uint32_t noThread = 0x3FFFFFFFu;  // above any pid_max
    return WriteWord(table, at + static_cast<off_t>(offsetof(pthread_mutex_t, __data.__lock)),
                     noThread) &&
           WriteWord(table, at + static_cast<off_t>(offsetof(pthread_mutex_t, __data.__kind)),
                     kind);
#else
    (void)table;
    (void)at;
    return false;
#endif
}

const Damage kDamages[] = {
    {"lock number of a held entry out of range",
     [](const std::string& table, const std::string& held, const std::string&) {
         const off_t at = EntryOffsetOf(table, held);
         return at >= 0 && WriteWord(table, at + LockNumberOffset(), 0xFFFFFFF0u);
     },
     kAllSucceed},
    {"lock number of another process's entry out of range",
     [](const std::string& table, const std::string&, const std::string& other) {
         const off_t at = EntryOffsetOf(table, other);
         return at >= 0 && WriteWord(table, at + LockNumberOffset(), 0x80000000u);
     },
     "create=0 open-other=6 create-other=6 open-held=0 create-again=0 "},
    {"every entry and slot garbage",
     [](const std::string& table, const std::string&, const std::string&) {
         using namespace orvane::posix::named;
         std::vector<unsigned char> garbage(kTableSize - kSlotsOffset);
         std::uint32_t state = 12345;
         for (auto& byte : garbage) {
             state = state * 1103515245u + 12345u;
             byte = static_cast<unsigned char>(state >> 16);
         }
         return WriteAt(table, static_cast<off_t>(kSlotsOffset), garbage.data(), garbage.size());
     },
     nullptr},
    {"table cut to nothing",
     [](const std::string& table, const std::string&, const std::string&) {
         return CutTo(table, 0);
     },
     kCutTableRefused, true},
    {"table cut inside the entries",
     [](const std::string& table, const std::string&, const std::string&) {
         return CutTo(table, static_cast<off_t>(orvane::posix::named::kEntriesOffset + 4096));
     },
     kCutTableRefused, true},
    {"table cut by its last byte",
     [](const std::string& table, const std::string&, const std::string&) {
         return CutTo(table, static_cast<off_t>(orvane::posix::named::kTableSize - 1));
     },
     kCutTableRefused, true},
    // What its holders mapped is all still there: they go on; opening it again (create-again,
    // once this process's last name closed) is refused.
    {"table grown",
     [](const std::string& table, const std::string&, const std::string&) {
         return CutTo(table, static_cast<off_t>(orvane::posix::named::kTableSize * 2));
     },
     "create=0 open-other=0 create-other=0 open-held=0 create-again=6 "},
    {"another layout version",
     [](const std::string& table, const std::string&, const std::string&) {
         return WriteWord(table, offsetof(orvane::posix::named::TableHeader, version), 2);
     },
     kTableRefused},
    {"table mutex rewritten as an ownerless priority-inheritance one",
     [](const std::string& table, const std::string&, const std::string&) {
         return RewriteAsOwnerlessPriorityInheritance(
             table, static_cast<off_t>(offsetof(orvane::posix::named::TableHeader, mutex)));
     },
     kTableRefused},
    {"another table size",
     [](const std::string& table, const std::string&, const std::string&) {
         const std::uint64_t size = 1u << 20;
         return WriteAt(table, offsetof(orvane::posix::named::TableHeader, tableSize), &size,
                        sizeof size);
     },
     kTableRefused},
};

// args: base, case number, the name another process holds. Holds two names, damages the table
// as the case says, then runs every step on it: create, open, close, of its own names and the
// other's. Says "damaged" and then one line of the steps' errors; any crash or hang shows in the
// exit code.
ORVANE_CHILD_ROLE(use_damaged_table) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    const Damage& damage = kDamages[std::stoul(args.at(1))];
    const std::string other = args.at(2);
    const std::string held = other + "_held";
    HANDLE heldEvent = CreateEventA(nullptr, TRUE, FALSE, held.c_str());
    HANDLE heldMutex = CreateMutexA(nullptr, FALSE, (held + "_mutex").c_str());
    HANDLE otherEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, other.c_str());
    if (!heldEvent || !heldMutex || !otherEvent)
        return 2;
    CloseHandle(otherEvent);  // so that the steps below meet the other's entry in the table
    const std::string table = orvane::posix::NamedObjectDirectory() + "/objects";
    if (!damage.apply(table, held, other))
        return 3;
    ChildWriteLine("damaged");
    if (damage.cut) {  // this process must not touch its mapping again: it waits to be killed
        std::string line;
        ChildReadLine(line, kLineTimeout);
        _exit(0);
    }
    std::string report;
    auto step = [&](const char* what, HANDLE handle) {
        report += std::string(what) + "=" + std::to_string(handle ? 0 : GetLastError()) + " ";
        if (handle)
            CloseHandle(handle);
    };
    step("create", CreateEventA(nullptr, TRUE, FALSE, (held + "_new").c_str()));
    step("open-other", OpenEventA(EVENT_ALL_ACCESS, FALSE, other.c_str()));
    step("create-other", CreateEventA(nullptr, TRUE, FALSE, other.c_str()));
    step("open-held", OpenEventA(EVENT_ALL_ACCESS, FALSE, held.c_str()));
    CloseHandle(heldEvent);
    CloseHandle(heldMutex);
    step("create-again", CreateEventA(nullptr, TRUE, FALSE, held.c_str()));
    ChildWriteLine(report);
    return 0;
}

// args: base, the name another process holds. Runs the steps a process new to a damaged table
// can take (it holds nothing in it) and says one line of their errors.
ORVANE_CHILD_ROLE(meet_damaged_table) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    const std::string other = args.at(1);
    std::string report;
    auto step = [&](const char* what, HANDLE handle) {
        report += std::string(what) + "=" + std::to_string(handle ? 0 : GetLastError()) + " ";
        if (handle)
            CloseHandle(handle);
    };
    step("create", CreateEventA(nullptr, TRUE, FALSE, (other + "_new").c_str()));
    step("open-other", OpenEventA(EVENT_ALL_ACCESS, FALSE, other.c_str()));
    step("create-other", CreateEventA(nullptr, TRUE, FALSE, other.c_str()));
    ChildWriteLine(report);
    return 0;
}

// Whatever another program of the user does to the table, nobody hangs and only a holder of a
// table cut short crashes: each damage is an error code (ERROR_INVALID_HANDLE, 6: not this
// layout's table) or, where the damage leaves the step's own data intact, a success; a table cut
// short is refused to every process that opens it afterwards, and once its holders are gone the
// next process starts it afresh.
TEST_F(NamedObjectFiles, DamagedTableIsAnErrorCodeNeverACrashOrHang) {
    for (std::size_t i = 0; i < sizeof kDamages / sizeof kDamages[0]; ++i) {
        SCOPED_TRACE(kDamages[i].what);
        if (kDamages[i].cut) {
            const std::string other = UniqueName("other");
            auto holder = StartChild("hold_in_base", {base_, other});
            ASSERT_TRUE(holder);
            std::string line;
            ASSERT_TRUE(holder->ReadLine(line, kLineTimeout));
            ASSERT_EQ(line, "created");
            auto cutter = StartChild("use_damaged_table", {base_, std::to_string(i), other});
            ASSERT_TRUE(cutter);
            ASSERT_TRUE(cutter->ReadLine(line, kLineTimeout));
            ASSERT_EQ(line, "damaged");
            auto newcomer = StartChild("meet_damaged_table", {base_, other});
            ASSERT_TRUE(newcomer);
            std::string report;
            EXPECT_TRUE(newcomer->ReadLine(report, kLineTimeout));
            EXPECT_EQ(newcomer->Wait(kLineTimeout), 0) << "the newcomer crashed or hung";
            EXPECT_EQ(report, kDamages[i].steps);
            cutter->Kill();
            cutter->Wait(kBounded);
            holder->Kill();
            holder->Wait(kBounded);
            Handle fresh(CreateEventA(nullptr, TRUE, FALSE, other.c_str()));
            EXPECT_NE(fresh.get(), nullptr) << "the cut table was not started afresh";
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
            fresh.Close();
            RemoveTree(directory_);
            continue;
        }
        const std::string other = UniqueName("other");
        auto holder = StartChild("hold_in_base", {base_, other});
        ASSERT_TRUE(holder);
        std::string line;
        ASSERT_TRUE(holder->ReadLine(line, kLineTimeout));
        ASSERT_EQ(line, "created");
        auto child = StartChild("use_damaged_table", {base_, std::to_string(i), other});
        ASSERT_TRUE(child);
        std::string damaged;
        std::string report;
        const bool spoke =
            child->ReadLine(damaged, kLineTimeout) && child->ReadLine(report, kLineTimeout);
        const int exitCode = child->Wait(kLineTimeout);
        EXPECT_NE(exitCode, orvane::test::kKilledExitCode) << "crashed or hung";
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(spoke);
        if (kDamages[i].steps != nullptr) {
            EXPECT_EQ(report, kDamages[i].steps);
        }
        holder->WriteLine("quit");
        EXPECT_EQ(holder->Wait(kLineTimeout), 0) << "the other holder crashed or hung";
        RemoveTree(directory_);
    }
}

// args: base, seed, rounds. Each round holds a few names, writes random bytes at random places
// of the table (now and then grows it instead), runs creates, opens and closes, and lets
// everything go. Says "done" when every round returned. (A cut under a holder faults at its next
// touch of the mapping, as any wait on an object in it would: DamagedTable... covers cuts.)
ORVANE_CHILD_ROLE(fuzz_table) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    orvane::posix::SetNamedTableLockBoundForTesting(20);  // a garbage mutex may look held
    std::uint64_t state = std::stoull(args.at(1));
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const int rounds = std::stoi(args.at(2));
    using orvane::posix::named::kTableSize;
    for (int round = 0; round < rounds; ++round) {
        std::vector<HANDLE> held;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "fuzz_" + std::to_string(next() % 8);
            HANDLE h = i == 2 ? CreateMutexA(nullptr, FALSE, name.c_str())
                              : CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            if (h)
                held.push_back(h);
        }
        const std::string table = orvane::posix::NamedObjectDirectory() + "/objects";
        const std::uint32_t kind = next() % 16;
        if (kind == 1) {
            CutTo(table, static_cast<off_t>(kTableSize + next() % 8192));
        } else {
            unsigned char bytes[16];
            for (auto& byte : bytes)
                byte = static_cast<unsigned char>(next());
            WriteAt(table, static_cast<off_t>(next() % kTableSize), bytes, 1 + next() % 16);
        }
        for (int i = 0; i < 4; ++i) {
            const std::string name = "fuzz_" + std::to_string(next() % 8);
            HANDLE h = next() % 2 ? OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str())
                                  : CreateEventA(nullptr, TRUE, FALSE, name.c_str());
            if (h)
                CloseHandle(h);
        }
        for (HANDLE h : held)
            CloseHandle(h);
    }
    ChildWriteLine("done");
    return 0;
}

// Random damage, many times over: every step returns, and nothing crashes.
TEST_F(NamedObjectFiles, RandomDamageToTheTableNeverCrashesOrHangs) {
    auto child = StartChild("fuzz_table", {base_, "4721", "400"});
    ASSERT_TRUE(child);
    std::string line;
    EXPECT_TRUE(child->ReadLine(line, 60000));
    EXPECT_EQ(line, "done");
    EXPECT_EQ(child->Wait(kLineTimeout), 0) << "the fuzzed process crashed or hung";
}

// args: base, name. Creates the named mutex, has its mutex in the table rewritten as
// RewriteAsOwnerlessPriorityInheritance does, then waits on it and says "<wait result> <error>".
ORVANE_CHILD_ROLE(wait_on_rewritten_mutex) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    Handle mutex(CreateMutexA(nullptr, FALSE, args.at(1).c_str()));
    const std::string table = orvane::posix::NamedObjectDirectory() + "/objects";
    const off_t at = EntryOffsetOf(table, args.at(1));
    if (!mutex.get() || at < 0 ||
        !RewriteAsOwnerlessPriorityInheritance(
            table, at + static_cast<off_t>(offsetof(orvane::posix::named::Entry, payload))))
        return 2;
    SetLastError(0);
    const DWORD result = WaitForSingleObject(mutex, 1000);
    ChildWriteLine(std::to_string(result) + " " + std::to_string(GetLastError()));
    return 0;
}

// A named mutex lives in the table file, so any program of the user can rewrite it: a wait on one
// rewritten into a kind the C library would end the process on fails (ERROR_INVALID_HANDLE, as
// for a damaged table) and the process goes on.
TEST_F(NamedObjectFiles, NamedMutexRewrittenByAnotherProgramFailsItsWaitNotTheProcess) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the rewrite is of glibc's mutex";
#endif
    auto child = StartChild("wait_on_rewritten_mutex", {base_, UniqueName("rewritten")});
    ASSERT_TRUE(child);
    std::string line;
    EXPECT_TRUE(child->ReadLine(line, kLineTimeout));
    EXPECT_EQ(child->Wait(kLineTimeout), 0) << "the waiting process crashed or hung";
    EXPECT_EQ(line, std::to_string(WAIT_FAILED) + " " + std::to_string(ERROR_INVALID_HANDLE));
}

// ---- The holder count of an entry ----

// args: base, name, "open" or "create". Opens the name (or creates it: manual reset, not
// signalled) and says "<error> <signalled>": error 0 for a success (for a create, the last error:
// 183 when it existed), signalled 1 or 0, or "-" when there is no object.
ORVANE_CHILD_ROLE(probe_name) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    const char* name = args.at(1).c_str();
    SetLastError(0);
    Handle object(args.at(2) == "open" ? OpenEventA(EVENT_ALL_ACCESS, FALSE, name)
                                       : CreateEventA(nullptr, TRUE, FALSE, name));
    const DWORD error = object.get() && args.at(2) == "open" ? 0 : GetLastError();
    const char* state = !object.get()                                     ? "-"
                        : WaitForSingleObject(object, 0) == WAIT_OBJECT_0 ? "1"
                                                                          : "0";
    ChildWriteLine(std::to_string(error) + " " + state);
    return 0;
}

std::string Probe(const std::string& base, const std::string& name, const char* how) {
    auto child = StartChild("probe_name", {base, name, how});
    std::string line;
    if (!child || !child->ReadLine(line, kLineTimeout) || child->Wait(kLineTimeout) != 0)
        return "probe failed";
    return line;
}

// Holders killed beside a live one leave the entry's count too high: the name still lives exactly
// while the live one holds it, and once it closes, every other process finds no object and a
// create makes a fresh one.
TEST_F(NamedObjectFiles, NameLivesExactlyWhileALiveProcessHoldsItWhateverKilledHoldersLeft) {
    Handle keeper(CreateEventA(nullptr, TRUE, FALSE, UniqueName("keeper").c_str()));
    ASSERT_NE(keeper.get(), nullptr);  // keeps the table, so what the killed left stays in it
    for (int killed : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(killed) + " holders killed");
        const std::string name = UniqueName("counted");
        Handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
        ASSERT_NE(event.get(), nullptr);
        for (int i = 0; i < killed; ++i)
            CreateInChildAndKill(base_, name, "event");
        ASSERT_TRUE(SetEvent(event));
        EXPECT_EQ(Probe(base_, name, "open"), "0 1") << "the live holder's object is gone";
        event.Close();
        EXPECT_EQ(Probe(base_, name, "open"), "2 -") << "the name outlived its last live holder";
        EXPECT_EQ(Probe(base_, name, "create"), "0 0") << "not a fresh object";
        SetLastError(0);
        EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    keeper.Close();
    EXPECT_TRUE(Files().empty());
}

struct CountDamage {
    const char* what;
    // The words written over the entry's holders and holdersSeal, given its lock number.
    std::uint32_t (*holders)(std::uint32_t lockNumber);
    std::uint32_t (*seal)(std::uint32_t lockNumber);
};

const CountDamage kCountDamages[] = {
    {"one holder under a garbage seal", [](std::uint32_t) { return 1u; },
     [](std::uint32_t) { return 0xDEADBEEFu; }},
    {"one holder sealed for another lock number", [](std::uint32_t) { return 1u; },
     [](std::uint32_t n) { return orvane::posix::named::HoldersSeal(1, n + 1); }},
    {"no holder under its seal", [](std::uint32_t) { return 0u; },
     [](std::uint32_t n) { return orvane::posix::named::HoldersSeal(0, n); }},
    {"the unknown count under its seal",
     [](std::uint32_t) { return orvane::posix::named::kHoldersUnknown; },
     [](std::uint32_t n) {
         return orvane::posix::named::HoldersSeal(orvane::posix::named::kHoldersUnknown, n);
     }},
    {"far too many holders under their seal", [](std::uint32_t) { return 0x7FFFFFFFu; },
     [](std::uint32_t n) { return orvane::posix::named::HoldersSeal(0x7FFFFFFF, n); }},
    {"both words zero", [](std::uint32_t) { return 0u; }, [](std::uint32_t) { return 0u; }},
    {"both words all ones", [](std::uint32_t) { return 0xFFFFFFFFu; },
     [](std::uint32_t) { return 0xFFFFFFFFu; }},
};

// Another program writes over an entry's holder count while two processes hold it: neither
// process's close frees it under the other, and once both are gone it is gone (at worst left for
// the next process to find stale).
TEST_F(NamedObjectFiles, GarbageHolderCountNeverFreesALiveEntry) {
    using orvane::posix::named::Entry;
    Handle keeper(CreateEventA(nullptr, TRUE, FALSE, UniqueName("keeper").c_str()));
    ASSERT_NE(keeper.get(), nullptr);
    const std::string table = directory_ + "/objects";
    for (const CountDamage& damage : kCountDamages) {
        SCOPED_TRACE(damage.what);
        const std::string name = UniqueName("garbled");
        Handle mine(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
        ASSERT_NE(mine.get(), nullptr);
        auto other = StartChild("hold_in_base", {base_, name});
        ASSERT_TRUE(other);
        std::string line;
        ASSERT_TRUE(other->ReadLine(line, kLineTimeout));
        ASSERT_EQ(line, "created");
        const off_t at = EntryOffsetOf(table, name);
        ASSERT_GE(at, 0);
        std::uint32_t lockNumber = 0;
        ASSERT_TRUE(ReadWord(table, at + LockNumberOffset(), lockNumber));
        ASSERT_TRUE(WriteWord(table, at + offsetof(Entry, holders), damage.holders(lockNumber)));
        ASSERT_TRUE(WriteWord(table, at + offsetof(Entry, holdersSeal), damage.seal(lockNumber)));

        mine.Close();
        Handle again(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
        ASSERT_NE(again.get(), nullptr) << "a close freed the entry the other process holds";
        EXPECT_TRUE(SetEvent(again));
        again.Close();
        EXPECT_EQ(Probe(base_, name, "open"), "0 1") << "the other process's object is gone";

        ASSERT_TRUE(other->WriteLine("quit"));
        EXPECT_EQ(other->Wait(kLineTimeout), 0);
        EXPECT_EQ(Probe(base_, name, "open"), "2 -") << "the name outlived its last holder";
        EXPECT_EQ(Probe(base_, name, "create"), "0 0") << "not a fresh object";
    }
    keeper.Close();
    EXPECT_TRUE(Files().empty());
}

// args: base, name, rounds, "witnessed" or "alone". Creates, checks and closes the name over and
// over; says "running" after the first round. Witnessed (another process holds the name,
// signalled, all along): every create must join that object (exit 12 when it made a new one, 13
// when the state is not the witness's). Always: the table must publish the entry it holds
// (exit 14), and no create may fail (exit 20 + the error).
ORVANE_CHILD_ROLE(churn_beside_kills) {
    orvane::posix::SetNamedObjectBaseForTesting(args.at(0));
    const char* name = args.at(1).c_str();
    const int rounds = std::stoi(args.at(2));
    const bool witnessed = args.at(3) == "witnessed";
    for (int i = 0; i < rounds; ++i) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
        if (!event)
            return 20 + static_cast<int>(GetLastError() < 200 ? GetLastError() : 200);
        int fault = 0;
        if (witnessed && GetLastError() != ERROR_ALREADY_EXISTS)
            fault = 12;
        else if (witnessed && WaitForSingleObject(event, 0) != WAIT_OBJECT_0)
            fault = 13;
        else if (!orvane::posix::NamedObjectPublishedForTesting(name))
            fault = 14;
        CloseHandle(event);
        if (fault != 0)
            return fault;
        if (i == 0)
            ChildWriteLine("running");
    }
    return 0;
}

// Processes create and close one name as fast as they can while others doing the same are
// killed at any step of it (holding the table mutex, between the lock and the count, holding
// the name): while a witness holds the name nobody makes it anew, and after it and every other
// holder are gone the name is gone, then lives again exactly while a new creator holds it.
TEST_F(NamedObjectFiles, ProcessesRacingOnOneNameWhileOthersAreKilledNeverRemakeItUnderAHolder) {
    Handle keeper(CreateEventA(nullptr, TRUE, FALSE, UniqueName("keeper").c_str()));
    ASSERT_NE(keeper.get(), nullptr);
    const std::string name = UniqueName("killed_churn");
    Handle witness(CreateEventA(nullptr, TRUE, TRUE, name.c_str()));
    ASSERT_NE(witness.get(), nullptr);
    for (const char* phase : {"witnessed", "alone"}) {
        SCOPED_TRACE(phase);
        if (std::string(phase) == "alone")
            witness.Close();
        std::vector<std::unique_ptr<orvane::test::Child>> steady;
        for (int i = 0; i < 3; ++i) {
            steady.push_back(StartChild("churn_beside_kills", {base_, name, "1500", phase}));
            ASSERT_TRUE(steady.back());
        }
        for (int i = 0; i < 12; ++i) {
            auto victim = StartChild("churn_beside_kills", {base_, name, "1000000", phase});
            ASSERT_TRUE(victim);
            std::string line;
            ASSERT_TRUE(victim->ReadLine(line, kLineTimeout));
            ASSERT_EQ(line, "running");
            // Somewhere in a round: which step the kill lands in varies from victim to victim.
            std::this_thread::sleep_for(std::chrono::microseconds(150 * (i % 7)));
            victim->Kill();
            EXPECT_EQ(victim->Wait(kBounded), orvane::test::kKilledExitCode);
        }
        for (auto& child : steady)
            EXPECT_EQ(child->Wait(60000), 0) << "12: made anew under the witness; 13: not its "
                                                "state; 14: not published; 20+: create failed";
    }
    EXPECT_EQ(Probe(base_, name, "open"), "2 -") << "the name outlived its last live holder";
    Handle fresh(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(fresh.get(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT) << "not a fresh object";
    EXPECT_EQ(Probe(base_, name, "open"), "0 0");
    fresh.Close();
    EXPECT_EQ(Probe(base_, name, "open"), "2 -");
    keeper.Close();
    EXPECT_TRUE(Files().empty());
}

TEST(ThreadsPosix, CreateFailureIsReportedAndNothingRuns) {
    static bool ran = false;
    HANDLE thread = nullptr;
    DWORD error = 0;
    {
        SystemCallFaults faults;
        faults.Target(SystemCallId::pthread_create, EAGAIN);
        faults.FailNth(1, SystemCallFaults::Repeat::kFromThenOn);
        SetLastError(0);
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                ran = true;
                return 0;
            },
            nullptr, 0, nullptr);
        error = GetLastError();
    }
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(ran);
}

TEST(ThreadsPosix, JoinEndedThreadsJoinsEndedThreadsOnly) {
    orvane::posix::JoinEndedThreads();
    const std::size_t before = orvane::posix::ThreadsNotJoined();
    HANDLE ended = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 7; }, nullptr, 0, nullptr);
    ASSERT_NE(ended, nullptr);
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle busy(CreateThread(
        nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(event, kBounded); },
        go.get(), 0, nullptr));
    ASSERT_NE(busy.get(), nullptr);
    ASSERT_EQ(WaitForSingleObject(ended, kBounded), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(ended));  // a closed handle does not keep a thread from the join

    orvane::posix::JoinEndedThreads();  // returns without waiting for the busy thread
    EXPECT_EQ(orvane::posix::ThreadsNotJoined(), before + 1);

    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(busy, kBounded), WAIT_OBJECT_0);
    DWORD code = 0;
    orvane::posix::JoinEndedThreads();
    EXPECT_EQ(orvane::posix::ThreadsNotJoined(), before);
    ASSERT_TRUE(GetExitCodeThread(busy, &code));  // the handle outlives the join
    EXPECT_EQ(code, WAIT_OBJECT_0);
}

TEST(ThreadsPosix, TerminateThreadIsNotSupported) {
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Handle thread(CreateThread(
        nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(event, kBounded); },
        go.get(), 0, nullptr));
    ASSERT_NE(thread.get(), nullptr);
    SetLastError(0);
    EXPECT_FALSE(TerminateThread(thread, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, kBounded), WAIT_OBJECT_0);
}

DWORD KernelThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

DWORD WINAPI ReportThreadIds(LPVOID out) {
    DWORD* ids = static_cast<DWORD*>(out);
    ids[0] = GetCurrentThreadId();
    ids[1] = GetCurrentThreadId();  // from the cache now
    ids[2] = KernelThreadId();
    return 0;
}

// The id is cached per thread: each thread still gets its own, and the thread that goes on in
// a forked child gets the child's, not the one its parent cached.
TEST(ThreadsPosix, ThreadIdIsEachThreadsKernelIdAlsoAfterFork) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(mine, KernelThreadId());
    DWORD ids[3] = {};
    HANDLE thread = CreateThread(nullptr, 0, ReportThreadIds, ids, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, kBounded), WAIT_OBJECT_0);
    CloseHandle(thread);
    orvane::posix::JoinEndedThreads();  // a thread left unjoined would fail the child's exit
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_NE(ids[0], mine);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(GetCurrentThreadId() == KernelThreadId() && GetCurrentThreadId() != mine ? 0 : 1);
    int status = -1;
    for (int waited = 0; waited < static_cast<int>(kBounded); waited += 5) {
        if (waitpid(child, &status, WNOHANG) == child)
            break;
        Sleep(5);
    }
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the forked child did not end";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported its parent's cached thread id";
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

TEST(MiscPosix, WsprintfStopsAt1024BytesAndLocalAllocIsMalloc) {
    std::string longText(3000, 'x');
    char buffer[1024];
    std::memset(buffer, '?', sizeof buffer);
    EXPECT_EQ(wsprintfA(buffer, "%s%s", longText.c_str(), "tail"), 1023);
    EXPECT_EQ(buffer[1023], '\0');
    EXPECT_EQ(std::string(buffer), std::string(1023, 'x'));

    // The block handed to hosts must be freeable with free() (the sanitizers check the pairing).
    void* block = LocalAlloc(LMEM_FIXED, 100);
    ASSERT_NE(block, nullptr);
    std::free(block);
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 16), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
