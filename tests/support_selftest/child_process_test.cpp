// A child role runs in a re-started copy of this program, talks over lines and reports its exit
// code; a killed child is reported as killed, not as a normal exit.
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace orvane::test {
namespace {

// Echoes each line back in upper case until "quit", then exits with the code given as argument.
ORVANE_CHILD_ROLE(echo_upper) {
    if (args.size() != 2)
        return 90;
    ChildWriteLine("ready " + args[0]);
    std::string line;
    while (ChildReadLine(line, 10000)) {
        if (line == "quit")
            return std::stoi(args[1]);
        for (char& c : line)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ChildWriteLine(line);
    }
    return 91;
}

// Waits for a line that never comes: only a kill ends it.
ORVANE_CHILD_ROLE(sleeper) {
    ChildWriteLine("sleeping");
    std::string line;
    ChildReadLine(line, 60000);
    return 0;
}

TEST(ChildProcess, RoleTalksOverLinesAndReturnsItsExitCode) {
    auto child = StartChild("echo_upper", {"with space \"and quotes\"", "42"});
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 10000));
    EXPECT_EQ(line, "ready with space \"and quotes\"");
    for (const char* text : {"abc", "Mixed Case 1", ""}) {
        ASSERT_TRUE(child->WriteLine(text));
        ASSERT_TRUE(child->ReadLine(line, 10000));
        std::string expected = text;
        for (char& c : expected)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(line, expected);
    }
    ASSERT_TRUE(child->WriteLine("quit"));
    EXPECT_EQ(child->Wait(10000), 42);
}

TEST(ChildProcess, KilledChildIsReportedAsKilled) {
    auto child = StartChild("sleeper");
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 10000));
    EXPECT_EQ(line, "sleeping");
    child->Kill();
    EXPECT_EQ(child->Wait(10000), kKilledExitCode);
    EXPECT_FALSE(child->ReadLine(line, 1000)) << "output of a dead child: " << line;
}

TEST(ChildProcess, WaitTimesOutOnARunningChildAndEndsIt) {
    auto child = StartChild("sleeper");
    ASSERT_NE(child, nullptr);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 10000));
    EXPECT_EQ(child->Wait(50), -1);
    EXPECT_FALSE(child->ReadLine(line, 5000));
}

TEST(ChildProcess, UnknownRoleFailsTheChild) {
    auto child = StartChild("no_such_role");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(10000), 127);
}

}  // namespace
}  // namespace orvane::test
