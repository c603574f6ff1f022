// Writes the TLS fuzzer's seeds: one real session per suite, in its input
// format (key log, zero, flag, then direction/length/bytes pieces).
//   tls_fuzz_seeds DIRECTORY
#include <stdio.h>

#include <string>

#include "tls_session.h"

// Runs one session per row of kinds and writes two seeds from each, so six rows give seed0 to
// seed11 in DIRECTORY.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tls_fuzz_seeds DIRECTORY\n");
        return 2;
    }
    const struct {
        int version;
        const char* cipher;
        bool encryptThenMac;
        int keyUpdates;
    } kinds[] = {{TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true, 1},
                 {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true, 0},
                 {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true, 0},
                 {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true, 0},
                 {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", true, 0},
                 {TLS1_2_VERSION, "AES256-SHA256", false, 0}};
    int n = 0;
    for (const auto& k : kinds) {
        TlsSessionOptions o;
        o.version = k.version;
        o.cipher = k.cipher;
        o.encryptThenMac = k.encryptThenMac;
        o.keyUpdates = k.keyUpdates;
        TlsSession s;
        // Two requests and two responses are exchanged. A failed session stops the program with
        // exit code 1, so no later seeds are written.
        if (!runTlsSession(o, {"GET / HTTP/1.1\r\n\r\n", "more"}, {"HTTP/1.1 200 OK\r\n\r\n", "yes"}, &s)) {
            fprintf(stderr, "tls_fuzz_seeds: %s: %s\n", k.cipher, s.error.c_str());
            return 1;
        }
        // The two seeds of a session differ only in the flag byte after the zero that ends the key
        // log, which is 0 and then 1.
        for (int late = 0; late < 2; ++late) {
            std::string seed = s.keyLog;
            seed.push_back('\0');
            seed.push_back((char)late);
            for (const WireChunk& c : s.wire) {
                // A piece's length takes two bytes, low byte first, so a chunk is cut every 65535
                // bytes. For example, 70000 bytes give pieces of 65535 and 4465 (bytes 0x71,
                // 0x11). The direction byte is 0 for the client and 1 for the server.
                for (size_t at = 0; at < c.bytes.size(); at += 65535) {
                    std::string piece = c.bytes.substr(at, 65535);
                    seed.push_back(c.fromClient ? 0 : 1);
                    seed.push_back((char)(piece.size() & 0xFF));
                    seed.push_back((char)(piece.size() >> 8));
                    seed += piece;
                }
            }
            std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
            FILE* f = fopen(path.c_str(), "wb");
            // The || chain stops at a null file before writing, and fclose is checked too, so a
            // write error that surfaces only on close still fails.
            if (f == nullptr || fwrite(seed.data(), 1, seed.size(), f) != seed.size() || fclose(f) != 0) {
                fprintf(stderr, "tls_fuzz_seeds: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
