// Portable stand-ins for the Winsock types the recorded calls read, and
// RealWinsock, the typed view of the real functions those calls use.
//
// The layouts are the platform's for the pointer width in use (x86 or x64), so
// the recording logic builds and is tested natively while the Windows layer
// passes the caller's pointers straight through; proxy_win.cpp checks them
// against the real winsock2.h types with static_assert.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "winsock_abi.h"
#include "ipv4_sockaddr.h"

typedef uintptr_t ProxySocket;
static const ProxySocket PROXY_INVALID_SOCKET = ~(ProxySocket)0;
static const int PROXY_SOCKET_ERROR = -1;
static const int PROXY_AF_INET = 2;
static const int PROXY_AF_INET6 = 23;
static const int PROXY_MSG_PEEK = 0x2;
static const int PROXY_WSA_IO_PENDING = 997;
static const int PROXY_WSA_IO_INCOMPLETE = 996;
static const int PROXY_WSAEOPNOTSUPP = 10045;
static const int PROXY_SOL_SOCKET = 0xffff;
static const int PROXY_SO_TYPE = 0x1008;

struct ProxySockaddr {
    uint16_t sa_family;
    char sa_data[14];
};

// inet_ntoa's argument.
struct ProxyInAddr {
    uint32_t s_addr_;  // network order
};

using ProxySockaddrIn = Ipv4Sockaddr;

struct ProxySockaddrIn6 {
    uint16_t sin6_family;
    uint16_t sin6_port;  // network order
    uint32_t sin6_flowinfo;
    uint16_t sin6_addr[8];  // network order words
    uint32_t sin6_scope_id;
};

struct ProxyWsaBuf {
    uint32_t len;
    char* buf;
};

struct ProxyHostent {
    char* h_name;
    char** h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char** h_addr_list;
};

struct ProxyAddrinfo {
    int32_t ai_flags;
    int32_t ai_family;
    int32_t ai_socktype;
    int32_t ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    ProxySockaddr* ai_addr;
    ProxyAddrinfo* ai_next;
};

// The entries of GetAddrInfoEx's list (the name pointer is UTF-16 in the W call).
struct ProxyAddrinfoEx {
    int32_t ai_flags;
    int32_t ai_family;
    int32_t ai_socktype;
    int32_t ai_protocol;
    size_t ai_addrlen;
    void* ai_canonname;
    ProxySockaddr* ai_addr;
    void* ai_blob;
    size_t ai_bloblen;
    void* ai_provider;
    ProxyAddrinfoEx* ai_next;
};

// Only ever passed through, never read.
struct ProxyOverlapped;
typedef void (REC_WSAAPI* ProxyCompletionRoutine)(uint32_t error, uint32_t transferred,
                                                   ProxyOverlapped* overlapped, uint32_t flags);

static_assert(sizeof(ProxySockaddr) == 16, "sockaddr");
static_assert(sizeof(ProxySockaddrIn6) == 28, "sockaddr_in6");
static_assert(offsetof(ProxyWsaBuf, buf) == sizeof(void*), "WSABUF");
static_assert(offsetof(ProxyHostent, h_addrtype) == 2 * sizeof(void*), "hostent");
static_assert(offsetof(ProxyHostent, h_addr_list) == 3 * sizeof(void*), "hostent");
static_assert(offsetof(ProxyAddrinfo, ai_canonname) == 16 + sizeof(void*), "addrinfo");
static_assert(offsetof(ProxyAddrinfo, ai_next) == 16 + 3 * sizeof(void*), "addrinfo");

// The real functions the recorded calls make or consult. Never null once
// bound: a function the real library lacks is a fallback that fails the call.
struct RealWinsock {
    int (REC_WSAAPI* connect)(ProxySocket s, const ProxySockaddr* name, int namelen);
    int (REC_WSAAPI* WSAConnect)(ProxySocket s, const ProxySockaddr* name, int namelen,
                                 ProxyWsaBuf* callerData, ProxyWsaBuf* calleeData,
                                 void* sqos, void* gqos);
    ProxySocket (REC_WSAAPI* accept)(ProxySocket s, ProxySockaddr* addr, int* addrlen);
    int (REC_WSAAPI* closesocket)(ProxySocket s);
    int (REC_WSAAPI* send)(ProxySocket s, const char* buf, int len, int flags);
    int (REC_WSAAPI* recv)(ProxySocket s, char* buf, int len, int flags);
    int (REC_WSAAPI* WSASend)(ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                              uint32_t* sent, uint32_t flags, ProxyOverlapped* overlapped,
                              ProxyCompletionRoutine routine);
    int (REC_WSAAPI* WSARecv)(ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                              uint32_t* received, uint32_t* flags, ProxyOverlapped* overlapped,
                              ProxyCompletionRoutine routine);
    ProxyHostent* (REC_WSAAPI* gethostbyname)(const char* name);
    uintptr_t (REC_WSAAPI* WSAAsyncGetHostByName)(void* window, uint32_t message,
                                                  const char* name, char* buffer, int buflen);
    int (REC_WSAAPI* getaddrinfo)(const char* node, const char* service,
                                  const ProxyAddrinfo* hints, ProxyAddrinfo** result);
    // Helpers.
    char* (REC_WSAAPI* inet_ntoa)(ProxyInAddr in);
    uint16_t (REC_WSAAPI* ntohs)(uint16_t netshort);
    int (REC_WSAAPI* WSAGetLastError)(void);
    void (REC_WSAAPI* WSASetLastError)(int error);
    // The thread's last error (kernel32's; on Windows the Winsock pair reads
    // and writes the same value).
    uint32_t(REC_WINAPI* GetLastError)(void);
    void(REC_WINAPI* SetLastError)(uint32_t error);
    int (REC_WSAAPI* WSAGetOverlappedResult)(ProxySocket s, ProxyOverlapped* overlapped,
                                             uint32_t* transferred, int wait, uint32_t* flags);
    // Datagrams.
    int (REC_WSAAPI* sendto)(ProxySocket s, const char* buf, int len, int flags,
                             const ProxySockaddr* to, int tolen);
    int (REC_WSAAPI* recvfrom)(ProxySocket s, char* buf, int len, int flags, ProxySockaddr* from,
                               int* fromlen);
    int (REC_WSAAPI* WSASendTo)(ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                                uint32_t* sent, uint32_t flags, const ProxySockaddr* to,
                                int tolen, ProxyOverlapped* overlapped,
                                ProxyCompletionRoutine routine);
    int (REC_WSAAPI* WSARecvFrom)(ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                                  uint32_t* received, uint32_t* flags, ProxySockaddr* from,
                                  int* fromlen, ProxyOverlapped* overlapped,
                                  ProxyCompletionRoutine routine);
    int (REC_WSAAPI* WSAIoctl)(ProxySocket s, uint32_t code, void* in, uint32_t inLength,
                               void* out, uint32_t outLength, uint32_t* returned,
                               ProxyOverlapped* overlapped, ProxyCompletionRoutine routine);
    int (REC_WSAAPI* WSASendMsg)(ProxySocket s, struct ProxyWsaMsg* msg, uint32_t flags,
                                 uint32_t* sent, ProxyOverlapped* overlapped,
                                 ProxyCompletionRoutine routine);
    int (REC_WSAAPI* GetAddrInfoW)(const uint16_t* node, const uint16_t* service,
                                   const ProxyAddrinfo* hints, ProxyAddrinfo** result);
    int (REC_WSAAPI* GetAddrInfoExA)(const char* name, const char* service, uint32_t nameSpace,
                                     void* nspId, const ProxyAddrinfoEx* hints,
                                     ProxyAddrinfoEx** result, void* timeout,
                                     ProxyOverlapped* overlapped, void* routine, void* handle);
    int (REC_WSAAPI* GetAddrInfoExW)(const uint16_t* name, const uint16_t* service,
                                     uint32_t nameSpace, void* nspId,
                                     const ProxyAddrinfoEx* hints, ProxyAddrinfoEx** result,
                                     void* timeout, ProxyOverlapped* overlapped, void* routine,
                                     void* handle);
    // Other ways of opening connections.
    int (REC_WSAAPI* getpeername)(ProxySocket s, ProxySockaddr* name, int* namelen);
    ProxySocket (REC_WSAAPI* WSAAccept)(ProxySocket s, ProxySockaddr* addr, int* addrlen,
                                        void* condition, uintptr_t callbackData);
    int (REC_WSAAPI* WSAConnectByNameA)(ProxySocket s, const char* node, const char* service,
                                        uint32_t* localLength, ProxySockaddr* local,
                                        uint32_t* remoteLength, ProxySockaddr* remote,
                                        const void* timeout, void* reserved);
    int (REC_WSAAPI* WSAConnectByNameW)(ProxySocket s, const uint16_t* node,
                                        const uint16_t* service, uint32_t* localLength,
                                        ProxySockaddr* local, uint32_t* remoteLength,
                                        ProxySockaddr* remote, const void* timeout,
                                        void* reserved);
    int (REC_WSAAPI* WSAConnectByList)(ProxySocket s, const void* addresses,
                                       uint32_t* localLength, ProxySockaddr* local,
                                       uint32_t* remoteLength, ProxySockaddr* remote,
                                       const void* timeout, void* reserved);
    // The socket's own address and type, written on its connect or accept.
    int (REC_WSAAPI* getsockname)(ProxySocket s, ProxySockaddr* name, int* namelen);
    int (REC_WSAAPI* getsockopt)(ProxySocket s, int level, int option, char* value, int* length);
};

// The message of WSASendMsg and WSARecvMsg.
struct ProxyWsaMsg {
    ProxySockaddr* name;
    int namelen;
    ProxyWsaBuf* lpBuffers;
    uint32_t dwBufferCount;
    ProxyWsaBuf Control;
    uint32_t dwFlags;
};

// The extension functions a provider hands out through WSAIoctl.
typedef int (REC_WSAAPI* ProxyConnectExFn)(ProxySocket s, const ProxySockaddr* name, int namelen,
                                           void* sendBuffer, uint32_t sendLength, uint32_t* sent,
                                           ProxyOverlapped* overlapped);
typedef int (REC_WSAAPI* ProxyAcceptExFn)(ProxySocket listening, ProxySocket accepted,
                                          void* output, uint32_t receiveLength,
                                          uint32_t localLength, uint32_t remoteLength,
                                          uint32_t* received, ProxyOverlapped* overlapped);
typedef int (REC_WSAAPI* ProxyWSARecvMsgFn)(ProxySocket s, ProxyWsaMsg* msg, uint32_t* received,
                                            ProxyOverlapped* overlapped,
                                            ProxyCompletionRoutine routine);
typedef int (REC_WSAAPI* ProxyWSASendMsgFn)(ProxySocket s, ProxyWsaMsg* msg, uint32_t flags,
                                            uint32_t* sent, ProxyOverlapped* overlapped,
                                            ProxyCompletionRoutine routine);
