// The link's table, looked up by name in the already loaded real ws2_32.dll,
// so that its own traffic never passes through the proxy's exports.
#include "agent_link.h"

#include <windows.h>
#include <string.h>

template <typename Fn>
static bool lookUp(HMODULE module, const char* name, Fn* slot) {
    FARPROC address = GetProcAddress(module, name);
    *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
    return address != nullptr;
}

static uint32_t REC_WINAPI kernelGetLastError(void) { return (uint32_t)GetLastError(); }
static void REC_WINAPI kernelSetLastError(uint32_t error) { SetLastError((DWORD)error); }

bool agentWinsockFromLibrary(AgentWinsock* table, void* library) {
    memset(table, 0, sizeof *table);
    HMODULE module = static_cast<HMODULE>(library);
    if (module == nullptr) return false;
    bool ok = true;
    ok &= lookUp(module, "socket", &table->fnSocket);
    ok &= lookUp(module, "connect", &table->fnConnect);
    ok &= lookUp(module, "send", &table->fnSend);
    ok &= lookUp(module, "closesocket", &table->fnCloseSocket);
    ok &= lookUp(module, "inet_addr", &table->fnInetAddr);
    ok &= lookUp(module, "htons", &table->fnHtons);
    ok &= lookUp(module, "WSAGetLastError", &table->fnWSAGetLastError);
    ok &= lookUp(module, "WSASetLastError", &table->fnWSASetLastError);
    table->fnGetLastError = kernelGetLastError;
    table->fnSetLastError = kernelSetLastError;
    return ok;
}

// The system's own ws2_32.dll by full path: a bare name could resolve to the
// proxy itself, whose exports record.
bool agentWinsockNative(AgentWinsock* table) {
    memset(table, 0, sizeof *table);
    char path[MAX_PATH + 16];
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    memcpy(path + n, "\\ws2_32.dll", 12);
    HMODULE module = LoadLibraryA(path);
    return agentWinsockFromLibrary(table, module);
}
