// A reader's wait for its port's read event that also watches the port's device, so that the
// reply wakes the reader itself rather than the listener first and the reader after it.
//
// Promises: WaitForEventOrInput returns kEventSet once the event is set (by this process or
// another), kInput once the device has input, which the caller then drains itself as the
// listener would and ends with EndReaderWait (the event is set there first when it drained
// bytes, so that every other reader hears of them); while the caller holds the input, the
// listener's wait does not report those bytes, and it gets the input back at once when the
// caller ends. Line events inside the input (a break, line errors) still complete the
// listener's wait. kUnavailable: the platform cannot serve this wait now (the kernel lacks or
// refuses what it needs, another reader holds the input, the listener already knows of bytes,
// a build without it, Windows, where the kernel completes the listener's waits): the caller
// waits on the event alone, as before. ReadAheadInputBytes: bytes of the device read ahead in
// memory, which a read takes without a system call (0 where there is no such thing).
#pragma once

#include "platform/win32.h"

enum class ReaderWake { kUnavailable, kEventSet, kInput };

#ifdef _WIN32
inline ReaderWake WaitForEventOrInput(HANDLE /*device*/, HANDLE /*event*/) {
    return ReaderWake::kUnavailable;
}
inline void EndReaderWait(HANDLE /*device*/, HANDLE /*event*/, bool /*signal*/) {}
inline DWORD ReadAheadInputBytes(HANDLE /*device*/) {
    return 0;
}
#else
ReaderWake WaitForEventOrInput(HANDLE device, HANDLE event);
void EndReaderWait(HANDLE device, HANDLE event, bool signal);
DWORD ReadAheadInputBytes(HANDLE device);
#endif
