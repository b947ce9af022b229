/*
 * The machine-dependent part of the JNI interface header for the Windows DLLs, written from the
 * documented Windows JNI ABI: __stdcall entry points (the x64 compiler ignores it: one
 * convention there), a 32-bit jint (long is 32 bits on both Windows data models), a 64-bit
 * jlong and a signed jbyte. The DLLs export through their .def files, so JNIEXPORT adds
 * nothing.
 */
#ifndef ORVANE_JNI_MD_H
#define ORVANE_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* ORVANE_JNI_MD_H */
