// The watchdog turns a hang into a failure that names the test: a test that runs past its bound,
// and a bounded call that does not return, both end the program with the test's name.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fstream>
#include <unistd.h>
#endif

#include "support/bounded_call.h"
#include "support/child_process.h"
#include "support/wait_until.h"
#include "support/watchdog.h"

namespace orvane::test {
namespace {

// Hangs that only the probe runs (disabled in the ordinary run).
TEST(WatchdogProbe, DISABLED_TestThatHangs) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(WatchdogProbe, DISABLED_CallThatHangs) {
    CallWithin(std::chrono::milliseconds(200), "the probe's call",
               [] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
}

unsigned long OwnProcessId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// A child that says its process id and then sleeps (its parent's end does not wake it).
ORVANE_CHILD_ROLE(watchdog_sleeper) {
    ChildWriteLine("pid " + std::to_string(OwnProcessId()));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}

// A hang while the test has a child of its own: the probe passes the child's id on.
TEST(WatchdogProbe, DISABLED_TestThatHangsWithAChild) {
    auto child = StartChild("watchdog_sleeper");
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 20000));
    ChildWriteLine("grandchild " + line);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// True once the process is gone (exited and reaped, or only a zombie left), false after 10 s.
bool ProcessEnds(unsigned long id) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return true;
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    return WaitUntil(
        [id] {
            if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH)
                return true;
            std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
            std::string pid, name, state;
            stat >> pid >> name >> state;
            return state == "Z";
        },
        10000);
#endif
}

// Runs one probe test under a 1 s watchdog, its standard error joined to the line channel.
ORVANE_CHILD_ROLE(watchdog_probe) {
    if (args.size() != 1)
        return 90;
#ifdef _WIN32
    _dup2(1, 2);
#else
    dup2(1, 2);
#endif
    std::string filter = "--gtest_filter=WatchdogProbe." + args[0];
    char program[] = "probe";
    char also[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {program, filter.data(), also, nullptr};
    int argc = 3;
    ::testing::InitGoogleTest(&argc, argv);
    InstallTestWatchdog(1);
    return RUN_ALL_TESTS() == 0 ? 0 : 91;
}

TEST(Watchdog, AHangEndsTheProgramNamingTheTest) {
    struct Case {
        const char* test;
        const char* line;
    } cases[] = {
        {"DISABLED_TestThatHangs",
         "[   HUNG   ] WatchdogProbe.DISABLED_TestThatHangs: did not finish within 1 s"},
        {"DISABLED_CallThatHangs",
         "[   HUNG   ] WatchdogProbe.DISABLED_CallThatHangs: the probe's call: did not return "
         "within 200 ms"},
    };
    for (const Case& c : cases) {
        auto child = StartChild("watchdog_probe", {c.test});
        ASSERT_NE(child, nullptr);
        std::string line;
        bool named = false;
        while (!named && child->ReadLine(line, 20000))
            named = line == c.line;
        EXPECT_TRUE(named) << c.test;
        EXPECT_EQ(child->Wait(20000), 1) << c.test;
    }
}

// The watchdog ends the hung test's children before the program: none outlives it (an orphan
// keeps the pipes it inherited open, and a test runner waits for their end).
TEST(Watchdog, AHangEndsTheChildrenOfTheTestToo) {
    auto probe = StartChild("watchdog_probe", {"DISABLED_TestThatHangsWithAChild"});
    ASSERT_NE(probe, nullptr);
    std::string line;
    unsigned long grandchild = 0;
    while (grandchild == 0 && probe->ReadLine(line, 20000)) {
        if (line.rfind("grandchild pid ", 0) == 0)
            grandchild = std::stoul(line.substr(15));
    }
    ASSERT_NE(grandchild, 0u) << "the probe did not start its child";
    EXPECT_EQ(probe->Wait(20000), 1);
    EXPECT_TRUE(ProcessEnds(grandchild)) << "the hung test's child " << grandchild << " lives on";
}

}  // namespace
}  // namespace orvane::test
