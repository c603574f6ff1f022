#include "InstrumentJNI.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ClassFile.h"
#include "Config.h"
#include "ConfigKeys.h"
#include "DumpClass.h"
#include "JavaHook.h"
#include "JavaNames.h"
#include "LoaderMap.h"
#include "Log.h"
#include "JavaExceptions.h"
#include "NativeFileIO.h"

const JNINativeMethod weftNativeMethods[4] = {
    {(char*)"openLogFile0", (char*)"(Ljava/lang/String;Z)V",
     (void*)&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_openLogFile0},
    {(char*)"writeLogEntry0", (char*)"(Ljava/lang/String;)V",
     (void*)&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_writeLogEntry0},
    {(char*)"closeLogFile0", (char*)"()V",
     (void*)&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_closeLogFile0},
    {(char*)"test0", (char*)"()V",
     (void*)&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_test0},
};

namespace {

const char* const NATIVE_LOGGING_CLASS = "com.orvane.halvard.weft.logging.NativeFileLoggingImpl";
const PROBE_ULONG CLASS_MAGIC = 0xCAFEBABE;
const PROBE_USHORT ACC_INTERFACE = 0x200;

// Process-wide one-time flags: false to true at most once, never reset.
std::atomic<PROBE_BOOL> addWatchCalled{FALSE};
std::atomic<PROBE_BOOL> nativesRegistered{FALSE};
std::atomic<PROBE_BOOL> inRegisterNatives{FALSE};
std::atomic<PROBE_BOOL> instrumentedClassLoader{FALSE};
std::atomic<PROBE_BOOL> instrumentedProxy{FALSE};
std::atomic<bool> classLoaderEntriesUnmatched{false};
std::atomic<bool> proxyEntriesUnmatched{false};

// What weftProcessClass reads after the constant pool.
struct ClassHeader {
    PROBE_USHORT accessFlags;
    const PROBE_BYTE* name;  // slash form, not NUL-terminated
    PROBE_USHORT nameLength;
};

PROBE_ULONG readMagic(const ClassData* classData) {
    // A class shorter than the magic reads as what is there, zero-padded.
    PROBE_ULONG magic = 0;
    for (int i = 0; i < 4; i++) {
        PROBE_BYTE b = i < classData->classDataLen ? classData->classData[i] : 0;
        magic = (magic << 8) | b;
    }
    return magic;
}

// access_flags and this_class follow the pool; the name is the Utf8 entry of
// the Class entry this_class names. False when any of it is missing.
bool readClassHeader(const ClassData* classData, const ConstantPool* pool, ClassHeader* header) {
    const PROBE_BYTE* limit = classData->classData + classData->classDataLen;
    if (pool->end > limit || limit - pool->end < 4) return false;
    header->accessFlags = readUSHORT(pool->end);
    header->name = constantClassName(pool, readUSHORT(pool->end + 2), &header->nameLength);
    return header->name != NULL;
}

void reportCorrupt(const ClassData* classData) {
    logError("Class file seems to be corrupt!");
    dumpClass("BadClass", 8, classData);
}

// Puts the bytes the caller passed in back, releasing a rewritten copy.
void restoreOriginal(ClassData* classData, const ClassData& origClassData) {
    if (classData->classData != origClassData.classData) free(classData->classData);
    *classData = origClassData;
}

bool sameName(const ClassHeader& header, const char* name, size_t length) {
    return header.nameLength == length && memcmp(header.name, name, length) == 0;
}

bool sameName(const ClassHeader& header, const char* name) {
    return name != NULL && sameName(header, name, strlen(name));
}

// Tries each entry of one defineClass list on this class; true when one
// applied. `done` is claimed only after a rewrite succeeded, and a thread that
// loses the claim to another drops its rewrite, so each list rewrites at most
// one class in the life of the process. The built-in entries (define methods
// of older JVMs) are tried only on a class that calls their method, so a
// current JVM's class loader does not meet them at all. When the properties
// file names this class but none of its entries applies, that is said once:
// the rewrite was asked for (and on the tool interface cost the JVM its
// class-data sharing) for nothing.
bool applyDefineClassList(const char* key, const DefineClassMethod* methods, int count, int builtIns,
                          std::atomic<PROBE_BOOL>& done, std::atomic<bool>& reported,
                          const ClassHeader& header, ClassData* classData, ConstantPool* pool,
                          const ClassData& origClassData) {
    const DefineClassMethod* named = NULL;
    for (int i = 0; i < count && !done.load(); i++) {
        if (i >= builtIns && named == NULL && sameName(header, methods[i].fromClassName)) named = &methods[i];
        if (i < builtIns && (!sameName(header, methods[i].fromClassName) ||
                             !poolCallsMethod(pool, &methods[i]))) {
            continue;
        }
        DefineClassMethod working = methods[i];
        if (!instrumentLoader(working, const_cast<PROBE_BYTE*>(header.name), header.nameLength,
                              classData, pool, origClassData)) {
            continue;
        }
        PROBE_BOOL expected = FALSE;
        if (done.compare_exchange_strong(expected, TRUE)) return true;
        restoreOriginal(classData, origClassData);
        return false;
    }
    if (named != NULL && !done.load() && !reported.exchange(true)) {
        logError("No %s entry matches a define method that class %s calls "
                 "(the first names %s.%s%s); the class is left unchanged.", key, named->fromClassName,
                 named->toClassName, named->methodName, named->methodDescriptor);
    }
    return false;
}


// Longest matching prefix decides; among equal lengths the later filter.
bool admittedByFilters(const ClassHeader& header) {
    bool inject = false;
    int matchLength = 0;
    for (int i = 0; i < config.filterCount; i++) {
        const Filter& filter = config.filters[i];
        if (filter.filterString == NULL || filter.filterLength < 0) continue;
        if (header.nameLength >= filter.filterLength && filter.filterLength >= matchLength &&
            memcmp(header.name, filter.filterString, (size_t)filter.filterLength) == 0) {
            inject = filter.isInclude != 0;
            matchLength = filter.filterLength;
        }
    }
    return inject;
}

// Whether the bytes read as a class file (magic, version, pool and the
// structures after it, all within the bytes) and, if so, the class they name:
// `*sameClass` tells whether that is the name in `header`.
bool isClassFile(const ClassData* classData, const ClassHeader& header, bool* sameClass) {
    *sameClass = false;
    if (classData->classData == NULL || classData->classDataLen < 10 ||
        readMagic(classData) != CLASS_MAGIC || readUSHORT(classData->classData + 6) < 45) {
        return false;
    }
    ConstantPool* pool = parseConstantPool(classData->classData + 8,
                                           classData->classData + classData->classDataLen);
    if (pool == NULL) return false;
    ClassLayout layout;
    bool parsed = parseClassLayout(classData, pool, &layout) != FALSE;
    ClassHeader returned;
    if (parsed && readClassHeader(classData, pool, &returned)) {
        *sameClass = returned.nameLength == header.nameLength &&
                     memcmp(returned.name, header.name, header.nameLength) == 0;
    }
    freeConstantPool(pool);
    return parsed;
}

void handToHook(JNIEnv* env, const DefiningLoader& loader, const char* className, const ClassHeader& header,
                ClassData* classData, const ClassData& origClassData) {
    if (!nativesRegistered.load()) registerNatives(env);
    ClassData* newClassData = injectClass(env, className, classData, loader);
    if (newClassData == NULL) return;
    bool sameClass = false;
    // The JVM would refuse either and fail the program's class loading.
    if (!isClassFile(newClassData, header, &sameClass)) {
        char kind[256];
        snprintf(kind, sizeof kind, "The hook %s returned bytes that are not a class file", config.hookClassName);
        logFailure(kind, "%s for class %s; the class is left unchanged, further such results are counted.", kind,
                   className);
    } else if (!sameClass) {
        char kind[256];
        snprintf(kind, sizeof kind, "The hook %s returned a class of another name", config.hookClassName);
        logFailure(kind, "%s for class %s; the class is left unchanged, further such results are counted.", kind,
                   className);
    } else {
        if (classData->classData != origClassData.classData) free(classData->classData);
        classData->classData = newClassData->classData;
        classData->classDataLen = newClassData->classDataLen;
        free(newClassData);
        return;
    }
    free(newClassData->classData);
    free(newClassData);
}

}  // namespace

void registerNatives(JNIEnv* env) {
    if (env == NULL) return;
    PROBE_BOOL expected = FALSE;
    // A nested call (the class loaded below comes back through weftProcessClass)
    // or another thread meanwhile returns at once instead of waiting.
    if (!inRegisterNatives.compare_exchange_strong(expected, TRUE)) return;
    if (nativesRegistered.load()) {
        inRegisterNatives.store(FALSE);
        return;
    }
    PROBE_BOOL noLoader = FALSE;
    // The hook class path need not hold the class: a hook that does not log
    // through weft leaves it out.
    jclass nativeClass = findClassWithHookClassLoader(env, NATIVE_LOGGING_CLASS, &noLoader, TRUE);
    if (nativeClass != NULL) {
        jint rc = env->RegisterNatives(nativeClass, weftNativeMethods, 4);
        if (rc != 0) {
            logError("RegisterNatives failed for class %s (rc=%d)!", NATIVE_LOGGING_CLASS, (int)rc);
            handleJavaException(env);
        }
        env->DeleteLocalRef(nativeClass);
    }
    // Tried once, also after a failure. Without a hook loader (being built
    // elsewhere, or not buildable yet, e.g. a bad class path entry) nothing was
    // tried: the next class tries again, or a hook built later would run
    // without its natives.
    if (nativeClass != NULL || !noLoader) nativesRegistered.store(TRUE);
    inRegisterNatives.store(FALSE);
}

namespace {

// What weftProcessClass returns: true would ask the agent to switch the hook
// off for good, which no outcome of one class calls for.
const PROBE_BOOL KEEP_HOOK_ON = FALSE;

// The class's pool and header when the bytes read as a class file weft can
// handle; NULL, reported, otherwise.
ConstantPool* readClass(const ClassData* classData, ClassHeader* header) {
    PROBE_ULONG magic = readMagic(classData);
    if (magic != CLASS_MAGIC) {
        logError("Class file magic number does not match (0x%X)!", (unsigned)magic);
        return NULL;
    }
    if (classData->classDataLen < 8) {
        // Versions missing.
        reportCorrupt(classData);
        return NULL;
    }
    if (readUSHORT(classData->classData + 6) < 45) {
        logError("Class file version is not supported (%d.%d)!",
                 (int)readUSHORT(classData->classData + 6), (int)readUSHORT(classData->classData + 4));
        return NULL;
    }
    ConstantPool* pool = parseConstantPool(classData->classData + 8,
                                           classData->classData + classData->classDataLen);
    if (pool == NULL || !readClassHeader(classData, pool, header)) {
        reportCorrupt(classData);
        freeConstantPool(pool);
        return NULL;
    }
    return pool;
}

// The class-loader map's one-time steps: the watches come with the class
// after the flag class.
void followClassLoaderMap(JNIEnv* env, const ClassHeader& header) {
    if (env != NULL && !addWatchCalled.load() && classLoaderMapEnabled.load()) {
        if (addWatches(env)) addWatchCalled.store(TRUE);
    }
    if (!classLoaderMapEnabled.load() && config.instrumentDefineClass &&
        config.classLoaderMethodCount + config.proxyMethodCount > 0 &&
        sameName(header, CLASS_LOADER_MAP_FLAG_CLASS, sizeof CLASS_LOADER_MAP_FLAG_CLASS - 1)) {
        classLoaderMapEnabled.store(TRUE);
    }
}

// The defineClass rewrite, once per list. Returns the pool of the bytes
// classData holds afterwards: the same pool when nothing was rewritten, that
// of the rewritten bytes, or NULL (the bytes passed in restored) when those
// cannot be read.
ConstantPool* rewriteDefineClass(ClassHeader* header, ClassData* classData, ConstantPool* pool,
                                 const ClassData& origClassData) {
    bool rewritten = false;
    if (!instrumentedClassLoader.load()) {
        rewritten = applyDefineClassList(configKeyName(KEY_CLASS_LOADER), config.classLoaderMethods,
                                         config.classLoaderMethodCount, BUILT_IN_CLASS_LOADER_METHODS,
                                         instrumentedClassLoader, classLoaderEntriesUnmatched, *header,
                                         classData, pool, origClassData);
    }
    if (!rewritten && !instrumentedProxy.load()) {
        rewritten = applyDefineClassList(configKeyName(KEY_PROXY), config.proxyMethods, config.proxyMethodCount,
                                         BUILT_IN_PROXY_METHODS, instrumentedProxy, proxyEntriesUnmatched,
                                         *header, classData, pool, origClassData);
    }
    if (!rewritten) return pool;
    freeConstantPool(pool);
    pool = parseConstantPool(classData->classData + 8, classData->classData + classData->classDataLen);
    if (pool == NULL || !readClassHeader(classData, pool, header)) {
        freeConstantPool(pool);
        restoreOriginal(classData, origClassData);
        return NULL;
    }
    return pool;
}

PROBE_BOOL processClass(JNIEnv* env, const DefiningLoader& loader, ClassData* classData) {
    if (classData == NULL) return KEEP_HOOK_ON;
    if (classData->classData == NULL || classData->classDataLen < 0) return KEEP_HOOK_ON;

    char* className = NULL;
    const ClassData origClassData = *classData;
    long long start = currentTimeMillis();
    ClassHeader header;
    ConstantPool* pool = readClass(classData, &header);
    if (pool != NULL) {
        followClassLoaderMap(env, header);
        if (config.instrumentDefineClass) pool = rewriteDefineClass(&header, classData, pool, origClassData);
    }

    if (pool != NULL) {
        className = static_cast<char*>(malloc((size_t)header.nameLength + 1));
        if (className == NULL) {
            logError("malloc failed!");
        } else {
            memcpy(className, header.name, header.nameLength);
            className[header.nameLength] = '\0';
            slashToDot(className);
            logEntry(className);
            bool skipInterface = (header.accessFlags & ACC_INTERFACE) != 0 && !config.includeInterfaces;
            if (!skipInterface && admittedByFilters(header) && env != NULL) {
                handToHook(env, loader, className, header, classData, origClassData);
            }
            logExit(className);
        }
        freeConstantPool(pool);
    }

    long long elapsed = currentTimeMillis() - start;
    if (className != NULL) {
        if (config.statistics && elapsed != 0) {
            logMessage(".DLL injector time for class %s: %dms", className, (int)elapsed);
        }
        free(className);
    }
    return KEEP_HOOK_ON;
}

}  // namespace

extern "C" WEFT_EXPORT PROBE_BOOL WEFT_CALL weftProcessClass(JNIEnv* env, ClassData* classData) {
    DefiningLoader unknown = {FALSE, NULL};
    return processClass(env, unknown, classData);
}

extern "C" WEFT_EXPORT PROBE_BOOL WEFT_CALL weftProcessClassFromLoader(JNIEnv* env, jobject loader,
                                                                      ClassData* classData) {
    DefiningLoader named = {TRUE, loader};
    return processClass(env, named, classData);
}

extern "C" WEFT_EXPORT void WEFT_CALL weftReleaseClassData(ClassData* classData) {
    if (classData == NULL) return;
    free(classData->classData);
    classData->classData = NULL;
}

extern "C" WEFT_EXPORT void WEFT_CALL weftShutdown(JNIEnv* env) {
    logMessage("JVMPI_EVENT_JVM_SHUT_DOWN event received!");
    logFailureTotals();
    freeConfig();
    freeInjectGlobalRefs(env);
}
