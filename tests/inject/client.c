/* The recorded program of the inject tests, built four ways, each reaching the
 * system's ws2_32 differently:
 *   CLIENT_IMPORT    imports ws2_32
 *   CLIENT_DELAY     delay-loads ws2_32
 *   CLIENT_SYSTEM32  LoadLibraryExW(ws2_32.dll, LOAD_LIBRARY_SEARCH_SYSTEM32) + GetProcAddress
 *   CLIENT_WSOCK32   imports wsock32, which hands the calls to ws2_32
 *
 *   client <ip> <port>
 * connects, sends 512 bytes (0..255 twice) in two sends, receives until the
 * peer closes, prints what it received in hex and exits with 5. */
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

typedef int(WSAAPI* StartupFn)(WORD, LPWSADATA);
typedef SOCKET(WSAAPI* SocketFn)(int, int, int);
typedef int(WSAAPI* ConnectFn)(SOCKET, const struct sockaddr*, int);
typedef int(WSAAPI* SendFn)(SOCKET, const char*, int, int);
typedef int(WSAAPI* RecvFn)(SOCKET, char*, int, int);
typedef int(WSAAPI* CloseFn)(SOCKET);
typedef unsigned long(WSAAPI* InetAddrFn)(const char*);
typedef u_short(WSAAPI* HtonsFn)(u_short);
typedef int(WSAAPI* CleanupFn)(void);

static struct {
    StartupFn startup;
    SocketFn socket;
    ConnectFn connect;
    SendFn send;
    RecvFn recv;
    CloseFn closesocket;
    InetAddrFn inet_addr;
    HtonsFn htons;
    CleanupFn cleanup;
} api;

static int bind_api(void) {
#ifdef CLIENT_SYSTEM32
    HMODULE m = LoadLibraryExW(L"ws2_32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return 0;
#define GET(field, name) api.field = (void*)GetProcAddress(m, name); if (!api.field) return 0
    GET(startup, "WSAStartup");
    GET(socket, "socket");
    GET(connect, "connect");
    GET(send, "send");
    GET(recv, "recv");
    GET(closesocket, "closesocket");
    GET(inet_addr, "inet_addr");
    GET(htons, "htons");
    GET(cleanup, "WSACleanup");
#undef GET
#else
    api.startup = WSAStartup;
    api.socket = socket;
    api.connect = connect;
    api.send = send;
    api.recv = recv;
    api.closesocket = closesocket;
    api.inet_addr = inet_addr;
    api.htons = htons;
    api.cleanup = WSACleanup;
#endif
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: client <ip> <port>\n");
        return 2;
    }
    WSADATA data;
    if (!bind_api() || api.startup(MAKEWORD(2, 2), &data) != 0) {
        fprintf(stderr, "no winsock\n");
        return 3;
    }
    SOCKET s = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = api.htons((u_short)atoi(argv[2]));
    to.sin_addr.s_addr = api.inet_addr(argv[1]);
    if (s == INVALID_SOCKET || api.connect(s, (struct sockaddr*)&to, sizeof to) != 0) {
        fprintf(stderr, "cannot connect\n");
        return 4;
    }
    char out[256];
    for (int i = 0; i < 256; i++) out[i] = (char)i;
    for (int round = 0; round < 2; round++) {
        if (api.send(s, out, sizeof out, 0) != (int)sizeof out) {
            fprintf(stderr, "send failed\n");
            return 4;
        }
    }
    printf("received");
    char in[300];
    int n;
    while ((n = api.recv(s, in, sizeof in, 0)) > 0)
        for (int i = 0; i < n; i++) printf(" %02x", (unsigned char)in[i]);
    printf("\n");
    api.closesocket(s);
    api.cleanup();
    return 5;
}
