// The agent's binding to weft and the shared handler body. See WeftBinding.h.
#include "WeftBinding.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
const char* const WEFT_LIBRARY_NAME = "weft.dll";
#else
const char* const WEFT_LIBRARY_NAME = "libweft.so";
#endif

WeftBinding weft = {NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, FALSE};

void agentMessage(const char* format, ...) {
    // Formatted first and written at once, so lines of threads never mix.
    char line[1024];
    int used = snprintf(line, sizeof line, "jvmpi: ");
    va_list args;
    va_start(args, format);
    vsnprintf(line + used, sizeof line - (size_t)used - 1, format, args);
    va_end(args);
    size_t length = strlen(line);
    line[length] = '\n';
    fwrite(line, 1, length + 1, stderr);
    fflush(stderr);
}

// Looks one entry point up; a miss is reported, the caller goes on with the rest.
static void* bindEntryPoint(const char* name) {
    void* address = platformFindSymbol(weft.library, name);
    if (address == NULL) {
        char why[512];
        platformLastError(why, sizeof why);
        agentMessage("ERROR: PLAT_DLSYM for function %s in %s (%s); the program runs without weft.", name,
                     WEFT_LIBRARY_NAME, why);
    }
    return address;
}

PROBE_BOOL loadWeft(void) {
    if (weft.loadsAttempted > 1) {
        return FALSE;
    }
    weft.library = platformLoadLibrary(WEFT_LIBRARY_NAME);
    weft.loadsAttempted++;
    if (weft.library == NULL) {
        char why[512];
        platformLastError(why, sizeof why);
        agentMessage("ERROR: PLAT_DLOPEN for library %s (%s); the program runs without weft.", WEFT_LIBRARY_NAME,
                     why);
        return FALSE;
    }
    // All four are tried even after a miss, so every missing name is reported.
    weft.processClass = (weftProcessClassFunctionType)bindEntryPoint("weftProcessClass");
    weft.initialize = (weftInitializeFunctionType)bindEntryPoint("weftInitialize");
    weft.releaseClassData = (weftReleaseClassDataFunctionType)bindEntryPoint("weftReleaseClassData");
    weft.shutdown = (weftShutdownFunctionType)bindEntryPoint("weftShutdown");
    // Optional: a library without them is driven through the four above.
    weft.processClassFromLoader = (weftProcessClassFromLoaderFunctionType)platformFindSymbol(
        weft.library, "weftProcessClassFromLoader");
    weft.wantsEarlyClasses =
        (weftWantsEarlyClassesFunctionType)platformFindSymbol(weft.library, "weftWantsEarlyClasses");
    return weft.processClass != NULL && weft.initialize != NULL && weft.releaseClassData != NULL &&
           weft.shutdown != NULL;
}

PROBE_BOOL initialize(char* options) {
    if (!loadWeft()) {
        return FALSE;
    }
    weft.initialized = weft.initialize(options) ? TRUE : FALSE;
    return weft.initialized;
}

PROBE_BOOL handleClassBytes(JNIEnv* env, const DefinedBy* definedBy, unsigned char* classBytes,
                            jint classLen, ClassBytesAllocator allocate, void* context,
                            unsigned char** newBytes, jint* newLen) {
    ClassData record;
    record.classDataLen = classLen;
    record.classData = classBytes;
    PROBE_BOOL result = definedBy != NULL && weft.processClassFromLoader != NULL
                            ? weft.processClassFromLoader(env, definedBy->loader, &record)
                            : weft.processClass(env, &record);

    *newBytes = classBytes;
    *newLen = classLen;
    if (record.classData == classBytes) {
        return result;
    }
    // A new buffer of the library's: copy it into the JVM's memory, then give
    // it back at once so it never outlives the event. A buffer without bytes
    // would only make the JVM fail the class, so it is defined unchanged.
    if (record.classData != NULL && record.classDataLen > 0) {
        void* copy = allocate(context, (unsigned int)record.classDataLen);
        if (copy != NULL) {
            memcpy(copy, record.classData, (size_t)record.classDataLen);
            *newBytes = (unsigned char*)copy;
            *newLen = record.classDataLen;
        }
    }
    weft.releaseClassData(&record);
    return result;
}
