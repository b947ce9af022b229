// The process's port table: 1024 slots, each with its port object, its named mutex and its
// receive buffer, plus the trace switch beside them.
//
// Promises:
// - A slot is in use exactly while ports[i] is non-null; RegisterPort claims it with one
//   compare-exchange, so two racing registrations of one index cannot both win.
// - A slot in use has a working mutex in portMutexes[i] by the time it counts as open for the
//   entry points (see port_access.h); RegisterPort fails cleanly when the mutex cannot be made.
// - The three receive columns are read and written only under the slot's mutex, except by the
//   release of the slot, which runs after the slot's listener and every call using it have ended.
// The columns are atomics read and written with relaxed order: the slot mutex (or the end of the
// listener thread) gives the ordering; the atomics only make the unlocked peeks well defined.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32.h"
#include "serial/serial_wnd.h"

constexpr int MAX_PORTS = 1024;

extern std::atomic<CSerialWnd*> ports[MAX_PORTS];   // the open port; null when free
extern std::atomic<HANDLE> portMutexes[MAX_PORTS];  // "serial_port_mutex_id_<i>"; null when free
extern std::atomic<unsigned char*> rxBuffers[MAX_PORTS];  // rxCapacities + 1 bytes, or null
extern std::atomic<int32_t> rxLengths[MAX_PORTS];         // bytes held
extern std::atomic<int32_t> rxCapacities[MAX_PORTS];  // bytes the buffer holds, terminator aside
// Slot state word, interpreted by the access guard (port_access.h): open, closing and failed
// marks and the number of uses under way.
constexpr uint32_t kSlotOpen = 1u << 31;
constexpr uint32_t kSlotClosing = 1u << 30;
constexpr uint32_t kSlotFailed = 1u << 29;
constexpr uint32_t kSlotUseMask = kSlotFailed - 1;

// The library's own state of a slot, beside the five columns above. The table clears the whole
// record at release; registration sets the state open, and each field's owner (named below)
// makes every other change.
struct SlotRecord {
    // The state word (kSlot* above); the access guard's.
    std::atomic<uint32_t> state{0};
    // Set when a drain stopped at the receive bound (or could not grow the buffer) with bytes
    // left in the device; the reader that takes the held bytes resumes the drain
    // (event_handler.h).
    std::atomic<bool> drainStalled{false};
    // Drain passes made on the slot by any thread, counted under the slot mutex: a drain that sees
    // the count move between two of its passes knows another drain read from the device meanwhile.
    std::atomic<uint32_t> drainPasses{0};
    // Set by whichever of the listener and the open first takes on the device's failure, so the
    // failure is handled once (event_handler.cpp).
    std::atomic<bool> failureTaken{false};
    // ProcessForkGeneration() of the process that registered the slot: a slot of another
    // generation was inherited through fork() and is the parent's (port_access.h).
    std::atomic<unsigned> forkGeneration{0};
};
extern SlotRecord slots[MAX_PORTS];

// Tracing switch: 0 off, anything else on. Relaxed: a change holds for traces that start later.
extern std::atomic<int32_t> debugEnabled;

// The one range check of the library: the index taken as unsigned must not exceed 1023, so
// negative indexes fail too.
inline bool IsPortIndexInRange(int index) {
    return static_cast<unsigned>(index) <= static_cast<unsigned>(MAX_PORTS - 1);
}

// Relaxed loads of the receive columns (callers hold the slot mutex, or only peek).
inline unsigned char* RxBuffer(int index) {
    return rxBuffers[index].load(std::memory_order_relaxed);
}
inline int32_t RxLength(int index) {
    return rxLengths[index].load(std::memory_order_relaxed);
}
inline int32_t RxCapacity(int index) {
    return rxCapacities[index].load(std::memory_order_relaxed);
}
// Data is held when a buffer exists and its length is not 0 (caller holds the slot mutex).
inline bool RxDataHeld(int index) {
    return RxBuffer(index) != nullptr && RxLength(index) != 0;
}

// Clears every column of every slot; frees and closes nothing.
void ResetPortTable();

// Lowest index whose ports entry is null, or -1 when all are in use. Takes nothing.
int FindFreeSlot();

// Claims the lowest free slot for the port (one compare-exchange per slot tried, so racing
// claims always end on different indexes) and returns its index, or -1 when every slot is in
// use. A claimed slot is not registered yet: it has no mutex, the entry points refuse it and
// the event handler drops its events. The open binds the index into its port object after the
// claim, so no listener ever reports for an index that another open may still take.
int ClaimFreeSlot(CSerialWnd* port);

// Registers a slot claimed by ClaimFreeSlot: creates (or opens) its named mutex and makes it
// usable. With holdUse the slot opens with one use already taken, in the same store, for the
// registering open to adopt (PortUse's adopting constructor): a close that starts the moment the
// slot is usable waits that use out. 0, or the system code when the mutex cannot be had (the
// slot stays claimed, no use taken; the caller closes its object and releases the slot).
DWORD CompleteRegistration(int index, bool holdUse = false);

// Claims the given slot for the port and registers it. Returns the index, or -1 when the index
// is out of range, the slot is taken, or the mutex cannot be had; on -1 nothing is changed and
// the caller keeps (closes and destroys) its object.
int RegisterPort(CSerialWnd* port, int index);

// Frees the receive buffer (held bytes are discarded), closes the mutex handle and marks the
// slot free; also undoes a claim that was never registered. Neither closes nor destroys the port
// object. Out of range: does nothing.
void ReleasePortSlot(int index);
