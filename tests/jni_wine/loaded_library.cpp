// Loading the library and looking up its exports; see loaded_library.h.
#include "loaded_library.h"

#include <gtest/gtest.h>

namespace orvane::test {

// Loads the library under test on first use and resolves its exports through that single handle.
// Library() fills a table of typed function pointers, each found with FindExport under the name
// that ExportName builds from a base name and an argument size. The handle and the table are
// function-local statics, so loading and table lookup run once, even if several threads make the
// first call together. A failed load or a missing export is recorded as a non-fatal failure in
// whichever test triggers it, and later calls do not try again.
void* LibraryHandle() {
    static void* handle = [] {
        std::string error;
        void* module = LoadSharedLibrary(ORVANE_LIBRARY_FILE, &error);
        if (module == nullptr)
            ADD_FAILURE() << error;
        return module;
    }();
    return handle;
}

void* LookUp(const std::string& exportName) {
    return FindExport(LibraryHandle(), exportName);
}

namespace {

// Takes the pointer by reference so that its function type is deduced from the Entries member.
template <typename Function>
void Resolve(Function& into, const char* name, int argBytes) {
    if (!FindExport(LibraryHandle(), ExportName(name, argBytes), into))
        ADD_FAILURE() << "no export " << ExportName(name, argBytes);
}

// JNI writes an underscore in a Java name as _1, so ORVANE_JNI("open") names the native method
// _open of the class.
#define ORVANE_JNI(method) "Java_com_kelmo_comm_OrvaneSerialPort__1" method

}  // namespace

const Entries& Library() {
    static const Entries entries = [] {
        // Value-initialised, so each pointer is null before its lookup.
        Entries e{};
        // The number is the argument size in bytes on 32-bit Windows and must change with the
        // signature. In the JNI entries the environment and object pointers take 8, so 12 leaves
        // room for one 4-byte argument.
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
