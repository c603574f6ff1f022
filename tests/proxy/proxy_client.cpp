// A Windows program of our own that loads the proxy ws2_32.dll from its own
// directory and exercises every recorded call against a local server. It
// writes the elements it expects the agent to receive, in ticket order, to an
// expectations file; check_wine.py compares them with what the agent got.
// In expected lines "{ts}", "{ticket}" and "{dur}" stand for values the
// program cannot know; the checker reads them and checks their order.
//
//   proxy_client main EXPECTATIONS   every recorded call, plus pass-throughs
//   proxy_client threads N CALLS     N threads making CALLS recorded calls each
//   proxy_client sends N CALLS [exit] N threads sending CALLS datagrams each, then
//                                    the end at once (ExitProcess on a thread with exit)
//   proxy_client quiet               pass-through calls only: sends nothing
//   proxy_client noagent             recorded calls with no agent listening
//   proxy_client ordinals            WSAStartup and send, imported by ordinal
//
// Results and error values of every call are checked here against the
// platform's own library (loaded by full path), so a wrong one fails the run.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "event_element.h"  // escapeBytes, for the expected "data" texts

namespace {

int failures;
std::vector<std::string> expected;

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "proxy_client: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    ++failures;
}

#define CHECK(cond, ...) \
    do {                 \
        if (!(cond)) fail(__VA_ARGS__); \
    } while (0)

std::string hex(unsigned long long v) {
    char text[32];
    snprintf(text, sizeof text, "%llx", v);
    return text;
}

std::string escaped(const char* bytes, size_t n) {
    std::string out(n * 6 + 1, '\0');
    out.resize(escapeBytes(reinterpret_cast<const unsigned char*>(bytes), (uint32_t)n, &out[0]));
    return out;
}

std::string head() { return "timestamp_I8=\"{ts}\" ticket_I4=\"{ticket}\""; }
std::string pidAttr() { return "pid_I4=\"" + hex(GetCurrentProcessId()) + "\""; }
std::string sock(SOCKET s) { return hex((uint32_t)s); }
// The end of the elements that do not lead with the pid, and of transfers.
std::string pidLast() { return " " + pidAttr(); }
std::string transferEnd() { return " duration_I4=\"{dur}\"" + pidLast(); }

// What a connected or accepted socket says of itself, as the recorder writes it.
std::string ownSide(SOCKET s) {
    int type = 0, typeLength = sizeof type;
    std::string e;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, (char*)&type, &typeLength) == 0)
        e += " type_I4=\"" + hex((unsigned)type) + "\"";
    sockaddr_storage own = {};
    int ownLength = sizeof own;
    if (getsockname(s, (sockaddr*)&own, &ownLength) != 0) return e;
    if (own.ss_family == AF_INET) {
        sockaddr_in* in = (sockaddr_in*)&own;
        e += std::string(" localip_AS=\"") + inet_ntoa(in->sin_addr) + "\" localport_I4=\"" +
             hex(ntohs(in->sin_port)) + "\"";
    } else if (own.ss_family == AF_INET6) {
        sockaddr_in6* in6 = (sockaddr_in6*)&own;
        std::string ip;
        for (int i = 0; i < 8; ++i)
            ip += (i ? ":" : "") + hex((unsigned)(in6->sin6_addr.s6_addr[2 * i] << 8 |
                                                  in6->sin6_addr.s6_addr[2 * i + 1]));
        e += " localip_AS=\"" + ip + "\" localport_I4=\"" + hex(ntohs(in6->sin6_port)) + "\"";
    }
    return e;
}

void expectSend(SOCKET s, const char* bytes, int len, int result) {
    std::string e = "<send " + head() + " socket_U4=\"" + sock(s) + "\"";
    if (len > 0) e += " data_AS=\"" + escaped(bytes, (size_t)len) + "\"";
    e += " length_I4=\"" + hex((uint32_t)len) + "\" return_I4=\"" + hex((uint32_t)result) + "\"" +
         transferEnd() + "/>";
    expected.push_back(e);
}

void expectRecv(SOCKET s, const char* bytes, int len, int result) {
    expected.push_back("<receive " + head() + " socket_U4=\"" + sock(s) + "\" data_AS=\"" +
                       escaped(bytes, (size_t)result) + "\" length_I4=\"" + hex((uint32_t)len) +
                       "\" return_I4=\"" + hex((uint32_t)result) + "\"" + transferEnd() + "/>");
}

void expectConnect(SOCKET s, const char* family, const std::string& address, int result) {
    expected.push_back("<connect " + pidAttr() + " family_AS=\"" + family + "\" " + head() +
                       " socket_U4=\"" + sock(s) + "\"" + address + " duration_I4=\"{dur}\" return_I4=\"" +
                       hex((uint32_t)result) + "\"" + (result == 0 ? ownSide(s) : "") + "/>");
}

// ---- the platform's own library, for comparing pass-through results ------

HMODULE systemWinsock;
HMODULE proxyModule;
template <typename Fn>
Fn systemFunction(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(systemWinsock, name)));
}

void loadSystemWinsock() {
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, MAX_PATH - 16);
    strcpy(path + n, "\\ws2_32.dll");
    systemWinsock = LoadLibraryA(path);
    // The module this program's imports lead to must be the proxy, not the system's.
    HMODULE imported = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(&closesocket)), &imported);
    char importedPath[MAX_PATH] = "";
    GetModuleFileNameA(imported, importedPath, MAX_PATH);
    CHECK(systemWinsock != nullptr && imported != nullptr && imported != systemWinsock,
          "the proxy was not loaded in place of the system library (%s)", importedPath);
    proxyModule = imported;
}

// Calls the pass-through export and the system's function with the same
// arguments and compares result and error value.
void comparePassThrough() {
    typedef int(WSAAPI * BindFn)(SOCKET, const sockaddr*, int);
    typedef int(WSAAPI * ListenFn)(SOCKET, int);
    typedef int(WSAAPI * SelectFn)(int, fd_set*, fd_set*, fd_set*, const timeval*);
    typedef int(WSAAPI * IoctlFn)(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, void*, void*);
    BindFn realBind = systemFunction<BindFn>("bind");
    ListenFn realListen = systemFunction<ListenFn>("listen");
    SelectFn realSelect = systemFunction<SelectFn>("select");
    IoctlFn realIoctl = systemFunction<IoctlFn>("WSAIoctl");

    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET bogus = (SOCKET)0x7ffffff0;
    struct Pair { int mine, theirs, mineError, theirsError; const char* what; };
    std::vector<Pair> pairs;
    int r;
    r = bind(bogus, (sockaddr*)&a, sizeof a);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "bind on a bad socket"});
    pairs.back().theirs = realBind(bogus, (sockaddr*)&a, sizeof a);
    pairs.back().theirsError = WSAGetLastError();
    r = listen(bogus, 5);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "listen on a bad socket"});
    pairs.back().theirs = realListen(bogus, 5);
    pairs.back().theirsError = WSAGetLastError();
    timeval zero = {0, 0};
    r = select(0, nullptr, nullptr, nullptr, &zero);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "select of nothing"});
    pairs.back().theirs = realSelect(0, nullptr, nullptr, nullptr, &zero);
    pairs.back().theirsError = WSAGetLastError();
    DWORD bytes = 0;
    r = WSAIoctl(bogus, FIONBIO, nullptr, 0, nullptr, 0, &bytes, nullptr, nullptr);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "WSAIoctl on a bad socket"});
    pairs.back().theirs = realIoctl(bogus, FIONBIO, nullptr, 0, nullptr, 0, &bytes, nullptr, nullptr);
    pairs.back().theirsError = WSAGetLastError();
    // And successes: one socket through the proxy, one through the system.
    SOCKET mine = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET theirs = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    WSASetLastError(1234);
    r = bind(mine, (sockaddr*)&a, sizeof a);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "bind"});
    WSASetLastError(1234);
    pairs.back().theirs = realBind(theirs, (sockaddr*)&a, sizeof a);
    pairs.back().theirsError = WSAGetLastError();
    WSASetLastError(1234);
    r = listen(mine, 5);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "listen"});
    WSASetLastError(1234);
    pairs.back().theirs = realListen(theirs, 5);
    pairs.back().theirsError = WSAGetLastError();
    WSASetLastError(1234);
    r = WSAIoctl(mine, FIONBIO, &on, sizeof on, nullptr, 0, &bytes, nullptr, nullptr);
    pairs.push_back({r, 0, WSAGetLastError(), 0, "WSAIoctl"});
    WSASetLastError(1234);
    pairs.back().theirs = realIoctl(theirs, FIONBIO, &on, sizeof on, nullptr, 0, &bytes, nullptr, nullptr);
    pairs.back().theirsError = WSAGetLastError();
    for (const Pair& p : pairs)
        CHECK(p.mine == p.theirs && p.mineError == p.theirsError,
              "%s: %d/%d through the proxy, %d/%d from the system", p.what, p.mine, p.mineError,
              p.theirs, p.theirsError);
    // Closed through the system library: not a recorded call.
    systemFunction<int(WSAAPI*)(SOCKET)>("closesocket")(mine);
    systemFunction<int(WSAAPI*)(SOCKET)>("closesocket")(theirs);
}

// ---- helpers ------------------------------------------------------------

SOCKET listener(int family, int* port) {
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a = {};
    int len;
    if (family == AF_INET) {
        sockaddr_in* in = (sockaddr_in*)&a;
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
    } else {
        sockaddr_in6* in6 = (sockaddr_in6*)&a;
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
    }
    CHECK(bind(s, (sockaddr*)&a, len) == 0 && listen(s, 16) == 0, "listen (%d)", WSAGetLastError());
    getsockname(s, (sockaddr*)&a, &len);
    *port = ntohs(family == AF_INET ? ((sockaddr_in*)&a)->sin_port : ((sockaddr_in6*)&a)->sin6_port);
    return s;
}

sockaddr_in loopback4(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((u_short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_in6 loopback6(int port) {
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((u_short)port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

SOCKET acceptOne(SOCKET l) {
    SOCKET a = accept(l, nullptr, nullptr);
    CHECK(a != INVALID_SOCKET, "accept (%d)", WSAGetLastError());
    expected.push_back("<accept " + pidAttr() + " " + head() + " from_U4=\"" + sock(l) +
                       "\" socket_U4=\"" + sock(a) + "\"" + ownSide(a) + "/>");
    return a;
}

// recv until n bytes have come, expecting one element per call.
void recvAll(SOCKET s, int n, int flags = 0) {
    char buffer[256];
    int got = 0;
    while (got < n) {
        int r = recv(s, buffer, n - got < (int)sizeof buffer ? n - got : (int)sizeof buffer, flags);
        if (r <= 0) {
            fail("recv (%d, %d)", r, WSAGetLastError());
            return;
        }
        expectRecv(s, buffer, n - got < (int)sizeof buffer ? n - got : (int)sizeof buffer, r);
        got += r;
    }
}

void sendText(SOCKET s, const char* bytes, int len) {
    int r = send(s, bytes, len, 0);
    CHECK(r == len, "send (%d, %d)", r, WSAGetLastError());
    expectSend(s, bytes, len, r);
}

void expectWSARecv(SOCKET s, WSABUF* buffers, DWORD count, DWORD received, int result) {
    std::string e = "<receive " + head() + " socket_U4=\"" + sock(s) + "\"";
    DWORD before = 0;
    for (DWORD i = 0; i < count; ++i) {
        DWORD piece = before >= received ? 0 : (buffers[i].len < received - before ? buffers[i].len : received - before);
        if (piece > 0) e += " data_AS=\"" + escaped(buffers[i].buf, piece) + "\"";
        e += " length_U4=\"" + hex(piece) + "\"";
        before += buffers[i].len;
    }
    e += " return_I4=\"" + hex((uint32_t)result) + "\"" + transferEnd() + "/>";
    expected.push_back(e);
}

struct LateSend {
    SOCKET s;
    const char* bytes;
    int len;
};

DWORD WINAPI sendLater(void* arg) {
    LateSend* late = static_cast<LateSend*>(arg);
    Sleep(300);
    send(late->s, late->bytes, late->len, 0);
    return 0;
}

int routineCalls;
DWORD routineBytes;
void CALLBACK routine(DWORD error, DWORD transferred, LPWSAOVERLAPPED, DWORD) {
    ++routineCalls;
    routineBytes = error == 0 ? transferred : 0;
}

void hostLookups() {
    const char* names[] = {"localhost", "nonexistent.invalid", nullptr};
    for (const char* name : names) {
        hostent* h = gethostbyname(name);
        std::string nameAttr = " name_AS=\"" + (name ? escaped(name, strlen(name)) : std::string()) + "\"";
        if (h == nullptr) {
            expected.push_back("<addrinfo " + head() + nameAttr + " return_U4=\"0\"" + pidLast() + "/>");
            continue;
        }
        CHECK(h->h_addrtype == AF_INET, "gethostbyname(%s) type %d", name ? name : "(none)", h->h_addrtype);
        // Copy the addresses before inet_ntoa, which shares the thread's buffers.
        std::vector<in_addr> addresses;
        for (char** p = h->h_addr_list; *p != nullptr; ++p) {
            in_addr a;
            memcpy(&a, *p, 4);
            addresses.push_back(a);
        }
        for (const in_addr& a : addresses)
            expected.push_back("<addrinfo " + head() + " family_AS=\"AF_INET\"" + nameAttr +
                               " ip_AS=\"" + inet_ntoa(a) + "\"" + pidLast() + "/>");
    }

    struct Query { const char* node; const char* service; int flags; } queries[] = {
        {"localhost", "80", 0},
        {nullptr, "80", AI_PASSIVE},
    };
    for (const Query& q : queries) {
        addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = q.flags;
        addrinfo* list = nullptr;
        int r = getaddrinfo(q.node, q.service, &hints, &list);
        CHECK(r == 0 && list != nullptr, "getaddrinfo(%s, %s) = %d", q.node ? q.node : "(none)", q.service, r);
        const char* name = q.node ? q.node : q.service;
        for (addrinfo* e = list; e != nullptr; e = e->ai_next) {
            std::string line = "<addrinfo " + head() + " family_AS=\"" +
                               (e->ai_family == AF_INET ? "AF_INET" : e->ai_family == AF_INET6 ? "AF_INET6" : "?") +
                               "\" name_AS=\"" + name + "\"";
            if (e->ai_family == AF_INET)
                line += std::string(" ip_AS=\"") + inet_ntoa(((sockaddr_in*)e->ai_addr)->sin_addr) + "\"";
            expected.push_back(line + pidLast() + "/>");
        }
        freeaddrinfo(list);
    }

    static char buffer[MAXGETHOSTSTRUCT];
    WSAAsyncGetHostByName(nullptr, WM_USER, "localhost", buffer, sizeof buffer);
    expected.push_back("<addrinfo " + head() + " name_AS=\"localhost\"" + pidLast() + "/>");
}

int runMain(const char* expectationsPath) {
    loadSystemWinsock();
    comparePassThrough();

    int port;
    SOCKET l = listener(AF_INET, &port);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = loopback4(port);
    int r = connect(c, (sockaddr*)&to, sizeof to);
    CHECK(r == 0, "connect (%d)", WSAGetLastError());
    expectConnect(c, "AF_INET", " ip_AS=\"127.0.0.1\" port_I4=\"" + hex((unsigned)port) + "\"", r);
    SOCKET a = acceptOne(l);

    // Text, binary and zero-length payloads, both ways.
    sendText(c, "HELLO\r\n", 7);
    recvAll(a, 7);
    const char binary[] = {0, '\xff', '"', '\n', '<', '&', '\\', '\t', 'A'};
    sendText(a, binary, sizeof binary);
    recvAll(c, sizeof binary);
    r = send(c, "", 0, 0);
    expectSend(c, "", 0, r);

    // WSASend gathers three buffers; WSARecv scatters into two.
    char p1[] = "ab", p2[] = "", p3[] = "cde";
    WSABUF out[] = {{2, p1}, {0, p2}, {3, p3}};
    DWORD sent = 0;
    r = WSASend(c, out, 3, &sent, 0, nullptr, nullptr);
    CHECK(r == 0 && sent == 5, "WSASend (%d, %d)", r, WSAGetLastError());
    expected.push_back("<send " + head() + " socket_U4=\"" + sock(c) +
                       "\" data_AS=\"abcde\" length_U4=\"5\" return_I4=\"0\"" + transferEnd() + "/>");
    char q1[2], q2[8];
    DWORD got = 0;
    while (got < 5) {
        WSABUF in[] = {{2, q1}, {8, q2}};
        DWORD received = 0, flags = 0;
        r = WSARecv(a, in, 2, &received, &flags, nullptr, nullptr);
        CHECK(r == 0 && received > 0, "WSARecv (%d, %d)", r, WSAGetLastError());
        if (r != 0 || received == 0) break;
        expectWSARecv(a, in, 2, received, r);
        got += received;
    }

    // MSG_PEEK: recv records it, WSARecv does not; then the bytes are read.
    sendText(c, "peek", 4);
    Sleep(50);
    char buffer[16];
    r = recv(a, buffer, sizeof buffer, MSG_PEEK);
    CHECK(r > 0, "recv peek");
    if (r > 0) expectRecv(a, buffer, sizeof buffer, r);
    {
        WSABUF in[] = {{sizeof buffer, buffer}};
        DWORD received = 0, flags = MSG_PEEK;
        r = WSARecv(a, in, 1, &received, &flags, nullptr, nullptr);
        CHECK(r == 0 && received > 0, "WSARecv peek");
    }
    recvAll(a, 4);

    // Overlapped receives are never waited for: pending at once, recorded when
    // the program sees them complete (here through WSAGetOverlappedResult).
    {
        WSAOVERLAPPED ov = {};
        ov.hEvent = WSACreateEvent();
        char late[8];
        WSABUF in[] = {{sizeof late, late}};
        DWORD received = 0, flags = 0;
        LateSend job = {c, "late", 4};
        r = WSARecv(a, in, 1, &received, &flags, &ov, nullptr);
        int error = WSAGetLastError();
        CHECK(r == SOCKET_ERROR && error == WSA_IO_PENDING, "overlapped WSARecv: %d (%d)", r, error);
        // The peer sends only now: a recorder that waited would never return.
        expectSend(c, "late", 4, 4);
        HANDLE t = CreateThread(nullptr, 0, sendLater, &job, 0, nullptr);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        DWORD transferred = 0;
        BOOL ok = WSAGetOverlappedResult(a, &ov, &transferred, TRUE, &flags);
        CHECK(ok && transferred == 4, "WSAGetOverlappedResult: %d, %lu bytes", ok,
              (unsigned long)transferred);
        expectWSARecv(a, in, 1, transferred, 0);
        WSACloseEvent(ov.hEvent);
    }
    {
        // With a routine: pending, recorded when the routine runs in an
        // alertable wait, not before; the count left in the location is not read.
        WSAOVERLAPPED ov = {};
        char late[8] = "stale";
        WSABUF in[] = {{sizeof late, late}};
        DWORD received = 5, flags = 0;
        routineCalls = 0;
        r = WSARecv(a, in, 1, &received, &flags, &ov, routine);
        int error = WSAGetLastError();
        CHECK(r == SOCKET_ERROR && error == WSA_IO_PENDING, "WSARecv with routine: %d (%d)", r, error);
        sendText(c, "done", 4);
        for (int i = 0; i < 100 && routineCalls == 0; ++i) SleepEx(100, TRUE);
        CHECK(routineCalls == 1 && routineBytes == 4, "routine: %d calls, %lu bytes", routineCalls,
              (unsigned long)routineBytes);
        expectWSARecv(a, in, 1, routineBytes, 0);
    }

    // IPv6: connect writes no address, WSAConnect writes all eight groups.
    int port6;
    SOCKET l6 = listener(AF_INET6, &port6);
    SOCKET c6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 to6 = loopback6(port6);
    r = connect(c6, (sockaddr*)&to6, sizeof to6);
    CHECK(r == 0, "connect IPv6 (%d)", WSAGetLastError());
    expectConnect(c6, "AF_INET6", "", r);
    SOCKET a6 = acceptOne(l6);
    SOCKET w6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    r = WSAConnect(w6, (sockaddr*)&to6, sizeof to6, nullptr, nullptr, nullptr, nullptr);
    CHECK(r == 0, "WSAConnect IPv6 (%d)", WSAGetLastError());
    expectConnect(w6, "AF_INET6", " ip_AS=\"0:0:0:0:0:0:0:1\" port_I4=\"" + hex((unsigned)port6) + "\"", r);
    SOCKET b6 = acceptOne(l6);

    // A refused connect: its result and error value are the real ones.
    int closedPort;
    SOCKET gone = listener(AF_INET, &closedPort);
    systemFunction<int(WSAAPI*)(SOCKET)>("closesocket")(gone);
    SOCKET refused = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in nobody = loopback4(closedPort);
    r = connect(refused, (sockaddr*)&nobody, sizeof nobody);
    int error = WSAGetLastError();
    CHECK(r == SOCKET_ERROR && error == WSAECONNREFUSED, "refused connect: %d (%d)", r, error);
    expectConnect(refused, "AF_INET", " ip_AS=\"127.0.0.1\" port_I4=\"" + hex((unsigned)closedPort) + "\"", r);

    // closesocket: successes recorded, a failure not, its error kept.
    SOCKET all[] = {c, a, l, c6, a6, w6, b6, l6, refused};
    for (SOCKET s : all) {
        r = closesocket(s);
        CHECK(r == 0, "closesocket (%d)", WSAGetLastError());
        expected.push_back("<close " + head() + " socket_U4=\"" + sock(s) + "\"" + pidLast() + "/>");
    }
    r = closesocket(c);
    error = WSAGetLastError();
    CHECK(r == SOCKET_ERROR && error == WSAENOTSOCK, "second closesocket: %d (%d)", r, error);

    hostLookups();

    FILE* f = fopen(expectationsPath, "wb");
    if (f == nullptr) return 2;
    for (const std::string& e : expected) fprintf(f, "%s\n", e.c_str());
    fclose(f);
    return failures == 0 ? 0 : 1;
}

// ---- concurrency ----------------------------------------------------------

int callsPerThread;

DWORD WINAPI closeMany(void*) {
    for (int i = 0; i < callsPerThread; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET || closesocket(s) != 0) ++failures;
    }
    return 0;
}

int runThreads(int threads, int calls) {
    callsPerThread = calls;
    std::vector<HANDLE> handles;
    for (int i = 0; i < threads; ++i) handles.push_back(CreateThread(nullptr, 0, closeMany, nullptr, 0, nullptr));
    for (HANDLE h : handles) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    printf("pid %lu\n", (unsigned long)GetCurrentProcessId());
    return failures == 0 ? 0 : 1;
}

// ---- many sends, then the end of the program at once ------------------------

// Each thread connects a UDP socket to a port nobody reads (sends succeed and
// vanish), sends, and closes. With "exit" the last thread to finish ends the
// process with ExitProcess while the others' elements may still be queued;
// otherwise main returns as soon as the threads are done.
sockaddr_in sink;
int sendsPerThread;
bool exitFromThread;
LONG threadsLeft;

DWORD WINAPI sendMany(void*) {
    char payload[64];
    memset(payload, 'p', sizeof payload);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET || connect(s, (sockaddr*)&sink, sizeof sink) != 0)
        fail("datagram socket %d (%d)", (int)(s == INVALID_SOCKET), WSAGetLastError());
    // What a send leaves in the error value without the recorder.
    WSASetLastError(1234);
    systemFunction<int(WSAAPI*)(SOCKET, const char*, int, int)>("send")(s, payload, 0, 0);
    int unrecordedError = WSAGetLastError();
    for (int i = 0; i < sendsPerThread; ++i) {
        WSASetLastError(1234);
        int r = send(s, payload, sizeof payload, 0);
        if (r != (int)sizeof payload || WSAGetLastError() != unrecordedError) {
            fail("send %d: %d (%d, want %d)", i, r, WSAGetLastError(), unrecordedError);
            break;
        }
    }
    if (closesocket(s) != 0) fail("closesocket (%d)", WSAGetLastError());
    if (InterlockedDecrement(&threadsLeft) == 0 && exitFromThread) {
        fflush(stdout);
        ExitProcess(failures == 0 ? 0 : 1);
    }
    return 0;
}

int runSends(int threads, int calls, bool exitHere) {
    loadSystemWinsock();
    sendsPerThread = calls;
    exitFromThread = exitHere;
    threadsLeft = threads;
    SOCKET receiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sink = loopback4(0);
    int len = sizeof sink;
    if (bind(receiver, (sockaddr*)&sink, len) != 0 || getsockname(receiver, (sockaddr*)&sink, &len) != 0)
        return 2;
    std::vector<HANDLE> handles;
    for (int i = 0; i < threads; ++i) handles.push_back(CreateThread(nullptr, 0, sendMany, nullptr, 0, nullptr));
    for (HANDLE h : handles) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    return failures == 0 ? 0 : 1;
}

// ---- no agent: results and errors unchanged --------------------------------

int runNoAgent() {
    loadSystemWinsock();
    int port;
    SOCKET l = listener(AF_INET, &port);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = loopback4(port);
    // The Winsock last error is the thread's last error: one value to watch.
    int r = connect(c, (sockaddr*)&to, sizeof to);
    CHECK(r == 0, "connect: %d (%d)", r, WSAGetLastError());
    SOCKET a = accept(l, nullptr, nullptr);
    CHECK(a != INVALID_SOCKET, "accept");
    r = send(c, "abc", 3, 0);
    CHECK(r == 3, "send: %d (%d)", r, WSAGetLastError());
    char buffer[8];
    r = recv(a, buffer, sizeof buffer, 0);
    CHECK(r == 3, "recv: %d", r);
    r = closesocket(a);
    CHECK(r == 0, "closesocket");
    r = closesocket(a);
    CHECK(r == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK, "second closesocket: %d (%d)", r,
          WSAGetLastError());
    SOCKET refused = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    r = closesocket(l);
    r = connect(refused, (sockaddr*)&to, sizeof to);
    CHECK(r == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED, "refused connect: %d (%d)", r,
          WSAGetLastError());
    closesocket(c);
    closesocket(refused);
    return failures == 0 ? 0 : 1;
}

#if defined(__i386__)
// Standard call: the callee removes its arguments. Calls fn with two zero
// arguments and returns how far the stack pointer ended from where it was
// before they were pushed (0 when fn removed exactly 8 bytes). Compiled code
// could hide a wrong clean-up behind its frame pointer; here nothing does.
int stackMovedByCall(int(WSAAPI* fn)(HANDLE, void*)) {
    int moved;
    __asm__ volatile(
        "movl %%esp, %%edi\n\t"
        "andl $-16, %%esp\n\t"
        "subl $8, %%esp\n\t"
        "movl %%esp, %%esi\n\t"
        "pushl $0\n\t"
        "pushl $0\n\t"
        "call *%%ebx\n\t"
        "movl %%esi, %%edx\n\t"
        "subl %%esp, %%edx\n\t"
        "movl %%edi, %%esp\n\t"
        : "=d"(moved)
        : "b"(fn)
        : "eax", "ecx", "esi", "edi", "memory", "cc");
    return moved;
}
#endif

// Pass-through calls only; the agent must receive nothing at all.
int runQuiet() {
    loadSystemWinsock();
    comparePassThrough();
    int port;
    SOCKET l = listener(AF_INET, &port);
    char host[256];
    CHECK(gethostname(host, sizeof host) == 0, "gethostname");
    systemFunction<int(WSAAPI*)(SOCKET)>("closesocket")(l);

    // An export whose real function is missing fails as unsupported instead
    // of jumping to nothing (Wine's library has none of the Wah functions).
    typedef int(WSAAPI * WahCloseThreadFn)(HANDLE, void*);
    WahCloseThreadFn missing = reinterpret_cast<WahCloseThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(proxyModule, "WahCloseThread")));
    if (missing != nullptr && systemFunction<void*>("WahCloseThread") == nullptr) {
        WSASetLastError(0);
        int r = missing(nullptr, nullptr);
        CHECK(r == WSAEOPNOTSUPP && WSAGetLastError() == WSAEOPNOTSUPP,
              "missing function: %d (%d)", r, WSAGetLastError());
#if defined(__i386__)
        int moved = stackMovedByCall(missing);
        CHECK(moved == 0, "missing function left the stack %d bytes off its 8 arguments", moved);
#endif
        printf("missing function failed as unsupported\n");
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Imported by ordinal (see the import library built for this program).
int runOrdinals() {
    // WSAStartup has run by ordinal 115 in main; send is ordinal 19.
    int r = send((SOCKET)0x7ffffff0, "x", 1, 0);
    CHECK(r == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK, "send by ordinal: %d (%d)", r,
          WSAGetLastError());
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stderr, nullptr, _IONBF, 0);
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fprintf(stderr, "proxy_client: WSAStartup failed\n");
        return 2;
    }
    int status = 2;
    if (argc == 3 && strcmp(argv[1], "main") == 0) status = runMain(argv[2]);
    else if (argc == 4 && strcmp(argv[1], "threads") == 0) status = runThreads(atoi(argv[2]), atoi(argv[3]));
    else if ((argc == 4 || argc == 5) && strcmp(argv[1], "sends") == 0)
        status = runSends(atoi(argv[2]), atoi(argv[3]), argc == 5 && strcmp(argv[4], "exit") == 0);
    else if (argc == 2 && strcmp(argv[1], "noagent") == 0) status = runNoAgent();
    else if (argc == 2 && strcmp(argv[1], "quiet") == 0) status = runQuiet();
    else if (argc == 2 && strcmp(argv[1], "ordinals") == 0) status = runOrdinals();
    else fprintf(stderr, "usage: proxy_client main FILE | threads N CALLS | noagent | quiet | ordinals\n");
    WSACleanup();
    return status;
}
