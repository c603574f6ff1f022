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

size_t netDescriptorLimit() { return SIZE_MAX; }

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
    // SOMAXCONN (0x7fffffff) lets the provider take its largest backlog.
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
            // Accepted sockets inherit non-blocking mode: reads go on until they would block.
            snprintf(peer, peerSize, "%s:%u", inet_ntoa(a.sin_addr), (unsigned)ntohs(a.sin_port));
            *result = (NetSocket)s;
            return NET_ACCEPTED;
        }
        int code = WSAGetLastError();
        // A connection reset while queued is simply gone; try the next one.
        if (code == WSAECONNRESET || code == WSAEINTR) continue;
        if (code == WSAEWOULDBLOCK) return NET_NONE;
        snprintf(error, errorSize, "accept failed: WSAGetLastError=%d", code);
        return code == WSAEMFILE || code == WSAENOBUFS ? NET_NO_DESCRIPTORS : NET_FAILED;
    }
}

long netReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize) {
    int n = recv((SOCKET)s, buffer, size > 0x7FFFFFFF ? 0x7FFFFFFF : (int)size, 0);
    if (n == SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) return NET_WOULD_BLOCK;
        snprintf(error, errorSize, "receive failed: WSAGetLastError=%d", code);
        return -1;
    }
    return n;
}

void netClose(NetSocket s) { closesocket((SOCKET)s); }

namespace {

// The watched sockets, in the order select() is given them.
std::vector<SOCKET> watched;
std::vector<size_t> watchedTokens;

bool watchSocket(NetSocket s, size_t token) {
    for (size_t i = 0; i < watched.size(); ++i)
        if (watched[i] == (SOCKET)s) return watchedTokens[i] = token, true;
    if (watched.size() >= FD_SETSIZE) return false;
    watched.push_back((SOCKET)s);
    watchedTokens.push_back(token);
    return true;
}

void unwatchSocket(NetSocket s) {
    for (size_t i = 0; i < watched.size(); ++i)
        if (watched[i] == (SOCKET)s) {
            watched[i] = watched.back();
            watchedTokens[i] = watchedTokens.back();
            watched.pop_back();
            watchedTokens.pop_back();
            return;
        }
}

void closeSocket(NetSocket s) {
    unwatchSocket(s);
    netClose(s);
}

long waitWatched(int timeoutMs, size_t* tokens, size_t max) {
    size_t count = watched.size();
    if (count == 0) {
        Sleep((DWORD)timeoutMs);
        return 0;
    }
    // Filled by hand: FD_SET and FD_ISSET search the whole set on every call.
    static std::unique_ptr<fd_set> set(new fd_set);
    for (size_t i = 0; i < count; ++i) set->fd_array[i] = watched[i];
    set->fd_count = (u_int)count;
    timeval t;
    t.tv_sec = timeoutMs / 1000;
    t.tv_usec = (timeoutMs % 1000) * 1000;
    int n = select(0, set.get(), nullptr, nullptr, &t);
    if (n == SOCKET_ERROR) return -1;
    if (n == 0) return 0;
    // select() leaves only the ready sockets in the set; find their tokens.
    std::vector<std::pair<SOCKET, size_t>> index(count);
    for (size_t i = 0; i < count; ++i) index[i] = std::make_pair(watched[i], watchedTokens[i]);
    std::sort(index.begin(), index.end());
    long found = 0;
    for (u_int k = 0; k < set->fd_count && (size_t)found < max; ++k) {
        auto at = std::lower_bound(index.begin(), index.end(),
                                   std::make_pair(set->fd_array[k], (size_t)0));
        if (at != index.end() && at->first == set->fd_array[k]) tokens[found++] = at->second;
    }
    return found;
}

}  // namespace

ServeIo netServeIo(const char** message) {
    *message = nullptr;
    return ServeIo{netStopRequested, netNowMillis, netAccept,    netReceive,
                   closeSocket,      watchSocket,  unwatchSocket, waitWatched};
}

uint64_t netNowMillis() { return (uint64_t)GetTickCount64(); }

#include <fcntl.h>
#include <io.h>
void netBinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {

void systemMessage(DWORD code, char* text, size_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, (DWORD)size, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    if (n == 0)
        snprintf(text, size, "error %lu", (unsigned long)code);
    else
        text[n] = 0;
}

bool fileIdentity(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(h, info) != 0;
}

}  // namespace

NetInput netOpenInput(const char* path, char* error, size_t errorSize) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        char reason[256];
        systemMessage(GetLastError(), reason, sizeof reason);
        snprintf(error, errorSize, "cannot open %s: %s", path, reason);
        return NET_NO_INPUT;
    }
    return (NetInput)h;
}

long netReadInput(NetInput input, char* buffer, size_t size, char* error, size_t errorSize) {
    if (netStopRequested()) return NET_INPUT_STOPPED;
    DWORD n = 0;
    if (!ReadFile((HANDLE)input, buffer, size > 0x10000000 ? 0x10000000 : (DWORD)size, &n,
                  nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        char reason[256];
        systemMessage(code, reason, sizeof reason);
        snprintf(error, errorSize, "reading failed: %s", reason);
        return -1;
    }
    return (long)n;
}

void netCloseInput(NetInput input) { CloseHandle((HANDLE)input); }

bool netSameFile(const char* input, const char* output) {
    HANDLE in = CreateFileA(input, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE out =
        output == nullptr
            ? GetStdHandle(STD_OUTPUT_HANDLE)
            : CreateFileA(output, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = fileIdentity(in, &a) && fileIdentity(out, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (output != nullptr && out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return same;
}
