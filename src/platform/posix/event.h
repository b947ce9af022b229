// Event objects of the POSIX layer, for the layer's own users (the I/O service signals the event
// of an OVERLAPPED record through SetEvent, or directly through Event::Set on an object it holds).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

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

// What finishes the pending request whose record names an event, when it can do that on the
// thread that waits for the event (a device, for its comm-event wait): the waiter then waits on
// the device itself and completes the request there, so no other thread has to wake first.
class EventSource {
  public:
    virtual ~EventSource() = default;
    // Waits on the source for the request of this record until it is no longer pending there,
    // knock (a descriptor the event makes readable when it is set) is readable, or the deadline
    // (null: none) has passed. Returns at once when this wait cannot be served here (the caller
    // then sleeps on the event alone).
    virtual void WaitHere(const OVERLAPPED* record, int knock, const timespec* deadline) = 0;
};

class Event : public KernelObject {
  public:
    // An unnamed event, its state in process memory.
    Event(bool manualReset, bool initialState);
    // An event whose state lives in a shared mapping that backing keeps alive.
    Event(EventState* shared, std::shared_ptr<void> backing);

    ~Event() override;

    void Set();
    void Reset();
    DWORD Wait(DWORD milliseconds) override;

    // The request of this record, pending at source, signals this event when it finishes: a
    // thread that waits for the event may wait on the source instead (unnamed events only).
    // Stays until replaced; the source checks the record is still its pending one.
    void SetSource(std::weak_ptr<EventSource> source, const OVERLAPPED* record);

    // For a thread that sleeps on the event's word somewhere else (a ready ring's futex wait),
    // so that every SetEvent, of this process or another, still wakes it. BeginOutsideWait
    // counts it in as a waiter and gives the word's value to sleep on, or returns false (and
    // counts nothing) when the event is signalled already. Released says whether a signal since
    // that value released the wait (consuming it, for an auto-reset event). EndOutsideWait
    // counts the waiter out again.
    bool BeginOutsideWait(std::uint32_t& seen);
    bool Released(std::uint32_t seen);
    void EndOutsideWait();
    std::atomic<std::uint32_t>* Word() { return &state_->signalled; }
    // A manual-reset event's Set wakes every waiter of its word (an auto-reset one wakes one).
    bool IsManualReset() const { return state_->manualReset != 0; }

    // Test hook, in the tests' build of the library only (ORVANE_TEST_HOOKS): threads (of any
    // process) inside Wait now, for tests that must know a waiter is asleep.
    std::uint32_t Waiters() const;

  private:
    bool TryConsume();
    void WaitOnSource(const timespec* deadline);
    void Knock();

    EventState local_{};
    EventState* state_;
    bool processShared_;
    std::shared_ptr<void> backing_;

    std::mutex sourceMu_;  // guards the members below
    std::weak_ptr<EventSource> source_;
    const OVERLAPPED* sourceRecord_ = nullptr;
    bool sourceBusy_ = false;              // a thread waits on the source now
    int knockFd_ = -1;                     // eventfd, made for the first wait on a source
    const void* knockThread_ = nullptr;    // the thread that waits on the source
    bool knocked_ = false;                 // the eventfd holds a knock to drain
    std::atomic<bool> knockArmed_{false};  // Set must knock: a thread waits on the source
};

}  // namespace orvane::posix
