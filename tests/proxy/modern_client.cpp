// A Windows program of our own that does its networking the way current
// runtimes do: overlapped operations on completion ports, completion routines
// and events, connections opened with ConnectEx and AcceptEx, datagrams and
// wide name lookups. modern_check.py runs it against a peer of its own, once
// with the proxy beside it and once without, and compares.
//
//   modern_client MODE PEER_PORT
//
// Every receive is started, and has returned pending, before the request that
// makes the peer answer is sent: a recorder that waited for it would hang.
// The program prints its results (what it received, how) on standard output;
// they must be the same with and without the recorder. Waits are bounded.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Upper bound, in milliseconds, on each wait for a completion, an event or an accept.
const DWORD kWait = 10000;
// Counted by CHECK across the whole run; each mode returns 1 if any check failed.
int failures;

// Reports the failure and its line on stderr and counts it, but does not stop. Code that cannot go
// on tests the condition again itself.
#define CHECK(cond, ...)                                 \
    do {                                                 \
        if (!(cond)) {                                   \
            fprintf(stderr, "modern_client: " __VA_ARGS__); \
            fprintf(stderr, " (line %d)\n", __LINE__);   \
            ++failures;                                  \
        }                                                \
    } while (0)

// Port 0 asks bind for any free port.
sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void result(const char* what, const char* bytes, DWORD n) {
    // %.*s prints exactly n bytes, so the buffer needs no terminator. Flushing keeps this line's
    // order on stdout for the comparison.
    printf("%s %lu [%.*s]\n", what, (unsigned long)n, (int)n, bytes);
    fflush(stdout);
}

// ConnectEx and AcceptEx are not exported. Their pointers are fetched through WSAIoctl with the
// function's GUID, and null comes back after a counted failure.
template <typename Fn>
Fn extension(SOCKET s, GUID guid) {
    Fn fn = nullptr;
    DWORD bytes = 0;
    int r = WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn,
                     &bytes, nullptr, nullptr);
    CHECK(r == 0 && fn != nullptr, "WSAIoctl extension (%d)", WSAGetLastError());
    return fn;
}

// Must be called right after the operation so WSAGetLastError still holds its error. An operation
// that completes at once fails the check, because the test needs it still in flight when the
// request goes out.
bool pending(int r) {
    int error = WSAGetLastError();
    CHECK(r == SOCKET_ERROR && error == WSA_IO_PENDING, "not pending: %d (%d)", r, error);
    return r == SOCKET_ERROR && error == WSA_IO_PENDING;
}

// ---- a completion port drained by GetQueuedCompletionStatusEx -------------

typedef BOOL(WINAPI* GqcsExFn)(HANDLE, LPOVERLAPPED_ENTRY, ULONG, PULONG, DWORD, BOOL);

// Waits for the operation of ov on the port, as libuv does.
DWORD drain(GqcsExFn gqcsEx, HANDLE port, OVERLAPPED* ov) {
    // At most 20 rounds, each taking up to 4 entries and waiting up to kWait. Entries for other
    // OVERLAPPED structures are dropped, and 0 is returned on timeout.
    for (int round = 0; round < 20; ++round) {
        OVERLAPPED_ENTRY entries[4];
        ULONG removed = 0;
        if (!gqcsEx(port, entries, 4, &removed, kWait, FALSE)) break;
        for (ULONG i = 0; i < removed; ++i)
            if (entries[i].lpOverlapped == ov) return entries[i].dwNumberOfBytesTransferred;
    }
    CHECK(false, "no completion on the port");
    return 0;
}

int runPort(int peerPort) {
    // Obtained at run time, not imported: the recorder must still see it.
    GqcsExFn gqcsEx = reinterpret_cast<GqcsExFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetQueuedCompletionStatusEx")));
    CHECK(gqcsEx != nullptr, "GetQueuedCompletionStatusEx");
    if (gqcsEx == nullptr) return 1;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    // Once the socket is tied to the port, every overlapped completion on s is queued to that
    // port.
    HANDLE port = CreateIoCompletionPort((HANDLE)s, nullptr, 7, 0);
    CHECK(port != nullptr, "CreateIoCompletionPort");
    sockaddr_in any = loopback(0);
    // ConnectEx works only on a bound socket, hence the bind to port 0.
    bind(s, (sockaddr*)&any, sizeof any);
    LPFN_CONNECTEX connectEx = extension<LPFN_CONNECTEX>(s, WSAID_CONNECTEX);
    if (connectEx == nullptr) return 1;
    sockaddr_in to = loopback(peerPort);
    OVERLAPPED ov = {};
    char first[] = "port hello";
    DWORD sent = 0;
    // Sends "port hello" with the connect, 10 bytes without the terminator, so drain should report
    // 10.
    BOOL ok = connectEx(s, (sockaddr*)&to, sizeof to, first, sizeof first - 1, &sent, &ov);
    // ConnectEx returns BOOL, so SOCKET_ERROR is passed to test its last error.
    if (!ok) pending(SOCKET_ERROR);
    DWORD n = drain(gqcsEx, port, &ov);
    result("connected, first data sent", first, n);
    // Without this, the socket connected by ConnectEx does not carry its connected state for later
    // calls such as getpeername or shutdown.
    setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);

    for (int i = 0; i < 3; ++i) {
        char buffer[64];
        WSABUF in = {sizeof buffer, buffer};
        DWORD received = 0, flags = 0;
        OVERLAPPED rov = {};
        if (!pending(WSARecv(s, &in, 1, &received, &flags, &rov, nullptr))) return 1;
        char request[32];
        int len = snprintf(request, sizeof request, "request %d\n", i);
        WSABUF out = {(ULONG)len, request};
        OVERLAPPED sov = {};
        // With an OVERLAPPED on a socket tied to the port, the send queues a completion packet
        // whether it finishes at once or later, so the loop below waits for it too.
        int r = WSASend(s, &out, 1, &sent, 0, &sov, nullptr);
        CHECK(r == 0 || WSAGetLastError() == WSA_IO_PENDING, "WSASend (%d)", WSAGetLastError());
        // Both completions come through the port, in whichever order.
        DWORD got = 0;
        bool sendSeen = false, recvSeen = false;
        for (int round = 0; round < 20 && !(sendSeen && recvSeen); ++round) {
            OVERLAPPED_ENTRY entries[4];
            ULONG removed = 0;
            if (!gqcsEx(port, entries, 4, &removed, kWait, FALSE)) break;
            for (ULONG k = 0; k < removed; ++k) {
                if (entries[k].lpOverlapped == &rov) {
                    recvSeen = true;
                    got = entries[k].dwNumberOfBytesTransferred;
                } else if (entries[k].lpOverlapped == &sov) {
                    sendSeen = true;
                }
            }
        }
        // Both must come through, in any order, before the reply is printed. got holds the
        // receive's byte count.
        CHECK(sendSeen && recvSeen, "completions %d %d", sendSeen, recvSeen);
        result("port reply", buffer, got);
    }
    closesocket(s);
    CloseHandle(port);
    return failures == 0 ? 0 : 1;
}

// ---- completion routines in alertable waits ---------------------------------

int routineCalls;
// Set by onReceive, and 0 when the receive failed.
DWORD routineBytes;
// Runs on this thread only during an alertable wait, here SleepEx with TRUE.
void CALLBACK onReceive(DWORD error, DWORD transferred, LPWSAOVERLAPPED, DWORD) {
    ++routineCalls;
    routineBytes = error == 0 ? transferred : 0;
}

// A blocking connect on an overlapped socket. The socket is returned even if the connect failed,
// after counting the failure.
SOCKET connected(int peerPort) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in to = loopback(peerPort);
    int r = connect(s, (sockaddr*)&to, sizeof to);
    CHECK(r == 0, "connect (%d)", WSAGetLastError());
    return s;
}

int runRoutine(int peerPort) {
    SOCKET s = connected(peerPort);
    for (int i = 0; i < 3; ++i) {
        char buffer[64];
        WSABUF in = {sizeof buffer, buffer};
        DWORD received = 0, flags = 0;
        WSAOVERLAPPED ov = {};
        // Reset before each receive so the check below counts calls for this receive only.
        routineCalls = 0;
        if (!pending(WSARecv(s, &in, 1, &received, &flags, &ov, onReceive))) return 1;
        char request[32];
        int len = snprintf(request, sizeof request, "request %d\n", i);
        CHECK(send(s, request, len, 0) == len, "send");
        // Up to 100 alertable sleeps of 100 ms, 10 s in all, the same bound as kWait.
        for (int k = 0; k < 100 && routineCalls == 0; ++k) SleepEx(100, TRUE);
        CHECK(routineCalls == 1, "routine ran %d times", routineCalls);
        result("routine reply", buffer, routineBytes);
    }
    closesocket(s);
    return failures == 0 ? 0 : 1;
}

// ---- events and WSAGetOverlappedResult ----------------------------------------

int runEvent(int peerPort) {
    SOCKET s = connected(peerPort);
    for (int i = 0; i < 3; ++i) {
        char b1[4], b2[60];
        // A scatter receive: a reply longer than 4 bytes continues in b2. For example, a 10-byte
        // reply puts 4 bytes in b1 and 6 in b2, which the memcpy calls below rejoin.
        WSABUF in[] = {{sizeof b1, b1}, {sizeof b2, b2}};
        DWORD received = 0, flags = 0;
        WSAOVERLAPPED ov = {};
        ov.hEvent = WSACreateEvent();
        if (!pending(WSARecv(s, in, 2, &received, &flags, &ov, nullptr))) return 1;
        // Still in flight: asking without waiting says so.
        DWORD n = 0;
        // With fWait FALSE, an operation still in flight returns FALSE with WSA_IO_INCOMPLETE.
        BOOL ok = WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags);
        CHECK(!ok && WSAGetLastError() == WSA_IO_INCOMPLETE, "early result %d (%d)", ok,
              WSAGetLastError());
        char request[32];
        int len = snprintf(request, sizeof request, "request %d\n", i);
        CHECK(send(s, request, len, 0) == len, "send");
        CHECK(WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, kWait, FALSE) == WSA_WAIT_EVENT_0, "wait");
        ok = WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags);
        CHECK(ok, "WSAGetOverlappedResult (%d)", WSAGetLastError());
        char joined[64];
        memcpy(joined, b1, n < 4 ? n : 4);
        if (n > 4) memcpy(joined + 4, b2, n - 4);
        result("event reply", joined, n);
        WSACloseEvent(ov.hEvent);
    }
    closesocket(s);
    return failures == 0 ? 0 : 1;
}

// ---- AcceptEx -------------------------------------------------------------------

int runAccept() {
    SOCKET l = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in any = loopback(0);
    int len = sizeof any;
    bind(l, (sockaddr*)&any, sizeof any);
    listen(l, 4);
    // Reads back the port that bind chose.
    getsockname(l, (sockaddr*)&any, &len);
    LPFN_ACCEPTEX acceptEx = extension<LPFN_ACCEPTEX>(l, WSAID_ACCEPTEX);
    if (acceptEx == nullptr) return 1;
    SOCKET a = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    // 16 bytes of first data, plus two address areas each at least 16 bytes larger than the
    // largest address, as AcceptEx requires.
    char output[16 + 2 * (sizeof(sockaddr_in6) + 16)];
    DWORD received = 0;
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // With a nonzero data length, AcceptEx completes only once the peer has also sent data, so n
    // counts those bytes.
    BOOL ok = acceptEx(l, a, output, 16, sizeof(sockaddr_in6) + 16, sizeof(sockaddr_in6) + 16,
                       &received, &ov);
    // AcceptEx returns BOOL; pending reads the last error it set.
    if (!ok && !pending(SOCKET_ERROR)) return 1;
    // The peer connects only once it knows the port.
    printf("listening %d\n", ntohs(any.sin_port));
    fflush(stdout);
    CHECK(WaitForSingleObject(ov.hEvent, kWait) == WAIT_OBJECT_0, "accept wait");
    DWORD n = 0;
    ok = GetOverlappedResult((HANDLE)l, &ov, &n, FALSE);
    CHECK(ok, "GetOverlappedResult (%lu)", GetLastError());
    result("accepted with", output, n);
    // Gives the accepted socket the listener's context, which it needs for later calls such as
    // getpeername or shutdown.
    setsockopt(a, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (char*)&l, sizeof l);
    const char reply[] = "welcome\n";
    CHECK(send(a, reply, sizeof reply - 1, 0) == (int)sizeof reply - 1, "send");
    char buffer[64];
    int r = recv(a, buffer, sizeof buffer, 0);
    // A failed or closed recv is printed as 0 bytes.
    result("accept tail", buffer, (DWORD)(r > 0 ? r : 0));
    closesocket(a);
    closesocket(l);
    CloseHandle(ov.hEvent);
    return failures == 0 ? 0 : 1;
}

// ---- datagrams -------------------------------------------------------------------

int runUdp(int peerPort) {
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in any = loopback(0);
    bind(s, (sockaddr*)&any, sizeof any);
    sockaddr_in to = loopback(peerPort);
    // Blocking: sendto, then recvfrom.
    CHECK(sendto(s, "ping 0", 6, 0, (sockaddr*)&to, sizeof to) == 6, "sendto");
    char buffer[64];
    sockaddr_in from = {};
    int fromlen = sizeof from;
    int r = recvfrom(s, buffer, sizeof buffer, 0, (sockaddr*)&from, &fromlen);
    result("recvfrom", buffer, (DWORD)(r > 0 ? r : 0));
    // The reply must come from the peer's own port.
    CHECK(ntohs(from.sin_port) == peerPort, "peer port %d", ntohs(from.sin_port));
    // Overlapped: WSARecvFrom pending, then WSASendTo, completion by event.
    WSABUF in = {sizeof buffer, buffer};
    DWORD received = 0, flags = 0;
    WSAOVERLAPPED ov = {};
    ov.hEvent = WSACreateEvent();
    // recvfrom overwrote fromlen, so it is reset before being passed again.
    fromlen = sizeof from;
    if (!pending(WSARecvFrom(s, &in, 1, &received, &flags, (sockaddr*)&from, &fromlen, &ov, nullptr)))
        return 1;
    char ping[] = "ping 1";
    WSABUF out = {6, ping};
    DWORD sent = 0;
    // No OVERLAPPED is given, so this send completes before returning, on the overlapped socket.
    r = WSASendTo(s, &out, 1, &sent, 0, (sockaddr*)&to, sizeof to, nullptr, nullptr);
    CHECK(r == 0 && sent == 6, "WSASendTo (%d)", WSAGetLastError());
    CHECK(WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, kWait, FALSE) == WSA_WAIT_EVENT_0, "wait");
    DWORD n = 0;
    CHECK(WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags), "WSAGetOverlappedResult");
    result("WSARecvFrom", buffer, n);
    WSACloseEvent(ov.hEvent);
    closesocket(s);
    return failures == 0 ? 0 : 1;
}

// ---- wide name lookups --------------------------------------------------------------

int runAddrInfoW() {
    // Restricted to IPv4 so each result can be printed with inet_ntoa.
    ADDRINFOW hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    int r = GetAddrInfoW(L"localhost", L"80", &hints, &list);
    CHECK(r == 0 && list != nullptr, "GetAddrInfoW (%d)", r);
    for (ADDRINFOW* e = list; e != nullptr; e = e->ai_next) {
        char text[64];
        sockaddr_in* in = (sockaddr_in*)e->ai_addr;
        snprintf(text, sizeof text, "%s", inet_ntoa(in->sin_addr));
        result("GetAddrInfoW", text, (DWORD)strlen(text));
    }
    FreeAddrInfoW(list);

    ADDRINFOEXW exHints = {};
    exHints.ai_family = AF_INET;
    exHints.ai_socktype = SOCK_STREAM;
    ADDRINFOEXW* exList = nullptr;
    r = GetAddrInfoExW(L"localhost", L"80", NS_DNS, nullptr, &exHints, &exList, nullptr, nullptr,
                       nullptr, nullptr);
    CHECK(r == 0 && exList != nullptr, "GetAddrInfoExW (%d)", r);
    // (The MinGW header gives ai_next a type of its own.)
    for (ADDRINFOEXW* e = exList; e != nullptr; e = reinterpret_cast<ADDRINFOEXW*>(e->ai_next)) {
        char text[64];
        snprintf(text, sizeof text, "%s", inet_ntoa(((sockaddr_in*)e->ai_addr)->sin_addr));
        result("GetAddrInfoExW", text, (DWORD)strlen(text));
    }
    // Freed only when a list came back.
    if (exList != nullptr) FreeAddrInfoExW(exList);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so CHECK messages appear at once and in order.
    setvbuf(stderr, nullptr, _IONBF, 0);
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    // Stays 2 for an unknown mode, which sets usage errors apart from check failures (1).
    int status = 2;
    // The peer port defaults to 0 when absent; the accept and addrinfow modes ignore it.
    int peer = argc > 2 ? atoi(argv[2]) : 0;
    if (argc > 1 && strcmp(argv[1], "port") == 0) status = runPort(peer);
    else if (argc > 1 && strcmp(argv[1], "routine") == 0) status = runRoutine(peer);
    else if (argc > 1 && strcmp(argv[1], "event") == 0) status = runEvent(peer);
    else if (argc > 1 && strcmp(argv[1], "accept") == 0) status = runAccept();
    else if (argc > 1 && strcmp(argv[1], "udp") == 0) status = runUdp(peer);
    else if (argc > 1 && strcmp(argv[1], "addrinfow") == 0) status = runAddrInfoW();
    else fprintf(stderr, "usage: modern_client port|routine|event|accept|udp|addrinfow [PEER_PORT]\n");
    WSACleanup();
    return status;
}
