// The exception rule shared by every Java native method.
#pragma once

#include <jni.h>

// FindClass("java/io/IOException"), then ThrowNew with the message. The caller returns its
// failure value right after, and traces nothing more.
void RaiseIOException(JNIEnv* env, const char* message);
