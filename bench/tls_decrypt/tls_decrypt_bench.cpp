// Conversion of a recording of HTTPS connections to HAR and pcapng, with the
// key log (decrypting every connection) and without it (the same bytes taken
// as opaque): the ratio is what decryption costs a conversion. Also the
// decryptor alone, per suite, in bytes of records per second.
#include <benchmark/benchmark.h>
#include <string.h>

#include "key_log.h"
#include "recording_output.h"
#include "session_builder.h"
#include "tls_connection.h"
#include "tls_session.h"

namespace {

struct Recording {
    std::vector<RecordedElement> collector;
    std::vector<RecordedElement> cleartext;  // the same exchanges as plain HTTP
    KeyLog keys;
    size_t wireBytes = 0;
};

const char* const kSuites[][2] = {{"1.3", "TLS_AES_128_GCM_SHA256"},
                                  {"1.3", "TLS_CHACHA20_POLY1305_SHA256"},
                                  {"1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
                                  {"1.2", "ECDHE-RSA-AES128-SHA"}};

TlsSession sessionOf(const char* version, const char* cipher, size_t responseSize) {
    TlsSessionOptions o;
    o.version = strcmp(version, "1.3") == 0 ? TLS1_3_VERSION : TLS1_2_VERSION;
    o.cipher = cipher;
    std::string body(responseSize, 'b');
    TlsSession s;
    runTlsSession(o, {"GET /file HTTP/1.1\r\nHost: bench.test\r\n\r\n"},
                  {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
                  &s);
    return s;
}

// 40 connections, 10 per suite, each one GET and a 256 KiB response, in
// receive calls of at most 4096 bytes as a program's recv gives them.
const Recording& recording() {
    static Recording* r = nullptr;
    if (r != nullptr) return *r;
    r = new Recording;
    SessionBuilder b, clear;
    b.process(77, "bench.exe");
    clear.process(77, "bench.exe");
    uint32_t socket = 0x100;
    for (int round = 0; round < 10; ++round) {
        for (const auto& suite : kSuites) {
            TlsSession s = sessionOf(suite[0], suite[1], 256 * 1024);
            feedKeyLog(&r->keys, s.keyLog.data(), s.keyLog.size());
            socket += 4;
            b.connect(77, socket, "127.0.0.1", 443);
            for (const WireChunk& c : s.wire) {
                r->wireBytes += c.bytes.size();
                for (size_t at = 0; at < c.bytes.size(); at += 4096) {
                    std::string piece = c.bytes.substr(at, 4096);
                    if (c.fromClient) b.send(socket, piece);
                    else b.receive(socket, piece);
                }
            }
            b.close(socket);
            clear.connect(77, socket, "127.0.0.1", 80);
            clear.send(socket, s.clientSent);
            for (size_t at = 0; at < s.serverSent.size(); at += 4096)
                clear.receive(socket, s.serverSent.substr(at, 4096));
            clear.close(socket);
        }
    }
    r->collector = b.elements();
    r->cleartext = clear.elements();
    return *r;
}

enum Input { TLS_OPAQUE, TLS_DECRYPTED, CLEARTEXT };

void convert(benchmark::State& state, RecordingFormat format, Input input) {
    const Recording& r = recording();
    for (auto _ : state) {
        std::string out = renderRecording(input == CLEARTEXT ? r.cleartext : r.collector, format,
                                          input == TLS_DECRYPTED ? &r.keys : nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)r.wireBytes);
}

// The reference of each format: the same recording without a key log, and
// for HAR also the same exchanges in clear (same entries, no decryption).
void BM_HarOpaque(benchmark::State& state) { convert(state, FORMAT_HAR, TLS_OPAQUE); }
void BM_HarCleartext(benchmark::State& state) { convert(state, FORMAT_HAR, CLEARTEXT); }
void BM_HarDecrypted(benchmark::State& state) { convert(state, FORMAT_HAR, TLS_DECRYPTED); }
void BM_PcapngOpaque(benchmark::State& state) { convert(state, FORMAT_PCAPNG, TLS_OPAQUE); }
void BM_PcapngDecrypted(benchmark::State& state) { convert(state, FORMAT_PCAPNG, TLS_DECRYPTED); }
BENCHMARK(BM_HarOpaque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HarCleartext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HarDecrypted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcapngOpaque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcapngDecrypted)->Unit(benchmark::kMillisecond);

// The decryptor alone on one 1 MiB response, fed in 4096-byte pieces.
void BM_Decryptor(benchmark::State& state) {
    const auto& suite = kSuites[state.range(0)];
    TlsSession s = sessionOf(suite[0], suite[1], 1 << 20);
    KeyLog keys;
    feedKeyLog(&keys, s.keyLog.data(), s.keyLog.size());
    size_t bytes = 0;
    for (const WireChunk& c : s.wire) bytes += c.bytes.size();
    for (auto _ : state) {
        TlsConnectionDecryptor d(&keys);
        std::vector<TlsPlaintext> out;
        for (const WireChunk& c : s.wire)
            for (size_t at = 0; at < c.bytes.size(); at += 4096)
                d.feed(c.fromClient ? 0 : 1, c.bytes.data() + at, std::min<size_t>(4096, c.bytes.size() - at), 0, &out);
        d.finish(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(suite[1]);
    state.SetBytesProcessed(state.iterations() * (int64_t)bytes);
}
BENCHMARK(BM_Decryptor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
