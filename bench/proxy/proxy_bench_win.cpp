// The proxy DLL's costs, each beside its reference in the same run:
//   - a pass-through export (a jump through its slot) against a direct call of
//     the system function: htonl, which does no system call, so the jump is
//     all there is to see;
//   - a recorded 1 KiB send against a send through the system library on the
//     same connection; the recorded one also opens a TCP connection to the
//     agent (a thread of this program) for its element;
//   - an overlapped 1 KiB receive, started before the peer sends and completed
//     through a completion port, through the proxy (recorded when the port
//     reports it) against the same through the system library;
//   - building a send element around 3 KiB of data (HTTP-like text, random
//     bytes) against a memcpy of the same bytes: the escape as this build
//     runs it (on x86 the scan cpuid picked).
// The program loads the system ws2_32.dll and the proxy (given by path) by
// hand, after pointing the proxy at its own agent thread.
//
//   proxy_bench_win PROXY_DLL [ROUNDS]
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "event_element.h"

namespace {

typedef u_long(WSAAPI* HtonlFn)(u_long);
typedef int(WSAAPI* SendFn)(SOCKET, const char*, int, int);
typedef int(WSAAPI* RecvFn)(SOCKET, char*, int, int);
typedef int(WSAAPI* WSARecvFn)(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                               LPWSAOVERLAPPED_COMPLETION_ROUTINE);

HMODULE systemWinsock;

// Byte order by hand: this program imports nothing from any ws2_32.dll.
u_short swap16(u_short v) { return (u_short)((v >> 8) | (v << 8)); }
u_long swap32(u_long v) {
    return ((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | ((v >> 24) & 0xff);
}

template <typename Fn>
Fn lookUp(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

double seconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ns per call of fn over n calls; the pointer is volatile so nothing folds.
double timeHtonl(HtonlFn volatile fn, int n) {
    u_long sum = 0;
    double start = seconds();
    for (int i = 0; i < n; ++i) sum += fn((u_long)i);
    double elapsed = seconds() - start;
    if (sum == 42) printf(" ");
    return elapsed * 1e9 / n;
}

// The agent: accepts connections and reads each to its end.
SOCKET agentListener;
DWORD WINAPI agent(void*) {
    auto acceptFn = lookUp<SOCKET(WSAAPI*)(SOCKET, sockaddr*, int*)>(systemWinsock, "accept");
    auto recvFn = lookUp<RecvFn>(systemWinsock, "recv");
    auto closeFn = lookUp<int(WSAAPI*)(SOCKET)>(systemWinsock, "closesocket");
    static char buffer[65536];
    for (;;) {
        SOCKET s = acceptFn(agentListener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return 0;
        while (recvFn(s, buffer, sizeof buffer, 0) > 0) {
        }
        closeFn(s);
    }
}

// The data connection's far end: drains what the sends deliver.
SOCKET drainSocket;
DWORD WINAPI drain(void*) {
    auto recvFn = lookUp<RecvFn>(systemWinsock, "recv");
    static char buffer[65536];
    while (recvFn(drainSocket, buffer, sizeof buffer, 0) > 0) {
    }
    return 0;
}

SOCKET listenLoopback(int* port) {
    auto socketFn = lookUp<SOCKET(WSAAPI*)(int, int, int)>(systemWinsock, "socket");
    auto bindFn = lookUp<int(WSAAPI*)(SOCKET, const sockaddr*, int)>(systemWinsock, "bind");
    auto listenFn = lookUp<int(WSAAPI*)(SOCKET, int)>(systemWinsock, "listen");
    auto nameFn = lookUp<int(WSAAPI*)(SOCKET, sockaddr*, int*)>(systemWinsock, "getsockname");
    SOCKET s = socketFn(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = swap32(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bindFn(s, (sockaddr*)&a, len) != 0 || listenFn(s, 256) != 0) return INVALID_SOCKET;
    nameFn(s, (sockaddr*)&a, &len);
    *port = swap16(a.sin_port);
    return s;
}

// us per element built around data, and per memcpy of it, over n rounds each.
void timeElement(const std::vector<unsigned char>& data, int rounds, double* build, double* copy) {
    const int n = 20000;
    std::vector<double> built, copied;
    std::vector<unsigned char> to(data.size());
    uint32_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        double start = seconds();
        for (int i = 0; i < n; ++i) {
            EventElement e(EVENT_SEND);
            e.addI8("timestamp", 0x18c5d2e4f00ll + i);
            e.addI4("ticket", i);
            e.addU4("socket", 0x1f4);
            e.addAS("data", data.data(), (uint32_t)data.size());
            e.addI4("length", (int32_t)data.size());
            e.addI4("return", (int32_t)data.size());
            sink += e.length();
        }
        built.push_back((seconds() - start) * 1e6 / n);
        start = seconds();
        for (int i = 0; i < n; ++i) {
            memcpy(to.data(), data.data(), data.size());
            sink += to[(size_t)i % to.size()];
            *(volatile unsigned char*)&to[0] = (unsigned char)i;
        }
        copied.push_back((seconds() - start) * 1e6 / n);
    }
    if (sink == 42) printf(" ");
    *build = median(built);
    *copy = median(copied);
}

// us per overlapped receive of 1 KiB: started pending, then the peer sends,
// then the completion port reports it.
double timePortReceive(WSARecvFn receive, SendFn send, SOCKET s, SOCKET peer, HANDLE port,
                       const char* payload, int n) {
    char buffer[1024];
    double start = seconds();
    for (int i = 0; i < n; ++i) {
        WSAOVERLAPPED ov = {};
        WSABUF in = {sizeof buffer, buffer};
        DWORD got = 0, flags = 0;
        receive(s, &in, 1, &got, &flags, &ov, nullptr);
        send(peer, payload, 1024, 0);
        DWORD transferred = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* done = nullptr;
        GetQueuedCompletionStatus(port, &transferred, &key, &done, INFINITE);
    }
    return (seconds() - start) * 1e6 / n;
}

// The system library, started, and the proxy, loaded once it has been pointed
// at this program's agent thread; nullptr when either cannot be had.
HMODULE loadProxy(const char* proxyPath) {
    char path[MAX_PATH];
    UINT n = GetSystemDirectoryA(path, MAX_PATH - 16);
    lstrcpyA(path + n, "\\ws2_32.dll");
    systemWinsock = LoadLibraryA(path);
    WSADATA data;
    lookUp<int(WSAAPI*)(WORD, WSADATA*)>(systemWinsock, "WSAStartup")(MAKEWORD(2, 2), &data);

    int agentPort;
    agentListener = listenLoopback(&agentPort);
    if (agentListener == INVALID_SOCKET) return nullptr;
    CreateThread(nullptr, 0, agent, nullptr, 0, nullptr);
    char portText[16];
    snprintf(portText, sizeof portText, "%d", agentPort);
    _putenv_s("ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS", "127.0.0.1");
    _putenv_s("ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER", portText);
    HMODULE proxy = LoadLibraryA(proxyPath);
    if (proxy == nullptr || proxy == systemWinsock) {
        fprintf(stderr, "cannot load the proxy %s\n", proxyPath);
        return nullptr;
    }
    return proxy;
}

// Pass-through against direct.
void benchPassThrough(HMODULE proxy, int rounds) {
    HtonlFn viaProxy = lookUp<HtonlFn>(proxy, "htonl");
    HtonlFn direct = lookUp<HtonlFn>(systemWinsock, "htonl");
    const int calls = 20000000;
    std::vector<double> proxied, plain;
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(timeHtonl(direct, calls));
        proxied.push_back(timeHtonl(viaProxy, calls));
    }
    double p = median(proxied), d = median(plain);
    printf("pass-through htonl: %.2f ns/call, direct: %.2f ns/call, ratio %.2f, jump %+.2f ns\n", p, d,
           p / d, p - d);
}

// A TCP connection on 127.0.0.1 made through the system library: this end
// and the one the listener accepted.
struct Connection {
    SOCKET local = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
};

bool connectLoopback(SOCKET listener, int port, Connection* c) {
    auto socketFn = lookUp<SOCKET(WSAAPI*)(int, int, int)>(systemWinsock, "socket");
    auto connectFn = lookUp<int(WSAAPI*)(SOCKET, const sockaddr*, int)>(systemWinsock, "connect");
    auto acceptFn = lookUp<SOCKET(WSAAPI*)(SOCKET, sockaddr*, int*)>(systemWinsock, "accept");
    c->local = socketFn(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = swap16((u_short)port);
    to.sin_addr.s_addr = swap32(INADDR_LOOPBACK);
    if (connectFn(c->local, (sockaddr*)&to, sizeof to) != 0) return false;
    c->peer = acceptFn(listener, nullptr, nullptr);
    return true;
}

// Recorded 1 KiB send against the system's send on one connection.
void benchSend(HMODULE proxy, int rounds, SOCKET s, const char* payload) {
    SendFn recorded = lookUp<SendFn>(proxy, "send");
    SendFn unrecorded = lookUp<SendFn>(systemWinsock, "send");
    const int sends = 300;
    recorded(s, payload, 1024, 0);  // the process element goes with the first
    std::vector<double> withRecord, without;
    for (int r = 0; r < rounds; ++r) {
        double start = seconds();
        for (int i = 0; i < sends; ++i) unrecorded(s, payload, 1024, 0);
        without.push_back((seconds() - start) * 1e6 / sends);
        start = seconds();
        for (int i = 0; i < sends; ++i) recorded(s, payload, 1024, 0);
        withRecord.push_back((seconds() - start) * 1e6 / sends);
    }
    double w = median(withRecord), o = median(without);
    printf("recorded 1 KiB send: %.1f us/call, unrecorded: %.1f us/call, ratio %.1f\n", w, o, w / o);
}

// Overlapped receive through a completion port: recorded against unrecorded.
// The proxy has intercepted this program's GetQueuedCompletionStatus; with
// nothing pending in its table the unrecorded receives pass it untouched.
void benchPortReceive(HMODULE proxy, int rounds, const Connection& c, const char* payload) {
    HANDLE port = CreateIoCompletionPort((HANDLE)c.local, nullptr, 1, 0);
    WSARecvFn viaProxyRecv = lookUp<WSARecvFn>(proxy, "WSARecv");
    WSARecvFn systemRecv = lookUp<WSARecvFn>(systemWinsock, "WSARecv");
    SendFn systemSend = lookUp<SendFn>(systemWinsock, "send");
    const int receives = 300;
    std::vector<double> recordedRecv, plainRecv;
    for (int round = 0; round < rounds; ++round) {
        plainRecv.push_back(timePortReceive(systemRecv, systemSend, c.local, c.peer, port, payload, receives));
        recordedRecv.push_back(
            timePortReceive(viaProxyRecv, systemSend, c.local, c.peer, port, payload, receives));
    }
    double rr = median(recordedRecv), pr = median(plainRecv);
    printf("recorded overlapped 1 KiB receive via a completion port: %.1f us/call, unrecorded: "
           "%.1f us/call, ratio %.1f\n", rr, pr, rr / pr);
}

// Element build around 3 KiB.
void benchElementBuild(int rounds) {
    std::vector<unsigned char> text, bytes;
    const std::string line = "<p class=\"item\">Lorem ipsum dolor sit amet, consectetur.</p>\r\n";
    while (text.size() < 3072) text.insert(text.end(), line.begin(), line.end());
    text.resize(3072);
    unsigned seed = 7;
    for (int i = 0; i < 3072; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes.push_back((unsigned char)(seed >> 16));
    }
    const char* kinds[] = {"http text", "random bytes"};
    const std::vector<unsigned char>* inputs[] = {&text, &bytes};
    for (int k = 0; k < 2; ++k) {
        double build, copy;
        timeElement(*inputs[k], rounds, &build, &copy);
        printf("3 KiB element build (%s): %.2f us, memcpy: %.3f us, ratio %.0f\n", kinds[k], build,
               copy, build / copy);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: proxy_bench_win PROXY_DLL [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 2 ? atoi(argv[2]) : 7;
    if (rounds < 1) rounds = 1;
    HMODULE proxy = loadProxy(argv[1]);
    if (proxy == nullptr) return 1;
    benchPassThrough(proxy, rounds);

    int dataPort;
    SOCKET dataListener = listenLoopback(&dataPort);
    Connection sending, receiving;
    if (!connectLoopback(dataListener, dataPort, &sending)) return 1;
    drainSocket = sending.peer;
    CreateThread(nullptr, 0, drain, nullptr, 0, nullptr);
    char payload[1024];
    for (int i = 0; i < (int)sizeof payload; ++i) payload[i] = (char)(i * 7);
    benchSend(proxy, rounds, sending.local, payload);
    if (!connectLoopback(dataListener, dataPort, &receiving)) return 1;
    benchPortReceive(proxy, rounds, receiving, payload);
    benchElementBuild(rounds);
    fflush(stdout);
    // The worker threads block in accept/recv; end without waiting for them.
    ExitProcess(0);
}
