// Hangs become named failures: every test program runs its tests under a watchdog that ends the
// program, naming the running test, when one test runs longer than its bound. A stuck call can
// be neither abandoned (it still uses the test's objects) nor waited for (a destructor that
// waits turns the failure into a stall), so the program ends at once and says which test hung.
//
// The bound is 60 s per test, far above what any test takes; ORVANE_TEST_WATCHDOG_SECONDS
// changes it (0 switches the watchdog off, for a debugger).
#pragma once

#include <string>

namespace orvane::test {

// Starts the watchdog for the tests about to run, once per program (test_main.cpp does it).
// A bound of -1 takes ORVANE_TEST_WATCHDOG_SECONDS or the default; 0 or less means none.
void InstallTestWatchdog(int seconds = -1);

// Ends the program now as a failure of the running test, with what hung. Writes straight to
// the standard error descriptor: a hung thread may hold the locks of the C streams.
[[noreturn]] void EndHungTest(const std::string& what);

// "Suite.Name" of the running test, or "(no test running)".
std::string RunningTestName();

}  // namespace orvane::test
