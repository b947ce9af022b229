// Shared by the C entry point tests: the library loaded once per program through its exports,
// every port index closed after each test, and bounded helpers around the blocking calls.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi/exported_api.h"
#include "capi/device_open_name.h"
#include "support/bounded_call.h"
#include "support/device_pair.h"

namespace orvane::test {

constexpr auto kCallBound = std::chrono::seconds(20);

class CApiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        api_ = ExportedApi::Load(&error).release();
        if (api_ == nullptr)
            FAIL() << error;
    }
    static void TearDownTestSuite() {
        delete api_;
        api_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(api_, nullptr); }
    void TearDown() override {
        for (int i = 0; i < 1024; ++i)
            api_->Close(i);
    }

    static ExportedApi& Api() { return *api_; }

    // One SerialRead on its own thread: its result, the block's bytes (terminator checked).
    struct ReadOutcome {
        int result = -1;
        bool tookBlock = false;
        bool terminated = false;
        std::vector<uint8_t> bytes;
    };
    static std::future<ReadOutcome> StartRead(int index) {
        return std::async(std::launch::async, [index] {
            ReadOutcome outcome;
            unsigned char sentinelByte = 0;
            unsigned char* data = &sentinelByte;
            int size = -7;
            outcome.result = api_->Read(index, &data, &size);
            if (data != &sentinelByte) {
                outcome.tookBlock = true;
                outcome.bytes.assign(data, data + size);
                outcome.terminated = data[size] == 0;
                OrvaneSerialFree(data);
            } else if (size != -7) {
                outcome.result = -100;  // size written without a block: a fault
            }
            return outcome;
        });
    }

    // Waits for a read; a read that does not return is released by closing its port.
    static bool Finishes(std::future<ReadOutcome>& read, int index) {
        if (read.wait_for(kCallBound) == std::future_status::ready)
            return true;
        CallWithin(kCallBound, "SerialClose of a port whose read did not return",
                   [index] { return api_->Close(index); });
        AwaitWithin(read, kCallBound, "SerialRead after SerialClose of its port");
        return false;
    }

    // Reads until count bytes came (each block checked) or the bound ran out. A read may come
    // back with nothing: a drain can leave an empty buffer, which a read does not wait on.
    static std::vector<uint8_t> ReadAll(int index, size_t count) {
        std::vector<uint8_t> all;
        auto deadline = std::chrono::steady_clock::now() + kCallBound;
        while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto read = StartRead(index);
            if (!Finishes(read, index)) {
                ADD_FAILURE() << "a read did not return";
                break;
            }
            ReadOutcome outcome = read.get();
            EXPECT_EQ(outcome.result, 1);
            if (!outcome.tookBlock) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            EXPECT_TRUE(outcome.terminated);
            all.insert(all.end(), outcome.bytes.begin(), outcome.bytes.end());
        }
        return all;
    }

    static int OpenPair(DevicePair& pair) {
        return api_->Open(DeviceOpenName(pair.name()).c_str(), 115200, 8, 0, 0);
    }

    static ExportedApi* api_;
};

inline ExportedApi* CApiTest::api_ = nullptr;

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

}  // namespace orvane::test
