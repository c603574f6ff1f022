/* http-get: looks a host name up, sends one HTTP/1.0 GET and prints the answer.
 * A small ordinary Winsock program to record:
 *
 *   http-get <host> <port> [path]
 *
 * Exit code 0 when an HTTP answer came back, 1 otherwise. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <host> <port> [path]\n", argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const char* port = argv[2];
    const char* path = argc > 3 ? argv[3] : "/";

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* found = NULL;
    int status = getaddrinfo(host, port, &hints, &found);
    if (status != 0 || !found) {
        fprintf(stderr, "getaddrinfo(%s, %s) failed: %d\n", host, port, status);
        WSACleanup();
        return 1;
    }
    SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s == INVALID_SOCKET || connect(s, found->ai_addr, (int)found->ai_addrlen) != 0) {
        fprintf(stderr, "cannot connect to %s:%s: %d\n", host, port, WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
        freeaddrinfo(found);
        WSACleanup();
        return 1;
    }
    freeaddrinfo(found);

    char request[512];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: http-get\r\n\r\n", path, host);
    if (length < 0 || length >= (int)sizeof request) length = 0;
    int sent = 0;
    while (sent < length) {
        int n = send(s, request + sent, length - sent, 0);
        if (n <= 0) break;
        sent += n;
    }
    char answer[4096];
    int total = 0;
    int ok = 0;
    for (;;) {
        int n = recv(s, answer, sizeof answer, 0);
        if (n <= 0) break;
        if (total == 0 && n >= 7 && memcmp(answer, "HTTP/1.", 7) == 0) ok = 1;
        fwrite(answer, 1, (size_t)n, stdout);
        total += n;
    }
    closesocket(s);
    WSACleanup();
    fflush(stdout);
    return ok ? 0 : 1;
}
