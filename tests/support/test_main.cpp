// The entry point of every test program: runs the tests, or, when the program was re-started by
// StartChild(), the child role it names (ORVANE_CHILD_ROLE) with the remaining arguments. Tests
// run under the watchdog, so that a hang ends the program as a failure of the test that hung.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/watchdog.h"

namespace orvane::test::detail {
// Runs the named role; 127 when no such role is registered.
int RunChildRole(const std::string& role, const std::vector<std::string>& args);
}  // namespace orvane::test::detail

int main(int argc, char** argv) {
    const char* role = std::getenv("ORVANE_CHILD_ROLE");
    if (role != nullptr && *role != '\0') {
        std::string name = role;
        std::vector<std::string> args(argv + 1, argv + argc);
        int result = orvane::test::detail::RunChildRole(name, args);
        std::fflush(stdout);
        std::fflush(stderr);
        return result;
    }
    ::testing::InitGoogleTest(&argc, argv);
    orvane::test::InstallTestWatchdog();
    return RUN_ALL_TESTS();
}
