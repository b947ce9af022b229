// OnSerialEvent: line-event messages, the drain into the receive buffer, the readers' wake-up.
#include "registry/event_handler.h"

#include <cstdlib>
#include <cstring>

#include "platform/reader_wait.h"
#include "platform/test_points.h"
#include "registry/port_access.h"
#include "registry/port_table.h"
#include "registry/slot_names.h"
#include "registry/trace.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void WriteLineStateMessage(const char* change, const char* line, bool on) {
    char text[128];
    wsprintfA(text, "%s (%s=%s)", change, line, on ? "on" : "off");
    WriteStdoutText(text);
}

void WriteEventMessages(CSerial* port, DWORD events, DWORD errors) {
    if (errors != 0)
        WriteStdoutText("An internal error occurred.");
    if (events & EV_BREAK)
        WriteStdoutText("Break detected on input.");
    if (events & EV_ERR)
        WriteStdoutText("A line-status error occurred.");
    if (events & EV_RXFLAG)
        WriteStdoutText("Event character has been received.");
    if (events & EV_RING)
        WriteStdoutText("Ring detected");
    if (events & EV_TXEMPTY)
        WriteStdoutText("All data is send");
    if (events & EV_CTS)
        WriteLineStateMessage("CTS signal change", "CTS", port->IsCtsOn());
    if (events & EV_DSR)
        WriteLineStateMessage("DSR signal change", "DSR", port->IsDsrOn());
    if (events & EV_RLSD)
        WriteLineStateMessage("RLSD signal change", "RLSD", port->IsRlsdOn());
}

// Makes room for one more pass when the buffer is full (or absent). False when the buffer may
// not or cannot grow: the caller then stops the drain and marks the slot stalled.
bool GrowIfFull(int index, int32_t capacityBound) {
    int32_t capacity = RxCapacity(index);
    if (capacity != RxLength(index))
        return true;
    int32_t grown;
    if (capacity == 0) {
        grown = kDrainChunk;
    } else if (capacity >= capacityBound || capacity > INT32_MAX / 2) {
        return false;
    } else {
        grown = capacity * 2;
        if (grown > capacityBound)
            grown = capacityBound;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(grown) + 1));
    if (block == nullptr)
        return false;
    unsigned char* old = RxBuffer(index);
    if (old != nullptr) {
        std::memcpy(block, old, static_cast<size_t>(capacity) + 1);
        std::free(old);
    } else {
        block[0] = '\0';
    }
    rxBuffers[index].store(block, kRelaxed);
    rxCapacities[index].store(grown, kRelaxed);
    return true;
}

}  // namespace

bool LockSlotMutex(HANDLE mutex) {
    if (mutex == nullptr)
        return false;
    DWORD result = WaitForSingleObject(mutex, INFINITE);
    // An owner that ended while holding it leaves it abandoned: the waiter owns it all the same.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

namespace {

enum class PassOutcome {
    kFull,     // read a whole chunk: another pass may find more
    kShort,    // read less than a chunk (or none): the device has nothing more for now
    kStalled,  // no room and none to be had: the bytes stay in the device
    kNoMutex,  // the slot mutex could not be had: the buffer was not touched
};

// What one drain knows about the device's input queue between its passes.
struct QueueKnowledge {
    DWORD queued = 0;        // bytes known to be waiting (a floor)
    uint32_t lastPass = 0;   // the slot's drainPasses after this drain's latest pass
    bool valid = false;      // queued and lastPass describe the device as it is now
    bool readAhead = false;  // first count: the bytes the device read ahead (a floor too)
};

// One drain pass under the slot mutex: make room, read up to a chunk, append, terminate, trace.
// The pass asks for no more than the device holds: it counts the queue when it does not know
// it (first pass, the count used up, or another drain read since), so it never issues a read
// on an empty queue, which some Win32s leave pending until a byte comes. A pass that finds the
// queue empty still grows and traces as a read of 0 bytes would.
PassOutcome DrainPass(int portIndex, CSerial* port, int32_t capacityBound, QueueKnowledge& known) {
    HANDLE mutex = portMutexes[portIndex].load();
    if (!LockSlotMutex(mutex))
        return PassOutcome::kNoMutex;
    if (!GrowIfFull(portIndex, capacityBound)) {
        // The bytes stay in the device queue (where flow control can hold the sender back)
        // until a reader takes the held ones and resumes the drain.
        slots[portIndex].drainStalled.store(true, kRelaxed);
        ReleaseMutex(mutex);
        return PassOutcome::kStalled;
    }
    uint32_t passes = slots[portIndex].drainPasses.load(kRelaxed);
    if (!known.valid || known.lastPass != passes || known.queued == 0) {
        // Under the mutex no other drain reads the device, so the count stays a floor.
        known.queued = known.readAhead ? ReadAheadInputBytes(port->DeviceHandle()) : 0;
        if (known.queued == 0)
            known.queued = port->QueuedInputBytes();
        known.readAhead = false;
        known.valid = true;
    }
    unsigned char* buffer = RxBuffer(portIndex);
    int32_t pos = RxLength(portIndex);
    int32_t room = RxCapacity(portIndex) - pos;
    DWORD chunk = static_cast<DWORD>(room < kDrainChunk ? room : kDrainChunk);
    DWORD ask = known.queued < chunk ? known.queued : chunk;
    DWORD count = 0;
    if (ask > 0)
        port->Read(buffer + pos, ask, &count, nullptr, INFINITE);
    if (count > ask)
        count = 0;  // never trust a count beyond what was asked for
    known.queued = count == ask ? known.queued - count : 0;  // a short read: count again
    buffer[pos + static_cast<int32_t>(count)] = '\0';
    rxLengths[portIndex].store(pos + static_cast<int32_t>(count), kRelaxed);
    DebugTrace("##serial read %d bytes. data=[%.1023s]\r\n", static_cast<int>(count),
               reinterpret_cast<const char*>(buffer + pos));
    slots[portIndex].drainPasses.store(passes + 1, kRelaxed);
    known.lastPass = passes + 1;
    ReleaseMutex(mutex);
    return count == chunk ? PassOutcome::kFull : PassOutcome::kShort;
}

// The slot's device failed: what it still holds is drained and traced as the handling of one
// more EV_RXCHAR (the lines a host sees are those of any arrival), the slot is marked failed and
// every waiting reader is woken (each takes what is held first, then sees the failure). The
// listener and the open may both come here for one failure; only the first acts.
void FailSlot(int portIndex) {
    if (slots[portIndex].failureTaken.exchange(true))
        return;
    OnSerialEvent(portIndex, EV_RXCHAR, 0);
    MarkSlotFailed(portIndex);
    ORVANE_PAUSE_POINT("failed slot: between the mark and the wake");
    SignalReadEvent(portIndex);
}

// A drain that could not have the slot mutex although the slot has one: the mutex is broken
// (another program of the user wrote over it in the table file, and its waits fail), so no drain
// can ever hand bytes over. The slot fails, so its readers return instead of waiting for them.
void FailSlotIfMutexBroken(int portIndex, PassOutcome outcome) {
    if (outcome == PassOutcome::kNoMutex && portMutexes[portIndex].load() != nullptr)
        FailSlot(portIndex);
}

}  // namespace

void DrainReceived(int portIndex, CSerial* port, int32_t capacityBound) {
    QueueKnowledge known;
    PassOutcome outcome = PassOutcome::kFull;
    while (outcome == PassOutcome::kFull)
        outcome = DrainPass(portIndex, port, capacityBound, known);
    FailSlotIfMutexBroken(portIndex, outcome);
}

void DrainReadAhead(int portIndex, CSerial* port) {
    QueueKnowledge known;
    known.readAhead = true;
    PassOutcome outcome = PassOutcome::kFull;
    while (outcome == PassOutcome::kFull)
        outcome = DrainPass(portIndex, port, kReceiveCapacityBound, known);
    FailSlotIfMutexBroken(portIndex, outcome);
}

void WakeReaders(int portIndex) {
    HANDLE mutex = portMutexes[portIndex].load();
    if (!LockSlotMutex(mutex))
        return;
    if (!RxDataHeld(portIndex)) {
        ReleaseMutex(mutex);
        return;
    }
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, ReadEventName(portIndex).text);
    if (event == nullptr) {
        ReleaseMutex(mutex);
        ORVANE_PAUSE_POINT("wake readers: no read event");
        return;
    }
    // A trace text holds 1023 characters at most: the precision keeps a large held buffer from
    // being scanned whole under the mutex, and the line comes out the same.
    DebugTrace("##event send## size=[%d] data=[%.1023s]\n", static_cast<int>(RxLength(portIndex)),
               reinterpret_cast<const char*>(RxBuffer(portIndex)));
    ReleaseMutex(mutex);
    SetEvent(event);
    CloseHandle(event);
}

void ResumeStalledDrain(int portIndex, CSerial* /*port*/) {
    if (!slots[portIndex].drainStalled.exchange(false))
        return;
    // The handling of one more EV_RXCHAR, on the reader's thread: drain, wake-up and trace lines
    // are those of any arrival (the reader's use keeps the slot's port the one it was).
    OnSerialEvent(portIndex, EV_RXCHAR, 0);
}

void ReportQueuedAtRegistration(int portIndex, CSerialWnd* port) {
    // Events the listener reported before the slot had its mutex were dropped, and the bytes
    // they told of (or that were queued before the open) raise no new event: the listener is
    // asked to report them as the EV_RXCHAR they were, so they are drained and traced on its
    // thread as any arrival is. Bytes that come from now on raise events of their own, so a
    // queue found empty here needs nothing.
    if (port->ListenerFailure() == 0) {
        if (port->QueuedInputBytes() == 0 || port->RequestReport(EV_RXCHAR))
            return;
        if (port->ListenerFailure() == 0)
            return;  // no listener and no failure: cannot be once the open succeeded
    }
    // The device failed during the open: its listener found the slot unregistered and has
    // ended, so the failure is handled here, as the listener would have.
    FailSlot(portIndex);
}

void OnSerialFailure(int portIndex, DWORD /*code*/) {
    ORVANE_PAUSE_POINT("listener failure reported");
    if (!IsPortIndexInRange(portIndex))
        return;
    CSerialWnd* port = ports[portIndex].load();
    // Not registered yet: the open sees the failure when it registers (ReportQueuedAtRegistration).
    if (port == nullptr || portMutexes[portIndex].load() == nullptr)
        return;
    FailSlot(portIndex);
}

void OnSerialEvent(int portIndex, DWORD events, DWORD errors) {
    DebugTrace("##call OnSerialEvent(%d)\r\n", portIndex);
    if (!IsPortIndexInRange(portIndex))
        return;
    CSerialWnd* port = ports[portIndex].load();
    // A slot whose registration has claimed it but not yet stored its mutex counts as not
    // registered: its bytes wait in the device until the open, as it registers, asks the
    // listener to report them (ReportQueuedAtRegistration).
    if (port == nullptr || portMutexes[portIndex].load() == nullptr)
        return;

    WriteEventMessages(port, events, errors);
    if (!(events & EV_RXCHAR))
        return;
    DrainReceived(portIndex, port);
    WakeReaders(portIndex);
}
