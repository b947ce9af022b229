// The fifteen Java native methods that the library does not support: modem-line queries,
// receive framing, threshold and time-out, DTR/RTS, buffer sizes and port parameters.
//
// Each only raises IOException("this function is not supported.") and returns false or
// nothing. No argument is read, nothing is traced, and no port or table entry is touched, so
// an open port keeps its state and its held bytes.
#include "jni/java_natives.h"

#include "jni/java_raise.h"

namespace {

// Gives the boolean natives a one-line raise and return. The void natives call it too and drop the
// result, so the message and the way of failing are set in one place.
jboolean Unsupported(JNIEnv* env) {
    // A JNI throw only marks the exception as pending and does not unwind C++, so control comes
    // back here and the return below still runs.
    RaiseIOException(env, "this function is not supported.");
    // Java code never sees this value: the pending exception is thrown as soon as the native
    // method returns.
    return JNI_FALSE;
}

}  // namespace

extern "C" {

// In a JNI symbol name, _1 stands for an underscore, so this binds to the Java method _isCD. The
// jclass parameter marks a static native. Lookup by name needs this exact spelling.
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isCD(JNIEnv* env, jclass, jint) {
    return Unsupported(env);
}

JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isCTS(JNIEnv* env, jclass, jint) {
    return Unsupported(env);
}

JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isDSR(JNIEnv* env, jclass, jint) {
    return Unsupported(env);
}

JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isRI(JNIEnv* env, jclass, jint) {
    return Unsupported(env);
}

// The short JNI name does not encode parameter types, so the unused jints must still match the
// Java declaration; a mismatch would link without an error.
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveFraming(JNIEnv* env,
                                                                                       jclass, jint,
                                                                                       jint) {
    return Unsupported(env);
}

JNIEXPORT jboolean JNICALL
Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveThreshold(JNIEnv* env, jclass, jint, jint) {
    return Unsupported(env);
}

JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveTimeout(JNIEnv* env,
                                                                                       jclass, jint,
                                                                                       jint) {
    return Unsupported(env);
}

// With no return value, the pending exception is the only sign of failure that Java gets.
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveFraming(JNIEnv* env,
                                                                                    jclass, jint) {
    Unsupported(env);
}

JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveThreshold(JNIEnv* env,
                                                                                      jclass,
                                                                                      jint) {
    Unsupported(env);
}

JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveTimeout(JNIEnv* env,
                                                                                    jclass, jint) {
    Unsupported(env);
}

// The jboolean is ignored, so a request to clear the line raises just as a request to set it does.
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setDTR(JNIEnv* env, jclass, jint,
                                                                     jboolean) {
    Unsupported(env);
}

JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setRTS(JNIEnv* env, jclass, jint,
                                                                     jboolean) {
    Unsupported(env);
}

// The size is not range-checked: zero or a negative value raises the same exception as a valid
// one.
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setInputBufferSize(JNIEnv* env,
                                                                                 jclass, jint,
                                                                                 jint) {
    Unsupported(env);
}

JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setOutputBufferSize(JNIEnv* env,
                                                                                  jclass, jint,
                                                                                  jint) {
    Unsupported(env);
}

// All five jints stay in the signature although none is used. Under __stdcall on 32-bit Windows
// the callee pops the arguments, here seven of 4 bytes, or 28 in all, so dropping one would
// unbalance the caller's stack.
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setSerialPortParams(JNIEnv* env,
                                                                                  jclass, jint,
                                                                                  jint, jint, jint,
                                                                                  jint) {
    Unsupported(env);
}

}  // extern "C"
