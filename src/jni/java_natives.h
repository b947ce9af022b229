// The twenty native methods of com.kelmo.comm.OrvaneSerialPort, under their JNI names.
//
// The Java class declares them static, so the second argument is the class; the library never
// looks at it. Five work (open, close, write, read, setDebug); fifteen only raise
// IOException("this function is not supported."). Every failure is reported by the exception
// rule: FindClass("java/io/IOException"), ThrowNew with the message, then return the failure
// value at once with nothing traced after it. Nothing is thrown across this boundary.
// On 32-bit Windows the names are stdcall-decorated with 4 bytes per argument (a jboolean is
// widened to 4 on the stack), matching src/exports/OrvaneSerial32.def.
#pragma once

#include <jni.h>

extern "C" {

// Working methods.
JNIEXPORT jint JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1open(JNIEnv* env, jclass cls,
                                                                   jstring portName, jint baudRate,
                                                                   jint dataBits, jint stopBits,
                                                                   jint parity);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1close(JNIEnv* env, jclass cls,
                                                                    jint index);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1write(JNIEnv* env, jclass cls,
                                                                        jint index,
                                                                        jbyteArray data);
JNIEXPORT jbyteArray JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1read(JNIEnv* env, jclass cls,
                                                                         jint index);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setDebug(JNIEnv* env, jclass cls,
                                                                       jboolean on);

// Unsupported methods: each raises and returns false or nothing; no argument is read.
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isCD(JNIEnv* env, jclass cls,
                                                                       jint index);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isCTS(JNIEnv* env, jclass cls,
                                                                        jint index);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isDSR(JNIEnv* env, jclass cls,
                                                                        jint index);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1isRI(JNIEnv* env, jclass cls,
                                                                       jint index);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveFraming(
    JNIEnv* env, jclass cls, jint index, jint framingByte);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveThreshold(
    JNIEnv* env, jclass cls, jint index, jint threshold);
JNIEXPORT jboolean JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1enableReceiveTimeout(
    JNIEnv* env, jclass cls, jint index, jint timeoutMs);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveFraming(JNIEnv* env,
                                                                                    jclass cls,
                                                                                    jint index);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveThreshold(JNIEnv* env,
                                                                                      jclass cls,
                                                                                      jint index);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1disableReceiveTimeout(JNIEnv* env,
                                                                                    jclass cls,
                                                                                    jint index);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setDTR(JNIEnv* env, jclass cls,
                                                                     jint index, jboolean on);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setRTS(JNIEnv* env, jclass cls,
                                                                     jint index, jboolean on);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setInputBufferSize(JNIEnv* env,
                                                                                 jclass cls,
                                                                                 jint index,
                                                                                 jint size);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setOutputBufferSize(JNIEnv* env,
                                                                                  jclass cls,
                                                                                  jint index,
                                                                                  jint size);
JNIEXPORT void JNICALL Java_com_kelmo_comm_OrvaneSerialPort__1setSerialPortParams(
    JNIEnv* env, jclass cls, jint index, jint baudRate, jint dataBits, jint stopBits, jint parity);

}  // extern "C"
