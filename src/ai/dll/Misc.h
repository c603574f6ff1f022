// Small helpers shared by the JNI modules.
#pragma once
#include <jni.h>

// Clears a pending Java exception, describing it first (stack trace through
// the JVM) only where the log shows notices (loggingMessage, or before the
// configuration is read); does nothing when none is pending.
void handleJavaException(JNIEnv* env);

// Gives the processor to another thread (the waiting step of a spin lock).
void yieldThread();
