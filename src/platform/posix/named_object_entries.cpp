// The entries of a user's table of named objects: the hash table and the locks that say which
// entries live processes hold.
//
// Keeps: a name exists while some process (of this user) holds a handle and not a moment longer;
// a killed process stops counting at once (its locks die with it); the second creator of a live
// name opens it; payloads are initialised before the entry is published and re-initialised only
// under the entry's exclusive lock, so no process ever uses a half-made object; a process that
// dies holding the table mutex leaves it to the next (robust mutex, made consistent).
// Differs: at most 4096 names can be live at once (ERROR_NOT_ENOUGH_MEMORY beyond); a name of the
// other kind fails with ERROR_INVALID_HANDLE, as on Windows.
//
// Each entry has a lock number n, the lowest free one when it is made (so that one process's
// locks sit side by side and merge); byte kEntryLockBase + n of the table is shared by every
// process that holds the entry. Whoever gets it exclusively (under the table mutex) is the only
// holder: a creator meeting such an entry finds it stale (its holders were killed) and makes it
// new; an open meeting it frees it.
// Each entry also counts its holding processes, raised after a process takes the byte and
// lowered before it lets go, all under the table mutex: so among processes that run this code
// the count is never below the live holders, and above them only by the holders killed. A last
// close in the process that brings the count to zero frees the entry with no lock test; one
// that leaves it above zero only lets go of the byte, and if the others were in fact killed the
// entry is stale and reclaimed as any killed holder's is. A count is believed only with its seal
// (see named_object_layout.h): garbage another program writes costs the lock test, never a free
// under a holder; a too-high count at worst leaves a stale entry.
// Steps, with the table mutex held: create of a name nobody holds is one lock call (share the
// new entry's byte); the last close in the process one (unlock), or two when the count is not
// believed (convert to exclusive, which succeeds only for the last holder, then unlock); opening
// a live name two. None of them checks the file's size (see TableIntact).
#include "platform/posix/named_object_entries.h"

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/posix/clock.h"
#include "platform/posix/errors.h"

namespace orvane::posix::named {
namespace {

off_t LockByte(std::uint32_t lockNumber) {
    return kEntryLockBase + static_cast<off_t>(lockNumber);
}

// Whether a lock number read from the table can be one: any program of the user can write the
// file, and a number is used as an index and a lock byte.
bool ValidLockNumber(std::uint32_t number) {
    return number < kCapacity;
}

// The entry's holder count, when its seal vouches for it (lockNumber: the caller's checked one).
bool BelievedHolders(const Entry& entry, std::uint32_t lockNumber, std::uint32_t& holders) {
    holders = entry.holders;
    return entry.lockNumber == lockNumber && holders != kHoldersUnknown &&
           entry.holdersSeal == HoldersSeal(holders, lockNumber);
}

void SetHolders(Entry& entry, std::uint32_t lockNumber, std::uint32_t holders) {
    entry.holders = holders;
    entry.holdersSeal = HoldersSeal(holders, lockNumber);
}

// One more process holds a live entry (its lock byte taken, another process's found on it). A
// count not believed, or none on an entry another process holds, is garbage and becomes
// kHoldersUnknown for good: a guess could be too low.
void CountJoiner(Entry& entry, std::uint32_t lockNumber) {
    std::uint32_t holders = 0;
    if (BelievedHolders(entry, lockNumber, holders) && holders > 0)
        SetHolders(entry, lockNumber, holders + 1);  // at the top: kHoldersUnknown too
    else
        SetHolders(entry, lockNumber, kHoldersUnknown);
}

// Frees an entry whose every holder is gone (the caller holds byte lockNumber exclusively, and
// the table lock); lockNumber is one the caller checked. A slot followed by an empty one becomes
// empty, and so do the freed ones before it, so probes stay short.
void FreeEntry(const Table& table, std::uint32_t index, std::uint32_t lockNumber) {
    std::uint32_t* slots = table.Slots();
    if (slots[(index + 1) % kCapacity] != kSlotEmpty) {
        slots[index] = kSlotFreed;
    } else {
        slots[index] = kSlotEmpty;
        // Bounded, whatever another program writes into the slots meanwhile.
        std::uint32_t i = (index + kCapacity - 1) % kCapacity;
        for (std::uint32_t step = 1; step < kCapacity && slots[i] == kSlotFreed; ++step) {
            slots[i] = kSlotEmpty;
            i = (i + kCapacity - 1) % kCapacity;
        }
    }
    // After the slot: a process killed in between leaves the number taken, which the next
    // rebuild (RebuildLockNumbers) gives back.
    table.Header()->lockNumbers[lockNumber / 64] &= ~(std::uint64_t{1} << (lockNumber % 64));
}

// The lowest lock number free, taken; kNotFound when none is.
std::uint32_t TakeLockNumber(const Table& table) {
    std::uint64_t* words = table.Header()->lockNumbers;
    for (std::uint32_t word = 0; word < kCapacity / 64; ++word) {
        if (words[word] != ~std::uint64_t{0}) {
            const auto bit = static_cast<std::uint32_t>(__builtin_ctzll(~words[word]));
            words[word] |= std::uint64_t{1} << bit;
            return word * 64 + bit;
        }
    }
    return kNotFound;
}

// Marks exactly the numbers of the entries in use as taken (after a process died between
// freeing an entry and its number).
void RebuildLockNumbers(const Table& table) {
    TableHeader* header = table.Header();
    std::memset(header->lockNumbers, 0, sizeof header->lockNumbers);
    const std::uint32_t* slots = table.Slots();
    for (std::uint32_t index = 0; index < kCapacity; ++index) {
        if (slots[index] != kSlotEmpty && slots[index] != kSlotFreed) {
            const std::uint32_t number = table.Entries()[index].lockNumber;
            if (ValidLockNumber(number))  // a damaged entry keeps no number from others
                header->lockNumbers[number / 64] |= std::uint64_t{1} << (number % 64);
        }
    }
}

// Frees every entry no live process holds (left by killed processes), for a table that is full.
// The entries this process holds are skipped: its own locks never conflict with each other, so
// the exclusive lock would be granted on them too.
void ReclaimStaleEntries(const Table& table, const HeldNames& heldHere) {
    std::vector<bool> ours;
    try {
        ours.assign(kCapacity, false);
    } catch (const std::bad_alloc&) {
        return;  // the create then fails for want of room
    }
    for (const auto& held : heldHere)
        ours[held.second->index] = true;
    const std::uint32_t* slots = table.Slots();
    for (std::uint32_t index = 0; index < kCapacity; ++index) {
        if (slots[index] == kSlotEmpty || slots[index] == kSlotFreed || ours[index])
            continue;
        // A damaged entry stays: nothing tells who holds it.
        const std::uint32_t number = table.Entries()[index].lockNumber;
        if (!ValidLockNumber(number))
            continue;
        const off_t byte = LockByte(number);
        if (Lock(table.fd, F_WRLCK, false, byte) == 0) {
            FreeEntry(table, index, number);
            Lock(table.fd, F_UNLCK, false, byte);
        }
    }
    RebuildLockNumbers(table);
}

}  // namespace

std::atomic<DWORD> g_tableLockBoundMs{kTableLockBoundMs};

TableLock::TableLock(const Table& table) : mutex_(&table.Header()->mutex) {
    // A table made anew in another layout under this process (by a program that ignores the
    // users lock) is not touched beyond its header, and a mutex another program rewrote is not
    // locked (the C library may end the process on it).
    if (!TableHeaderIntact(table) || !TableMutexIntact(table)) {
        Fail(kDamagedTableError);
        return;
    }
    // Any program of the user can hold the mutex (a stopped or looping one, or one of another
    // layout): the wait ends, so an open, a close or a read does not hang on it.
#if !defined(__SANITIZE_THREAD__)
    const timespec deadline = DeadlineOn(CLOCK_MONOTONIC, g_tableLockBoundMs.load());
    int error = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
#else
    // ThreadSanitizer knows no clocklock (it would see the unlock of a mutex never locked), and
    // its timed-lock interceptor misses a mutex taken over from a dead owner: as mutex.cpp,
    // try first, then wait on the realtime clock, and record a takeover by hand.
    int error = pthread_mutex_trylock(mutex_);
    if (error == EBUSY) {
        const timespec deadline = DeadlineOn(CLOCK_REALTIME, g_tableLockBoundMs.load());
        error = pthread_mutex_timedlock(mutex_, &deadline);
        if (error == EOWNERDEAD) {
            __tsan_mutex_pre_lock(mutex_, __tsan_mutex_try_lock);
            __tsan_mutex_post_lock(mutex_, __tsan_mutex_try_lock, 0);
        }
    }
#endif
    if (error == EOWNERDEAD) {
        // Every change to the table is ordered so that a half-done one leaves it consistent.
        error = pthread_mutex_consistent(mutex_);
        if (error != 0)
            pthread_mutex_unlock(mutex_);
    }
    locked_ = error == 0;
    if (!locked_)
        FailFromErrno(error);
}

TableLock::~TableLock() {
    if (locked_)
        pthread_mutex_unlock(mutex_);
}

std::uint32_t HashOf(const std::string& name) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash | 2u;  // never kSlotEmpty or kSlotFreed
}

std::uint32_t FindEntry(const Table& table, const std::string& name, std::uint32_t hash,
                        std::uint32_t& freeSlot) {
    const std::uint32_t* slots = table.Slots();
    const Entry* entries = table.Entries();
    freeSlot = kNotFound;
    std::uint32_t index = hash % kCapacity;
    for (std::uint32_t probe = 0; probe < kCapacity; ++probe, index = (index + 1) % kCapacity) {
        const std::uint32_t slot = slots[index];
        if (slot == kSlotEmpty) {
            if (freeSlot == kNotFound)
                freeSlot = index;
            return kNotFound;
        }
        if (slot == kSlotFreed) {
            if (freeSlot == kNotFound)
                freeSlot = index;
            continue;
        }
        if (slot == hash && entries[index].nameLength == name.size() &&
            std::memcmp(entries[index].name, name.data(), name.size()) == 0) {
            return index;
        }
    }
    return kNotFound;
}

std::uint32_t AcquireEntry(const Table& table, const std::string& name, NamedKind kind, Mode mode,
                           const NamedInitialiser* initialiser, const HeldNames& heldHere,
                           bool& existed, std::uint32_t& lockNumber) {
    TableLock lock(table);
    if (!lock.Locked())
        return kNotFound;
    const bool creating = mode == Mode::kCreate;
    const std::uint32_t hash = HashOf(name);
    std::uint32_t freeSlot = kNotFound;
    std::uint32_t index = FindEntry(table, name, hash, freeSlot);
    Entry* entries = table.Entries();
    if (index != kNotFound) {
        const std::uint32_t number = entries[index].lockNumber;
        if (!ValidLockNumber(number)) {
            Fail(kDamagedTableError);
            return kNotFound;
        }
        const off_t byte = LockByte(number);
        if (Lock(table.fd, F_WRLCK, false, byte) != 0) {
            if (!HeldElsewhere(errno)) {
                FailFromErrno();
                return kNotFound;
            }
            // Live: held by another process.
            if (entries[index].kind != static_cast<std::uint32_t>(kind)) {
                Fail(ERROR_INVALID_HANDLE);  // what Windows says for a name of another kind
                return kNotFound;
            }
            if (Lock(table.fd, F_RDLCK, false, byte) != 0) {
                FailFromErrno();
                return kNotFound;
            }
            CountJoiner(entries[index], number);
            existed = true;
            lockNumber = number;
            return index;
        }
        // Stale: its holders were killed. It does not exist; a creator makes it new in place.
        if (!creating) {
            FreeEntry(table, index, number);
            Lock(table.fd, F_UNLCK, false, byte);
            Fail(ERROR_FILE_NOT_FOUND);
            return kNotFound;
        }
        Entry& entry = entries[index];
        std::memset(entry.payload, 0, sizeof entry.payload);
        entry.kind = static_cast<std::uint32_t>(kind);
        bool ready = !initialiser->initialise || initialiser->initialise(entry.payload);
        // Exclusive to shared in one step.
        if (ready && Lock(table.fd, F_RDLCK, false, byte) != 0) {
            FailFromErrno();
            if (initialiser->discard)
                initialiser->discard(entry.payload);
            ready = false;
        }
        if (!ready) {
            DWORD error = GetLastError();
            FreeEntry(table, index, number);
            Lock(table.fd, F_UNLCK, false, byte);
            SetLastError(error);
            return kNotFound;
        }
        SetHolders(entry, number, 1);  // whatever the killed holders left
        lockNumber = number;
        return index;
    }
    if (!creating) {
        Fail(ERROR_FILE_NOT_FOUND);
        return kNotFound;
    }
    if (freeSlot == kNotFound) {
        // Both walks below touch every page of the table.
        if (!TableIntact(table)) {
            Fail(kDamagedTableError);
            return kNotFound;
        }
        ReclaimStaleEntries(table, heldHere);
        FindEntry(table, name, hash, freeSlot);
        if (freeSlot == kNotFound) {
            Fail(ERROR_NOT_ENOUGH_MEMORY);
            return kNotFound;
        }
    }
    if (!ReserveEntryUnit(table, freeSlot))
        return kNotFound;
    // The entry is filled before its slot names it: a process killed in between leaves the slot
    // as it was.
    std::uint32_t number = TakeLockNumber(table);
    if (number == kNotFound) {
        if (!TableIntact(table)) {
            Fail(kDamagedTableError);
            return kNotFound;
        }
        RebuildLockNumbers(table);
        number = TakeLockNumber(table);
        if (number == kNotFound) {
            Fail(ERROR_NOT_ENOUGH_MEMORY);
            return kNotFound;
        }
    }
    index = freeSlot;
    Entry& entry = entries[index];
    std::memset(&entry, 0, sizeof entry);
    entry.lockNumber = number;
    entry.kind = static_cast<std::uint32_t>(kind);
    entry.nameLength = static_cast<std::uint32_t>(name.size());
    std::memcpy(entry.name, name.data(), name.size());
    TableHeader* header = table.Header();
    const auto giveBack = [&] {
        header->lockNumbers[number / 64] &= ~(std::uint64_t{1} << (number % 64));
    };
    if (initialiser->initialise && !initialiser->initialise(entry.payload)) {
        giveBack();
        return kNotFound;
    }
    if (Lock(table.fd, F_RDLCK, false, LockByte(number)) != 0) {
        FailFromErrno();
        if (initialiser->discard)
            initialiser->discard(entry.payload);
        giveBack();
        return kNotFound;
    }
    SetHolders(entry, number, 1);
    table.Slots()[index] = hash;
    lockNumber = number;
    return index;
}

// This process's last hold of an entry goes: the last holder of all frees it.
void ReleaseEntry(const Table& table, std::uint32_t index, std::uint32_t lockNumber) {
    TableLock lock(table);
    if (lock.Locked()) {
        Entry& entry = table.Entries()[index];
        std::uint32_t holders = 0;
        if (BelievedHolders(entry, lockNumber, holders) && holders > 0) {
            // Lowered before the byte goes; one left means none but this process.
            if (holders == 1)
                FreeEntry(table, index, lockNumber);
            else
                SetHolders(entry, lockNumber, holders - 1);
        } else if (Lock(table.fd, F_WRLCK, false, LockByte(lockNumber)) == 0) {
            FreeEntry(table, index, lockNumber);
        }
    }
    // Without the table lock (a broken or stuck table) the entry stays: it counts as stale once no
    // process holds it, and is reclaimed.
    Lock(table.fd, F_UNLCK, false, LockByte(lockNumber));
}

}  // namespace orvane::posix::named
