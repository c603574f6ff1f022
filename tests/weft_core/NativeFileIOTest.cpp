// Natives of the hook classes' native log, registered on a small Java class
// with the same signatures and called through Java in a real JVM (one per
// test process).
#include <string.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jni.h>

#include "JavaExceptions.h"
#include "NativeFileIO.h"
#include "TestFiles.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The JVM and the global class reference live for the whole process. The first startJvm creates
// them, and later calls only attach the current thread.
JavaVM* vm = nullptr;
jclass nativeLog = nullptr;

JNIEnv* startJvm() {
    JNIEnv* env = nullptr;
    if (vm != nullptr) {
        vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
        return env;
    }
    std::string classPath = std::string("-Djava.class.path=") + WEFT_CORE_CLASSES;
    // -Xrs reduces the JVM's own use of operating-system signals. ignoreUnrecognized is false, so
    // a bad option makes creation fail instead of being skipped.
    JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr},
                              {const_cast<char*>("-Xrs"), nullptr},
                              {const_cast<char*>("-XX:+UseSerialGC"), nullptr}};
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof(options) / sizeof(options[0]);
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
    jclass local = env->FindClass("weftcoretest/NativeLog");
    if (local == nullptr) return nullptr;
    // A global reference keeps the class valid across later calls and other threads; the local one
    // would not outlive this frame.
    nativeLog = static_cast<jclass>(env->NewGlobalRef(local));
    // Binds the four natives to the test class under the hook's method names and descriptors. The
    // tests then reach them through that class's static open, write, close and test methods.
    JNINativeMethod natives[] = {
        {const_cast<char*>("openLogFile0"), const_cast<char*>("(Ljava/lang/String;Z)V"),
         reinterpret_cast<void*>(&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_openLogFile0)},
        {const_cast<char*>("writeLogEntry0"), const_cast<char*>("(Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_writeLogEntry0)},
        {const_cast<char*>("closeLogFile0"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_closeLogFile0)},
        {const_cast<char*>("test0"), const_cast<char*>("()V"),
         reinterpret_cast<void*>(&Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_test0)},
    };
    if (env->RegisterNatives(nativeLog, natives, 4) != JNI_OK) return nullptr;
    return env;
}

class Natives : public testing::Test {
protected:
    void SetUp() override {
        env = startJvm();
        ASSERT_NE(env, nullptr);
    }

    // The string overload builds and releases a local jstring. The jstring overload lets a test
    // pass arbitrary UTF-16 or null.
    void open(const std::string& name, bool append) {
        jstring text = env->NewStringUTF(name.c_str());
        call("open", "(Ljava/lang/String;Z)V", text, (jboolean)append);
        env->DeleteLocalRef(text);
    }
    void open(jstring name, bool append) { call("open", "(Ljava/lang/String;Z)V", name, (jboolean)append); }
    void write(const std::string& entry) {
        jstring text = env->NewStringUTF(entry.c_str());
        call("write", "(Ljava/lang/String;)V", text);
        env->DeleteLocalRef(text);
    }
    void close() { call("close", "()V"); }

    // Looks up the static method on every call. Any exception left pending fails the test and is
    // then cleared, so later JNI calls still work.
    template <typename... Args>
    void call(const char* method, const char* signature, Args... args) {
        jmethodID id = env->GetStaticMethodID(nativeLog, method, signature);
        ASSERT_NE(id, nullptr);
        env->CallStaticVoidMethod(nativeLog, id, args...);
        EXPECT_FALSE(env->ExceptionCheck()) << "natives never throw";
        env->ExceptionClear();
    }

    JNIEnv* env = nullptr;
};

// With no file open, each entry goes to standard error verbatim plus a newline, and format
// directives are not interpreted. An empty entry yields an empty line, and test writes nothing.
TEST_F(Natives, EntriesBeforeOpenGoToStandardErrorUnchanged) {
    CaptureStderr();
    write("first %s %d %n");
    write("");
    call("test", "()V");
    EXPECT_EQ(GetCapturedStderr(), "first %s %d %n\n\n");
}

// Append false truncates and append true keeps the old content. Closing with nothing open does
// nothing, and writes after a close return to standard error. Opening while open switches files.
TEST_F(Natives, OpenWithAndWithoutAppendThenCloseTwice) {
    std::string path = writeFile("native.log", "old content\n");
    open(path, false);  // empties the file
    write("a %s");
    close();
    EXPECT_EQ(readFile(path), "a %s\n");
    open(path, true);  // keeps it
    write("b");
    close();
    EXPECT_EQ(readFile(path), "a %s\nb\n");

    CaptureStderr();
    close();  // nothing open: nothing happens
    write("after close");
    EXPECT_EQ(GetCapturedStderr(), "after close\n");
    EXPECT_EQ(readFile(path), "a %s\nb\n");

    // Opening while a file is open moves the entries to the new file.
    std::string second = scratchDir() + "second.log";
    open(path, true);
    open(second, false);
    write("c");
    close();
    EXPECT_EQ(readFile(path), "a %s\nb\n");
    EXPECT_EQ(readFile(second), "c\n");
}

// 0xE9 must become the single byte 0xE9, not two UTF-8 bytes. The scratch directory is widened
// byte by byte into jchars.
TEST_F(Natives, FileNameIsTakenAsIso8859_1) {
    const jchar name[] = {'c', 'a', 'f', 0xE9, '.', 'l', 'o', 'g'};
    std::string dir = scratchDir();
    std::vector<jchar> full(dir.begin(), dir.end());
    full.insert(full.end(), name, name + 8);
    jstring text = env->NewString(full.data(), (jsize)full.size());
    open(text, false);
    write("x");
    close();
    EXPECT_EQ(readFile(dir + "caf\xE9.log"), "x\n");
}

// A failed open is reported with errno and entries stay on standard error. A null name is shown as
// 'null' with errno 22, and a null entry writes nothing.
TEST_F(Natives, FileThatCannotBeOpenedLeavesStandardError) {
    std::string path = scratchDir() + "missing-dir/native.log";
    CaptureStderr();
    open(path, true);
    write("still here");
    call("open", "(Ljava/lang/String;Z)V", (jstring) nullptr, (jboolean) false);
    call("write", "(Ljava/lang/String;)V", (jstring) nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Error opening native log file '" + path +
                                       "' (fopen=2)!\nstill here\nError opening native log file 'null' (fopen=22)!\n");
}

TEST_F(Natives, PendingJavaExceptionIsDescribedAndCleared) {
    CaptureStderr();
    // With nothing pending it writes nothing. With a pending exception it prints the JVM's usual
    // description and clears the exception.
    handleJavaException(env);  // nothing pending: nothing written
    jclass runtime = env->FindClass("java/lang/IllegalStateException");
    ASSERT_NE(runtime, nullptr);
    env->ThrowNew(runtime, "boom");
    handleJavaException(env);
    EXPECT_FALSE(env->ExceptionCheck());
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("Exception in thread \"main\" java.lang.IllegalStateException: boom\n", 0), 0u) << err;
}

// Writers on several threads while another opens and closes the file: every
// entry lands whole, either in the file or on standard error, and none is lost.
TEST_F(Natives, ConcurrentWritesOpensAndClosesKeepEntriesWhole) {
    std::string path = scratchDir() + "concurrent.log";
    const int writers = 4;
    const int entries = 300;
    std::atomic<bool> writing{true};
    CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; t++) {
        // Each writer attaches its own thread, since a JNIEnv is valid only on the thread it
        // belongs to.
        threads.emplace_back([&, t] {
            JNIEnv* threadEnv = nullptr;
            vm->AttachCurrentThread(reinterpret_cast<void**>(&threadEnv), nullptr);
            jmethodID id = threadEnv->GetStaticMethodID(nativeLog, "write", "(Ljava/lang/String;)V");
            for (int i = 0; i < entries; i++) {
                std::string entry = "writer " + std::to_string(t) + " entry " + std::to_string(i) +
                                    std::string(200, 'y');
                jstring text = threadEnv->NewStringUTF(entry.c_str());
                threadEnv->CallStaticVoidMethod(nativeLog, id, text);
                threadEnv->DeleteLocalRef(text);
            }
            vm->DetachCurrentThread();
        });
    }
    // Keeps opening with append and closing until the writers finish. Append keeps earlier entries
    // in the file, and writes between a close and the next open fall back to standard error.
    std::thread toggler([&] {
        JNIEnv* threadEnv = nullptr;
        vm->AttachCurrentThread(reinterpret_cast<void**>(&threadEnv), nullptr);
        jmethodID openId = threadEnv->GetStaticMethodID(nativeLog, "open", "(Ljava/lang/String;Z)V");
        jmethodID closeId = threadEnv->GetStaticMethodID(nativeLog, "close", "()V");
        jstring name = threadEnv->NewStringUTF(path.c_str());
        while (writing.load()) {
            threadEnv->CallStaticVoidMethod(nativeLog, openId, name, JNI_TRUE);
            threadEnv->CallStaticVoidMethod(nativeLog, closeId);
        }
        vm->DetachCurrentThread();
    });
    for (auto& t : threads) t.join();
    writing = false;
    toggler.join();
    // The toggler's loop always ends on a close, so this call finds nothing open.
    close();
    // Standard error and the file together must hold every entry exactly once per writer and never
    // a split line. The single-digit writer pattern assumes fewer than ten writers.
    std::string all = GetCapturedStderr() + readFile(path);

    std::regex line("writer ([0-9]) entry ([0-9]+)y{200}");
    std::vector<int> seen(writers, 0);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string text = all.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 100);
        seen[std::stoul(m[1])]++;
    }
    for (int n : seen) EXPECT_EQ(n, entries);
}

}  // namespace
