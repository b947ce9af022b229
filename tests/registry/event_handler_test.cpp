// OnSerialEvent: index checks, event messages, the drain's arithmetic on a real device, the
// wake-up, and the receive bound.
#include "registry/event_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slot_fixture.h"
#include "support/bounded_call.h"
#include "support/stdout_capture.h"

namespace orvane::test {
namespace {

using OnSerialEventTest = TableTest;

// The counts of the "##serial read" lines, in order.
std::vector<int> DrainPasses(const std::string& out) {
    // Each search restarts one character past the last hit, so hits come in text order. atoi skips
    // the key and stops at the first non-digit: "##serial read 24 bytes" yields 24. The lines
    // exist only while debugEnabled is set, so callers turn it on before the capture.
    std::vector<int> passes;
    const std::string key = "##serial read ";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        passes.push_back(std::atoi(out.c_str() + at + key.size()));
    }
    return passes;
}

TEST_F(OnSerialEventTest, InvalidIndexOrFreeSlotWritesOnlyTheEntryTrace) {
    debugEnabled.store(1);
    // MAX_PORTS and -1 lie just outside the index range, while 5 is inside it but has no port
    // registered. The exact match below means the break and error passed in must not produce any
    // message.
    for (int index : {MAX_PORTS, -1, 5}) {
        StdoutCapture capture;
        OnSerialEvent(index, EV_RXCHAR | EV_BREAK, CE_FRAME);
        EXPECT_EQ(capture.Stop(), "##call OnSerialEvent(" + std::to_string(index) + ")\r\n");
    }
}

struct MessageCase {
    const char* id;
    DWORD events;
    DWORD errors;
    const char* expected;
};

class EventMessages : public TableTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(EventMessages, AreWrittenInTableOrderWithoutLineEnds) {
    // An unopened port: its modem-line queries fail, which reads as "off".
    ASSERT_NE(RegisterIdle(2), nullptr);
    StdoutCapture capture;
    OnSerialEvent(2, GetParam().events, GetParam().errors);
    EXPECT_EQ(capture.Stop(), GetParam().expected);
}

// The expected texts follow the order in which messages are written, not the order of the event
// bits. 0x1FE sets bits 1 to 8 and leaves out bit 0, EV_RXCHAR, whose work is the drain; the
// nonzero error word adds the leading internal-error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventMessages,
    ::testing::Values(MessageCase{"ErrorThenBreak", EV_BREAK, CE_BREAK,
                                  "An internal error occurred.Break detected on input."},
                      MessageCase{"Every", 0x1FEu, 1,
                                  "An internal error occurred.Break detected on input."
                                  "A line-status error occurred.Event character has been received."
                                  "Ring detectedAll data is sendCTS signal change (CTS=off)"
                                  "DSR signal change (DSR=off)RLSD signal change (RLSD=off)"},
                      MessageCase{"ModemLine", EV_DSR, 0, "DSR signal change (DSR=off)"},
                      MessageCase{"ReceiveOnlyWritesNothing", EV_RXCHAR, 0, ""}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.id; });

// passes holds the byte count traced by each read of one drain, in order. endsOnEmptyQueue is set
// for the cases whose last count is 0.
struct DrainCase {
    const char* id;
    int32_t held;    // bytes already held, in a buffer of capacity 1024
    size_t waiting;  // bytes in the device when the event comes
    std::vector<int> passes;
    int32_t capacity;       // afterwards
    bool endsOnEmptyQueue;  // such a drain blocks under Wine (see the design notes)
};

class Drain : public TableTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(Drain, ReadsInChunksAndGrowsByDoubling) {
    const DrainCase& c = GetParam();
    if (c.endsOnEmptyQueue && RunningUnderWine())
        GTEST_SKIP() << "drain ends on an empty queue";
    ProbePort* port = OpenSlot(4, false);
    ASSERT_NE(port, nullptr);

    std::vector<uint8_t> heldBytes = Pattern(static_cast<size_t>(c.held), 3);
    // Installs a receive buffer as an earlier drain would have left it: 1025 bytes for a capacity
    // of 1024, the extra one for the terminating zero. With 1000 bytes held, 24 bytes of room
    // remain. The slot owns the block once it is stored, so the test does not free it.
    if (c.held > 0) {
        auto* block = static_cast<unsigned char*>(std::malloc(1025));
        std::memcpy(block, heldBytes.data(), heldBytes.size());
        block[c.held] = 0;
        rxBuffers[4].store(block);
        rxLengths[4].store(c.held);
        rxCapacities[4].store(1024);
    }
    std::vector<uint8_t> incoming = Pattern(c.waiting, 5);
    ASSERT_TRUE(SendAndQueue(port, incoming));

    // A reader holds the read event: the wake-up must signal it exactly when data is held.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "serial_port_read_event_4");
    ASSERT_NE(event, nullptr);
    debugEnabled.store(1);
    StdoutCapture capture;
    OnSerialEvent(4, EV_RXCHAR, 0);
    std::string out = capture.Stop();
    debugEnabled.store(0);

    EXPECT_EQ(DrainPasses(out), c.passes) << out;
    int32_t length = c.held + static_cast<int32_t>(c.waiting);
    // Everything sent must be appended behind what was held: 1000 + 100 gives a length of 1100 in
    // a buffer grown to 2048.
    EXPECT_EQ(RxLength(4), length);
    EXPECT_EQ(RxCapacity(4), c.capacity);
    ASSERT_NE(RxBuffer(4), nullptr);
    std::vector<uint8_t> expected = heldBytes;
    expected.insert(expected.end(), incoming.begin(), incoming.end());
    EXPECT_EQ(std::vector<uint8_t>(RxBuffer(4), RxBuffer(4) + length), expected);
    // The terminator sits just past the counted bytes and is not part of the length.
    EXPECT_EQ(RxBuffer(4)[length], 0);

    bool wakeExpected = length > 0;
    EXPECT_EQ(out.find("##event send## size=[" + std::to_string(length) + "]") != std::string::npos,
              wakeExpected)
        << out;
    // The event was created manual-reset and unsignalled before the call, so a signal given during
    // the drain is still there for this poll with no timeout. In the case with nothing held it
    // must report WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(event, 0), wakeExpected ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    CloseHandle(event);
}

// A pass reads at most 1024 bytes and at most the free room, and a full buffer doubles before the
// next pass. 3000 bytes go 1024, 1024, 952 while the capacity goes 1024, 2048, 4096; 100 bytes
// onto 1000 held go 24, then 76 after growing to 2048. Exactly 1024 bytes fill the first pass, so
// another is needed to find the queue empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Drain,
    ::testing::Values(DrainCase{"Exactly1024", 0, 1024, {1024, 0}, 2048, true},
                      DrainCase{"Bytes3000", 0, 3000, {1024, 1024, 952}, 4096, false},
                      DrainCase{"HundredOnto1000Held", 1000, 100, {24, 76}, 2048, false},
                      DrainCase{"NothingToRead", 0, 0, {0}, 1024, true}),
    [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.id; });

TEST_F(OnSerialEventTest, ZeroBytesAreHeldInFullAndTracedUpToTheFirstZero) {
    ProbePort* port = OpenSlot(1, false);
    ASSERT_NE(port, nullptr);
    const std::vector<uint8_t> bytes = {'a', 'b', 0, 'c', 0, 'd'};
    ASSERT_TRUE(SendAndQueue(port, bytes));
    debugEnabled.store(1);
    StdoutCapture capture;
    OnSerialEvent(1, EV_RXCHAR, 0);
    std::string out = capture.Stop();
    // The count covers all six bytes, but the data is printed as a zero-terminated string and so
    // ends after "ab".
    EXPECT_NE(out.find("##serial read 6 bytes. data=[ab]\r\n"), std::string::npos) << out;
    // An assertion, because the next line reads six bytes from the buffer.
    ASSERT_EQ(RxLength(1), 6);
    EXPECT_EQ(std::vector<uint8_t>(RxBuffer(1), RxBuffer(1) + 6), bytes);
}

TEST_F(OnSerialEventTest, DrainStopsAtTheBoundAndTheReaderResumesIt) {
    ProbePort* port = OpenSlot(6, false);
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> incoming = Pattern(3000, 9);
    ASSERT_TRUE(SendAndQueue(port, incoming));

    // A drain that never stops at the bound (a pass of no room read as a full one) ends here.
    CallWithin(std::chrono::seconds(5), "the drain up to the bound",
               [&] { DrainReceived(6, port, 2048); });
    // 2048 of the 3000 bytes fill the slot exactly to the bound passed in, which leaves 952 in the
    // device and marks the drain as stalled.
    EXPECT_EQ(RxLength(6), 2048);
    EXPECT_EQ(RxCapacity(6), 2048);
    EXPECT_TRUE(slots[6].drainStalled.load());
    EXPECT_EQ(QueuedBytes(port->device()), 3000 - 2048);  // left in the device, not lost

    std::vector<uint8_t> received;
    // Two reads must be enough: the first takes the 2048 held bytes, and the drain it resumes
    // brings in the other 952 for the second. Neither may have to wait.
    for (int read = 0; read < 2 && received.size() < incoming.size(); ++read) {
        PortUse use(6);
        ASSERT_TRUE(use);
        RecordingConsumer consumer;
        // Without the resumed drain the second read would wait for bytes that stay in the device.
        ASSERT_EQ(
            CallWithin(std::chrono::seconds(10), "read " + std::to_string(read + 1) + " of 2",
                       [&] {
                           return ReadHandoff(use, {ReadWaitTest::kNoDataHeld, true}, consumer);
                       }),
            ReadHandoffResult::kTaken);
        EXPECT_FALSE(consumer.waiting.load());
        std::vector<uint8_t> taken = consumer.Taken();
        received.insert(received.end(), taken.begin(), taken.end());
    }
    EXPECT_FALSE(slots[6].drainStalled.load());
    EXPECT_EQ(received, incoming);
}

// Peak resident memory of this process in KiB (Linux), 0 where unknown.
long PeakResidentKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    // Stays 0 when no line matches, the same answer as for a file that cannot be opened.
    long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    }
    std::fclose(status);
    return kib;
}

std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // The same seed gives the same bytes. The added 1 keeps seed 0 from starting the generator at
    // zero, a state the shifts and xors below could never leave.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// A sender faster than its reader: the slot holds at most the bound (the rest waits in the
// device, the sender held back by the full queue), and once the reader reads, every byte
// arrives, in order.
TEST_F(OnSerialEventTest, AFloodFasterThanTheReaderStopsAtTheBoundAndArrivesWhole) {
    if (RunningUnderWine())
        GTEST_SKIP() << "a flood of this size through Wine's COM bridge takes minutes";
    ProbePort* port = OpenSlot(7, true);
    ASSERT_NE(port, nullptr);
    // More than two full buffers, so the reader needs at least three takes and the stalled drain
    // has to be resumed along the way.
    const size_t total = 2 * static_cast<size_t>(kReceiveCapacityBound) + 4321;
    const std::vector<uint8_t> sent = NoiseBytes(total, 7);
    // Serves both as the sender's result and as its stop signal: a failed write clears it, and so
    // does the timeout below, and the loop checks it before each piece.
    std::atomic<bool> farSideOk{true};
    auto farSide = std::async(std::launch::async, [&] {
        constexpr size_t kPiece = 1 << 20;
        for (size_t at = 0; at < total && farSideOk.load(); at += kPiece) {
            // The last piece is whatever remains, since the total is not a multiple of the piece
            // size.
            size_t piece = std::min(kPiece, total - at);
            if (!pair_->WriteFar(sent.data() + at, piece))
                farSideOk.store(false);
        }
    });
    // No read until the slot is full: the drain must stop at the bound, not grow past it.
    EXPECT_TRUE(WaitUntil([] { return slots[7].drainStalled.load(); }, 60000))
        << "the drain never reached the bound";
    EXPECT_EQ(RxCapacity(7), kReceiveCapacityBound);
    EXPECT_EQ(RxLength(7), kReceiveCapacityBound);

    std::vector<uint8_t> received;
    received.reserve(total);
    std::atomic<int32_t> largestCapacity{0};
    auto reader = std::async(std::launch::async, [&] {
        while (received.size() < total) {
            // A fresh use for each read lets a close get in between reads; after it the use is
            // refused and the loop ends even though bytes are missing.
            PortUse use(7);
            if (!use)
                return;
            RecordingConsumer consumer;
            if (ReadHandoff(use, {ReadWaitTest::kPeekedLength, true}, consumer) ==
                ReadHandoffResult::kTaken) {
                std::vector<uint8_t> part = consumer.Taken();
                received.insert(received.end(), part.begin(), part.end());
            }
            int32_t capacity = RxCapacity(7);
            // Load and then store is enough here, as this thread is the sole writer.
            if (capacity > largestCapacity.load())
                largestCapacity.store(capacity);
        }
    });
    if (reader.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader got " << received.size() << " of " << total << " bytes";
        farSideOk.store(false);
        // Closing the port releases a reader waiting inside the hand-off and refuses its next use,
        // so the wait that follows can end.
        ClosePort(7);
        reader.wait();
    }
    farSide.wait();
    EXPECT_TRUE(farSideOk.load());
    EXPECT_LE(largestCapacity.load(), kReceiveCapacityBound);
    // The sizes must agree first, because the comparison below walks the sent bytes for as long as
    // the received ones last.
    ASSERT_EQ(received.size(), total);
    auto mismatch = std::mismatch(received.begin(), received.end(), sent.begin());
    EXPECT_TRUE(mismatch.first == received.end())
        << "bytes differ from offset " << (mismatch.first - received.begin());
    // Recorded with the test's results for information; no limit is checked.
    RecordProperty("peak_rss_kib", static_cast<int>(PeakResidentKiB()));
}

}  // namespace
}  // namespace orvane::test
