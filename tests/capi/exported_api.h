// The four C entry points as a host sees them: the built shared library loaded at run time
// (dlopen on Linux, LoadLibrary under Windows) and the exported names resolved, decorated ones
// on the 32-bit DLL. Tests that use this touch the library through its exports only.
#pragma once

#include <memory>
#include <string>

#include "orvane_serial.h"
#include "support/shared_library.h"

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
        api->module_ = LoadSharedLibrary(ORVANE_LIBRARY_FILE, error);
        if (api->module_ == nullptr)
            return nullptr;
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
    ~ExportedApi() { UnloadSharedLibrary(module_); }

  private:
    ExportedApi() = default;

    template <typename Fn>
    bool Resolve(Fn& target, const char* name, int argumentBytes) {
        return FindExport(module_, ExportName(name, argumentBytes), target);
    }

    void* module_ = nullptr;
};

}  // namespace orvane::test
