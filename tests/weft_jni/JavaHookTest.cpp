// The hook class loader chain against a real JVM: what the hook's result does
// to the class, the parent delegateTo chooses, bad class paths, many
// threads injecting first at once, and the release of the global references.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "JavaHook.h"
#include "JvmSupport.h"
#include "TestSupport.h"

namespace {

const char* const HOOK_PROPS =
    "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook=weftjni.TestHook\n"
    "com.orvane.halvard.weft.jvmpi.logging.loggingMessage=true\n";
const char* const PROBE = "weftjni.TestHook.probeClass(Ljava/lang/String;[B)[B";

struct HookCase {
    const char* name;  // slash form, a compiled target class
    enum { CHANGED, COPY, UNCHANGED } outcome;
    const char* logged;  // expected error line, or NULL
};

TEST(Inject, HookResultDecidesTheClassBytes) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook"));
    // null is "no change"; every other failure is one line for its kind,
    // whatever class it names: a second class failing alike adds none.
    const std::string throwLine =
        "WEFT: Error: The hook weftjni.TestHook threw java.lang.IllegalStateException on class "
        "com.example.AppThrow (java.lang.IllegalStateException: refused com.example.AppThrow); the class is left "
        "unchanged, further java.lang.IllegalStateException are counted.\n";
    const std::string garbageLine =
        "WEFT: Error: The hook weftjni.TestHook returned bytes that are not a class file for class "
        "com.example.AppGarbage; the class is left unchanged, further such results are counted.\n";
    const std::string otherLine =
        "WEFT: Error: The hook weftjni.TestHook returned a class of another name for class "
        "com.example.AppOther; the class is left unchanged, further such results are counted.\n";
    const HookCase cases[] = {
        {"com/example/AppSame", HookCase::COPY, NULL},
        {"com/example/AppNull", HookCase::UNCHANGED, NULL},
        {"com/example/AppThrow", HookCase::UNCHANGED, throwLine.c_str()},
        {"com/example/AgainThrow", HookCase::UNCHANGED, NULL},
        {"com/example/AppGarbage", HookCase::UNCHANGED, garbageLine.c_str()},
        {"com/example/AgainGarbage", HookCase::UNCHANGED, NULL},
        {"com/example/AppOther", HookCase::UNCHANGED, otherLine.c_str()},
        {"com/example/App", HookCase::CHANGED, NULL},
    };
    ClassData changed = {0, NULL};
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = readBytes(classFile("targets", c.name));
        const Bytes original = bytes;
        size_t logBefore = readLog(log).size();
        ClassData data = classDataOf(bytes);
        EXPECT_EQ(FALSE, weftProcessClass(env, &data));
        EXPECT_FALSE(env->ExceptionCheck());
        EXPECT_EQ(original, bytes) << "the caller's bytes are never written";
        std::string logged = readLog(log).substr(logBefore);
        EXPECT_EQ(c.logged != NULL ? c.logged : "", logged);
        Bytes result(data.classData, data.classData + data.classDataLen);
        switch (c.outcome) {
        case HookCase::UNCHANGED:
            EXPECT_EQ(bytes.data(), data.classData);
            break;
        case HookCase::COPY:
            EXPECT_NE(bytes.data(), data.classData);
            EXPECT_EQ(original, result);
            weftReleaseClassData(&data);
            break;
        case HookCase::CHANGED:
            EXPECT_NE(bytes.data(), data.classData);
            EXPECT_NE(original, result);
            changed = data;
            break;
        }
    }
    // The JVM defines the bytes the hook returned, and the change shows.
    ASSERT_NE(nullptr, changed.classData);
    jclass app = env->DefineClass("com/example/App", systemLoader(env),
                                  reinterpret_cast<const jbyte*>(changed.classData), changed.classDataLen);
    weftReleaseClassData(&changed);
    ASSERT_NE(nullptr, app);
    jmethodID value = env->GetStaticMethodID(app, "value", "()Ljava/lang/String;");
    ASSERT_NE(nullptr, value);
    jstring text = (jstring)env->CallStaticObjectMethod(app, value);
    const char* chars = env->GetStringUTFChars(text, NULL);
    EXPECT_STREQ("CHANGED!", chars);
    env->ReleaseStringUTFChars(text, chars);
    // The counts of the repeated kinds, once, at the end.
    size_t logBefore = readLog(log).size();
    weftShutdown(env);
    EXPECT_EQ("WEFT: Warning: JVMPI_EVENT_JVM_SHUT_DOWN event received!\n"
              "WEFT: Error: The hook weftjni.TestHook threw java.lang.IllegalStateException: 2 times in all.\n"
              "WEFT: Error: The hook weftjni.TestHook returned bytes that are not a class file: 2 times in all.\n",
              readLog(log).substr(logBefore));
}

// With the defining loader named (the tool interface's event names it), the
// loader is in ClassLoaderMap while the hook runs, and out again afterwards;
// without it nothing is put.
TEST(Inject, NamedDefiningLoaderIsPutIntoTheMapAroundTheHook) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook"));
    jclass map = env->FindClass("com/orvane/halvard/weft/injector/ClassLoaderMap");
    ASSERT_NE(nullptr, map);
    auto field = [&](const char* name, const char* sig = "Ljava/lang/String;") {
        return env->GetStaticObjectField(map, env->GetStaticFieldID(map, name, sig));
    };
    auto text = [&](jobject s) {
        if (s == NULL) return std::string("(null)");
        const char* chars = env->GetStringUTFChars((jstring)s, NULL);
        std::string copy(chars);
        env->ReleaseStringUTFChars((jstring)s, chars);
        return copy;
    };
    Bytes same = readBytes(classFile("targets", "com/example/AppSame"));
    ClassData data = classDataOf(same);
    weftProcessClass(env, &data);
    if (data.classData != same.data()) weftReleaseClassData(&data);
    EXPECT_EQ("(null)", text(field("lastPut")));

    jobject loader = systemLoader(env);
    Bytes app = readBytes(classFile("targets", "com/example/App"));
    data = classDataOf(app);
    EXPECT_EQ(FALSE, weftProcessClassFromLoader(env, loader, &data));
    EXPECT_NE(app.data(), data.classData);  // the hook still changed it
    weftReleaseClassData(&data);
    EXPECT_EQ("com.example.App", text(field("lastPut")));
    EXPECT_TRUE(env->IsSameObject(loader, field("lastPutLoader", "Ljava/lang/Object;")));
    EXPECT_EQ("com.example.App", text(field("lastRemove")));
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ("", readLog(log));
}

struct DelegateCase {
    const char* label;
    const char* delegateTo;
    std::vector<std::string> jvmOptions;
    enum { BOOT, SYSTEM, PLATFORM, REGISTERED } parent;
    bool enableMap;  // pass the flag class first
    std::vector<std::string> logged;  // in this order; empty: nothing logged
};

void PrintTo(const DelegateCase& c, std::ostream* out) { *out << c.label; }

class Delegation : public testing::TestWithParam<DelegateCase> {};

// A loader the ClassLoaderMap double reports as the named class's loader.
jobject registerDelegateLoader(JNIEnv* env, const char* name) {
    jclass urlLoader = env->FindClass("java/net/URLClassLoader");
    jclass urlClass = env->FindClass("java/net/URL");
    jmethodID init = env->GetMethodID(urlLoader, "<init>", "([Ljava/net/URL;)V");
    jobject loader = env->NewObject(urlLoader, init, env->NewObjectArray(0, urlClass, NULL));
    jclass map = env->FindClass("com/orvane/halvard/weft/injector/ClassLoaderMap");
    jmethodID reg = env->GetStaticMethodID(map, "register", "(Ljava/lang/String;Ljava/lang/ClassLoader;)V");
    env->CallStaticVoidMethod(map, reg, env->NewStringUTF(name), loader);
    return loader;
}

TEST_P(Delegation, ParentOfTheHookLoader) {
    const DelegateCase& c = GetParam();
    JNIEnv* env = startJvm(c.jvmOptions);
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook") +
                                                  "com.orvane.halvard.weft.jvmpi.delegateTo=" +
                                                  c.delegateTo + "\n");
    jobject expected = NULL;
    if (c.parent == DelegateCase::SYSTEM) expected = systemLoader(env);
    if (c.parent == DelegateCase::PLATFORM) expected = parentOf(env, systemLoader(env));
    if (c.parent == DelegateCase::REGISTERED) expected = registerDelegateLoader(env, "com.example.Delegate");
    if (c.enableMap) {
        Bytes flag = readBytes(classFile("app", "com/orvane/halvard/weft/injector/ClassLoaderMap$Flag"));
        ClassData data = classDataOf(flag);
        weftProcessClass(env, &data);
        ASSERT_EQ(TRUE, classLoaderMapEnabled.load());
    }
    ASSERT_NE(nullptr, testHookClass(env));
    jobject hookLoader = globalHookClassLoader.load();
    ASSERT_NE(nullptr, hookLoader);
    jobject parent = parentOf(env, hookLoader);
    EXPECT_FALSE(env->ExceptionCheck());
    if (expected == NULL) {
        EXPECT_EQ(nullptr, parent);
    } else {
        EXPECT_TRUE(env->IsSameObject(expected, parent));
    }
    std::string text = readLog(log);
    size_t at = 0;
    for (const std::string& line : c.logged) {
        size_t found = text.find(line, at);
        EXPECT_NE(std::string::npos, found) << line << "\nin\n" << text;
        if (found != std::string::npos) at = found + line.size();
    }
    if (c.logged.empty()) {
        EXPECT_EQ("", text);
    }
}

const std::string DELEGATING = "WEFT: Warning: Delegating to the boot ClassLoader!\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Delegation,
    testing::Values(
        DelegateCase{"boot", "boot", {}, DelegateCase::BOOT, false, {}},
        DelegateCase{"system", "system", {}, DelegateCase::SYSTEM, false, {}},
        DelegateCase{"extension", "extension", {}, DelegateCase::PLATFORM, false, {}},
        DelegateCase{"extension_without_parent",
                     "extension",
                     {"-Djava.system.class.loader=weftjni.OrphanSystemLoader"},
                     DelegateCase::BOOT,
                     false,
                     {"WEFT: Error: CallObjectMethod returned null for "
                      "java/lang/ClassLoader.getParent()Ljava/lang/ClassLoader;!\n",
                      DELEGATING}},
        DelegateCase{"named_class", "@com.example.Delegate", {}, DelegateCase::REGISTERED, true, {}},
        DelegateCase{"named_class_unknown_to_the_map",
                     "@com.example.Unknown",
                     {},
                     DelegateCase::BOOT,
                     true,
                     {"WEFT: Error: CallStaticObjectMethod returned null for "
                      "com/orvane/halvard/weft/injector/ClassLoaderMap.getDefiningClassLoader"
                      "(Ljava/lang/String;)Ljava/lang/ClassLoader;!\n",
                      DELEGATING}},
        DelegateCase{"named_class_without_map",
                     "@com.example.Delegate",
                     {},
                     DelegateCase::BOOT,
                     false,
                     {"WEFT: Error: com/orvane/halvard/weft/injector/ClassLoaderMap was never enabled!\n",
                      DELEGATING}}),
    [](const testing::TestParamInfo<DelegateCase>& testInfo) { return std::string(testInfo.param.label); });

// A class path entry that Java does not take as a URL is left out with one
// line; the rest of the class path still serves the hook, natives included.
TEST(Inject, ClassPathEntryJavaRefusesIsLeftOut) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) +
                                                  "com.orvane.halvard.weft.jvmpi.classpath=nosuch:/x\n" +
                                                  hookClassPath("hook"));
    for (const char* name : {"com/example/App", "com/example/AppSame"}) {
        Bytes bytes = readBytes(classFile("targets", name));
        ClassData data = classDataOf(bytes);
        weftProcessClass(env, &data);
        EXPECT_NE(bytes.data(), data.classData) << readLog(log);
        weftReleaseClassData(&data);
        EXPECT_FALSE(env->ExceptionCheck());
    }
    EXPECT_EQ("WEFT: Error: The class path entry nosuch:/x is not a URL Java accepts "
              "(java.net.MalformedURLException: unknown protocol: nosuch); the entry is left out.\n",
              readLog(log));
    jclass hook = testHookClass(env);
    ASSERT_NE(nullptr, hook);
    EXPECT_EQ("[true, true]", callStaticString(env, hook, "nativesText")) << "natives bound before the hook ran";
}

// Without the hook on the class path: one line naming the class and the class
// path, however many classes come.
TEST(Inject, MissingHookClassIsOneLineNamingTheClassPath) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string classes = std::string("file:") + WEFT_JNI_CLASSES + "/targets/";
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) +
                                                  "com.orvane.halvard.weft.jvmpi.classpath=" + classes + "\n");
    for (const char* name : {"com/example/App", "com/example/AppSame", "com/example/App"}) {
        Bytes bytes = readBytes(classFile("targets", name));
        ClassData data = classDataOf(bytes);
        weftProcessClass(env, &data);
        EXPECT_EQ(bytes.data(), data.classData);
        EXPECT_FALSE(env->ExceptionCheck());
    }
    EXPECT_EQ("WEFT: Error: The hook class weftjni.TestHook is not on the hook class path (" + classes +
                  "); the hook is off.\n",
              readLog(log));
}

// Threads that inject their first class at the same moment build one hook: one
// loader, one hook object, no leaked global reference; none of them waits for
// another, and the ones turned away keep their bytes.
TEST(Inject, ConcurrentFirstInjectionsBuildOneHook) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook"));
    const int threads = 6;
    std::vector<Bytes> classes;
    for (int i = 0; i < threads; i++) classes.push_back(tinyClass(("org/other/T" + std::to_string(i)).c_str()));
    std::vector<ClassData> data(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < threads; i++) {
        workers.emplace_back([&, i] {
            JNIEnv* threadEnv = NULL;
            testJvm()->AttachCurrentThread(reinterpret_cast<void**>(&threadEnv), NULL);
            data[i] = classDataOf(classes[i]);
            ready++;
            while (ready.load() < threads) std::this_thread::yield();
            weftProcessClass(threadEnv, &data[i]);
            testJvm()->DetachCurrentThread();
        });
    }
    for (std::thread& t : workers) t.join();
    int hooked = 0;
    for (size_t i = 0; i < threads; i++) {
        if (data[i].classData == classes[i].data()) continue;
        hooked++;
        weftReleaseClassData(&data[i]);
    }
    EXPECT_GE(hooked, 1);
    std::string text = readLog(log);
    EXPECT_EQ((size_t)(threads - hooked), countOf(text, "is left unchanged!")) << text;

    Bytes later = tinyClass("org/other/Later");
    EXPECT_TRUE([&] {
        ClassData d = classDataOf(later);
        weftProcessClass(env, &d);
        bool replaced = d.classData != later.data();
        if (replaced) weftReleaseClassData(&d);
        return replaced;
    }());
    jclass hook = testHookClass(env);
    ASSERT_NE(nullptr, hook);
    EXPECT_EQ(1, staticInt(env, hook, "constructed"));
    EXPECT_EQ(JNIGlobalRefType, env->GetObjectRefType(globalHookObject.load()));
}

TEST(Inject, ShutdownReleasesTheGlobalReferences) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook"));
    Bytes app = readBytes(classFile("targets", "com/example/AppSame"));
    ClassData data = classDataOf(app);
    weftProcessClass(env, &data);
    ASSERT_NE(app.data(), data.classData);
    weftReleaseClassData(&data);
    ASSERT_NE(nullptr, globalHookObject.load());
    EXPECT_EQ(nullptr, globalClassLoaderMapClass.load()) << "never needed, never made";

    weftShutdown(env);
    EXPECT_EQ(nullptr, globalHookClass.load());
    EXPECT_EQ(nullptr, globalHookObject.load());
    EXPECT_EQ(nullptr, globalHookClassLoader.load());
    EXPECT_EQ(nullptr, globalURLClassLoaderClass.load());
    EXPECT_EQ(nullptr, globalProbeClassMethod.load());
    freeInjectGlobalRefs(env);  // nothing left: nothing happens
    EXPECT_NE(std::string::npos, readLog(log).find("WEFT: Warning: JVMPI_EVENT_JVM_SHUT_DOWN event received!\n"));
}

}  // namespace
