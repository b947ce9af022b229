// The four C entry points as a host sees them: the built shared library loaded at run time
// (dlopen on Linux, LoadLibrary under Windows) and the exported names resolved, decorated ones
// on the 32-bit DLL. Tests that use this touch the library through its exports only.
#pragma once

#include <memory>
#include <string>

#include "orvane_serial.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef ORVANE_LIBRARY_FILE
#error "ORVANE_LIBRARY_FILE must name the built shared library"
#endif

namespace orvane::test {

class ExportedApi {
  public:
    using OpenFn = int(ORVANE_SERIAL_CALL*)(const char*, int, int, int, int);
    using WriteFn = int(ORVANE_SERIAL_CALL*)(int, const void*, int);
    using ReadFn = int(ORVANE_SERIAL_CALL*)(int, unsigned char**, int*);
    using CloseFn = int(ORVANE_SERIAL_CALL*)(int);

    OpenFn Open = nullptr;
    WriteFn Write = nullptr;
    ReadFn Read = nullptr;
    CloseFn Close = nullptr;

    // Loads the library and resolves the four names; null with the reason in *error otherwise.
    static std::unique_ptr<ExportedApi> Load(std::string* error) {
        std::unique_ptr<ExportedApi> api(new ExportedApi);
        std::string path = LibraryPath();
#ifdef _WIN32
        api->module_ = LoadLibraryA(path.c_str());
        if (api->module_ == nullptr) {
            *error = "LoadLibrary " + path + " failed: " + std::to_string(GetLastError());
            return nullptr;
        }
#else
        api->module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (api->module_ == nullptr) {
            *error = std::string("dlopen failed: ") + dlerror();
            return nullptr;
        }
#endif
        bool ok = api->Resolve(api->Open, "SerialOpen", 20) &&
                  api->Resolve(api->Write, "SerialWrite", 12) &&
                  api->Resolve(api->Read, "SerialRead", 12) &&
                  api->Resolve(api->Close, "SerialClose", 4);
        if (!ok) {
            *error = "an entry point is not exported";
            return nullptr;
        }
        return api;
    }

    // Unloads the library (its detach work runs now).
    ~ExportedApi() {
        if (module_ == nullptr)
            return;
#ifdef _WIN32
        FreeLibrary(static_cast<HMODULE>(module_));
#else
        dlclose(module_);
#endif
    }

    // The library path in the form the platform's loader takes.
    static std::string LibraryPath() {
        std::string path = ORVANE_LIBRARY_FILE;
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

  private:
    ExportedApi() = default;

    template <typename Fn>
    bool Resolve(Fn& target, const char* name, int argumentBytes) {
        std::string exported = name;
#ifdef _WIN32
        if (sizeof(void*) == 4)
            exported = "_" + exported + "@" + std::to_string(argumentBytes);
        target = reinterpret_cast<Fn>(reinterpret_cast<void*>(
            GetProcAddress(static_cast<HMODULE>(module_), exported.c_str())));
#else
        (void)argumentBytes;
        target = reinterpret_cast<Fn>(dlsym(module_, exported.c_str()));
#endif
        return target != nullptr;
    }

    void* module_ = nullptr;
};

}  // namespace orvane::test
