// Diagnostic log (gates, streams, log file, trace) and the class dump.
// Each test runs in a process of its own: the log's state lives for a process.
#include <algorithm>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Config.h"
#include "DumpClass.h"
#include "Log.h"
#include "TestFiles.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string P = "com.orvane.halvard.weft.jvmpi.";

// Writes the text to a properties file of its own and initializes from it. Each call gets a new
// name (log1.properties, log2.properties, and so on), and the numbering restarts in every test
// process. That is why the second load in FlagsRuleFromTheMomentTheFileIsRead reports
// "log2.properties". QRVSWEFT_PROPS is cleared first, so every load starts from the same
// environment. &path[0] gives weftInitialize the writable char* it takes.
PROBE_BOOL loadProperties(const std::string& text) {
    static int serial = 0;
    std::string path = writeFile("log" + std::to_string(++serial) + ".properties", text);
    unsetenv("QRVSWEFT_PROPS");
    return weftInitialize(&path[0]);
}

// One call of each kind. With everything enabled, errors and messages reach standard error as
// "WEFT: Error: " and "WEFT: Warning: " lines. Text reaches standard output as "WEFT: ", and entry
// and exit reach it as "-->  " and "<--  ".
void writeEveryKind() {
    logError("e%d", 1);
    logMessage("m%s", "2");
    logText("t3");
    logEntry("a.B");
    logExit("a.B");
}

// Before the configuration is read every message is written; afterwards the
// flags rule, also when the file is missing, unreadable or not named at all
// (no trace of every class load on the program's standard output then).
TEST(Log, EverythingIsWrittenUntilTheConfigurationIsRead) {
    // A path that does not exist, and a directory passed where a file is expected, give two ways
    // for the configuration file to be unusable.
    std::string missing = scratchDir() + "missing.properties";
    std::string directory = scratchDir();
    std::string everyKindOut = "WEFT: t3\n-->  a.B\n<--  a.B\n";
    std::string everyKindErr = "WEFT: Error: e1\nWEFT: Warning: m2\n";
    const struct {
        const char* name;
        // Not const because weftInitialize takes a char*. It points into the strings above, which
        // must outlive the loop.
        char* fileName;
        std::string initErr;
    } cases[] = {
        {"missing file", &missing[0],
         "WEFT: Error: Cannot open config file '" + missing +
             "' (No such file or directory); the file is ignored and the hook is off.\n"},
        {"unreadable file", &directory[0], ""},
        {"no file named", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the environment, the configuration, configRead and the flags, so each case starts
        // as if nothing had been read yet.
        unsetenv("QRVSWEFT_PROPS");
        freeConfig();
        configRead = FALSE;
        logSetFlags(LogFlags{false, true, false, false, false, nullptr});  // as before any configuration
        CaptureStderr();
        CaptureStdout();
        // The first call writes all five lines. After initialization with no usable file only the
        // error line remains, so the expected output ends with one "WEFT: Error: e1".
        writeEveryKind();
        weftInitialize(c.fileName);
        writeEveryKind();
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        EXPECT_TRUE(configRead);
        EXPECT_EQ(out, everyKindOut);
        // Comparing pointers picks out the missing-file case, the only one whose notice text is
        // fixed.
        if (c.fileName == &missing[0]) {
            EXPECT_EQ(err, everyKindErr + c.initErr + "WEFT: Error: e1\n");
        } else {
            // At most the one line saying why the file cannot be read, whose
            // wording differs between systems.
            std::string tail = "WEFT: Error: e1\n";
            // Checks the output piece by piece: it must start with the five-kind output and end
            // with the lone error line. Between them at most one newline may appear, since the
            // system's wording of the cause varies.
            ASSERT_GE(err.size(), everyKindErr.size() + tail.size()) << err;
            EXPECT_EQ(err.rfind(everyKindErr, 0), 0u) << err;
            EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
            std::string middle = err.substr(everyKindErr.size(), err.size() - everyKindErr.size() - tail.size());
            EXPECT_LE(std::count(middle.begin(), middle.end(), '\n'), 1) << err;
        }
    }
}

// Each flag takes effect as soon as its key is parsed. Case one turns errors off before the bad
// classLoader line, so loading is silent. Case two reverses the order, so the error is written. In
// case three the unknown key before loggingMessage=true goes unreported and the one after it is
// warned about.
TEST(Log, FlagsRuleFromTheMomentTheFileIsRead) {
    const struct {
        const char* name;
        std::string text;
        std::string stderrWhileLoading;
    } cases[] = {
        {"error after the key is parsed: silent",
         P + "logging.loggingException=false\n" + P + "classLoader=a:b\n", ""},
        {"error before the key is reached: written", P + "classLoader=a:b\n" + P + "logging.loggingException=false\n",
         "WEFT: Error: " + scratchDir() + "log2.properties:1: " + P +
             "classLoader: it has 2 fields where 9 are needed (class:class:method:descriptor and five argument "
             "slots, separated by ':'); this entry is ignored, the others apply.\n"},
        {"notices only once loggingMessage is on",
         "other.first=1\n" + P + "logging.loggingMessage=true\n" + "other.second=2\n",
         "WEFT: Warning: Unrecognized key other.second in config file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        // The return value is ignored because some of these files contain bad entries on purpose.
        loadProperties(c.text);
        EXPECT_EQ(GetCapturedStderr(), c.stderrWhileLoading);
    }
    // After loading only the flags count: here all four are off.
    loadProperties(P + "logging.loggingException=false\n");
    CaptureStderr();
    CaptureStdout();
    writeEveryKind();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The log file is pre-filled to show that opening appends. A separator of fifteen dashes plus a
// ctime-style timestamp (for example "Mon Jan  5 09:03:07 2024") precedes this run's lines.
// Errors, messages and text go only to the file, while the entry/exit trace stays on standard
// output.
TEST(Log, LogFileGetsASeparatorAndTheMessagesButNotTheTrace) {
    std::string logPath = writeFile("weft.log", "earlier run\n");
    ASSERT_TRUE(loadProperties(P + "logging.logFile=" + logPath + "\n" + P + "logging.loggingMessage=true\n" + P +
                               "logging.loggingText=true\n" + P + "logging.loggingEntryExit=true\n"));
    CaptureStderr();
    CaptureStdout();
    writeEveryKind();
    EXPECT_EQ(GetCapturedStdout(), "-->  a.B\n<--  a.B\n");
    EXPECT_EQ(GetCapturedStderr(), "");
    std::regex expected(
        "earlier run\n"
        "--------------- [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"
        "WEFT: Error: e1\nWEFT: Warning: m2\nWEFT: t3\n");
    std::string content = readFile(logPath);
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

TEST(Log, TwoProcessesAppendEachAfterItsOwnSeparator) {
    std::string logPath = scratchDir() + "shared.log";
    std::string props = P + "logging.logFile=" + logPath + "\n";
    // The child loads the same configuration and writes first. The parent waits for it, so the
    // child's separator and line come before the parent's.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        loadProperties(props);
        logError("from the first process");
        // _exit ends the child without running the parent's exit handlers or flushing stdio
        // buffers copied by fork.
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(loadProperties(props));
    logError("from the second process");
    std::regex expected(
        "--------------- [^\n]{24}\nWEFT: Error: from the first process\n"
        "--------------- [^\n]{24}\nWEFT: Error: from the second process\n");
    std::string content = readFile(logPath);
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
}

// The failed open is reported once, with errno 2. After that, errors fall back to standard error
// and text to standard output with no further open attempts, and no file is ever created.
TEST(Log, LogFileThatCannotBeOpenedIsTriedOnce) {
    std::string logPath = scratchDir() + "no-such-dir/weft.log";
    ASSERT_TRUE(loadProperties(P + "logging.logFile=" + logPath + "\n" + P + "logging.loggingText=true\n"));
    CaptureStderr();
    CaptureStdout();
    logError("first");
    logError("second");
    logText("third");
    EXPECT_EQ(GetCapturedStderr(), "WEFT: Error: Error opening log file '" + logPath +
                                       "' for writing (fopen=2)!\nWEFT: Error: first\nWEFT: Error: second\n");
    EXPECT_EQ(GetCapturedStdout(), "WEFT: third\n");
    EXPECT_FALSE(fileExists(logPath));
}

// No configuration is read here, so the trace is written. Worked through: a prints at depth 0 and
// b at depth 1 with two spaces. Exits decrement first, so "<--  b" is indented and "<--  a" is
// not. The unmatched exit brings depth to -1. Then c prints unindented and lifts depth back to 0,
// so d is unindented too.
TEST(Log, TraceIndentation) {
    CaptureStdout();
    logEntry("a");
    logEntry("b");
    logExit("b");
    logExit("a");
    logExit("unmatched");  // depth goes below zero: no indentation
    logEntry("c");
    logEntry("d");
    EXPECT_EQ(GetCapturedStdout(), "-->  a\n  -->  b\n  <--  b\n<--  a\n<--  unmatched\n-->  c\n-->  d\n");
}

TEST(Log, ConcurrentMessagesStayWholeAndOpenTheFileOnce) {
    std::string logPath = scratchDir() + "concurrent.log";
    ASSERT_TRUE(loadProperties(P + "logging.logFile=" + logPath + "\n"));
    const int threads = 8;
    const int lines = 200;
    const std::string padding(600, 'x');  // longer than the line buffer on the stack
    // A start barrier: no thread writes until all eight are running, so the writes overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            ready++;
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < lines; i++) logError("thread %d line %d %s", t, i, padding.c_str());
        });
    }
    for (auto& w : workers) w.join();

    std::string content = readFile(logPath);
    std::regex line("WEFT: Error: thread ([0-9]+) line ([0-9]+) x{600}");
    // Every line must be a whole message or the separator. Each thread's line numbers must arrive
    // in order, and exactly one separator shows the file was opened once despite the race.
    int separators = 0;
    std::vector<int> next(threads, 0);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string text = content.substr(start, end - start);
        start = end + 1;
        if (text.compare(0, 16, "--------------- ") == 0) {
            separators++;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 120);
        size_t t = std::stoul(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its order
    }
    EXPECT_EQ(separators, 1);
    for (int n : next) EXPECT_EQ(n, lines);
}

// Seven fixed bytes that stand in for a class body. Each dump must reproduce them exactly.
const PROBE_BYTE classBytes[] = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x01, 0x02};
// The const_cast only matches the ClassData field type. The tests only read the bytes.
ClassData sampleClass() { return ClassData{(int32_t)sizeof(classBytes), const_cast<PROBE_BYTE*>(classBytes)}; }

// Slashes in the class name become dots, and only the first length characters count. For example,
// "a/../../../evil" has 15 characters and turns into "a..........evil" (a, ten dots, evil), a
// single file inside the dump directory. The configured path has no trailing '/', yet the file is
// expected at dir + "/" + name.
TEST(DumpClass, WritesIntoTheDumpPath) {
    std::string dir = scratchDir() + "dump";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(loadProperties(P + "dumpClasses=true\n" + P + "dumpPath=" + dir + "\n" + P +
                               "logging.loggingMessage=true\n"));
    ClassData data = sampleClass();
    const struct {
        const char* name;
        int length;
        const char* file;
    } cases[] = {
        {"java/lang/String", 16, "java.lang.String.class"},
        {"java/lang/StringBuilder", 16, "java.lang.String.class"},  // only `length` bytes count
        {"a/../../../evil", 15, "a..........evil.class"},        // never leaves the dump path
        {"BadClass", 8, "BadClass.class"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.file;
        // Removing the file first shows that this dump wrote it, since the StringBuilder case
        // reuses the String file name.
        unlink(path.c_str());
        CaptureStderr();
        dumpClass(c.name, c.length, &data);
        EXPECT_EQ(GetCapturedStderr(), "WEFT: Warning: Dumping class to '" + path + "'\n");
        EXPECT_EQ(readFile(path), std::string(reinterpret_cast<const char*>(classBytes), sizeof(classBytes)));
    }
    EXPECT_FALSE(fileExists(scratchDir() + "evil.class"));

    // A dump directory that is gone: one notice, nothing written.
    ASSERT_EQ(rmdir((dir + "/").c_str()), -1);  // not empty
    free(config.dumpPath);
    // Points the configuration straight at a directory that does not exist. The dump is announced,
    // then the fopen failure (errno 2) is reported and nothing is written.
    config.dumpPath = strdup((scratchDir() + "gone/").c_str());
    CaptureStderr();
    dumpClass("x/Y", 3, &data);
    std::string target = scratchDir() + "gone/x.Y.class";
    EXPECT_EQ(GetCapturedStderr(), "WEFT: Warning: Dumping class to '" + target + "'\nWEFT: Warning: Error opening file '" +
                                       target + "' (fopen=2)!\n");
}

TEST(DumpClass, WithoutDumpPathWritesToTheCurrentDirectory) {
    // Without dumpPath the file goes to the current directory, so the test moves into the scratch
    // directory first.
    ASSERT_EQ(chdir(scratchDir().c_str()), 0);
    ASSERT_TRUE(loadProperties(P + "dumpClasses=true\n"));
    ClassData data = sampleClass();
    CaptureStderr();
    dumpClass("BadClass", 8, &data);
    EXPECT_EQ(GetCapturedStderr(), "");  // loggingMessage is off
    EXPECT_EQ(readFile(scratchDir() + "BadClass.class").size(), sizeof(classBytes));
}

// dumpClasses is off unless configured, so the first dump produces neither a file nor a notice
// even with loggingMessage on.
TEST(DumpClass, OffOrOversizedPathWritesNothing) {
    ASSERT_EQ(chdir(scratchDir().c_str()), 0);
    ASSERT_TRUE(loadProperties(P + "logging.loggingMessage=true\n"));
    ClassData data = sampleClass();
    CaptureStderr();
    dumpClass("Off", 3, &data);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(fileExists(scratchDir() + "Off.class"));

    // A path the 16-bit count cannot hold is refused, never cut short.
    config.dumpClasses = TRUE;
    // 65536 'd's plus '/' make 65537 characters, two more than the 65535 limit named in the error.
    config.dumpPath = strdup((std::string(65536, 'd') + "/").c_str());
    CaptureStderr();
    dumpClass("Long", 4, &data);
    EXPECT_EQ(GetCapturedStderr(),
              "WEFT: Error: Dump path of 65537 characters is too long (at most 65535); class not dumped.\n");
}

TEST(DumpClass, FileNameRules) {
    const struct {
        const char* dumpPath;
        const char* name;
        int length;
        bool windows;
        const char* expected;
    } cases[] = {
        {nullptr, "java/lang/String", 16, false, "java.lang.String.class"},
        {"/d/", "java/lang/String", 16, true, "/d/java.lang.String.class"},
        {"/d/", "a\\b:c*?\"<>|\x01z", 13, true, "/d/a_b_c_______z.class"},
        {"/d/", "a\\b:c", 5, false, "/d/a\\b:c.class"},
        {"/d/", "ab\0cd", 5, false, "/d/ab.class"},
        {"/d/", "con/Foo", 7, true, "/d/_con.Foo.class"},  // device names open devices on Windows
        {"/d/", "Nul ", 4, true, "/d/_Nul .class"},
        {"/d/", "com1/x", 6, true, "/d/_com1.x.class"},
        {"/d/", "LPT9.A", 6, true, "/d/_LPT9.A.class"},
        {"/d/", "aux:x", 5, true, "/d/_aux_x.class"},
        {"/d/", "con/Foo", 7, false, "/d/con.Foo.class"},
        {"/d/", "console/x", 9, true, "/d/console.x.class"},
        {"/d/", "com/x", 5, true, "/d/com.x.class"},
        {"/d/", "comx/x", 6, true, "/d/comx.x.class"},
        {"/d/", "x", 0, false, "/d/.class"},
        {"/d/", "x", -3, false, "/d/.class"},
        {"/d/", nullptr, 4, false, "/d/.class"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        char* name = dumpFileName(c.dumpPath, c.name, c.length, c.windows);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.expected);
        free(name);
    }
}

}  // namespace
