// The simulated profiler-interface host as a Windows program, run under Wine
// against the Windows build of the agent: the agent loads "weft.dll" through
// the system's search order (run_host_wine.sh puts a stand-in on the path).
//
//   jvmpi_host_win <agent dll> load <options|-> : JVM_OnLoad only; the script
//        checks what the agent wrote on standard output
//   jvmpi_host_win <agent dll> hook             : JVM_OnLoad, then class-load
//        hook events under the ownership rules
// Check failures go to standard error; the exit status is their number.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "JvmpiInterface.h"
#include "StandinState.h"

static int failures = 0;
#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) {                                                    \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
            failures++;                                                        \
        }                                                                      \
    } while (0)

static JVMPI_Interface hostInterface;
static int getEnvCalls = 0, enabled[4], enabledCount = 0, disabled[4], disabledCount = 0;
static int mallocCalls = 0;
static bool mallocFails = false;
static void* lastBlock = NULL;

static jint JNICALL hostGetEnv(JavaVM*, void** penv, jint version) {
    getEnvCalls++;
    CHECK(version == (jint)0x10000001);
    *penv = &hostInterface;
    return JNI_OK;
}
static jint hostEnable(jint type, void*) {
    if (enabledCount < 4) enabled[enabledCount++] = type;
    return 0;
}
static jint hostDisable(jint type, void*) {
    if (disabledCount < 4) disabled[disabledCount++] = type;
    return 0;
}
static void* hostMalloc(unsigned int size) {
    mallocCalls++;
    return lastBlock = mallocFails ? NULL : malloc(size);
}

typedef jint(JNICALL* OnLoadFunction)(JavaVM*, char*, void*);

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: jvmpi_host_win <agent dll> load <options|-> | hook\n");
        return 100;
    }
    // The stand-in the agent will find, when there is one.
    HMODULE weft = LoadLibraryA("weft.dll");
    StandinState* standin = NULL;
    if (weft != NULL) {
        standin = ((standinStateFunctionType)(void*)GetProcAddress(weft, "standinState"))();
        standin->initializeResult = TRUE;
    }
    HMODULE agent = LoadLibraryA(argv[1]);
    if (agent == NULL) {
        fprintf(stderr, "cannot load %s (%lu)\n", argv[1], GetLastError());
        return 100;
    }
#ifdef _WIN64
    const char* onLoadName = "JVM_OnLoad";
#else
    const char* onLoadName = "_JVM_OnLoad@12";  // the standard-call name a 32-bit JVM looks up
#endif
    OnLoadFunction onLoad = (OnLoadFunction)(void*)GetProcAddress(agent, onLoadName);
    CHECK(onLoad != NULL);
    if (onLoad == NULL) return failures;

    JNIInvokeInterface_ invoke;
    memset(&invoke, 0, sizeof invoke);
    invoke.GetEnv = hostGetEnv;
    JavaVM vm;
    vm.functions = &invoke;
    memset(&hostInterface, 0, sizeof hostInterface);
    hostInterface.version = JVMPI_VERSION_1;
    hostInterface.EnableEvent = hostEnable;
    hostInterface.DisableEvent = hostDisable;

    if (strcmp(argv[2], "load") == 0) {
        char* options = argc > 3 && strcmp(argv[3], "-") != 0 ? argv[3] : NULL;
        CHECK(onLoad(&vm, options, NULL) == 0);
        if (standin != NULL) {
            // Inert when an entry point is missing; otherwise the text arrives unchanged.
            if (standin->initializeCalls.load() == 1) {
                CHECK(standin->initializeArgument == options);
                CHECK(getEnvCalls == 1 && enabledCount == 2);
            } else {
                CHECK(getEnvCalls == 0 && enabledCount == 0);
            }
        } else {
            CHECK(getEnvCalls == 0 && enabledCount == 0);
        }
        return failures;
    }

    // hook
    CHECK(standin != NULL);
    if (standin == NULL) return failures;
    char options[] = "C:\\weft\\weft.properties";
    CHECK(onLoad(&vm, options, NULL) == 0);
    CHECK(standin->initializeArgument == options);
    CHECK(enabledCount == 2 && enabled[0] == 35 && enabled[1] == 2000);
    CHECK(hostInterface.NotifyEvent != NULL);
    if (hostInterface.NotifyEvent == NULL) return failures;

    unsigned char bytes[] = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52};
    const jint len = (jint)sizeof bytes;
    struct Case {
        jint type;
        int mode;
        bool mallocFails;
        bool copied;
    } cases[] = {
        {35, STANDIN_UNCHANGED, false, false},
        {35, STANDIN_REPLACE, false, true},
        {35, STANDIN_REPLACE, true, false},
        {2000, STANDIN_REPLACE, false, false},
    };
    for (const Case& c : cases) {
        standin->processMode = c.mode;
        mallocFails = c.mallocFails;
        int releasesBefore = standin->releaseCalls.load();
        JVMPI_Event event;
        memset(&event, 0, sizeof event);
        event.event_type = c.type;
        event.env_id = (JNIEnv*)(uintptr_t)0x5eed;
        event.u.class_load_hook.class_data = bytes;
        event.u.class_load_hook.class_data_len = len;
        event.u.class_load_hook.new_class_data = (unsigned char*)(uintptr_t)1;
        event.u.class_load_hook.new_class_data_len = -7;
        event.u.class_load_hook.malloc_f = hostMalloc;
        hostInterface.NotifyEvent(&event);
        const auto& hook = event.u.class_load_hook;
        if (c.type != 35) {
            CHECK(hook.new_class_data == (unsigned char*)(uintptr_t)1 && hook.new_class_data_len == -7);
            continue;
        }
        CHECK(standin->lastEnv == (JNIEnv*)(uintptr_t)0x5eed);
        CHECK(standin->replacementsLive.load() == 0);
        CHECK(standin->releaseCalls.load() == releasesBefore + (c.mode == STANDIN_REPLACE ? 1 : 0));
        if (c.copied) {
            CHECK(hook.new_class_data == lastBlock && hook.new_class_data_len == len + 1);
            CHECK(hook.new_class_data[0] == replacedByte(bytes[0]) && hook.new_class_data[len] == REPLACEMENT_TRAILER);
            free(lastBlock);
        } else {
            CHECK(hook.new_class_data == bytes && hook.new_class_data_len == len);
        }
    }
    CHECK(disabledCount == 0);
    standin->processResult = TRUE;
    standin->processMode = STANDIN_UNCHANGED;
    JVMPI_Event event;
    memset(&event, 0, sizeof event);
    event.event_type = 35;
    event.u.class_load_hook.class_data = bytes;
    event.u.class_load_hook.class_data_len = len;
    event.u.class_load_hook.malloc_f = hostMalloc;
    hostInterface.NotifyEvent(&event);
    CHECK(disabledCount == 1 && disabled[0] == 35);
    if (failures == 0) fprintf(stderr, "hook: all checks passed\n");
    return failures;
}
