// Interception of functions that other modules of the process import: the
// recorder replaces chosen exports of a system module (kernel32's completion
// functions for the proxy; ws2_32 itself for the injected recorder) in the
// import tables of every module loaded now and later, in delay-load tables,
// and in what GetProcAddress hands out.
//
// Windows only; the module and name matching it relies on is portable
// (intercept_match.h) and unit-tested natively.
#pragma once
#include <stdint.h>

struct InterceptHook {
    const char* module;   // exporting module, e.g. "kernel32.dll"
    const char* name;     // exported name, e.g. "GetQueuedCompletionStatusEx"
    void* replacement;    // ours; it calls *real
    void* real;           // filled by interceptInstall: the real export, or null when missing
};

// Installs the hooks (the table must live as long as the process). self: the
// recorder's own module, never patched. Safe to call under the loader lock:
// patches memory and looks modules up, starts no thread, loads nothing.
// Returns false with nothing patched when the layer cannot start.
bool interceptInstall(InterceptHook* hooks, unsigned count, void* self);

// What the program gets for GetProcAddress(module, name): the replacement
// when (module, name) is hooked, else null.
void* interceptLookup(void* module, const char* name);

// Puts every patched slot back; for detach.
void interceptRemove(void);
