// One connection to the recording agent over the AgentWinsock table, with
// every wait bounded: a non-blocking socket and a wait for writability stand
// behind the connect and each send, so a missing or hung agent holds a
// delivery only for the time it is given.
//
// A delivery thread shows the socket it has open in an atomic, changed under
// a lock together with the socket's creation and close, so that a program's
// stale closesocket of the same handle value can be refused (AgentLink's
// closeUnlessOwned).
#pragma once
#include <stdint.h>
#include <atomic>
#include "agent_winsock.h"

struct PlatformLock;

struct AgentAttempt {
    bool ok;
    const char* step;  // the failing call's message, when !ok
    int error;
};

extern const char AGENT_STEP_SOCKET[];   // "socket() returned INVALID_SOCKET"
extern const char AGENT_STEP_CONNECT[];  // "connect() returned SOCKET_ERROR"
extern const char AGENT_STEP_SEND[];     // "send() returned SOCKET_ERROR"

struct AgentConnection {
    const AgentWinsock* winsock;
    std::atomic<AgentSocket>* shown;  // null: a socket nobody else needs to see
    PlatformLock* sockets;            // with shown
    AgentSocket socket;               // AGENT_INVALID_SOCKET while closed
    bool bounded;                     // non-blocking, with bounded waits
    bool abortive;                    // SO_LINGER 0 set: an unfinished close resets
    uint64_t lastUsed;                // monotonic milliseconds of the last send
    // Set: a wait for the agent ends at once, as if timed out (the exit
    // wants the delivery threads out of their socket calls). May be null.
    const std::atomic<bool>* cancel;
};

void connectionInit(AgentConnection* c, const AgentWinsock* winsock,
                    std::atomic<AgentSocket>* shown, PlatformLock* sockets);

// socket and connect, the connect bounded by timeout. abortive: a close (or
// the end of the process) before connectionEndElement resets the connection.
// On failure the socket is closed again.
AgentAttempt connectionOpen(AgentConnection* c, const char* address, int32_t port,
                            uint32_t timeout, bool abortive);

// Sends the whole text unless a wait for room runs past timeout without
// progress or past deadline (monotonic milliseconds; 0: none). *sent is what
// went, whether or not it all did. once: return after the first send that
// took something.
AgentAttempt connectionSend(AgentConnection* c, const char* text, uint32_t length,
                            uint32_t timeout, uint64_t deadline, uint32_t* sent,
                            bool once = false);

// After one element's whole text on an abortive connection: a FIN of its own,
// then a graceful close. Once the FIN is out the element is whole at the
// agent, whatever happens to the process: *done takes value then.
void connectionEndElement(AgentConnection* c, std::atomic<int>* done, int value);

// Whether an open connection was closed or reset by the agent (it never
// writes, so anything to read means that). False when the table cannot tell.
bool connectionPeerGone(AgentConnection* c);

void connectionClose(AgentConnection* c);
