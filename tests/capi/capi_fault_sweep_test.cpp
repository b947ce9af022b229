// SerialOpen followed by SerialClose, run again and again with the Nth system call failing, for
// N = 1, 2, … until a run makes no call fail: whichever step fails, the run leaves nothing
// behind. No descriptor, no library thread, no handle, no named object (file or name), the slot
// free, and the device as the open found it (settings, not exclusive, not locked) and openable
// again. Calls that give something back (unlock, unlink, the put-back of the device's settings
// at a close) are not failed: a failure there leaves that one thing behind by its nature, which
// the library cannot mend. Failing every call from the Nth on fails a failed open's own
// give-back steps as well, so there the device's settings and an unused table file may stay;
// everything else must not. The library is linked in, so the test reaches the table the entry
// points call through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

#include "orvane_serial.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/named_object.h"
#include "platform/posix/termios_map.h"
#include "platform/posix/thread.h"
#include "platform/win32.h"
#include "registry/port_table.h"
#include "support/pty_pair.h"
#include "support/system_call_faults.h"
#include "support/terminal_settings.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

using Repeat = SystemCallFaults::Repeat;

std::set<std::string> EntriesOf(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

// Each open descriptor with what it names ("3 -> /dev/pts/4"), read without the library.
std::set<std::string> Descriptors() {
    std::set<std::string> described;
    for (const std::string& fd : EntriesOf("/proc/self/fd")) {
        char target[512] = {};
        const std::string link = "/proc/self/fd/" + fd;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        described.insert(fd + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    return described;
}

// Set while SerialClose runs: the put-back of the device at a close is a give-back step.
std::atomic<bool> g_closing{false};

// Give-back steps: they never fail in the sweep. At a close, every ioctl puts the device back,
// and every lock step and fstat gives a named object up (the last holder's exclusive lock and
// the look at the file's links before it removes the table file: failing, they leave the file,
// unused, for the next opener to start afresh).
bool SparedIoctl(int, unsigned long request, void*) {
    return g_closing.load() || request == TIOCNXCL;
}
bool SparedLock(int, int, struct flock* lock) {
    return g_closing.load() || (lock != nullptr && lock->l_type == F_UNLCK);
}
bool SparedFstat(int, struct stat*) {
    return g_closing.load();
}
bool SparedFlock(int, int operation) {
    return (operation & LOCK_UN) != 0;
}

// A handle value the table gives out now (values only grow, by 4).
uintptr_t NextHandleValue() {
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto value = reinterpret_cast<uintptr_t>(probe);
    CloseHandle(probe);
    return value;
}

// The handles given out between two probes that are still open.
std::string OpenHandlesBetween(uintptr_t first, uintptr_t last) {
    std::string open;
    for (uintptr_t value = first + 4; value < last; value += 4) {
        if (posix::LookupHandle(reinterpret_cast<HANDLE>(value)))
            open += " " + std::to_string(value);
    }
    return open;
}

// The failed checks of the running test so far (a sweep stops at its first failing run).
int FailedParts() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

size_t TaskCount() {
    return EntriesOf("/proc/self/task").size();
}

// A cooked terminal with a private directory for named objects, and what both looked like
// before the sweep.
class FaultSweep : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-sweep-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        posix::SetNamedObjectBaseForTesting(base_);
        directory_ = posix::NamedObjectDirectory();
        ASSERT_TRUE(pty_.ok());
        ASSERT_TRUE(MakeCooked(pty_.master()));
        probe_ = open(pty_.name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(probe_, 0);
        found_ = SettingsOf(pty_.master());
    }
    void TearDown() override {
        if (probe_ >= 0)
            close(probe_);
        posix::SetNamedObjectBaseForTesting("");
        rmdir(directory_.c_str());
        rmdir(base_.c_str());
    }

    void PutBackFound() {
        posix::Termios2 back = found_;
        ASSERT_EQ(ioctl(pty_.master(), posix::TermiosSetRequest(), &back), 0);
    }

    // Runs the sweep; the number of runs it took.
    int Sweep(Repeat repeat, bool anyThread) {
        PutBackFound();
        unlink((directory_ + "/objects").c_str());  // what an earlier sweep may have left
        SystemCallFaults faults;
        // Give-back calls that can only fail for a caller's mistake are not failed at all.
        faults.TargetAllBut({SystemCallId::munmap, SystemCallId::unlinkat});
        faults.Spare(&posix::SystemCalls::ioctl, SparedIoctl);
        faults.Spare(&posix::SystemCalls::fcntl_lock, SparedLock);
        faults.Spare(&posix::SystemCalls::flock, SparedFlock);
        faults.Spare(&posix::SystemCalls::fstat, SparedFstat);
        if (!anyThread)
            faults.OnlyOnThisThread();

        posix::JoinEndedThreads();
        const std::set<std::string> descriptors = Descriptors();
        const size_t tasks = TaskCount();
        const size_t threads = posix::ThreadsNotJoined();
        const int failuresBefore = FailedParts();
        int n = 1;
        for (;; ++n) {
            SCOPED_TRACE("failing call " + std::to_string(n));
            const uintptr_t firstHandle = NextHandleValue();
            faults.FailNth(n, repeat);
            const int index = SerialOpen(pty_.name().c_str(), 9600, 8, 0, 0);
            const std::string failedInOpen = faults.FirstFailedCall();
            int closed = -1;
            if (index >= 0) {
                g_closing = true;
                closed = SerialClose(index);
                g_closing = false;
            }
            const bool failed = faults.Failed() > 0;
            const std::string call = faults.FirstFailedCall();
            faults.ClearPlan();
            SCOPED_TRACE("the failed call: " + (call.empty() ? std::string("none") : call));

            if (!failed) {
                EXPECT_GE(index, 0) << "an open with no call failing was refused";
            }
            if (index >= 0) {
                EXPECT_EQ(index, 0);
                EXPECT_EQ(closed, 1);
            } else {
                EXPECT_FALSE(failedInOpen.empty()) << "the open failed with no call failing";
            }
            // The slot is free and nothing of it stays.
            EXPECT_EQ(ports[0].load(), nullptr);
            EXPECT_EQ(portMutexes[0].load(), nullptr);
            EXPECT_EQ(rxBuffers[0].load(), nullptr);
            EXPECT_EQ(SerialWrite(0, "x", 1), 0) << "index 0 still counts as open";
            // Its threads have ended (the I/O service's thread is the layer's, not the port's:
            // shut down to count the others).
            posix::JoinEndedThreads();
            EXPECT_EQ(posix::ThreadsNotJoined(), threads);
            posix::ShutdownIoService();
            // A joined thread's task may linger in /proc for a moment after the join.
            EXPECT_TRUE(WaitUntil([&] { return TaskCount() == tasks; }, 2000))
                << TaskCount() << " threads, " << tasks << " before";
            EXPECT_EQ(Descriptors(), descriptors);
            EXPECT_EQ(OpenHandlesBetween(firstHandle, NextHandleValue()), "");
            // Failing from the Nth call on fails a failed open's give-back steps too: its table
            // file may stay, held by nobody, which the next opener starts afresh. Its names may
            // not.
            if (repeat == Repeat::kOnce) {
                EXPECT_EQ(EntriesOf(directory_), std::set<std::string>{}) << "named-object files";
            }
            EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "serial_port_mutex_id_0"), nullptr);
            EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "serial_port_read_event_0"), nullptr);
            // The device as the open found it, and open to the next program. Failing from the
            // Nth call on fails the put-back of a failed open too: the settings stay as the
            // open left them (and are put back here for the next run).
            if (repeat == Repeat::kOnce) {
                EXPECT_TRUE(SameSettings(SettingsOf(pty_.master()), found_));
            } else {
                PutBackFound();
            }
            EXPECT_EQ(ExclusiveState(probe_), 0);
            EXPECT_TRUE(FlockIsFree(pty_.name()));
            const int again = SerialOpen(pty_.name().c_str(), 9600, 8, 0, 0);
            EXPECT_EQ(again, 0) << "the device did not open again";
            if (again >= 0) {
                EXPECT_EQ(SerialClose(again), 1);
            }
            if (!failed || n >= 1000 || FailedParts() > failuresBefore)
                break;
        }
        return n;
    }

    std::string base_;
    std::string directory_;
    PtyPair pty_;
    int probe_ = -1;
    posix::Termios2 found_{};
};

TEST_F(FaultSweep, OpenAndCloseFailingAtAnyCallLeaveNothingBehind) {
    struct Case {
        const char* what;
        Repeat repeat;
        bool anyThread;
    };
    const Case cases[] = {
        {"one call of the caller's thread fails", Repeat::kOnce, false},
        {"every call of the caller's thread fails from the Nth on", Repeat::kFromThenOn, false},
        {"one call of any thread fails", Repeat::kOnce, true},
        {"every call of any thread fails from the Nth on", Repeat::kFromThenOn, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int runs = Sweep(c.repeat, c.anyThread);
        RecordProperty(c.what, runs);
        EXPECT_GT(runs, 20) << "the sweep ended before it reached the open's own steps";
    }
}

}  // namespace
}  // namespace orvane::test
