// The recording logic of the proxy's recorded calls, free of any
// platform code: each record* function takes the timestamp and ticket, makes
// the real call through RealWinsock, builds the call's elements and hands them
// to the sink, then returns the real result. The exported functions of the
// DLL only call these (proxy_win.cpp); tests drive them with a scripted table.
//
// Elements whose memory could not be had are dropped by the sink's link; the
// call's own result is returned all the same. Every record* function keeps the
// caller's last-error values with one guard (caller_errors.h): the program
// sees them as the real call left them.
#pragma once
#include <stdint.h>
#include <atomic>
#include "event_element.h"
#include "pending_table.h"
#include "proxy_winsock.h"

// The extension functions whose wrappers WSAIoctl hands out, and the real
// ones of the provider that first handed them out (written once).
enum ProxyExtension {
    PROXY_CONNECTEX,
    PROXY_ACCEPTEX,
    PROXY_WSARECVMSG,
    PROXY_WSASENDMSG,
    PROXY_EXTENSION_COUNT
};
struct ProxyExtensions {
    std::atomic<void*> real[PROXY_EXTENSION_COUNT];
};

// What a recorded call needs besides the real functions.
struct ProxyRecorder {
    const RealWinsock* real;
    int64_t (*now)(void);              // nowMillis
    int32_t (*ticket)(void);           // nextTicket
    uint32_t (*pid)(void);             // GetCurrentProcessId
    void (*deliver)(void* context, EventElement& element);  // AgentLink::sendElement
    void* context;
    // Overlapped operations in flight; null records them only when they
    // complete at once.
    PendingTable* pending;
    // Ours, handed to the real call in place of the program's routine; it
    // calls recordRoutineCompletion, then the program's routine.
    ProxyCompletionRoutine routineWrapper;
    // Null: extension functions are handed on unwrapped.
    ProxyExtensions* extensions;
    void* extensionWrappers[PROXY_EXTENSION_COUNT];
};

int recordConnect(const ProxyRecorder& r, ProxySocket s, const ProxySockaddr* name, int namelen);
int recordWSAConnect(const ProxyRecorder& r, ProxySocket s, const ProxySockaddr* name, int namelen,
                     ProxyWsaBuf* callerData, ProxyWsaBuf* calleeData, void* sqos, void* gqos);
ProxySocket recordAccept(const ProxyRecorder& r, ProxySocket s, ProxySockaddr* addr, int* addrlen);
int recordCloseSocket(const ProxyRecorder& r, ProxySocket s);
// WSAAccept: accept's element. The connect-by calls: WSAConnect's element, the
// peer from the remote address they return (or asked of the socket), and
// "return" 0 when they succeed, SOCKET_ERROR when they fail.
ProxySocket recordWSAAccept(const ProxyRecorder& r, ProxySocket s, ProxySockaddr* addr,
                            int* addrlen, void* condition, uintptr_t callbackData);
int recordWSAConnectByNameA(const ProxyRecorder& r, ProxySocket s, const char* node,
                            const char* service, uint32_t* localLength, ProxySockaddr* local,
                            uint32_t* remoteLength, ProxySockaddr* remote, const void* timeout,
                            void* reserved);
int recordWSAConnectByNameW(const ProxyRecorder& r, ProxySocket s, const uint16_t* node,
                            const uint16_t* service, uint32_t* localLength, ProxySockaddr* local,
                            uint32_t* remoteLength, ProxySockaddr* remote, const void* timeout,
                            void* reserved);
int recordWSAConnectByList(const ProxyRecorder& r, ProxySocket s, const void* addresses,
                           uint32_t* localLength, ProxySockaddr* local, uint32_t* remoteLength,
                           ProxySockaddr* remote, const void* timeout, void* reserved);

int recordSend(const ProxyRecorder& r, ProxySocket s, const char* buf, int len, int flags);
int recordRecv(const ProxyRecorder& r, ProxySocket s, char* buf, int len, int flags);
int recordWSASend(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* sent, uint32_t flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine);
int recordWSARecv(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* received, uint32_t* flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine);

// Datagrams: the same elements as send and receive, then the peer ("family",
// "ip", "port"). datagram false makes WSASendTo/WSARecvFrom the stream calls.
int recordSendTo(const ProxyRecorder& r, ProxySocket s, const char* buf, int len, int flags,
                 const ProxySockaddr* to, int tolen);
int recordRecvFrom(const ProxyRecorder& r, ProxySocket s, char* buf, int len, int flags,
                   ProxySockaddr* from, int* fromlen);
int recordWSASendTo(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                    uint32_t* sent, uint32_t flags, const ProxySockaddr* to, int tolen,
                    ProxyOverlapped* overlapped, ProxyCompletionRoutine routine, bool datagram);
int recordWSARecvFrom(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                      uint32_t* received, uint32_t* flags, ProxySockaddr* from, int* fromlen,
                      ProxyOverlapped* overlapped, ProxyCompletionRoutine routine, bool datagram);

// WSAIoctl: for SIO_GET_EXTENSION_FUNCTION_POINTER hands back our wrapper of
// ConnectEx, AcceptEx, WSARecvMsg and WSASendMsg; nothing is recorded.
int recordWSAIoctl(const ProxyRecorder& r, ProxySocket s, uint32_t code, void* in,
                   uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned,
                   ProxyOverlapped* overlapped, ProxyCompletionRoutine routine);
// The extension functions, with the real one to call. ConnectEx: a "connect"
// element (and a "send" for its first data); AcceptEx: an "accept" element
// (and a "receive" for the data it read), when they complete.
int recordConnectEx(const ProxyRecorder& r, ProxyConnectExFn real, ProxySocket s,
                    const ProxySockaddr* name, int namelen, void* sendBuffer, uint32_t sendLength,
                    uint32_t* sent, ProxyOverlapped* overlapped);
int recordAcceptEx(const ProxyRecorder& r, ProxyAcceptExFn real, ProxySocket listening,
                   ProxySocket accepted, void* output, uint32_t receiveLength,
                   uint32_t localLength, uint32_t remoteLength, uint32_t* received,
                   ProxyOverlapped* overlapped);
// The message's buffers and, when it names one, its peer.
int recordWSARecvMsg(const ProxyRecorder& r, ProxyWSARecvMsgFn real, ProxySocket s,
                     ProxyWsaMsg* msg, uint32_t* received, ProxyOverlapped* overlapped,
                     ProxyCompletionRoutine routine);
int recordWSASendMsg(const ProxyRecorder& r, ProxyWSASendMsgFn real, ProxySocket s,
                     ProxyWsaMsg* msg, uint32_t flags, uint32_t* sent,
                     ProxyOverlapped* overlapped, ProxyCompletionRoutine routine);

// GetAddrInfoExA/W: getaddrinfo's elements when the results come back with
// the call (no overlapped); the W name as UTF-16 text.
int recordGetAddrInfoExA(const ProxyRecorder& r, const char* name, const char* service,
                         uint32_t nameSpace, void* nspId, const ProxyAddrinfoEx* hints,
                         ProxyAddrinfoEx** result, void* timeout, ProxyOverlapped* overlapped,
                         void* routine, void* handle);
int recordGetAddrInfoExW(const ProxyRecorder& r, const uint16_t* name, const uint16_t* service,
                         uint32_t nameSpace, void* nspId, const ProxyAddrinfoEx* hints,
                         ProxyAddrinfoEx** result, void* timeout, ProxyOverlapped* overlapped,
                         void* routine, void* handle);

// ---- overlapped completions ----------------------------------------------
// An overlapped operation that does not complete at once is recorded when the
// program learns of its completion: with the time of its call, its duration up
// to that moment, and a ticket of that moment. A failed or cancelled one
// records nothing, unless the connection was lost (connectionError).

// The program has seen the operation of overlapped complete (by a completion
// port or an overlapped result): ok and the count the completion reports, or
// the error it failed with (Winsock's, the system's or the kernel's code). The
// caller keeps the error values (its own guard, around the real call).
void recordCompletion(const ProxyRecorder& r, const void* overlapped, bool ok,
                      uint32_t transferred, uint32_t error = 0);
// Our completion routine has been called: records, and returns the program's
// routine to call next (null when there is none), with the error values as
// they were when ours was called.
ProxyCompletionRoutine recordRoutineCompletion(const ProxyRecorder& r, uint32_t error,
                                               uint32_t transferred, ProxyOverlapped* overlapped);
// The result of an overlapped result query that failed: the operation may
// still be in flight, or has failed.
bool completionStillPending(uint32_t error);
int recordWSAGetOverlappedResult(const ProxyRecorder& r, ProxySocket s,
                                 ProxyOverlapped* overlapped, uint32_t* transferred, int wait,
                                 uint32_t* flags);

ProxyHostent* recordGetHostByName(const ProxyRecorder& r, const char* name);
uintptr_t recordWSAAsyncGetHostByName(const ProxyRecorder& r, void* window, uint32_t message,
                                      const char* name, char* buffer, int buflen);
int recordGetAddrInfo(const ProxyRecorder& r, const char* node, const char* service,
                      const ProxyAddrinfo* hints, ProxyAddrinfo** result);
// The same elements, the name as UTF-16 text ("UN"). ADDRINFOW has addrinfo's layout.
int recordGetAddrInfoW(const ProxyRecorder& r, const uint16_t* node, const uint16_t* service,
                       const ProxyAddrinfo* hints, ProxyAddrinfo** result);

// The "ip" text of an IPv6 address: eight groups, no shortening, no scope.
// out must hold 40 bytes.
void formatIPv6(const RealWinsock& real, const uint16_t words[8], char out[40]);
