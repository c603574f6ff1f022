// The recording agent's thin socket layer: BSD sockets natively, Winsock on
// Windows. Everything else of the agent is portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uintptr_t NetSocket;
static const NetSocket NET_INVALID = ~(NetSocket)0;

// Sockets, a descriptor limit raised for many connections, and SIGINT/SIGTERM
// (Ctrl+C, Ctrl+Break on Windows) turned into netStopRequested().
bool netStartup();
bool netStopRequested();
// A non-blocking listener on address:port (port 0: a free one); *boundPort
// receives the actual port. On failure writes a reason into error.
NetSocket netListen(const char* address, int port, int* boundPort, char* error, size_t errorSize);

enum NetAcceptResult {
    NET_ACCEPTED,  // *s is a new connection, peer "a.b.c.d:port"
    NET_NONE,      // nothing pending
    NET_FAILED,    // pending but cannot be taken now (descriptor limit, ...): reason in error
};
NetAcceptResult netAccept(NetSocket listener, NetSocket* s, char* peer, size_t peerSize,
                          char* error, size_t errorSize);
// >0 bytes read, 0 end of stream, <0 error (reason in error). Called only
// on a socket reported readable, so it does not block.
long netReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize);
void netClose(NetSocket s);
// Waits up to timeoutMs for any of the sockets to be readable (or closed);
// ready[i] is set for those that are. Any number of sockets. Returns false on
// a wait error; a signal ends the wait early without error.
bool netWaitReadable(const NetSocket* sockets, size_t count, int timeoutMs, bool* ready);
uint64_t netNowMillis();
// Raw bytes on standard output (no CRLF translation on Windows).
void netBinaryStdout();
