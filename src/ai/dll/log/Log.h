// Diagnostic log of weft: errors, warnings, plain text and an entry/exit trace.
//
// Each kind has its own flag in LogFlags, which the configuration sets as it
// reads the properties file (the log knows nothing of the configuration);
// until then every message is written. Errors and warnings go to
// standard error, text to standard output, unless the configuration names a log
// file, which is opened (for appending) by the first message that needs it. The
// trace always goes to standard output.
//
// Every message is formatted first and written with a single stream write, so
// lines of concurrent threads never interleave; the log file is opened once
// even when several threads raise their first message together.
#pragma once
#include <stdio.h>

#if defined(__MINGW_PRINTF_FORMAT)
#define WEFT_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define WEFT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define WEFT_PRINTF(fmt, args)
#endif

// What the log writes.
struct LogFlags {
    bool configured;       // false: every message is written, whatever the flags below
    bool errors;           // logError, logErrorOnce, logFailure
    bool warnings;         // logMessage, and the JVM's description of a Java exception
    bool text;             // logText
    bool trace;            // logEntry, logExit
    const char* fileName;  // log file for all but the trace (copied); NULL: standard error and output
};

// Called by the configuration on its own thread before any class event (and
// at shutdown); the log file, once open, stays open whatever name comes later.
void logSetFlags(const LogFlags& flags);

// Whether warnings are written: then a Java exception is described as well.
bool logShowsWarnings();

void logError(const char* message, ...) WEFT_PRINTF(1, 2);
// logError for failures that would otherwise repeat with every class (a hook
// that cannot be built is tried again at each): a text already written is not
// written again.
void logErrorOnce(const char* message, ...) WEFT_PRINTF(1, 2);
// logError for a failure that may repeat with every class (a hook that throws,
// returns bytes that are no class file): the first of each `kind` is written,
// the later ones only counted, whatever their text. logFailureTotals writes
// one line per kind that happened more than once; weft calls it at shutdown
// or at process exit, whichever comes first.
void logFailure(const char* kind, const char* message, ...) WEFT_PRINTF(2, 3);
void logFailureTotals();
void logMessage(const char* message, ...) WEFT_PRINTF(1, 2);
void logText(const char* message, ...) WEFT_PRINTF(1, 2);
void logEntry(const char* functionName);
void logExit(const char* functionName);
