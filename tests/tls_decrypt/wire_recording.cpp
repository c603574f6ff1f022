// Turns what a client sent and received on its TCP connections into a raw
// recording, element by element with the recorder's own encoder, as the
// recorder would have written it:
//   wire_recording OUT.raw PORT DUMP...
// Each DUMP is one connection to 127.0.0.1:PORT: records of one byte
// ('s' sent, 'r' received), a 4-byte big-endian length, then the bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "session_builder.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: wire_recording OUT.raw PORT DUMP...\n");
        return 2;
    }
    SessionBuilder s;
    s.process(4242, "python3 tls_client.py");
    int port = atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        FILE* in = fopen(argv[i], "rb");
        if (in == nullptr) {
            fprintf(stderr, "wire_recording: cannot open %s\n", argv[i]);
            return 1;
        }
        uint32_t socket = 0x100 + 4 * (uint32_t)i;
        s.connect(4242, socket, "127.0.0.1", port);
        unsigned char head[5];
        while (fread(head, 1, 5, in) == 5) {
            size_t length = (size_t)head[1] << 24 | (size_t)head[2] << 16 | (size_t)head[3] << 8 | head[4];
            std::string bytes(length, '\0');
            if (fread(&bytes[0], 1, length, in) != length) {
                fprintf(stderr, "wire_recording: %s is cut short\n", argv[i]);
                return 1;
            }
            if (head[0] == 's') s.send(socket, bytes);
            else s.receive(socket, bytes);
        }
        fclose(in);
        s.close(socket);
    }
    FILE* out = fopen(argv[1], "wb");
    if (out == nullptr || fwrite(s.raw.data(), 1, s.raw.size(), out) != s.raw.size() || fclose(out) != 0) {
        fprintf(stderr, "wire_recording: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
