// OnSerialEvent: line-event messages, the drain into the receive buffer, the readers' wake-up.
#include "registry/event_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry/port_table.h"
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

void DrainReceived(int portIndex, CSerial* port, int32_t capacityBound) {
    HANDLE mutex = portMutexes[portIndex].load();
    for (;;) {
        if (!LockSlotMutex(mutex))
            return;
        if (!GrowIfFull(portIndex, capacityBound)) {
            // The bytes stay in the device queue (where flow control can hold the sender back)
            // until a reader takes the held ones and resumes the drain.
            rxDrainStalled[portIndex].store(true, kRelaxed);
            ReleaseMutex(mutex);
            return;
        }
        unsigned char* buffer = RxBuffer(portIndex);
        int32_t pos = RxLength(portIndex);
        int32_t room = RxCapacity(portIndex) - pos;
        DWORD chunk = static_cast<DWORD>(room < kDrainChunk ? room : kDrainChunk);
        DWORD count = 0;
        port->Read(buffer + pos, chunk, &count, nullptr, INFINITE);
        if (count > chunk)
            count = 0;  // never trust a count beyond what was asked for
        buffer[pos + static_cast<int32_t>(count)] = '\0';
        rxLengths[portIndex].store(pos + static_cast<int32_t>(count), kRelaxed);
        DebugTrace("##serial read %d bytes. data=[%.1023s]\r\n", static_cast<int>(count),
                   reinterpret_cast<const char*>(buffer + pos));
        ReleaseMutex(mutex);
        if (count != chunk)
            return;
    }
}

void WakeReaders(int portIndex) {
    HANDLE mutex = portMutexes[portIndex].load();
    if (!LockSlotMutex(mutex))
        return;
    if (!RxDataHeld(portIndex)) {
        ReleaseMutex(mutex);
        return;
    }
    char name[256];
    std::snprintf(name, sizeof name, "serial_port_read_event_%d", portIndex);
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    if (event == nullptr) {
        ReleaseMutex(mutex);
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

void ResumeStalledDrain(int portIndex, CSerial* port) {
    if (!rxDrainStalled[portIndex].exchange(false))
        return;
    DrainReceived(portIndex, port);
    WakeReaders(portIndex);
}

void OnSerialEvent(int portIndex, DWORD events, DWORD errors) {
    DebugTrace("##call OnSerialEvent(%d)\r\n", portIndex);
    if (!IsPortIndexInRange(portIndex))
        return;
    CSerialWnd* port = ports[portIndex].load();
    // A slot whose registration has claimed it but not yet stored its mutex counts as not
    // registered: its bytes wait in the device for the next EV_RXCHAR.
    if (port == nullptr || portMutexes[portIndex].load() == nullptr)
        return;

    WriteEventMessages(port, events, errors);
    if (!(events & EV_RXCHAR))
        return;
    DrainReceived(portIndex, port);
    WakeReaders(portIndex);
}
