// Named kernel objects (events and mutexes) shared by the processes of one user.
//
// All names of a user live in one table file, in a directory only that user can write (see
// named_object_place.cpp for where), mapped once by each process that holds a name; each entry
// has the object's payload. "Exists while some process holds a handle" is kept with kernel-released
// locks: each process that holds a name keeps a shared open-file-description lock on the
// entry's byte of the table, which the kernel drops when the process dies; an entry nobody holds
// a lock on (its last holder was killed) counts as not existing and is reclaimed. Payloads are
// initialised before the entry is published, and re-initialised only under the entry's
// exclusive lock, so no process ever uses a half-made object.
// Inside one process every handle of a name shares one NamedObject, so opening or creating a
// name the process already holds touches no file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32.h"

namespace orvane::posix {

// Events and mutexes share one namespace, as on Windows.
enum class NamedKind : std::uint32_t { kEvent = 1, kMutex = 2 };

// The payload of a named object may hold at most this many bytes.
constexpr std::size_t kNamedPayloadSize = 192;

// What a creator does to a new payload (zero-filled) before any other process can see it.
struct NamedInitialiser {
    // Fills the payload; false (with the last error set) fails the creation.
    std::function<bool(void* payload)> initialise;
    // Undoes what initialise did when the payload is thrown away unpublished (another creator
    // won the race for the name). May be empty.
    std::function<void(void* payload)> discard;
};

class NamedObject {
  public:
    // table: this process's view of the table the entry is in, kept open while the object lives.
    NamedObject(std::shared_ptr<void> table, std::uint32_t index, void* payload, NamedKind kind);
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    void* Payload() const { return payload_; }
    NamedKind Kind() const { return kind_; }

    // A reference the object's user may park here to keep the object (and its mapping) alive
    // without a handle: an owned mutex does, until it is released. Guarded by the user.
    std::shared_ptr<void> keepAlive;

    // Kept by named_object.cpp, under the lock of this process's names: the references given
    // out (the last one to go releases the entry), the name and where its entry is.
    std::size_t references = 0;
    std::string name;
    std::shared_ptr<void> table;
    std::uint32_t index;
    std::uint32_t lockNumber = 0;

  private:
    void* payload_;
    NamedKind kind_;
};

// Opens the live object of that name, or creates it (running the initialiser) when no process
// holds one. existed tells which; a live object of the other kind fails with
// ERROR_INVALID_HANDLE. Null with the last error set on failure; among the failures of the
// user's table: ERROR_PATH_NOT_FOUND (no safe place for it), ERROR_ACCESS_DENIED (its directory
// or file is not the user's private one), ERROR_NOT_ENOUGH_MEMORY (full), ERROR_DISK_FULL,
// ERROR_INVALID_HANDLE (damaged, or another layout's), ERROR_TIMEOUT (another process holds its
// mutex past the bound).
std::shared_ptr<NamedObject> CreateNamedObject(LPCSTR name, NamedKind kind,
                                               const NamedInitialiser& initialiser, bool& existed);

// Opens the live object of that name; ERROR_FILE_NOT_FOUND when no process holds one.
std::shared_ptr<NamedObject> OpenNamedObject(LPCSTR name, NamedKind kind);

// Test hook, in the tests' build of the library only (ORVANE_TEST_HOOKS), as are the other two
// below: the directory in which the per-user directory is made (it must be this user's and
// writable by nobody else); empty: the system's place (see named_object_place.cpp). Names opened
// afterwards use it; objects already open keep their files.
void SetNamedObjectBaseForTesting(const std::string& baseDirectory);

// At unload: frees the process's table of named objects if it holds none (false, and nothing
// freed, otherwise). Test settings (the base) go with it.
bool ReleaseProcessNamesIfUnused();

// Test hook: whether this process holds name and the shared table publishes it at the entry
// this process holds (a live entry re-made under a holder would fail this).
bool NamedObjectPublishedForTesting(LPCSTR name);

// Test hook: the per-user directory names are made in now (for tests that look at the file
// system); empty when there is no place for them.
std::string NamedObjectDirectory();

// Test hook: takes the mutex of the table this process holds names in and keeps it (never
// released), for a child that then dies or stops holding it. False when no table is open or
// the lock fails.
bool HoldNamedTableMutexForTesting();

// Test hook: how long a wait for the table's mutex may last before it fails with ERROR_TIMEOUT
// (0: the shipped bound).
void SetNamedTableLockBoundForTesting(DWORD milliseconds);

}  // namespace orvane::posix
