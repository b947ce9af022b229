// A reader that waits in SerialRead watches the device and the read event together, sleeping in
// the device's ring, and drains what comes itself. Each case below first sees the reader asleep
// in the ring, then does what could break the hand-off: bytes in many sizes, a break inside the
// input (the listener must still write its message), a second reader of the index, a reader of
// the same index in another process, the close, the unload and the hang-up of the port, a ring
// the kernel refuses. Linked with the library, so the test reaches the system-call table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane_serial.h"
#include "platform/posix/ready_ring.h"
#include "platform/posix/syscalls.h"
#include "registry/port_access.h"
#include "registry/port_table.h"
#include "registry/slot_names.h"
#include "support/child_process.h"
#include "support/device_pair.h"
#include "support/serial_line_shim.h"
#include "support/stdout_capture.h"
#include "support/system_call_faults.h"
#include "support/wait_until.h"

namespace orvane::test {
namespace {

namespace posix = orvane::posix;

constexpr int kBoundMs = 10000;

// Threads asleep in the ring's submit-and-wait: the test knows its reader waits there.
std::atomic<int> g_inRing{0};

int CountingEnter(int ring, unsigned toSubmit, unsigned minComplete, unsigned flags) {
    if (minComplete == 0)
        return posix::RealSystemCalls().io_uring_enter(ring, toSubmit, minComplete, flags);
    g_inRing.fetch_add(1);
    const int n = posix::RealSystemCalls().io_uring_enter(ring, toSubmit, minComplete, flags);
    g_inRing.fetch_sub(1);
    return n;
}

// One SerialRead on its own thread: its result and the bytes of its block.
struct ReadOutcome {
    int result = -1;
    bool tookBlock = false;
    std::vector<uint8_t> bytes;
};

std::future<ReadOutcome> StartRead(int index) {
    return std::async(std::launch::async, [index] {
        ReadOutcome outcome;
        unsigned char* data = nullptr;
        int size = 0;
        outcome.result = SerialRead(index, &data, &size);
        if (data != nullptr) {
            outcome.tookBlock = true;
            outcome.bytes.assign(data, data + size);
            OrvaneSerialFree(data);
        }
        return outcome;
    });
}

// True when the read returned within the bound. Else the ports are closed, which releases it,
// so that the failing case ends by name rather than in the future's wait for the read.
bool Returns(std::future<ReadOutcome>& read) {
    if (read.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready)
        return true;
    for (int i = 0; i < 4; ++i)
        SerialClose(i);
    return false;
}

class ReaderWait : public ::testing::Test {
  protected:
    void SetUp() override {
        posix::ForgetReadyRingProbe();
        ringOffered = posix::ReadyRing::Create() != nullptr;
        calls.Replace(&posix::SystemCalls::io_uring_enter, CountingEnter);
        pair = DevicePair::Create();
        ASSERT_TRUE(pair);
    }
    void TearDown() override {
        for (int i = 0; i < 4; ++i)
            SerialClose(i);
        posix::ForgetReadyRingProbe();
    }
    int Open(DevicePair& device) { return SerialOpen(device.name().c_str(), 115200, 8, 0, 0); }
    // One reply read in the ring first: that reader knocks a polling listener out of its poll,
    // so what follows starts with the listener asleep on its event.
    void WarmUp(int index) {
        auto warm = StartRead(index);
        ASSERT_TRUE(InRing());
        ASSERT_TRUE(pair->WriteFar("w", 1));
        ASSERT_TRUE(Returns(warm));
    }
    // True once count threads sleep in a ring. Else the ports are closed, which releases the
    // reads under way, so that a failing case ends by name instead of waiting on its reads.
    static bool InRing(int count = 1) {
        if (WaitUntil([count] { return g_inRing.load() >= count; }, kBoundMs))
            return true;
        for (int i = 0; i < 4; ++i)
            SerialClose(i);
        return false;
    }
    // Reads until count bytes came (bounded), each read started after the reader is in its
    // ring when ringed is true.
    std::vector<uint8_t> ReadAll(int index, size_t count) {
        std::vector<uint8_t> all;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto read = StartRead(index);
            if (!Returns(read)) {
                ADD_FAILURE() << "a read did not return";
                SerialClose(index);
                read.wait();
                break;
            }
            ReadOutcome outcome = read.get();
            EXPECT_EQ(outcome.result, 1);
            all.insert(all.end(), outcome.bytes.begin(), outcome.bytes.end());
        }
        return all;
    }

    SystemCallFaults calls;  // made first, ended last: outlives the ports' threads
    std::unique_ptr<DevicePair> pair;
    bool ringOffered = false;
};

// The cases that need the reader in its ring: not in a build whose readers always wait the old
// way, nor on a kernel without futex waits in io_uring (where the fallback case still runs).
#ifdef ORVANE_NO_READER_WAIT
#define REQUIRE_RING() GTEST_SKIP() << "readers wait the old way in this build"
#else
#define REQUIRE_RING()                                                      \
    do {                                                                    \
        if (!ringOffered)                                                   \
            GTEST_SKIP() << "this kernel offers no futex wait in io_uring"; \
    } while (false)
#endif

std::vector<uint8_t> Sequence(size_t size, unsigned seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return bytes;
}

TEST_F(ReaderWait, ARingedReaderGetsEveryByteOnceAndInOrder) {
    REQUIRE_RING();
    unsigned seed = 0;
    for (size_t size : {size_t{1}, size_t{64}, size_t{1000}, size_t{5000}}) {
        auto device = DevicePair::Create();  // a port of its own: no stream just before it
        ASSERT_TRUE(device);
        const int index = Open(*device);
        ASSERT_GE(index, 0);
        for (int reply = 0; reply < 3; ++reply) {
            const std::vector<uint8_t> sent = Sequence(size, ++seed);
            auto first = StartRead(index);
            ASSERT_TRUE(InRing()) << "the reader never slept in its ring (size " << size << ")";
            ASSERT_TRUE(device->WriteFar(sent.data(), sent.size()));
            ASSERT_TRUE(Returns(first));
            ReadOutcome outcome = first.get();
            EXPECT_EQ(outcome.result, 1);
            std::vector<uint8_t> got = outcome.bytes;
            std::vector<uint8_t> rest = ReadAll(index, sent.size() - got.size());
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, sent) << "size " << size;
            if (size >= 1024)
                break;  // a stream: the next reads are the listener's for a while (next case)
        }
        SerialClose(index);
    }
}

// A reader that drained a stream leaves the input to the listener for a while (the two drain and
// copy in step), and every byte still comes once and in order; once the line is quiet, a reply
// wakes the reader in its ring again.
TEST_F(ReaderWait, AfterAStreamTheListenerDrainsThenRepliesWakeTheReaderAgain) {
    REQUIRE_RING();
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    const std::vector<uint8_t> stream = Sequence(20000, 9);
    auto first = StartRead(index);
    ASSERT_TRUE(InRing());
    ASSERT_TRUE(pair->WriteFar(stream.data(), stream.size()));
    ASSERT_TRUE(Returns(first));
    std::vector<uint8_t> got = first.get().bytes;
    std::vector<uint8_t> rest = ReadAll(index, stream.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, stream);
    bool ringed = false;
    for (int attempt = 0; attempt < 200 && !ringed; ++attempt) {
        auto read = StartRead(index);
        ringed = WaitUntil([] { return g_inRing.load() > 0; }, 50);
        ASSERT_TRUE(pair->WriteFar("z", 1));
        ASSERT_TRUE(Returns(read));
        std::vector<uint8_t> reply = read.get().bytes;
        if (reply.empty())
            reply = ReadAll(index, 1);
        ASSERT_EQ(reply, std::vector<uint8_t>{'z'}) << "attempt " << attempt;
    }
    EXPECT_TRUE(ringed) << "no reader slept in its ring again after the stream";
}

// The reply wakes the reader only: the listener and the I/O thread sleep on through it.
TEST_F(ReaderWait, AReplyWakesNoOtherThreadOfTheLibrary) {
    REQUIRE_RING();
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    ASSERT_NO_FATAL_FAILURE(WarmUp(index));
    // Counted over all the rounds: a listener woken for a reply polls again on its next wait,
    // whenever that comes.
    const long polls = calls.Calls(SystemCallId::poll);
    const long epollWaits = calls.Calls(SystemCallId::epoll_wait);
    for (int round = 0; round < 20; ++round) {
        auto read = StartRead(index);
        ASSERT_TRUE(InRing());
        ASSERT_TRUE(pair->WriteFar("r", 1));
        ASSERT_TRUE(Returns(read));
        ReadOutcome outcome = read.get();
        ASSERT_EQ(outcome.bytes, std::vector<uint8_t>{'r'}) << "round " << round;
    }
    EXPECT_EQ(calls.Calls(SystemCallId::poll), polls) << "the listener woke";
    EXPECT_EQ(calls.Calls(SystemCallId::epoll_wait), epollWaits) << "the I/O thread woke";
}

// The listener gets the input back at once when the reader leaves: bytes that come while no
// reader waits are drained into the slot by the listener, as before, with no reader to pull them.
TEST_F(ReaderWait, WhenTheReaderLeavesTheListenerDrainsAgain) {
    REQUIRE_RING();
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    for (int round = 0; round < 3; ++round) {
        auto read = StartRead(index);
        ASSERT_TRUE(InRing());
        ASSERT_TRUE(pair->WriteFar("q", 1));
        ASSERT_TRUE(Returns(read));
        ASSERT_EQ(read.get().bytes, std::vector<uint8_t>{'q'});
        ASSERT_TRUE(pair->WriteFar("held", 4));
        EXPECT_TRUE(WaitUntil([index] { return RxLength(index) == 4; }, kBoundMs))
            << "round " << round << ": nobody drained the bytes that came after the reader left";
        EXPECT_EQ(ReadAll(index, 4), (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
    }
}

// The next device read that brings input hands over the kernel's mark of a break before it.
std::atomic<bool> g_breakArmed{false};

ssize_t ReadWithBreak(int fd, void* buffer, size_t size) {
    const ssize_t n = posix::RealSystemCalls().read(fd, buffer, size);
    if (n > 0 && static_cast<size_t>(n) + 3 <= size && g_breakArmed.exchange(false)) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        std::memmove(bytes + 3, bytes, static_cast<size_t>(n));
        bytes[0] = 0xFF;
        bytes[1] = 0x00;
        bytes[2] = 0x00;
        return n + 3;
    }
    return n;
}

std::string StandardOutputSoFar() {
    std::fflush(stdout);
    std::string text;
    const int fd = open("/proc/self/fd/1", O_RDONLY);
    if (fd < 0)
        return text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

TEST_F(ReaderWait, ABreakInTheReadersInputStillReachesTheListenersMessage) {
    REQUIRE_RING();
    calls.Replace(&posix::SystemCalls::stat, StatAsSerialPort);
    const int index = Open(*pair);
    calls.Restore(&posix::SystemCalls::stat);
    ASSERT_GE(index, 0);
    calls.Replace(&posix::SystemCalls::read, ReadWithBreak);
    StdoutCapture capture;
    auto read = StartRead(index);
    ASSERT_TRUE(InRing());
    g_breakArmed = true;
    ASSERT_TRUE(pair->WriteFar("ab", 2));
    ASSERT_TRUE(Returns(read));
    std::vector<uint8_t> got = read.get().bytes;
    std::vector<uint8_t> rest = ReadAll(index, 2 - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    const bool said = WaitUntil(
        [] { return StandardOutputSoFar().find("Break detected on input.") != std::string::npos; },
        kBoundMs);
    const std::string text = capture.Stop();
    calls.Restore(&posix::SystemCalls::read);
    EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_TRUE(said) << text;
    EXPECT_EQ(g_breakArmed.load(), false);
}

// Two readers of one index: one sleeps in the ring, the other on the event; every byte goes to
// exactly one of them, each block a run of the sent bytes in order.
TEST_F(ReaderWait, TwoReadersOfOneIndexShareTheBytesOnceEach) {
    REQUIRE_RING();
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    std::vector<uint8_t> sent(3000);
    uint32_t x = 2463534242u;
    for (auto& byte : sent) {  // no short period: a block fits where it came from only
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    std::atomic<size_t> total{0};
    std::atomic<bool> done{false};
    std::vector<std::vector<uint8_t>> blocks[2];
    auto reader = [&](int which) {
        while (!done.load()) {
            unsigned char* data = nullptr;
            int size = 0;
            if (SerialRead(index, &data, &size) != 1)
                return;
            if (data != nullptr) {
                blocks[which].emplace_back(data, data + size);
                total.fetch_add(static_cast<size_t>(size));
                OrvaneSerialFree(data);
            }
        }
    };
    std::thread a(reader, 0);
    std::thread b(reader, 1);
    ASSERT_TRUE(InRing());
    for (size_t at = 0; at < sent.size(); at += 100)
        ASSERT_TRUE(pair->WriteFar(sent.data() + at, std::min<size_t>(100, sent.size() - at)));
    const bool all = WaitUntil([&] { return total.load() >= sent.size(); }, kBoundMs);
    done = true;
    SerialClose(index);  // releases whichever still waits
    a.join();
    b.join();
    EXPECT_TRUE(all) << total.load();
    // The sent bytes are the two readers' blocks interleaved, each reader's in its order:
    // every byte exactly once, in order. reach[i][j]: the first i blocks of one reader and the
    // first j of the other make up the front of what was sent.
    const auto& one = blocks[0];
    const auto& other = blocks[1];
    auto fits = [&](size_t at, const std::vector<uint8_t>& block) {
        return at + block.size() <= sent.size() &&
               std::equal(block.begin(), block.end(), sent.begin() + static_cast<long>(at));
    };
    std::vector<std::vector<char>> reach(one.size() + 1, std::vector<char>(other.size() + 1, 0));
    std::vector<std::vector<size_t>> length(one.size() + 1,
                                            std::vector<size_t>(other.size() + 1, 0));
    reach[0][0] = 1;
    for (size_t i = 0; i <= one.size(); ++i) {
        for (size_t j = 0; j <= other.size(); ++j) {
            if (i > 0)
                length[i][j] = length[i - 1][j] + one[i - 1].size();
            else if (j > 0)
                length[i][j] = length[i][j - 1] + other[j - 1].size();
            if (reach[i][j])
                continue;
            reach[i][j] = static_cast<char>(
                (i > 0 && reach[i - 1][j] && fits(length[i - 1][j], one[i - 1])) ||
                (j > 0 && reach[i][j - 1] && fits(length[i][j - 1], other[j - 1])));
        }
    }
    EXPECT_TRUE(reach[one.size()][other.size()] && length[one.size()][other.size()] == sent.size())
        << "the blocks are not the sent bytes, each once and in order";
}

// A reader of index 0 in another process: the read event is shared by name, so this process's
// drain of its own index 0 wakes the child's ringed reader, which takes nothing (its own port
// got nothing), as it did when readers slept on the event alone.
ORVANE_CHILD_ROLE(RingedReaderOfIndexZero) {
    SystemCallFaults faults;
    faults.Replace(&posix::SystemCalls::io_uring_enter, CountingEnter);
    auto device = DevicePair::Create();
    if (!device || SerialOpen(device->name().c_str(), 115200, 8, 0, 0) != 0)
        return 2;
    auto read = StartRead(0);
    if (!WaitUntil([] { return g_inRing.load() > 0; }, kBoundMs))
        return 3;
    ChildWriteLine("waiting");
    if (!Returns(read))
        return 4;
    ReadOutcome outcome = read.get();
    ChildWriteLine(std::string("returned ") + std::to_string(outcome.result) + " " +
                   std::to_string(outcome.bytes.size()));
    SerialClose(0);
    return 0;
}

TEST_F(ReaderWait, ADrainOfTheSameIndexInAnotherProcessWakesARingedReader) {
    REQUIRE_RING();
    auto child = StartChild("RingedReaderOfIndexZero");
    ASSERT_TRUE(child);
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, kBoundMs));
    ASSERT_EQ(line, "waiting");
    const int index = Open(*pair);
    ASSERT_EQ(index, 0);
    ASSERT_TRUE(pair->WriteFar("xyz", 3));
    EXPECT_EQ(ReadAll(index, 3), (std::vector<uint8_t>{'x', 'y', 'z'}));
    ASSERT_TRUE(child->ReadLine(line, kBoundMs)) << "the child's reader was not woken";
    EXPECT_EQ(line, "returned 1 0");
    EXPECT_EQ(child->Wait(kBoundMs), 0);
}

// What ends the port while its reader sleeps in the ring releases the reader as before: the
// close and the unload with nothing taken, the hang-up after the held bytes with 0.
enum class Ending { kClose, kUnload, kHangUp };

TEST_F(ReaderWait, CloseUnloadAndHangUpReleaseARingedReader) {
    REQUIRE_RING();
    for (Ending ending : {Ending::kClose, Ending::kUnload, Ending::kHangUp}) {
        SCOPED_TRACE(static_cast<int>(ending));
        auto device = DevicePair::Create();
        ASSERT_TRUE(device);
        const int index = Open(*device);
        ASSERT_GE(index, 0);
        auto read = StartRead(index);
        ASSERT_TRUE(InRing());
        switch (ending) {
            case Ending::kClose:
                EXPECT_EQ(SerialClose(index), 1);
                break;
            case Ending::kUnload:
                ReleaseAllPorts();
                break;
            case Ending::kHangUp:
                device->HangUp();
                break;
        }
        ASSERT_TRUE(Returns(read)) << "the ringed reader was not released";
        ReadOutcome outcome = read.get();
        EXPECT_FALSE(outcome.tookBlock);
        if (ending == Ending::kHangUp) {
            // Released with the failure at once, or with nothing first and the failure next.
            if (outcome.result == 1) {
                auto next = StartRead(index);
                ASSERT_TRUE(Returns(next));
                outcome = next.get();
            }
            EXPECT_EQ(outcome.result, 0);
            SerialClose(index);
        } else {
            EXPECT_EQ(outcome.result, 1);
        }
        EXPECT_TRUE(WaitUntil([] { return g_inRing.load() == 0; }, kBoundMs));
        if (ending != Ending::kHangUp) {
            // The device is free again at once: the ring let go of it (and of its lock).
            const int again = Open(*device);
            EXPECT_GE(again, 0);
            SerialClose(again);
        }
    }
}

// A kernel without the ring, or one that refuses it (a sysctl, a seccomp profile): readers
// wait on the event alone, and every byte still comes.
TEST_F(ReaderWait, ARefusedRingFallsBackToTheEventWait) {
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        posix::ForgetReadyRingProbe();
        const long entersBefore = calls.Calls(SystemCallId::io_uring_enter);
        const long setupsBefore = calls.Calls(SystemCallId::io_uring_setup);
        calls.Target(SystemCallId::io_uring_setup, error);
        calls.FailNth(1, SystemCallFaults::Repeat::kFromThenOn);
        const int index = Open(*pair);
        ASSERT_GE(index, 0);
        for (int round = 0; round < 3; ++round) {
            auto read = StartRead(index);
            EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            ASSERT_TRUE(pair->WriteFar("ok", 2));
            ASSERT_TRUE(Returns(read));
            std::vector<uint8_t> got = read.get().bytes;
            std::vector<uint8_t> rest = ReadAll(index, 2 - got.size());
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, (std::vector<uint8_t>{'o', 'k'}));
        }
        EXPECT_EQ(calls.Calls(SystemCallId::io_uring_enter), entersBefore);
#ifndef ORVANE_NO_READER_WAIT
        EXPECT_EQ(calls.Calls(SystemCallId::io_uring_setup), setupsBefore + 1)
            << "asked again after a refusal";
#else
        EXPECT_EQ(calls.Calls(SystemCallId::io_uring_setup), setupsBefore);
#endif
        SerialClose(index);
        calls.ClearPlan();
        calls.Target(SystemCallId::io_uring_setup, 0);
    }
}

// The submits of the reader's wait, told apart by what they wait for: the one that arms the
// wait and carries the claim of the input waits for two completions (the claim's and the
// wake's), the one that gives input back waits for none. A hook runs once, on the reader's
// thread, just before the submit it is set for goes to the kernel.
std::mutex g_hookMu;
std::function<void()> g_beforeClaim;
std::function<void()> g_beforeGiveBack;

int HookedEnter(int ring, unsigned toSubmit, unsigned minComplete, unsigned flags) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMu);
        if (toSubmit > 0 && minComplete == 0)
            hook = std::exchange(g_beforeGiveBack, nullptr);
        else if (toSubmit > 0 && minComplete == 2)
            hook = std::exchange(g_beforeClaim, nullptr);
    }
    if (hook)
        hook();
    return CountingEnter(ring, toSubmit, minComplete, flags);
}

void SetHook(std::function<void()>& slot, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMu);
    slot = std::move(hook);
}

bool HookRan(std::function<void()>& slot) {
    std::lock_guard<std::mutex> lock(g_hookMu);
    return !slot;
}

// Bytes and a break that come while the reader is giving input back (its read done, the
// give-back not landed yet) are the listener's: drained into the slot with no reader to pull
// them, and the break's message written.
TEST_F(ReaderWait, BytesAndABreakDuringTheGiveBackReachTheListener) {
    REQUIRE_RING();
    calls.Replace(&posix::SystemCalls::stat, StatAsSerialPort);
    const int index = Open(*pair);
    calls.Restore(&posix::SystemCalls::stat);
    ASSERT_GE(index, 0);
    calls.Replace(&posix::SystemCalls::read, ReadWithBreak);
    calls.Replace(&posix::SystemCalls::io_uring_enter, HookedEnter);
    StdoutCapture capture;
    auto read = StartRead(index);
    ASSERT_TRUE(InRing());
    DevicePair* device = pair.get();
    SetHook(g_beforeGiveBack, [device] {
        g_breakArmed = true;  // the next read that brings input, the listener's, has the break
        EXPECT_TRUE(device->WriteFar("late", 4));
    });
    ASSERT_TRUE(pair->WriteFar("q", 1));
    ASSERT_TRUE(Returns(read));
    EXPECT_EQ(read.get().bytes, std::vector<uint8_t>{'q'});
    EXPECT_TRUE(HookRan(g_beforeGiveBack)) << "no give-back went through the ring";
    EXPECT_TRUE(WaitUntil([index] { return RxLength(index) == 4; }, kBoundMs))
        << "nobody drained the bytes that came during the give-back";
    const bool said = WaitUntil(
        [] { return StandardOutputSoFar().find("Break detected on input.") != std::string::npos; },
        kBoundMs);
    const std::string text = capture.Stop();
    calls.Restore(&posix::SystemCalls::read);
    EXPECT_TRUE(said) << text;
    EXPECT_EQ(ReadAll(index, 4), (std::vector<uint8_t>{'l', 'a', 't', 'e'}));
}

// What can meet the give-back, which cancels the reader's own futex wait in the same submit:
// the event set by another holder first (the cancel then finds the wait ended), the close of
// the port, the hang-up of the line. The reader returns (with its byte, but where the close
// came first), and the port then works, or fails, or opens again, as it would have without the
// race.
enum class AtGiveBack { kEventSet, kClose, kHangUp };

TEST_F(ReaderWait, WhatMeetsTheGiveBackLeavesThePortAsWithoutIt) {
    REQUIRE_RING();
    calls.Replace(&posix::SystemCalls::io_uring_enter, HookedEnter);
    for (AtGiveBack what : {AtGiveBack::kEventSet, AtGiveBack::kClose, AtGiveBack::kHangUp}) {
        SCOPED_TRACE(static_cast<int>(what));
        auto device = DevicePair::Create();
        ASSERT_TRUE(device);
        const int index = Open(*device);
        ASSERT_GE(index, 0);
        std::thread racer;
        // The hang-up is the test thread's (it owns the far end): the hook waits for it.
        std::atomic<bool> atGiveBack{false};
        std::atomic<bool> hungUp{false};
        auto read = StartRead(index);
        ASSERT_TRUE(InRing());
        SetHook(g_beforeGiveBack, [&racer, &atGiveBack, &hungUp, what, index] {
            if (what == AtGiveBack::kEventSet) {
                HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, ReadEventName(index).text);
                EXPECT_NE(event, nullptr);
                if (event != nullptr) {
                    SetEvent(event);
                    CloseHandle(event);
                }
            } else if (what == AtGiveBack::kClose) {
                racer = std::thread([index] { SerialClose(index); });
            } else {
                atGiveBack = true;
                EXPECT_TRUE(WaitUntil([&hungUp] { return hungUp.load(); }, kBoundMs));
            }
        });
        ASSERT_TRUE(device->WriteFar("q", 1));
        if (what == AtGiveBack::kHangUp) {
            EXPECT_TRUE(WaitUntil([&atGiveBack] { return atGiveBack.load(); }, kBoundMs));
            device->HangUp();
            hungUp = true;
        }
        ASSERT_TRUE(Returns(read));
        ReadOutcome outcome = read.get();
        if (racer.joinable())
            racer.join();
        EXPECT_TRUE(HookRan(g_beforeGiveBack));
        EXPECT_EQ(outcome.result, 1);
        if (what == AtGiveBack::kClose) {
            // A close that marks the slot before the reader's take makes the byte the close's
            // to discard: either outcome is the one without the race.
            EXPECT_TRUE(outcome.bytes.empty() || outcome.bytes == std::vector<uint8_t>{'q'});
        } else {
            EXPECT_EQ(outcome.bytes, std::vector<uint8_t>{'q'});
        }
        if (what == AtGiveBack::kEventSet) {
            for (int round = 0; round < 3; ++round) {
                auto next = StartRead(index);
                ASSERT_TRUE(InRing()) << "round " << round;
                ASSERT_TRUE(device->WriteFar("r", 1));
                ASSERT_TRUE(Returns(next));
                EXPECT_EQ(next.get().bytes, std::vector<uint8_t>{'r'}) << "round " << round;
            }
            SerialClose(index);
        } else if (what == AtGiveBack::kClose) {
            const int again = Open(*device);
            EXPECT_GE(again, 0) << "the device was not let go";
            SerialClose(again);
        } else {
            auto next = StartRead(index);
            ASSERT_TRUE(Returns(next));
            EXPECT_EQ(next.get().result, 0) << "the hang-up was not told";
            SerialClose(index);
        }
    }
}

// A write that waits for room while the reader's claim is on its way to epoll: the claim must
// not undo the write's watch of output, or the write never finishes once the far end drains.
TEST_F(ReaderWait, AWriteThatWaitsDuringTheClaimStillFinishes) {
    REQUIRE_RING();
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    ASSERT_NO_FATAL_FAILURE(WarmUp(index));
    calls.Replace(&posix::SystemCalls::io_uring_enter, HookedEnter);
    const std::vector<uint8_t> block = Sequence(1 << 20, 5);  // far more than the line holds
    std::future<int> write;
    SetHook(g_beforeClaim, [this, &write, index, &block] {
        const long before = calls.Calls(SystemCallId::epoll_ctl);
        write = std::async(std::launch::async, [index, &block] {
            return SerialWrite(index, block.data(), static_cast<int>(block.size()));
        });
        // The write asked for output to be watched: the claim goes to the kernel after it.
        EXPECT_TRUE(
            WaitUntil([&] { return calls.Calls(SystemCallId::epoll_ctl) > before; }, kBoundMs));
    });
    auto read = StartRead(index);
    ASSERT_TRUE(InRing());
    ASSERT_TRUE(HookRan(g_beforeClaim)) << "no claim went through the ring";
    const std::vector<uint8_t> out = pair->ReadFarExactly(block.size(), kBoundMs);
    EXPECT_EQ(out.size(), block.size()) << "the write stopped: its watch of output was undone";
    if (out.size() != block.size())
        SerialClose(index);  // ends the write and the read, so the case ends by name
    ASSERT_EQ(write.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(write.get(), 1);
    ASSERT_TRUE(pair->WriteFar("z", 1));
    ASSERT_TRUE(Returns(read));
    EXPECT_EQ(read.get().bytes, std::vector<uint8_t>{'z'});
}

// A busy epoll has the kernel make the ring's epoll changes on one of its workers, after the
// submit returned: the claim lands while the reader already sleeps (or after its reply came),
// the give-back after its submit. Replies still wake the reader alone, every byte comes once, a
// write that waits meanwhile finishes, and the listener drains what comes after the reader left.
TEST_F(ReaderWait, EpollChangesLandingLateKeepTheHandOff) {
    REQUIRE_RING();
    posix::MakeRingEpollChangesOnAWorker(true);
    const int index = Open(*pair);
    ASSERT_GE(index, 0);
    ASSERT_NO_FATAL_FAILURE(WarmUp(index));
    const long epollWaits = calls.Calls(SystemCallId::epoll_wait);
    for (int round = 0; round < 10; ++round) {
        auto read = StartRead(index);
        ASSERT_TRUE(InRing()) << "round " << round;
        ASSERT_TRUE(pair->WriteFar("r", 1));
        ASSERT_TRUE(Returns(read));
        EXPECT_EQ(read.get().bytes, std::vector<uint8_t>{'r'}) << "round " << round;
    }
    EXPECT_EQ(calls.Calls(SystemCallId::epoll_wait), epollWaits) << "the I/O thread woke";
    const std::vector<uint8_t> block = Sequence(1 << 20, 3);
    auto write = std::async(std::launch::async, [index, &block] {
        return SerialWrite(index, block.data(), static_cast<int>(block.size()));
    });
    for (int round = 0; round < 3; ++round) {
        auto read = StartRead(index);
        ASSERT_TRUE(InRing()) << "round " << round;
        ASSERT_TRUE(pair->WriteFar("q", 1));
        ASSERT_TRUE(Returns(read));
        EXPECT_EQ(read.get().bytes, std::vector<uint8_t>{'q'}) << "round " << round;
        ASSERT_TRUE(pair->WriteFar("held", 4));
        EXPECT_TRUE(WaitUntil([index] { return RxLength(index) == 4; }, kBoundMs))
            << "round " << round << ": nobody drained the bytes after the reader left";
        EXPECT_EQ(ReadAll(index, 4), (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
    }
    const std::vector<uint8_t> out = pair->ReadFarExactly(block.size(), kBoundMs);
    EXPECT_EQ(out, block) << "the write stopped: its watch of output was undone";
    if (out.size() != block.size())
        SerialClose(index);  // ends the write, so the case ends by name
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    posix::MakeRingEpollChangesOnAWorker(false);
}

// Line settings changed over and over while replies come to a ringed reader, its claims landing
// at once or late from a kernel worker: each change lets go of the service's watch and takes it
// back, and neither that nor the reader's claim and give-back may undo the other. Every byte
// still comes once and in order, and a close that meets the changes ends both sides.
TEST_F(ReaderWait, SettingsChangesRacingTheReadersClaimKeepEveryByteAndTheClose) {
    REQUIRE_RING();
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "claims land late" : "claims land at once");
        posix::MakeRingEpollChangesOnAWorker(late);
        auto device = DevicePair::Create();
        ASSERT_TRUE(device);
        const int index = Open(*device);
        ASSERT_GE(index, 0);
        std::atomic<bool> stop{false};
        std::atomic<long> changes{0};
        auto changer = std::async(std::launch::async, [&] {
            const DWORD rates[] = {115200, 57600};
            for (unsigned i = 0; !stop.load(); ++i) {
                PortUse use(index);
                if (!use)
                    return;  // closed
                if (use.port()->ConfigureLine(rates[i % 2], 8, 0, 0) == 0)
                    changes.fetch_add(1);
            }
        });
        std::vector<uint8_t> sent;
        std::vector<uint8_t> got;
        for (int reply = 0; reply < 40; ++reply) {
            const uint8_t byte = static_cast<uint8_t>('a' + reply % 26);
            sent.push_back(byte);
            auto read = StartRead(index);
            ASSERT_TRUE(device->WriteFar(&byte, 1));
            ASSERT_TRUE(Returns(read)) << "reply " << reply;
            ReadOutcome outcome = read.get();
            EXPECT_EQ(outcome.result, 1);
            got.insert(got.end(), outcome.bytes.begin(), outcome.bytes.end());
            if (got.size() < sent.size()) {
                std::vector<uint8_t> rest = ReadAll(index, sent.size() - got.size());
                got.insert(got.end(), rest.begin(), rest.end());
            }
        }
        EXPECT_EQ(got, sent);
        EXPECT_GT(changes.load(), 0);
        auto last = StartRead(index);  // asleep (or on its way) while the close meets a change
        EXPECT_EQ(SerialClose(index), 1);
        ASSERT_TRUE(Returns(last)) << "the close did not release the reader";
        EXPECT_FALSE(last.get().tookBlock);
        stop = true;
        EXPECT_EQ(changer.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
        EXPECT_TRUE(WaitUntil([] { return g_inRing.load() == 0; }, kBoundMs));
    }
    posix::MakeRingEpollChangesOnAWorker(false);
}

// The probe of a kernel that knows no epoll changes in a ring.
int ProbeWithoutEpollChanges(int ring, unsigned opcode, void* argument, unsigned count) {
    const int result = posix::RealSystemCalls().io_uring_register(ring, opcode, argument, count);
    if (result == 0 && opcode == IORING_REGISTER_PROBE) {
        auto* probe = static_cast<io_uring_probe*>(argument);
        probe->ops[IORING_OP_EPOLL_CTL].flags = 0;
    }
    return result;
}

// A kernel without epoll changes in a ring, or one that refuses them when they come: the claim
// and the give-back go the plain way, every byte still comes to the reader, and the listener
// drains what comes after it left.
enum class EpollChanges { kMissing, kRefused };

TEST_F(ReaderWait, EpollChangesTheKernelLacksOrRefusesGoThePlainWay) {
    REQUIRE_RING();
    for (EpollChanges kernel : {EpollChanges::kMissing, EpollChanges::kRefused}) {
        SCOPED_TRACE(static_cast<int>(kernel));
        posix::ForgetReadyRingProbe();
        if (kernel == EpollChanges::kMissing)
            calls.Replace(&posix::SystemCalls::io_uring_register, ProbeWithoutEpollChanges);
        else
            posix::WithholdRingEpollChanges(true);
        auto device = DevicePair::Create();
        ASSERT_TRUE(device);
        const int index = Open(*device);
        ASSERT_GE(index, 0);
        for (int round = 0; round < 3; ++round) {
            auto read = StartRead(index);
            ASSERT_TRUE(InRing()) << "round " << round;
            ASSERT_TRUE(device->WriteFar("ok", 2));
            ASSERT_TRUE(Returns(read));
            std::vector<uint8_t> got = read.get().bytes;
            std::vector<uint8_t> rest = ReadAll(index, 2 - got.size());
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, (std::vector<uint8_t>{'o', 'k'})) << "round " << round;
            ASSERT_TRUE(device->WriteFar("held", 4));
            EXPECT_TRUE(WaitUntil([index] { return RxLength(index) == 4; }, kBoundMs))
                << "round " << round << ": nobody drained the bytes after the reader left";
            EXPECT_EQ(ReadAll(index, 4), (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
        }
        SerialClose(index);
        posix::WithholdRingEpollChanges(false);
        calls.Restore(&posix::SystemCalls::io_uring_register);
    }
    posix::ForgetReadyRingProbe();
}

}  // namespace
}  // namespace orvane::test
