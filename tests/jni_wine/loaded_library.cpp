// Loading the library and looking up its exports; see loaded_library.h.
#include "loaded_library.h"

#include <cstring>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvane::test {

std::string ExportName(const char* name, int argBytes) {
#if defined(_WIN32) && !defined(_WIN64)
    return "_" + std::string(name) + "@" + std::to_string(argBytes);
#else
    (void)argBytes;
    return name;
#endif
}

void* LibraryHandle() {
    static void* handle = [] {
        const char* path = ORVANE_LIBRARY_FILE;
#ifdef _WIN32
        // The build's path is a Unix one; Wine shows the Unix root as drive Z:.
        std::string windowsPath = std::string("Z:") + path;
        HMODULE module = LoadLibraryA(windowsPath.c_str());
        if (module == nullptr)
            ADD_FAILURE() << "LoadLibrary(" << windowsPath << ") failed: " << GetLastError();
        return reinterpret_cast<void*>(module);
#else
        void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            ADD_FAILURE() << "dlopen(" << path << ") failed: " << dlerror();
        return module;
#endif
    }();
    return handle;
}

void* LookUp(const std::string& exportName) {
    void* handle = LibraryHandle();
    if (handle == nullptr)
        return nullptr;
#ifdef _WIN32
    FARPROC proc = GetProcAddress(reinterpret_cast<HMODULE>(handle), exportName.c_str());
    void* address = nullptr;
    std::memcpy(&address, &proc, sizeof address);
    return address;
#else
    return dlsym(handle, exportName.c_str());
#endif
}

namespace {

template <typename Function>
void Resolve(Function& into, const char* name, int argBytes) {
    void* address = LookUp(ExportName(name, argBytes));
    if (address == nullptr)
        ADD_FAILURE() << "no export " << ExportName(name, argBytes);
    std::memcpy(&into, &address, sizeof into);
}

#define ORVANE_JNI(method) "Java_com_kelmo_comm_OrvaneSerialPort__1" method

}  // namespace

const Entries& Library() {
    static const Entries entries = [] {
        Entries e{};
        Resolve(e.serialOpen, "SerialOpen", 20);
        Resolve(e.serialWrite, "SerialWrite", 12);
        Resolve(e.serialRead, "SerialRead", 12);
        Resolve(e.serialClose, "SerialClose", 4);
        Resolve(e.open, ORVANE_JNI("open"), 28);
        Resolve(e.close, ORVANE_JNI("close"), 12);
        Resolve(e.write, ORVANE_JNI("write"), 16);
        Resolve(e.read, ORVANE_JNI("read"), 12);
        Resolve(e.setDebug, ORVANE_JNI("setDebug"), 12);
        Resolve(e.isCD, ORVANE_JNI("isCD"), 12);
        Resolve(e.isCTS, ORVANE_JNI("isCTS"), 12);
        Resolve(e.isDSR, ORVANE_JNI("isDSR"), 12);
        Resolve(e.isRI, ORVANE_JNI("isRI"), 12);
        Resolve(e.enableReceiveFraming, ORVANE_JNI("enableReceiveFraming"), 16);
        Resolve(e.enableReceiveThreshold, ORVANE_JNI("enableReceiveThreshold"), 16);
        Resolve(e.enableReceiveTimeout, ORVANE_JNI("enableReceiveTimeout"), 16);
        Resolve(e.disableReceiveFraming, ORVANE_JNI("disableReceiveFraming"), 12);
        Resolve(e.disableReceiveThreshold, ORVANE_JNI("disableReceiveThreshold"), 12);
        Resolve(e.disableReceiveTimeout, ORVANE_JNI("disableReceiveTimeout"), 12);
        Resolve(e.setDTR, ORVANE_JNI("setDTR"), 16);
        Resolve(e.setRTS, ORVANE_JNI("setRTS"), 16);
        Resolve(e.setInputBufferSize, ORVANE_JNI("setInputBufferSize"), 16);
        Resolve(e.setOutputBufferSize, ORVANE_JNI("setOutputBufferSize"), 16);
        Resolve(e.setSerialPortParams, ORVANE_JNI("setSerialPortParams"), 28);
        return e;
    }();
    return entries;
}

}  // namespace orvane::test
