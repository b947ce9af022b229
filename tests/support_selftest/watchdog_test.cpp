// The watchdog turns a hang into a failure that names the test: a test that runs past its bound,
// and a bounded call that does not return, both end the program with the test's name.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "support/bounded_call.h"
#include "support/child_process.h"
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

}  // namespace
}  // namespace orvane::test
