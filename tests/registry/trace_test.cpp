// The trace writer: switched by debugEnabled, one write per text, data never used as a format.
#include "registry/trace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/device_open_name.h"
#include "registry/port_open.h"
#include "slot_fixture.h"
#include "support/stdout_capture.h"
#include "support/wait_until.h"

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

// Which lines the open and the listener write, checked as a host reads them: the open of the C
// functions writes none of its own; the listener's lines come in its groups, each a
// "##call OnSerialEvent(i)" line followed by the drain's pass lines (and the wake-up's line).
class TracedOpen : public TableTest {
  protected:
    class Name : public DeviceNameSource {
      public:
        explicit Name(std::string name) : name_(std::move(name)) {}
        const char* Acquire() override { return name_.c_str(); }

      private:
        std::string name_;
    };

    int Open() {
        Name name(DeviceOpenName(pair_->name()));
        return OpenRegisteredPort(name, LineSettings{9600, 8, 0, 0}).index;
    }
};

// Splits the output into the listener's groups for the index: false (with the reason) when a
// line comes outside a group, or is none of the handler's lines. A group is the call line, the
// drain's pass lines up to the first that read less than a chunk (the drain ends there), and at
// most one wake-up line. The data of the pass lines, in order, goes to data.
bool ListenerGroups(const std::string& out, int index, std::string& data, std::string& why) {
    const std::string call = "##call OnSerialEvent(" + std::to_string(index) + ")\r\n";
    const std::string pass = "##serial read ";
    const std::string send = "##event send## ";
    enum { kOutside, kDraining, kDrained } state = kOutside;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            why = "an unended line: " + out.substr(at);
            return false;
        }
        std::string line = out.substr(at, end + 1 - at);
        at = end + 1;
        if (line == call) {
            state = kDraining;
        } else if (line.compare(0, pass.size(), pass) == 0 && state == kDraining) {
            size_t open = line.find("data=[");
            size_t close = line.rfind("]\r\n");
            if (open == std::string::npos || close == std::string::npos || close < open) {
                why = "a malformed pass line: " + line;
                return false;
            }
            data += line.substr(open + 6, close - open - 6);
            if (std::stoi(line.substr(pass.size())) < 1024)
                state = kDrained;
        } else if (line.compare(0, send.size(), send) == 0 && state == kDrained) {
            state = kOutside;
        } else {
            why = "a line outside the listener's groups: " + line;
            return false;
        }
    }
    return true;
}

TEST_F(TracedOpen, OpenOfAQuietDeviceWritesNoTraceLine) {
    pair_ = DevicePair::Create();
    ASSERT_TRUE(pair_);
    debugEnabled.store(1);
    StdoutCapture capture;
    int index = Open();
    ASSERT_EQ(index, 0);
    EXPECT_TRUE(ClosePort(index));
    EXPECT_EQ(capture.Stop(), "");
}

// Bytes that were waiting when the port was opened are reported as an arrival: the lines of
// their drain come after the listener's "##call OnSerialEvent" line, none on the open's thread.
TEST_F(TracedOpen, BytesQueuedBeforeTheOpenAreTracedAsAnArrival) {
    pair_ = DevicePair::Create();
    ASSERT_TRUE(pair_);
    ASSERT_TRUE(pair_->WriteFar("abc", 3));
    debugEnabled.store(1);
    StdoutCapture capture;
    int index = Open();
    ASSERT_EQ(index, 0);
    bool held = WaitUntil([] { return RxLength(0) == 3; });
    EXPECT_TRUE(ClosePort(index));
    std::string out = capture.Stop();
    ASSERT_TRUE(held) << out;
    std::string data, why;
    EXPECT_TRUE(ListenerGroups(out, 0, data, why)) << why << "\n" << out;
    EXPECT_EQ(data, "abc") << out;
}

// A device that fails under its port: what the listener drains then is traced as the handling of
// one more event, after its "##call OnSerialEvent" line.
TEST_F(TracedOpen, AFailingDeviceTracesItsLastDrainAsAnEvent) {
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine keeps completing waits after a hang-up";
    pair_ = DevicePair::Create();
    ASSERT_TRUE(pair_);
    int index = Open();
    ASSERT_EQ(index, 0);
    debugEnabled.store(1);
    StdoutCapture capture;
    pair_->HangUp();
    bool failed = WaitUntil([] { return IsSlotFailed(0); });
    std::string out = capture.Stop();
    EXPECT_TRUE(ClosePort(index));
    ASSERT_TRUE(failed) << "the failure was not seen";
    std::string data, why;
    EXPECT_TRUE(ListenerGroups(out, 0, data, why)) << why << "\n" << out;
    EXPECT_NE(out.find("##serial read "), std::string::npos) << out;
}

// The reader that resumes a drain stopped at the bound drains on its own thread: its lines are
// those of one more event, the call line first.
TEST_F(TracedOpen, AResumedDrainIsTracedAsAnEvent) {
    ProbePort* port = OpenSlot(6, false);
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> incoming = Pattern(3000, 9);
    ASSERT_TRUE(SendAndQueue(port, incoming));
    DrainReceived(6, port, 2048);
    ASSERT_TRUE(slots[6].drainStalled.load());
    debugEnabled.store(1);
    StdoutCapture capture;
    {
        PortUse use(6);
        ASSERT_TRUE(use);
        RecordingConsumer consumer;
        EXPECT_EQ(ReadHandoff(use, {ReadWaitTest::kNoDataHeld, true}, consumer),
                  ReadHandoffResult::kTaken);
    }
    std::string out = capture.Stop();
    std::string data, why;
    EXPECT_TRUE(ListenerGroups(out, 6, data, why)) << why << "\n" << out;
    EXPECT_EQ(data, std::string(incoming.begin() + 2048, incoming.end()));
}

}  // namespace
}  // namespace orvane::test
