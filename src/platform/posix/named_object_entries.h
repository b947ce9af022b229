// The shared hash table of a user's named objects and its liveness locks: looking a name up,
// joining its holders or making it, and leaving it (see named_object_entries.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/posix/named_object.h"
#include "platform/posix/named_object_table.h"

namespace orvane::posix::named {

// The names this process holds in its table, each with its one NamedObject.
using HeldNames = std::unordered_map<std::string, NamedObject*>;

// The table's mutex, taken over from a process that died holding it: every change to the
// table is ordered so that a half-done one leaves it consistent. Locked() false: the last error
// is set.
class TableLock {
  public:
    explicit TableLock(TableHeader* header);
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
                           bool& existed);

// This process's last hold of an entry goes: the last holder of all frees it.
void ReleaseEntry(const Table& table, std::uint32_t index, std::uint32_t lockNumber);

}  // namespace orvane::posix::named
