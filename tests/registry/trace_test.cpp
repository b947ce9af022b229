// The trace writer: switched by debugEnabled, one write per text, data never used as a format.
#include "registry/trace.h"

#include <string>

#include <gtest/gtest.h>

#include "slot_fixture.h"
#include "support/stdout_capture.h"

namespace orvane::test {
namespace {

using DebugTraceTest = TableTest;

// Nothing here sets debugEnabled, so the test counts on the fixture starting with tracing off.
TEST_F(DebugTraceTest, WritesNothingWhileTracingIsOff) {
    StdoutCapture capture;
    DebugTrace("##call OnSerialEvent(%d)\r\n", 3);
    EXPECT_EQ(capture.Stop(), "");
}

TEST_F(DebugTraceTest, WritesTheFormattedLineWhileTracingIsOn) {
    debugEnabled.store(0x100);  // any non-zero value switches it on
    StdoutCapture capture;
    DebugTrace("##call OnSerialEvent(%d)\r\n", 3);
    EXPECT_EQ(capture.Stop(), "##call OnSerialEvent(3)\r\n");
}

TEST_F(DebugTraceTest, PercentSignsInShownDataComeOutUnchanged) {
    debugEnabled.store(1);
    StdoutCapture capture;
    // The shown text holds %d, %s and %n. Were the finished line passed on as a format once more,
    // these would ask for arguments that do not exist, and %n would write to memory.
    DebugTrace("##serial read %d bytes. data=[%s]\r\n", 9, "50%d %s%n");
    EXPECT_EQ(capture.Stop(), "##serial read 9 bytes. data=[50%d %s%n]\r\n");
}

struct LongTextCase {
    const char* format;
    const char* lineEnd;
};

class DebugTraceLongText : public TableTest, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(DebugTraceLongText, IsCutTo1023CharactersKeepingItsLineEnd) {
    std::string data(3000, 'x');
    debugEnabled.store(1);
    StdoutCapture capture;
    DebugTrace(GetParam().format, data.c_str());
    std::string out = capture.Stop();
    std::string end = GetParam().lineEnd;
    // For "\r\n" the 1023 characters are "data=[" (6), 1015 of the 3000 x and the line end (2).
    // The closing bracket falls to the cut, so an x must stand right before the line end.
    ASSERT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.compare(0, 6, "data=["), 0);
    EXPECT_EQ(out.substr(out.size() - end.size()), end);
    EXPECT_EQ(out[out.size() - end.size() - 1], 'x');
}

// The last format has no line end. Giving "x" as its expected end lets the same checks ask for an
// x in each of the last two places.
INSTANTIATE_TEST_SUITE_P(LineEnds, DebugTraceLongText,
                         ::testing::Values(LongTextCase{"data=[%s]\r\n", "\r\n"},
                                           LongTextCase{"data=[%s]\n", "\n"},
                                           LongTextCase{"data=[%s]", "x"}));

}  // namespace
}  // namespace orvane::test
