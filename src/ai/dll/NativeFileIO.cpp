/*
 * Native side of a Java logging class: it opens, writes to and closes one process-wide log file,
 * and sends entries to stderr while none is open. Opening turns the Java file name into ISO-8859-1
 * bytes through String.getBytes(String), then swaps the new stream in under the spin lock and
 * closes the old one. Writing turns each entry into bytes with String.getBytes(), caches that
 * method ID, and writes the entry with its newline in one fwrite under the lock. All stream access
 * goes through logFile and streamLock, and the Java calls finish before the lock is taken.
 */
#include "NativeFileIO.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "JavaExceptions.h"
#include "SpinWait.h"

namespace {

const char STRING_CLASS[] = "java/lang/String";
const char GET_BYTES[] = "getBytes";
const char GET_BYTES_CHARSET[] = "(Ljava/lang/String;)[B";
const char GET_BYTES_DEFAULT[] = "()[B";

// The native log file. Java threads write, open and close it concurrently, so
// every use of the stream happens under streamLock (never held across a Java call):
// a close can then never pull the stream from under a writer.
FILE* logFile = NULL;
// A spin lock: StreamGuard loops on test_and_set and yields between tries instead of blocking.
std::atomic_flag streamLock = ATOMIC_FLAG_INIT;
// Cached ID of String.getBytes() for writeLogEntry0. Two threads that both find it empty each look
// it up and store it; the later store replaces the earlier one.
std::atomic<jmethodID> globalGetBytesMethod{nullptr};

// Holds streamLock for its own lifetime, so every early return inside its scope still releases the
// lock.
struct StreamGuard {
    StreamGuard() {
        while (streamLock.test_and_set(std::memory_order_acquire)) yieldThread();
    }
    ~StreamGuard() { streamLock.clear(std::memory_order_release); }
    // Read only while the guard holds the lock, because logFile can change at any moment
    // otherwise.
    FILE* destination() const { return logFile != NULL ? logFile : stderr; }
};

// Each message gets a newline and is flushed at once, so nothing is lost if the process dies.
void vprintMessage(FILE* dest, const char* message, va_list args) {
    vfprintf(dest, message, args);
    fputc('\n', dest);
    fflush(dest);
}

// A report of writeLogEntry0 goes where the entry would have gone.
void reportToDestination(const char* message, ...) WEFT_PRINTF(1, 2);
void reportToDestination(const char* message, ...) {
    StreamGuard guard;
    va_list args;
    va_start(args, message);
    vprintMessage(guard.destination(), message, args);
    va_end(args);
}

// Copies a Java byte array into a NUL-terminated C string (malloc'ed).
char* copyBytes(JNIEnv* env, jbyteArray array) {
    jsize length = env->GetArrayLength(array);
    char* bytes = (char*)malloc((size_t)length + 1);
    if (bytes == NULL) return NULL;
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes));
    bytes[length] = '\0';
    return bytes;
}

}  // namespace

// Unlike reportToDestination, it takes no lock, so it is given an explicit stream.
void printMessage(FILE* dest, const char* message, ...) {
    va_list args;
    va_start(args, message);
    vprintMessage(dest, message, args);
    va_end(args);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_openLogFile0(
    JNIEnv* env, jobject, jstring logFileName, jboolean append) {
    if (logFileName == NULL) {
        printMessage(stderr, "Error opening native log file '%s' (fopen=%d)!", "null", EINVAL);
        return;
    }
    jclass stringClass = env->GetObjectClass(logFileName);
    // Looked up again on every open. Only the write path caches its method ID.
    jmethodID getBytes = stringClass != NULL ? env->GetMethodID(stringClass, GET_BYTES, GET_BYTES_CHARSET) : NULL;
    if (stringClass != NULL) env->DeleteLocalRef(stringClass);
    if (getBytes == NULL) {
        printMessage(stderr, "GetMethodID failed for %s.%s%s!", STRING_CLASS, GET_BYTES, GET_BYTES_CHARSET);
        handleJavaException(env);
        return;
    }
    jstring charset = env->NewStringUTF("ISO8859_1");
    if (charset == NULL) {
        printMessage(stderr, "NewStringUTF failed!");
        handleJavaException(env);
        return;
    }
    // An unsupported charset name makes the call throw, and the ExceptionCheck below catches it.
    jbyteArray nameBytes = (jbyteArray)env->CallObjectMethod(logFileName, getBytes, charset);
    env->DeleteLocalRef(charset);
    if (env->ExceptionCheck()) {
        printMessage(stderr, "CallObjectMethod failed for %s.%s%s!", STRING_CLASS, GET_BYTES, GET_BYTES_CHARSET);
        handleJavaException(env);
        return;
    }
    if (nameBytes == NULL) {
        printMessage(stderr, "CallObjectMethod returned null for %s.%s%s!", STRING_CLASS, GET_BYTES,
                     GET_BYTES_CHARSET);
        return;
    }
    char* name = copyBytes(env, nameBytes);
    env->DeleteLocalRef(nameBytes);
    if (name == NULL) {
        printMessage(stderr, "malloc failed!");
        return;
    }
    FILE* file = fopen(name, append ? "ab" : "wb");
    // errno is saved straight after fopen, before any other call can overwrite it.
    int error = errno;
    FILE* previous;
    {
        // The old stream is closed even when this open failed. For example, opening a.log and then
        // failing to open b.log closes a.log, and later entries go to stderr.
        StreamGuard guard;
        previous = logFile;
        logFile = file;
        // A file opened before is closed, not leaked.
        if (previous != NULL) fclose(previous);
    }
    if (file == NULL) printMessage(stderr, "Error opening native log file '%s' (fopen=%d)!", name, error);
    free(name);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_writeLogEntry0(
    JNIEnv* env, jobject, jstring logEntry) {
    if (logEntry == NULL) return;  // nothing to write; never hand null to the JVM
    // The acquire load pairs with the release store below, so a cached ID is seen in full.
    jmethodID getBytes = globalGetBytesMethod.load(std::memory_order_acquire);
    if (getBytes == NULL) {
        jclass stringClass = env->GetObjectClass(logEntry);
        if (stringClass != NULL) {
            getBytes = env->GetMethodID(stringClass, GET_BYTES, GET_BYTES_DEFAULT);
            env->DeleteLocalRef(stringClass);
        }
        if (getBytes == NULL) {
            reportToDestination("GetMethodID failed for %s.%s%s!", STRING_CLASS, GET_BYTES, GET_BYTES_DEFAULT);
            handleJavaException(env);
            return;
        }
        globalGetBytesMethod.store(getBytes, std::memory_order_release);
    }
    jbyteArray entryBytes = (jbyteArray)env->CallObjectMethod(logEntry, getBytes);
    if (env->ExceptionCheck()) {
        reportToDestination("CallObjectMethod failed for %s.%s%s!", STRING_CLASS, GET_BYTES, GET_BYTES_DEFAULT);
        handleJavaException(env);
        return;
    }
    if (entryBytes == NULL) {
        reportToDestination("CallObjectMethod returned null for %s.%s%s!", STRING_CLASS, GET_BYTES,
                            GET_BYTES_DEFAULT);
        return;
    }
    jsize length = env->GetArrayLength(entryBytes);
    // The entry and its line end in one buffer: one write, so lines stay whole.
    char* line = (char*)malloc((size_t)length + 1);
    if (line == NULL) {
        env->DeleteLocalRef(entryBytes);
        reportToDestination("malloc failed!");
        return;
    }
    env->GetByteArrayRegion(entryBytes, 0, length, reinterpret_cast<jbyte*>(line));
    env->DeleteLocalRef(entryBytes);
    // The extra byte holds the newline, so a 5-byte entry is written as 6 bytes.
    line[length] = '\n';
    {
        StreamGuard guard;
        FILE* dest = guard.destination();
        fwrite(line, 1, (size_t)length + 1, dest);
        fflush(dest);
    }
    free(line);
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_closeLogFile0(
    JNIEnv*, jobject) {
    // Closing under the lock keeps any writer from using the stream while it is being closed.
    StreamGuard guard;
    if (logFile != NULL) {
        fclose(logFile);
        logFile = NULL;
    }
}

extern "C" JNIEXPORT void JNICALL Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_test0(JNIEnv*,
                                                                                                  jobject) {}
