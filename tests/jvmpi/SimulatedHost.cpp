// A simulated profiler-interface host: loads the agent as a JVM would, answers
// GetEnv for version 0x10000001 with its own interface table, records the
// events enabled and disabled and delivers class-load-hook events.
//
// Each test runs in a process of its own (see CMakeLists.txt), with
// LD_LIBRARY_PATH naming the folder of the stand-in libweft.so for its case,
// because the agent's state and the loaded library live for the process.
#include <algorithm>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "JvmpiInterface.h"
#include "StandinState.h"

namespace {

struct Host {
    std::mutex lock;
    std::vector<jint> enabled;
    std::vector<jint> disabled;
    bool enabledWithoutHandler = false;  // an event switched on before NotifyEvent was set
    int getEnvCalls = 0;
    jint getEnvVersion = 0;
    jint getEnvResult = JNI_OK;
    JVMPI_Interface iface;
    int mallocCalls = 0;
    unsigned int lastMallocSize = 0;
    bool mallocFails = false;
    std::vector<void*> blocks;
};
Host host;

jint JNICALL hostGetEnv(JavaVM*, void** penv, jint version) {
    host.getEnvCalls++;
    host.getEnvVersion = version;
    if (host.getEnvResult != JNI_OK) {
        *penv = NULL;
        return host.getEnvResult;
    }
    *penv = &host.iface;
    return JNI_OK;
}

jint hostEnableEvent(jint type, void*) {
    std::lock_guard<std::mutex> guard(host.lock);
    host.enabled.push_back(type);
    host.enabledWithoutHandler |= host.iface.NotifyEvent == NULL;
    return 0;
}

jint hostDisableEvent(jint type, void*) {
    std::lock_guard<std::mutex> guard(host.lock);
    host.disabled.push_back(type);
    return 0;
}

void* hostMalloc(unsigned int size) {
    std::lock_guard<std::mutex> guard(host.lock);
    host.mallocCalls++;
    host.lastMallocSize = size;
    if (host.mallocFails) {
        return NULL;
    }
    void* block = malloc(size);
    host.blocks.push_back(block);
    return block;
}

// The agent's own output goes to standard output; capture it around a call.
// What the agent writes on one of the standard streams (1 or 2).
struct StreamCapture {
    FILE* stream;
    int fd;
    FILE* file = NULL;
    int saved = -1;
    explicit StreamCapture(int which) : stream(which == 1 ? stdout : stderr), fd(which) {}
    void start() {
        fflush(stream);
        file = tmpfile();
        saved = dup(fd);
        dup2(fileno(file), fd);
    }
    std::string stop() {
        fflush(stream);
        dup2(saved, fd);
        close(saved);
        std::string text;
        rewind(file);
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, n);
        }
        fclose(file);
        return text;
    }
};

typedef jint(JNICALL* OnLoadFunction)(JavaVM*, char*, void*);

class SimulatedHost : public ::testing::Test {
protected:
    JNIInvokeInterface_ invoke;
    JavaVM vm;
    StandinState* standin = NULL;
    OnLoadFunction onLoad = NULL;

    void SetUp() override {
        memset(&invoke, 0, sizeof invoke);
        invoke.GetEnv = hostGetEnv;
        vm.functions = &invoke;
        memset(&host.iface, 0, sizeof host.iface);
        host.iface.version = JVMPI_VERSION_1;
        host.iface.EnableEvent = hostEnableEvent;
        host.iface.DisableEvent = hostDisableEvent;
        // The same libweft.so the agent will find, when there is one.
        void* weft = dlopen("libweft.so", RTLD_NOW);
        if (weft != NULL) {
            standin = ((standinStateFunctionType)dlsym(weft, "standinState"))();
            standin->initializeResult = TRUE;
        }
        void* agent = dlopen(JVMPI_AGENT_PATH, RTLD_NOW);
        ASSERT_NE(agent, nullptr) << dlerror();
        onLoad = (OnLoadFunction)dlsym(agent, "JVM_OnLoad");
        ASSERT_NE(onLoad, nullptr);
    }

    void TearDown() override {
        // The JVM owns what malloc_f handed out; here the host is the JVM.
        for (void* block : host.blocks) {
            free(block);
        }
        host.blocks.clear();
    }

    // What the agent wrote on standard error during the last load.
    std::string loadStderr;

    // Returns what the agent wrote on standard output: never anything, since
    // the program's output may be data.
    std::string load(char* options, jint* rc) {
        StreamCapture out(1);
        StreamCapture err(2);
        out.start();
        err.start();
        *rc = onLoad(&vm, options, NULL);
        loadStderr = err.stop();
        return out.stop();
    }

    // A loaded, hooked agent over the full stand-in.
    void loadHooked() {
        ASSERT_NE(standin, nullptr) << "stand-in libweft.so not on LD_LIBRARY_PATH";
        jint rc = -1;
        char options[] = "weft.properties";
        EXPECT_EQ(load(options, &rc), "");
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(host.iface.NotifyEvent != NULL, true);
    }
};

TEST_F(SimulatedHost, LibraryMissingIsReportedOnceAndAgentStaysInert) {
    ASSERT_EQ(standin, nullptr) << "this case needs no libweft.so on the search path";
    jint rc = -1;
    char options[] = "weft.properties";
    EXPECT_EQ(load(options, &rc), "");
    EXPECT_EQ(loadStderr,
              "jvmpi: ERROR: PLAT_DLOPEN for library libweft.so (libweft.so: cannot open shared object file: No such "
              "file or directory); the program runs without weft.\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(host.getEnvCalls, 0);
    EXPECT_TRUE(host.enabled.empty());
}

// JVMPI_EXPECT_MISSING names the entry point the stand-in lacks.
TEST_F(SimulatedHost, MissingEntryPointIsNamedOnceAndAgentStaysInert) {
    const char* missing = getenv("JVMPI_EXPECT_MISSING");
    ASSERT_NE(missing, nullptr);
    ASSERT_NE(standin, nullptr);
    jint rc = -1;
    char options[] = "weft.properties";
    EXPECT_EQ(load(options, &rc), "");
    // dlerror() names the library's path and the symbol.
    std::string prefix = std::string("jvmpi: ERROR: PLAT_DLSYM for function ") + missing + " in libweft.so (";
    EXPECT_EQ(loadStderr.rfind(prefix, 0), 0u) << loadStderr;
    EXPECT_NE(loadStderr.find(std::string("undefined symbol: ") + missing + "); the program runs without weft.\n"),
              std::string::npos) << loadStderr;
    EXPECT_EQ(std::count(loadStderr.begin(), loadStderr.end(), '\n'), 1) << loadStderr;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(standin->initializeCalls.load(), 0);
    EXPECT_EQ(host.getEnvCalls, 0);
    EXPECT_TRUE(host.enabled.empty());
}

TEST_F(SimulatedHost, InitializeFalseLeavesHookOff) {
    ASSERT_NE(standin, nullptr);
    standin->initializeResult = FALSE;
    jint rc = -1;
    char options[] = "weft.properties";
    EXPECT_EQ(load(options, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(standin->initializeCalls.load(), 1);
    EXPECT_EQ(host.getEnvCalls, 0);
    EXPECT_TRUE(host.enabled.empty());
}

TEST_F(SimulatedHost, GetEnvRefusedLeavesAgentInertAndSilent) {
    ASSERT_NE(standin, nullptr);
    host.getEnvResult = JNI_EVERSION;
    jint rc = -1;
    char options[] = "weft.properties";
    EXPECT_EQ(load(options, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(standin->initializeCalls.load(), 1);
    EXPECT_EQ(host.getEnvCalls, 1);
    EXPECT_EQ(host.getEnvVersion, (jint)0x10000001);
    EXPECT_TRUE(host.enabled.empty());
    EXPECT_EQ(host.iface.NotifyEvent == NULL, true);
}

TEST_F(SimulatedHost, OptionTextReachesInitializeUnchanged) {
    ASSERT_NE(standin, nullptr);
    char options[] = "  /tmp/a b=c\\u0041.properties ";
    jint rc = -1;
    load(options, &rc);
    EXPECT_EQ(standin->initializeArgument, options);
    EXPECT_STREQ(standin->initializeText, "  /tmp/a b=c\\u0041.properties ");
}

TEST_F(SimulatedHost, AbsentOptionTextReachesInitializeAsNone) {
    ASSERT_NE(standin, nullptr);
    jint rc = -1;
    load(NULL, &rc);
    EXPECT_EQ(standin->initializeCalls.load(), 1);
    EXPECT_EQ(standin->initializeArgument, nullptr);
}

JNIEnv* const THREAD_ENV = (JNIEnv*)(uintptr_t)0x5eed;
unsigned char* const UNSET_BYTES = (unsigned char*)(uintptr_t)0x1;
const jint UNSET_LEN = -7;

JVMPI_Event makeEvent(jint type, std::vector<unsigned char>& bytes) {
    JVMPI_Event event;
    memset(&event, 0, sizeof event);
    event.event_type = type;
    event.env_id = THREAD_ENV;
    event.u.class_load_hook.class_data = bytes.data();
    event.u.class_load_hook.class_data_len = (jint)bytes.size();
    event.u.class_load_hook.new_class_data = UNSET_BYTES;
    event.u.class_load_hook.new_class_data_len = UNSET_LEN;
    event.u.class_load_hook.malloc_f = hostMalloc;
    return event;
}

TEST_F(SimulatedHost, ClassLoadHookHandsBackBytesUnderTheOwnershipRules) {
    loadHooked();
    EXPECT_EQ(host.getEnvVersion, (jint)0x10000001);
    EXPECT_EQ(host.enabled, (std::vector<jint>{35, 2000}));
    EXPECT_FALSE(host.enabledWithoutHandler) << "the handler is installed before any event is enabled";

    struct Case {
        const char* name;
        jint eventType;
        int mode;
        bool mallocFails;
        bool processed;
        bool copied;  // new_class_data is a malloc_f block with the library's bytes
    };
    const Case cases[] = {
        {"unchanged class is handed back by pointer", 35, STANDIN_UNCHANGED, false, true, false},
        {"changed class is copied into malloc_f memory", 35, STANDIN_REPLACE, false, true, true},
        {"malloc_f failing defines the unchanged bytes", 35, STANDIN_REPLACE, true, true, false},
        {"a library buffer without bytes defines the unchanged bytes", 35, STANDIN_EMPTY, false, true, false},
        {"event type 2000 is not a class-load hook", 2000, STANDIN_REPLACE, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> original = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 61, 9};
        std::vector<unsigned char> bytes = original;
        standin->processMode = c.mode;
        host.mallocFails = c.mallocFails;
        int processBefore = standin->processCalls, releaseBefore = standin->releaseCalls;
        int mallocBefore = host.mallocCalls;
        JVMPI_Event event = makeEvent(c.eventType, bytes);

        host.iface.NotifyEvent(&event);

        EXPECT_EQ(bytes, original) << "the JVM's bytes are never written";
        const auto& hook = event.u.class_load_hook;
        if (!c.processed) {
            EXPECT_EQ(standin->processCalls.load(), processBefore);
            EXPECT_EQ(hook.new_class_data, UNSET_BYTES);
            EXPECT_EQ(hook.new_class_data_len, UNSET_LEN);
            continue;
        }
        EXPECT_EQ(standin->processCalls.load(), processBefore + 1);
        EXPECT_EQ(standin->lastEnv, THREAD_ENV);
        bool replaced = c.mode != STANDIN_UNCHANGED;
        EXPECT_EQ(standin->releaseCalls.load(), releaseBefore + (replaced ? 1 : 0));
        EXPECT_EQ(standin->replacementsLive.load(), 0) << "library buffer released before return";
        if (replaced) {
            EXPECT_EQ(standin->lastReleased, standin->lastReplacement);
        }
        EXPECT_EQ(host.mallocCalls, mallocBefore + (c.mode == STANDIN_REPLACE ? 1 : 0));
        if (c.copied) {
            ASSERT_EQ(hook.new_class_data, host.blocks.back());
            EXPECT_EQ(host.lastMallocSize, original.size() + 1);
            ASSERT_EQ(hook.new_class_data_len, (jint)original.size() + 1);
            for (size_t i = 0; i < original.size(); i++) {
                EXPECT_EQ(hook.new_class_data[i], replacedByte(original[i]));
            }
            EXPECT_EQ(hook.new_class_data[original.size()], REPLACEMENT_TRAILER);
        } else {
            EXPECT_EQ(hook.new_class_data, bytes.data());
            EXPECT_EQ(hook.new_class_data_len, (jint)original.size());
        }
    }
    EXPECT_TRUE(host.disabled.empty());
}

TEST_F(SimulatedHost, TrueResultSwitchesTheHookOff) {
    loadHooked();
    standin->processResult = TRUE;
    std::vector<unsigned char> bytes = {0xCA, 0xFE, 0xBA, 0xBE};
    JVMPI_Event event = makeEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, bytes);
    host.iface.NotifyEvent(&event);
    EXPECT_EQ(host.disabled, (std::vector<jint>{35}));
    EXPECT_EQ(event.u.class_load_hook.new_class_data, bytes.data());
    EXPECT_EQ(event.u.class_load_hook.new_class_data_len, 4);
}

// Loading threads enter the handler at once; each gets its own copy and every
// library buffer is released.
TEST_F(SimulatedHost, ConcurrentHooksKeepPerEventState) {
    loadHooked();
    standin->processMode = STANDIN_REPLACE;
    const int threads = 4, events = 300;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < events; i++) {
                std::vector<unsigned char> bytes(16 + (size_t)(i % 7), (unsigned char)(t * 31 + i));
                JVMPI_Event event = makeEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, bytes);
                host.iface.NotifyEvent(&event);
                const auto& hook = event.u.class_load_hook;
                if (hook.new_class_data_len != (jint)bytes.size() + 1 ||
                    hook.new_class_data[0] != replacedByte(bytes[0]) ||
                    hook.new_class_data[bytes.size()] != REPLACEMENT_TRAILER) {
                    failures[(size_t)t]++;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, std::vector<int>(threads, 0));
    EXPECT_EQ(standin->releaseCalls.load(), threads * events);
    EXPECT_EQ(standin->replacementsLive.load(), 0);
}

}  // namespace
