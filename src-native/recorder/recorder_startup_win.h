// The start-up and teardown both recording DLLs share: the proxy ws2_32.dll
// and the injected socket-recorder.dll differ only in how they are loaded and
// where the recorded calls find their real functions (the proxy's slot table,
// the system library's exports). Everything else is here, once:
//
//  attach:  startupLoadRealWinsock, then the DLL's own binding, then
//           startupAttach (bind, process element, agent link, hooks);
//  detach:  startupDetach (deliver, unhook, drop the link), then the DLL's
//           own reset, then startupReleaseRealWinsock.
//
// This module owns the real library's handle and the agent link; the
// recorded calls only borrow the link (recordedSetAgentLink).
//
// All of it runs under the loader lock: loader calls, heap allocation and
// memory patching only. No thread is started, nothing is sent at attach.
#pragma once
#include <windows.h>

#include "recorded_win.h"

// Loads the system's ws2_32.dll by full path, whatever the system
// directory's length. Null when it cannot, said once on standard error; what
// then becomes of the process is the caller's policy.
HMODULE startupLoadRealWinsock(void);
// The library startupLoadRealWinsock loaded, or null.
HMODULE startupRealWinsock(void);

struct StartupKind {
    // Where the recorded calls find their real functions.
    RecordedLookup lookup;
    // Whether ws2_32's own rows are hooked in the program's imports (the
    // injected recorder) or left alone (the proxy is ws2_32: it exports them).
    bool hookWinsock;
    // Said when the interception layer cannot start; null for nothing.
    const char* interceptFailure;
};

// After startupLoadRealWinsock: binds the recorded calls through kind.lookup,
// builds the process element and the agent link from the environment, hands
// the link to the recorded calls and hooks the wrappers into the program's
// modules. When a function the recording consults is missing, or the link
// cannot be made, nothing is hooked and nothing recorded; the program runs.
void startupAttach(HINSTANCE self, const StartupKind& kind);

// At detach (processExit: the loader's reserved argument is not null). What
// is still queued goes out on this thread, the hooks come out, and the
// recorded calls let the link go. At process exit the link and the recorded
// calls' state are left as they are (threads died holding what they held);
// an unload before that can only come before the link's threads started
// (they pin the module), so then both are destroyed.
void startupDetach(bool processExit);
// Lets the real library go; after startupDetach and the DLL's own reset.
void startupReleaseRealWinsock(void);
