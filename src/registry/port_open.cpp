// The open sequence shared by the C and the Java open (see the header for its steps).
#include "registry/port_open.h"

#include <new>

#include "platform/process_fork.h"
#include "platform/test_points.h"
#include "registry/event_handler.h"
#include "registry/port_access.h"
#include "registry/port_table.h"

namespace {

OpenOutcome Failed(OpenFailure failure, DWORD error) {
    OpenOutcome outcome;
    outcome.failure = failure;
    outcome.error = error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
    return outcome;
}

// Undoes an open after its device was opened: the listener ends before the claim is released,
// so no event of it can reach a later port of the same index.
void Undo(CSerialWnd* port, int index) {
    port->Close();
    ORVANE_PAUSE_POINT("open undo: between the close and the release");
    ReleasePortSlot(index);
    delete port;
}

// Drivers refuse settings they cannot take with "invalid parameter" or "not supported" (Wine
// says the latter for 9 data bits): both are the one answer "settings refused" to the host.
// Anything else (the device failing under the query) is passed on as it is.
DWORD RefusedSettingsCode(LONG code) {
    if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER)
        return ERROR_INVALID_PARAMETER;
    return static_cast<DWORD>(code);
}

}  // namespace

OpenOutcome OpenRegisteredPort(DeviceNameSource& names, const LineSettings& line) {
    // A child forked without exec from a process whose library threads ran has none of them:
    // the I/O service and the listeners it would rely on are its parent's.
    if (LibraryThreadsLostByFork())
        return Failed(OpenFailure::kDeviceOpen, ERROR_NOT_SUPPORTED);
    auto* port = new (std::nothrow) CSerialWnd();
    if (port == nullptr)
        return Failed(OpenFailure::kNoMemory, ERROR_NOT_ENOUGH_MEMORY);
    int index = ClaimFreeSlot(port);
    if (index < 0) {
        delete port;
        return Failed(OpenFailure::kNoFreeSlot, ERROR_TOO_MANY_OPEN_FILES);
    }
    const char* name = names.Acquire();
    if (name == nullptr) {
        ReleasePortSlot(index);
        delete port;
        return Failed(OpenFailure::kNoDeviceName, ERROR_INVALID_PARAMETER);
    }
    LONG opened = port->OpenWithCallback(name, 0, 0, OnSerialEvent, index, OnSerialFailure);
    names.Release(opened);
    if (opened != 0) {
        delete port;  // closes whatever the failed open left open
        ReleasePortSlot(index);
        return Failed(OpenFailure::kDeviceOpen, static_cast<DWORD>(opened));
    }
    LONG configured = port->ConfigureLine(line.baudRate, line.dataBits, line.parity, line.stopBits);
    if (configured != 0) {
        Undo(port, index);
        return Failed(OpenFailure::kLineSettings, RefusedSettingsCode(configured));
    }
    ORVANE_PAUSE_POINT("open: line set, not registered");
    // From the registration on, a close of the index may start at any moment (its caller need
    // not wait for this open to return): the open's own work on the port is a use like any other,
    // taken in the same store that makes the slot usable, so the close waits for it.
    DWORD registered = CompleteRegistration(index, true);
    if (registered != 0) {
        Undo(port, index);
        return Failed(OpenFailure::kRegistration, registered);
    }
    {
        PortUse use(index, PortUse::Registered{});
        ReportQueuedAtRegistration(index, use.port());
    }
    OpenOutcome outcome;
    outcome.index = index;
    return outcome;
}
