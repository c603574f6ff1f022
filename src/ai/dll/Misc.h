// Small helpers shared by the JNI modules.
#pragma once
#include <jni.h>

// Describes (stack trace through the JVM) and clears a pending Java exception;
// does nothing when none is pending.
void handleJavaException(JNIEnv* env);

// Gives the processor to another thread (the waiting step of a spin lock).
void yieldThread();
