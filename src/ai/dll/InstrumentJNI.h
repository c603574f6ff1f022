// Per-class processing of weft: weftProcessClass checks a class file, lets the
// class-loader rewrite run once per list, and hands the classes the filters
// admit to the Java hook; weftReleaseClassData frees bytes it handed back;
// weftShutdown ends the library's life. The entry points are declared in
// WeftInterface.h.
//
// Ownership of the class bytes: on return, classData->classData either still
// holds the caller's pointer (class unchanged) or a malloc'ed buffer owned by
// the library until weftReleaseClassData.
//
// One-time steps (native registration, the two rewrites, watch installation)
// run once even when several threads reach them together: each is claimed with
// an atomic compare-and-swap, and a thread that finds one claimed (another
// thread, or a nested call on its own thread) goes on without waiting. No lock
// is ever held across a Java call.
//
// env may be NULL when the JVM cannot run Java code yet: the checks, the
// rewrite, the dump and the trace still run; every JNI step is skipped.
#pragma once
#include "WeftInterface.h"

// Binds the four natives of com.orvane.halvard.weft.logging.NativeFileLoggingImpl
// (found through the hook class loader) with RegisterNatives. Tried once per
// process, counting from the first call that found a hook loader; a call made
// while another registration runs returns at once.
void registerNatives(JNIEnv* env);

// The methods registerNatives binds, in registration order.
extern const JNINativeMethod weftNativeMethods[4];
