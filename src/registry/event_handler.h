// The library's listener callback: reports line events on standard output, drains received
// bytes into the slot's receive buffer and wakes the slot's waiting readers.
//
// Promises:
// - OnSerialEvent traces its entry first; for an index out of range or a slot that is not (yet)
//   registered it does nothing else.
// - The drain reads at most 1024 bytes per pass, under the slot mutex, released between passes;
//   the buffer starts at 1024 bytes and doubles when full. A pass never asks the device for more
//   than its queue holds (it counts the queue when it does not know it), so no drain ever waits
//   on an empty queue; a pass that finds it empty traces a read of 0 bytes. A mutex wait that ends
//   abandoned counts as owning it; a failed one ends the drain without touching the buffer.
// - Bound: the buffer never grows past kReceiveCapacityBound. A drain that finds the buffer full
//   at the bound, or cannot allocate the larger block, stops reading: the bytes stay in the
//   device (flow control can hold the sender) and the slot is marked drainStalled. The reader
//   that takes the held bytes of a stalled slot resumes the drain on its own thread
//   (ResumeStalledDrain), since a held-back sender may never cause another EV_RXCHAR.
// - The wake-up signals "serial_port_read_event_<i>" only when data is held and a reader holds
//   that event.
// - Device failure: when a port's listener ends because its device failed, the bytes the device
//   still holds are drained as for one more EV_RXCHAR (with its "##call OnSerialEvent" trace),
//   the slot is marked failed and its readers are woken at once.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "serial/serial.h"
#include "serial/serial_wnd.h"

// 16 MiB per port: far above any burst a reader leaves unread, small enough that a full buffer
// and the reader's copy of it fit a small host (a 64 MiB Java heap). Beyond it bytes wait in the
// device's own queue: a pty holds its sender back, a line without flow control loses them.
constexpr int32_t kReceiveCapacityBound = 1 << 24;
constexpr int32_t kDrainChunk = 1024;

void OnSerialEvent(int portIndex, DWORD events, DWORD errors);

// The drain passes for one slot (the index is in range and the slot registered). The bound is
// a parameter so tests can reach it; the library always passes kReceiveCapacityBound.
void DrainReceived(int portIndex, CSerial* port, int32_t capacityBound = kReceiveCapacityBound);

// DrainReceived for a reader that saw the device's input itself (platform/reader_wait.h): its
// first pass asks for the bytes the device read ahead (counted in memory, no query of the
// device's queue) and later passes count as usual.
void DrainReadAhead(int portIndex, CSerial* port);

// The wake-up step: signal the slot's read event if data is held and a reader holds the event.
void WakeReaders(int portIndex);

// If the slot is marked stalled, clears the mark and handles one more EV_RXCHAR for it
// (OnSerialEvent: its trace line, the drain, the wake-up). Called by the reader after a
// successful take, while it holds its use of the slot.
void ResumeStalledDrain(int portIndex, CSerial* port);

// Run by the open right after it registered the slot (holding its use). Bytes the device holds
// (queued before the open, or told of by events dropped while the slot was unregistered) are
// handed to the listener as an EV_RXCHAR to report, so their drain, wake-up and trace lines are
// those of any arrival, on the listener thread; an empty queue needs nothing. A device that
// failed during the open (its listener has ended) has its slot failed here instead.
void ReportQueuedAtRegistration(int portIndex, CSerialWnd* port);

// The library's SerialFailureCallback: the listener of the slot's port ended because the device
// failed. What the device still holds is drained, the slot is marked failed (port_access.h) and
// every waiting reader is woken. Unregistered slots are left to the open.
void OnSerialFailure(int portIndex, DWORD code);

// Waits for a slot mutex without time-out; true when the caller owns it (WAIT_ABANDONED too).
bool LockSlotMutex(HANDLE mutex);
