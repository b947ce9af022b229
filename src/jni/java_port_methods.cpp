// The five working Java native methods: open, close, write, read and the trace switch.
//
// They drive the same port objects, port table and read hand-off as the C entry points, and add
// the trace lines, the IOException rule and the device-name prefix of the open. Closing and its
// safety against concurrent readers and writers belong to the registry (ClosePort, PortUse);
// these functions only call it. Nothing escapes as a C++ exception: a failure inside becomes the
// method's failure value, with the VM's own exception pending where a JNI call raised one.
#include "jni/java_natives.h"

#include <new>

#include "jni/java_port_name.h"
#include "jni/java_raise.h"
#include "platform/win32.h"
#include "registry/port_access.h"
#include "registry/port_open.h"
#include "registry/port_table.h"
#include "registry/read_handoff.h"
#include "registry/trace.h"

namespace {

// The most data characters a trace line can show (its buffer holds 1023 characters).
constexpr int32_t kTraceDataCap = kTraceBufferSize - 1;

// Takes the held bytes into a new Java array and writes the read's trace lines at the points of
// the hand-off where they belong.
class JavaArraySink : public ReadConsumer {
  public:
    explicit JavaArraySink(JNIEnv* env) : env_(env) {}

    jbyteArray array() const { return array_; }

    int32_t Take(const unsigned char* data, int32_t length) override {
        // When the VM has no room for all of them, a smaller front part goes now and the rest
        // with the next reads; if not even one byte fits, its OutOfMemoryError stays pending and
        // every byte stays held.
        jbyteArray array = nullptr;
        int32_t part = length;
        for (;;) {
            array = env_->NewByteArray(part);
            if (array != nullptr || part == 1)
                break;
            env_->ExceptionClear();
            part /= 2;
        }
        if (array == nullptr)
            return 0;
        env_->SetByteArrayRegion(array, 0, part, reinterpret_cast<const jbyte*>(data));
        // Shows the bytes up to the first zero byte, at most what a trace line holds, so a large
        // buffer is not scanned whole under the mutex; the line comes out the same.
        DebugTrace("## read buffered-data size=[%d] data=[%.*s]##\r\n", static_cast<int>(part),
                   static_cast<int>(part < kTraceDataCap ? part : kTraceDataCap),
                   reinterpret_cast<const char*>(data));
        array_ = array;
        return part;
    }
    void OnNothingHeld() override { DebugTrace("## Error!! return buffer is NULL.##\r\n"); }
    void OnEventAlreadyExists() override { DebugTrace("##event already exists ##\r\n"); }
    void OnEventWait() override { DebugTrace("##event wait ##\r\n"); }
    void OnWaitResult(DWORD result) override {
        switch (result) {
            case WAIT_FAILED:
                DebugTrace("##event failed ##\r\n");
                break;
            case WAIT_ABANDONED:
                DebugTrace("##event abandoned ##\r\n");
                break;
            case WAIT_OBJECT_0:
                DebugTrace("##event received ##\r\n");
                break;
            case WAIT_TIMEOUT:
                DebugTrace("##event timeout ##\r\n");
                break;
            default:
                DebugTrace("##event unknown!!! ##\r\n");
                break;
        }
    }
    void OnCreateEventError(DWORD error) override {
        DebugTrace("## create read event error, errno=[0x%08x]##\r\n",
                   static_cast<unsigned>(error));
    }

  private:
    JNIEnv* env_;
    jbyteArray array_ = nullptr;
};

// The Java caller's name, read only once an index is claimed, prefixed by the Java rule, and
// traced on the "PORT=" line right after the device open as the caller passed it.
class JavaNameSource : public DeviceNameSource {
  public:
    JavaNameSource(JNIEnv* env, jstring portName, const LineSettings& line)
        : env_(env), portName_(portName), line_(line) {}
    ~JavaNameSource() override { ReleaseChars(); }
    JavaNameSource(const JavaNameSource&) = delete;
    JavaNameSource& operator=(const JavaNameSource&) = delete;

    // True when the VM has an exception pending (it could not supply the name's bytes).
    bool vmExceptionPending() const { return vmExceptionPending_; }

    const char* Acquire() override {
        // A null reference names no device (the Java class refuses it before it gets here).
        if (portName_ == nullptr)
            return nullptr;
        chars_ = env_->GetStringUTFChars(portName_, nullptr);
        if (chars_ == nullptr) {
            vmExceptionPending_ = true;  // OutOfMemoryError pending: no further JNI call
            return nullptr;
        }
        device_ = new (std::nothrow) JavaDeviceName(chars_);
        if (device_ == nullptr || device_->get() == nullptr) {
            // No room for the prefixed name: as a device that cannot be opened.
            Release(static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY));
            return nullptr;
        }
        return device_->get();
    }

    void Release(LONG /*openResult*/) override {
        DebugTrace("PORT=[%s], BaudRate=[%d], DataBits=[%d], Parity=[%d], stopyBits=[%d]\r\n",
                   chars_, static_cast<int>(line_.baudRate), line_.dataBits, line_.parity,
                   line_.stopBits);
        ReleaseChars();
    }

  private:
    void ReleaseChars() {
        delete device_;  // the prefixed copy, if any
        device_ = nullptr;
        if (chars_ != nullptr)
            env_->ReleaseStringUTFChars(portName_, chars_);
        chars_ = nullptr;
    }

    JNIEnv* env_;
    jstring portName_;
    LineSettings line_;
    const char* chars_ = nullptr;
    JavaDeviceName* device_ = nullptr;
    bool vmExceptionPending_ = false;
};

jint OpenPort(JNIEnv* env, jstring portName, jint baudRate, jint dataBits, jint stopBits,
              jint parity) {
    // Both ids are 32-bit DWORDs; "%016x" takes an unsigned int and pads it to 16 digits.
    DebugTrace("##call OrvaneSerialPort_open, processid[0x%016x], threadid[0x%016x]\r\n",
               static_cast<unsigned>(GetCurrentProcessId()),
               static_cast<unsigned>(GetCurrentThreadId()));

    // The line setting takes the parity before the stop bits.
    const LineSettings line{static_cast<DWORD>(baudRate), static_cast<int>(dataBits),
                            static_cast<int>(parity), static_cast<int>(stopBits)};
    JavaNameSource source(env, portName, line);
    OpenOutcome outcome = OpenRegisteredPort(source, line);
    switch (outcome.failure) {
        case OpenFailure::kNone:
            return outcome.index;
        case OpenFailure::kNoMemory:
            RaiseIOException(env, "serial port cannot be initialized.[open()]");
            break;
        case OpenFailure::kNoFreeSlot:
            RaiseIOException(env, "Unable to alloc serial port index[1]");
            break;
        case OpenFailure::kNoDeviceName:
            if (!source.vmExceptionPending())
                RaiseIOException(env, "Unable to open COM-port");
            break;
        case OpenFailure::kDeviceOpen:
            RaiseIOException(env, "Unable to open COM-port");
            break;
        case OpenFailure::kLineSettings:
            RaiseIOException(env, "Unable to set COM-port setting");
            break;
        case OpenFailure::kRegistration:
            RaiseIOException(env, "Unable to alloc serial port index[2]");
            break;
    }
    return -1;
}

jboolean WritePort(JNIEnv* env, jint index, jbyteArray data) {
    DebugTrace("##call OrvaneSerialPort_write(%d)\r\n", static_cast<int>(index));
    PortUse use(static_cast<int>(index));
    if (!use || IsSlotFailed(static_cast<int>(index))) {
        RaiseIOException(env, "serial port cannot be initialized.[write()]");
        return JNI_FALSE;
    }
    // Without the array's bytes (a null reference, or the VM could not supply them and has an
    // OutOfMemoryError pending) nothing is written and there is no block to give back; the
    // trace says that nothing went out.
    jbyte* bytes = data != nullptr ? env->GetByteArrayElements(data, nullptr) : nullptr;
    if (bytes == nullptr) {
        DebugTrace("## Write size=[%d], data=[%s]\r\n", 0, "");
        return JNI_TRUE;
    }
    jsize length = env->GetArrayLength(data);
    LONG written =
        use.port()->Write(bytes, static_cast<size_t>(length), nullptr, nullptr, INFINITE);
    // At most length bytes, ending early at a zero byte.
    DebugTrace("## Write size=[%d], data=[%.*s]\r\n", static_cast<int>(length),
               static_cast<int>(length), reinterpret_cast<const char*>(bytes));
    env->ReleaseByteArrayElements(data, bytes, 0);
    // A device write that fails means the port no longer works: the caller is told so.
    if (written != 0) {
        RaiseIOException(env, "serial port cannot be initialized.[write()]");
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

jbyteArray ReadPort(JNIEnv* env, jint index) {
    DebugTrace("##call OrvaneSerialPort_read(%d)\r\n", static_cast<int>(index));
    PortUse use(static_cast<int>(index));
    if (!use) {
        RaiseIOException(env, "serial port cannot be initialized.[read]");
        return nullptr;
    }
    JavaArraySink sink(env);
    // Null unless the sink took bytes: nothing held, a close woke the reader, or no array could
    // be made (the bytes then stay held, with the VM's OutOfMemoryError pending).
    ReadHandoffResult result =
        ReadHandoff(use, ReadHandoffOptions{ReadWaitTest::kNoDataHeld, true}, sink);
    if (result == ReadHandoffResult::kPortFailed) {
        RaiseIOException(env, "serial port cannot be initialized.[read]");
        return nullptr;
    }
    return sink.array();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1open(JNIEnv* env, jclass,
                                                                   jstring portName, jint baudRate,
                                                                   jint dataBits, jint stopBits,
                                                                   jint parity) {
    try {
        return OpenPort(env, portName, baudRate, dataBits, stopBits, parity);
    } catch (...) {
        return -1;
    }
}

JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1close(JNIEnv* env, jclass,
                                                                    jint index) {
    try {
        DebugTrace("##call OrvaneSerialPort_close(%d)\r\n", static_cast<int>(index));
        // False also while another close of the index is under way: to this caller it is not
        // open any more.
        if (!ClosePort(static_cast<int>(index)))
            RaiseIOException(env, "serial port cannot be initialized.[close()]");
    } catch (...) {
    }
}

JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1write(JNIEnv* env, jclass,
                                                                        jint index,
                                                                        jbyteArray data) {
    try {
        return WritePort(env, index, data);
    } catch (...) {
        return JNI_FALSE;
    }
}

JNIEXPORT jbyteArray JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1read(JNIEnv* env, jclass,
                                                                         jint index) {
    try {
        return ReadPort(env, index);
    } catch (...) {
        return nullptr;
    }
}

JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setDebug(JNIEnv*, jclass,
                                                                       jboolean on) {
    // The boolean's byte widened without sign: any non-zero byte switches tracing on.
    debugEnabled.store(static_cast<int32_t>(static_cast<unsigned char>(on)),
                       std::memory_order_relaxed);
}

}  // extern "C"
