// Diagnostic log of weft: errors, warnings, plain text and an entry/exit trace.
//
// Each kind has its own flag in `config`; until the properties file has been
// read (`configRead` false: until weftInitialize returns) every message is
// written. Errors and warnings go to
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
