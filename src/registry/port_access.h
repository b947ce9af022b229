// Per-slot access guard: keeps the entry points of one index apart from its close.
//
// Every entry point that uses an open slot (write, read) holds a PortUse for the whole call, and
// so does the open for what it still does with the port after registering it.
// A use is refused when the slot is free, not yet fully registered, or being closed. ClosePort
// lets exactly one closer win (a concurrent second close sees "not open"); it then
//   1. marks the slot closing, so no new use starts;
//   2. wakes this slot's waiting readers by signalling "serial_port_read_event_<i>" if it exists
//      (readers re-test the closing mark after creating their event and after waking, and then
//      take nothing);
//   3. ends host writes blocked in the device with the port's CancelRequests(), repeated with a
//      bounded wait between tries until every use has ended (a write issued after one cancel is
//      caught by the next);
//   4. closes the port object (its listener has ended afterwards), releases the slot, destroys
//      the object.
// So no call ever touches a buffer, mutex handle or port object that the release frees.
// The guard is process-local: other processes sharing the index only share its named objects.
#pragma once

#include "serial/serial_wnd.h"

class PortUse {
  public:
    // Takes a use of the slot when the index names an open port that is not being closed.
    explicit PortUse(int index);
    // Adopts the use that CompleteRegistration(index, true) took for the registering open.
    struct Registered {};
    PortUse(int index, Registered);
    ~PortUse();
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

    explicit operator bool() const { return port_ != nullptr; }
    int index() const { return index_; }
    CSerialWnd* port() const { return port_; }  // valid for the life of the use

  private:
    int index_;
    CSerialWnd* port_ = nullptr;
};

// Closes the open port of the index: true when this call closed it; false when the index is out
// of range, the slot is free, or another close of it is already under way.
bool ClosePort(int index);

// Slots inherited through fork() without exec (registered by the parent): the device, its
// settings and locks and the slot's named objects are the parent's, and the threads that served
// the port are not in this process. No use of such a slot is ever taken (writes and reads fail at
// once); ClosePort only drops it from this process's table (true once), touching nothing the
// parent uses; the unload does the same and waits on nothing.
bool IsSlotInherited(int index);

// True while a close of the slot is under way (readers test it before and after waiting).
bool IsSlotClosing(int index);

// A slot whose device failed under its listener (see event_handler.h): reads hand over what is
// still held and then return "no port"; writes return "no port" at once. Only the close clears
// the mark, by freeing the slot.
bool IsSlotFailed(int index);
void MarkSlotFailed(int index);

// Signals "serial_port_read_event_<i>" if a reader (of any process) holds it.
void SignalReadEvent(int index);

// Unload: marks the slot closing if no close is under way, wakes its readers and cancels its
// writes, and (unless waitForUses is false) waits a bounded time for its uses to end. False when
// another close already owns the slot.
bool BeginUnloadClose(int index, bool waitForUses);

// Unload: closes every open port without waiting on its listener thread (CloseAtUnload),
// destroys it, releases its slot (buffer and mutex), then ResetPortTable. processTerminating is
// true when the platform has already ended the process's other threads (nothing to wait for).
void ReleaseAllPorts(bool processTerminating = false);
