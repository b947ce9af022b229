// Loading the built shared library and finding its exports; see shared_library.h.
#include "support/shared_library.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvane::test {

// On Windows, "/b/lib.dll" becomes "Z:\b\lib.dll"; a path without a leading slash comes back
// unchanged, its slashes included.
std::string LoaderPath(const std::string& buildPath) {
    std::string path = buildPath;
#ifdef _WIN32
    // The build runs on Linux: the Wine drive Z: is the Linux root.
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
        for (char& c : path) {
            if (c == '/')
                c = '\\';
        }
    }
#endif
    return path;
}

// For a 32-bit Windows build, "Open" with 8 argument bytes gives "_Open@8". Elsewhere the name is
// exported plain and argBytes has no effect.
std::string ExportName(const char* name, int argBytes) {
#if defined(_WIN32) && !defined(_WIN64)
    return "_" + std::string(name) + "@" + std::to_string(argBytes);
#else
    (void)argBytes;
    return name;
#endif
}

// *error is written only on failure, so error must be non-null and keeps its old text on success.
void* LoadSharedLibrary(const std::string& buildPath, std::string* error) {
    std::string path = LoaderPath(buildPath);
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr)
        *error = "LoadLibrary(" + path + ") failed: " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
#else
    // RTLD_NOW resolves every undefined function here, so a missing one fails the load instead of
    // a later call. RTLD_LOCAL keeps the library's symbols out of later lookups by other
    // libraries.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        *error = "dlopen(" + path + ") failed: " + dlerror();
    return module;
#endif
}

void UnloadSharedLibrary(void* module) {
    if (module == nullptr)
        return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

void* FindExport(void* module, const std::string& exportName) {
    if (module == nullptr)
        return nullptr;
#ifdef _WIN32
    FARPROC proc = GetProcAddress(static_cast<HMODULE>(module), exportName.c_str());
    void* address = nullptr;
    // Copies the bits, since a function pointer does not convert portably to void*.
    std::memcpy(&address, &proc, sizeof address);
    return address;
#else
    return dlsym(module, exportName.c_str());
#endif
}

}  // namespace orvane::test
