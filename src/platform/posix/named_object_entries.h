// The shared hash table of a user's named objects and its liveness locks: looking a name up,
// joining its holders or making it, and leaving it (see named_object_entries.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/posix/named_object.h"
#include "platform/posix/named_object_table.h"

namespace orvane::posix::named {

// The names this process holds in its table, each with its one NamedObject.
using HeldNames = std::unordered_map<std::string, NamedObject*>;

// How long a process waits for the table's mutex before it gives up (ERROR_TIMEOUT): far longer
// than any step under it takes (a full table's reclaim is the longest, a few milliseconds).
constexpr DWORD kTableLockBoundMs = 5000;
// The bound in force: kTableLockBoundMs, but for tests (SetNamedTableLockBoundForTesting).
extern std::atomic<DWORD> g_tableLockBoundMs;

// The table's mutex, taken over from a process that died holding it (robust, made consistent),
// and waited for no longer than the bound. Locked() false: the last error is set
// (ERROR_TIMEOUT when another process holds it past the bound).
class TableLock {
  public:
    explicit TableLock(const Table& table);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool Locked() const { return locked_; }

  private:
    pthread_mutex_t* mutex_;
    bool locked_ = false;
};

// FNV-1a of the name, never a slot word's empty or freed value.
std::uint32_t HashOf(const std::string& name);

// The entry that carries name, or kNotFound; freeSlot gets the first slot a new entry of the
// name may take (kNotFound when the probe met none). The table lock is held.
std::uint32_t FindEntry(const Table& table, const std::string& name, std::uint32_t hash,
                        std::uint32_t& freeSlot);

enum class Mode { kOpen, kCreate };

// Looks the name up in the shared table and joins its holders (or, creating, makes it): the
// index of the entry this process now holds, or kNotFound with the last error set.
// The name must not be held by this process (its own lock would make a live entry look stale);
// heldHere is what it holds in this table.
std::uint32_t AcquireEntry(const Table& table, const std::string& name, NamedKind kind, Mode mode,
                           const NamedInitialiser* initialiser, const HeldNames& heldHere,
                           bool& existed, std::uint32_t& lockNumber);

// (lockNumber: the entry's, checked, fixed while this process holds it.)

// This process's last hold of an entry goes: the last holder of all frees it. lockNumber is the
// one AcquireEntry gave, not what the table says now.
void ReleaseEntry(const Table& table, std::uint32_t index, std::uint32_t lockNumber);

}  // namespace orvane::posix::named
