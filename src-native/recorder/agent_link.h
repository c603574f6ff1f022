// AgentLink: delivers finished event elements to the recording agent, one new
// TCP connection per element, through a table of the real socket functions
// (never through the proxy's own exports, so its traffic is never recorded).
// The caller's two last-error values are saved before and restored after every
// delivery, whatever fails in between.
//
// The table is the only platform dependency: on Windows it is looked up in the
// real ws2_32.dll (agent_winsock_win.cpp), natively it wraps the BSD socket
// calls (agent_winsock_posix.cpp), and tests can script it.
#pragma once
#include <stdint.h>
#include <atomic>
#include "event_element.h"

#if defined(_WIN32)
#define REC_WSAAPI __stdcall
#define REC_WINAPI __stdcall
#else
#define REC_WSAAPI
#define REC_WINAPI
#endif

// SOCKET on Windows (UINT_PTR); a file descriptor natively.
typedef uintptr_t AgentSocket;
static const AgentSocket AGENT_INVALID_SOCKET = ~(AgentSocket)0;
static const int AGENT_SOCKET_ERROR = -1;

// Portable stand-in for the 16-byte IPv4 socket address the link connects to.
struct AgentSockaddrIn {
    uint16_t sin_family;  // host order, AF_INET = 2
    uint16_t sin_port;    // network order
    uint32_t sin_addr;    // network order
    char sin_zero[8];
};
static_assert(sizeof(AgentSockaddrIn) == 16, "sockaddr_in is 16 bytes");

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
};

// Fills the table from the already loaded real library (a module handle on
// Windows). Returns false and leaves the table unusable when a name is missing.
bool agentWinsockFromLibrary(AgentWinsock* table, void* library);
// Natively: the BSD socket functions; errno stands for both last-error values.
bool agentWinsockNative(AgentWinsock* table);

// Message prefixes; the deliverable names itself.
extern const char RECORDER_PREFIX_WRAPPER[];   // "...Recorder (Wrapper):\n\t"
extern const char RECORDER_PREFIX_LAUNCHER[];  // "...Recorder (Launcher):\n\t"

// Defaults when the environment variables are absent.
extern const char AGENT_ADDRESS_VARIABLE[];  // ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS
extern const char AGENT_PORT_VARIABLE[];     // ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER
extern const char AGENT_DEFAULT_ADDRESS[];   // "127.0.0.1"
static const int32_t AGENT_DEFAULT_PORT = 1092;

class AgentLink {
public:
    // address/portText: the variables' texts, or null when absent (then the
    // defaults). pending: an unfinished element sent ahead of the first
    // delivery (the process element), owned by the link from now on; may be null.
    AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
              EventElement* pending, const char* messagePrefix);
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Finishes and delivers the pending element (once, by whichever thread
    // takes it first), then element. The caller keeps ownership of element.
    // A failed (out of memory) element is dropped, never half-sent.
    void sendElement(EventElement& element);

    const char* address() const { return address_; }
    int32_t port() const { return port_; }

private:
    void deliver(const char* text, uint32_t length);
    void report(const char* what);

    AgentWinsock winsock_;
    char* address_;
    int32_t port_;
    std::atomic<EventElement*> pending_;
    const char* prefix_;
};
