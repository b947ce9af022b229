// The four C entry points end to end, through the exports of the built library.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi_fixture.h"
#include "serial/serial.h"

namespace orvane::test {
namespace {

using CApi = CApiTest;

// Clears the error word a failed open reports through.
void SetThreadError(int value) {
#ifdef _WIN32
    // GetLastError() reads this same per-thread value, so clearing it first keeps a leftover code
    // from passing for one that the next open set.
    SetLastError(static_cast<DWORD>(value));
#else
    errno = value;
#endif
}

// Every use expects the open to return -1, and one expects a "not found" error, so the name must
// match no device on the machine that runs the tests.
const char* MissingDeviceName() {
    return RunningUnderWine() ? "COM99" : "/dev/orvane-no-such-device";
}

TEST_F(CApi, OpensTakeTheLowestFreeIndex) {
    auto a = DevicePair::Create();
    auto b = DevicePair::Create();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(OpenPair(*a), 0);
    EXPECT_EQ(OpenPair(*b), 1);
    EXPECT_EQ(Api().Close(0), 1);
    // An open that fails must give back any index it reserved. Index 0 has just been freed and 1
    // is still in use, so if this attempt kept 0, the open after it would return 2.
    EXPECT_EQ(Api().Open(MissingDeviceName(), 9600, 8, 0, 0), -1);
    EXPECT_EQ(OpenPair(*a), 0);
}

TEST_F(CApi, CallsOnAnIndexThatNamesNoOpenPortReturn0) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int closed = OpenPair(*pair);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(Api().Close(closed), 1);
    // Valid indexes run from 0 to 1023, so -1 and 1024 sit just outside each end. INT32_MIN is the
    // extreme negative, and the last value is in range but its port is already closed.
    for (int index : {-1, 1024, INT32_MIN, closed}) {
        unsigned char sentinel = 0;
        // The outputs start with recognisable values because a read that returns 0 must leave both
        // untouched. A caller that frees its pointer after a failed read would otherwise be handed
        // something it does not own.
        unsigned char* data = &sentinel;
        int size = -7;
        EXPECT_EQ(Api().Write(index, "x", 1), 0) << index;
        EXPECT_EQ(Api().Read(index, &data, &size), 0) << index;
        EXPECT_EQ(data, &sentinel);
        EXPECT_EQ(size, -7);
        EXPECT_EQ(Api().Close(index), 0) << index;
    }
}

TEST_F(CApi, WriteSendsTheBytesAndAZeroOrNegativeSizeSendsNothing) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    EXPECT_EQ(Api().Write(index, "abc", 3), 1);
    EXPECT_EQ(pair->ReadFarExactly(3, 5000), (std::vector<uint8_t>{'a', 'b', 'c'}));
    // A size of zero or less counts as success, so these calls return 1 just as a real write does.
    // Only the far end can show that nothing was sent.
    EXPECT_EQ(Api().Write(index, "zz", 0), 1);
    EXPECT_EQ(Api().Write(index, "zz", -1), 1);
    EXPECT_EQ(Api().Write(index, nullptr, INT32_MIN), 1);  // the bytes are never looked at
    // This byte is the probe for the three calls above: the line keeps order, so had any of them
    // sent something, the single byte read next would be 'z' and not '!'.
    EXPECT_EQ(Api().Write(index, "!", 1), 1);
    EXPECT_EQ(pair->ReadFarExactly(1, 5000), std::vector<uint8_t>{'!'});
}

TEST_F(CApi, ReadHandsOverEveryByteZerosIncludedInTerminatedBlocks) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    // The zeros show that the length comes from the reported size and not from a terminator: a
    // string-style copy would stop after 'a'. The last two bytes form "%s", which would change if
    // the data were ever used as a format.
    const std::vector<uint8_t> bytes = {'a', 0, 'b', 0, 0, 'c', 0xFF, '%', 's'};
    ASSERT_TRUE(pair->WriteFar(bytes.data(), bytes.size()));
    EXPECT_EQ(ReadAll(index, bytes.size()), bytes);
}

TEST_F(CApi, ReadBlocksUntilBytesArrive) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    auto read = StartRead(index);
    // A timeout is the passing result here: nothing has been sent yet, so a read that is ready
    // within 100 ms returned without data.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(pair->WriteFar("ping", 4));
    // This has to come before read.get(), which has no time limit and would hang the test on a
    // read that is stuck.
    ASSERT_TRUE(Finishes(read, index));
    ReadOutcome first = read.get();
    EXPECT_EQ(first.result, 1);
    ASSERT_TRUE(first.tookBlock);
    std::vector<uint8_t> all = first.bytes;
    // One read may return only part of what was sent. If the first block held "pi", 4 - 2 = 2
    // bytes are still to come; if it held all four, the remainder is 0.
    std::vector<uint8_t> rest = ReadAll(index, 4 - all.size());
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, (std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
}

TEST_F(CApi, CloseReleasesABlockedReaderWhichTakesNothing) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    auto read = StartRead(index);
    // The wait gives the reader time to block inside the call, so that the close meets a waiting
    // read and not one that has yet to start.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(CallWithin(kCallBound, "SerialClose", [&] { return Api().Close(index); }), 1);
    AwaitWithin(read, kCallBound, "SerialRead");
    ReadOutcome outcome = read.get();
    // A read ended by a close returns 1 without a block, whereas one ended by a hang-up returns 0.
    // A read loop therefore has to look at the data pointer as well as the result.
    EXPECT_EQ(outcome.result, 1);
    EXPECT_FALSE(outcome.tookBlock);
    EXPECT_EQ(Api().Close(index), 0);
    // The index and the device are free again at once.
    EXPECT_EQ(OpenPair(*pair), index);
}

TEST_F(CApi, LargeRandomTransferBothWaysArrivesIntact) {
    // Under Wine the sizes avoid multiples of 1024 (a drain ending on an empty queue blocks there).
    const size_t size = RunningUnderWine() ? 200001 : (1u << 20) + 17;
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    // The two directions use different seeds, so bytes that were echoed or delivered to the wrong
    // side cannot compare equal.
    const std::vector<uint8_t> outgoing = RandomBytes(size, 1);
    const std::vector<uint8_t> incoming = RandomBytes(size, 2);

    // The writes go out in pieces of at most 65536 bytes. For 1048593 bytes that makes 16 full
    // pieces and a last one of 17; for 200001 it makes three full pieces and one of 3393.
    auto hostWrites = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < size; at += 65536) {
            int piece = static_cast<int>(std::min<size_t>(65536, size - at));
            if (Api().Write(index, outgoing.data() + at, piece) != 1)
                return false;
        }
        return true;
    });
    // The far end must drain while the host writes. A write blocks once the device queue is full,
    // so reading only after the writes had finished could leave both sides waiting.
    auto farReads =
        std::async(std::launch::async, [&] { return pair->ReadFarExactly(size, 60000); });
    auto farWrites = std::async(std::launch::async,
                                [&] { return pair->WriteFar(incoming.data(), incoming.size()); });
    // The host's reads run on the test thread while the other three transfers are in flight, so
    // one port carries reads and writes at the same time.
    std::vector<uint8_t> received = ReadAll(index, size);

    EXPECT_TRUE(farWrites.get());
    AwaitWithin(hostWrites, std::chrono::seconds(60), "the host's writes");
    EXPECT_TRUE(hostWrites.get());
    std::vector<uint8_t> sent = farReads.get();
    EXPECT_EQ(sent.size(), size);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, which can hold a
    // megabyte each; the separate size check still tells a short transfer from a corrupted one.
    EXPECT_TRUE(sent == outgoing) << "host to device bytes differ";
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == incoming) << "device to host bytes differ";
}

TEST_F(CApi, RefusedLineSettingsCloseTheDeviceAgain) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    EXPECT_EQ(Api().Open(DeviceOpenName(pair->name()).c_str(), 9600, 9, 0, 0), -1);  // 9 data bits
    // Opening the same device again shows that the refused attempt let go of it: where devices are
    // exclusive, a handle still held would make this return -1.
    int index = OpenPair(*pair);
    EXPECT_EQ(index, 0);
    // The refused open left no slot behind: it is the lowest index that was taken.
}

TEST_F(CApi, OpenOfADeviceAlreadyOpenFailsAndTheFirstKeepsWorking) {
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine does not keep COM ports exclusive";
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int first = OpenPair(*pair);
    ASSERT_EQ(first, 0);
    // The second open must fail without harming the first, which is why both directions are
    // exercised on the first index afterwards.
    EXPECT_EQ(OpenPair(*pair), -1);
    EXPECT_EQ(Api().Write(first, "ok", 2), 1);
    EXPECT_EQ(pair->ReadFarExactly(2, 5000), (std::vector<uint8_t>{'o', 'k'}));
    ASSERT_TRUE(pair->WriteFar("yes", 3));
    EXPECT_EQ(ReadAll(first, 3), (std::vector<uint8_t>{'y', 'e', 's'}));
}

// A device that goes away: a reader waiting on it wakes at once with 0, a write returns 0, and
// the close frees the index as always.
TEST_F(CApi, HangUpWakesTheReaderWith0AndWritesReturn0UntilTheClose) {
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine keeps completing waits after a hang-up";
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    auto read = StartRead(index);
    // The reader must already be blocked when the device goes away; otherwise the time measured
    // below would belong to a read that started on a dead port.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The clock starts before HangUp(), so the measured time includes the hang-up itself and can
    // only overstate the wake-up delay.
    auto hungUp = std::chrono::steady_clock::now();
    pair->HangUp();
    ASSERT_TRUE(Finishes(read, index)) << "the reader was not woken by the hang-up";
    auto wakeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - hungUp)
                      .count();
    RecordProperty("reader_wake_ms", static_cast<int>(wakeMs));
    EXPECT_LT(wakeMs, 1000) << "the reader woke long after the hang-up";
    ReadOutcome outcome = read.get();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_FALSE(outcome.tookBlock);
    // From now on every read and write says "no working port" at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // These calls run on other threads with a time limit because the likely failure is a call
        // that blocks, which a direct call would turn into a hung test.
        auto again = StartRead(index);
        AwaitWithin(again, kCallBound, "SerialRead after the hang-up");
        EXPECT_EQ(again.get().result, 0);
        auto write = std::async(std::launch::async, [&] { return Api().Write(index, "gone", 4); });
        AwaitWithin(write, kCallBound, "SerialWrite after the hang-up");
        EXPECT_EQ(write.get(), 0);
    }
    auto close = std::async(std::launch::async, [&] { return Api().Close(index); });
    AwaitWithin(close, kCallBound, "SerialClose");
    // A hang-up does not free the index by itself: the first close still finds an open port and
    // returns 1, and only the second returns 0.
    EXPECT_EQ(close.get(), 1);
    EXPECT_EQ(Api().Close(index), 0);
    // The index is free again for a working device.
    auto other = DevicePair::Create();
    ASSERT_TRUE(other);
    EXPECT_EQ(OpenPair(*other), index);
}

// Bytes that reach the device before the open returns are delivered without waiting for
// another byte: queued before the open (a device that speaks first), or sent while it runs.
TEST_F(CApi, BytesArrivingBeforeOrDuringTheOpenAreReadWithoutAnotherByte) {
    const int trials = RunningUnderWine() ? 10 : 100;
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o', '\r', '\n'};
    for (bool duringOpen : {false, true}) {
        int undelivered = 0;
        for (int trial = 0; trial < trials; ++trial) {
            auto pair = DevicePair::Create();
            ASSERT_TRUE(pair);
            std::future<bool> farSide;
            if (!duringOpen) {
                ASSERT_TRUE(pair->WriteFar(hello.data(), hello.size()));
                // Let the bytes settle in the device queue before it is opened.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                farSide = std::async(std::launch::async, [&, trial] {
                    std::this_thread::sleep_for(std::chrono::microseconds(trial * 4 % 400));
                    return pair->WriteFar(hello.data(), hello.size());
                });
            }
            int index = OpenPair(*pair);
            ASSERT_GE(index, 0);
            if (farSide.valid()) {
                ASSERT_TRUE(farSide.get());
            }
            std::vector<uint8_t> got;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (got.size() < hello.size() && std::chrono::steady_clock::now() < deadline) {
                auto read = StartRead(index);
                if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
                    Api().Close(index);  // releases the read
                    read.wait();
                    break;
                }
                ReadOutcome outcome = read.get();
                got.insert(got.end(), outcome.bytes.begin(), outcome.bytes.end());
            }
            Api().Close(index);
            if (got != hello) {
                ++undelivered;
                break;  // one is enough: the other trials would each wait their bound too
            }
        }
        EXPECT_EQ(undelivered, 0) << (duringOpen ? "sent during the open" : "queued before it")
                                  << ": of " << trials << " trials";
    }
}

// A read loop on a quiet line waits instead of spinning: over many request-reply round trips,
// with the reply split in pieces so drain passes and reads interleave, no read comes back empty.
TEST_F(CApi, AReadLoopGetsNoEmptyReturnsBetweenReplies) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    int index = OpenPair(*pair);
    ASSERT_GE(index, 0);
    const int roundTrips = RunningUnderWine() ? 20 : 200;
    auto farSide = std::async(std::launch::async, [&] {
        for (int i = 0; i < roundTrips; ++i) {
            // Three bytes are the whole request "AT\r". If fewer arrive the far end stops and
            // returns false, which the check on farSide.get() reports.
            if (pair->ReadFarExactly(3, 10000).size() != 3)
                return false;
            pair->WriteFar("O", 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            pair->WriteFar("K\r\n", 3);
        }
        return true;
    });
    int emptyReturns = 0;
    bool complete = true;
    for (int i = 0; i < roundTrips && complete; ++i) {
        ASSERT_EQ(Api().Write(index, "AT\r", 3), 1);
        size_t got = 0;
        // A reply is the 4 bytes "OK\r\n", sent as 1 and then 3. Collecting all of them before the
        // next request keeps replies from running together, so each block belongs to the current
        // round trip.
        while (got < 4) {
            auto read = StartRead(index);
            if (!Finishes(read, index)) {
                // The flag ends the outer loop too, since another request would only add a second
                // read behind the one that is stuck.
                complete = false;
                break;
            }
            ReadOutcome outcome = read.get();
            ASSERT_EQ(outcome.result, 1);
            // A return of 1 without a block is what a close produces. Here the port stays open, so
            // each one is a wake-up with nothing to deliver.
            if (!outcome.tookBlock)
                ++emptyReturns;
            got += outcome.bytes.size();
        }
    }
    EXPECT_TRUE(complete) << "a read did not return";
    AwaitWithin(farSide, kCallBound, "the far end's replies");
    EXPECT_TRUE(farSide.get());
    RecordProperty("empty_returns", emptyReturns);
    EXPECT_EQ(emptyReturns, 0) << "over " << roundTrips << " round trips";
}

// After a failed open the thread's error tells why: errno on POSIX, GetLastError() on Windows.
TEST_F(CApi, AFailedOpenLeavesTheReasonInTheThreadsError) {
    auto pair = DevicePair::Create();
    auto held = DevicePair::Create();
    ASSERT_TRUE(pair && held);
    // This port stays open through all the cases so that its device is busy for the last one. The
    // other pair stays closed, so its case can fail only on its settings.
    int holder = OpenPair(*held);
    ASSERT_GE(holder, 0);
    struct Case {
        const char* id;
        std::string name;
        int dataBits;
        int expectedErrno;
        unsigned long expectedWin32;
    };
    std::vector<Case> cases = {
        {"MissingDevice", MissingDeviceName(), 8, ENOENT, 2 /* ERROR_FILE_NOT_FOUND */},
        {"RefusedSettings", DeviceOpenName(pair->name()), 9, EINVAL,
         87 /* ERROR_INVALID_PARAMETER */},
    };
    // Wine does not keep COM ports exclusive.
    if (!RunningUnderWine()) {
        cases.push_back(
            {"DeviceInUse", DeviceOpenName(held->name()), 8, EBUSY, 5 /* ERROR_ACCESS_DENIED */});
    }
    for (const Case& c : cases) {
        // The error is cleared before each case; otherwise the code left by the previous one could
        // satisfy the check.
        SetThreadError(0);
        EXPECT_EQ(Api().Open(c.name.c_str(), 9600, c.dataBits, 0, 0), -1) << c.id;
#ifdef _WIN32
        EXPECT_EQ(GetLastError(), c.expectedWin32) << c.id;
#else
        EXPECT_EQ(errno, c.expectedErrno) << c.id << ": " << std::strerror(errno);
#endif
    }
}

#ifndef _WIN32
TEST_F(CApi, Opens1024PortsAndRefusesTheNextWithoutTouchingItsDevice) {
    // The first 1024 pairs fill indexes 0 to 1023 and the last one is left for the open that must
    // be refused.
    std::vector<std::unique_ptr<DevicePair>> pairs = CreateManyDevicePairs(1025);
    ASSERT_EQ(pairs.size(), 1025u);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(OpenPair(*pairs[i]), i);
    EXPECT_EQ(OpenPair(*pairs[1024]), -1);
    // The refused open never opened its device: anyone else can open it now.
    CSerial other;
    // This Open returns 0 on success, not an index. Devices are exclusive here, so it succeeds
    // only if the refused open holds nothing.
    EXPECT_EQ(other.Open(pairs[1024]->name().c_str()), 0);
    other.Close();
    // The last port works like the first.
    EXPECT_EQ(Api().Write(1023, "end", 3), 1);
    EXPECT_EQ(pairs[1023]->ReadFarExactly(3, 5000), (std::vector<uint8_t>{'e', 'n', 'd'}));
    for (int i = 0; i < 1024; ++i)
        EXPECT_EQ(Api().Close(i), 1) << i;
}
#endif

}  // namespace
}  // namespace orvane::test
