// The consumer side of the receive hand-off, shared by the C read and the Java read.
//
// One piece of code runs the protocol; the two callers differ only by:
// - the waiting test: the C read peeks at the held length without the mutex, the Java read
//   tests under the mutex; either way a read waits whenever no bytes are held (an empty buffer
//   left by a drain pass counts as nothing held, so a read loop never spins);
// - whether the read event is reset before its handle is closed (both callers do: an event left
//   set would end the next wait of another reader of the index at once, with nothing held);
// - what the take produces: a ReadConsumer sink copies held bytes while the slot mutex is held
//   ("here are the bytes, copy them now") and says how many it took from the front. A sink that
//   cannot get a block for all of them takes a smaller front part (the rest stays held, in
//   order, for the next read), so bytes are delivered even when memory is short.
// Hooks on the consumer let the Java read write its trace lines at the right moments.
// A read of a slot that is being closed does not wait (or is woken) and takes nothing. A read of
// a slot whose device failed takes what is still held, and once nothing is, reports the failure
// at once.
// After a take of a slot whose drain stalled at the receive bound, the drain is resumed on the
// reader's thread so no byte stays stranded in the device.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "registry/port_access.h"

enum class ReadWaitTest {
    kPeekedLength,  // wait when the held length, peeked without the mutex, is 0
    kNoDataHeld,    // wait unless data is held, tested under the mutex
};

struct ReadHandoffOptions {
    ReadWaitTest waitTest;
    bool resetEventBeforeClose;
};

class ReadConsumer {
  public:
    virtual ~ReadConsumer() = default;
    // Under the slot mutex, with length > 0 bytes held at data, followed by a zero byte (so
    // data[length] is readable). Copy now as many from the front as can be had (all of them when
    // possible) and return that number, 0 to leave them all held.
    virtual int32_t Take(const unsigned char* data, int32_t length) = 0;
    // Under the slot mutex (when it could be had): nothing was held at the take, or the slot is
    // being closed. Not called when the slot's device failed.
    virtual void OnNothingHeld() {}
    // The read event was created while it already existed (another reader holds it).
    virtual void OnEventAlreadyExists() {}
    // Just before waiting on the read event.
    virtual void OnEventWait() {}
    // Right after the wait, with WaitForSingleObject's result.
    virtual void OnWaitResult(DWORD /*result*/) {}
    // CreateEventA gave no handle; error is GetLastError() right after it.
    virtual void OnCreateEventError(DWORD /*error*/) {}
};

enum class ReadHandoffResult {
    kTaken,        // the sink took bytes (all held, or a front part when memory was short)
    kNothingHeld,  // nothing held at the take (or the slot is closing): nothing taken
    kTakeFailed,   // the sink took nothing: the bytes stay held
    kPortFailed,   // the slot's device failed and nothing is held any more
};

// Runs wait-test, optional wait and take for the slot of the use.
ReadHandoffResult ReadHandoff(const PortUse& use, const ReadHandoffOptions& options,
                              ReadConsumer& consumer);
