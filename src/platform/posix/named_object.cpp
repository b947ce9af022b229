// Named kernel objects: the process's own map of the names it holds, over the user's shared
// table (named_object_entries.cpp), its file (named_object_table.cpp) and its place
// (named_object_place.cpp).
//
// Keeps: every handle of a name in one process shares one NamedObject, so opening or creating a
// name the process already holds touches no file; the last release in the process does its lock
// steps before a new acquire of the name can start, so a re-open racing the last close never
// takes this process's own lock for a stale entry; the table stays open while the process holds
// a name in it, and closes with the last.
// Differs: names are shared by every process of the user rather than of one logon session; the
// Windows "Global\" and "Local\" prefixes are plain characters of the name; a name longer than
// 255 bytes fails with ERROR_FILENAME_EXCED_RANGE. A mutex that a thread of this process
// abandoned stays until another thread takes it over or the process ends, even when every
// handle was closed. A child forked without exec shares its parent's holds (the table
// descriptor and its locks).
#include "platform/posix/named_object.h"

#include <pthread.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/posix/first_use_global.h"
#include "platform/posix/named_object_entries.h"
#include "platform/posix/named_object_place.h"
#include "platform/posix/named_object_table.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix {
namespace {

using named::AcquireEntry;
using named::FindEntry;
using named::HashOf;
using named::HeldNames;
using named::kMaxName;
using named::kNotFound;
using named::Mode;
using named::OpenParent;
using named::OpenTable;
using named::ReleaseEntry;
using named::Table;
using named::TableLock;

// This process's side of the named objects: the table it holds names in and those names.
struct ProcessNames {
    std::mutex mutex;  // guards everything here and every NamedObject's count
    std::string base;  // SetNamedObjectBaseForTesting's parent directory; empty: the system's place
    // The table this process holds names in; expired while it holds none. The names in objects
    // belong to it.
    std::weak_ptr<Table> table;
    HeldNames objects;
};

// Named objects may be closed from the unload path after static destructors. Freed at unload
// once this process holds no named object.
FirstUseGlobal<ProcessNames> g_processNames;

ProcessNames& TheProcessNames() {
    return g_processNames.Get();
}

// Runs, with the process names' lock held, when the count of a NamedObject reaches zero.
void Forget(ProcessNames& names, NamedObject* object) {
    auto known = names.objects.find(object->name);
    if (known != names.objects.end() && known->second == object)
        names.objects.erase(known);
    auto* table = static_cast<Table*>(object->table.get());
    ReleaseEntry(*table, object->index, object->lockNumber);
    delete object;  // its table reference goes with it: the last closes the table
}

// One reference (a handle's, or a parked keepAlive) to a NamedObject whose count the caller
// has raised already, with the process names' lock held and released again: the last reference
// to go releases the object.
std::shared_ptr<NamedObject> Reference(NamedObject* object) {
    try {
        return std::shared_ptr<NamedObject>(object, [](NamedObject* released) {
            ProcessNames& names = TheProcessNames();
            std::lock_guard<std::mutex> lock(names.mutex);
            if (--released->references == 0)
                Forget(names, released);
        });
    } catch (const std::bad_alloc&) {
        // The deleter has run already (shared_ptr's guarantee): the count is back.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<NamedObject> Acquire(LPCSTR name, NamedKind kind, Mode mode,
                                     const NamedInitialiser* initialiser, bool& existed) {
    existed = false;
    if (name == nullptr || name[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::size_t length = std::strlen(name);
    if (length > kMaxName) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    ProcessNames& names = TheProcessNames();
    std::unique_lock<std::mutex> lock(names.mutex);
    std::shared_ptr<Table> table = names.table.lock();
    const std::string key(name, length);
    if (table) {
        auto known = names.objects.find(key);
        if (known != names.objects.end()) {
            NamedObject* object = known->second;
            if (object->Kind() != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            ++object->references;
            lock.unlock();  // Reference's failure path runs the release, which takes the lock
            std::shared_ptr<NamedObject> held = Reference(object);
            existed = held != nullptr;
            return held;
        }
    }
    if (!table) {
        table = OpenTable(names.base, mode == Mode::kCreate);
        if (!table)
            return nullptr;
        names.table = table;
        names.objects.clear();
    }
    std::uint32_t lockNumber = 0;
    const std::uint32_t index =
        AcquireEntry(*table, key, kind, mode, initialiser, names.objects, existed, lockNumber);
    if (index == kNotFound) {
        DWORD error = GetLastError();
        table.reset();  // with the lock held: it may be the last reference, closing the table
        SetLastError(error);
        return nullptr;
    }
    NamedObject* object = nullptr;
    try {
        object = new NamedObject(table, index, table->Entries()[index].payload, kind);
        object->name = key;
        object->lockNumber = lockNumber;
        object->references = 1;
        names.objects[key] = object;
    } catch (const std::bad_alloc&) {
        if (object)
            delete object;
        ReleaseEntry(*table, index, lockNumber);
        table.reset();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    table.reset();
    lock.unlock();
    return Reference(object);
}

}  // namespace

NamedObject::NamedObject(std::shared_ptr<void> owner, std::uint32_t entry, void* payload,
                         NamedKind kind)
    : table(std::move(owner)), index(entry), payload_(payload), kind_(kind) {}

std::shared_ptr<NamedObject> CreateNamedObject(LPCSTR name, NamedKind kind,
                                               const NamedInitialiser& initialiser, bool& existed) {
    return Acquire(name, kind, Mode::kCreate, &initialiser, existed);
}

std::shared_ptr<NamedObject> OpenNamedObject(LPCSTR name, NamedKind kind) {
    bool existed = false;
    return Acquire(name, kind, Mode::kOpen, nullptr, existed);
}

bool ReleaseProcessNamesIfUnused() {
    return g_processNames.Release([](ProcessNames& names) {
        std::lock_guard<std::mutex> lock(names.mutex);
        return names.table.expired();
    });
}

#ifdef ORVANE_TEST_HOOKS
void SetNamedObjectBaseForTesting(const std::string& baseDirectory) {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    names.base = baseDirectory;
    names.table.reset();  // objects already open keep theirs
    names.objects.clear();
}

std::string NamedObjectDirectory() {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    std::string parentPath;
    std::string leaf;
    const UniqueFd parent(OpenParent(names.base, parentPath, leaf));
    if (!parent)
        return std::string();
    return parentPath + "/" + leaf;
}

bool NamedObjectPublishedForTesting(LPCSTR name) {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    std::shared_ptr<Table> table = names.table.lock();
    auto known = names.objects.find(name);
    if (!table || known == names.objects.end())
        return false;
    TableLock tableLock(*table);
    std::uint32_t freeSlot = kNotFound;
    const std::string key(name);
    return tableLock.Locked() &&
           FindEntry(*table, key, HashOf(key), freeSlot) == known->second->index;
}

bool HoldNamedTableMutexForTesting() {
    ProcessNames& names = TheProcessNames();
    std::lock_guard<std::mutex> lock(names.mutex);
    std::shared_ptr<Table> table = names.table.lock();
    if (!table)
        return false;
    const int error = pthread_mutex_lock(&table->Header()->mutex);
    return error == 0 ||
           (error == EOWNERDEAD && pthread_mutex_consistent(&table->Header()->mutex) == 0);
}

void SetNamedTableLockBoundForTesting(DWORD milliseconds) {
    named::g_tableLockBoundMs.store(milliseconds != 0 ? milliseconds : named::kTableLockBoundMs);
}
#endif

}  // namespace orvane::posix
