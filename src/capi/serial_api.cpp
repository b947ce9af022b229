// The four exported C functions. Thin: the open sequence, the close and the read hand-off live
// in the registry and are shared with the Java methods; these report by their result alone (and
// after a failed open by the thread's error too), write no trace and let nothing escape across
// the C boundary.
#include "orvane_serial.h"

#include <cstring>

#include "platform/export.h"
#include "platform/host_error.h"
#include "platform/win32.h"
#include "registry/port_access.h"
#include "registry/port_open.h"
#include "registry/read_handoff.h"

namespace {

// Hands the held bytes and their terminator over in a block the host owns (LocalAlloc on
// Windows, malloc on POSIX, so the host's LocalFree/free gives it back). When no block for all
// of them can be had, a smaller front part goes now and the rest with the next reads.
class CallerBlockSink : public ReadConsumer {
  public:
    CallerBlockSink(unsigned char** data, int* size) : data_(data), size_(size) {}

    int32_t Take(const unsigned char* bytes, int32_t length) override {
        for (int32_t part = length; part > 0; part /= 2) {
            auto* block =
                static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(part) + 1));
            if (block == nullptr)
                continue;
            std::memcpy(block, bytes, static_cast<size_t>(part));
            block[part] = 0;
            *data_ = block;
            *size_ = part;
            return part;
        }
        return 0;  // the bytes stay held for the next read
    }

  private:
    unsigned char** data_;
    int* size_;
};

// The C caller's name, used as it is.
class PlainName : public DeviceNameSource {
  public:
    explicit PlainName(const char* name) : name_(name) {}
    const char* Acquire() override { return name_; }

  private:
    const char* name_;
};

int OpenPort(const char* name, int baudRate, int dataBits, int stopBits, int parity) {
    if (name == nullptr) {
        SetHostError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    PlainName source(name);
    // The line setting takes the parity before the stop bits.
    OpenOutcome outcome = OpenRegisteredPort(
        source, LineSettings{static_cast<DWORD>(baudRate), dataBits, parity, stopBits});
    if (outcome.index < 0) {
        // Last, after every clean-up step: nothing can overwrite the reason any more.
        SetHostError(outcome.error);
    }
    return outcome.index;
}

}  // namespace

extern "C" ORVANE_EXPORT int ORVANE_CALL SerialOpen(const char* name, int baudRate, int dataBits,
                                                    int stopBits, int parity) {
    try {
        return OpenPort(name, baudRate, dataBits, stopBits, parity);
    } catch (...) {
        SetHostError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
}

extern "C" ORVANE_EXPORT int ORVANE_CALL SerialWrite(int index, const void* data, int size) {
    try {
        PortUse use(index);
        if (!use || IsSlotFailed(index))
            return 0;
        // A negative size writes nothing, and nothing is read from the caller's bytes.
        if (size < 0 || (data == nullptr && size != 0))
            return 1;
        // A device write that fails means the port no longer works: the caller is told so.
        LONG written =
            use.port()->Write(data, static_cast<size_t>(size), nullptr, nullptr, INFINITE);
        return written == 0 ? 1 : 0;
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
        ReadHandoffResult result =
            ReadHandoff(use, ReadHandoffOptions{ReadWaitTest::kPeekedLength, true}, sink);
        return result == ReadHandoffResult::kPortFailed ? 0 : 1;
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
