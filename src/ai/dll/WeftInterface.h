// weft's interface: the scalar types shared by the whole library, the record
// that carries class bytes across the interface, and the entry points that the
// agent binds by name. (The PROBE_ prefix comes from the hook's probeClass:
// what a class passes through on its way to the hook.)
#pragma once
#include <stdint.h>
#include <jni.h>

typedef uint8_t PROBE_BOOL;     // 0 false, 1 true
typedef uint8_t PROBE_BYTE;     // class-file u1
typedef uint16_t PROBE_USHORT;  // class-file u2
typedef uint32_t PROBE_ULONG;   // class-file u4

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// A class file as it crosses the interface; who owns the bytes is told at
// weftProcessClass.
typedef struct ClassData {
    int32_t classDataLen;
    PROBE_BYTE* classData;
} ClassData;

#if defined(_WIN32)
#define WEFT_EXPORT __declspec(dllexport)
#define WEFT_CALL __cdecl
#else
#define WEFT_EXPORT __attribute__((visibility("default")))
#define WEFT_CALL
#endif

typedef PROBE_BOOL(WEFT_CALL* weftInitializeFunctionType)(char* filename);
typedef PROBE_BOOL(WEFT_CALL* weftProcessClassFunctionType)(JNIEnv* env, ClassData* classData);
typedef void(WEFT_CALL* weftReleaseClassDataFunctionType)(ClassData* classData);
typedef void(WEFT_CALL* weftShutdownFunctionType)(JNIEnv* env);
// Two further entry points for the tool interface of current JVMs; an agent
// binds them when the library has them and does without otherwise.
//   weftProcessClassFromLoader: weftProcessClass for a class whose defining
//     loader the JVM named (NULL: the boot loader); the hook is told it.
//   weftWantsEarlyClasses: whether the configuration asks for the
//     class-loader rewrite, which needs the classes the JVM loads before it
//     is live (and costs it its class-data sharing).
typedef PROBE_BOOL(WEFT_CALL* weftProcessClassFromLoaderFunctionType)(JNIEnv* env, jobject loader,
                                                                      ClassData* classData);
typedef PROBE_BOOL(WEFT_CALL* weftWantsEarlyClassesFunctionType)(void);

#ifdef __cplusplus
extern "C" {
#endif
WEFT_EXPORT PROBE_BOOL WEFT_CALL weftInitialize(char* filename);
WEFT_EXPORT PROBE_BOOL WEFT_CALL weftProcessClass(JNIEnv* env, ClassData* classData);
WEFT_EXPORT void WEFT_CALL weftReleaseClassData(ClassData* classData);
WEFT_EXPORT void WEFT_CALL weftShutdown(JNIEnv* env);
WEFT_EXPORT PROBE_BOOL WEFT_CALL weftProcessClassFromLoader(JNIEnv* env, jobject loader,
                                                           ClassData* classData);
WEFT_EXPORT PROBE_BOOL WEFT_CALL weftWantsEarlyClasses(void);
#ifdef __cplusplus
}
#endif
