// The agent's two exported entries, one per way in: JVM_OnLoad for the
// profiler interface (weft_jvmpi), Agent_OnLoad for the tool interface's
// class-file load hook on current JVMs (AgentJvmti).
#pragma once
#include <jni.h>

// The x86 Windows build names its exports in jvmpi_x86.def (the decorated
// standard-call names the JVM looks for) and nothing else.
#if defined(_WIN32) && !defined(_WIN64)
#define JVMPI_EXPORT
#else
#define JVMPI_EXPORT JNIEXPORT
#endif

extern "C" {
JVMPI_EXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved);
JVMPI_EXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
}
