// The per-slot access guard: use counts, the closing mark and the close sequence.
#include "registry/port_access.h"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include "platform/process_fork.h"
#include "registry/port_table.h"
#include "registry/slot_names.h"

namespace {

constexpr uint32_t kOpen = kSlotOpen;
constexpr uint32_t kClosing = kSlotClosing;
constexpr uint32_t kFailed = kSlotFailed;
constexpr uint32_t kUseMask = kSlotUseMask;

// Closers wait here for the last use of their slot to end. One pair for all slots: closes are
// rare and a spurious wake only re-tests a count.
std::mutex usesEndedLock;
std::condition_variable usesEnded;

// Between two tries of cancelling blocked writes and waking readers.
constexpr auto kRetryInterval = std::chrono::milliseconds(10);
// At unload the calls still under way get this long to return before the slot is released.
constexpr auto kUnloadUseWait = std::chrono::milliseconds(2000);

uint32_t UsesOf(int index) {
    return slots[index].state.load() & kUseMask;
}

void EndUse(int index) {
    uint32_t before = slots[index].state.fetch_sub(1);
    if ((before & kClosing) && (before & kUseMask) == 1) {
        std::lock_guard<std::mutex> guard(usesEndedLock);
        usesEnded.notify_all();
    }
}

// Marks the slot closing; false when it is not open or another close owns it already.
bool MarkClosing(int index, bool requireOpen) {
    uint32_t state = slots[index].state.load();
    do {
        if (state & kClosing)
            return false;
        if (requireOpen && !(state & kOpen))
            return false;
    } while (!slots[index].state.compare_exchange_weak(state, state | kClosing));
    return true;
}

// Wakes readers and cancels blocked writes until no use of the slot is left, or until the
// limit (if any) has passed. True when every use has ended.
bool WaitOutUses(int index, CSerialWnd* port, bool limited) {
    auto deadline = std::chrono::steady_clock::now() + kUnloadUseWait;
    for (;;) {
        // Nothing under way: nothing to wake or cancel (a cancel would also end the listener's
        // armed wait for no reason).
        if (UsesOf(index) == 0)
            return true;
        SignalReadEvent(index);
        port->CancelRequests();
        std::unique_lock<std::mutex> lock(usesEndedLock);
        if (usesEnded.wait_for(lock, kRetryInterval, [&] { return UsesOf(index) == 0; })) {
            return true;
        }
        if (limited && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// A slot this process got through fork() from its parent: taken (claimed or registered) and
// registered by another generation.
bool IsInherited(int index) {
    return ports[index].load() != nullptr &&
           slots[index].forkGeneration.load(std::memory_order_relaxed) != ProcessForkGeneration();
}

// Drops an inherited slot from this process's table without touching what it refers to. The
// device, its terminal settings, its locks and the slot's named objects are shared with the
// parent, which still uses them: closing the device would put back settings under the parent's
// port, closing the mutex handle would give up holds the parent owns. So the port object and the
// handle are left as they are (a few hundred bytes, gone with the process); only this process's
// own memory, the receive buffer, is freed. With requireOpen, a slot that was not registered
// (an open under way in the parent) is left alone. True for the one caller that forgot it.
bool ForgetInheritedSlot(int index, bool requireOpen) {
    uint32_t state = slots[index].state.load();
    do {
        if (state == kClosing)
            return false;  // forgotten, or being forgotten, by another thread of this process
        if (requireOpen && !(state & kOpen))
            return false;
    } while (!slots[index].state.compare_exchange_weak(state, kClosing));
    portMutexes[index].store(nullptr);
    std::free(rxBuffers[index].exchange(nullptr, std::memory_order_relaxed));
    rxCapacities[index].store(0, std::memory_order_relaxed);
    rxLengths[index].store(0, std::memory_order_relaxed);
    ReleasePortSlot(index);  // nothing left to free or close; marks the slot free, ports last
    return true;
}

}  // namespace

void SignalReadEvent(int index) {
    HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, ReadEventName(index).text);
    if (event == nullptr)
        return;
    SetEvent(event);
    CloseHandle(event);
}

PortUse::PortUse(int index) : index_(index) {
    if (!IsPortIndexInRange(index) || IsInherited(index))
        return;
    uint32_t state = slots[index].state.load();
    do {
        if (!(state & kOpen) || (state & kClosing))
            return;
    } while (!slots[index].state.compare_exchange_weak(state, state + 1));
    port_ = ports[index].load();
    if (port_ == nullptr)
        EndUse(index);  // cannot happen while the slot is open; stay safe
}

PortUse::PortUse(int index, Registered) : index_(index) {
    if (!IsPortIndexInRange(index))
        return;
    port_ = ports[index].load();
    if (port_ == nullptr)
        EndUse(index);  // cannot happen while the use is held; stay safe
}

PortUse::~PortUse() {
    if (port_ != nullptr)
        EndUse(index_);
}

bool IsSlotClosing(int index) {
    return IsPortIndexInRange(index) && (slots[index].state.load() & kClosing) != 0;
}

bool IsSlotFailed(int index) {
    return IsPortIndexInRange(index) && (slots[index].state.load() & kFailed) != 0;
}

void MarkSlotFailed(int index) {
    if (!IsPortIndexInRange(index))
        return;
    // Only a registered slot can fail; a claim that is still opening sees the failure itself.
    uint32_t state = slots[index].state.load();
    do {
        if (!(state & kOpen))
            return;
    } while (!slots[index].state.compare_exchange_weak(state, state | kFailed));
}

bool IsSlotInherited(int index) {
    return IsPortIndexInRange(index) && IsInherited(index);
}

bool ClosePort(int index) {
    if (!IsPortIndexInRange(index))
        return false;
    if (IsInherited(index))
        return ForgetInheritedSlot(index, true);
    if (!MarkClosing(index, true))
        return false;
    CSerialWnd* port = ports[index].load();
    if (port == nullptr)
        return false;  // cannot happen while the slot is open
    WaitOutUses(index, port, false);
    // No call uses the slot any more; Close ends the listener, so nothing touches the buffer
    // or the mutex that the release frees.
    port->Close();
    ReleasePortSlot(index);
    delete port;
    return true;
}

bool BeginUnloadClose(int index, bool waitForUses) {
    if (!IsPortIndexInRange(index) || !MarkClosing(index, false))
        return false;
    CSerialWnd* port = ports[index].load();
    if (port == nullptr)
        return true;
    if (waitForUses) {
        WaitOutUses(index, port, true);
    } else {
        SignalReadEvent(index);
        port->CancelRequests();
    }
    return true;
}

void ReleaseAllPorts(bool processTerminating) {
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (IsInherited(i)) {
            ForgetInheritedSlot(i, false);
            continue;
        }
        CSerialWnd* port = ports[i].load();
        if (port != nullptr) {
            // A slot that a host thread is closing right now stays with that close.
            if (!BeginUnloadClose(i, !processTerminating))
                continue;
            // Under the Windows loader lock a listener thread cannot finish exiting, so the
            // unload stops listeners without waiting on their thread handles.
            port->CloseAtUnload();
            ports[i].store(nullptr);
            delete port;
        }
        ReleasePortSlot(i);
    }
    ResetPortTable();
}
