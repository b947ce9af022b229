// The consumer side of the receive hand-off, shared by the C read and the Java read.
//
// One piece of code runs the protocol; the two callers differ only by:
// - the waiting test: the C read waits when the slot has no buffer and a length of 0, peeked
//   without the mutex; the Java read waits unless data is held, tested under the mutex;
// - whether the read event is reset before its handle is closed (Java: yes, C: no);
// - what the take produces: a ReadConsumer sink copies the held bytes while the slot mutex is
//   held ("here are the bytes, copy them now") and reports whether it could; when it cannot
//   (allocation), the bytes stay held.
// Hooks on the consumer let the Java read write its trace lines at the right moments.
// A read of a slot that is being closed does not wait (or is woken) and takes nothing.
// After a successful take of a slot whose drain stalled at the receive bound, the drain is
// resumed on the reader's thread so no byte stays stranded in the device.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "registry/port_access.h"

enum class ReadWaitTest {
    kNoBuffer,    // wait when rxBuffers is null and rxLengths is 0, peeked without the mutex
    kNoDataHeld,  // wait unless data is held, tested under the mutex
};

struct ReadHandoffOptions {
    ReadWaitTest waitTest;
    bool resetEventBeforeClose;
};

class ReadConsumer {
  public:
    virtual ~ReadConsumer() = default;
    // Under the slot mutex, with length > 0 bytes held at data, followed by a zero byte (so
    // data[length] is readable). Copy them now; true when taken, false to leave them held.
    virtual bool Take(const unsigned char* data, int32_t length) = 0;
    // Under the slot mutex (when it could be had): nothing was held at the take, or the slot is
    // being closed.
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
    kTaken,        // the sink took every held byte; the slot's buffer is gone
    kNothingHeld,  // nothing held at the take (or the slot is closing): nothing taken
    kTakeFailed,   // the sink refused: the bytes stay held
};

// Runs wait-test, optional wait and take for the slot of the use.
ReadHandoffResult ReadHandoff(const PortUse& use, const ReadHandoffOptions& options,
                              ReadConsumer& consumer);
