// AgentWinsock: the table of real socket functions the agent link delivers
// through (never the proxy's own exports, so its traffic is never recorded).
// On Windows it is looked up in the real ws2_32.dll (agent_winsock_win.cpp),
// natively it wraps the BSD socket calls (agent_winsock_posix.cpp), and tests
// can script it.
#pragma once
#include <stdint.h>
#include "ipv4_sockaddr.h"
#include "winsock_abi.h"

// SOCKET on Windows (UINT_PTR); a file descriptor natively.
typedef uintptr_t AgentSocket;
static const AgentSocket AGENT_INVALID_SOCKET = ~(AgentSocket)0;
static const int AGENT_SOCKET_ERROR = -1;
static const int AGENT_WSAENOTSOCK = 10038;

// The 16-byte IPv4 socket address the link connects to.
using AgentSockaddrIn = Ipv4Sockaddr;

// Member names carry a prefix: htons and friends are macros on some platforms.
struct AgentWinsock {
    AgentSocket (REC_WSAAPI* fnSocket)(int af, int type, int protocol);
    int (REC_WSAAPI* fnConnect)(AgentSocket s, const AgentSockaddrIn* name, int namelen);
    int (REC_WSAAPI* fnSend)(AgentSocket s, const char* buf, int len, int flags);
    int (REC_WSAAPI* fnCloseSocket)(AgentSocket s);
    uint32_t (REC_WSAAPI* fnInetAddr)(const char* cp);
    uint16_t (REC_WSAAPI* fnHtons)(uint16_t hostshort);
    int (REC_WSAAPI* fnWSAGetLastError)(void);
    void (REC_WSAAPI* fnWSASetLastError)(int error);
    // The thread's last error (kernel32 GetLastError/SetLastError on Windows).
    uint32_t (REC_WINAPI* fnGetLastError)(void);
    void (REC_WINAPI* fnSetLastError)(uint32_t error);

    // Optional (a scripted table may leave them null): Winsock start-up and
    // clean-up, so that the link's deliveries outlive the program's last
    // WSACleanup; and what bounds a connect or a send in time. Without
    // fnSetNonBlocking, sockets stay blocking and nothing is bounded.
    int (REC_WSAAPI* fnWSAStartup)(uint16_t version, void* data);
    int (REC_WSAAPI* fnWSACleanup)(void);
    int (*fnSetNonBlocking)(AgentSocket s);
    // 1 when s can be written (or a connect ended, well or not), 0 when the
    // time ran out, AGENT_SOCKET_ERROR on failure.
    int (*fnWaitWritable)(AgentSocket s, uint32_t milliseconds);
    // The outcome of a non-blocking connect: 0 or its error (SO_ERROR).
    int (*fnConnectError)(AgentSocket s);
    // Optional: SO_LINGER with a zero time (abortive 1: a close or the end
    // of the process resets the connection) or off (0: a graceful close).
    int (*fnSetLinger)(AgentSocket s, int abortive);
    // Optional: ends the sending direction (a FIN after the text).
    int (*fnShutdownSend)(AgentSocket s);
    // Optional: 1 when s can be read at once. The agent never writes, so on a
    // streamed connection that means it closed or reset it.
    int (*fnReadable)(AgentSocket s);
    int errorWouldBlock;  // WSAEWOULDBLOCK
    int errorInProgress;  // what a non-blocking connect fails with at first
    int errorTimedOut;    // WSAETIMEDOUT, for a connect or send out of time
    // Name of an error value for messages ("WSAECONNREFUSED"); null: none.
    const char* (*fnErrorName)(int error);
};

// Fills the table from the already loaded real library (a module handle on
// Windows). Returns false and leaves the table unusable when a name is missing.
bool agentWinsockFromLibrary(AgentWinsock* table, void* library);
// Natively: the BSD socket functions; errno stands for both last-error values.
bool agentWinsockNative(AgentWinsock* table);
