// weft's configuration, log and class dump in the Windows build, run under
// Wine: properties with CRLF line ends, the log file in text mode, dump file
// names under Windows rules, and concurrent first messages. Exit status: the
// number of failed checks.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "Config.h"
#include "DumpClass.h"
#include "Log.h"

static int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                          \
        }                                                                        \
    } while (0)

static std::string readAll(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == NULL) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
    fclose(file);
    return text;
}

static size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) count++;
    return count;
}

static DWORD WINAPI writeMessages(LPVOID arg) {
    int thread = (int)(INT_PTR)arg;
    for (int i = 0; i < 100; i++) logMessage("thread %d message %d %s", thread, i, "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz");
    return 0;
}

int main() {
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, temp);
    CHECK(length > 0 && length < MAX_PATH);
    std::string dir = std::string(temp) + "weftcore-" + std::to_string(GetCurrentProcessId()) + "\\";
    CHECK(CreateDirectoryA(dir.c_str(), NULL));
    CHECK(CreateDirectoryA((dir + "dump").c_str(), NULL));
    // Forward slashes: a backslash before "users" would read as a "\u" escape.
    std::string slashed = dir;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    std::string logPath = dir + "weft.log";
    std::string props = "# Windows line ends\r\n"
                        "com.orvane.halvard.weft.jvmpi.logging.logFile=" + slashed + "weft.log\r\n"
                        "com.orvane.halvard.weft.jvmpi.logging.loggingMessage=true\r\n"
                        "com.orvane.halvard.weft.jvmpi.dumpClasses=true\r\n"
                        "com.orvane.halvard.weft.jvmpi.dumpPath=" + dir + "dump\\\r\n"
                        "com.orvane.halvard.weft.jvmpi.include=com.example.\r\n";
    // The dumpPath line above keeps backslashes on purpose, with no "\u" in it
    // unless the temp folder has one: then the whole file is refused.
    bool escapeInPath = dir.find("\\u") != std::string::npos || dir.find("\\U") != std::string::npos;
    if (escapeInPath) {
        props = props.substr(0, props.find("com.orvane.halvard.weft.jvmpi.dumpPath=")) +
                "com.orvane.halvard.weft.jvmpi.dumpPath=" + slashed + "dump/\r\n" +
                "com.orvane.halvard.weft.jvmpi.include=com.example.\r\n";
    }
    std::string propsPath = dir + "weft.properties";
    FILE* out = fopen(propsPath.c_str(), "wb");
    CHECK(out != NULL);
    if (out == NULL) return failures;
    fwrite(props.data(), 1, props.size(), out);
    fclose(out);

    SetEnvironmentVariableA("QRVSWEFT_PROPS", NULL);
    CHECK(weftInitialize(&propsPath[0]) == TRUE);
    CHECK(config.loggingMessage == TRUE);
    CHECK(config.dumpClasses == TRUE);
    CHECK(config.filterCount == 16);
    CHECK(config.filterCount == 16 && strcmp(config.filters[15].filterString, "com/example/") == 0);
    CHECK(config.dumpPath != NULL && (escapeInPath ? slashed + "dump/" : dir + "dump\\") == config.dumpPath);

    // Class names with Windows-special characters stay inside the dump folder.
    static const PROBE_BYTE bytes[] = {0xCA, 0xFE, 0xBA, 0xBE};
    ClassData data = {4, const_cast<PROBE_BYTE*>(bytes)};
    const char name[] = "a\\b:c*?\"<>|/D";
    dumpClass(name, (int)strlen(name), &data);
    CHECK(readAll(dir + "dump\\a_b_c______.D.class") == std::string("\xCA\xFE\xBA\xBE", 4));
    dumpClass("java/lang/String", 16, &data);
    CHECK(readAll(dir + "dump\\java.lang.String.class").size() == 4);
    // A class whose first name part is a device name still lands in a file.
    dumpClass("nul/Foo", 7, &data);
    CHECK(readAll(dir + "dump\\_nul.Foo.class").size() == 4);
    // A message longer than the log's line buffer is written whole.
    std::string longText(3000, 'L');
    logMessage("long %s end", longText.c_str());

    HANDLE threads[4];
    for (int t = 0; t < 4; t++) threads[t] = CreateThread(NULL, 0, writeMessages, (LPVOID)(INT_PTR)t, 0, NULL);
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (int t = 0; t < 4; t++) CloseHandle(threads[t]);

    std::string log = readAll(logPath);
    CHECK(countOf(log, "--------------- ") == 1);
    CHECK(countOf(log, "\r\n") == countOf(log, "\n"));  // text mode: CRLF line ends
    CHECK(countOf(log, "WEFT: Warning: Dumping class to '") == 3);
    CHECK(countOf(log, "WEFT: Warning: long " + longText + " end\r\n") == 1);
    for (int t = 0; t < 4; t++) {
        std::string prefix = "WEFT: Warning: thread " + std::to_string(t) + " message ";
        CHECK(countOf(log, prefix) == 100);
    }
    CHECK(countOf(log, " zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\r\n") == 400);
    freeConfig();
    if (failures == 0) printf("weft core Windows checks passed\n");
    return failures;
}
