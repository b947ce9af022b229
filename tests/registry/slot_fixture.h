// Helpers shared by the registry tests: slots registered with a real device behind them, a
// consumer that records what the read hand-off did, and a clean table around every test.
#pragma once

#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/device_open_name.h"
#include "registry/event_handler.h"
#include "registry/port_access.h"
#include "registry/port_table.h"
#include "registry/read_handoff.h"
#include "support/device_pair.h"
#include "support/wait_until.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include "platform/posix/thread.h"
#endif

namespace orvane::test {

// A port object whose device handle the test may query.
class ProbePort : public CSerialWnd {
  public:
    HANDLE device() const { return handle; }
};

// Bytes waiting in the device's input queue, or -1 when the query fails.
inline long QueuedBytes(HANDLE device) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(device, &errors, &status))
        return -1;
    return static_cast<long>(status.cbInQue);
}

// Library texts carry their own "\r\n": keep the C runtime from adding a CR of its own.
inline void UseBinaryStdout() {
#ifdef _WIN32
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

// Every test starts and ends with an empty table; ports left registered are closed.
class TableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UseBinaryStdout();
        debugEnabled.store(0);
    }
    void TearDown() override {
        debugEnabled.store(0);
        for (int i = 0; i < MAX_PORTS; ++i) {
            if (ports[i].load() != nullptr)
                ClosePort(i);
        }
#ifndef _WIN32
        // Ended listener threads are collected lazily; collect them now, as the unload does, so
        // no test leaves a finished thread unjoined.
        orvane::posix::JoinEndedThreads();
#endif
    }

    // Registers an unopened port object at the index.
    CSerialWnd* RegisterIdle(int index) {
        auto* port = new CSerialWnd();
        if (RegisterPort(port, index) != index) {
            delete port;
            return nullptr;
        }
        return port;
    }

    // Opens a device pair's near end at the index and registers it. With the library's handler
    // bound (live) the listener drains on its own; without (silent) only the test drains.
    ProbePort* OpenSlot(int index, bool live) {
        pair_ = DevicePair::Create();
        if (!pair_)
            return nullptr;
        auto* port = new ProbePort();
        SerialEventCallback callback = live ? OnSerialEvent : nullptr;
        SerialFailureCallback onFailure = live ? OnSerialFailure : nullptr;
        if (port->OpenWithCallback(DeviceOpenName(pair_->name()).c_str(), 0, 0, callback, index,
                                   onFailure) != 0) {
            ADD_FAILURE() << "cannot open " << pair_->name();
            delete port;
            return nullptr;
        }
        if (RegisterPort(port, index) != index) {
            ADD_FAILURE() << "cannot register slot " << index;
            port->Close();
            delete port;
            return nullptr;
        }
        return port;
    }

    // Sends bytes from the far end and waits until the device holds at least that many.
    bool SendAndQueue(ProbePort* port, const std::vector<uint8_t>& bytes) {
        long before = QueuedBytes(port->device());
        if (!pair_->WriteFar(bytes.data(), bytes.size()))
            return false;
        long want = before + static_cast<long>(bytes.size());
        return WaitUntil([&] { return QueuedBytes(port->device()) >= want; });
    }

    std::unique_ptr<DevicePair> pair_;
};

// Records the read hand-off's hooks and the bytes it took. A limit stands for short memory:
// at most that many bytes are taken (0: none).
class RecordingConsumer : public ReadConsumer {
  public:
    static constexpr int32_t kNoLimit = INT32_MAX;
    explicit RecordingConsumer(int32_t limit = kNoLimit) : limit_(limit) {}

    int32_t Take(const unsigned char* data, int32_t length) override {
        int32_t part = length < limit_ ? length : limit_;
        if (part == 0)
            return 0;
        std::lock_guard<std::mutex> guard(lock_);
        taken.assign(data, data + part);
        terminatorSeen = data[length] == 0;
        return part;
    }
    void OnNothingHeld() override { nothingHeld = true; }
    void OnEventAlreadyExists() override { alreadyExists = true; }
    void OnEventWait() override { waiting = true; }
    void OnWaitResult(DWORD result) override { waitResult = result; }
    void OnCreateEventError(DWORD) override { createFailed = true; }

    std::vector<uint8_t> Taken() {
        std::lock_guard<std::mutex> guard(lock_);
        return taken;
    }

    std::vector<uint8_t> taken;
    bool terminatorSeen = false;
    std::atomic<bool> nothingHeld{false};
    std::atomic<bool> alreadyExists{false};
    std::atomic<bool> waiting{false};
    std::atomic<DWORD> waitResult{0xDEADu};
    std::atomic<bool> createFailed{false};

  private:
    int32_t limit_;
    std::mutex lock_;
};

inline std::vector<uint8_t> Pattern(size_t size, unsigned seed = 1) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>('A' + (i * 7 + seed) % 26);
    return bytes;
}

}  // namespace orvane::test
