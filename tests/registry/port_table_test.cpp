// The port table: claiming, finding and releasing slots, and their named mutexes.
#include "registry/port_table.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "slot_fixture.h"
#include "support/start_together.h"

namespace orvane::test {
namespace {

using PortTable = TableTest;

// A slot is spread over several parallel arrays, so all five entries are checked: the port pointer
// alone would not show a mutex handle or receive block left behind.
bool SlotIsClear(int index) {
    return ports[index].load() == nullptr && portMutexes[index].load() == nullptr &&
           RxBuffer(index) == nullptr && RxLength(index) == 0 && RxCapacity(index) == 0;
}

TEST_F(PortTable, RegisterPortRefusesOutOfRangeIndexes) {
    // MAX_PORTS is the first index past the end. The port lives on the stack, so a refused call
    // must not keep its address.
    for (int index : {MAX_PORTS, -1, -5, 1 << 30}) {
        CSerialWnd port;
        EXPECT_EQ(RegisterPort(&port, index), -1) << index;
    }
    // The whole table is checked, because a refused index must not have written to some other slot
    // either.
    for (int i = 0; i < MAX_PORTS; ++i)
        ASSERT_TRUE(SlotIsClear(i)) << i;
}

TEST_F(PortTable, RegisterPortOnATakenSlotKeepsTheFirstPortAndMutex) {
    CSerialWnd* first = RegisterIdle(3);
    ASSERT_NE(first, nullptr);
    HANDLE mutex = portMutexes[3].load();
    ASSERT_NE(mutex, nullptr);

    CSerialWnd second;
    EXPECT_EQ(RegisterPort(&second, 3), -1);
    EXPECT_EQ(ports[3].load(), first);
    // The same handle value as before shows that the losing call neither replaced nor cleared the
    // mutex of the port that holds the slot.
    EXPECT_EQ(portMutexes[3].load(), mutex);
}

TEST_F(PortTable, RegisterPortCreatesTheNamedSlotMutex) {
    ASSERT_NE(RegisterIdle(7), nullptr);
    // OpenMutexA opens an existing object and never creates one, so a handle here proves that
    // RegisterPort made the mutex, with the slot index ending its name.
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "serial_port_mutex_id_7");
    EXPECT_NE(opened, nullptr);
    if (opened != nullptr)
        CloseHandle(opened);
    // The slot's receive entries stay as a free slot has them.
    EXPECT_EQ(RxBuffer(7), nullptr);
    EXPECT_EQ(RxLength(7), 0);
}

TEST_F(PortTable, RacingRegistrationsOfOneIndexHaveOneWinner) {
    constexpr int kThreads = 8;
    std::vector<CSerialWnd*> candidates;
    // Allocated on the heap because the winner stays in the table after the test body ends, until
    // TearDown closes the slot.
    for (int i = 0; i < kThreads; ++i)
        candidates.push_back(new CSerialWnd());
    std::atomic<int> winners{0};
    RunTogether(kThreads, [&](int i) {
        if (RegisterPort(candidates[i], 11) == 11)
            ++winners;
    });
    EXPECT_EQ(winners.load(), 1);
    // A losing registration leaves its object with the caller, so the seven losers are deleted
    // here; deleting the winner too would leave a dangling pointer in slot 11.
    for (CSerialWnd* candidate : candidates) {
        if (ports[11].load() != candidate)
            delete candidate;  // the winner goes with the slot
    }
}

TEST_F(PortTable, FindFreeSlotReturnsTheLowestFreeIndex) {
    EXPECT_EQ(FindFreeSlot(), 0);
    CSerialWnd* held[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(held[i] = RegisterIdle(i), nullptr);
    // Slots 0 and 2 stay taken, so the lowest free index is the gap at 1, not 3. The release
    // leaves the object alone, hence the delete.
    ReleasePortSlot(1);
    delete held[1];
    EXPECT_EQ(FindFreeSlot(), 1);
    // FindFreeSlot takes nothing: asking again gives the same answer.
    EXPECT_EQ(FindFreeSlot(), 1);
}

TEST_F(PortTable, FindFreeSlotReportsAFullTable) {
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (ports[i].load() == nullptr) {
            ASSERT_NE(RegisterIdle(i), nullptr) << i;
        }
    }
    EXPECT_EQ(FindFreeSlot(), -1);
}

TEST_F(PortTable, ReleasePortSlotOutOfRangeChangesNothing) {
    CSerialWnd* port = RegisterIdle(0);
    ASSERT_NE(port, nullptr);
    ReleasePortSlot(MAX_PORTS);
    ReleasePortSlot(-5);
    EXPECT_EQ(ports[0].load(), port);
    EXPECT_NE(portMutexes[0].load(), nullptr);
}

TEST_F(PortTable, ReleasePortSlotDiscardsHeldBytesAndLeavesThePortObject) {
    CSerialWnd* port = RegisterIdle(5);
    ASSERT_NE(port, nullptr);
    // 1025 bytes are the capacity of 1024 plus one for the terminator. The 11 bytes copied are ten
    // characters and their zero, so the length stored is 10.
    auto* block = static_cast<unsigned char*>(std::malloc(1025));
    std::memcpy(block, "held bytes", 11);
    rxBuffers[5].store(block);
    rxLengths[5].store(10);
    rxCapacities[5].store(1024);

    ReleasePortSlot(5);
    EXPECT_TRUE(SlotIsClear(5));
    // Slots 0 to 4 were never taken here, so the lowest free index is 0, not the slot just
    // released.
    EXPECT_EQ(FindFreeSlot(), 0);
    // The object is still the caller's: closing and destroying it is sound (and not doubled).
    EXPECT_EQ(port->Close(), 0);
    delete port;

    // A released slot can be registered again at once.
    EXPECT_NE(RegisterIdle(5), nullptr);
}

}  // namespace
}  // namespace orvane::test
