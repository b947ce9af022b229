// The layout of a user's table of named objects, as every process of the user (and every version
// of the library it runs) reads it: this file is a contract between processes, not a private
// detail. A change to anything here needs a new kLayoutVersion, and a change that should let an
// older version run beside this one needs a new table name too.
//
// The table ("objects" in the object directory): a header with a robust, process-shared mutex
// that guards every entry, then one slot word and one fixed-size entry (name, kind, payload) per
// possible name, found by hashing with linear probing. Liveness is open-file-description locks
// on the process's single descriptor of the table:
// - byte 0 (kUsersByte): shared by every process that has the table open;
// - byte kEntryLockBase + n, for the lock number n an entry is given when it is made: shared by
//   every process that holds the entry.
// Beside its lock byte each entry counts its holding processes (Entry::holders), so that a
// process leaving an entry learns from memory, not from a lock test, whether it was the last.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "platform/posix/named_object.h"

namespace orvane::posix::named {

constexpr std::uint32_t kMagic = 0x4F52564Eu;  // "ORVN"
// 3: the header carries the table's size. 4: entries count their holders. 5: the entries'
// space is reserved a unit at a time.
constexpr std::uint32_t kLayoutVersion = 5;
constexpr std::uint32_t kCapacity = 4096;
// The entries' space is reserved on the file system (so that a full one is an error code, never
// SIGBUS) as units of this many bytes, eight entries each, when an entry in one is first made.
constexpr std::size_t kReserveUnit = 4096;
constexpr std::uint32_t kEntriesPerUnit = 8;
constexpr std::uint32_t kEntryUnits = kCapacity / kEntriesPerUnit;
constexpr std::size_t kMaxName = 255;
constexpr const char* kTableName = "objects";

// Slot words: 0 empty (ends a probe), 1 freed (a probe goes on past it), else the name's hash
// with bit 1 set.
constexpr std::uint32_t kSlotEmpty = 0;
constexpr std::uint32_t kSlotFreed = 1;

// The first five fields say which layout a table has; every version keeps them where they are, so
// that any version can tell a table it must not read.
struct TableHeader {
    std::uint32_t magic;  // set last: a table is usable once it carries it
    std::uint32_t version;
    std::uint32_t capacity;
    std::uint32_t entrySize;
    std::uint64_t tableSize;  // of the whole file: kTableSize
    pthread_mutex_t mutex;    // robust, process-shared: guards slots, entries and lockNumbers
    // Lock numbers in use (bit n: some entry's lockNumber is n). Numbers are given out lowest
    // first, so the locks one process holds sit side by side and the kernel merges them: the
    // kernel walks a file's lock list on every lock call, and 2048 scattered locks made each
    // call several times dearer.
    std::uint64_t lockNumbers[kCapacity / 64];
    // Entry units whose space is reserved (bit u: entries u * kEntriesPerUnit onwards). Set only
    // after the reservation succeeded, never cleared while the file lives; the header and the
    // slots are reserved when the table is made.
    std::uint64_t reservedUnits[kEntryUnits / 64];
};

struct Entry {
    std::uint32_t kind;
    std::uint32_t nameLength;
    std::uint32_t lockNumber;  // its holders lock byte kEntryLockBase + lockNumber of the table
    // How many processes hold the entry, changed under the table mutex: raised once a process
    // holds the lock byte, lowered before it lets go, so never below the live holders (above
    // them by one per holder killed). Believed only while holdersSeal is HoldersSeal(holders,
    // lockNumber) and holders is not kHoldersUnknown; else a leaving process tests the lock byte.
    std::uint32_t holders;
    std::uint32_t holdersSeal;
    std::uint32_t reserved[3];
    char name[kMaxName + 1];
    alignas(64) unsigned char payload[kNamedPayloadSize];
};
static_assert(sizeof(Entry) == 512, "entries are 512 bytes");
static_assert(sizeof(Entry) * kEntriesPerUnit == kReserveUnit, "a unit holds whole entries");

constexpr std::size_t kSlotsOffset = 4096;
constexpr std::size_t kEntriesOffset = kSlotsOffset + kCapacity * sizeof(std::uint32_t);
constexpr std::size_t kTableSize = kEntriesOffset + kCapacity * sizeof(Entry);
static_assert(sizeof(TableHeader) <= kSlotsOffset, "the header fits its page");
static_assert(kEntriesOffset % kReserveUnit == 0, "units start on a unit boundary");

constexpr off_t kUsersByte = 0;
constexpr off_t kEntryLockBase = 16;

constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;

// A holder count nobody can vouch for (it would have overflowed): kept, never believed.
constexpr std::uint32_t kHoldersUnknown = 0xFFFFFFFFu;

// What holdersSeal says for a count written by a holder: a word another program writes into the
// entry (or a count of another entry's lock number) fails it, so garbage is never believed.
constexpr std::uint32_t HoldersSeal(std::uint32_t holders, std::uint32_t lockNumber) {
    return ~holders ^ (lockNumber * 0x9E3779B1u) ^ 0x484F4C44u;
}

}  // namespace orvane::posix::named
