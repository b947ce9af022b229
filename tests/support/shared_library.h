// The built shared library as a host loads it: dlopen on Linux, LoadLibrary under Wine (the
// build's Unix path seen through drive Z:), entry points found by their exported names, which
// carry the stdcall decoration on the 32-bit DLL. Tests that load the library share this so
// that they all load it, and name its exports, the same way a host does.
#pragma once

#include <cstring>
#include <string>

namespace orvane::test {

// The build's path of the library in the form the platform's loader takes.
std::string LoaderPath(const std::string& buildPath);

// The exported name of a function taking argBytes bytes of arguments on this build.
std::string ExportName(const char* name, int argBytes);

// Loads the library at the build's path; null with the reason in *error otherwise.
void* LoadSharedLibrary(const std::string& buildPath, std::string* error);

// Unloads it (its detach work runs now). Null is ignored.
void UnloadSharedLibrary(void* module);

// The entry point of that exported name, or null.
void* FindExport(void* module, const std::string& exportName);

// The same, typed as the caller's function pointer; false when it is not exported.
template <typename Function>
bool FindExport(void* module, const std::string& exportName, Function& into) {
    void* address = FindExport(module, exportName);
    std::memcpy(&into, &address, sizeof into);
    return address != nullptr;
}

}  // namespace orvane::test
