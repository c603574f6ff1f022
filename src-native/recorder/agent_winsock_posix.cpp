// Native stand-in for the real Winsock table: the BSD socket calls. errno
// plays both last-error values.
#include "agent_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static AgentSocket nativeSocket(int af, int type, int protocol) {
    int fd = socket(af, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? AGENT_INVALID_SOCKET : (AgentSocket)fd;
}

static int nativeConnect(AgentSocket s, const AgentSockaddrIn* name, int namelen) {
    if (namelen < (int)sizeof(AgentSockaddrIn)) {
        errno = EINVAL;
        return AGENT_SOCKET_ERROR;
    }
    sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = name->sin_family;
    target.sin_port = name->sin_port;
    target.sin_addr.s_addr = name->sin_addr;
    return connect((int)s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0
               ? 0
               : AGENT_SOCKET_ERROR;
}

static int nativeSend(AgentSocket s, const char* buf, int len, int flags) {
    // No SIGPIPE: an agent that went away must not end the host process.
    ssize_t sent = send((int)s, buf, (size_t)len, flags | MSG_NOSIGNAL);
    return sent < 0 ? AGENT_SOCKET_ERROR : (int)sent;
}

static int nativeClose(AgentSocket s) { return close((int)s) == 0 ? 0 : AGENT_SOCKET_ERROR; }
static uint32_t nativeInetAddr(const char* cp) { return (uint32_t)inet_addr(cp); }
static uint16_t nativeHtons(uint16_t v) { return htons(v); }
static int nativeGetError() { return errno; }
static void nativeSetError(int e) { errno = e; }
static uint32_t nativeGetLastError() { return (uint32_t)errno; }
static void nativeSetLastError(uint32_t e) { errno = (int)e; }

bool agentWinsockNative(AgentWinsock* table) {
    table->fnSocket = nativeSocket;
    table->fnConnect = nativeConnect;
    table->fnSend = nativeSend;
    table->fnCloseSocket = nativeClose;
    table->fnInetAddr = nativeInetAddr;
    table->fnHtons = nativeHtons;
    table->fnWSAGetLastError = nativeGetError;
    table->fnWSASetLastError = nativeSetError;
    table->fnGetLastError = nativeGetLastError;
    table->fnSetLastError = nativeSetLastError;
    return true;
}

// There is no Winsock library natively; the BSD calls are the real ones.
bool agentWinsockFromLibrary(AgentWinsock* table, void* library) {
    (void)library;
    return agentWinsockNative(table);
}
