// The link's table, looked up by name in the already loaded real ws2_32.dll,
// so that its own traffic never passes through the proxy's exports.
#include "agent_winsock.h"

#include <winsock2.h>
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

// The real library's functions behind the bounded connect and send. One real
// library per process, so plain statics.
static int(WSAAPI* realIoctlSocket)(SOCKET, long, u_long*);
static int(WSAAPI* realSelect)(int, fd_set*, fd_set*, const fd_set*, const timeval*);
static int(WSAAPI* realGetSockOpt)(SOCKET, int, int, char*, int*);
static int(WSAAPI* realWSAGetLastError)(void);
static int(WSAAPI* realSetSockOpt)(SOCKET, int, int, const char*, int);
static int(WSAAPI* realShutdown)(SOCKET, int);

static int shutdownSend(AgentSocket s) { return realShutdown((SOCKET)s, SD_SEND); }

static int setNonBlocking(AgentSocket s) {
    u_long on = 1;
    return realIoctlSocket((SOCKET)s, (long)FIONBIO, &on);
}

// A connect that failed shows in the exception set, one that succeeded (or
// room to send) in the write set. The sets are filled by hand: FD_ISSET would
// import __WSAFDIsSet, and the proxy imports nothing from any ws2_32.
static int waitWritable(AgentSocket s, uint32_t milliseconds) {
    fd_set writable, failed;
    writable.fd_count = 1;
    writable.fd_array[0] = (SOCKET)s;
    failed.fd_count = 1;
    failed.fd_array[0] = (SOCKET)s;
    timeval limit;
    limit.tv_sec = (long)(milliseconds / 1000);
    limit.tv_usec = (long)(milliseconds % 1000) * 1000;
    int n = realSelect(0, nullptr, &writable, &failed, &limit);
    if (n == SOCKET_ERROR) return AGENT_SOCKET_ERROR;
    return n > 0 ? 1 : 0;
}

// Readable at once: on a streamed connection, the agent closed or reset it.
static int readable(AgentSocket s) {
    fd_set readSet;
    readSet.fd_count = 1;
    readSet.fd_array[0] = (SOCKET)s;
    timeval none = {0, 0};
    return realSelect(0, &readSet, nullptr, nullptr, &none) > 0 ? 1 : 0;
}

static int connectError(AgentSocket s) {
    int error = 0, size = (int)sizeof error;
    if (realGetSockOpt((SOCKET)s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return realWSAGetLastError();
    return error;
}

static int setLinger(AgentSocket s, int abortive) {
    linger value;
    value.l_onoff = abortive ? 1 : 0;
    value.l_linger = 0;
    return realSetSockOpt((SOCKET)s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                          (int)sizeof value);
}

static const char* errorName(int error) {
    static const struct {
        int code;
        const char* name;
    } names[] = {
        {WSAEINTR, "WSAEINTR"},
        {WSAEBADF, "WSAEBADF"},
        {WSAEACCES, "WSAEACCES"},
        {WSAEFAULT, "WSAEFAULT"},
        {WSAEINVAL, "WSAEINVAL"},
        {WSAEMFILE, "WSAEMFILE"},
        {WSAEWOULDBLOCK, "WSAEWOULDBLOCK"},
        {WSAEINPROGRESS, "WSAEINPROGRESS"},
        {WSAEALREADY, "WSAEALREADY"},
        {WSAENOTSOCK, "WSAENOTSOCK"},
        {WSAEDESTADDRREQ, "WSAEDESTADDRREQ"},
        {WSAEMSGSIZE, "WSAEMSGSIZE"},
        {WSAEPROTOTYPE, "WSAEPROTOTYPE"},
        {WSAENOPROTOOPT, "WSAENOPROTOOPT"},
        {WSAEPROTONOSUPPORT, "WSAEPROTONOSUPPORT"},
        {WSAESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
        {WSAEOPNOTSUPP, "WSAEOPNOTSUPP"},
        {WSAEPFNOSUPPORT, "WSAEPFNOSUPPORT"},
        {WSAEAFNOSUPPORT, "WSAEAFNOSUPPORT"},
        {WSAEADDRINUSE, "WSAEADDRINUSE"},
        {WSAEADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
        {WSAENETDOWN, "WSAENETDOWN"},
        {WSAENETUNREACH, "WSAENETUNREACH"},
        {WSAENETRESET, "WSAENETRESET"},
        {WSAECONNABORTED, "WSAECONNABORTED"},
        {WSAECONNRESET, "WSAECONNRESET"},
        {WSAENOBUFS, "WSAENOBUFS"},
        {WSAEISCONN, "WSAEISCONN"},
        {WSAENOTCONN, "WSAENOTCONN"},
        {WSAESHUTDOWN, "WSAESHUTDOWN"},
        {WSAETIMEDOUT, "WSAETIMEDOUT"},
        {WSAECONNREFUSED, "WSAECONNREFUSED"},
        {WSAEHOSTDOWN, "WSAEHOSTDOWN"},
        {WSAEHOSTUNREACH, "WSAEHOSTUNREACH"},
        {WSAEPROCLIM, "WSAEPROCLIM"},
        {WSASYSNOTREADY, "WSASYSNOTREADY"},
        {WSAVERNOTSUPPORTED, "WSAVERNOTSUPPORTED"},
        {WSANOTINITIALISED, "WSANOTINITIALISED"},
    };
    for (const auto& entry : names)
        if (entry.code == error) return entry.name;
    return nullptr;
}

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
    // Start-up and the bounded connect are extras: without them the link
    // still delivers, unbounded.
    lookUp(module, "WSAStartup", &table->fnWSAStartup);
    lookUp(module, "WSACleanup", &table->fnWSACleanup);
    bool bounded = lookUp(module, "ioctlsocket", &realIoctlSocket);
    bounded &= lookUp(module, "select", &realSelect);
    bounded &= lookUp(module, "getsockopt", &realGetSockOpt);
    bounded &= lookUp(module, "WSAGetLastError", &realWSAGetLastError);
    if (lookUp(module, "setsockopt", &realSetSockOpt)) table->fnSetLinger = setLinger;
    if (lookUp(module, "shutdown", &realShutdown)) table->fnShutdownSend = shutdownSend;
    if (bounded) {
        table->fnSetNonBlocking = setNonBlocking;
        table->fnWaitWritable = waitWritable;
        table->fnConnectError = connectError;
        table->fnReadable = readable;
    }
    table->errorWouldBlock = WSAEWOULDBLOCK;
    table->errorInProgress = WSAEWOULDBLOCK;
    table->errorTimedOut = WSAETIMEDOUT;
    table->fnErrorName = errorName;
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
