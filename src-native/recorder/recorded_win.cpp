// The recorded calls' Windows wrappers and their table (recorded_win.h): the
// clock, the ticket counter, and one thin function per recorded call that only
// calls its portable record* function.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stddef.h>
#include <string.h>
#include <sys/timeb.h>

#include "recorded_win.h"

// The portable stand-ins must have the platform's layouts.
static_assert(sizeof(ProxySocket) == sizeof(SOCKET), "SOCKET");
static_assert(sizeof(ProxySockaddrIn) == sizeof(sockaddr_in), "sockaddr_in");
static_assert(offsetof(ProxySockaddrIn, sin_port) == offsetof(sockaddr_in, sin_port), "sin_port");
static_assert(offsetof(ProxySockaddrIn, sin_addr) == offsetof(sockaddr_in, sin_addr), "sin_addr");
static_assert(sizeof(ProxySockaddrIn6) == sizeof(sockaddr_in6), "sockaddr_in6");
static_assert(offsetof(ProxySockaddrIn6, sin6_addr) == offsetof(sockaddr_in6, sin6_addr), "sin6_addr");
static_assert(offsetof(ProxySockaddrIn6, sin6_port) == offsetof(sockaddr_in6, sin6_port), "sin6_port");
static_assert(sizeof(ProxyWsaBuf) == sizeof(WSABUF), "WSABUF");
static_assert(offsetof(ProxyWsaBuf, buf) == offsetof(WSABUF, buf), "WSABUF.buf");
static_assert(sizeof(ProxyHostent) == sizeof(hostent), "hostent");
static_assert(offsetof(ProxyHostent, h_addrtype) == offsetof(hostent, h_addrtype), "h_addrtype");
static_assert(offsetof(ProxyHostent, h_addr_list) == offsetof(hostent, h_addr_list), "h_addr_list");
static_assert(sizeof(ProxyAddrinfo) == sizeof(addrinfo), "addrinfo");
static_assert(offsetof(ProxyAddrinfo, ai_family) == offsetof(addrinfo, ai_family), "ai_family");
static_assert(offsetof(ProxyAddrinfo, ai_addr) == offsetof(addrinfo, ai_addr), "ai_addr");
static_assert(offsetof(ProxyAddrinfo, ai_next) == offsetof(addrinfo, ai_next), "ai_next");
static_assert(sizeof(ProxyInAddr) == sizeof(in_addr), "in_addr");

namespace {

CRITICAL_SECTION recorderLock;
int32_t ticketCounter;
RealWinsock realWinsock;

void (*sinkDeliver)(void*, EventElement&);
void* sinkContext;

uint32_t currentPid() { return (uint32_t)GetCurrentProcessId(); }

void deliverToSink(void*, EventElement& element) {
    void (*deliver)(void*, EventElement&) = sinkDeliver;
    if (deliver != nullptr) deliver(sinkContext, element);
}

const ProxyRecorder recorder = {&realWinsock, recordedNowMillis, recordedNextTicket, currentPid,
                                deliverToSink, nullptr};

}  // namespace

int64_t recordedNowMillis() {
#ifdef PROXY_TIME64
    __timeb64 now;
    _ftime64(&now);
#else
    // The older systems' runtime counts seconds in 32 bits.
    __timeb32 now;
    _ftime32(&now);
#endif
    return (int64_t)now.time * 1000 + now.millitm;
}

int32_t recordedNextTicket() {
    EnterCriticalSection(&recorderLock);
    int32_t ticket = ++ticketCounter;
    LeaveCriticalSection(&recorderLock);
    return ticket;
}

void recordedInit() { InitializeCriticalSection(&recorderLock); }

void recordedShutdown() {
    sinkDeliver = nullptr;
    DeleteCriticalSection(&recorderLock);
}

void recordedSetSink(void (*deliver)(void*, EventElement&), void* context) {
    sinkContext = context;
    sinkDeliver = deliver;
}

void recordedBind(RecordedLookup lookup, void* context) {
    for (unsigned i = 0; i < recordedCallCount; ++i) {
        const RecordedCall& call = recordedCalls[i];
        void* real = lookup(context, call.module, call.name);
        // The entries are typed function pointers of a data pointer's size.
        memcpy(call.real, &real, sizeof real);
    }
}

// The recorded exports; the .def gives them their Winsock names and ordinals.
extern "C" {

int WSAAPI proxy_connect(ProxySocket s, const ProxySockaddr* name, int namelen) {
    return recordConnect(recorder, s, name, namelen);
}

int WSAAPI proxy_WSAConnect(ProxySocket s, const ProxySockaddr* name, int namelen,
                            ProxyWsaBuf* callerData, ProxyWsaBuf* calleeData, void* sqos,
                            void* gqos) {
    return recordWSAConnect(recorder, s, name, namelen, callerData, calleeData, sqos, gqos);
}

ProxySocket WSAAPI proxy_accept(ProxySocket s, ProxySockaddr* addr, int* addrlen) {
    return recordAccept(recorder, s, addr, addrlen);
}

int WSAAPI proxy_closesocket(ProxySocket s) { return recordCloseSocket(recorder, s); }

int WSAAPI proxy_send(ProxySocket s, const char* buf, int len, int flags) {
    return recordSend(recorder, s, buf, len, flags);
}

int WSAAPI proxy_recv(ProxySocket s, char* buf, int len, int flags) {
    return recordRecv(recorder, s, buf, len, flags);
}

int WSAAPI proxy_WSASend(ProxySocket s, ProxyWsaBuf* buffers, DWORD count, DWORD* sent,
                         DWORD flags, ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD");
    return recordWSASend(recorder, s, buffers, count, reinterpret_cast<uint32_t*>(sent), flags,
                         overlapped, routine);
}

int WSAAPI proxy_WSARecv(ProxySocket s, ProxyWsaBuf* buffers, DWORD count, DWORD* received,
                         DWORD* flags, ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return recordWSARecv(recorder, s, buffers, count, reinterpret_cast<uint32_t*>(received),
                         reinterpret_cast<uint32_t*>(flags), overlapped, routine);
}

ProxyHostent* WSAAPI proxy_gethostbyname(const char* name) {
    return recordGetHostByName(recorder, name);
}

HANDLE WSAAPI proxy_WSAAsyncGetHostByName(HWND window, u_int message, const char* name,
                                          char* buffer, int buflen) {
    return reinterpret_cast<HANDLE>(
        recordWSAAsyncGetHostByName(recorder, window, message, name, buffer, buflen));
}

int WSAAPI proxy_getaddrinfo(const char* node, const char* service, const ProxyAddrinfo* hints,
                             ProxyAddrinfo** result) {
    return recordGetAddrInfo(recorder, node, service, hints, result);
}

}  // extern "C"

namespace {

template <typename Fn>
void* entry(Fn* field) {
    static_assert(sizeof(Fn) == sizeof(void*), "function pointer size");
    return reinterpret_cast<void*>(field);
}

template <typename Fn>
void* fn(Fn* function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

#define WS2 "ws2_32.dll"
const RecordedCall recordedCalls[] = {
    {WS2, "connect", fn(proxy_connect), entry(&realWinsock.connect)},
    {WS2, "WSAConnect", fn(proxy_WSAConnect), entry(&realWinsock.WSAConnect)},
    {WS2, "accept", fn(proxy_accept), entry(&realWinsock.accept)},
    {WS2, "closesocket", fn(proxy_closesocket), entry(&realWinsock.closesocket)},
    {WS2, "send", fn(proxy_send), entry(&realWinsock.send)},
    {WS2, "recv", fn(proxy_recv), entry(&realWinsock.recv)},
    {WS2, "WSASend", fn(proxy_WSASend), entry(&realWinsock.WSASend)},
    {WS2, "WSARecv", fn(proxy_WSARecv), entry(&realWinsock.WSARecv)},
    {WS2, "gethostbyname", fn(proxy_gethostbyname), entry(&realWinsock.gethostbyname)},
    {WS2, "WSAAsyncGetHostByName", fn(proxy_WSAAsyncGetHostByName),
     entry(&realWinsock.WSAAsyncGetHostByName)},
    {WS2, "getaddrinfo", fn(proxy_getaddrinfo), entry(&realWinsock.getaddrinfo)},
    {WS2, "inet_ntoa", nullptr, entry(&realWinsock.inet_ntoa)},
    {WS2, "ntohs", nullptr, entry(&realWinsock.ntohs)},
    {WS2, "WSAGetLastError", nullptr, entry(&realWinsock.WSAGetLastError)},
    {WS2, "WSASetLastError", nullptr, entry(&realWinsock.WSASetLastError)},
    {WS2, "WSAGetOverlappedResult", nullptr, entry(&realWinsock.WSAGetOverlappedResult)},
};
#undef WS2
const unsigned recordedCallCount = sizeof recordedCalls / sizeof recordedCalls[0];
