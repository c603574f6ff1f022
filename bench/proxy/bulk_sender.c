/* A plain Windows program that sends in bulk, the subject of the whole-run
 * benchmark and of the delivery tests under Wine: THREADS threads each connect
 * to IP:PORT, make SENDS sends of BYTES bytes, close and end; then main
 * returns. It knows nothing of the recorder (launcher --inject records it).
 *
 *   bulk-sender IP PORT THREADS SENDS BYTES
 * Exit code 0 when every send went whole, 1 otherwise. */
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

static struct sockaddr_in peer;
static int sends, bytes;
static volatile LONG failures;

static DWORD WINAPI sender(void* unused) {
    (void)unused;
    char* data = (char*)malloc((size_t)bytes);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (data == NULL || s == INVALID_SOCKET ||
        connect(s, (const struct sockaddr*)&peer, sizeof peer) != 0) {
        InterlockedIncrement(&failures);
        free(data);
        return 0;
    }
    /* Each send goes at once, as a program that writes whole messages wants:
     * Nagle's wait for the peer's delayed acknowledgement would dwarf
     * everything else measured. */
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof on);
    for (int i = 0; i < bytes; ++i) data[i] = (char)('a' + i % 26);
    for (int i = 0; i < sends; ++i) {
        int off = 0;
        while (off < bytes) {
            int n = send(s, data + off, bytes - off, 0);
            if (n <= 0) {
                InterlockedIncrement(&failures);
                break;
            }
            off += n;
        }
    }
    closesocket(s);
    free(data);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: bulk-sender IP PORT THREADS SENDS BYTES\n");
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    peer.sin_family = AF_INET;
    peer.sin_port = htons((u_short)atoi(argv[2]));
    peer.sin_addr.s_addr = inet_addr(argv[1]);
    int threads = atoi(argv[3]);
    sends = atoi(argv[4]);
    bytes = atoi(argv[5]);
    if (threads < 1 || threads > 256 || sends < 0 || bytes < 1) return 2;
    HANDLE handles[256];
    for (int t = 0; t < threads; ++t) handles[t] = CreateThread(NULL, 0, sender, NULL, 0, NULL);
    for (int t = 0; t < threads; ++t) {
        WaitForSingleObject(handles[t], INFINITE);
        CloseHandle(handles[t]);
    }
    WSACleanup();
    return failures == 0 ? 0 : 1;
}
