// Kernel objects and the process's handle table.
//
// Every HANDLE the POSIX layer gives out names a KernelObject in one process-wide table. A handle
// holds one reference; CloseHandle drops it, and the object is destroyed when the last reference
// (handle or in-flight use) goes. Lookups return a shared reference, so an object stays valid for
// a call that is using it even when another thread closes the handle meanwhile.
// Handles are never reused while the process runs (a closed handle fails with
// ERROR_INVALID_HANDLE, not silently naming a newer object).
#pragma once

#include <memory>

#include "platform/win32.h"

namespace orvane::posix {

class KernelObject {
  public:
    virtual ~KernelObject() = default;

    // WaitForSingleObject on this object: WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, or
    // WAIT_FAILED with the thread's last error set.
    virtual DWORD Wait(DWORD milliseconds);

    // Called once when the handle that names this object is closed (before the reference goes),
    // for objects that must act at close time (a device cancels its pending requests).
    virtual void OnHandleClosed() {}
};

// Enters the object into the table and returns its new handle; null with
// ERROR_NOT_ENOUGH_MEMORY set when the table cannot grow.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object a handle names, or null (with ERROR_INVALID_HANDLE set) when the handle is not open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Removes the handle from the table; the object dies with its last reference.
bool RemoveHandle(HANDLE handle);

// At unload, after the ports are closed and the threads joined: frees the process-wide tables
// (handles, threads, the I/O service, named objects) that are empty by then. A table still in
// use stays; a later use of a freed one makes it again.
void ReleaseProcessTablesAtUnload();

}  // namespace orvane::posix
