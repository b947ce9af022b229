// The library's entry point for the platform's loader: banner, trace switch and port table at
// process attach; every port released at process detach. Loading never fails.
#pragma once

#include "platform/win32.h"

// One line naming the library and its build, ended by "\r\n".
const char* LibraryBanner();

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
