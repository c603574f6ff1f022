// Loaded by the probe after the hooks are in place: its imports must be
// patched when it loads.
#include <windows.h>

int interceptLibValue(void);

__declspec(dllexport) DWORD latePid(void) { return GetCurrentProcessId(); }
__declspec(dllexport) int lateLibValue(void) { return interceptLibValue(); }
