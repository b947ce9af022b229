// The Win32 entry points of serial devices: each finds the CommDevice behind its handle and
// hands the call on. A handle that names no device fails with the lookup's own error.
#include <cstddef>

#include "platform/posix/comm/comm_device.h"
#include "platform/posix/errors.h"
#include "platform/posix/kernel_object.h"

using orvane::posix::CommDevice;
using orvane::posix::Fail;
using orvane::posix::LookupHandleAs;

extern "C" {

// Access, share mode, disposition and template are ignored: only the name and the flags reach
// Open.
HANDLE CreateFileA(LPCSTR name, DWORD /*access: always read and write*/,
                   DWORD /*shareMode: a device is always exclusive*/, LPSECURITY_ATTRIBUTES,
                   DWORD /*creationDisposition: devices are never created*/, DWORD flags,
                   HANDLE /*templateFile*/) {
    HANDLE handle = CommDevice::Open(name, flags);
    // Open signals failure with null, but Win32 callers compare with INVALID_HANDLE_VALUE, so null
    // must not get out.
    return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<CommDevice>(file);
    if (!device) {
        // The count is optional. It is zeroed here because Read, which otherwise receives the
        // pointer, is never reached, and a caller that ignores the result would use a stale count.
        if (bytesRead)
            *bytesRead = 0;
        return FALSE;
    }
    return device->Read(buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<CommDevice>(file);
    if (!device) {
        if (bytesWritten)
            *bytesWritten = 0;
        return FALSE;
    }
    return device->Write(buffer, bytesToWrite, bytesWritten, overlapped);
}

// Works from the record first: one that is already complete is read out without looking at the
// handle. The handle matters only when the record is still pending after the event wait.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
    if (!overlapped)
        return Fail(ERROR_INVALID_PARAMETER);
    // The acquire load keeps the later relaxed read of InternalHigh from moving ahead of it, so
    // the count read belongs to the completion seen here.
    ULONG_PTR status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
    if (status == STATUS_PENDING) {
        if (!wait)
            return Fail(ERROR_IO_INCOMPLETE);
        // Like Windows, wait for the record's event: the layer sets it after the last write to
        // the record, so the caller may reuse both as soon as this returns.
        if (overlapped->hEvent)
            WaitForSingleObject(overlapped->hEvent, INFINITE);
        // The event proves nothing by itself: the record may have none, or something else may have
        // set it. Only the status tells, so it is read again before falling back to the device.
        status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
        if (status == STATUS_PENDING) {
            auto device = LookupHandleAs<CommDevice>(file);
            if (!device)
                return FALSE;
            device->WaitForRecord(overlapped);
            status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
            // A record still pending after the device's wait is reported as incomplete, and the
            // caller's count stays untouched.
            if (status == STATUS_PENDING)
                return Fail(ERROR_IO_INCOMPLETE);
        }
    }
    // The count is stored before the status is judged, so a request that failed still tells how
    // many bytes it recorded.
    if (bytesTransferred) {
        *bytesTransferred =
            static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_RELAXED));
    }
    // The status goes to Fail unchanged, so Internal must hold a Win32 error code here, with 0 for
    // success.
    return status == 0 ? TRUE : Fail(static_cast<DWORD>(status));
}

BOOL CancelIo(HANDLE file) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->Cancel(CommDevice::CancelScope::kCallingThread, nullptr) : FALSE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<CommDevice>(file);
    if (!device)
        return FALSE;
    // A null record widens the cancel to all requests, where CancelIo stays with the calling
    // thread's.
    return device->Cancel(
        overlapped ? CommDevice::CancelScope::kRecord : CommDevice::CancelScope::kAll, overlapped);
}

BOOL SetupComm(HANDLE file, DWORD /*inQueue*/, DWORD /*outQueue*/) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->Setup() : FALSE;
}

// Never succeeds. A caller probing with size 0 gets the needed size and ERROR_INSUFFICIENT_BUFFER,
// and its second call, with room enough, gets ERROR_FILE_NOT_FOUND.
BOOL GetDefaultCommConfigA(LPCSTR name, LPCOMMCONFIG config, LPDWORD size) {
    if (!name || !config || !size)
        return Fail(ERROR_INVALID_PARAMETER);
    if (*size < sizeof(COMMCONFIG)) {
        *size = sizeof(COMMCONFIG);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return Fail(ERROR_FILE_NOT_FOUND);  // POSIX keeps no stored default per device
}

BOOL SetCommConfig(HANDLE file, LPCOMMCONFIG config, DWORD size) {
    auto device = LookupHandleAs<CommDevice>(file);
    if (!device)
        return FALSE;
    // Only the part up to the end of the dcb is required, as nothing after it is used. With the
    // usual Win32 layout that is 8 + 28 = 36 bytes.
    constexpr DWORD kWithDcb = offsetof(COMMCONFIG, dcb) + sizeof(DCB);
    // The null test must come first, since dwSize is read through the pointer. Both the argument
    // and the structure's own size must cover the dcb.
    if (!config || size < kWithDcb || config->dwSize < kWithDcb) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return device->SetState(&config->dcb);
}

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->GetState(dcb) : FALSE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->SetState(dcb) : FALSE;
}

BOOL GetCommMask(HANDLE file, LPDWORD mask) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->GetMask(mask) : FALSE;
}

// SetMask refuses bits above 0x1FFF, such as 0x2000. A successful call ends a pending wait with
// zero events, even if the mask stays the same.
BOOL SetCommMask(HANDLE file, DWORD mask) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->SetMask(mask) : FALSE;
}

BOOL WaitCommEvent(HANDLE file, LPDWORD events, LPOVERLAPPED overlapped) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->WaitEvent(events, overlapped) : FALSE;
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->GetTimeouts(timeouts) : FALSE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->SetTimeouts(timeouts) : FALSE;
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD status) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->GetModemStatus(status) : FALSE;
}

// Both pointers may be null, and the error flags are cleared even then. The input count adds the
// read-ahead to the kernel's queue: 100 queued and 28 read ahead give 128.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->ClearError(errors, status) : FALSE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    auto device = LookupHandleAs<CommDevice>(file);
    return device ? device->Purge(flags) : FALSE;
}

}  // extern "C"
