// The port table's storage and the slot operations (claim, release, release-all at unload).
#include "registry/port_table.h"

#include <cstdlib>

#include "platform/process_fork.h"
#include "platform/test_points.h"
#include "registry/slot_names.h"

std::atomic<CSerialWnd*> ports[MAX_PORTS];
std::atomic<HANDLE> portMutexes[MAX_PORTS];
std::atomic<unsigned char*> rxBuffers[MAX_PORTS];
std::atomic<int32_t> rxLengths[MAX_PORTS];
std::atomic<int32_t> rxCapacities[MAX_PORTS];
SlotRecord slots[MAX_PORTS];
std::atomic<int32_t> debugEnabled;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The entry points take the slot once it is marked open; a free slot has no marks and no uses.
void MarkSlotOpen(int index, bool holdUse) {
    slots[index].state.store(kSlotOpen | (holdUse ? 1u : 0u));
}

void MarkSlotFree(int index) {
    SlotRecord& slot = slots[index];
    slot.state.store(0);
    slot.drainStalled.store(false, kRelaxed);
    slot.drainPasses.store(0, kRelaxed);
    slot.failureTaken.store(false, kRelaxed);
    slot.forkGeneration.store(0, kRelaxed);
}

void FreeReceiveBuffer(int index) {
    std::free(rxBuffers[index].exchange(nullptr, kRelaxed));
    rxCapacities[index].store(0, kRelaxed);
    rxLengths[index].store(0, kRelaxed);
}

void CloseSlotMutex(int index) {
    HANDLE mutex = portMutexes[index].exchange(nullptr);
    if (mutex != nullptr)
        CloseHandle(mutex);
}

}  // namespace

void ResetPortTable() {
    for (auto& entry : ports)
        entry.store(nullptr);
    for (auto& entry : rxBuffers)
        entry.store(nullptr, kRelaxed);
    for (auto& entry : rxCapacities)
        entry.store(0, kRelaxed);
    for (auto& entry : rxLengths)
        entry.store(0, kRelaxed);
    for (auto& entry : portMutexes)
        entry.store(nullptr);
    for (int i = 0; i < MAX_PORTS; ++i)
        MarkSlotFree(i);
}

int FindFreeSlot() {
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (ports[i].load() == nullptr)
            return i;
    }
    return -1;
}

int ClaimFreeSlot(CSerialWnd* port) {
    if (port == nullptr)
        return -1;
    for (int i = 0; i < MAX_PORTS; ++i) {
        CSerialWnd* expected = nullptr;
        if (ports[i].load() == nullptr && ports[i].compare_exchange_strong(expected, port))
            return i;
    }
    return -1;
}

DWORD CompleteRegistration(int index, bool holdUse) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, SlotMutexName(index).text);
    if (mutex == nullptr) {
        DWORD code = GetLastError();
        return code != 0 ? code : static_cast<DWORD>(ERROR_GEN_FAILURE);
    }
    // The mutex first: the event handler takes a slot with a mutex as registered, and the entry
    // points take it once it is marked open.
    portMutexes[index].store(mutex);
    slots[index].forkGeneration.store(ProcessForkGeneration(), kRelaxed);
    ORVANE_PAUSE_POINT("registration: between the mutex and the open mark");
    MarkSlotOpen(index, holdUse);
    return 0;
}

int RegisterPort(CSerialWnd* port, int index) {
    if (!IsPortIndexInRange(index) || port == nullptr)
        return -1;
    // The claim is one compare-exchange: of two registrations of one free slot, exactly one gets
    // it; the other sees it taken and returns -1.
    CSerialWnd* expected = nullptr;
    if (!ports[index].compare_exchange_strong(expected, port))
        return -1;
    if (CompleteRegistration(index) != 0) {
        // Every slot in use must have a working mutex (the drain and the reads lock it around
        // every use of the buffer), so without one the registration fails as for a taken slot:
        // the slot is free again and the caller closes and destroys its object.
        ports[index].store(nullptr);
        return -1;
    }
    return index;
}

void ReleasePortSlot(int index) {
    if (!IsPortIndexInRange(index))
        return;
    // The ports entry is cleared last, not first: until then no open can claim the slot, so a
    // new registration never has its fresh mutex closed by this release.
    MarkSlotFree(index);
    FreeReceiveBuffer(index);
    CloseSlotMutex(index);
    ports[index].store(nullptr);
}
