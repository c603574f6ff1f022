// The Java hook and weft's calls into Java: the hook class loader (a
// URLClassLoader over the configured class path, whose parent
// config.delegateTo chooses), the hook object loaded through it and its
// probeClass method, the watch request to the Java-side ClassLoaderMap, and
// class look-ups through the hook loader.
//
// The chain (hook loader, hook class, hook object, probeClass id) is built
// lazily by one thread at a time: the builder claims it with an atomic flag and
// holds no lock while it calls Java. A nested call on the builder's thread, or
// a call on another thread meanwhile, is turned away (no hook for that class)
// instead of waiting, since waiting could deadlock on the JVM's class-loading
// locks. Each cache entry is published once; a lost race deletes its own
// global reference, so none leaks. A failed step is retried at the next class.
#pragma once
#include <atomic>
#include "WeftInterface.h"

// Set (by weftProcessClass) once ClassLoaderMap$Flag has been seen loading
// while defineClass instrumentation is configured; never reset.
extern std::atomic<PROBE_BOOL> classLoaderMapEnabled;

// Process-wide cache; each entry NULL until its first successful look-up.
extern std::atomic<jclass> globalClassLoaderMapClass;
extern std::atomic<jclass> globalURLClassLoaderClass;
extern std::atomic<jobject> globalHookClassLoader;
extern std::atomic<jclass> globalHookClass;
extern std::atomic<jmethodID> globalProbeClassMethod;
extern std::atomic<jobject> globalHookObject;

// True once the watch request has been made to ClassLoaderMap (also when its
// addWatch method is missing); false to be tried again at the next class.
PROBE_BOOL addWatches(JNIEnv* env);

// A class's defining loader, when the JVM named it (the tool interface's
// class-file load event does; the profiler interface's does not).
struct DefiningLoader {
    PROBE_BOOL known;
    jobject loader;  // NULL: the boot loader
};

// Hands a class (dotted name) to the hook's probeClass. Returns a new record
// with a new buffer holding the bytes the hook returned, or NULL when the hook
// returned null (no change), threw (reported once per exception class) or is
// not available. classData is not changed.
// A known defining loader is put into ClassLoaderMap for the length of the
// call (as the rewritten define methods do), so the hook learns it whatever
// path defined the class; without the map the hook is told nothing (reported
// once).
ClassData* injectClass(JNIEnv* env, const char* className, const ClassData* classData,
                       const DefiningLoader& loader = DefiningLoader{FALSE, NULL});

// Loads a class (dotted name) through the hook class loader; a local
// reference, or NULL (reported, except when the hook loader is unavailable).
// noLoader, when given, is set true when there was no hook loader to ask: it
// was being built by another call at that moment, or building it failed. An
// optional class that the hook class path does not hold is not reported.
jclass findClassWithHookClassLoader(JNIEnv* env, const char* className,
                                    PROBE_BOOL* noLoader = NULL, PROBE_BOOL optional = FALSE);

// Deletes the global references held here. Nothing of this unit may be used
// afterwards.
void freeInjectGlobalRefs(JNIEnv* env);

// Wall-clock milliseconds, for the timing lines of statistics.
long long currentTimeMillis();

// Steps of the chain, open to the tests.
jclass getClassLoaderMapClass(JNIEnv* env);
jobject getDelegateToClassLoader(JNIEnv* env);
jobject getParentClassLoader(JNIEnv* env);
jobjectArray createURLClassPathArray(JNIEnv* env);
jclass getURLClassLoaderClass(JNIEnv* env);
