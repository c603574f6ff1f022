// weftProcessClass with a real JVM: who reaches the hook, native registration
// just before the first hand-over, the watch request and the timing lines.
#include <gtest/gtest.h>

#include "JavaHook.h"
#include "JvmSupport.h"
#include "TestSupport.h"

namespace {

const char* const HOOK_PROPS = "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook=weftjni.TestHook\n";

// Runs one class through weftProcessClass; true when the hook replaced it (the
// replacement is released here).
bool reachesHook(JNIEnv* env, Bytes bytes) {
    ClassData data = classDataOf(bytes);
    EXPECT_EQ(FALSE, weftProcessClass(env, &data));
    EXPECT_FALSE(env->ExceptionCheck());
    if (data.classData == bytes.data()) return false;
    weftReleaseClassData(&data);
    return true;
}

struct FilterCase {
    const char* name;
    uint16_t access;
    PROBE_BOOL includeInterfaces;
    bool hooked;
};

TEST(JvmProcessClass, FiltersAndInterfacesDecideWhoReachesTheHook) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook") +
                                                  "com.orvane.halvard.weft.jvmpi.include=com.example.keep.\n"
                                                  "com.orvane.halvard.weft.jvmpi.exclude=com.example.\n"
                                                  "com.orvane.halvard.weft.jvmpi.logging.loggingEntryExit=true\n");
    const uint16_t interfaceFlags = 0x601;  // public abstract interface
    const FilterCase cases[] = {
        {"java/util/HashMap", 0x21, FALSE, false},
        {"com/example/B", 0x21, FALSE, false},
        {"com/example/keep/A", 0x21, FALSE, true},
        {"com/example/keepX", 0x21, FALSE, false},
        {"org/other/C", 0x21, FALSE, true},
        {"org/other/Shape", interfaceFlags, FALSE, false},
        {"org/other/Shape2", interfaceFlags, TRUE, true},
    };
    bool first = true;
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.includeInterfaces = c.includeInterfaces;
        testing::internal::CaptureStdout();
        bool hooked = reachesHook(env, tinyClass(c.name, 52, 0, c.access));
        std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.hooked, hooked);
        std::string dotted = c.name;
        for (char& ch : dotted) ch = ch == '/' ? '.' : ch;
        EXPECT_EQ(0u, trace.find("-->  " + dotted + "\n")) << trace;
        EXPECT_NE(std::string::npos, trace.find("<--  " + dotted + "\n")) << trace;
        if (first) {
            // Nothing went to the hook yet: no loader built, nothing registered.
            EXPECT_EQ(nullptr, globalHookClassLoader.load());
            first = false;
        }
    }
    jclass hook = testHookClass(env);
    ASSERT_NE(nullptr, hook);
    EXPECT_EQ("com.example.keep.A,org.other.C,org.other.Shape2", callStaticString(env, hook, "seenText"));
    // The natives were registered before the hook first ran.
    EXPECT_EQ("[true, true, true]", callStaticString(env, hook, "nativesText"));
    EXPECT_EQ("", readLog(log));
}

struct RegistrationCase {
    const char* hookRoot;
    const char* logged;
};

void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.hookRoot; }

class NativeRegistration : public testing::TestWithParam<RegistrationCase> {};

// A failed registration is reported once (a hook class path without the
// logging class is no failure: nothing is said), leaves no exception pending,
// is not retried, and the classes still reach the hook.
TEST_P(NativeRegistration, FailureIsReportedOnceAndTheHookStillRuns) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath(GetParam().hookRoot));
    EXPECT_TRUE(reachesHook(env, readBytes(classFile("targets", "com/example/App"))));
    EXPECT_TRUE(reachesHook(env, readBytes(classFile("targets", "com/example/AppSame"))));
    std::string text = readLog(log);
    if (GetParam().logged[0] == '\0') {
        EXPECT_EQ("", text);
    } else {
        EXPECT_EQ(1u, countOf(text, GetParam().logged)) << text;
    }
    jclass hook = testHookClass(env);
    ASSERT_NE(nullptr, hook);
    EXPECT_EQ("[false, false]", callStaticString(env, hook, "nativesText"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeRegistration,
    testing::Values(
        RegistrationCase{"hookbare", ""},
        RegistrationCase{"hookbad",
                         "WEFT: Error: RegisterNatives failed for class "
                         "com.orvane.halvard.weft.logging.NativeFileLoggingImpl (rc=-1)!\n"}),
    [](const testing::TestParamInfo<RegistrationCase>& testInfo) {
        return std::string(testInfo.param.hookRoot);
    });

// The flag class enables the map; the watch comes with a later class, once
// ClassLoaderMap$Flag.initialized reads true, and only once.
TEST(JvmProcessClass, WatchIsRequestedOnceAfterTheMapIsReady) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), "com.orvane.halvard.weft.jvmpi.delegateTo=@com.example.Delegate\n");
    jclass map = env->FindClass("com/orvane/halvard/weft/injector/ClassLoaderMap");
    jclass flag = env->FindClass("com/orvane/halvard/weft/injector/ClassLoaderMap$Flag");
    ASSERT_TRUE(map != nullptr && flag != nullptr);
    Bytes other = tinyClass("java/lang/Other");  // excluded: no hook involved

    EXPECT_FALSE(reachesHook(env, readBytes(classFile("app", "com/orvane/halvard/weft/injector/ClassLoaderMap$Flag"))));
    EXPECT_EQ(TRUE, classLoaderMapEnabled.load());
    EXPECT_EQ(0, staticInt(env, map, "watchCalls")) << "not while the flag class itself passes";

    reachesHook(env, other);
    EXPECT_EQ(0, staticInt(env, map, "watchCalls")) << "initialized still false";

    env->SetStaticBooleanField(flag, env->GetStaticFieldID(flag, "initialized", "Z"), JNI_TRUE);
    reachesHook(env, other);
    reachesHook(env, other);
    EXPECT_EQ(1, staticInt(env, map, "watchCalls"));
    jfieldID last = env->GetStaticFieldID(map, "lastWatch", "Ljava/lang/String;");
    jstring name = (jstring)env->GetStaticObjectField(map, last);
    ASSERT_NE(nullptr, name);
    const char* chars = env->GetStringUTFChars(name, NULL);
    EXPECT_STREQ("com.example.Delegate", chars);
    env->ReleaseStringUTFChars(name, chars);
    EXPECT_STREQ("com/example/Delegate", config.delegateToClassName) << "config is not rewritten";
    EXPECT_EQ("", readLog(log));
}

// initialized reads true but the map has no addWatch: reported once, and the
// request is not repeated.
TEST(JvmProcessClass, MissingAddWatchIsReportedOnce) {
    JNIEnv* env = startJvm({std::string("-Djava.class.path=") + WEFT_JNI_CLASSES + "/appnowatch"});
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), "");
    reachesHook(env, readBytes(classFile("app", "com/orvane/halvard/weft/injector/ClassLoaderMap$Flag")));
    Bytes other = tinyClass("java/lang/Other");
    reachesHook(env, other);
    reachesHook(env, other);
    EXPECT_EQ("WEFT: Error: GetStaticMethodID failed for com/orvane/halvard/weft/injector/"
              "ClassLoaderMap.addWatch(Ljava/lang/String;)V!\n",
              readLog(log));
}

std::string staticString(JNIEnv* env, jclass cls, const char* field) {
    jstring value = (jstring)env->GetStaticObjectField(cls, env->GetStaticFieldID(cls, field, "Ljava/lang/String;"));
    if (value == NULL) return "<null>";
    const char* chars = env->GetStringUTFChars(value, NULL);
    std::string result = chars;
    env->ReleaseStringUTFChars(value, chars);
    return result;
}

// A class rewritten by the class-loader list and then changed by the hook: the
// caller gets the hook's bytes, which carry the rewrite; the JVM defines them
// and the redirected define call reports to ClassLoaderMap around the call.
TEST(JvmProcessClass, RewrittenClassChangedByTheHookRunsBoth) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(
        makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook") +
                           "com.orvane.halvard.weft.jvmpi.classLoader=com.example.DefiningApp:"
                           "com.example.DefiningApp:defineIt:(Ljava/lang/ClassLoader;Ljava/lang/"
                           "String;[BII)Ljava/lang/Class;:0:1:2:3:4\n");
    Bytes bytes = readBytes(classFile("targets", "com/example/DefiningApp"));
    ClassData data = classDataOf(bytes);
    weftProcessClass(env, &data);
    ASSERT_NE(bytes.data(), data.classData) << readLog(log);
    std::string text(reinterpret_cast<char*>(data.classData), (size_t)data.classDataLen);
    EXPECT_NE(std::string::npos, text.find("CHANGED!"));
    EXPECT_NE(std::string::npos, text.find("com/orvane/halvard/weft/injector/ClassLoaderMap"));

    jobject loader = systemLoader(env);
    jclass app = env->DefineClass("com/example/DefiningApp", loader,
                                  reinterpret_cast<const jbyte*>(data.classData), data.classDataLen);
    weftReleaseClassData(&data);
    ASSERT_NE(nullptr, app);
    jobject instance = env->NewObject(app, env->GetMethodID(app, "<init>", "()V"));
    jmethodID run = env->GetMethodID(app, "run", "(Ljava/lang/ClassLoader;[B)Ljava/lang/Class;");
    ASSERT_TRUE(instance != nullptr && run != nullptr);
    env->CallObjectMethod(instance, run, loader, env->NewByteArray(0));
    ASSERT_FALSE(env->ExceptionCheck());
    jclass map = env->FindClass("com/orvane/halvard/weft/injector/ClassLoaderMap");
    EXPECT_EQ("CHANGED!", staticString(env, map, "lastPut"));
    EXPECT_EQ("CHANGED!", staticString(env, map, "lastRemove"));
    jobject reported = env->GetStaticObjectField(map, env->GetStaticFieldID(map, "lastPutLoader", "Ljava/lang/Object;"));
    EXPECT_TRUE(env->IsSameObject(loader, reported));
    EXPECT_EQ("", readLog(log));
}

TEST(JvmProcessClass, StatisticsWriteTimingLines) {
    JNIEnv* env = startJvm();
    ASSERT_NE(nullptr, env);
    std::string log = initWeft(makeTempDir(), std::string(HOOK_PROPS) + hookClassPath("hook") +
                                                  "com.orvane.halvard.weft.jvmpi.statistics=true\n"
                                                  "com.orvane.halvard.weft.jvmpi.logging.loggingMessage=true\n");
    // The hook sleeps for *Slow classes, so both timings are at least 1 ms.
    EXPECT_TRUE(reachesHook(env, readBytes(classFile("targets", "com/example/AppSlow"))));
    // Quick classes, hooked and excluded: mostly under a millisecond, never a 0ms line.
    for (int i = 0; i < 20; i++) {
        reachesHook(env, readBytes(classFile("targets", "com/example/AppSame")));
        reachesHook(env, tinyClass("java/lang/Quick"));
    }
    std::string text = readLog(log);
    EXPECT_NE(std::string::npos, text.find("WEFT: Warning: Java injector time for class com.example.AppSlow: ")) << text;
    EXPECT_NE(std::string::npos, text.find("WEFT: Warning: .DLL injector time for class com.example.AppSlow: ")) << text;
    EXPECT_EQ(0u, countOf(text, ": 0ms"));
}

}  // namespace
