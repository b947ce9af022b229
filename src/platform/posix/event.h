// Event objects of the POSIX layer, for the layer's own users (the I/O service signals the event
// of an OVERLAPPED record through SetEvent, or directly through Event::Set on an object it holds).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/posix/kernel_object.h"

namespace orvane::posix {

// The state of one event: in the object itself (unnamed) or in a shared mapping (named), where
// every process that holds the event sees the same words.
struct EventState {
    std::atomic<std::uint32_t> signalled;  // the futex word: bit 0 signalled, signal count above
    std::atomic<std::uint32_t> waiters;    // threads inside Wait (any process), to skip idle wakes
    std::uint32_t manualReset;             // fixed by the creator
    std::uint32_t reserved;
};

class Event : public KernelObject {
  public:
    // An unnamed event, its state in process memory.
    Event(bool manualReset, bool initialState);
    // An event whose state lives in a shared mapping that backing keeps alive.
    Event(EventState* shared, std::shared_ptr<void> backing);

    void Set();
    void Reset();
    DWORD Wait(DWORD milliseconds) override;

    // Threads (of any process) inside Wait now; for tests that must know a waiter is asleep.
    std::uint32_t Waiters() const { return state_->waiters.load(); }

  private:
    bool TryConsume();

    EventState local_{};
    EventState* state_;
    bool processShared_;
    std::shared_ptr<void> backing_;
};

}  // namespace orvane::posix
