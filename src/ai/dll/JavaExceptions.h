// Java exceptions met by weft's JNI calls: cleared, and described or turned
// into text for a one-line message.
#pragma once
#include <stddef.h>
#include <jni.h>

// Clears a pending Java exception, describing it first (stack trace through
// the JVM) only where the log shows notices (loggingMessage, or before the
// configuration is read); does nothing when none is pending.
void handleJavaException(JNIEnv* env);

// Takes the pending Java exception (clearing it) and writes its toString()
// into `text` ("java.lang.ClassNotFoundException: a.B"), and its class name
// into `className` when that is not NULL. Both empty when none was pending.
// Returns the exception as a local reference (NULL when none), for the
// caller to test or delete.
jthrowable takeJavaException(JNIEnv* env, char* text, size_t textSize, char* className, size_t classNameSize);
