// DllMain: what the library does when a process loads and unloads it.
#include "registry/library_main.h"

#include <cstdio>
#include <cstring>

#include "platform/standard_output.h"
#include "registry/port_access.h"
#include "registry/port_table.h"

#ifndef ORVANE_BUILD_LABEL
#define ORVANE_BUILD_LABEL "OrvaneSerial"
#endif

const char* LibraryBanner() {
    return "Orvane Serial 1.0 (" ORVANE_BUILD_LABEL ")\r\n";
}

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        const char* banner = LibraryBanner();
        WriteStandardOutput(banner, std::strlen(banner), true);
        debugEnabled.store(0, std::memory_order_relaxed);
        ResetPortTable();
    } else if (reason == DLL_PROCESS_DETACH) {
        // A non-null reserved pointer means the process is ending: the platform has already
        // ended its other threads, so no call can still be using a slot.
        ReleaseAllPorts(reserved != nullptr);
    }
    return TRUE;
}
