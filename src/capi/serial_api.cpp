// The four exported C functions. Thin: each takes the same steps as the Java methods, reports by
// its result alone, writes no trace and lets nothing escape across the C boundary.
#include "orvane_serial.h"

#include <cstring>
#include <new>

#include "platform/export.h"
#include "platform/win32.h"
#include "registry/event_handler.h"
#include "registry/port_access.h"
#include "registry/port_table.h"
#include "registry/read_handoff.h"

namespace {

// Hands the held bytes and their terminator over in a block the host owns (LocalAlloc on
// Windows, malloc on POSIX, so the host's LocalFree/free gives it back).
class CallerBlockSink : public ReadConsumer {
  public:
    CallerBlockSink(unsigned char** data, int* size) : data_(data), size_(size) {}

    bool Take(const unsigned char* bytes, int32_t length) override {
        SIZE_T blockSize = static_cast<SIZE_T>(length) + 1;
        auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, blockSize));
        if (block == nullptr)
            return false;  // the bytes stay held for the next read
        std::memcpy(block, bytes, blockSize);
        *data_ = block;
        *size_ = length;
        return true;
    }

  private:
    unsigned char** data_;
    int* size_;
};

int OpenPort(const char* name, int baudRate, int dataBits, int stopBits, int parity) {
    if (name == nullptr)
        return -1;
    auto* port = new (std::nothrow) CSerialWnd();
    if (port == nullptr)
        return -1;
    int index = FindFreeSlot();
    if (index < 0) {
        delete port;
        return -1;
    }
    if (port->OpenWithCallback(name, 0, 0, OnSerialEvent, index) != 0) {
        delete port;
        return -1;
    }
    if (port->ConfigureLine(static_cast<DWORD>(baudRate), dataBits, parity, stopBits) != 0 ||
        RegisterPort(port, index) < 0) {
        port->Close();
        delete port;
        return -1;
    }
    return index;
}

}  // namespace

extern "C" ORVANE_EXPORT int ORVANE_CALL SerialOpen(const char* name, int baudRate, int dataBits,
                                                    int stopBits, int parity) {
    try {
        return OpenPort(name, baudRate, dataBits, stopBits, parity);
    } catch (...) {
        return -1;
    }
}

extern "C" ORVANE_EXPORT int ORVANE_CALL SerialWrite(int index, const void* data, int size) {
    try {
        PortUse use(index);
        if (!use)
            return 0;
        // A negative size writes nothing, and nothing is read from the caller's bytes.
        if (size >= 0 && (data != nullptr || size == 0)) {
            use.port()->Write(data, static_cast<size_t>(size), nullptr, nullptr, INFINITE);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" ORVANE_EXPORT int ORVANE_CALL SerialRead(int index, unsigned char** data, int* size) {
    try {
        if (data == nullptr || size == nullptr)
            return 0;
        PortUse use(index);
        if (!use)
            return 0;
        CallerBlockSink sink(data, size);
        ReadHandoff(use, ReadHandoffOptions{ReadWaitTest::kNoBuffer, false}, sink);
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" ORVANE_EXPORT int ORVANE_CALL SerialClose(int index) {
    try {
        return ClosePort(index) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
