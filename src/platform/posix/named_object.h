// Named kernel objects (events and mutexes) shared by the processes of one user.
//
// Each name is one file in a per-user directory (owner-only; refused when another user owns it
// or it is open to group or others) in a place no other user can write, mapped shared by every
// process that holds a handle. "Exists while some process holds a handle" is kept with
// kernel-released locks: a process that holds the object keeps a shared open-file-description lock
// on its file, which the kernel drops when the process dies; whoever then gets the exclusive lock
// is the last one and unlinks the file. A file nobody holds a lock on (its last holder was killed)
// counts as not existing. New files are initialised before they get their name, and re-initialised
// only under the exclusive lock, so no process ever maps a half-made object. Inside one process
// every handle of a name shares one NamedObject, so opening or creating a name the process already
// holds touches no file.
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
constexpr std::size_t kNamedPayloadSize = 1024;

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
    // place: the checked directory the object's file is in, kept open while the object lives.
    NamedObject(std::shared_ptr<void> place, std::string name, int fd, void* mapping,
                NamedKind kind);
    ~NamedObject();  // the process's last reference: leaves the object, unlinks it if last
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    void* Payload() const;
    NamedKind Kind() const { return kind_; }

    // A reference the object's user may park here to keep the object (and its mapping) alive
    // without a handle: an owned mutex does, until it is released. Guarded by the user.
    std::shared_ptr<void> keepAlive;

  private:
    std::shared_ptr<void> place_;
    std::string name_;
    int fd_;
    void* mapping_;
    NamedKind kind_;
};

// Opens the live object of that name, or creates it (running the initialiser) when no process
// holds one. existed tells which; a live object of the other kind fails with
// ERROR_INVALID_HANDLE. Null with the last error set on failure.
std::shared_ptr<NamedObject> CreateNamedObject(LPCSTR name, NamedKind kind,
                                               const NamedInitialiser& initialiser, bool& existed);

// Opens the live object of that name; ERROR_FILE_NOT_FOUND when no process holds one.
std::shared_ptr<NamedObject> OpenNamedObject(LPCSTR name, NamedKind kind);

// For tests only: the directory in which the per-user directory is made (it must be this user's
// and writable by nobody else); empty: the system's place (see named_object.cpp). Names opened
// afterwards use it; objects already open keep their files.
void SetNamedObjectBaseForTesting(const std::string& baseDirectory);

// At unload: frees the process's table of named objects if it holds none (false, and nothing
// freed, otherwise). Test settings (the base) go with it.
bool ReleaseNamedObjectRegistryIfUnused();

// The per-user directory names are made in now (for tests that look at the file system); empty
// when there is no place for them.
std::string NamedObjectDirectory();

}  // namespace orvane::posix
