// The hand-written JNI environment; see fake_jni_env.h.
#include "fake_jni_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <gtest/gtest.h>

namespace orvane::test {

// The Java objects: a class (its name), a string (its modified UTF-8 bytes), a byte array.
struct FakeJniEnv::Object {
    // A reference is simply an Object pointer cast to a JNI type, so this tag is the only thing
    // that tells a string from an array at run time.
    enum Kind { kClass, kString, kByteArray } kind;
    std::string text;
    std::vector<jbyte> bytes;
};

namespace {

using Object = FakeJniEnv::Object;

// The tag is read through the reference, so a non-null one must point to an object this
// environment still owns. A mismatch fails the test but does not stop it, so callers have to
// handle the null result.
Object* ObjectOf(jobject ref, Object::Kind kind) {
    auto* object = reinterpret_cast<Object*>(ref);
    if (object == nullptr || object->kind != kind) {
        ADD_FAILURE() << "a JNI function got a reference of the wrong kind";
        return nullptr;
    }
    return object;
}

// Slots the natives must never use: report the slot and end the program (the call's arguments
// do not match this function, so returning would be undefined).
template <size_t Slot>
void JNICALL TrapSlot() {
    std::fprintf(stderr, "FATAL: the library called JNI function table slot %zu\n", Slot);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, which is why the
    // message is flushed first.
    std::_Exit(3);
}

// The JNI table consists only of pointers, so dividing its size by one pointer's size gives the
// number of slots, reserved ones included.
constexpr size_t kSlots = sizeof(JNINativeInterface_) / sizeof(void*);

// Each index gets its own instantiation, so the function in slot 6 is TrapSlot<6> and can report
// its number without looking at any argument.
template <size_t... Slots>
void FillTraps(void** slots, std::index_sequence<Slots...>) {
    using Trap = void(JNICALL*)();
    Trap traps[] = {&TrapSlot<Slots>...};
    // The pointer's bytes are copied because standard C++ does not guarantee a conversion from a
    // function pointer to void*.
    for (size_t i = 0; i < sizeof...(Slots); ++i)
        std::memcpy(&slots[i], &traps[i], sizeof(void*));
}

}  // namespace

// Each function finds its environment through Of(). Those that JNI forbids while an exception is
// pending check for that first; the two release functions and ExceptionClear are allowed then and
// do not.
struct FakeJniFunctions {
    static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("FindClass");
        auto object = std::make_unique<Object>(Object{Object::kClass, name, {}});
        // The reference stays valid after the move and when the vector grows, because only the
        // owning pointer moves and not the object. Any name succeeds, and each call makes a new
        // object.
        jclass ref = reinterpret_cast<jclass>(object.get());
        self.objects_.push_back(std::move(object));
        return ref;
    }

    static jint JNICALL ThrowNew(JNIEnv* env, jclass cls, const char* message) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("ThrowNew");
        Object* object = ObjectOf(cls, Object::kClass);
        if (object == nullptr || message == nullptr)
            return -1;
        // The class object carries the name given to FindClass, so the pending exception is
        // recorded by name and message. As in JNI, control returns to the native code, which must
        // return by itself.
        self.Raise(object->text, message);
        return 0;
    }

    static const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("GetStringUTFChars");
        Object* object = ObjectOf(str, Object::kString);
        if (object == nullptr)
            return nullptr;
        if (isCopy != nullptr)
            *isCopy = JNI_TRUE;
        // A copy of its own, so a use after the release shows under the sanitizers.
        char* copy = static_cast<char*>(std::malloc(object->text.size() + 1));
        // The extra byte is the terminator: a 4-character name takes 5 bytes.
        std::memcpy(copy, object->text.c_str(), object->text.size() + 1);
        ++self.stringsTaken;
        return copy;
    }

    static void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring str, const char* chars) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        Object* object = ObjectOf(str, Object::kString);
        EXPECT_NE(chars, nullptr);
        // Comparing as a C string is enough because modified UTF-8 encodes the zero character in
        // two bytes, so no zero occurs inside the text.
        if (object != nullptr && chars != nullptr) {
            EXPECT_EQ(object->text, chars) << "released bytes differ from the string's";
        }
        std::free(const_cast<char*>(chars));
        ++self.stringsReleased;
    }

    static jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("GetArrayLength");
        Object* object = ObjectOf(array, Object::kByteArray);
        return object == nullptr ? 0 : static_cast<jsize>(object->bytes.size());
    }

    static jbyte* JNICALL GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("GetByteArrayElements");
        Object* object = ObjectOf(array, Object::kByteArray);
        if (object == nullptr)
            return nullptr;
        // The simulated failure returns before the counter is raised, so the caller must not
        // release anything; a release would unbalance the counts checked at destruction.
        if (self.failByteArrayElements) {
            self.Raise("java/lang/OutOfMemoryError", "no array elements");
            return nullptr;
        }
        if (isCopy != nullptr)
            *isCopy = JNI_TRUE;
        // Always a copy (at least one byte, so an empty array gets a real block too).
        auto* copy = static_cast<jbyte*>(std::malloc(object->bytes.size() + 1));
        // An empty vector may have a null data pointer, which must not be passed to memcpy even
        // for zero bytes.
        if (!object->bytes.empty())
            std::memcpy(copy, object->bytes.data(), object->bytes.size());
        ++self.byteElementsTaken;
        return copy;
    }

    static void JNICALL ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elems,
                                                 jint mode) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        Object* object = ObjectOf(array, Object::kByteArray);
        EXPECT_EQ(mode, 0) << "the byte elements are given back with mode 0";
        EXPECT_NE(elems, nullptr);
        // JNI_ABORT means drop the changes, so only the other modes copy the elements back into
        // the array.
        if (object != nullptr && elems != nullptr && mode != JNI_ABORT && !object->bytes.empty())
            std::memcpy(object->bytes.data(), elems, object->bytes.size());
        // JNI_COMMIT copies back but leaves the buffer in use, so it must not be freed here.
        if (mode != JNI_COMMIT)
            std::free(elems);
        ++self.byteElementsReleased;
    }

    static void JNICALL ExceptionClear(JNIEnv* env) { FakeJniEnv::Of(env).ClearPending(); }

    static jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("NewByteArray");
        EXPECT_GE(length, 0);
        // The limit is inclusive: with a limit of 100, a length of 100 succeeds and 101 raises.
        // Returning here also keeps a negative length from becoming a huge size_t below.
        if (self.failNewByteArray || length < 0 || length > self.newByteArrayLimit) {
            self.Raise("java/lang/OutOfMemoryError", "no new array");
            return nullptr;
        }
        // The vector fills its elements with zeros, as a new Java array is.
        auto object = std::make_unique<Object>(
            Object{Object::kByteArray, {}, std::vector<jbyte>(static_cast<size_t>(length))});
        jbyteArray ref = reinterpret_cast<jbyteArray>(object.get());
        self.objects_.push_back(std::move(object));
        return ref;
    }

    static void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len,
                                           const jbyte* buf) {
        FakeJniEnv& self = FakeJniEnv::Of(env);
        self.CheckNothingPending("SetByteArrayRegion");
        Object* object = ObjectOf(array, Object::kByteArray);
        if (object == nullptr)
            return;
        // Negative values are ruled out first because they would turn into huge unsigned ones.
        // Widening start before the addition avoids jint overflow. In a 10-byte array, start 8
        // with length 2 passes and length 3 fails.
        if (start < 0 || len < 0 || static_cast<size_t>(start) + len > object->bytes.size()) {
            ADD_FAILURE() << "SetByteArrayRegion out of bounds";
            // The native code sees the exception a real JVM would raise, in addition to the test
            // failure, and nothing is copied.
            self.Raise("java/lang/ArrayIndexOutOfBoundsException", "region");
            return;
        }
        if (len > 0)
            std::memcpy(object->bytes.data() + start, buf, static_cast<size_t>(len));
    }
};

FakeJniEnv::FakeJniEnv() {
    // The traps must go in first, since they fill every slot and would overwrite the working
    // functions assigned below.
    FillTraps(reinterpret_cast<void**>(&table_), std::make_index_sequence<kSlots>{});
    table_.FindClass = &FakeJniFunctions::FindClass;
    table_.ThrowNew = &FakeJniFunctions::ThrowNew;
    table_.GetStringUTFChars = &FakeJniFunctions::GetStringUTFChars;
    table_.ReleaseStringUTFChars = &FakeJniFunctions::ReleaseStringUTFChars;
    table_.GetArrayLength = &FakeJniFunctions::GetArrayLength;
    table_.GetByteArrayElements = &FakeJniFunctions::GetByteArrayElements;
    table_.ReleaseByteArrayElements = &FakeJniFunctions::ReleaseByteArrayElements;
    table_.ExceptionClear = &FakeJniFunctions::ExceptionClear;
    table_.NewByteArray = &FakeJniFunctions::NewByteArray;
    table_.SetByteArrayRegion = &FakeJniFunctions::SetByteArrayRegion;
    box_.env.functions = &table_;
    // The box points back at this object, so the object must stay at the same address while native
    // code uses the env.
    box_.self = this;
}

// Only the totals are compared, so this finds a missing or extra release but not which string or
// array it belonged to.
FakeJniEnv::~FakeJniEnv() {
    EXPECT_EQ(stringsTaken, stringsReleased) << "a string's bytes were not given back";
    EXPECT_EQ(byteElementsTaken, byteElementsReleased) << "array elements were not given back";
}

FakeJniEnv& FakeJniEnv::Of(JNIEnv* env) {
    // env is the first member of a standard-layout Box.
    return *reinterpret_cast<Box*>(env)->self;
}

// A later exception replaces an earlier one, as there is room for one only.
void FakeJniEnv::Raise(const std::string& cls, const std::string& message) {
    pendingClass_ = cls;
    pendingMessage_ = message;
}

// A violation is reported but the call still proceeds, so one test can show several of them.
void FakeJniEnv::CheckNothingPending(const char* function) {
    EXPECT_FALSE(pending()) << function << " called with " << pendingClass_ << "(\""
                            << pendingMessage_ << "\") pending";
}

jstring FakeJniEnv::NewString(const std::string& modifiedUtf8) {
    objects_.push_back(std::make_unique<Object>(Object{Object::kString, modifiedUtf8, {}}));
    return reinterpret_cast<jstring>(objects_.back().get());
}

// Bytes above 127 become negative as jbyte, so 200 is stored as -56; Bytes() converts them back to
// the same unsigned values.
jbyteArray FakeJniEnv::NewArray(const std::vector<uint8_t>& bytes) {
    objects_.push_back(std::make_unique<Object>(
        Object{Object::kByteArray, {}, std::vector<jbyte>(bytes.begin(), bytes.end())}));
    return reinterpret_cast<jbyteArray>(objects_.back().get());
}

std::vector<uint8_t> FakeJniEnv::Bytes(jbyteArray array) {
    // A null array and an empty one both give an empty vector, so a test that must tell them apart
    // has to check the reference itself.
    if (array == nullptr)
        return {};
    auto* object = reinterpret_cast<Object*>(array);
    return std::vector<uint8_t>(object->bytes.begin(), object->bytes.end());
}

}  // namespace orvane::test
