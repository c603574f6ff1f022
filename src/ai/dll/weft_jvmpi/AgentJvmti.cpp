// Agent_OnLoad: weft on JVMs that no longer offer the profiler interface, fed
// by the tool interface's ClassFileLoadHook through the same handler body as
// the profiler-interface hook (handleClassBytes).
//
// What a current JVM needs beyond the old hook:
// - The event names each class's defining loader, whatever path defined it
//   (any define method, proxies, Lookup.defineClass, buffers, the module
//   system); weft gets it with the class (weftProcessClassFromLoader) and
//   tells the hook. So the class-loader rewrite is not needed to learn it.
// - Early events are enabled only when the configuration asks for the
//   rewrite (weftWantsEarlyClasses) and the class-loader map is on the boot
//   class path: they are what lets weft see java.lang.ClassLoader, but they
//   cost the JVM its class-data sharing. Until the JVM can run Java code
//   (primordial and start phase) weft gets env == NULL: it then does only
//   what needs no Java (checks, the class-loader rewrite, dump, trace) and
//   skips every JNI step for that class.
// - The JDK's own classes (boot and platform loaders) get env == NULL as well,
//   in every phase: the built-in excludes do not cover jdk.internal and the
//   like, and handing such a class to the hook while the hook's own class
//   loader is being built fails that build (class circularity). The boot
//   loader's classes still reach the class-loader rewrite and the watch on
//   ClassLoaderMap$Flag, which need no Java.
// - The rewritten java.lang.ClassLoader calls ClassLoaderMap, which lives on
//   the appended boot class path, in the boot loader's unnamed module; the
//   agent lets java.base read that module once the JVM is live. Without the
//   map on the boot class path the rewrite would break every class
//   definition, so the class-loader classes are then not handed to weft.
#include "AgentJvmti.h"
#include "BootPath.h"
#include "JvmOptions.h"
#include "JavaNames.h"
#include "WeftBinding.h"

#include <jvmti.h>
#include <atomic>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
static const char PATH_SEPARATOR = ';';
#else
static const char PATH_SEPARATOR = ':';
#endif

static const char* const CLASS_LOADER_MAP = CLASS_LOADER_MAP_CLASS;

// What this way in learns at start-up.
struct ToolInterfaceAgent {
    // Written in Agent_OnLoad before any event is enabled; read-only afterwards.
    PROBE_BOOL classLoaderMapMissing;
    PROBE_BOOL rewriteWanted;
    // Set once in VMInit, before the application's own code runs.
    std::atomic<jobject> platformLoader;
};
static ToolInterfaceAgent agent = {FALSE, FALSE, {NULL}};

static void* allocateWithJvmti(void* context, unsigned int size) {
    unsigned char* memory = NULL;
    if (((jvmtiEnv*)context)->Allocate((jlong)size, &memory) != JVMTI_ERROR_NONE) {
        return NULL;
    }
    return memory;
}

// The classes whose rewrite calls ClassLoaderMap; with no map they stay as
// they are and the application runs as if there were no class-loader map.
static PROBE_BOOL callsClassLoaderMap(const char* name) {
    return name != NULL &&
           (strcmp(name, "java/lang/ClassLoader") == 0 || strcmp(name, "java/lang/reflect/Proxy") == 0);
}

static void JNICALL classFileLoadHook(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined,
                                      jobject loader, const char* name, jobject protectionDomain,
                                      jint classDataLen, const unsigned char* classData,
                                      jint* newClassDataLen, unsigned char** newClassData) {
    (void)classBeingRedefined;
    (void)protectionDomain;
    if (agent.classLoaderMapMissing && callsClassLoaderMap(name)) {
        return;
    }
    jvmtiPhase phase = JVMTI_PHASE_DEAD;
    JNIEnv* env = jni;
    DefinedBy definedBy = {loader};
    if (jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_LIVE || loader == NULL) {
        env = NULL;
    } else {
        jobject platform = agent.platformLoader.load();
        if (platform != NULL && jni->IsSameObject(loader, platform)) {
            env = NULL;
        }
    }
    // weft never writes into the bytes it is given; it returns new ones.
    unsigned char* jvmBytes = const_cast<unsigned char*>(classData);
    unsigned char* bytes = NULL;
    jint length = 0;
    PROBE_BOOL stop =
        handleClassBytes(env, &definedBy, jvmBytes, classDataLen, allocateWithJvmti, jvmti, &bytes, &length);
    if (bytes != jvmBytes) {
        if (length == classDataLen && memcmp(bytes, classData, (size_t)length) == 0) {
            // A hook that passed the class through: telling the JVM the class
            // changed would only make it keep a second copy of the bytes.
            jvmti->Deallocate(bytes);
        } else {
            *newClassData = bytes;
            *newClassDataLen = length;
        }
    }
    if (stop) {
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, NULL);
    }
}

static void rememberPlatformLoader(JNIEnv* jni) {
    jclass loaderClass = jni->FindClass("java/lang/ClassLoader");
    jmethodID getPlatform = loaderClass == NULL ? NULL
        : jni->GetStaticMethodID(loaderClass, "getPlatformClassLoader", "()Ljava/lang/ClassLoader;");
    jobject platform = getPlatform == NULL ? NULL : jni->CallStaticObjectMethod(loaderClass, getPlatform);
    if (platform == NULL || jni->ExceptionCheck()) {
        // Java 8 has no platform loader; its extension classes meet the filters.
        jni->ExceptionClear();
    } else {
        agent.platformLoader.store(jni->NewGlobalRef(platform));
        jni->DeleteLocalRef(platform);
    }
    if (loaderClass != NULL) jni->DeleteLocalRef(loaderClass);
}

// java.base -> the unnamed module of the boot loader, where ClassLoaderMap
// lives; a module read edge can only be added once the JVM is live.
static void JNICALL vmInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
    (void)thread;
    rememberPlatformLoader(jni);
    // Only a rewritten java.lang.ClassLoader calls the map from java.base.
    // Modules (and the functions below) exist from JNI version 9 on.
    if (!agent.rewriteWanted || agent.classLoaderMapMissing || jni->GetVersion() < JNI_VERSION_9) {
        return;
    }
    jclass objectClass = jni->FindClass("java/lang/Object");
    jclass mapClass = jni->FindClass(CLASS_LOADER_MAP);
    if (objectClass == NULL || mapClass == NULL) {
        jni->ExceptionClear();
        agentMessage("class %s could not be loaded; java.base does not read it", CLASS_LOADER_MAP);
        return;
    }
    jobject javaBase = jni->GetModule(objectClass);
    jobject mapModule = jni->GetModule(mapClass);
    jvmtiError error = JVMTI_ERROR_NONE;
    if (javaBase == NULL || mapModule == NULL) {
        jni->ExceptionClear();
        error = JVMTI_ERROR_INVALID_MODULE;
    } else {
        error = jvmti->AddModuleReads(javaBase, mapModule);
    }
    if (error != JVMTI_ERROR_NONE) {
        agentMessage("AddModuleReads from java.base to the module of %s failed (%d)", CLASS_LOADER_MAP,
                     (int)error);
    }
    jni->DeleteLocalRef(objectClass);
    jni->DeleteLocalRef(mapClass);
    if (javaBase != NULL) jni->DeleteLocalRef(javaBase);
    if (mapModule != NULL) jni->DeleteLocalRef(mapModule);
}

// Whether ClassLoaderMap is on the appended boot class path (-Xbootclasspath/a;
// on Java 8 the whole boot class path).
static PROBE_BOOL findClassLoaderMap(jvmtiEnv* jvmti) {
    char* appended = NULL;
    if (jvmti->GetSystemProperty("jdk.boot.class.path.append", &appended) != JVMTI_ERROR_NONE &&
        jvmti->GetSystemProperty("sun.boot.class.path", &appended) != JVMTI_ERROR_NONE) {
        return FALSE;
    }
    PROBE_BOOL found = classPathHolds(appended, PATH_SEPARATOR, CLASS_LOADER_MAP_CLASS_FILE);
    jvmti->Deallocate((unsigned char*)appended);
    return found;
}

void startWithToolInterface(JavaVM* vm) {
    void* env = NULL;
    if (vm->GetEnv(&env, JVMTI_VERSION_1_2) != JNI_OK || env == NULL) {
        agentMessage("the JVM offers no tool interface; no class is passed to %s", WEFT_LIBRARY_NAME);
        return;
    }
    jvmtiEnv* jvmti = (jvmtiEnv*)env;

    agent.rewriteWanted = weft.wantsEarlyClasses != NULL && weft.wantsEarlyClasses() ? TRUE : FALSE;
    agent.classLoaderMapMissing = findClassLoaderMap(jvmti) ? FALSE : TRUE;
    if (agent.rewriteWanted && agent.classLoaderMapMissing) {
        agentMessage("%s is not on the boot class path (add the boot jar with -Xbootclasspath/a:); "
                     "java.lang.ClassLoader is left unchanged and there is no class-loader map",
                     CLASS_LOADER_MAP);
    }

    if (agent.rewriteWanted && !agent.classLoaderMapMissing && processRequiresSharing()) {
        // The JVM would refuse to start ("Unable to use shared archive").
        agentMessage("-Xshare:on requires class-data sharing, which the class-loader rewrite's early "
                     "class-load events switch off; weft runs without the rewrite (java.lang.ClassLoader is "
                     "left unchanged)");
        agent.rewriteWanted = FALSE;
    }

    // Early events are what lets weft see java.lang.ClassLoader, but they
    // also switch the JVM's class-data sharing off: only a configured rewrite
    // with its map on the boot class path asks for them.
    PROBE_BOOL early = agent.rewriteWanted && !agent.classLoaderMapMissing;
    jvmtiCapabilities potential;
    memset(&potential, 0, sizeof potential);
    jvmti->GetPotentialCapabilities(&potential);
    jvmtiCapabilities wanted;
    memset(&wanted, 0, sizeof wanted);
    wanted.can_generate_all_class_hook_events = potential.can_generate_all_class_hook_events;
    if (early) {
        wanted.can_generate_early_class_hook_events = potential.can_generate_early_class_hook_events;
    }
    if (jvmti->AddCapabilities(&wanted) != JVMTI_ERROR_NONE ||
        (early && !wanted.can_generate_early_class_hook_events)) {
        agentMessage("early class-load events are not available; java.lang.ClassLoader and the other "
                     "classes loaded before the JVM is live are not seen");
    }

    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = classFileLoadHook;
    callbacks.VMInit = vmInit;
    if (jvmti->SetEventCallbacks(&callbacks, (jint)sizeof callbacks) != JVMTI_ERROR_NONE) {
        agentMessage("SetEventCallbacks failed; no class is passed to %s", WEFT_LIBRARY_NAME);
        return;
    }
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, NULL);
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, NULL) !=
        JVMTI_ERROR_NONE) {
        agentMessage("the class-file load hook could not be enabled; no class is passed to %s",
                     WEFT_LIBRARY_NAME);
    }
}
