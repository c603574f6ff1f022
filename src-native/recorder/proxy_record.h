// The recording logic of the proxy's eleven recorded calls, free of any
// platform code: each record* function takes the timestamp and ticket, makes
// the real call through RealWinsock, builds the call's elements and hands them
// to the sink, then returns the real result. The exported functions of the
// DLL only call these (proxy_win.cpp); tests drive them with a scripted table.
//
// Elements whose memory could not be had are dropped by the sink's link; the
// call's own result is returned all the same.
#pragma once
#include <stdint.h>
#include "event_element.h"
#include "proxy_winsock.h"

// What a recorded call needs besides the real functions.
struct ProxyRecorder {
    const RealWinsock* real;
    int64_t (*now)(void);              // nowMillis
    int32_t (*ticket)(void);           // nextTicket
    uint32_t (*pid)(void);             // GetCurrentProcessId
    void (*deliver)(void* context, EventElement& element);  // AgentLink::sendElement
    void* context;
};

int recordConnect(const ProxyRecorder& r, ProxySocket s, const ProxySockaddr* name, int namelen);
int recordWSAConnect(const ProxyRecorder& r, ProxySocket s, const ProxySockaddr* name, int namelen,
                     ProxyWsaBuf* callerData, ProxyWsaBuf* calleeData, void* sqos, void* gqos);
ProxySocket recordAccept(const ProxyRecorder& r, ProxySocket s, ProxySockaddr* addr, int* addrlen);
int recordCloseSocket(const ProxyRecorder& r, ProxySocket s);

int recordSend(const ProxyRecorder& r, ProxySocket s, const char* buf, int len, int flags);
int recordRecv(const ProxyRecorder& r, ProxySocket s, char* buf, int len, int flags);
int recordWSASend(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* sent, uint32_t flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine);
int recordWSARecv(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* received, uint32_t* flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine);

ProxyHostent* recordGetHostByName(const ProxyRecorder& r, const char* name);
uintptr_t recordWSAAsyncGetHostByName(const ProxyRecorder& r, void* window, uint32_t message,
                                      const char* name, char* buffer, int buflen);
int recordGetAddrInfo(const ProxyRecorder& r, const char* node, const char* service,
                      const ProxyAddrinfo* hints, ProxyAddrinfo** result);

// The "ip" text of an IPv6 address: eight groups, no shortening, no scope.
// out must hold 40 bytes.
void formatIPv6(const RealWinsock& real, const uint16_t words[8], char out[40]);
