// The exception rule; see java_raise.h.
#include "jni/java_raise.h"

void RaiseIOException(JNIEnv* env, const char* message) {
    jclass exceptionClass = env->FindClass("java/io/IOException");
    // Without the class, FindClass has left its own error pending; the caller still returns.
    if (exceptionClass != nullptr)
        env->ThrowNew(exceptionClass, message);
}
