// The open sequence shared by the C and the Java open.
//
// 1. Create the port object.
// 2. Claim the lowest free index (ClaimFreeSlot): from here no other open can take it, so the
//    listener bound to it in step 4 reports for this open's port and no other.
// 3. Ask the caller for the device name (the Java open reads and prefixes it only now).
// 4. Open the device with the library's event and failure handlers bound to the index.
// 5. Set the line.
// 6. Register the slot (its mutex; usable from now on) and have the listener report what the
//    device already holds as it reports any arrival.
//    The slot becomes usable with a use of the open's own already taken, so a close of the index
//    that starts right then waits until the open is done with the port.
// A failure at any step undoes the earlier ones in reverse: the object is closed (its listener
// has ended afterwards), the claim is released, the object destroyed. A failed open leaves
// neither an open device nor a used slot behind.
#pragma once

#include "platform/win32.h"

struct LineSettings {
    DWORD baudRate;
    int dataBits;
    int parity;
    int stopBits;
};

enum class OpenFailure {
    kNone,
    kNoMemory,      // the port object cannot be allocated
    kNoFreeSlot,    // every index is in use; the device was not touched
    kNoDeviceName,  // the caller could give no name; the device was not touched
    kDeviceOpen,    // the device cannot be opened
    kLineSettings,  // the driver refused the line settings
    kRegistration,  // the slot's mutex cannot be had
};

struct OpenOutcome {
    int index = -1;  // the open port's index, -1 on failure
    OpenFailure failure = OpenFailure::kNone;
    DWORD error = 0;  // the system code of the failed step (0 on success)
};

// Where the open gets its device name, once an index is claimed.
class DeviceNameSource {
  public:
    virtual ~DeviceNameSource() = default;
    // The name to open, or null when none can be had.
    virtual const char* Acquire() = 0;
    // Right after the device open, with its result (0 or a system code); called only after a
    // name was acquired. The name is not used afterwards.
    virtual void Release(LONG /*openResult*/) {}
};

OpenOutcome OpenRegisteredPort(DeviceNameSource& names, const LineSettings& line);
