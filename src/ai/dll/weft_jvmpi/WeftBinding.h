// What both ways into the agent share: weft loaded and bound by name, the
// agent's own messages, and the one handler body that passes a class through
// weft and hands the JVM what it must define.
//
// The binding is written on the JVM's start-up thread before any event is
// enabled, and only read afterwards, so the handlers take no lock.
#pragma once
#include "WeftInterface.h"
#include "platform.h"

#if defined(__MINGW_PRINTF_FORMAT)
#define AGENT_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define AGENT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define AGENT_PRINTF(fmt, args)
#endif

// What the agent holds of weft: the library, its entry points and whether it
// initialised.
struct WeftBinding {
    PlatformLibrary library;
    int loadsAttempted;
    weftInitializeFunctionType initialize;
    weftProcessClassFunctionType processClass;
    weftReleaseClassDataFunctionType releaseClassData;
    weftShutdownFunctionType shutdown;
    // Optional entry points (NULL when the library lacks them).
    weftProcessClassFromLoaderFunctionType processClassFromLoader;
    weftWantsEarlyClassesFunctionType wantsEarlyClasses;
    PROBE_BOOL initialized;
};
extern WeftBinding weft;

// File name of the library, loaded through the system's search order.
extern const char* const WEFT_LIBRARY_NAME;

// The agent's own problems: one line each on standard error, never on the
// program's standard output, which may be data.
void agentMessage(const char* format, ...) AGENT_PRINTF(1, 2);

PROBE_BOOL loadWeft(void);
// Loads weft and initialises it with the agent's option text.
PROBE_BOOL initialize(char* options);

// Memory for the bytes handed back to the JVM, from the JVM's own allocator.
typedef void* (*ClassBytesAllocator)(void* context, unsigned int size);

// The defining loader the JVM named for a class (NULL: the boot loader).
struct DefinedBy {
    jobject loader;
};

// The shared handler body. Passes the JVM's bytes through weftProcessClass,
// or weftProcessClassFromLoader when the JVM named the defining loader;
// on return *newBytes/*newLen hold what the JVM must define: either the JVM's
// own bytes (unchanged class, no copy) or a copy of the library's bytes in
// memory from `allocate`. The library's buffer is always released before this
// returns. When the allocator fails the class stays unchanged. Returns the
// library's result (true asks to switch the hook off).
PROBE_BOOL handleClassBytes(JNIEnv* env, const DefinedBy* definedBy, unsigned char* classBytes,
                            jint classLen, ClassBytesAllocator allocate, void* context,
                            unsigned char** newBytes, jint* newLen);
