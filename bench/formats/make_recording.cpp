// Writes a raw recording of about N elements for the conversion benchmark:
//   make_recording N FILE
// Eight processes take turns; each connection is a keep-alive of four
// exchanges (a request, an answer in two receives), then a close; every
// hundredth connection is TLS with its plaintext, every fiftieth a
// connected datagram socket.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "session_builder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_recording N FILE\n");
        return 2;
    }
    // Text that is not a number gives 0, and then only the eight process elements are written.
    unsigned long long want = strtoull(argv[1], nullptr, 10);
    FILE* out = fopen(argv[2], "wb");
    if (out == nullptr) {
        fprintf(stderr, "make_recording: cannot open %s\n", argv[2]);
        return 1;
    }
    SessionBuilder b;
    b.current = true;
    std::string body(900, 'x');
    // The body repeats a to z over 900 bytes.
    for (size_t i = 0; i < body.size(); ++i) body[i] = (char)('a' + i % 26);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    unsigned long long elements = 0;
    // One process element for each of pids 100 to 107, all counted.
    for (int32_t pid = 100; pid < 108; ++pid, ++elements) b.process(pid, "load.exe");
    for (uint32_t n = 0; elements < want; ++n) {
        // Connection n cycles through the 8 pids, 64 socket handles 4 apart, and local ports from
        // 1024.
        b.currentPid = 100 + (int32_t)(n % 8);
        uint32_t socket = 0x100 + (n % 64) * 4;
        b.localPort = 1024 + (int32_t)(n % 60000);
        // Each connection with n % 50 == 49 is a datagram socket whose connect, send, receive and
        // close make 4 elements; the stream type is restored before the loop goes on.
        if (n % 50 == 49) {
            b.socketType = 2;
            b.connect(b.currentPid, socket, "127.0.0.1", 53);
            b.send(socket, "query");
            b.receive(socket, "answer");
            b.close(socket);
            b.socketType = 1;
            elements += 4;
            continue;
        }
        // n % 100 == 0 never meets n % 50 == 49, so no connection is both TLS and datagram.
        bool tls = n % 100 == 0;
        b.connect(b.currentPid, socket, "127.0.0.1", tls ? 443 : 8080);
        for (int i = 0; i < 4; ++i) {
            std::string request = "GET /item/" + std::to_string(n) + "/" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: load.test\r\nUser-Agent: bench\r\n\r\n";
            if (tls) {
                b.tls(true, socket, request);
                // The encrypted records are 29 bytes longer than their plaintext.
                b.send(socket, std::string(request.size() + 29, '\x17'));
                b.receive(socket, std::string(answer.size() + 29, '\x17'));
                b.tls(false, socket, answer);
                elements += 4;
            } else {
                b.send(socket, request);
                b.nextDuration = 3;
                // The answer is split at byte 400 into two receives, so each plain exchange makes
                // 3 elements.
                b.receive(socket, answer.substr(0, 400));
                b.receive(socket, answer.substr(400));
                elements += 3;
            }
        }
        b.close(socket);
        elements += 2;
        // Writes out and clears the buffer once it passes 1 MiB, which bounds memory for any N.
        if (b.raw.size() > (1u << 20)) {
            if (fwrite(b.raw.data(), 1, b.raw.size(), out) != b.raw.size()) return 1;
            b.raw.clear();
        }
    }
    bool ok = fwrite(b.raw.data(), 1, b.raw.size(), out) == b.raw.size();
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "make_recording: writing %s failed\n", argv[2]);
        return 1;
    }
    // The total is checked only between connections, so it can pass N by up to one connection: a
    // plain one makes 4 * 3 + 2 = 14 elements.
    printf("%llu\n", elements);
    return 0;
}
