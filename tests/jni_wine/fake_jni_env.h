// A hand-written JNI environment for calling the library's Java natives without a VM.
//
// Only the ten JNI functions the natives may use are implemented (FindClass, ThrowNew,
// ExceptionClear, GetStringUTFChars, ReleaseStringUTFChars, GetArrayLength,
// GetByteArrayElements, ReleaseByteArrayElements, NewByteArray, SetByteArrayRegion); every other
// slot of the function
// table ends the test program with the slot's number, since a native that calls one has left
// the interface it promised. The environment also checks the JNI rules the natives must keep:
// no call but a Release while an exception is pending, every string and element block given
// back, mode 0 for the byte elements, array regions in bounds.
// One environment per thread, as a VM gives each thread its own.
#pragma once

#include <jni.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

class FakeJniEnv {
  public:
    FakeJniEnv();
    ~FakeJniEnv();
    FakeJniEnv(const FakeJniEnv&) = delete;
    FakeJniEnv& operator=(const FakeJniEnv&) = delete;

    JNIEnv* env() { return &box_.env; }
    jclass cls() { return reinterpret_cast<jclass>(&ownClass_); }

    // Java objects owned by this environment, valid for its life.
    jstring NewString(const std::string& modifiedUtf8);
    jbyteArray NewArray(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> Bytes(jbyteArray array);  // null gives an empty vector

    // The exception pending after a call: its class name and message ("" when none).
    bool pending() const { return !pendingClass_.empty(); }
    const std::string& pendingClass() const { return pendingClass_; }
    const std::string& pendingMessage() const { return pendingMessage_; }
    void ClearPending() { pendingClass_.clear(), pendingMessage_.clear(); }

    // Fault switches: the VM cannot supply array bytes / cannot make a new array. Either raises
    // OutOfMemoryError, as a VM does.
    bool failByteArrayElements = false;
    bool failNewByteArray = false;
    // The longest array the VM can make; a longer one raises OutOfMemoryError.
    jsize newByteArrayLimit = INT32_MAX;

    // Counters the tests look at.
    int byteElementsTaken = 0;
    int byteElementsReleased = 0;
    int stringsTaken = 0;
    int stringsReleased = 0;

    struct Object;  // a class, a string or a byte array

  private:
    friend struct FakeJniFunctions;

    static FakeJniEnv& Of(JNIEnv* env);
    void Raise(const std::string& cls, const std::string& message);
    void CheckNothingPending(const char* function);

    // The JNIEnv the natives get, first in a box that leads back to this object.
    struct Box {
        JNIEnv env;
        FakeJniEnv* self;
    } box_{};
    JNINativeInterface_ table_{};
    char ownClass_ = 0;
    std::string pendingClass_;
    std::string pendingMessage_;
    std::vector<std::unique_ptr<Object>> objects_;
};

}  // namespace orvane::test
