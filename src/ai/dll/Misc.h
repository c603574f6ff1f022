// Small helpers shared by the JNI modules.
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

// Gives the processor to another thread (the waiting step of a spin lock).
void yieldThread();
