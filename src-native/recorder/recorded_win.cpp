// The recorded calls' Windows wrappers and their table (recorded_win.h): the
// clock, the ticket counter, and one thin function per recorded call that only
// calls its portable record* function.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <new>
#include <stddef.h>
#include <string.h>
#include <sys/timeb.h>

#include "agent_link.h"
#include "caller_errors.h"
#include "recorded_win.h"
#include "recorded_sspi_win.h"
#include "element_names.h"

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
static_assert(sizeof(ProxyAddrinfo) == sizeof(ADDRINFOW), "ADDRINFOW");
static_assert(offsetof(ProxyAddrinfo, ai_addr) == offsetof(ADDRINFOW, ai_addr), "ADDRINFOW.ai_addr");
static_assert(offsetof(ProxyAddrinfo, ai_next) == offsetof(ADDRINFOW, ai_next), "ADDRINFOW.ai_next");
static_assert(sizeof(ProxyInAddr) == sizeof(in_addr), "in_addr");
static_assert(sizeof(ProxyWsaMsg) == sizeof(WSAMSG), "WSAMSG");
static_assert(sizeof(ProxyAddrinfoEx) == sizeof(ADDRINFOEXW), "ADDRINFOEXW");
static_assert(offsetof(ProxyAddrinfoEx, ai_addr) == offsetof(ADDRINFOEXW, ai_addr), "ADDRINFOEXW.ai_addr");
static_assert(offsetof(ProxyAddrinfoEx, ai_next) == offsetof(ADDRINFOEXW, ai_next), "ADDRINFOEXW.ai_next");
static_assert(offsetof(ProxyWsaMsg, lpBuffers) == offsetof(WSAMSG, lpBuffers), "WSAMSG.lpBuffers");
static_assert(offsetof(ProxyWsaMsg, dwFlags) == offsetof(WSAMSG, dwFlags), "WSAMSG.dwFlags");
static_assert(SIO_GET_EXTENSION_FUNCTION_POINTER == 0xC8000006u, "extension ioctl");

extern "C" {
void WSAAPI recordedRoutine(DWORD error, DWORD transferred, LPWSAOVERLAPPED overlapped, DWORD flags);
int WSAAPI recordedConnectEx(ProxySocket s, const ProxySockaddr* name, int namelen, void* buffer,
                             DWORD length, DWORD* sent, ProxyOverlapped* overlapped);
int WSAAPI recordedAcceptEx(ProxySocket listening, ProxySocket accepted, void* output,
                            DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                            DWORD* received, ProxyOverlapped* overlapped);
int WSAAPI recordedWSARecvMsg(ProxySocket s, ProxyWsaMsg* msg, DWORD* received,
                              ProxyOverlapped* overlapped, ProxyCompletionRoutine routine);
int WSAAPI recordedWSASendMsg(ProxySocket s, ProxyWsaMsg* msg, DWORD flags, DWORD* sent,
                              ProxyOverlapped* overlapped, ProxyCompletionRoutine routine);
}

namespace {

CRITICAL_SECTION recorderLock;
int32_t ticketCounter;
RealWinsock realWinsock;
// Overlapped operations in flight; bounded, allocated at first use.
PendingTable pendingTable;
const uint32_t kPendingLimit = 65536;

// Borrowed from the start-up (recorder_startup_win.h), which owns it.
AgentLink* borrowedLink;

int (REC_WSAAPI* trueCloseSocket)(ProxySocket s);

int REC_WSAAPI guardedCloseSocket(ProxySocket s) {
    AgentLink* link = borrowedLink;
    return link != nullptr ? link->closeUnlessOwned(s, trueCloseSocket) : trueCloseSocket(s);
}

// A stale handle that names one of the link's sockets.
bool isForeign(ProxySocket s) {
    AgentLink* link = borrowedLink;
    if (link == nullptr || !link->ownsSocket(s)) return false;
    SetLastError(WSAENOTSOCK);
    return true;
}

uint32_t currentPid() { return (uint32_t)GetCurrentProcessId(); }

void deliverToSink(void*, EventElement& element) {
    AgentLink* link = borrowedLink;
    if (link != nullptr) link->sendElement(element);
}

// The real extension functions, as the provider first handed them out.
ProxyExtensions extensions;

const ProxyRecorder recorder = {&realWinsock,
                                recordedNowMillis,
                                recordedNextTicket,
                                currentPid,
                                deliverToSink,
                                nullptr,
                                &pendingTable,
                                reinterpret_cast<ProxyCompletionRoutine>(recordedRoutine),
                                &extensions,
                                {reinterpret_cast<void*>(recordedConnectEx),
                                 reinterpret_cast<void*>(recordedAcceptEx),
                                 reinterpret_cast<void*>(recordedWSARecvMsg),
                                 reinterpret_cast<void*>(recordedWSASendMsg)}};

template <typename Fn>
Fn extension(ProxyExtension k) {
    return reinterpret_cast<Fn>(extensions.real[k].load(std::memory_order_acquire));
}

// The kernel32 functions by which a program learns that an operation has
// completed; the recorder intercepts them in the program's modules.
typedef BOOL(WINAPI* GetQueuedCompletionStatusFn)(HANDLE, LPDWORD, PULONG_PTR, LPOVERLAPPED*,
                                                  DWORD);
typedef BOOL(WINAPI* GetQueuedCompletionStatusExFn)(HANDLE, LPOVERLAPPED_ENTRY, ULONG, PULONG,
                                                    DWORD, BOOL);
typedef BOOL(WINAPI* GetOverlappedResultFn)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
typedef BOOL(WINAPI* GetOverlappedResultExFn)(HANDLE, LPOVERLAPPED, LPDWORD, DWORD, BOOL);
struct RealCompletion {
    GetQueuedCompletionStatusFn GetQueuedCompletionStatus;
    GetQueuedCompletionStatusExFn GetQueuedCompletionStatusEx;
    GetOverlappedResultFn GetOverlappedResult;
    GetOverlappedResultExFn GetOverlappedResultEx;
};
RealCompletion realCompletion;

typedef VOID(WINAPI* ExitProcessFn)(UINT);
ExitProcessFn realExitProcess;

// Records what the program has just seen complete (the wrapper keeps the error values).
void seen(const void* overlapped, bool ok, DWORD transferred, DWORD error = 0) {
    recordCompletion(recorder, overlapped, ok, transferred, error);
}

// After a failed overlapped result: the operation failed unless it is still in flight.
void seenFailure(const void* overlapped, DWORD error) {
    if (!completionStillPending(error)) seen(overlapped, false, 0, error);
}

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

void recordedInit() {
    InitializeCriticalSection(&recorderLock);
    pendingInit(&pendingTable, kPendingLimit);
}

void recordedSetAgentLink(AgentLink* link) { borrowedLink = link; }

const ProxyRecorder& recordedRecorder() { return recorder; }

void recordedFlushTls() { tlsRecordingFlush(recorder); }

void recordedShutdown() {
    borrowedLink = nullptr;
    pendingDestroy(&pendingTable);
    DeleteCriticalSection(&recorderLock);
}

EventElement* recordedProcessElement() {
    EventElement* element = new (std::nothrow) EventElement(EVENT_PROCESS);
    if (element == nullptr) return nullptr;
    element->addI8(attr::kTimestamp, recordedNowMillis());
    element->addI4(attr::kTicket, recordedNextTicket());
    static_assert(sizeof(wchar_t) == sizeof(uint16_t), "UTF-16 command line");
    element->addUN(attr::kCommandLine, reinterpret_cast<const uint16_t*>(GetCommandLineW()), 0);
    element->addI4(attr::kPid, (int32_t)GetCurrentProcessId());
    return element;
}

void recordedBind(RecordedLookup lookup, void* context) {
    for (unsigned i = 0; i < recordedCallCount; ++i) {
        const RecordedCall& call = recordedCalls[i];
        void* real = lookup(context, call.module, call.name);
        // The entries are typed function pointers of a data pointer's size.
        memcpy(call.real, &real, sizeof real);
    }
    // The recorded close goes through the guard against the link's sockets.
    trueCloseSocket = realWinsock.closesocket;
    realWinsock.closesocket = guardedCloseSocket;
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

int WSAAPI proxy_closesocket(ProxySocket s) {
    return recordCloseSocket(recorder, s);
}

int WSAAPI proxy_send(ProxySocket s, const char* buf, int len, int flags) {
    if (isForeign(s)) return SOCKET_ERROR;
    return recordSend(recorder, s, buf, len, flags);
}

int WSAAPI proxy_recv(ProxySocket s, char* buf, int len, int flags) {
    if (isForeign(s)) return SOCKET_ERROR;
    return recordRecv(recorder, s, buf, len, flags);
}

int WSAAPI proxy_WSASend(ProxySocket s, ProxyWsaBuf* buffers, DWORD count, DWORD* sent,
                         DWORD flags, ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD");
    return recordWSASend(recorder, s, buffers, count, reinterpret_cast<uint32_t*>(sent), flags,
                         overlapped, routine);
}

int WSAAPI proxy_sendto(ProxySocket s, const char* buf, int len, int flags, const ProxySockaddr* to,
                        int tolen) {
    return recordSendTo(recorder, s, buf, len, flags, to, tolen);
}

int WSAAPI proxy_recvfrom(ProxySocket s, char* buf, int len, int flags, ProxySockaddr* from,
                          int* fromlen) {
    return recordRecvFrom(recorder, s, buf, len, flags, from, fromlen);
}

int WSAAPI proxy_WSASendTo(ProxySocket s, ProxyWsaBuf* buffers, DWORD count, DWORD* sent,
                           DWORD flags, const ProxySockaddr* to, int tolen,
                           ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return recordWSASendTo(recorder, s, buffers, count, reinterpret_cast<uint32_t*>(sent), flags,
                           to, tolen, overlapped, routine, true);
}

int WSAAPI proxy_WSARecvFrom(ProxySocket s, ProxyWsaBuf* buffers, DWORD count, DWORD* received,
                             DWORD* flags, ProxySockaddr* from, int* fromlen,
                             ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return recordWSARecvFrom(recorder, s, buffers, count, reinterpret_cast<uint32_t*>(received),
                             reinterpret_cast<uint32_t*>(flags), from, fromlen, overlapped,
                             routine, true);
}

BOOL WSAAPI proxy_WSAGetOverlappedResult(ProxySocket s, ProxyOverlapped* overlapped,
                                         DWORD* transferred, BOOL wait, DWORD* flags) {
    return recordWSAGetOverlappedResult(recorder, s, overlapped,
                                        reinterpret_cast<uint32_t*>(transferred), wait,
                                        reinterpret_cast<uint32_t*>(flags));
}

int WSAAPI proxy_GetAddrInfoW(const wchar_t* node, const wchar_t* service,
                              const ProxyAddrinfo* hints, ProxyAddrinfo** result) {
    return recordGetAddrInfoW(recorder, reinterpret_cast<const uint16_t*>(node),
                              reinterpret_cast<const uint16_t*>(service), hints, result);
}

int WSAAPI proxy_GetAddrInfoExA(const char* name, const char* service, DWORD nameSpace, GUID* nspId,
                                const ProxyAddrinfoEx* hints, ProxyAddrinfoEx** result,
                                timeval* timeout, ProxyOverlapped* overlapped, void* routine,
                                HANDLE* handle) {
    return recordGetAddrInfoExA(recorder, name, service, nameSpace, nspId, hints, result, timeout,
                                overlapped, routine, handle);
}

int WSAAPI proxy_GetAddrInfoExW(const wchar_t* name, const wchar_t* service, DWORD nameSpace,
                                GUID* nspId, const ProxyAddrinfoEx* hints,
                                ProxyAddrinfoEx** result, timeval* timeout,
                                ProxyOverlapped* overlapped, void* routine, HANDLE* handle) {
    return recordGetAddrInfoExW(recorder, reinterpret_cast<const uint16_t*>(name),
                                reinterpret_cast<const uint16_t*>(service), nameSpace, nspId,
                                hints, result, timeout, overlapped, routine, handle);
}

ProxySocket WSAAPI proxy_WSAAccept(ProxySocket s, ProxySockaddr* addr, int* addrlen, void* condition,
                                   DWORD_PTR callbackData) {
    return recordWSAAccept(recorder, s, addr, addrlen, condition, callbackData);
}

BOOL WSAAPI proxy_WSAConnectByNameA(ProxySocket s, const char* node, const char* service,
                                    DWORD* localLength, ProxySockaddr* local, DWORD* remoteLength,
                                    ProxySockaddr* remote, const timeval* timeout,
                                    LPWSAOVERLAPPED reserved) {
    return recordWSAConnectByNameA(recorder, s, node, service,
                                   reinterpret_cast<uint32_t*>(localLength), local,
                                   reinterpret_cast<uint32_t*>(remoteLength), remote, timeout,
                                   reserved);
}

BOOL WSAAPI proxy_WSAConnectByNameW(ProxySocket s, const wchar_t* node, const wchar_t* service,
                                    DWORD* localLength, ProxySockaddr* local, DWORD* remoteLength,
                                    ProxySockaddr* remote, const timeval* timeout,
                                    LPWSAOVERLAPPED reserved) {
    return recordWSAConnectByNameW(recorder, s, reinterpret_cast<const uint16_t*>(node),
                                   reinterpret_cast<const uint16_t*>(service),
                                   reinterpret_cast<uint32_t*>(localLength), local,
                                   reinterpret_cast<uint32_t*>(remoteLength), remote, timeout,
                                   reserved);
}

BOOL WSAAPI proxy_WSAConnectByList(ProxySocket s, const void* addresses, DWORD* localLength,
                                   ProxySockaddr* local, DWORD* remoteLength,
                                   ProxySockaddr* remote, const timeval* timeout,
                                   LPWSAOVERLAPPED reserved) {
    return recordWSAConnectByList(recorder, s, addresses, reinterpret_cast<uint32_t*>(localLength),
                                  local, reinterpret_cast<uint32_t*>(remoteLength), remote,
                                  timeout, reserved);
}

int WSAAPI proxy_WSAIoctl(ProxySocket s, DWORD code, void* in, DWORD inLength, void* out,
                          DWORD outLength, DWORD* returned, ProxyOverlapped* overlapped,
                          ProxyCompletionRoutine routine) {
    return recordWSAIoctl(recorder, s, code, in, inLength, out, outLength,
                          reinterpret_cast<uint32_t*>(returned), overlapped, routine);
}

int WSAAPI proxy_WSASendMsg(ProxySocket s, ProxyWsaMsg* msg, DWORD flags, DWORD* sent,
                            ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return recordWSASendMsg(recorder, realWinsock.WSASendMsg, s, msg, flags,
                            reinterpret_cast<uint32_t*>(sent), overlapped, routine);
}

// The extension functions WSAIoctl hands out in place of the provider's.
int WSAAPI recordedConnectEx(ProxySocket s, const ProxySockaddr* name, int namelen, void* buffer,
                             DWORD length, DWORD* sent, ProxyOverlapped* overlapped) {
    return recordConnectEx(recorder, extension<ProxyConnectExFn>(PROXY_CONNECTEX), s, name,
                           namelen, buffer, length, reinterpret_cast<uint32_t*>(sent),
                           overlapped);
}

int WSAAPI recordedAcceptEx(ProxySocket listening, ProxySocket accepted, void* output,
                            DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                            DWORD* received, ProxyOverlapped* overlapped) {
    return recordAcceptEx(recorder, extension<ProxyAcceptExFn>(PROXY_ACCEPTEX), listening,
                          accepted, output, receiveLength, localLength, remoteLength,
                          reinterpret_cast<uint32_t*>(received), overlapped);
}

int WSAAPI recordedWSARecvMsg(ProxySocket s, ProxyWsaMsg* msg, DWORD* received,
                              ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return recordWSARecvMsg(recorder, extension<ProxyWSARecvMsgFn>(PROXY_WSARECVMSG), s, msg,
                            reinterpret_cast<uint32_t*>(received), overlapped, routine);
}

int WSAAPI recordedWSASendMsg(ProxySocket s, ProxyWsaMsg* msg, DWORD flags, DWORD* sent,
                              ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return recordWSASendMsg(recorder, extension<ProxyWSASendMsgFn>(PROXY_WSASENDMSG), s, msg,
                            flags, reinterpret_cast<uint32_t*>(sent), overlapped, routine);
}

// Handed to the real call in place of the program's completion routine.
void WSAAPI recordedRoutine(DWORD error, DWORD transferred, LPWSAOVERLAPPED overlapped,
                            DWORD flags) {
    ProxyCompletionRoutine program = recordRoutineCompletion(
        recorder, error, transferred, reinterpret_cast<ProxyOverlapped*>(overlapped));
    if (program != nullptr)
        program(error, transferred, reinterpret_cast<ProxyOverlapped*>(overlapped), flags);
}

// ---- kernel32: completion ports and overlapped results ----------------------

BOOL WINAPI recorded_GetQueuedCompletionStatus(HANDLE port, LPDWORD transferred, PULONG_PTR key,
                                               LPOVERLAPPED* overlapped, DWORD milliseconds) {
    CallerErrors errors(realWinsock);
    BOOL ok = errors.real([&] {
        return realCompletion.GetQueuedCompletionStatus(port, transferred, key, overlapped,
                                                        milliseconds);
    });
    // No packet (a timeout, a closed port) leaves the overlapped null.
    if (pendingCount(&pendingTable) == 0 || overlapped == nullptr || *overlapped == nullptr)
        return ok;
    seen(*overlapped, ok != FALSE, ok && transferred != nullptr ? *transferred : 0,
         errors.threadError());
    return ok;
}

BOOL WINAPI recorded_GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries,
                                                 ULONG count, PULONG removed, DWORD milliseconds,
                                                 BOOL alertable) {
    CallerErrors errors(realWinsock);
    BOOL ok = errors.real([&] {
        return realCompletion.GetQueuedCompletionStatusEx(port, entries, count, removed,
                                                          milliseconds, alertable);
    });
    if (!ok || pendingCount(&pendingTable) == 0 || entries == nullptr || removed == nullptr)
        return ok;
    for (ULONG i = 0; i < *removed && i < count; ++i) {
        if (entries[i].lpOverlapped == nullptr) continue;
        // The entry's Internal is the operation's status (negative: failed).
        bool succeeded = (LONG)entries[i].Internal >= 0;
        seen(entries[i].lpOverlapped, succeeded, entries[i].dwNumberOfBytesTransferred,
             (DWORD)entries[i].Internal);
    }
    return ok;
}

BOOL WINAPI recorded_GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped,
                                         LPDWORD transferred, BOOL wait) {
    CallerErrors errors(realWinsock);
    BOOL ok = errors.real(
        [&] { return realCompletion.GetOverlappedResult(file, overlapped, transferred, wait); });
    if (pendingCount(&pendingTable) == 0 || overlapped == nullptr) return ok;
    if (ok)
        seen(overlapped, true, transferred != nullptr ? *transferred : 0);
    else
        seenFailure(overlapped, errors.threadError());
    return ok;
}

BOOL WINAPI recorded_GetOverlappedResultEx(HANDLE file, LPOVERLAPPED overlapped,
                                           LPDWORD transferred, DWORD milliseconds,
                                           BOOL alertable) {
    CallerErrors errors(realWinsock);
    BOOL ok = errors.real([&] {
        return realCompletion.GetOverlappedResultEx(file, overlapped, transferred, milliseconds,
                                                    alertable);
    });
    if (pendingCount(&pendingTable) == 0 || overlapped == nullptr) return ok;
    if (ok)
        seen(overlapped, true, transferred != nullptr ? *transferred : 0);
    else
        seenFailure(overlapped, errors.threadError());
    return ok;
}

VOID WINAPI recorded_ExitProcess(UINT code) {
    tlsRecordingFlush(recorder);
    AgentLink* link = borrowedLink;
    if (link != nullptr) link->drainBeforeExit();
    ExitProcessFn real = realExitProcess;
    (real != nullptr ? real : ExitProcess)(code);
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

// The SSPI functions of one module (recorded_sspi_win.h); a module loaded after
// attach has its real entries looked up at the first call.
#define SSPI_ROWS(M, module)                                                                     \
    {module, "EncryptMessage", fn(sspiEncryptMessage<M>), entry(&realSspi[M].EncryptMessage)},   \
    {module, "DecryptMessage", fn(sspiDecryptMessage<M>), entry(&realSspi[M].DecryptMessage)},   \
    {module, "InitializeSecurityContextA", fn(sspiInitializeSecurityContext<M, char>),           \
     entry(&realSspi[M].InitializeSecurityContextA)},                                            \
    {module, "InitializeSecurityContextW", fn(sspiInitializeSecurityContext<M, wchar_t>),        \
     entry(&realSspi[M].InitializeSecurityContextW)},                                            \
    {module, "AcceptSecurityContext", fn(sspiAcceptSecurityContext<M>),                          \
     entry(&realSspi[M].AcceptSecurityContext)},                                                 \
    {module, "InitSecurityInterfaceA", fn(sspiInitSecurityInterface<M, false>),                  \
     entry(&realSspi[M].InitSecurityInterfaceA)},                                                \
    {module, "InitSecurityInterfaceW", fn(sspiInitSecurityInterface<M, true>),                   \
     entry(&realSspi[M].InitSecurityInterfaceW)}
#define WS2 "ws2_32.dll"
#define K32 "kernel32.dll"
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
    {K32, "GetLastError", nullptr, entry(&realWinsock.GetLastError)},
    {K32, "SetLastError", nullptr, entry(&realWinsock.SetLastError)},
    {WS2, "WSAGetOverlappedResult", fn(proxy_WSAGetOverlappedResult),
     entry(&realWinsock.WSAGetOverlappedResult)},
    {WS2, "sendto", fn(proxy_sendto), entry(&realWinsock.sendto)},
    {WS2, "recvfrom", fn(proxy_recvfrom), entry(&realWinsock.recvfrom)},
    {WS2, "WSASendTo", fn(proxy_WSASendTo), entry(&realWinsock.WSASendTo)},
    {WS2, "WSARecvFrom", fn(proxy_WSARecvFrom), entry(&realWinsock.WSARecvFrom)},
    {WS2, "GetAddrInfoW", fn(proxy_GetAddrInfoW), entry(&realWinsock.GetAddrInfoW)},
    {WS2, "GetAddrInfoExA", fn(proxy_GetAddrInfoExA), entry(&realWinsock.GetAddrInfoExA)},
    {WS2, "GetAddrInfoExW", fn(proxy_GetAddrInfoExW), entry(&realWinsock.GetAddrInfoExW)},
    {WS2, "getpeername", nullptr, entry(&realWinsock.getpeername)},
    {WS2, "getsockname", nullptr, entry(&realWinsock.getsockname)},
    {WS2, "getsockopt", nullptr, entry(&realWinsock.getsockopt)},
    {WS2, "WSAAccept", fn(proxy_WSAAccept), entry(&realWinsock.WSAAccept)},
    {WS2, "WSAConnectByNameA", fn(proxy_WSAConnectByNameA), entry(&realWinsock.WSAConnectByNameA)},
    {WS2, "WSAConnectByNameW", fn(proxy_WSAConnectByNameW), entry(&realWinsock.WSAConnectByNameW)},
    {WS2, "WSAConnectByList", fn(proxy_WSAConnectByList), entry(&realWinsock.WSAConnectByList)},
    {WS2, "WSAIoctl", fn(proxy_WSAIoctl), entry(&realWinsock.WSAIoctl)},
    {WS2, "WSASendMsg", fn(proxy_WSASendMsg), entry(&realWinsock.WSASendMsg)},
    {K32, "GetQueuedCompletionStatus", fn(recorded_GetQueuedCompletionStatus),
     entry(&realCompletion.GetQueuedCompletionStatus)},
    {K32, "GetQueuedCompletionStatusEx", fn(recorded_GetQueuedCompletionStatusEx),
     entry(&realCompletion.GetQueuedCompletionStatusEx)},
    {K32, "GetOverlappedResult", fn(recorded_GetOverlappedResult),
     entry(&realCompletion.GetOverlappedResult)},
    {K32, "GetOverlappedResultEx", fn(recorded_GetOverlappedResultEx),
     entry(&realCompletion.GetOverlappedResultEx)},
    {K32, "ExitProcess", fn(recorded_ExitProcess), entry(&realExitProcess)},
    SSPI_ROWS(SSPI_SECUR32, "secur32.dll"),
    SSPI_ROWS(SSPI_SSPICLI, "sspicli.dll"),
};
#undef WS2
#undef K32
#undef SSPI_ROWS
const unsigned recordedCallCount = sizeof recordedCalls / sizeof recordedCalls[0];
