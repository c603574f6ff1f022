// The recorded program of the fidelity checks (fidelity_check.py): plain
// blocking Winsock calls whose every byte, close and reset the checker
// compares with a capture of the same run.
//   fidelity_client http PORT PATH     GET PATH from 127.0.0.1:PORT, read to the end
//   fidelity_client http6 PORT PATH    the same over ::1 (WSAConnect)
//   fidelity_client udp PORT           a connected datagram socket: send, receive
// PATH "pid" asks for /pid/<this process's id>. Prints "end close", "end error N"
// or "end ok" and the bytes received.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* what) {
    printf("fidelity_client: %s failed (%d)\n", what, WSAGetLastError());
    return 2;
}

static int readToEnd(SOCKET s) {
    char buffer[1000];
    long total = 0;
    for (;;) {
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0)
            printf("end close\n");
        else
            printf("end error %d\n", WSAGetLastError());
        break;
    }
    printf("received %ld\n", total);
    return 0;
}

static int http(bool six, int port, const char* path) {
    SOCKET s = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail("socket");
    int r;
    if (six) {
        sockaddr_in6 to = {};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons((u_short)port);
        to.sin6_addr = in6addr_loopback;
        r = WSAConnect(s, (sockaddr*)&to, sizeof to, NULL, NULL, NULL, NULL);
    } else {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons((u_short)port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = connect(s, (sockaddr*)&to, sizeof to);
    }
    if (r != 0) return fail("connect");
    char request[256];
    if (strcmp(path, "pid") == 0)
        snprintf(request, sizeof request, "GET /pid/%lu HTTP/1.0\r\nHost: test\r\n\r\n",
                 (unsigned long)GetCurrentProcessId());
    else
        snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: test\r\n\r\n", path);
    if (send(s, request, (int)strlen(request), 0) != (int)strlen(request)) return fail("send");
    readToEnd(s);
    closesocket(s);
    return 0;
}

static int udp(int port) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return fail("socket");
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&to, sizeof to) != 0) return fail("connect");
    const char ping[] = "ping over udp";
    if (send(s, ping, sizeof ping - 1, 0) != (int)sizeof ping - 1) return fail("send");
    char buffer[100];
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return fail("recv");
    printf("end ok\nreceived %d\n", n);
    closesocket(s);
    return 0;
}

int main(int argc, char** argv) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    int code = 2;
    if (argc == 4 && strcmp(argv[1], "http") == 0)
        code = http(false, atoi(argv[2]), argv[3]);
    else if (argc == 4 && strcmp(argv[1], "http6") == 0)
        code = http(true, atoi(argv[2]), argv[3]);
    else if (argc == 3 && strcmp(argv[1], "udp") == 0)
        code = udp(atoi(argv[2]));
    else
        fprintf(stderr, "usage: fidelity_client http|http6 PORT PATH | udp PORT\n");
    fflush(stdout);
    WSACleanup();
    return code;
}
