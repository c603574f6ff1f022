// Winsock's select() takes at most FD_SETSIZE sockets; raise it from 64.
#define FD_SETSIZE 512
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "agent_net.h"

#include <stdio.h>
#include <string.h>

bool netStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

NetSocket netListen(const char* address, int port, int* boundPort, char* error, size_t errorSize) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = inet_addr(address);
    if (a.sin_addr.s_addr == INADDR_NONE && strcmp(address, "255.255.255.255") != 0) {
        snprintf(error, errorSize, "not a dotted IPv4 address: %s", address);
        return NET_INVALID;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        snprintf(error, errorSize, "socket: WSAGetLastError=%d", WSAGetLastError());
        return NET_INVALID;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, SOMAXCONN) != 0) {
        snprintf(error, errorSize, "cannot listen on %s:%d: WSAGetLastError=%d", address, port,
                 WSAGetLastError());
        closesocket(s);
        return NET_INVALID;
    }
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *boundPort = ntohs(a.sin_port);
    return (NetSocket)s;
}

NetSocket netAccept(NetSocket listener, char* peer, size_t peerSize) {
    sockaddr_in a;
    int len = sizeof a;
    SOCKET s = accept((SOCKET)listener, reinterpret_cast<sockaddr*>(&a), &len);
    if (s == INVALID_SOCKET) return NET_INVALID;
    // Accepted sockets inherit non-blocking mode; reads follow readiness anyway.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    snprintf(peer, peerSize, "%s:%u", inet_ntoa(a.sin_addr), (unsigned)ntohs(a.sin_port));
    return (NetSocket)s;
}

long netReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize) {
    int n = recv((SOCKET)s, buffer, size > 0x7FFFFFFF ? 0x7FFFFFFF : (int)size, 0);
    if (n == SOCKET_ERROR) {
        snprintf(error, errorSize, "receive failed: WSAGetLastError=%d", WSAGetLastError());
        return -1;
    }
    return n;
}

void netClose(NetSocket s) { closesocket((SOCKET)s); }

bool netWaitReadable(const NetSocket* sockets, size_t count, int timeoutMs, bool* ready) {
    fd_set set;
    FD_ZERO(&set);
    for (size_t i = 0; i < count; ++i) FD_SET((SOCKET)sockets[i], &set);
    timeval t;
    t.tv_sec = timeoutMs / 1000;
    t.tv_usec = (timeoutMs % 1000) * 1000;
    int n = count ? select(0, &set, nullptr, nullptr, &t) : (Sleep((DWORD)timeoutMs), 0);
    if (n == SOCKET_ERROR) return false;
    for (size_t i = 0; i < count; ++i) ready[i] = n > 0 && FD_ISSET((SOCKET)sockets[i], &set);
    return true;
}

uint64_t netNowMillis() { return (uint64_t)GetTickCount64(); }

#include <fcntl.h>
#include <io.h>
void netBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }
