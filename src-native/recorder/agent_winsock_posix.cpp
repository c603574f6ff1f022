// Native stand-in for the real Winsock table: the BSD socket calls. errno
// plays both last-error values.
#include "agent_winsock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static AgentSocket nativeSocket(int af, int type, int protocol) {
    // SOCK_CLOEXEC keeps the socket from being inherited across an exec by the host process.
    int fd = socket(af, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? AGENT_INVALID_SOCKET : (AgentSocket)fd;
}

static int nativeConnect(AgentSocket s, const AgentSockaddrIn* name, int namelen) {
    // A name shorter than the 16-byte address fails as connect would, with EINVAL in errno.
    if (namelen < (int)sizeof(AgentSockaddrIn)) {
        errno = EINVAL;
        return AGENT_SOCKET_ERROR;
    }
    sockaddr_in target;
    memset(&target, 0, sizeof target);
    // The fields are copied one by one into the system's sockaddr_in, whose layout may differ from
    // AgentSockaddrIn's.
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
    // On failure errno is left for fnWSAGetLastError to read.
    return sent < 0 ? AGENT_SOCKET_ERROR : (int)sent;
}

static int nativeClose(AgentSocket s) { return close((int)s) == 0 ? 0 : AGENT_SOCKET_ERROR; }
static uint32_t nativeInetAddr(const char* cp) { return (uint32_t)inet_addr(cp); }
static uint16_t nativeHtons(uint16_t v) { return htons(v); }
// Both pairs of last-error functions read and write errno.
static int nativeGetError() { return errno; }
static void nativeSetError(int e) { errno = e; }
static uint32_t nativeGetLastError() { return (uint32_t)errno; }
static void nativeSetLastError(uint32_t e) { errno = (int)e; }

static int nativeSetNonBlocking(AgentSocket s) {
    int flags = fcntl((int)s, F_GETFL);
    // The current flags are read first, so that only O_NONBLOCK is added.
    return flags >= 0 && fcntl((int)s, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : AGENT_SOCKET_ERROR;
}

static int nativeWaitWritable(AgentSocket s, uint32_t milliseconds) {
    pollfd p = {(int)s, POLLOUT, 0};
    int n;
    do {
        // poll takes its milliseconds as an int, so longer waits are clamped to INT_MAX. A signal
        // restarts the wait with the full time.
        n = poll(&p, 1, (int)(milliseconds > 0x7fffffff ? 0x7fffffff : milliseconds));
    } while (n < 0 && errno == EINTR);
    // poll reports errors and hang-ups even when only POLLOUT is asked, so a connect that failed
    // also gives 1.
    return n < 0 ? AGENT_SOCKET_ERROR : n > 0 ? 1 : 0;
}

static int nativeConnectError(AgentSocket s) {
    int error = 0;
    socklen_t size = sizeof error;
    // When getsockopt itself fails, its errno stands in as the connect error.
    if (getsockopt((int)s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

static int nativeSetLinger(AgentSocket s, int abortive) {
    // On with a zero time makes a close reset the connection; off restores a graceful close.
    linger value = {abortive ? 1 : 0, 0};
    return setsockopt((int)s, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ? 0 : AGENT_SOCKET_ERROR;
}

static int nativeShutdownSend(AgentSocket s) { return shutdown((int)s, SHUT_WR) == 0 ? 0 : AGENT_SOCKET_ERROR; }

static int nativeReadable(AgentSocket s) {
    pollfd p = {(int)s, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A poll error counts as not readable.
    return n > 0 ? 1 : 0;
}

// Gives the name of the errno constant, or null for an unknown value, as fnErrorName expects.
static const char* nativeErrorName(int error) { return strerrorname_np(error); }

bool agentWinsockNative(AgentWinsock* table) {
    // Zeroing leaves fnWSAStartup and fnWSACleanup null, so those optional steps are absent
    // natively.
    memset(table, 0, sizeof *table);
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
    table->fnSetNonBlocking = nativeSetNonBlocking;
    table->fnWaitWritable = nativeWaitWritable;
    table->fnConnectError = nativeConnectError;
    table->fnSetLinger = nativeSetLinger;
    table->fnShutdownSend = nativeShutdownSend;
    table->fnReadable = nativeReadable;
    table->errorWouldBlock = EWOULDBLOCK;
    // Unlike the Windows table, a non-blocking connect here starts with EINPROGRESS, a value apart
    // from EWOULDBLOCK.
    table->errorInProgress = EINPROGRESS;
    table->errorTimedOut = ETIMEDOUT;
    table->fnErrorName = nativeErrorName;
    return true;
}

// There is no Winsock library natively; the BSD calls are the real ones.
bool agentWinsockFromLibrary(AgentWinsock* table, void* library) {
    (void)library;
    return agentWinsockNative(table);
}
