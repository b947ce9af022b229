// The comm events of a remote port: what its server tells of the line (breaks, line errors) and
// of the modem lines becomes the events and error flags a local line's driver gives.
#include "platform/posix/comm/comm_device.h"
#include "platform/posix/comm/device_internal.h"

namespace orvane::posix {

void CommDevice::OnRemoteEvents(DWORD events, DWORD errors) {
    Guard guard(*this);
    if (closed_ || hungUp_)
        return;
    errors_ |= errors;
    Latch(events);  // only what the mask selects
    CheckWait();
}

}  // namespace orvane::posix
