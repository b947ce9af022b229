// What the parts of the comm device share: the request record, the guard of the device's lock,
// and a few constants and helpers. For the files of this folder only.
//
// Every state change happens under the device's mutex. Events of OVERLAPPED records are set only
// after the mutex is released (the event and handle code has locks of its own, and closing a
// handle calls into the device). The I/O thread and the callers' threads run the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/io_service.h"
#include "platform/win32.h"

namespace orvane::posix {

// Events collected under a device's mutex are set after it is released. They are moved out to
// the releasing thread's stack, not to a thread_local vector: a thread_local with a destructor
// keeps the shared object loaded past dlclose and is destroyed before the exit-time detach runs.
constexpr size_t kInlineSignals = 16;

// A wait for any of these reads the input ahead: that finds the events inside it, keeps what came
// before a hang-up (a pty's hang-up discards its queue), and stops repeated wake-ups of the same
// bytes from counting as new arrivals.
constexpr DWORD kInputEvents = EV_RXCHAR | EV_RXFLAG | EV_BREAK | EV_ERR;

// A read of this much at once (a reader's own drain, or the listener's) is a stream, not a
// reply: for a while after, readers leave the input to the listener, which drains into the slot
// while the reader copies out (two threads in step), where a reader draining for itself would
// take one device read per wait and hold the sender back.
constexpr size_t kBulkBytes = 1024;
constexpr int64_t kBulkQuietNs = 5 * kMillisecond;

// The kernel's serial interrupt counters (TIOCGICOUNT), from their documented layout.
struct InterruptCounts {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int bufOverrun;
    int reserved[9];
};

struct CommDevice::Request {
    enum class Kind : uint8_t { kRead, kWrite, kWait };
    Kind kind = Kind::kRead;
    OVERLAPPED* overlapped = nullptr;  // null: a synchronous caller waits for `finished`
    HANDLE event = nullptr;            // the record's event, taken when the request started
    uint8_t* buffer = nullptr;
    DWORD size = 0;
    DWORD done = 0;
    DWORD* eventsOut = nullptr;
    std::uint64_t thread = 0;                // CurrentThreadIdentity of the issuer
    int64_t deadline = kNoDeadline;          // total time-out
    int64_t interval = 0;                    // interval time-out, 0 for none
    int64_t intervalDeadline = kNoDeadline;  // since the latest byte
    bool anyByte = false;                    // complete as soon as one byte is there
    bool finished = false;
    DWORD result = 0;
    DWORD events = 0;
    Request* next = nullptr;
};

// Holds the device's mutex; on release, sets the events that completions queued meanwhile.
class CommDevice::Guard {
  public:
    explicit Guard(CommDevice& device) : device_(device), lock_(device.mu_) {}
    ~Guard() { Unlock(); }
    void Unlock() {
        if (!lock_.owns_lock())
            return;
        HANDLE inlineSignals[kInlineSignals];
        size_t count = 0;
        std::vector<HANDLE> spilled;
        if (device_.signals_.size() <= kInlineSignals) {
            for (HANDLE event : device_.signals_)
                inlineSignals[count++] = event;
            device_.signals_.clear();  // keeps its capacity: no allocation per release
        } else {
            spilled.swap(device_.signals_);
        }
        lock_.unlock();
        for (size_t i = 0; i < count; ++i)
            SetEvent(inlineSignals[i]);
        for (HANDLE event : spilled)
            SetEvent(event);
    }
    void Lock() { lock_.lock(); }
    std::unique_lock<std::mutex>& lock() { return lock_; }

  private:
    CommDevice& device_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace orvane::posix
