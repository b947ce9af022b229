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
#include "registry/event_handler.h"
#include "registry/port_access.h"
#include "registry/port_table.h"
#include "registry/read_handoff.h"
#include "registry/trace.h"
#include "serial/serial_wnd.h"

namespace {

// Takes the held bytes into a new Java array and writes the read's trace lines at the points of
// the hand-off where they belong.
class JavaArraySink : public ReadConsumer {
  public:
    explicit JavaArraySink(JNIEnv* env) : env_(env) {}

    jbyteArray array() const { return array_; }

    bool Take(const unsigned char* data, int32_t length) override {
        jbyteArray array = env_->NewByteArray(length);
        if (array == nullptr)
            return false;  // OutOfMemoryError pending; the bytes stay held for the next read
        env_->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(data));
        // data[length] is 0, so "%s" shows the bytes up to the first zero byte.
        DebugTrace("## read buffered-data size=[%d] data=[%s]##\r\n", static_cast<int>(length),
                   reinterpret_cast<const char*>(data));
        array_ = array;
        return true;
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

jint OpenPort(JNIEnv* env, jstring portName, jint baudRate, jint dataBits, jint stopBits,
              jint parity) {
    // Both ids are 32-bit DWORDs; "%016x" takes an unsigned int and pads it to 16 digits.
    DebugTrace("##call OrvaneSerialPort_open, processid[0x%016x], threadid[0x%016x]\r\n",
               static_cast<unsigned>(GetCurrentProcessId()),
               static_cast<unsigned>(GetCurrentThreadId()));

    auto* port = new (std::nothrow) CSerialWnd();
    if (port == nullptr) {
        RaiseIOException(env, "serial port cannot be initialized.[open()]");
        return -1;
    }
    int index = FindFreeSlot();
    if (index < 0) {
        delete port;
        RaiseIOException(env, "Unable to alloc serial port index[1]");
        return -1;
    }
    // A null reference names no device (the Java class refuses it before it gets here).
    if (portName == nullptr) {
        delete port;
        RaiseIOException(env, "Unable to open COM-port");
        return -1;
    }
    const char* name = env->GetStringUTFChars(portName, nullptr);
    if (name == nullptr) {
        delete port;  // OutOfMemoryError pending: no further JNI call, no raise of our own
        return -1;
    }

    LONG openResult;
    {
        JavaDeviceName device(name);
        openResult = device.get() != nullptr
                         ? port->OpenWithCallback(device.get(), 0, 0, OnSerialEvent, index)
                         : static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
        DebugTrace("PORT=[%s], BaudRate=[%d], DataBits=[%d], Parity=[%d], stopyBits=[%d]\r\n", name,
                   static_cast<int>(baudRate), static_cast<int>(dataBits), static_cast<int>(parity),
                   static_cast<int>(stopBits));
        env->ReleaseStringUTFChars(portName, name);
    }  // the prefixed copy, if any, is freed here

    if (openResult != 0) {
        delete port;  // closes whatever the failed open left open
        RaiseIOException(env, "Unable to open COM-port");
        return -1;
    }
    if (port->ConfigureLine(static_cast<DWORD>(baudRate), static_cast<int>(dataBits),
                            static_cast<int>(parity), static_cast<int>(stopBits)) != 0) {
        port->Close();
        delete port;
        RaiseIOException(env, "Unable to set COM-port setting");
        return -1;
    }
    if (RegisterPort(port, index) < 0) {
        port->Close();
        delete port;
        RaiseIOException(env, "Unable to alloc serial port index[2]");
        return -1;
    }
    return index;
}

jboolean WritePort(JNIEnv* env, jint index, jbyteArray data) {
    DebugTrace("##call OrvaneSerialPort_write(%d)\r\n", static_cast<int>(index));
    PortUse use(static_cast<int>(index));
    if (!use) {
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
    // The result is not examined: a failed or short write still returns true.
    use.port()->Write(bytes, static_cast<size_t>(length), nullptr, nullptr, INFINITE);
    // At most length bytes, ending early at a zero byte.
    DebugTrace("## Write size=[%d], data=[%.*s]\r\n", static_cast<int>(length),
               static_cast<int>(length), reinterpret_cast<const char*>(bytes));
    env->ReleaseByteArrayElements(data, bytes, 0);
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
    // Null unless the sink took the bytes: nothing held, a close woke the reader, or the array
    // could not be made (the bytes then stay held).
    ReadHandoff(use, ReadHandoffOptions{ReadWaitTest::kNoDataHeld, true}, sink);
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
