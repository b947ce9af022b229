// Races on the C entry points: concurrent opens, a close against writes and reads on the same
// index, and two closes of one index. Run under AddressSanitizer and ThreadSanitizer too: the
// faults these provoke are use-after-free, double free and hangs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi_fixture.h"
#include "support/bounded_call.h"
#include "support/start_together.h"

namespace orvane::test {
namespace {

using CApiStress = CApiTest;

int Rounds() {
    return RunningUnderWine() ? 3 : 10;
}

// Opens racing on different devices all succeed at once, on distinct indexes, and each index
// reaches its own device both ways. Every device holds a few KiB when it is opened, so each
// listener drains from its first event: an event of one open reaching another's port, or a
// port drained after its close, is a crash (use after free under AddressSanitizer) or bytes on
// the wrong index.
TEST_F(CApiStress, RacingOpensAllSucceedOnDistinctIndexesAndKeepTheirOwnBytes) {
    const int kThreads = RunningUnderWine() ? kWinePairs : 8;
    const int rounds = RunningUnderWine() ? 10 : 150;
    // Not a multiple of 1024: under Wine a drain that ends on an empty queue waits there.
    const size_t kQueued = 3001;
    int failedOpens = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<DevicePair>> pairs;
        std::vector<std::vector<uint8_t>> queued;
        for (int i = 0; i < kThreads; ++i) {
            pairs.push_back(DevicePair::Create());
            ASSERT_TRUE(pairs.back());
            queued.push_back(RandomBytes(kQueued, static_cast<uint32_t>(round * 64 + i)));
            ASSERT_TRUE(pairs.back()->WriteFar(queued.back().data(), kQueued));
        }
        std::vector<int> indexes(pairs.size(), -1);
        RunTogether(kThreads, [&](int i) {
            auto at = static_cast<size_t>(i);
            indexes[at] = OpenPair(*pairs[at]);
        });
        for (int index : indexes)
            failedOpens += index < 0 ? 1 : 0;
        ASSERT_EQ(failedOpens, 0) << "an open failed in round " << round;

        std::set<int> distinct(indexes.begin(), indexes.end());
        ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreads));
        ASSERT_EQ(*distinct.begin(), 0);
        ASSERT_EQ(*distinct.rbegin(), kThreads - 1);
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_TRUE(ReadAll(indexes[i], kQueued) == queued[i])
                << "index " << indexes[i] << " did not get its own device's bytes";
            unsigned char tag = static_cast<unsigned char>('a' + static_cast<int>(i));
            EXPECT_EQ(Api().Write(indexes[i], &tag, 1), 1);
            EXPECT_EQ(pairs[i]->ReadFarExactly(1, 5000), std::vector<uint8_t>{tag}) << i;
        }
        for (int index : indexes)
            EXPECT_EQ(Api().Close(index), 1);
        if (HasFailure())
            break;
    }
}

// Opens and closes on several threads at once, each on its own device, again and again: the
// listener a close has just ended is handed to another thread's open while that close is still
// on its way out. Every open must still get its own device's bytes, and every close its port.
TEST_F(CApiStress, OpensAndClosesOnSeveralThreadsAtOnceKeepEachPortsOwnBytes) {
    const int kThreads = RunningUnderWine() ? kWinePairs : 6;
    const int rounds = RunningUnderWine() ? 5 : 60;
    std::vector<std::unique_ptr<DevicePair>> pairs;
    for (int i = 0; i < kThreads; ++i) {
        pairs.push_back(DevicePair::Create());
        ASSERT_TRUE(pairs.back());
    }
    std::atomic<int> failures{0};
    RunTogether(kThreads, [&](int i) {
        DevicePair& pair = *pairs[static_cast<size_t>(i)];
        for (int round = 0; round < rounds && failures.load() == 0; ++round) {
            const std::vector<uint8_t> sent =
                RandomBytes(5, static_cast<uint32_t>(i * 1000 + round));  // before the open
            if (!pair.WriteFar(sent.data(), sent.size())) {
                ++failures;
                ADD_FAILURE() << "thread " << i << " round " << round << ": far end refused";
                break;
            }
            const int index = OpenPair(pair);
            if (index < 0) {
                ++failures;
                ADD_FAILURE() << "thread " << i << " round " << round << ": open failed";
                break;
            }
            if (ReadAll(index, sent.size()) != sent) {
                ++failures;
                ADD_FAILURE() << "thread " << i << " round " << round << ": not its own bytes";
            }
            if (Api().Close(index) != 1) {
                ++failures;
                ADD_FAILURE() << "thread " << i << " round " << round << ": close failed";
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CApiStress, CloseDuringWritesAndReadsEndsThemAll) {
    for (int round = 0; round < Rounds(); ++round) {
        auto pair = DevicePair::Create();
        ASSERT_TRUE(pair);
        int index = OpenPair(*pair);
        ASSERT_GE(index, 0);
        // Odd rounds leave the far end unread, so writes block in a full device queue and only
        // the close can end them.
        const bool farReads = round % 2 == 0;
        std::atomic<bool> stop{false};
        std::vector<uint8_t> block = RandomBytes(65536, static_cast<uint32_t>(round));

        std::vector<std::future<void>> calls;
        for (int w = 0; w < 2; ++w) {
            calls.push_back(std::async(std::launch::async, [&] {
                while (Api().Write(index, block.data(), static_cast<int>(block.size())) == 1) {
                }
            }));
        }
        for (int r = 0; r < 2; ++r) {
            calls.push_back(std::async(std::launch::async, [&] {
                for (;;) {
                    unsigned char* data = nullptr;
                    int size = 0;
                    if (Api().Read(index, &data, &size) != 1)
                        return;
                    OrvaneSerialFree(data);
                }
            }));
        }
        auto farEnd = std::async(std::launch::async, [&] {
            // Bounded, so that after the close the far end's writes still fit the device queue.
            for (int n = 0; n < 32 && !stop.load(); ++n) {
                pair->WriteFar(block.data(), 1000);
                if (farReads)
                    pair->ReadFarSome(65536, 10);
            }
        });

        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string inRound = " (round " + std::to_string(round) + ")";
        EXPECT_EQ(
            CallWithin(kCallBound, "SerialClose" + inRound, [&] { return Api().Close(index); }), 1);
        for (auto& call : calls)
            AwaitWithin(call, kCallBound, "a call on the closed port" + inRound);
        stop.store(true);
        AwaitWithin(farEnd, kCallBound, "the far end" + inRound);
    }
}

TEST_F(CApiStress, TwoConcurrentClosesOfOneIndexCloseItOnce) {
    auto pair = DevicePair::Create();
    ASSERT_TRUE(pair);
    for (int round = 0; round < Rounds() * 5; ++round) {
        int index = OpenPair(*pair);
        ASSERT_GE(index, 0);
        std::atomic<bool> go{false};
        auto close = [&] {
            while (!go.load())
                std::this_thread::yield();
            return Api().Close(index);
        };
        auto first = std::async(std::launch::async, close);
        auto second = std::async(std::launch::async, close);
        go.store(true);
        AwaitWithin(first, kCallBound, "the first SerialClose");
        AwaitWithin(second, kCallBound, "the second SerialClose");
        EXPECT_EQ(first.get() + second.get(), 1) << "round " << round;
    }
}

// A close racing the open of the same index: the closer loops SerialClose until it closes the
// port, so it reaches the slot the moment the open has registered it, while the open is still
// handing the device's queued bytes to the receive buffer. Every use of the port, the open's
// own included, must be waited out by the close: a port freed under the open is a crash (use
// after free under AddressSanitizer, a race on the delete under ThreadSanitizer).
TEST_F(CApiStress, CloseRacingTheOpenOfItsIndexWaitsForTheOpen) {
    const int trials = RunningUnderWine() ? 20 : 400;
    const auto queued = RandomBytes(3000, 7);
    for (int trial = 0; trial < trials; ++trial) {
        // A pair per trial: a close that wins early leaves bytes behind in the device.
        auto pair = DevicePair::Create();
        ASSERT_TRUE(pair);
        ASSERT_TRUE(pair->WriteFar(queued.data(), queued.size()));
        std::atomic<bool> opened{false};
        auto closer = std::async(std::launch::async, [&] {
            auto deadline = std::chrono::steady_clock::now() + kCallBound;
            while (std::chrono::steady_clock::now() < deadline) {
                if (Api().Close(0) == 1)
                    return true;
                if (opened.load())
                    return Api().Close(0) == 1;
            }
            return false;
        });
        auto open = std::async(std::launch::async, [&] {
            int index = OpenPair(*pair);
            opened.store(true);
            return index;
        });
        AwaitWithin(open, kCallBound, "SerialOpen raced by SerialClose");
        AwaitWithin(closer, kCallBound, "SerialClose racing SerialOpen");
        EXPECT_EQ(open.get(), 0) << "trial " << trial;
        EXPECT_TRUE(closer.get()) << "the close never closed index 0 in trial " << trial;
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace orvane::test
