// The read hand-off between the listener's drain and the readers, and the close guard that
// keeps readers and closers apart.
#include "registry/read_handoff.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "slot_fixture.h"
#include "support/bounded_call.h"
#include "support/child_process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>

#include "platform/posix/named_object.h"
#include "platform/posix/named_object_layout.h"
#include "registry/slot_names.h"
#endif

namespace orvane::test {
namespace {

using ReadHandoffTest = TableTest;
using PortAccess = TableTest;

constexpr ReadHandoffOptions kCRead{ReadWaitTest::kPeekedLength, true};  // as SerialRead
constexpr ReadHandoffOptions kJavaRead{ReadWaitTest::kNoDataHeld, true};
constexpr auto kBound = std::chrono::seconds(10);

// Runs one read of the slot on its own thread.
std::future<ReadHandoffResult> StartRead(int index, ReadHandoffOptions options,
                                         RecordingConsumer& consumer) {
    // The consumer is captured by reference and must outlive the read. The PortUse is made on the
    // reading thread and lasts until the lambda returns, so a ClosePort of the slot has to wait
    // for this read.
    return std::async(std::launch::async, [index, options, &consumer] {
        PortUse use(index);
        // A refused use gives the same result as a wake-up without data. Tests that need to tell
        // them apart first wait for the consumer's waiting flag, which a refused use never sets.
        if (!use)
            return ReadHandoffResult::kNothingHeld;
        return ReadHandoff(use, options, consumer);
    });
}

// A reader that does not come back in time is released by closing its port, so a fault shows as
// a failure rather than a hung test.
bool Finishes(std::future<ReadHandoffResult>& read, int index) {
    if (read.wait_for(kBound) == std::future_status::ready)
        return true;
    CallWithin(kBound, "ClosePort of a slot whose read did not return",
               [index] { return ClosePort(index); });
    // The read is awaited even on this failing path, since the destructor of a std::async future
    // blocks until its thread is done.
    AwaitWithin(read, kBound, "ReadHandoff after ClosePort of its slot");
    return false;
}

TEST_F(ReadHandoffTest, ReaderArrivingWhileDataIsHeldTakesItWithoutWaiting) {
    ProbePort* port = OpenSlot(0, true);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(pair_->WriteFar("hello", 5));
    // Bytes may arrive over several drain passes, so the test waits for the full length; starting
    // earlier could take just a front part of "hello".
    ASSERT_TRUE(WaitUntil([] { return RxLength(0) == 5; }));

    for (ReadHandoffOptions options : {kCRead, kJavaRead}) {
        // The first round takes all five bytes and leaves the length at 0, so the second round has
        // to send them again for the other options.
        if (RxLength(0) == 0) {
            ASSERT_TRUE(pair_->WriteFar("hello", 5));
            ASSERT_TRUE(WaitUntil([] { return RxLength(0) == 5; }));
        }
        PortUse use(0);
        ASSERT_TRUE(use);
        RecordingConsumer consumer;
        EXPECT_EQ(ReadHandoff(use, options, consumer), ReadHandoffResult::kTaken);
        EXPECT_FALSE(consumer.waiting.load());
        EXPECT_EQ(consumer.Taken(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_TRUE(consumer.terminatorSeen);
        EXPECT_EQ(RxBuffer(0), nullptr);
        EXPECT_EQ(RxCapacity(0), 0);
    }
}

TEST_F(ReadHandoffTest, WaitingReaderIsWokenByTheDrainAndTakesTheBytes) {
    ProbePort* port = OpenSlot(2, true);
    ASSERT_NE(port, nullptr);
    RecordingConsumer consumer;
    auto read = StartRead(2, kJavaRead, consumer);
    // The bytes are sent after the wait hook has run, so the read cannot have found them on
    // arrival and must be woken for them.
    ASSERT_TRUE(WaitUntil([&] { return consumer.waiting.load(); }));
    ASSERT_TRUE(pair_->WriteFar("abc", 3));
    ASSERT_TRUE(Finishes(read, 2));
    EXPECT_EQ(read.get(), ReadHandoffResult::kTaken);
    // The recorder starts with a value that is no wait result, so this also shows that the result
    // hook ran.
    EXPECT_EQ(consumer.waitResult.load(), WAIT_OBJECT_0);
    EXPECT_EQ(consumer.Taken(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST_F(ReadHandoffTest, OneWakeUpReleasesTwoReadersAndOneTakesEverything) {
    ProbePort* port = OpenSlot(3, true);
    ASSERT_NE(port, nullptr);
    RecordingConsumer first, second;
    auto readFirst = StartRead(3, kCRead, first);
    // The readers start one after the other so that the second finds the event already made by the
    // first, which its alreadyExists flag confirms below.
    ASSERT_TRUE(WaitUntil([&] { return first.waiting.load(); }));
    auto readSecond = StartRead(3, kCRead, second);
    ASSERT_TRUE(WaitUntil([&] { return second.waiting.load(); }));
    EXPECT_TRUE(second.alreadyExists.load());

    ASSERT_TRUE(pair_->WriteFar("xyz", 3));
    ASSERT_TRUE(Finishes(readFirst, 3));
    ASSERT_TRUE(Finishes(readSecond, 3));
    ReadHandoffResult a = readFirst.get(), b = readSecond.get();
    // Either reader may win the race for the bytes, so the test asks for different results and
    // then works out which consumer was the winner.
    ASSERT_NE(a, b);
    RecordingConsumer& winner = a == ReadHandoffResult::kTaken ? first : second;
    RecordingConsumer& loser = a == ReadHandoffResult::kTaken ? second : first;
    EXPECT_EQ(winner.Taken(), (std::vector<uint8_t>{'x', 'y', 'z'}));
    EXPECT_TRUE(loser.nothingHeld.load());
    EXPECT_TRUE(loser.Taken().empty());
}

TEST_F(ReadHandoffTest, RefusedTakeLeavesTheBytesHeldForTheNextRead) {
    ProbePort* port = OpenSlot(8, true);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(pair_->WriteFar("keep", 4));
    ASSERT_TRUE(WaitUntil([] { return RxLength(8) == 4; }));
    {
        PortUse use(8);
        // A limit of 0 makes Take return 0, which the hand-off reports as kTakeFailed. The inner
        // scope ends this use before the next read begins.
        RecordingConsumer refusing(0);
        EXPECT_EQ(ReadHandoff(use, kCRead, refusing), ReadHandoffResult::kTakeFailed);
        EXPECT_EQ(RxLength(8), 4);
    }
    PortUse use(8);
    RecordingConsumer consumer;
    EXPECT_EQ(ReadHandoff(use, kCRead, consumer), ReadHandoffResult::kTaken);
    EXPECT_EQ(consumer.Taken(), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// A drain pass that finds nothing leaves an empty buffer behind; it must not turn a read loop
// into a spin. Both reads wait on it, and a take that finds nothing frees it.
TEST_F(ReadHandoffTest, EveryReadWaitsOnAnEmptyBufferAndTheTakeFreesIt) {
    // An idle port has no open device and so no drain of its own, which leaves the slot's buffer
    // entirely to this test.
    ASSERT_NE(RegisterIdle(9), nullptr);
    for (ReadHandoffOptions options : {kCRead, kJavaRead}) {
        // The zeroed block is planted with the length still 0: a buffer that exists but holds
        // nothing. It is planted again in each round because the take frees it.
        rxBuffers[9].store(static_cast<unsigned char*>(std::calloc(1025, 1)));
        rxCapacities[9].store(1024);
        RecordingConsumer consumer;
        auto read = StartRead(9, options, consumer);
        ASSERT_TRUE(WaitUntil([&] { return consumer.waiting.load(); }))
            << "the read returned at once on an empty buffer";
        SignalReadEvent(9);  // a wake-up with nothing held
        ASSERT_TRUE(Finishes(read, 9));
        EXPECT_EQ(read.get(), ReadHandoffResult::kNothingHeld);
        EXPECT_EQ(RxBuffer(9), nullptr);
        EXPECT_EQ(RxCapacity(9), 0);
    }
}

// With memory short the sink takes a front part; the rest stays held in order and the next
// reads get it, so nothing is lost and nothing is stuck.
TEST_F(ReadHandoffTest, ATakeOfAFrontPartKeepsTheRestInOrderForTheNextRead) {
    ProbePort* port = OpenSlot(10, true);
    ASSERT_NE(port, nullptr);
    // The pattern repeats after 26 bytes and 300 is not a multiple of that, so a part that was
    // lost or swapped would show in the final comparison.
    const std::vector<uint8_t> sent = Pattern(1000, 4);
    ASSERT_TRUE(pair_->WriteFar(sent.data(), sent.size()));
    ASSERT_TRUE(WaitUntil([] { return RxLength(10) == 1000; }));
    std::vector<uint8_t> received;
    // With 300 bytes a read, the parts are 300, 300, 300 and 100, leaving 700, 400, 100 and then
    // nothing. The bound of ten reads keeps a fault from looping forever.
    for (int read = 0; read < 10 && received.size() < sent.size(); ++read) {
        PortUse use(10);
        RecordingConsumer consumer(300);
        ASSERT_EQ(ReadHandoff(use, kCRead, consumer), ReadHandoffResult::kTaken);
        std::vector<uint8_t> part = consumer.Taken();
        EXPECT_LE(part.size(), 300u);
        received.insert(received.end(), part.begin(), part.end());
        // After the last part the buffer is null, so the terminator may be looked at only while
        // bytes remain.
        if (received.size() < sent.size()) {
            EXPECT_EQ(RxLength(10), static_cast<int32_t>(sent.size() - received.size()));
            EXPECT_EQ(RxBuffer(10)[RxLength(10)], 0);  // still terminated
        }
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(RxBuffer(10), nullptr);
}

ORVANE_CHILD_ROLE(signal_read_event) {
    std::string name = "serial_port_read_event_" + args.at(0);
    // OpenEventA fails when no event of that name exists, so exit code 2 means that no reader had
    // created it, and 3 that signalling failed.
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (event == nullptr)
        return 2;
    BOOL set = SetEvent(event);
    CloseHandle(event);
    return set ? 0 : 3;
}

TEST_F(ReadHandoffTest, WakeUpFromAnotherProcessOnTheSameIndexTakesNothing) {
    ProbePort* port = OpenSlot(12, true);
    ASSERT_NE(port, nullptr);
    RecordingConsumer consumer;
    auto read = StartRead(12, kJavaRead, consumer);
    // The child can open the event only once the reader has created it, so the child starts after
    // the wait hook has run.
    ASSERT_TRUE(WaitUntil([&] { return consumer.waiting.load(); }));

    auto child = StartChild("signal_read_event", {"12"});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(20000), 0);
    ASSERT_TRUE(Finishes(read, 12));
    // The foreign signal does end the wait, as the wait result shows, but the read then finds no
    // bytes and returns instead of waiting again.
    EXPECT_EQ(read.get(), ReadHandoffResult::kNothingHeld);
    EXPECT_EQ(consumer.waitResult.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(consumer.nothingHeld.load());
}

// A device that goes away under its port: the bytes already held are handed over first, and
// then every read reports the failure at once instead of waiting.
TEST_F(ReadHandoffTest, AFailedDeviceHandsOverHeldBytesFirstThenReportsTheFailure) {
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine keeps completing waits after a hang-up";
    for (ReadHandoffOptions options : {kCRead, kJavaRead}) {
        ProbePort* port = OpenSlot(13, true);
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(pair_->WriteFar("tail", 4));
        ASSERT_TRUE(WaitUntil([] { return RxLength(13) == 4; }));
        pair_->HangUp();
        ASSERT_TRUE(WaitUntil([] { return IsSlotFailed(13); })) << "the failure was not seen";
        {
            PortUse use(13);
            ASSERT_TRUE(use);
            RecordingConsumer consumer;
            EXPECT_EQ(ReadHandoff(use, options, consumer), ReadHandoffResult::kTaken);
            EXPECT_EQ(consumer.Taken(), (std::vector<uint8_t>{'t', 'a', 'i', 'l'}));
        }
        for (int again = 0; again < 2; ++again) {
            RecordingConsumer consumer;
            auto read = StartRead(13, options, consumer);
            ASSERT_TRUE(Finishes(read, 13));
            EXPECT_EQ(read.get(), ReadHandoffResult::kPortFailed);
            EXPECT_FALSE(consumer.waiting.load());
        }
        EXPECT_TRUE(ClosePort(13));
        EXPECT_FALSE(IsSlotFailed(13));
    }
}

#ifndef _WIN32
// The user's table of names full (other programs of the user hold every entry): the read event
// cannot be made, and a read must still wait for the bytes rather than return at once empty,
// which made a read loop spin.
TEST_F(ReadHandoffTest, ReadWhoseEventCannotBeMadeStillWaitsForTheBytes) {
    ProbePort* port = OpenSlot(14, true);
    ASSERT_NE(port, nullptr);
    std::vector<HANDLE> filling;
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "full_table_" + std::to_string(i);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        if (event == nullptr)
            break;
        filling.push_back(event);
    }
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << "not full";
    for (ReadHandoffOptions options : {kCRead, kJavaRead}) {
        RecordingConsumer consumer;
        auto read = StartRead(14, options, consumer);
        ASSERT_TRUE(WaitUntil([&] { return consumer.createFailed.load(); }));
        ASSERT_TRUE(pair_->WriteFar("late", 4));
        ASSERT_TRUE(Finishes(read, 14));
        EXPECT_EQ(read.get(), ReadHandoffResult::kTaken) << "the read returned without waiting";
        EXPECT_EQ(consumer.Taken(), (std::vector<uint8_t>{'l', 'a', 't', 'e'}));
    }
    // A close still ends such a wait.
    RecordingConsumer consumer;
    auto read = StartRead(14, kCRead, consumer);
    ASSERT_TRUE(WaitUntil([&] { return consumer.createFailed.load(); }));
    CallWithin(kBound, "ClosePort of a slot with an eventless read", [] { return ClosePort(14); });
    AwaitWithin(read, kBound, "the eventless read after its slot's close");
    EXPECT_EQ(read.get(), ReadHandoffResult::kNothingHeld);
    for (HANDLE event : filling)
        CloseHandle(event);
}

// Writes over the pthread mutex of the index's slot mutex in the user's table file, as another
// program of the user could, with a kind no C library takes: every wait on it fails from then on.
bool BreakSlotMutex(int index) {
    using namespace orvane::posix::named;
    const std::string path = orvane::posix::NamedObjectDirectory() + "/" + kTableName;
    const std::string name = SlotMutexName(index).text;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = false;
    for (std::uint32_t i = 0; i < kCapacity && !written; ++i) {
        Entry entry{};
        const off_t at = static_cast<off_t>(kEntriesOffset + i * sizeof(Entry));
        if (pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry))
            break;
        if (entry.nameLength != name.size() ||
            name.compare(0, name.size(), entry.name, name.size()))
            continue;
        const std::uint32_t kind = 0x12345;
        const off_t kindAt = at + static_cast<off_t>(offsetof(Entry, payload)) +
                             static_cast<off_t>(offsetof(pthread_mutex_t, __data.__kind));
        written = pwrite(fd, &kind, sizeof kind, kindAt) == static_cast<ssize_t>(sizeof kind);
    }
    close(fd);
    return written;
}

// Another program broke the slot mutex: no drain can hand bytes over any more, so a waiting read
// returns as on a failed port when they come (it waited for ever), and so does the next.
TEST_F(ReadHandoffTest, ReadOfASlotWhoseMutexWasBrokenReturnsAsAFailedPort) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the rewrite is of glibc's mutex";
#endif
    for (ReadHandoffOptions options : {kCRead, kJavaRead}) {
        ProbePort* port = OpenSlot(15, true);
        ASSERT_NE(port, nullptr);
        RecordingConsumer consumer;
        auto read = StartRead(15, options, consumer);
        ASSERT_TRUE(WaitUntil([&] { return consumer.waiting.load(); }));
        ASSERT_TRUE(BreakSlotMutex(15));
        ASSERT_TRUE(pair_->WriteFar("lost", 4));
        ASSERT_TRUE(Finishes(read, 15)) << "the read waited on after its slot mutex broke";
        EXPECT_EQ(read.get(), ReadHandoffResult::kPortFailed);
        RecordingConsumer again;
        auto next = StartRead(15, options, again);
        ASSERT_TRUE(Finishes(next, 15));
        EXPECT_EQ(next.get(), ReadHandoffResult::kPortFailed);
        CallWithin(kBound, "ClosePort of a slot whose mutex broke", [] { return ClosePort(15); });
    }
}
#endif

TEST_F(PortAccess, UseIsRefusedForOutOfRangeAndFreeSlots) {
    // Index 4 is in range but has no port registered, so it covers the free slot next to the two
    // out-of-range cases.
    for (int index : {-1, MAX_PORTS, 4}) {
        PortUse use(index);
        EXPECT_FALSE(use) << index;
        EXPECT_FALSE(ClosePort(index)) << index;
    }
}

TEST_F(PortAccess, CloseWaitsForUsesToEndAndRefusesNewOnes) {
    CSerialWnd* port = RegisterIdle(4);
    ASSERT_NE(port, nullptr);
    // Held through a pointer so that the test can end the use at a chosen moment, while the close
    // is waiting for it.
    auto use = std::make_unique<PortUse>(4);
    ASSERT_TRUE(*use);
    EXPECT_EQ(use->port(), port);

    // ClosePort blocks while the use exists, so it runs on another thread; called here, it would
    // wait for a use that this same thread has yet to end.
    auto closing = std::async(std::launch::async, [] { return ClosePort(4); });
    // Without this wait the checks below could run before the close has begun, and a new use would
    // then be granted.
    ASSERT_TRUE(WaitUntil([] { return IsSlotClosing(4); }));
    EXPECT_FALSE(PortUse(4));          // no new use during the close
    EXPECT_FALSE(ClosePort(4));        // a second closer loses
    EXPECT_EQ(ports[4].load(), port);  // the slot is not released under the use
    use.reset();
    AwaitWithin(closing, kBound, "ClosePort");
    EXPECT_TRUE(closing.get());
    EXPECT_EQ(ports[4].load(), nullptr);
    EXPECT_FALSE(PortUse(4));
}

TEST_F(PortAccess, CloseReleasesAWaitingReaderWhichTakesNothing) {
    ProbePort* port = OpenSlot(5, true);
    ASSERT_NE(port, nullptr);
    for (ReadHandoffOptions options : {kCRead, kJavaRead}) {
        // The first round closes the slot, so the second opens a new device pair and port at the
        // same index.
        if (ports[5].load() == nullptr) {
            ASSERT_NE(port = OpenSlot(5, true), nullptr);
        }
        RecordingConsumer consumer;
        auto read = StartRead(5, options, consumer);
        ASSERT_TRUE(WaitUntil([&] { return consumer.waiting.load(); }));
        auto closing = std::async(std::launch::async, [] { return ClosePort(5); });
        // The read is awaited before the close because the close can finish only after the reader
        // has given up its use of the slot.
        AwaitWithin(read, kBound, "ReadHandoff");
        EXPECT_EQ(read.get(), ReadHandoffResult::kNothingHeld);
        AwaitWithin(closing, kBound, "ClosePort");
        EXPECT_TRUE(closing.get());
        EXPECT_EQ(ports[5].load(), nullptr);
    }
}

}  // namespace
}  // namespace orvane::test
