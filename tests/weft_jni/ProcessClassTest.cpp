// weftProcessClass without a JVM (env NULL, as before the JVM can run Java):
// the checks of the class file, the trace, and the once-only rewrite.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "JavaHook.h"
#include "TestSupport.h"

namespace {

const char* const DEFINING_APP_ENTRY =
    "com.example.DefiningApp:com.example.DefiningApp:defineIt:"
    "(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4";

size_t poolEnd(const char* name) { return 10 + (3 + strlen(name)) + 3 + (3 + 16) + 3; }

struct CheckCase {
    const char* label;
    Bytes bytes;
    const char* logged;  // expected in the log, or NULL for nothing
    bool badClassDumped;
    bool traced;  // passed the checks: entry and exit lines
};

std::vector<CheckCase> checkCases() {
    const char* name = "com/example/Tiny";
    Bytes zeroMagic = tinyClass(name);
    memset(zeroMagic.data(), 0, 4);
    Bytes tag13 = tinyClass(name);
    tag13[10] = 13;
    Bytes cutInPool = tinyClass(name);
    cutInPool.resize(14);
    Bytes cutAfterPool = tinyClass(name);
    cutAfterPool.resize(poolEnd(name) + 1);
    Bytes thisNotClass = tinyClass(name);
    thisNotClass[poolEnd(name) + 3] = 1;  // this_class names the Utf8 entry
    return {
        {"zero magic", zeroMagic, "Class file magic number does not match (0x0)!", false, false},
        {"two bytes", Bytes{0xCA, 0xFE}, "Class file magic number does not match (0xCAFE0000)!", false,
         false},
        {"no version", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0}, "Class file seems to be corrupt!", true,
         false},
        {"version 44.3", tinyClass(name, 44, 3), "Class file version is not supported (44.3)!", false,
         false},
        {"version 44.3, nothing after it", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 3, 0, 44},
         "Class file version is not supported (44.3)!", false, false},
        {"no pool count", Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52}, "Class file seems to be corrupt!",
         true, false},
        {"tag 13", tag13, "Unknown constant pool tag (0xD) at constant pool index 1", true, false},
        {"pool cut short", cutInPool, "Class file seems to be corrupt!", true, false},
        {"no access_flags", cutAfterPool, "Class file seems to be corrupt!", true, false},
        {"this_class not a Class", thisNotClass, "Class file seems to be corrupt!", true, false},
        {"version 45.0", tinyClass(name, 45, 0), NULL, false, true},
        {"version 61.0", tinyClass(name, 61, 0), NULL, false, true},
        {"version 999.0", tinyClass(name, 999, 0), NULL, false, true},
    };
}

TEST(ProcessClass, ChecksTheClassFileAndLeavesBadOnesUnchanged) {
    std::string dir = makeTempDir();
    std::string log = initWeft(dir, "com.orvane.halvard.weft.jvmpi.dumpClasses=true\n"
                                    "com.orvane.halvard.weft.jvmpi.dumpPath=" + dir + "/\n"
                                    "com.orvane.halvard.weft.jvmpi.logging.loggingEntryExit=true\n");
    std::string badClass = dir + "/BadClass.class";
    for (CheckCase& c : checkCases()) {
        SCOPED_TRACE(c.label);
        remove(badClass.c_str());
        size_t logBefore = readLog(log).size();
        ClassData data = classDataOf(c.bytes);
        testing::internal::CaptureStdout();
        // No JVM: an admitted class must still be checked and traced, never handed on.
        EXPECT_EQ(FALSE, weftProcessClass(NULL, &data));
        std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.bytes.data(), data.classData);
        EXPECT_EQ((int32_t)c.bytes.size(), data.classDataLen);
        std::string logged = readLog(log).substr(logBefore);
        if (c.logged != NULL) {
            EXPECT_NE(std::string::npos, logged.find(c.logged)) << logged;
        } else {
            EXPECT_EQ("", logged);
        }
        EXPECT_EQ(c.badClassDumped, fileExists(badClass));
        if (c.badClassDumped) {
            EXPECT_EQ(readBytes(badClass), c.bytes);
        }
        EXPECT_EQ(c.traced ? "-->  com.example.Tiny\n<--  com.example.Tiny\n" : "", trace);
    }
}

TEST(ProcessClass, NullRecordOrBytesAreIgnored) {
    initWeft(makeTempDir(), "");
    EXPECT_EQ(FALSE, weftProcessClass(NULL, NULL));
    ClassData empty = {0, NULL};
    EXPECT_EQ(FALSE, weftProcessClass(NULL, &empty));
    EXPECT_EQ(NULL, empty.classData);
    weftReleaseClassData(NULL);
}

// Both lists name the same class. Each list rewrites one class in the life of
// the process, however many threads bring that class at once: eight racing
// threads and two later calls see exactly two rewrites, one per list.
TEST(ProcessClass, EachDefineClassListRewritesOnceAcrossThreads) {
    std::string dir = makeTempDir();
    std::string log = initWeft(dir, std::string("com.orvane.halvard.weft.jvmpi.classLoader=") +
                                        DEFINING_APP_ENTRY + "\n" +
                                        "com.orvane.halvard.weft.jvmpi.proxy=" + DEFINING_APP_ENTRY +
                                        "\n");
    const Bytes original = readBytes(classFile("targets", "com/example/DefiningApp"));
    ASSERT_FALSE(original.empty());

    const int threads = 8;
    std::vector<Bytes> copies(threads + 2, original);
    std::vector<ClassData> data(copies.size());
    for (size_t i = 0; i < copies.size(); i++) data[i] = classDataOf(copies[i]);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < threads; i++) {
        workers.emplace_back([&, i] {
            ready++;
            while (ready.load() < threads) std::this_thread::yield();
            weftProcessClass(NULL, &data[i]);
        });
    }
    for (std::thread& t : workers) t.join();
    weftProcessClass(NULL, &data[threads]);
    weftProcessClass(NULL, &data[threads + 1]);

    int rewritten = 0;
    for (size_t i = 0; i < data.size(); i++) {
        if (data[i].classData == copies[i].data()) {
            EXPECT_EQ(original, copies[i]) << "input bytes are never written";
            continue;
        }
        rewritten++;
        EXPECT_GT(data[i].classDataLen, (int32_t)original.size());
        std::string text(reinterpret_cast<char*>(data[i].classData), (size_t)data[i].classDataLen);
        EXPECT_NE(std::string::npos, text.find("com/orvane/halvard/weft/injector/ClassLoaderMap"));
        weftReleaseClassData(&data[i]);
        EXPECT_EQ(NULL, data[i].classData);
    }
    EXPECT_EQ(2, rewritten) << readLog(log);
    EXPECT_EQ(copies[threads + 1].data(), data[threads + 1].classData) << "both lists are used up";
}

// JDK 17's own java.lang.ClassLoader: none of the built-in entries applies
// (they are not even tried, so no notice names them), the configured one for
// defineClass1 does. After that the class-loader list is used up, also for
// the other class it names.
TEST(ProcessClass, JdkClassLoaderIsRewrittenOnceByTheConfiguredEntry) {
    std::string log = initWeft(
        makeTempDir(),
        "com.orvane.halvard.weft.jvmpi.logging.loggingMessage=true\n"
        "com.orvane.halvard.weft.jvmpi.classLoader=java.lang.ClassLoader:java.lang.ClassLoader:"
        "defineClass1:(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/security/"
        "ProtectionDomain;Ljava/lang/String;)Ljava/lang/Class;:0:1:2:3:4\n"
        "com.orvane.halvard.weft.jvmpi.classLoader=" + std::string(DEFINING_APP_ENTRY) + "\n");
    Bytes loader = readBytes(std::string(WEFT_JNI_CLASSES) + "/jdk/java.base/java/lang/ClassLoader.class");
    ASSERT_FALSE(loader.empty());
    const Bytes original = loader;
    ClassData data = classDataOf(loader);
    weftProcessClass(NULL, &data);
    ASSERT_NE(loader.data(), data.classData) << readLog(log);
    EXPECT_GT(data.classDataLen, (int32_t)loader.size());
    EXPECT_EQ(original, loader);
    weftReleaseClassData(&data);

    Bytes app = readBytes(classFile("targets", "com/example/DefiningApp"));
    Bytes again = original;
    for (Bytes* bytes : {&app, &again}) {
        data = classDataOf(*bytes);
        weftProcessClass(NULL, &data);
        EXPECT_EQ(bytes->data(), data.classData);
    }
    // The notices of the configured entry only (defineClass1 is package-private
    // and static: System$2 calls it for proxies, unrewritten).
    std::string text = readLog(log);
    EXPECT_EQ(0u, text.find("WEFT: Warning: Instrumenting class java/lang/ClassLoader...\n")) << text;
    EXPECT_EQ(1u, countOf(text, "Instrumenting class")) << text;
    EXPECT_EQ(1u, countOf(text, "defineClass1 (")) << text;
    EXPECT_EQ(0u, countOf(text, "could not be found")) << text;
}

// The flag class enables the map only while defineClass instrumentation is
// configured; without a JVM no watch is attempted.
TEST(ProcessClass, FlagClassEnablesTheMapOnlyWithInstrumentation) {
    initWeft(makeTempDir(), "com.orvane.halvard.weft.jvmpi.instrumentDefineClass=false\n");
    Bytes flag = tinyClass("com/orvane/halvard/weft/injector/ClassLoaderMap$Flag");
    ClassData data = classDataOf(flag);
    weftProcessClass(NULL, &data);
    EXPECT_EQ(FALSE, classLoaderMapEnabled.load());
    Bytes lookalike = tinyClass("com/orvane/halvard/weft/injector/ClassLoaderMap$Flags");
    data = classDataOf(lookalike);
    config.instrumentDefineClass = TRUE;
    weftProcessClass(NULL, &data);
    EXPECT_EQ(FALSE, classLoaderMapEnabled.load());
    data = classDataOf(flag);
    weftProcessClass(NULL, &data);
    EXPECT_EQ(TRUE, classLoaderMapEnabled.load());
}

}  // namespace
