// The Java hook: see JavaHook.h.
#include "JavaHook.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "ClassFile.h"
#include "Config.h"
#include "ConfigKeys.h"
#include "JavaNames.h"
#include "Log.h"
#include "JavaExceptions.h"

// Read only by getDelegateToClassLoader in this file: while it is FALSE no map lookup is tried,
// and the hook loader's parent falls back to the boot loader (NULL).
std::atomic<PROBE_BOOL> classLoaderMapEnabled{FALSE};

// Global references filled on first successful lookup through publishGlobal, so every thread sees
// one shared reference per slot; freeInjectGlobalRefs empties them, after which the next lookup
// fills them again.
std::atomic<jclass> globalClassLoaderMapClass{nullptr};
std::atomic<jclass> globalURLClassLoaderClass{nullptr};
std::atomic<jobject> globalHookClassLoader{nullptr};
std::atomic<jclass> globalHookClass{nullptr};
// A method id rather than a reference: it is stored plainly, with no global reference to release.
std::atomic<jmethodID> globalProbeClassMethod{nullptr};
std::atomic<jobject> globalHookObject{nullptr};

namespace {

// Slash-separated class names, the form FindClass expects.
const char* const CLASS_LOADER_MAP = CLASS_LOADER_MAP_CLASS;
const char* const CLASS_LOADER_MAP_FLAG = CLASS_LOADER_MAP_FLAG_CLASS;
const char* const CLASS_LOADER = "java/lang/ClassLoader";
const char* const URL_CLASS = "java/net/URL";
const char* const URL_CLASS_LOADER = "java/net/URLClassLoader";
const char* const GET_LOADER_SIG = "()Ljava/lang/ClassLoader;";
const char* const LOAD_CLASS_SIG = "(Ljava/lang/String;)Ljava/lang/Class;";
// probeClass takes the class name and the class bytes and returns the new bytes as a byte array.
const char* const PROBE_CLASS_SIG = "(Ljava/lang/String;[B)[B";
// Logged each time a parent loader cannot be obtained and NULL, the boot loader, is used in its
// place.
const char* const DELEGATING = "Delegating to the boot ClassLoader!";

// 0: no watch yet, 1: one call is making it, 2: made. The watch request is
// made at most once even when threads race for it.
std::atomic<int> addWatchState{0};

// Only one call builds the hook chain at a time. chainBuilder marks the thread
// that does, so its nested calls are told apart from other threads' calls.
std::atomic<bool> chainBusy{false};
// Per thread, so a class loaded while this thread builds the chain (nested) is told apart from a
// class loaded on another thread while the build runs (busy).
thread_local bool chainBuilder = false;

// CLAIMED: this call builds and must call releaseChain; NESTED: this thread is already building;
// BUSY: another thread is building.
enum ChainClaim { CHAIN_CLAIMED, CHAIN_NESTED, CHAIN_BUSY };

// The thread-local flag is checked first, because the builder already holds chainBusy and its own
// compare-and-swap would fail and be taken for another thread's build. Neither outcome waits.
ChainClaim claimChain() {
    if (chainBuilder) return CHAIN_NESTED;
    bool expected = false;
    if (!chainBusy.compare_exchange_strong(expected, true)) return CHAIN_BUSY;
    chainBuilder = true;
    return CHAIN_CLAIMED;
}

// Only the thread that got CHAIN_CLAIMED calls this; its own flag is cleared before chainBusy is
// freed for other threads.
void releaseChain() {
    chainBuilder = false;
    chainBusy.store(false);
}

// Takes NULL, so the cleanup paths can call it without testing first.
void deleteLocal(JNIEnv* env, jobject ref) {
    if (ref != NULL) env->DeleteLocalRef(ref);
}

// Stores a new global reference to `local` in `slot` unless another call has
// filled it first; the loser releases its own reference, so none leaks.
template <typename T>
T publishGlobal(JNIEnv* env, std::atomic<T>& slot, jobject local) {
    // The caller still owns `local` and deletes it after this returns.
    jobject ref = env->NewGlobalRef(local);
    if (ref == NULL) {
        logErrorOnce("NewGlobalRef failed!");
        return NULL;
    }
    T expected = NULL;
    // When the swap fails, expected holds the winner's reference, which is returned in place of
    // this one. For example, two threads both find URLClassLoader; the second swap fails, that
    // thread deletes its own global reference, and both threads go on with the first one.
    if (!slot.compare_exchange_strong(expected, static_cast<T>(ref))) {
        env->DeleteGlobalRef(ref);
        return expected;
    }
    return static_cast<T>(ref);
}

// Returns a cached global reference that callers must not delete. A failed FindClass leaves the
// slot empty, so a later call tries again.
jclass findCachedClass(JNIEnv* env, std::atomic<jclass>& slot, const char* name) {
    jclass cached = slot.load();
    if (cached != NULL) return cached;
    jclass local = env->FindClass(name);
    if (local == NULL) {
        logErrorOnce("FindClass failed for %s!", name);
        handleJavaException(env);
        return NULL;
    }
    jclass global = publishGlobal(env, slot, local);
    deleteLocal(env, local);
    return global;
}

// A dotted copy of the named delegate class; config itself stays untouched,
// since several threads read it at once.
char* dottedDelegateName() {
    // NULL when no delegate class is named.
    if (config.delegateToClassName == NULL) return NULL;
    // The copy is converted and returned; callers free it with free.
    char* name = strdup(config.delegateToClassName);
    if (name == NULL) {
        logErrorOnce("malloc failed!");
        return NULL;
    }
    return slashToDot(name);
}

// Builds a URLClassLoader from the configured class path with the delegation parent chosen by
// getParentClassLoader, and publishes it as a global. Callers in this file reach it only while
// holding the chain claim.
jobject getHookClassLoader(JNIEnv* env) {
    jobject cached = globalHookClassLoader.load();
    if (cached != NULL) return cached;
    jobjectArray urls = createURLClassPathArray(env);
    if (urls == NULL) return NULL;
    jobject result = NULL;
    jclass loaderClass = getURLClassLoaderClass(env);
    if (loaderClass != NULL) {
        const char* sig = "([Ljava/net/URL;Ljava/lang/ClassLoader;)V";
        jmethodID init = env->GetMethodID(loaderClass, "<init>", sig);
        if (init == NULL) {
            logErrorOnce("GetMethodID failed for %s.%s%s!", URL_CLASS_LOADER, "<init>", sig);
            handleJavaException(env);
        } else {
            jobject parent = getParentClassLoader(env);  // NULL: the boot loader
            jobject loader = env->NewObject(loaderClass, init, urls, parent);
            if (loader == NULL) {
                logErrorOnce("NewObject failed for %s.%s%s!", URL_CLASS_LOADER, "<init>", sig);
                handleJavaException(env);
            } else {
                // If another call published a loader first, that loader is returned and this one's
                // local reference is simply dropped.
                result = publishGlobal(env, globalHookClassLoader, loader);
                deleteLocal(env, loader);
            }
            // The parent is a local reference from getParentClassLoader.
            deleteLocal(env, parent);
        }
    }
    deleteLocal(env, urls);
    return result;
}

// loadClass of the hook loader. The failure reports name the class, the hook
// class included: a hook class path that lacks it is the usual mistake.
// An optional class that the hook class path lacks is no failure: the pending
// ClassNotFoundException is cleared without a word.
bool absentClassPending(JNIEnv* env) {
    // The exception is cleared first so that FindClass and IsInstanceOf may run.
    jthrowable pending = env->ExceptionOccurred();
    if (pending == NULL) return false;
    env->ExceptionClear();
    jclass notFound = env->FindClass("java/lang/ClassNotFoundException");
    bool absent = notFound != NULL && env->IsInstanceOf(pending, notFound);
    // A failed FindClass leaves its own exception pending, which is cleared before the original
    // exception is thrown again.
    if (notFound == NULL) env->ExceptionClear();
    deleteLocal(env, notFound);
    // Anything other than a ClassNotFoundException (or a subclass) is thrown again, so the
    // caller's ExceptionCheck still sees it and reports it.
    if (!absent) env->Throw(pending);
    // Throw holds its own reference to the exception, so the local one can go.
    deleteLocal(env, pending);
    return absent;
}

// Returns a local reference to the loaded class, which the caller owns, or NULL; a failure is
// reported and cleared, except for an absent optional class, which is cleared without a message.
jobject loadWithHookLoader(JNIEnv* env, jobject loader, const char* className,
                           bool optional = false) {
    jclass loaderClass = getURLClassLoaderClass(env);
    if (loaderClass == NULL) return NULL;
    jmethodID loadClass = env->GetMethodID(loaderClass, "loadClass", LOAD_CLASS_SIG);
    if (loadClass == NULL) {
        logErrorOnce("GetMethodID failed for %s.%s%s!", URL_CLASS_LOADER, "loadClass", LOAD_CLASS_SIG);
        handleJavaException(env);
        return NULL;
    }
    jstring name = className != NULL ? env->NewStringUTF(className) : NULL;
    if (name == NULL) {
        logErrorOnce("NewStringUTF failed!");
        handleJavaException(env);
        return NULL;
    }
    jobject found = env->CallObjectMethod(loader, loadClass, name);
    deleteLocal(env, name);
    if (optional && absentClassPending(env)) {
        deleteLocal(env, found);
        return NULL;
    }
    if (env->ExceptionCheck()) {
        logErrorOnce("CallObjectMethod failed for %s.%s%s [%s]!", URL_CLASS_LOADER, "loadClass",
                     LOAD_CLASS_SIG, className);
        handleJavaException(env);
        deleteLocal(env, found);
        return NULL;
    }
    // No exception but no class either: reported, and the NULL is returned as is.
    if (found == NULL) {
        logErrorOnce("CallObjectMethod returned null for %s.%s%s [%s]!", URL_CLASS_LOADER, "loadClass",
                     LOAD_CLASS_SIG, className);
    }
    return found;
}

// The configured class path as one text for messages.
void describeClassPath(char* out, size_t size) {
    // Expects size > 0. Entries are joined with single spaces, for example "a.jar" and "b.jar"
    // give "a.jar b.jar". snprintf returns the untruncated length, so used can pass size; the loop
    // condition then stops.
    out[0] = '\0';
    if (config.classPathCount <= 0) {
        snprintf(out, size, "no %s is configured", configKeyName(KEY_CLASSPATH));
        return;
    }
    size_t used = 0;
    for (int i = 0; i < config.classPathCount && used < size; i++) {
        int n = snprintf(out + used, size - used, "%s%s", i > 0 ? " " : "", config.classPaths[i]);
        if (n < 0) break;
        used += (size_t)n;
    }
}

// Loads config.hookClassName through the hook loader and publishes it as a global. Its messages
// give the class path and tell a missing class apart from one that fails to load.
jclass getHookClass(JNIEnv* env) {
    jclass cached = globalHookClass.load();
    if (cached != NULL) return cached;
    jobject loader = getHookClassLoader(env);
    if (loader == NULL) return NULL;
    // As loadWithHookLoader, with messages that say where the hook was looked for.
    jclass loaderClass = getURLClassLoaderClass(env);
    jmethodID loadClass = loaderClass == NULL ? NULL : env->GetMethodID(loaderClass, "loadClass", LOAD_CLASS_SIG);
    jstring name = config.hookClassName != NULL ? env->NewStringUTF(config.hookClassName) : NULL;
    if (loadClass == NULL || name == NULL) {
        logErrorOnce("The hook class %s cannot be looked up; the hook is off.",
                     config.hookClassName != NULL ? config.hookClassName : "(none)");
        handleJavaException(env);
        deleteLocal(env, name);
        return NULL;
    }
    jobject hookClass = env->CallObjectMethod(loader, loadClass, name);
    deleteLocal(env, name);
    char text[512];
    char type[128];
    // Afterwards no exception is pending; text and type hold the exception's toString() and class
    // name, for example "java.lang.ClassNotFoundException".
    jthrowable failure = takeJavaException(env, text, sizeof text, type, sizeof type);
    if (failure != NULL || hookClass == NULL) {
        char classPath[1024];
        describeClassPath(classPath, sizeof classPath);
        // An exact match on the class name, so subclasses of ClassNotFoundException get the
        // general message with the exception text.
        if (failure != NULL && strcmp(type, "java.lang.ClassNotFoundException") == 0) {
            logErrorOnce("The hook class %s is not on the hook class path (%s); the hook is off.",
                         config.hookClassName, classPath);
        } else {
            logErrorOnce("The hook class %s cannot be loaded from the hook class path (%s): %s; the hook is off.",
                         config.hookClassName, classPath, failure != NULL ? text : "loadClass returned null");
        }
        deleteLocal(env, failure);
        deleteLocal(env, hookClass);
        return NULL;
    }
    jclass result = publishGlobal(env, globalHookClass, hookClass);
    deleteLocal(env, hookClass);
    return result;
}

// Looks up probeClass on the hook class. When two calls race, each stores an id for the same
// method, and neither has anything to release.
jmethodID getProbeClassMethod(JNIEnv* env) {
    jmethodID cached = globalProbeClassMethod.load();
    if (cached != NULL) return cached;
    jclass hookClass = getHookClass(env);
    if (hookClass == NULL) return NULL;
    jmethodID method = env->GetMethodID(hookClass, "probeClass", PROBE_CLASS_SIG);
    if (method == NULL) {
        // The pending exception is cleared before the message is logged.
        handleJavaException(env);
        logErrorOnce("The hook class %s has no method byte[] probeClass(String, byte[]); the hook is off.",
                     config.hookClassName);
        return NULL;
    }
    globalProbeClassMethod.store(method);
    return method;
}

// Makes the single hook instance with the no-argument constructor; every probe calls probeClass on
// this object.
jobject getHookObject(JNIEnv* env) {
    jobject cached = globalHookObject.load();
    if (cached != NULL) return cached;
    jclass hookClass = getHookClass(env);
    if (hookClass == NULL) return NULL;
    jmethodID init = env->GetMethodID(hookClass, "<init>", "()V");
    if (init == NULL) {
        handleJavaException(env);
        logErrorOnce("The hook class %s has no public constructor without arguments; the hook is off.",
                     config.hookClassName);
        return NULL;
    }
    jobject hook = env->NewObject(hookClass, init);
    if (hook == NULL) {
        char text[512];
        jthrowable failure = takeJavaException(env, text, sizeof text, NULL, 0);
        deleteLocal(env, failure);
        logErrorOnce("The hook %s could not be created (%s); the hook is off.", config.hookClassName,
                     failure != NULL ? text : "no object");
        return NULL;
    }
    jobject result = publishGlobal(env, globalHookObject, hook);
    deleteLocal(env, hook);
    return result;
}

// The hook loader, building it when needed. NULL with noLoader set when there
// is none to ask: it is being built elsewhere or on this very thread (no
// message), or building it failed (reported).
jobject readyHookClassLoader(JNIEnv* env, PROBE_BOOL* noLoader) {
    // A loader that is already published is returned without any claim.
    jobject loader = globalHookClassLoader.load();
    if (loader != NULL) return loader;
    // With the hook switched off the loader is never built; noLoader is still set so callers can
    // tell this apart from a failed lookup.
    if (config.hookOff) {
        if (noLoader != NULL) *noLoader = TRUE;
        return NULL;
    }
    // Only the call that claims the chain builds; a nested or busy claim leaves loader NULL, so
    // noLoader is set below.
    if (claimChain() == CHAIN_CLAIMED) {
        loader = getHookClassLoader(env);
        releaseChain();
    }
    if (loader == NULL && noLoader != NULL) *noLoader = TRUE;
    return loader;
}

// The hook object and its probeClass id, building them when needed.
PROBE_BOOL readyHook(JNIEnv* env, const char* className, jobject* hook, jmethodID* probe) {
    *hook = globalHookObject.load();
    *probe = globalProbeClassMethod.load();
    // Fast path: both values have been published, so nothing is built.
    if (*hook != NULL && *probe != NULL) return TRUE;
    if (config.hookOff) return FALSE;  // said when the configuration was read
    ChainClaim claim = claimChain();
    if (claim == CHAIN_NESTED) return FALSE;  // a class loaded while building the hook
    if (claim == CHAIN_BUSY) {
        logMessage("The hook is being created on another thread; %s is left unchanged!", className);
        return FALSE;
    }
    *hook = getHookObject(env);
    *probe = *hook != NULL ? getProbeClassMethod(env) : NULL;
    // Released whatever the outcome. Published parts stay cached, and a missing part is tried
    // again at the next class.
    releaseChain();
    return *hook != NULL && *probe != NULL;
}

// ClassLoaderMap's put and remove, looked up once. A map that cannot be found
// (weft's boot jar not on the boot class path) is reported once and not
// looked for again: the class path does not change.
enum { MAP_CALLS_UNKNOWN = 0, MAP_CALLS_READY = 1, MAP_CALLS_MISSING = 2 };
// Moves from UNKNOWN to READY or MISSING. MISSING is final; READY does not hold on its own,
// because the map class slot can be emptied by freeInjectGlobalRefs.
std::atomic<int> mapCallsState{MAP_CALLS_UNKNOWN};
std::atomic<jmethodID> globalPutMethod{nullptr};
std::atomic<jmethodID> globalRemoveMethod{nullptr};

// Returns the map class as a global reference and fills put and remove, or returns NULL when the
// map cannot be used.
jclass readyMapCalls(JNIEnv* env, jmethodID* put, jmethodID* remove) {
    int state = mapCallsState.load();
    if (state == MAP_CALLS_MISSING) return NULL;
    jclass map = globalClassLoaderMapClass.load();
    // READY with an empty map slot, after freeInjectGlobalRefs, falls through and looks the class
    // up again.
    if (state == MAP_CALLS_READY && map != NULL) {
        *put = globalPutMethod.load();
        *remove = globalRemoveMethod.load();
        return map;
    }
    // Each lookup runs only when the one before it succeeded, so a NULL removeMethod covers all
    // three failures.
    map = env->FindClass(CLASS_LOADER_MAP);
    jmethodID putMethod = map == NULL ? NULL
        : env->GetStaticMethodID(map, "put", "(Ljava/lang/String;Ljava/lang/Object;)V");
    jmethodID removeMethod = putMethod == NULL ? NULL
        : env->GetStaticMethodID(map, "remove", "(Ljava/lang/String;)V");
    if (removeMethod == NULL) {
        // Whichever lookup failed left an exception pending; it is dropped here without a
        // description.
        env->ExceptionClear();
        deleteLocal(env, map);
        // exchange lets only the first thread that marks the map missing write the message.
        if (mapCallsState.exchange(MAP_CALLS_MISSING) != MAP_CALLS_MISSING) {
            logErrorOnce("%s cannot be used (is weft's boot jar on the boot class path?); the hook is "
                     "not told which loader defines a class!", CLASS_LOADER_MAP);
        }
        return NULL;
    }
    jclass global = publishGlobal(env, globalClassLoaderMapClass, map);
    deleteLocal(env, map);
    // NewGlobalRef failed: the state stays UNKNOWN, so a later call tries again.
    if (global == NULL) return NULL;
    // The ids are stored before READY, so a thread that sees READY also finds the ids.
    globalPutMethod.store(putMethod);
    globalRemoveMethod.store(removeMethod);
    mapCallsState.store(MAP_CALLS_READY);
    *put = putMethod;
    *remove = removeMethod;
    return global;
}

// TRUE once the watch call has been made or found impossible; FALSE while the flag class's static
// initialized field is still false, or when the flag or map class is not usable, so that
// addWatches tries again later.
PROBE_BOOL makeWatchRequest(JNIEnv* env) {
    jclass flag = env->FindClass(CLASS_LOADER_MAP_FLAG);
    if (flag == NULL) {
        logErrorOnce("FindClass failed for %s!", CLASS_LOADER_MAP_FLAG);
        handleJavaException(env);
        return FALSE;
    }
    jfieldID initialized = env->GetStaticFieldID(flag, "initialized", "Z");
    if (initialized == NULL) {
        logErrorOnce("GetStaticFieldID failed for %s.%s%s!", CLASS_LOADER_MAP_FLAG, "initialized", "Z");
        handleJavaException(env);
        deleteLocal(env, flag);
        return FALSE;
    }
    jboolean ready = env->GetStaticBooleanField(flag, initialized);
    deleteLocal(env, flag);
    if (!ready) return FALSE;  // not yet: tried again at the next class

    // A cached global reference; it is not deleted here.
    jclass map = getClassLoaderMapClass(env);
    if (map == NULL) return FALSE;
    const char* sig = "(Ljava/lang/String;)V";
    jmethodID addWatch = env->GetStaticMethodID(map, "addWatch", sig);
    if (addWatch == NULL) {
        logErrorOnce("GetStaticMethodID failed for %s.%s%s!", CLASS_LOADER_MAP, "addWatch", sig);
    } else if (config.delegateToClassName != NULL) {
        char* dotted = dottedDelegateName();
        jstring name = dotted != NULL ? env->NewStringUTF(dotted) : NULL;
        free(dotted);
        if (name == NULL) {
            logErrorOnce("NewStringUTF failed!");
        } else {
            env->CallStaticVoidMethod(map, addWatch, name);
            deleteLocal(env, name);
        }
    } else {
        env->CallStaticVoidMethod(map, addWatch, (jstring)NULL);
    }
    // Made (or impossible to make): never repeated.
    handleJavaException(env);
    return TRUE;
}

}  // namespace

// Wall-clock milliseconds since the epoch; used only to time hook calls, so a clock adjustment can
// distort one measurement.
long long currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Cached global references, which callers must not delete.
jclass getClassLoaderMapClass(JNIEnv* env) {
    return findCachedClass(env, globalClassLoaderMapClass, CLASS_LOADER_MAP);
}

jclass getURLClassLoaderClass(JNIEnv* env) {
    return findCachedClass(env, globalURLClassLoaderClass, URL_CLASS_LOADER);
}

// Returns a local array of java.net.URL, one for each configured entry that Java accepts, in
// order. For example, with three entries of which the second is rejected, the array holds two
// URLs: the first entry's, then the third's. It is NULL when URL or its constructor or the array
// cannot be made.
jobjectArray createURLClassPathArray(JNIEnv* env) {
    jclass urlClass = env->FindClass(URL_CLASS);
    if (urlClass == NULL) {
        logErrorOnce("FindClass failed for %s!", URL_CLASS);
        handleJavaException(env);
        return NULL;
    }
    const char* sig = "(Ljava/lang/String;)V";
    jmethodID init = env->GetMethodID(urlClass, "<init>", sig);
    if (init == NULL) {
        logErrorOnce("GetMethodID failed for %s.%s%s!", URL_CLASS, "<init>", sig);
        handleJavaException(env);
        deleteLocal(env, urlClass);
        return NULL;
    }
    // A negative count is taken as zero, which gives an empty array and a loader with no class
    // path of its own.
    int count = config.classPathCount > 0 ? config.classPathCount : 0;
    // The entries that make URLs; one that does not is left out (and said so).
    std::vector<jobject> urls;
    for (int i = 0; i < count; i++) {
        // A NULL entry is passed as an empty text, and the URL constructor decides whether to
        // accept it.
        const char* entry = config.classPaths[i] != NULL ? config.classPaths[i] : "";
        jstring text = env->NewStringUTF(entry);
        jobject url = text != NULL ? env->NewObject(urlClass, init, text) : NULL;
        deleteLocal(env, text);
        // url is NULL when NewStringUTF failed or the constructor threw; with no exception
        // pending, the message says out of memory.
        if (url == NULL) {
            char why[512];
            jthrowable failure = takeJavaException(env, why, sizeof why, NULL, 0);
            deleteLocal(env, failure);
            logErrorOnce("The class path entry %s is not a URL Java accepts (%s); the entry is left out.", entry,
                         failure != NULL ? why : "out of memory");
            continue;
        }
        urls.push_back(url);
    }
    // The array is made after the loop, so its length matches the accepted entries exactly.
    jobjectArray array = env->NewObjectArray((jsize)urls.size(), urlClass, NULL);
    if (array == NULL) {
        logErrorOnce("NewObjectArray failed!");
        handleJavaException(env);
    }
    // The element locals are deleted whether or not the array was made; without an array, NULL is
    // returned.
    for (size_t i = 0; i < urls.size(); i++) {
        if (array != NULL) env->SetObjectArrayElement(array, (jsize)i, urls[i]);
        deleteLocal(env, urls[i]);
    }
    deleteLocal(env, urlClass);
    return array;
}

// The loader that defines the named delegate class, as a local reference from
// ClassLoaderMap.getDefiningClassLoader, or NULL. Each failure is reported once, and DELEGATING is
// logged on each call that falls back to the boot loader.
jobject getDelegateToClassLoader(JNIEnv* env) {
    if (!classLoaderMapEnabled.load()) {
        logErrorOnce("%s was never enabled!", CLASS_LOADER_MAP);
        logMessage("%s", DELEGATING);
        return NULL;
    }
    jclass map = getClassLoaderMapClass(env);
    if (map == NULL) {
        logMessage("%s", DELEGATING);
        return NULL;
    }
    const char* sig = "(Ljava/lang/String;)Ljava/lang/ClassLoader;";
    jmethodID method = env->GetStaticMethodID(map, "getDefiningClassLoader", sig);
    if (method == NULL) {
        logErrorOnce("GetStaticMethodID failed for %s.%s%s!", CLASS_LOADER_MAP, "getDefiningClassLoader",
                 sig);
        logMessage("%s", DELEGATING);
        handleJavaException(env);
        return NULL;
    }
    // The key passed to the map is the delegate class name in dotted form.
    char* dotted = dottedDelegateName();
    jstring name = dotted != NULL ? env->NewStringUTF(dotted) : NULL;
    free(dotted);
    if (name == NULL) {
        logErrorOnce("NewStringUTF failed!");
        logMessage("%s", DELEGATING);
        handleJavaException(env);
        return NULL;
    }
    jobject loader = env->CallStaticObjectMethod(map, method, name);
    deleteLocal(env, name);
    if (env->ExceptionCheck()) {
        logErrorOnce("CallStaticObjectMethod failed for %s.%s%s!", CLASS_LOADER_MAP,
                 "getDefiningClassLoader", sig);
        logMessage("%s", DELEGATING);
        handleJavaException(env);
        return NULL;
    }
    if (loader == NULL) {
        logErrorOnce("CallStaticObjectMethod returned null for %s.%s%s!", CLASS_LOADER_MAP,
                 "getDefiningClassLoader", sig);
        logMessage("%s", DELEGATING);
        return NULL;
    }
    return loader;
}

// Returns the parent for the hook loader as a local reference, owned by the caller, or NULL for
// the boot loader. BOOT gives NULL, SYSTEM gives getSystemClassLoader(), EXTENSION gives that
// loader's getParent(), and any other setting gives the delegate class's defining loader.
jobject getParentClassLoader(JNIEnv* env) {
    if (config.delegateTo == DELEGATE_TO_BOOT) return NULL;
    if (config.delegateTo != DELEGATE_TO_EXTENSION && config.delegateTo != DELEGATE_TO_SYSTEM) {
        return getDelegateToClassLoader(env);
    }
    jclass loaderClass = env->FindClass(CLASS_LOADER);
    if (loaderClass == NULL) {
        logErrorOnce("FindClass failed for %s!", CLASS_LOADER);
        logMessage("%s", DELEGATING);
        handleJavaException(env);
        return NULL;
    }
    jobject result = NULL;
    jmethodID getSystem = env->GetStaticMethodID(loaderClass, "getSystemClassLoader", GET_LOADER_SIG);
    if (getSystem == NULL) {
        logErrorOnce("GetStaticMethodID failed for %s.%s%s!", CLASS_LOADER, "getSystemClassLoader",
                 GET_LOADER_SIG);
        logMessage("%s", DELEGATING);
        handleJavaException(env);
        deleteLocal(env, loaderClass);
        return NULL;
    }
    jobject system = env->CallStaticObjectMethod(loaderClass, getSystem);
    if (env->ExceptionCheck()) {
        logErrorOnce("CallStaticObjectMethod failed for %s.%s%s!", CLASS_LOADER, "getSystemClassLoader",
                 GET_LOADER_SIG);
        logMessage("%s", DELEGATING);
        handleJavaException(env);
    } else if (system == NULL) {
        logErrorOnce("CallStaticObjectMethod returned null for %s.%s%s!", CLASS_LOADER,
                 "getSystemClassLoader", GET_LOADER_SIG);
        logMessage("%s", DELEGATING);
    } else if (config.delegateTo == DELEGATE_TO_SYSTEM) {
        // Handed over to the caller; system is set to NULL so the cleanup below does not delete
        // it.
        result = system;
        system = NULL;
    } else {
        // Extension: the parent of the system loader.
        jmethodID getParent = env->GetMethodID(loaderClass, "getParent", GET_LOADER_SIG);
        if (getParent == NULL) {
            logErrorOnce("GetMethodID failed for %s.%s%s!", CLASS_LOADER, "getParent", GET_LOADER_SIG);
            logMessage("%s", DELEGATING);
            handleJavaException(env);
        } else {
            jobject parent = env->CallObjectMethod(system, getParent);
            if (env->ExceptionCheck()) {
                logErrorOnce("CallObjectMethod failed for %s.%s%s!", CLASS_LOADER, "getParent",
                         GET_LOADER_SIG);
                logMessage("%s", DELEGATING);
                handleJavaException(env);
            } else if (parent == NULL) {
                logErrorOnce("CallObjectMethod returned null for %s.%s%s!", CLASS_LOADER, "getParent",
                         GET_LOADER_SIG);
                logMessage("%s", DELEGATING);
            } else {
                // The parent goes to the caller; system itself is deleted below.
                result = parent;
            }
        }
    }
    deleteLocal(env, system);
    deleteLocal(env, loaderClass);
    return result;
}

// Makes the watch request at most once. State 0 goes to 1 while a call works, then to 2 when the
// request is made, or back to 0 when it cannot be made yet. For example, a first call that finds
// the flag false puts the state back to 0 and returns FALSE; a call after the flag is set makes
// the request, and every call after that returns TRUE without any JNI call.
PROBE_BOOL addWatches(JNIEnv* env) {
    if (env == NULL) return FALSE;
    int expected = 0;
    if (!addWatchState.compare_exchange_strong(expected, 1)) {
        // Made already, or being made right now (on this thread or another).
        return expected == 2 ? TRUE : FALSE;
    }
    PROBE_BOOL made = makeWatchRequest(env);
    addWatchState.store(made ? 2 : 0);
    return made;
}

namespace {

// Copies the class bytes into a Java byte array, calls probeClass on the hook, and copies a
// returned array into a freshly malloc'ed ClassData. NULL means the class stays unchanged: no
// hook, a failure, or a null answer.
ClassData* probeWithHook(JNIEnv* env, const char* className, jstring name,
                         const ClassData* classData) {
    jobject hook = NULL;
    jmethodID probe = NULL;
    if (!readyHook(env, className, &hook, &probe)) return NULL;

    // A negative length is clamped to an empty array.
    jsize length = classData->classDataLen > 0 ? classData->classDataLen : 0;
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes == NULL) {
        logErrorOnce("NewByteArray failed!");
        handleJavaException(env);
        return NULL;
    }
    env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(classData->classData));

    // Entry and exit are logged around the Java call only, and the timing measures that call
    // alone.
    logEntry(className);
    long long before = currentTimeMillis();
    jobject returned = env->CallObjectMethod(hook, probe, name, bytes);
    long long after = currentTimeMillis();
    logExit(className);
    deleteLocal(env, bytes);

    // The result is in whole milliseconds, so a call under 1 ms counts as 0 and is not reported.
    int elapsed = (int)(after - before);
    if (config.statistics && elapsed != 0) {
        logMessage("Java injector time for class %s: %dms", className, elapsed);
    }
    char text[512];
    char type[160];
    jthrowable failure = takeJavaException(env, text, sizeof text, type, sizeof type);
    if (failure != NULL) {
        // Once per exception class, whatever the class names: a hook that
        // fails on one class usually fails on every one.
        char kind[256];
        snprintf(kind, sizeof kind, "The hook %s threw %s", config.hookClassName, type);
        logFailure(kind, "%s on class %s (%s); the class is left unchanged, further %s are counted.", kind,
                   className, text, type);
        deleteLocal(env, failure);
        deleteLocal(env, returned);
        return NULL;
    }
    // null is the hook's way to say "no change".
    if (returned == NULL) return NULL;
    // The cast relies on the probeClass signature, which declares a byte[] result.
    jbyteArray array = static_cast<jbyteArray>(returned);
    // Both the struct and its buffer are malloc'ed; they are handed back for weftReleaseClassData
    // to free.
    ClassData* result = static_cast<ClassData*>(malloc(sizeof(ClassData)));
    if (result == NULL) {
        logErrorOnce("malloc failed!");
        deleteLocal(env, returned);
        return NULL;
    }
    // An empty array gives classDataLen 0 and a buffer of 1 byte.
    result->classDataLen = env->GetArrayLength(array);
    // One byte more than needed, so an empty result still gets its own buffer.
    result->classData = static_cast<PROBE_BYTE*>(malloc((size_t)result->classDataLen + 1));
    if (result->classData == NULL) {
        logErrorOnce("malloc failed!");
        free(result);
        deleteLocal(env, returned);
        return NULL;
    }
    env->GetByteArrayRegion(array, 0, result->classDataLen,
                            reinterpret_cast<jbyte*>(result->classData));
    deleteLocal(env, returned);
    return result;
}

}  // namespace

// Keeps the map entry for className only while the hook runs: put, then probe, then remove. It is
// written only when the defining loader is known and the map can be used.
ClassData* injectClass(JNIEnv* env, const char* className, const ClassData* classData,
                       const DefiningLoader& loader) {
    // A missing env, name or data gives NULL, and the class stays unchanged.
    if (env == NULL || className == NULL || classData == NULL) return NULL;
    jstring name = env->NewStringUTF(className);
    if (name == NULL) {
        logErrorOnce("NewStringUTF failed!");
        handleJavaException(env);
        return NULL;
    }
    // Put before the hook is built: a hook loader delegating to a named
    // class's loader asks the map for it.
    jmethodID put = NULL;
    jmethodID remove = NULL;
    jclass map = loader.known ? readyMapCalls(env, &put, &remove) : NULL;
    if (map != NULL) {
        env->CallStaticVoidMethod(map, put, name, loader.loader);
        // Exceptions from put and remove are dropped, so the probe and the later JNI calls start
        // with none pending.
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
    ClassData* result = probeWithHook(env, className, name, classData);
    // Removed whatever the probe returned, so the entry does not stay behind in the map.
    if (map != NULL) {
        env->CallStaticVoidMethod(map, remove, name);
        if (env->ExceptionCheck()) env->ExceptionClear();
    }
    deleteLocal(env, name);
    return result;
}

// Returns a local class reference, or NULL. noLoader starts out FALSE and becomes TRUE only when
// there is no hook loader to ask, so a caller can tell a missing loader apart from a missing
// class.
jclass findClassWithHookClassLoader(JNIEnv* env, const char* className, PROBE_BOOL* noLoader,
                                    PROBE_BOOL optional) {
    if (noLoader != NULL) *noLoader = FALSE;
    if (env == NULL || className == NULL) return NULL;
    jobject loader = readyHookClassLoader(env, noLoader);
    if (loader == NULL) return NULL;
    return static_cast<jclass>(loadWithHookLoader(env, loader, className, optional != FALSE));
}

// Each slot is swapped to nullptr before its reference is deleted, so a reference is deleted at
// most once even when several calls run together. The probe id is cleared as well; mapCallsState
// is left as it is.
void freeInjectGlobalRefs(JNIEnv* env) {
    if (env == NULL) return;
    jobject refs[] = {globalHookClass.exchange(nullptr), globalHookObject.exchange(nullptr),
                      globalHookClassLoader.exchange(nullptr),
                      globalURLClassLoaderClass.exchange(nullptr),
                      globalClassLoaderMapClass.exchange(nullptr)};
    globalProbeClassMethod.store(nullptr);
    for (jobject ref : refs) {
        if (ref != NULL) env->DeleteGlobalRef(ref);
    }
}
