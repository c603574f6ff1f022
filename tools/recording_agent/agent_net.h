// The recording agent's thin platform layer: BSD sockets natively, Winsock on
// Windows, and the reading of --input. Everything else of the agent is
// portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "serve_io.h"

// Sockets, a descriptor limit raised for many connections, SIGINT/SIGTERM
// (Ctrl+C, Ctrl+Break on Windows) turned into netStopRequested(), and a heap
// that hands large freed buffers back to the system at once (so that what
// peers held does not stay resident after they are gone).
bool netStartup();
// How many descriptors the process may hold (SIZE_MAX: no such limit).
size_t netDescriptorLimit();
bool netStopRequested();
// A non-blocking listener on address:port (port 0: a free one); *boundPort
// receives the actual port. On failure writes a reason into error.
NetSocket netListen(const char* address, int port, int* boundPort, char* error, size_t errorSize);

NetAcceptResult netAccept(NetSocket listener, NetSocket* s, char* peer, size_t peerSize,
                          char* error, size_t errorSize);
// Never blocks; an error's reason goes into error.
long netReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize);
void netClose(NetSocket s);
uint64_t netNowMillis();
// These sockets and clock for the serving loop, with its one set of watched
// sockets (epoll on Linux, so that a wait costs what is ready); nullptr
// message: ready, else why not.
ServeIo netServeIo(const char** message);

// --input: a file read so that a stop request ends even a read that waits
// (a FIFO without a writer). netReadInput gives >0 bytes read, 0 at the end,
// -1 on an error (reason, with the system's, in error), NET_INPUT_STOPPED.
typedef intptr_t NetInput;
const NetInput NET_NO_INPUT = -1;
const long NET_INPUT_STOPPED = -2;
NetInput netOpenInput(const char* path, char* error, size_t errorSize);
long netReadInput(NetInput input, char* buffer, size_t size, char* error, size_t errorSize);
void netCloseInput(NetInput input);
// Whether output (a path; nullptr: standard output) is the regular file at
// input, by device and file number.
bool netSameFile(const char* input, const char* output);
// Raw bytes on standard output (no CRLF translation on Windows).
void netBinaryStdout();
