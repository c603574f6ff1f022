/*
 * Opens, feeds and closes one TCP connection to the agent through an AgentWinsock table.
 * connectionOpen makes the socket non-blocking when the table allows it. Then the connect and each
 * send end in a sliced wait for writability, bounded by a timeout, a deadline and the cancel flag.
 * When a shown atomic is given, creation and close publish the socket under the sockets lock. On
 * an abortive connection, connectionEndElement must follow a whole element before the connection
 * is closed.
 */
#include "agent_transport.h"

#include <string.h>

#include "delivery_platform.h"

const char AGENT_STEP_SOCKET[] = "socket() returned INVALID_SOCKET";
const char AGENT_STEP_CONNECT[] = "connect() returned SOCKET_ERROR";
const char AGENT_STEP_SEND[] = "send() returned SOCKET_ERROR";

static const int AGENT_AF_INET = 2;
static const int AGENT_SOCK_STREAM = 1;
static const int AGENT_IPPROTO_TCP = 6;

void connectionInit(AgentConnection* c, const AgentWinsock* winsock,
                    std::atomic<AgentSocket>* shown, PlatformLock* sockets) {
    c->winsock = winsock;
    c->shown = shown;
    // The lock only guards the shown value, so without one it is never taken.
    c->sockets = shown != nullptr ? sockets : nullptr;
    c->socket = AGENT_INVALID_SOCKET;
    c->bounded = false;
    c->abortive = false;
    c->lastUsed = 0;
    c->cancel = nullptr;
}

// A wait for writability in slices, so that a cancel ends it soon.
static int waitWritable(AgentConnection* c, AgentSocket s, uint32_t timeout) {
    const uint32_t slice = 50;
    for (;;) {
        if (c->cancel != nullptr && c->cancel->load()) return 0;
        // Without a cancel flag the whole timeout is one wait. With one, a timeout of 120 waits
        // 50, 50, then 20, checking the flag before each slice.
        uint32_t wait = c->cancel != nullptr && timeout > slice ? slice : timeout;
        int ready = c->winsock->fnWaitWritable(s, wait);
        if (ready != 0 || wait == timeout) return ready;
        timeout -= wait;
    }
}

AgentAttempt connectionOpen(AgentConnection* c, const char* address, int32_t port,
                            uint32_t timeout, bool abortive) {
    const AgentWinsock& w = *c->winsock;
    if (c->sockets != nullptr) platformLockEnter(c->sockets);
    AgentSocket s = w.fnSocket(AGENT_AF_INET, AGENT_SOCK_STREAM, AGENT_IPPROTO_TCP);
    // The socket is stored while still under the lock, so the program cannot close this handle
    // value between its creation and its publication.
    if (s != AGENT_INVALID_SOCKET && c->shown != nullptr) c->shown->store(s);
    if (c->sockets != nullptr) platformLockLeave(c->sockets);
    if (s == AGENT_INVALID_SOCKET) return {false, AGENT_STEP_SOCKET, w.fnWSAGetLastError()};
    c->socket = s;
    // abortive is set only when SO_LINGER really was set, which also makes fnSetLinger non-null
    // wherever abortive is later tested.
    c->abortive = abortive && w.fnSetLinger != nullptr && w.fnSetLinger(s, 1) == 0;
    // bounded needs all three optional functions and a socket that did turn non-blocking;
    // otherwise connect and send block.
    c->bounded = w.fnSetNonBlocking != nullptr && w.fnWaitWritable != nullptr &&
                 w.fnConnectError != nullptr && w.fnSetNonBlocking(s) == 0;
    AgentSockaddrIn target;
    memset(&target, 0, sizeof target);
    target.sin_family = (uint16_t)AGENT_AF_INET;
    target.sin_port = w.fnHtons((uint16_t)(port & 0xFFFF));
    target.sin_addr = w.fnInetAddr(address);
    if (w.fnConnect(s, &target, (int)sizeof target) == AGENT_SOCKET_ERROR) {
        int error = w.fnWSAGetLastError();
        // A non-blocking connect fails at first with in-progress (would-block on Windows). The
        // outcome then comes from the wait and SO_ERROR, where 0 means connected.
        if (c->bounded && (error == w.errorInProgress || error == w.errorWouldBlock)) {
            int ready = waitWritable(c, s, timeout);
            if (ready == 0)
                error = w.errorTimedOut;
            else if (ready < 0)
                error = w.fnWSAGetLastError();
            else
                error = w.fnConnectError(s);
        }
        if (error != 0) {
            connectionClose(c);
            return {false, AGENT_STEP_CONNECT, error};
        }
    }
    c->lastUsed = platformMonotonicMillis();
    return {true, nullptr, 0};
}

AgentAttempt connectionSend(AgentConnection* c, const char* text, uint32_t length,
                            uint32_t timeout, uint64_t deadline, uint32_t* sent, bool once) {
    const AgentWinsock& w = *c->winsock;
    *sent = 0;
    while (*sent < length) {
        int n = w.fnSend(c->socket, text + *sent, (int)(length - *sent), 0);
        if (n > 0) {
            *sent += (uint32_t)n;
            // With once, *sent may be less than length on a successful return.
            if (once) break;
            continue;
        }
        // A send that took nothing counts as out of time.
        int error = n == 0 ? w.errorTimedOut : w.fnWSAGetLastError();
        if (n != 0 && c->bounded && error == w.errorWouldBlock) {
            uint32_t wait = timeout;
            if (deadline != 0) {
                uint64_t now = platformMonotonicMillis();
                // A deadline that has already passed leaves no wait, so the next line reports a
                // time-out without waiting.
                uint64_t left = deadline > now ? deadline - now : 0;
                if (left < wait) wait = (uint32_t)left;
            }
            int ready = wait > 0 ? waitWritable(c, c->socket, wait) : 0;
            if (ready == 1) continue;
            error = ready == 0 ? w.errorTimedOut : w.fnWSAGetLastError();
        }
        return {false, AGENT_STEP_SEND, error};
    }
    c->lastUsed = platformMonotonicMillis();
    return {true, nullptr, 0};
}

void connectionEndElement(AgentConnection* c, std::atomic<int>* done, int value) {
    // The FIN goes before anything else: a reset that the end of the process
    // may still send after it leaves the element whole, while a reset before
    // it makes the agent discard the element.
    if (c->abortive && c->winsock->fnShutdownSend != nullptr) c->winsock->fnShutdownSend(c->socket);
    done->store(value);
    // Turning linger off makes the later close graceful.
    if (c->abortive) c->winsock->fnSetLinger(c->socket, 0);
    c->abortive = false;
}

bool connectionPeerGone(AgentConnection* c) {
    return c->socket != AGENT_INVALID_SOCKET && c->winsock->fnReadable != nullptr &&
           c->winsock->fnReadable(c->socket) == 1;
}

void connectionClose(AgentConnection* c) {
    if (c->socket == AGENT_INVALID_SOCKET) return;
    // Forgotten and closed under the lock: after the close the value may at
    // once be a new socket of the program's, which must never be refused, and
    // a stale close of the program's must not fall in between.
    if (c->sockets != nullptr) platformLockEnter(c->sockets);
    if (c->shown != nullptr) c->shown->store(AGENT_INVALID_SOCKET);
    c->winsock->fnCloseSocket(c->socket);
    if (c->sockets != nullptr) platformLockLeave(c->sockets);
    c->socket = AGENT_INVALID_SOCKET;
    c->abortive = false;
}
