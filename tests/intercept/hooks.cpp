// Installs hooks from its DllMain, under the loader lock, as the recorder
// does: kernel32!GetCurrentProcessId and intercept_lib!interceptLibValue.
#include <windows.h>

#include "intercept.h"

namespace {

DWORD WINAPI fakePid();
int fakeLibValue();

InterceptHook hooks[] = {
    {"kernel32.dll", "GetCurrentProcessId", (void*)fakePid, nullptr},
    {"intercept_lib.dll", "interceptLibValue", (void*)fakeLibValue, nullptr},
};

DWORD WINAPI fakePid() { return ((DWORD(WINAPI*)())hooks[0].real)() ^ 0x40000000; }
int fakeLibValue() { return 100 + ((int (*)())hooks[1].real)(); }

}  // namespace

extern "C" {
__declspec(dllexport) int hooksInstalled;
// Through our own import: never patched.
__declspec(dllexport) DWORD hooksOwnPid(void) { return GetCurrentProcessId(); }
__declspec(dllexport) void* hooksLookup(HMODULE module, const char* name) {
    return interceptLookup(module, name);
}
__declspec(dllexport) void hooksRemove(void) { interceptRemove(); }
}

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        hooksInstalled = interceptInstall(hooks, sizeof hooks / sizeof hooks[0], self) ? 1 : 0;
    return TRUE;
}
