// The recording agent's thin socket layer: BSD sockets natively, Winsock on
// Windows. Everything else of the agent is portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uintptr_t NetSocket;
static const NetSocket NET_INVALID = ~(NetSocket)0;

bool netStartup();
// A non-blocking listener on address:port (port 0: a free one); *boundPort
// receives the actual port. On failure writes a reason into error.
NetSocket netListen(const char* address, int port, int* boundPort, char* error, size_t errorSize);
// Accepts one pending connection (NET_INVALID when none); peer gets "a.b.c.d:port".
NetSocket netAccept(NetSocket listener, char* peer, size_t peerSize);
// >0 bytes read, 0 end of stream, <0 error (reason in error).
long netReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize);
void netClose(NetSocket s);
// Waits up to timeoutMs for any of the sockets to be readable; ready[i] is set
// for those that are. Returns false on a wait error.
bool netWaitReadable(const NetSocket* sockets, size_t count, int timeoutMs, bool* ready);
uint64_t netNowMillis();
// Raw bytes on standard output (no CRLF translation on Windows).
void netBinaryStdout();
