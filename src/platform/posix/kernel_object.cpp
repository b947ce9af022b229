// Kernel objects and the process's handle table: KernelObject, CloseHandle, WaitForSingleObject.
//
// Keeps: a handle names one object until it is closed; a closed or never-issued handle fails
// with ERROR_INVALID_HANDLE; handle values are never reused, so a stale handle cannot name a
// newer object; an object in use by a call stays alive while another thread closes its handle.
// Values are multiples of 4 and never null or INVALID_HANDLE_VALUE, as on Windows.
// Differs: handles are not inherited by child processes and cannot be duplicated.
//
// Every I/O call looks a handle up, so lookups take the table's lock shared and do no
// allocation; only insert and remove take it exclusively.
#include "platform/posix/kernel_object.h"
#include "platform/posix/first_use_global.h"
#include "platform/posix/io_service.h"
#include "platform/posix/named_object.h"
#include "platform/posix/thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace orvane::posix {
namespace {

class HandleTable {
  public:
    HANDLE Insert(std::shared_ptr<KernelObject> object) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        std::uintptr_t value = next_;
        try {
            objects_.emplace(value, std::move(object));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        next_ += 4;
        return reinterpret_cast<HANDLE>(value);
    }

    std::shared_ptr<KernelObject> Lookup(HANDLE handle) const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == objects_.end())
            return nullptr;
        return found->second;
    }

    std::shared_ptr<KernelObject> Remove(HANDLE handle) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == objects_.end())
            return nullptr;
        std::shared_ptr<KernelObject> object = std::move(found->second);
        objects_.erase(found);
        return object;
    }

    bool Empty() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return objects_.empty();
    }

  private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
    std::uintptr_t next_ = 4;
};

// Handles may still be closed from static destructors and the unload path. Freed at unload once
// empty.
FirstUseGlobal<HandleTable> g_table;

HandleTable& Table() {
    return g_table.Get();
}

}  // namespace

DWORD KernelObject::Wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = Table().Insert(std::move(object));
    if (!handle)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    auto object = Table().Lookup(handle);
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

bool RemoveHandle(HANDLE handle) {
    return Table().Remove(handle) != nullptr;
}

void ReleaseProcessTablesAtUnload() {
    // Each table goes only once nothing is in it; one still in use keeps only itself.
    ReleaseProcessNamesIfUnused();
    ReleaseThreadListIfEmpty();
    IoService::ReleaseStopped();
    g_table.Release([](HandleTable& table) { return table.Empty(); });
}

}  // namespace orvane::posix

using orvane::posix::KernelObject;

extern "C" BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object = orvane::posix::Table().Remove(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->OnHandleClosed();
    return TRUE;  // the handle's reference goes here; users still in a call keep theirs
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<KernelObject> object = orvane::posix::LookupHandle(handle);
    if (!object)
        return WAIT_FAILED;
    return object->Wait(milliseconds);
}
