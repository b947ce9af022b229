// The consumer side of the receive hand-off: wait test, optional wait on the read event, take.
#include "registry/read_handoff.h"

#include <cstdlib>
#include <cstring>

#include "platform/reader_wait.h"
#include "platform/test_points.h"
#include "registry/event_handler.h"
#include "registry/port_table.h"
#include "registry/slot_names.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

bool DataHeldUnderMutex(HANDLE mutex, int index) {
    if (!LockSlotMutex(mutex))
        return false;
    bool held = RxDataHeld(index);
    ReleaseMutex(mutex);
    return held;
}

// Closing and failed slots never make a reader wait: there is nothing left to wait for.
bool NothingToWaitFor(int index) {
    return IsSlotClosing(index) || IsSlotFailed(index);
}

bool ShouldWait(const ReadHandoffOptions& options, HANDLE mutex, int index) {
    if (NothingToWaitFor(index))
        return false;
    if (options.waitTest == ReadWaitTest::kPeekedLength)
        return RxLength(index) == 0;
    return !DataHeldUnderMutex(mutex, index) && !NothingToWaitFor(index);
}

// How often a read without its event looks at the slot again.
constexpr DWORD kEventlessPollMs = 10;

// A read whose event cannot be made (the user's table of names is full, or cannot be used) still
// waits, as one with its event would, for bytes, a close or a failure: it looks at the slot now
// and then instead. Returning at once would turn its caller's read loop into a spin.
void WaitWithoutEvent(HANDLE mutex, int index) {
    while (!DataHeldUnderMutex(mutex, index) && !NothingToWaitFor(index))
        Sleep(kEventlessPollMs);
}

// The wait itself. Where the platform lets it, the reader watches the device too and drains
// what comes on its own thread, as the listener would, then sets the event as the listener's
// wake-up would (it holds the event, so it exists) for every other reader of the index: one
// thread wakes for a reply instead of the listener first and the reader after it. With tracing
// on, the listener's path runs, since it is the one that writes the trace lines of a drain.
DWORD WaitForBytes(HANDLE event, HANDLE mutex, int index, CSerialWnd* port) {
    if (debugEnabled.load(kRelaxed) == 0 && port != nullptr) {
        HANDLE device = port->DeviceHandle();
        for (;;) {
            const ReaderWake wake = WaitForEventOrInput(device, event);
            if (wake == ReaderWake::kUnavailable)
                break;
            if (wake == ReaderWake::kEventSet)
                return WAIT_OBJECT_0;
            DrainReadAhead(index, port);
            const bool held = DataHeldUnderMutex(mutex, index);
            EndReaderWait(device, event, held);
            if (held || NothingToWaitFor(index))
                return WAIT_OBJECT_0;
            // Input that held no bytes (a break, a line error, a hang-up): wait again.
        }
    }
    return WaitForSingleObject(event, INFINITE);
}

void WaitForReadEvent(const ReadHandoffOptions& options, HANDLE mutex, int index, CSerialWnd* port,
                      ReadConsumer& consumer) {
    ORVANE_PAUSE_POINT("read: before creating the read event");
    SetLastError(ERROR_SUCCESS);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, ReadEventName(index).text);
    if (event == nullptr) {
        consumer.OnCreateEventError(GetLastError());
        WaitWithoutEvent(mutex, index);
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        consumer.OnEventAlreadyExists();
    // The handler signals only an event that exists: bytes drained before this event was made
    // are found by this second test. A close or a device failure that began before it is seen
    // by the marks (both mark the slot before they look for the event to signal).
    if (!DataHeldUnderMutex(mutex, index) && !NothingToWaitFor(index)) {
        consumer.OnEventWait();
        ORVANE_PAUSE_POINT("read: waiting on the read event");
        DWORD result = WaitForBytes(event, mutex, index, port);
        consumer.OnWaitResult(result);
    }
    if (options.resetEventBeforeClose)
        ResetEvent(event);
    CloseHandle(event);
}

void FreeHeldBuffer(int index) {
    std::free(RxBuffer(index));
    rxBuffers[index].store(nullptr, kRelaxed);
    rxLengths[index].store(0, kRelaxed);
    rxCapacities[index].store(0, kRelaxed);
}

}  // namespace

ReadHandoffResult ReadHandoff(const PortUse& use, const ReadHandoffOptions& options,
                              ReadConsumer& consumer) {
    const int index = use.index();
    HANDLE mutex = portMutexes[index].load();

    if (ShouldWait(options, mutex, index))
        WaitForReadEvent(options, mutex, index, use.port(), consumer);

    if (!LockSlotMutex(mutex)) {
        // A slot failed for its broken mutex holds nothing anyone can hand over.
        if (IsSlotFailed(index))
            return ReadHandoffResult::kPortFailed;
        consumer.OnNothingHeld();
        return ReadHandoffResult::kNothingHeld;
    }
    // A reader woken by a close takes nothing: the bytes are the close's to discard.
    if (IsSlotClosing(index)) {
        consumer.OnNothingHeld();
        ReleaseMutex(mutex);
        return ReadHandoffResult::kNothingHeld;
    }
    if (!RxDataHeld(index)) {
        // An empty buffer left by a drain pass goes too: the next drain starts a new one.
        if (RxBuffer(index) != nullptr)
            FreeHeldBuffer(index);
        if (IsSlotFailed(index)) {
            ReleaseMutex(mutex);
            return ReadHandoffResult::kPortFailed;
        }
        consumer.OnNothingHeld();
        ReleaseMutex(mutex);
        return ReadHandoffResult::kNothingHeld;
    }
    unsigned char* buffer = RxBuffer(index);
    const int32_t length = RxLength(index);
    int32_t taken = consumer.Take(buffer, length);
    if (taken <= 0 || taken > length) {
        ReleaseMutex(mutex);
        return ReadHandoffResult::kTakeFailed;
    }
    if (taken == length) {
        FreeHeldBuffer(index);
    } else {
        // Memory was short: the rest moves to the front, terminator included, in order.
        std::memmove(buffer, buffer + taken, static_cast<size_t>(length - taken) + 1);
        rxLengths[index].store(length - taken, kRelaxed);
    }
    ReleaseMutex(mutex);

    ResumeStalledDrain(index, use.port());
    return ReadHandoffResult::kTaken;
}
