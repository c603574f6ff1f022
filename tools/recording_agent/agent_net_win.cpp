// Winsock's select() takes at most FD_SETSIZE sockets; raise it from 64
// above the agent's largest connection limit. select() rather than WSAPoll
// keeps the program loading on systems older than Vista.
#define FD_SETSIZE 4100
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "agent_net.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

volatile LONG stopRequested = 0;

BOOL WINAPI onConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&stopRequested, 1);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

bool netStartup() {
    WSADATA data;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

bool netStopRequested() { return InterlockedCompareExchange(&stopRequested, 0, 0) != 0; }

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
    ioctlsocket(s, (long)FIONBIO, &nonBlocking);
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

NetAcceptResult netAccept(NetSocket listener, NetSocket* result, char* peer, size_t peerSize,
                          char* error, size_t errorSize) {
    for (;;) {
        sockaddr_in a;
        int len = sizeof a;
        SOCKET s = accept((SOCKET)listener, reinterpret_cast<sockaddr*>(&a), &len);
        if (s != INVALID_SOCKET) {
            // Accepted sockets inherit non-blocking mode; reads follow readiness anyway.
            u_long blocking = 0;
            ioctlsocket(s, (long)FIONBIO, &blocking);
            snprintf(peer, peerSize, "%s:%u", inet_ntoa(a.sin_addr), (unsigned)ntohs(a.sin_port));
            *result = (NetSocket)s;
            return NET_ACCEPTED;
        }
        int code = WSAGetLastError();
        // A connection reset while queued is simply gone; try the next one.
        if (code == WSAECONNRESET || code == WSAEINTR) continue;
        if (code == WSAEWOULDBLOCK) return NET_NONE;
        snprintf(error, errorSize, "accept failed: WSAGetLastError=%d", code);
        return NET_FAILED;
    }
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
    for (size_t i = 0; i < count; ++i) ready[i] = false;
    if (count > FD_SETSIZE) return false;
    if (count == 0) {
        Sleep((DWORD)timeoutMs);
        return true;
    }
    // Filled by hand: FD_SET and FD_ISSET search the whole set on every call.
    static std::unique_ptr<fd_set> set(new fd_set);
    for (size_t i = 0; i < count; ++i) set->fd_array[i] = (SOCKET)sockets[i];
    set->fd_count = (u_int)count;
    timeval t;
    t.tv_sec = timeoutMs / 1000;
    t.tv_usec = (timeoutMs % 1000) * 1000;
    int n = select(0, set.get(), nullptr, nullptr, &t);
    if (n == SOCKET_ERROR) return false;
    if (n == 0) return true;
    // select() leaves only the ready sockets in the set; find their indexes.
    std::vector<std::pair<SOCKET, size_t>> index(count);
    for (size_t i = 0; i < count; ++i) index[i] = std::make_pair((SOCKET)sockets[i], i);
    std::sort(index.begin(), index.end());
    for (u_int k = 0; k < set->fd_count; ++k) {
        auto at = std::lower_bound(index.begin(), index.end(),
                                   std::make_pair(set->fd_array[k], (size_t)0));
        if (at != index.end() && at->first == set->fd_array[k]) ready[at->second] = true;
    }
    return true;
}

uint64_t netNowMillis() { return (uint64_t)GetTickCount64(); }

#include <fcntl.h>
#include <io.h>
void netBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }
