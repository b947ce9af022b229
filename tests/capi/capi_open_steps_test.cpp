// The C entry points with a step of the library held at a pause point (or a block allocation made
// to fail), so that the far end, a second open or a reader acts at the one moment where the
// order of two steps decides what the host sees. The library is linked in (its test build, with
// the points in); named objects live in a directory of the program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "orvane_serial.h"
#include "registry/port_table.h"
#include "support/bounded_call.h"
#include "support/device_pair.h"
#include "support/test_points.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

constexpr auto kCallBound = std::chrono::seconds(10);

struct ReadOutcome {
    int result = -1;
    std::string bytes;
};

ReadOutcome ReadOnce(int index) {
    ReadOutcome outcome;
    unsigned char* data = nullptr;
    int size = -7;
    outcome.result = SerialRead(index, &data, &size);
    if (data != nullptr) {
        outcome.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        std::free(data);
    }
    return outcome;
}

std::future<ReadOutcome> StartRead(int index) {
    return std::async(std::launch::async, [index] { return ReadOnce(index); });
}

int Open(const DevicePair& pair, int dataBits = 8) {
    return SerialOpen(pair.name().c_str(), 9600, dataBits, 0, 0);
}

std::future<int> StartOpen(const DevicePair& pair, int dataBits = 8) {
    return std::async(std::launch::async, [&pair, dataBits] { return Open(pair, dataBits); });
}

class OpenSteps : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int i = 0; i < 1024; ++i)
            SerialClose(i);
    }

    // True when the read returned within the bound; one that did not is ended by closing its
    // port, so the test goes on to fail by name.
    static bool ReturnsWithin(std::future<ReadOutcome>& read, int index,
                              std::chrono::milliseconds bound = kCallBound) {
        if (read.wait_for(bound) == std::future_status::ready)
            return true;
        CallWithin(kCallBound, "SerialClose of a port whose read did not return",
                   [index] { return SerialClose(index); });
        AwaitWithin(read, kCallBound, "SerialRead after SerialClose of its port");
        return false;
    }
};

// Registration stores the slot's mutex before it marks the slot open: a read that comes in
// between finds no port. Marked open first, the read would wait with no mutex to take and come
// back empty, as if the port worked.
TEST_F(OpenSteps, AReadBetweenTheMutexAndTheOpenMarkFindsNoPort) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    PausePoint registration("registration: between the mutex and the open mark");
    auto open = StartOpen(*pair);
    ASSERT_TRUE(registration.AwaitHeld());
    auto read = StartRead(0);  // the lowest free index: the one the open claimed
    const bool returnedAtOnce = read.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    registration.Release();
    AwaitWithin(open, kCallBound, "SerialOpen");
    const int index = open.get();
    ASSERT_EQ(index, 0);
    EXPECT_EQ(CallWithin(kCallBound, "SerialClose", [index] { return SerialClose(index); }), 1);
    AwaitWithin(read, kCallBound, "SerialRead ended by the close");
    EXPECT_TRUE(returnedAtOnce) << "the read waited on a slot that was not open yet";
    EXPECT_EQ(read.get().result, 0) << "a read of a slot not open yet must report no port";
}

// A refused line setting undoes the open: its listener ends before its index is free again. A
// second open that takes an index meanwhile, and reads its own device, is never reached by the
// refused device's listener (its bytes, its hang-up).
TEST_F(OpenSteps, AFailedOpenEndsItsListenerBeforeAnotherOpenCanTakeItsIndex) {
    auto refused = DevicePair::Create();
    auto other = DevicePair::Create();
    ASSERT_TRUE(refused && other);
    PausePoint undo("open undo: between the close and the release");
    auto failing = StartOpen(*refused, 9);  // 9 data bits: refused after the device opened
    ASSERT_TRUE(undo.AwaitHeld());
    const int index = Open(*other);
    ASSERT_GE(index, 0);
    {
        WatchedPoint failed("failed slot: between the mark and the wake");
        ASSERT_TRUE(refused->WriteFar("theirs"));
        refused->HangUp();
        // A listener of the refused device that still ran would fail the index at once.
        failed.AwaitArrivals(1, 1000);
    }
    undo.Release();
    AwaitWithin(failing, kCallBound, "the refused SerialOpen");
    EXPECT_EQ(failing.get(), -1);

    ASSERT_TRUE(other->WriteFar("own"));
    std::string got;
    while (got.size() < 3) {
        auto read = StartRead(index);
        ASSERT_TRUE(ReturnsWithin(read, index)) << "after " << got.size() << " bytes";
        ReadOutcome outcome = read.get();
        ASSERT_EQ(outcome.result, 1) << "the second port was failed by the refused one's listener";
        got += outcome.bytes;
    }
    EXPECT_EQ(got, "own");
    // Still a working port (a failed one hands over its held bytes, then refuses writes).
    EXPECT_EQ(SerialWrite(index, "ok", 2), 1) << "the second port was failed by the refused one's";
}

// The far end hangs up while the open runs, before the slot is registered: the listener's
// failure finds no registered slot, so the open marks the slot failed itself and a read
// reports no working port instead of waiting for bytes that never come.
TEST_F(OpenSteps, ADeviceThatFailsDuringTheOpenReadsAsNoWorkingPort) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    PausePoint beforeRegistration("open: line set, not registered");
    WatchedPoint failure("listener failure reported");
    auto open = StartOpen(*pair);
    ASSERT_TRUE(beforeRegistration.AwaitHeld());
    pair->HangUp();
    ASSERT_TRUE(failure.AwaitArrivals(1)) << "the listener did not report the hang-up";
    beforeRegistration.Release();
    AwaitWithin(open, kCallBound, "SerialOpen");
    const int index = open.get();
    ASSERT_GE(index, 0);
    auto read = StartRead(index);
    ASSERT_TRUE(ReturnsWithin(read, index, std::chrono::seconds(5)))
        << "SerialRead waited on a port whose device failed during the open";
    EXPECT_EQ(read.get().result, 0);
}

// A device failure marks the slot failed before it wakes the readers: a woken reader's first
// return is "no working port", never an empty read of a port that seems to work.
TEST_F(OpenSteps, AReaderWokenByADeviceFailureSeesTheFailureAtOnce) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    WatchedPoint waiting("read: waiting on the read event");
    auto read = StartRead(index);
    ASSERT_TRUE(waiting.AwaitArrivals(1));
    PausePoint betweenMarkAndWake("failed slot: between the mark and the wake");
    pair->HangUp();
    ASSERT_TRUE(betweenMarkAndWake.AwaitHeld()) << "the hang-up did not fail the slot";
    // A reader woken before the mark returns now, empty; give it the time to. (One that saw the
    // hang-up on the device itself may return now too: the mark is set, so with 0.)
    read.wait_for(std::chrono::milliseconds(300));
    betweenMarkAndWake.Release();
    ASSERT_TRUE(ReturnsWithin(read, index));
    EXPECT_EQ(read.get().result, 0) << "the reader's first return after the device failed";
}

// Each reader resets the read event after its wait: with two readers on one index, a wake-up
// gives the one that finds the bytes taken at most one empty return, never a loop of them on an
// event left set.
TEST_F(OpenSteps, TwoReadersOfOneIndexGetAtMostOneEmptyReturnPerWake) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    constexpr int kMessages = 20;
    const std::string message = "0123456789";
    std::atomic<bool> stop{false};
    std::atomic<int> received{0};
    std::atomic<int> empties{0};
    auto reader = [&] {
        while (!stop.load()) {
            ReadOutcome outcome = ReadOnce(index);
            if (outcome.result == 0 || stop.load())
                return;
            if (outcome.bytes.empty())
                empties.fetch_add(1);
            received.fetch_add(static_cast<int>(outcome.bytes.size()));
        }
    };
    WatchedPoint waiting("read: waiting on the read event");
    auto first = std::async(std::launch::async, reader);
    auto second = std::async(std::launch::async, reader);
    // However the test ends, the close ends both readers before their futures go.
    struct EndReaders {
        std::atomic<bool>& stop;
        int index;
        std::future<void>& first;
        std::future<void>& second;
        ~EndReaders() {
            stop.store(true);
            CallWithin(kCallBound, "SerialClose", [this] { return SerialClose(index); });
            AwaitWithin(first, kCallBound, "the first reader after the close");
            AwaitWithin(second, kCallBound, "the second reader after the close");
        }
    };
    {
        EndReaders end{stop, index, first, second};
        // Both readers wait before the first message; after each, the reader that took it
        // waits again before the next (the other may still be asleep from before).
        ASSERT_TRUE(waiting.AwaitArrivals(2)) << "the readers did not wait";
        for (int i = 0; i < kMessages; ++i) {
            const int before = waiting.Arrivals();
            ASSERT_TRUE(pair->WriteFar(message));
            const int expected = (i + 1) * static_cast<int>(message.size());
            ASSERT_TRUE(WaitUntil([&] { return received.load() >= expected; }, 10000))
                << "message " << i << " was not read";
            ASSERT_TRUE(waiting.AwaitArrivals(before + 1))
                << "no reader waited after message " << i;
        }
    }
    EXPECT_LE(empties.load(), kMessages) << "empty returns over " << kMessages << " wake-ups";
}

// A drain that ends after the reader found nothing held but before the reader made the read
// event signals nobody: the reader's second look, once its event exists, finds the bytes and
// returns at once.
TEST_F(OpenSteps, BytesDrainedJustBeforeTheReadEventIsMadeAreReadAtOnce) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    PausePoint beforeCreate("read: before creating the read event");
    WatchedPoint unsignalled("wake readers: no read event");
    auto read = StartRead(index);
    ASSERT_TRUE(beforeCreate.AwaitHeld());
    ASSERT_TRUE(pair->WriteFar("x"));
    ASSERT_TRUE(unsignalled.AwaitArrivals(1)) << "the drain did not end without a read event";
    beforeCreate.Release();
    ASSERT_TRUE(ReturnsWithin(read, index, std::chrono::seconds(5)))
        << "the read waited for bytes that were already held";
    ReadOutcome outcome = read.get();
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.bytes, "x");
}

// A read whose block for all the held bytes cannot be had hands over a smaller front part and
// keeps the rest, in order, for the next read.
TEST_F(OpenSteps, AReadShortOfMemoryHandsOverTheFrontPartAndKeepsTheRest) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    std::string sent(3000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pair->WriteFar(sent));
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    // What the device held at the open is drained for the slot (by the listener, asked to).
    ASSERT_TRUE(WaitUntil([index] { return RxLength(index) == 3000; }))
        << RxLength(index) << " of 3000 bytes held";
    FailPoint firstBlock("LocalAlloc", 1);
    std::vector<std::string> parts;
    for (size_t got = 0; got < sent.size() && parts.size() < 3;) {
        auto read = StartRead(index);
        ASSERT_TRUE(ReturnsWithin(read, index)) << "read " << parts.size() + 1;
        ReadOutcome outcome = read.get();
        ASSERT_EQ(outcome.result, 1);
        parts.push_back(outcome.bytes);
        got += outcome.bytes.size();
    }
    EXPECT_EQ(firstBlock.Failures(), 1);
    ASSERT_EQ(parts.size(), 2u) << "the first read took " << parts[0].size() << " bytes";
    EXPECT_EQ(parts[0], sent.substr(0, 1500));
    EXPECT_EQ(parts[1], sent.substr(1500));
}

}  // namespace
}  // namespace orvane::test
