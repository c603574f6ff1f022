#include "Log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "SpinWait.h"

namespace {

// The log file, once open, is never closed: late messages of any thread may
// still be on their way to it.
std::atomic<FILE*> logFile{nullptr};
std::atomic<bool> logFileFailed{false};
// 0: not tried, 1: one thread is opening it, 2: settled (open or failed).
std::atomic<int> logFileState{0};
std::atomic<int> traceIndent{0};

// Everything is written until the configuration says otherwise.
LogFlags flags = {false, true, true, true, true, NULL};

bool gateOpen(bool flag) { return !flags.configured || flag; }

// Formats prefix + text + "\n" and writes it with one call, so the stream's own
// lock keeps concurrent lines whole.
void writeLine(FILE* stream, const char* prefix, const char* message, va_list args) {
    char small[512];
    size_t prefixLength = strlen(prefix);
    va_list measure;
    va_copy(measure, args);
    int textLength = vsnprintf(NULL, 0, message, measure);
    va_end(measure);
    if (textLength < 0) textLength = 0;
    size_t total = prefixLength + (size_t)textLength + 1;
    char* line = total + 1 <= sizeof(small) ? small : (char*)malloc(total + 1);
    if (line == NULL) {
        // No memory for the whole line: write what fits.
        line = small;
        total = sizeof(small) - 1;
        textLength = (int)(total - prefixLength - 1);
    }
    memcpy(line, prefix, prefixLength);
    vsnprintf(line + prefixLength, (size_t)textLength + 1, message, args);
    line[prefixLength + (size_t)textLength] = '\n';
    fwrite(line, 1, total, stream);
    fflush(stream);
    if (line != small) free(line);
}

void writeLinef(FILE* stream, const char* prefix, const char* message, ...) WEFT_PRINTF(3, 4);
void writeLinef(FILE* stream, const char* prefix, const char* message, ...) {
    va_list args;
    va_start(args, message);
    writeLine(stream, prefix, message, args);
    va_end(args);
}

FILE* getLogFile(FILE* defaultStream) {
    FILE* file = logFile.load(std::memory_order_acquire);
    if (file != NULL) return file;
    if (logFileFailed.load(std::memory_order_acquire) || flags.fileName == NULL)
        return defaultStream;
    int expected = 0;
    if (logFileState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        const char* name = flags.fileName;
        file = fopen(name, "a");
        if (file != NULL) {
            time_t now = time(NULL);
            const char* when = ctime(&now);
            fprintf(file, "--------------- %s", when != NULL ? when : "?\n");
            fflush(file);
            logFile.store(file, std::memory_order_release);
            logFileState.store(2, std::memory_order_release);
            return file;
        }
        int error = errno;
        logFileFailed.store(true, std::memory_order_release);
        logFileState.store(2, std::memory_order_release);
        if (gateOpen(flags.errors))
            writeLinef(stderr, "WEFT: Error: ", "Error opening log file '%s' for writing (fopen=%d)!",
                       name, error);
        return defaultStream;
    }
    // Another thread is opening the file; its first line comes first.
    while (logFileState.load(std::memory_order_acquire) == 1) yieldThread();
    file = logFile.load(std::memory_order_acquire);
    return file != NULL ? file : defaultStream;
}

void writeTrace(int depth, const char* arrow, const char* functionName) {
    if (functionName == NULL) functionName = "(null)";
    size_t indent = depth > 0 ? (size_t)depth * 2 : 0;
    size_t nameLength = strlen(functionName);
    size_t total = indent + strlen(arrow) + nameLength + 1;
    char* line = (char*)malloc(total);
    if (line == NULL) return;
    memset(line, ' ', indent);
    memcpy(line + indent, arrow, strlen(arrow));
    memcpy(line + indent + strlen(arrow), functionName, nameLength);
    line[total - 1] = '\n';
    fwrite(line, 1, total, stdout);
    fflush(stdout);
    free(line);
}

}  // namespace

void logSetFlags(const LogFlags& newFlags) {
    const char* oldName = flags.fileName;
    const char* name = oldName;
    if (newFlags.fileName == NULL) {
        name = NULL;
    } else if (oldName == NULL || strcmp(oldName, newFlags.fileName) != 0) {
        name = strdup(newFlags.fileName);  // NULL when out of memory: the standard streams then
    }
    flags = newFlags;
    flags.fileName = name;
    if (oldName != name) free(const_cast<char*>(oldName));
}

bool logShowsWarnings() { return gateOpen(flags.warnings); }

void logError(const char* message, ...) {
    if (!gateOpen(flags.errors)) return;
    va_list args;
    va_start(args, message);
    writeLine(getLogFile(stderr), "WEFT: Error: ", message, args);
    va_end(args);
}

void logErrorOnce(const char* message, ...) {
    if (!gateOpen(flags.errors)) return;
    va_list args;
    va_start(args, message);
    char text[1024];
    vsnprintf(text, sizeof text, message, args);
    va_end(args);
    // Hashes of the texts already written (FNV-1a); past the bound every text
    // is written again. Only failures come here, so a linear search will do.
    // (A spin lock: the Windows builds' runtime has no std::mutex.)
    static std::atomic_flag lock = ATOMIC_FLAG_INIT;
    static uint64_t written[1024];
    static size_t writtenCount = 0;
    uint64_t hash = 14695981039346656037ull;
    for (const char* p = text; *p != '\0'; p++) hash = (hash ^ (unsigned char)*p) * 1099511628211ull;
    while (lock.test_and_set(std::memory_order_acquire)) yieldThread();
    bool seen = false;
    for (size_t i = 0; i < writtenCount && !seen; i++) seen = written[i] == hash;
    if (!seen && writtenCount < sizeof written / sizeof written[0]) written[writtenCount++] = hash;
    lock.clear(std::memory_order_release);
    if (!seen) logError("%s", text);
}

namespace {

// Kinds of repeated failures and how often each happened. Kinds are few (a
// handful of texts, one per exception class at most); past the bound every
// failure is written.
struct FailureKind {
    char kind[160];
    std::atomic<unsigned long> count;
};
FailureKind failureKinds[64];
std::atomic<size_t> failureKindCount{0};
std::atomic_flag failureLock = ATOMIC_FLAG_INIT;
std::atomic<bool> totalsWritten{false};

// The kind's count after this failure; 1 for the first (or when the table is full).
unsigned long countFailure(const char* kind) {
    while (failureLock.test_and_set(std::memory_order_acquire)) yieldThread();
    size_t n = failureKindCount.load(std::memory_order_relaxed);
    unsigned long count = 1;
    size_t i = 0;
    while (i < n && strcmp(failureKinds[i].kind, kind) != 0) i++;
    if (i < n) {
        count = ++failureKinds[i].count;
    } else if (n < sizeof failureKinds / sizeof failureKinds[0]) {
        snprintf(failureKinds[n].kind, sizeof failureKinds[n].kind, "%s", kind);
        failureKinds[n].count.store(1);
        failureKindCount.store(n + 1, std::memory_order_release);
    }
    failureLock.clear(std::memory_order_release);
    return count;
}

}  // namespace

void logFailure(const char* kind, const char* message, ...) {
    if (kind == NULL) kind = "";
    if (countFailure(kind) != 1) return;
    if (!gateOpen(flags.errors)) return;
    va_list args;
    va_start(args, message);
    writeLine(getLogFile(stderr), "WEFT: Error: ", message, args);
    va_end(args);
}

void logFailureTotals() {
    if (totalsWritten.exchange(true)) return;
    size_t n = failureKindCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        unsigned long count = failureKinds[i].count.load();
        if (count > 1) logError("%s: %lu times in all.", failureKinds[i].kind, count);
    }
}

void logMessage(const char* message, ...) {
    if (!gateOpen(flags.warnings)) return;
    va_list args;
    va_start(args, message);
    writeLine(getLogFile(stderr), "WEFT: Warning: ", message, args);
    va_end(args);
}

void logText(const char* message, ...) {
    if (!gateOpen(flags.text)) return;
    va_list args;
    va_start(args, message);
    writeLine(getLogFile(stdout), "WEFT: ", message, args);
    va_end(args);
}

void logEntry(const char* functionName) {
    if (!gateOpen(flags.trace)) return;
    writeTrace(traceIndent.fetch_add(1), "-->  ", functionName);
}

void logExit(const char* functionName) {
    if (!gateOpen(flags.trace)) return;
    writeTrace(traceIndent.fetch_sub(1) - 1, "<--  ", functionName);
}
