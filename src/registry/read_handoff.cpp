// The consumer side of the receive hand-off: wait test, optional wait on the read event, take.
#include "registry/read_handoff.h"

#include <cstdio>
#include <cstdlib>

#include "registry/event_handler.h"
#include "registry/port_table.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

bool DataHeldUnderMutex(HANDLE mutex, int index) {
    if (!LockSlotMutex(mutex))
        return false;
    bool held = RxDataHeld(index);
    ReleaseMutex(mutex);
    return held;
}

bool ShouldWait(const ReadHandoffOptions& options, HANDLE mutex, int index) {
    if (IsSlotClosing(index))
        return false;
    if (options.waitTest == ReadWaitTest::kNoBuffer) {
        // Peeked without the mutex: a buffer that exists but is empty does not make it wait.
        return RxBuffer(index) == nullptr && RxLength(index) == 0;
    }
    if (!LockSlotMutex(mutex))
        return false;
    bool held = RxDataHeld(index);
    ReleaseMutex(mutex);
    return !held;
}

void WaitForReadEvent(const ReadHandoffOptions& options, HANDLE mutex, int index,
                      ReadConsumer& consumer) {
    char name[256];
    std::snprintf(name, sizeof name, "serial_port_read_event_%d", index);
    SetLastError(ERROR_SUCCESS);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
    if (event == nullptr) {
        consumer.OnCreateEventError(GetLastError());
        return;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        consumer.OnEventAlreadyExists();
    // The handler signals only an event that exists: bytes drained before this event was made
    // are found by this second test. A close that began before it is seen by the closing test
    // (the closer marks the slot before it looks for the event to signal).
    if (!DataHeldUnderMutex(mutex, index) && !IsSlotClosing(index)) {
        consumer.OnEventWait();
        DWORD result = WaitForSingleObject(event, INFINITE);
        consumer.OnWaitResult(result);
    }
    if (options.resetEventBeforeClose)
        ResetEvent(event);
    CloseHandle(event);
}

}  // namespace

ReadHandoffResult ReadHandoff(const PortUse& use, const ReadHandoffOptions& options,
                              ReadConsumer& consumer) {
    const int index = use.index();
    HANDLE mutex = portMutexes[index].load();

    if (ShouldWait(options, mutex, index))
        WaitForReadEvent(options, mutex, index, consumer);

    if (!LockSlotMutex(mutex)) {
        consumer.OnNothingHeld();
        return ReadHandoffResult::kNothingHeld;
    }
    // A reader woken by a close takes nothing: the bytes are the close's to discard.
    if (IsSlotClosing(index) || !RxDataHeld(index)) {
        consumer.OnNothingHeld();
        ReleaseMutex(mutex);
        return ReadHandoffResult::kNothingHeld;
    }
    unsigned char* buffer = RxBuffer(index);
    if (!consumer.Take(buffer, RxLength(index))) {
        ReleaseMutex(mutex);
        return ReadHandoffResult::kTakeFailed;
    }
    std::free(buffer);
    rxBuffers[index].store(nullptr, kRelaxed);
    rxLengths[index].store(0, kRelaxed);
    rxCapacities[index].store(0, kRelaxed);
    ReleaseMutex(mutex);

    ResumeStalledDrain(index, use.port());
    return ReadHandoffResult::kTaken;
}
