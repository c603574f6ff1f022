// What recording a TLS record's plaintext costs, per record, in one run:
//
// - reference: the recorded send and receive of the record's ciphertext
//   (elements built and escaped, not delivered) beside an EncryptMessage and
//   a DecryptMessage that are not recorded: what a program already paid
//   before plaintext was recorded;
// - recorded: the same with the wrappers of EncryptMessage and DecryptMessage
//   recording (plaintext copied, a tlssend and a tlsreceive element built,
//   the record found by one lookup each way);
// - the matcher alone: walking the send and the receive and the two lookups.
//
// The stand-in for SChannel only writes the header (real encryption would
// make both sides slower by the same amount), so the ratio is an upper bound.
#include <benchmark/benchmark.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fake_winsock.h"
#include "proxy_tls.h"
#include "tls_match.h"

namespace {

const uint32_t kTrailer = 16;

int REC_WSAAPI sendAll(ProxySocket, const char*, int len, int) { return len; }
const std::string* arriving;
int REC_WSAAPI recvRecord(ProxySocket, char* buf, int len, int) {
    int n = (int)arriving->size() < len ? (int)arriving->size() : len;
    memcpy(buf, arriving->data(), (size_t)n);
    return n;
}

RealWinsock makeReal() {
    RealWinsock real = fakeErrorsReal();
    real.send = sendAll;
    real.recv = recvRecord;
    return real;
}
RealWinsock real = makeReal();
int64_t clockNow() { return 1700000000000LL; }
int32_t ticket;
int32_t nextTicket() { return ++ticket; }
uint32_t pid() { return 1; }
void discard(void*, EventElement& element) { element.finish(); }
const ProxyRecorder recorder = {&real, clockNow, nextTicket, pid, discard, nullptr,
                                nullptr, nullptr,   nullptr,    {}};

// Each record differs in its first bytes, as real ones do.
uint32_t counter;
ProxySecStatus REC_WSAAPI standInEncrypt(void*, uint32_t, ProxySecBufferDesc* d, uint32_t) {
    uint8_t* h = static_cast<uint8_t*>(d->pBuffers[0].pvBuffer);
    uint32_t body = d->pBuffers[1].cbBuffer + kTrailer;
    h[0] = 23, h[1] = 3, h[2] = 3, h[3] = (uint8_t)(body >> 8), h[4] = (uint8_t)body;
    ++counter;
    memcpy(d->pBuffers[1].pvBuffer, &counter, sizeof counter);
    return PROXY_SEC_E_OK;
}
ProxySecStatus REC_WSAAPI standInDecrypt(void*, ProxySecBufferDesc* d, uint32_t, uint32_t*) {
    uint8_t* p = static_cast<uint8_t*>(d->pBuffers[0].pvBuffer);
    uint32_t body = (uint32_t)p[3] << 8 | p[4];
    d->pBuffers[0] = {5, PROXY_SECBUFFER_STREAM_HEADER, p};
    d->pBuffers[1] = {body - kTrailer, PROXY_SECBUFFER_DATA, p + 5};
    d->pBuffers[2] = {kTrailer, PROXY_SECBUFFER_STREAM_TRAILER, p + 5 + body - kTrailer};
    return PROXY_SEC_E_OK;
}

// One record out and one in, recorded or not.
template <bool Recorded>
void roundTrip(std::string& record, std::string& incoming, size_t plain, char* buffer) {
    ProxySecBuffer out[4] = {{5, PROXY_SECBUFFER_STREAM_HEADER, &record[0]},
                             {(uint32_t)plain, PROXY_SECBUFFER_DATA, &record[5]},
                             {kTrailer, PROXY_SECBUFFER_STREAM_TRAILER, &record[5 + plain]},
                             {0, 0, nullptr}};
    ProxySecBufferDesc outDesc = {0, 4, out};
    if (Recorded)
        recordEncryptMessage(recorder, standInEncrypt, nullptr, 0, &outDesc, 0);
    else
        standInEncrypt(nullptr, 0, &outDesc, 0);
    recordSend(recorder, 7, record.data(), (int)record.size(), 0);
    // The peer's record: a fresh one each time.
    ProxySecBuffer peer[3] = {{5, PROXY_SECBUFFER_STREAM_HEADER, &incoming[0]},
                              {(uint32_t)plain, PROXY_SECBUFFER_DATA, &incoming[5]},
                              {kTrailer, PROXY_SECBUFFER_STREAM_TRAILER, &incoming[5 + plain]}};
    ProxySecBufferDesc peerDesc = {0, 3, peer};
    standInEncrypt(nullptr, 0, &peerDesc, 0);
    arriving = &incoming;
    int n = recordRecv(recorder, 7, buffer, (int)incoming.size(), 0);
    ProxySecBuffer in[4] = {{(uint32_t)n, PROXY_SECBUFFER_DATA, buffer},
                            {0, 0, nullptr}, {0, 0, nullptr}, {0, 0, nullptr}};
    ProxySecBufferDesc inDesc = {0, 4, in};
    if (Recorded)
        recordDecryptMessage(recorder, standInDecrypt, nullptr, &inDesc, 0, nullptr);
    else
        standInDecrypt(nullptr, &inDesc, 0, nullptr);
}

template <bool Recorded>
void BM_RoundTrip(benchmark::State& state) {
    size_t plain = (size_t)state.range(0);
    std::string record(5 + plain + kTrailer, 'p'), incoming(record.size(), 'q');
    std::vector<char> buffer(record.size());
    if (Recorded) tlsRecordingStart();
    for (auto _ : state) roundTrip<Recorded>(record, incoming, plain, buffer.data());
    if (Recorded) tlsRecordingStop(recorder);
    state.SetItemsProcessed(state.iterations() * 2);  // records
}

// The matcher's part alone: walk the send and the receive, one lookup each.
void BM_MatcherOnly(benchmark::State& state) {
    size_t plain = (size_t)state.range(0);
    std::string record(5 + plain + kTrailer, 'r');
    TlsMatcher* m = tlsMatcherCreate(tlsMatchDefaultLimits());
    uint32_t body = (uint32_t)(plain + kTrailer), n = 0;
    record[0] = 23, record[1] = 3, record[2] = 3;
    record[3] = (char)(body >> 8), record[4] = (char)body;
    int payload;
    for (auto _ : state) {
        ++n;
        memcpy(&record[5], &n, sizeof n);
        TlsPiece piece = {record.data(), record.size()};
        TlsKey key;
        tlsRecordKey(&piece, 1, &key, nullptr);
        tlsMatcherEncrypted(m, key, &payload, plain, [](void*, void*) {}, nullptr);
        tlsMatcherSent(m, 7, &piece, 1, [](void*, void*) {}, nullptr);
        tlsMatcherReceived(m, 8, &piece, 1);
        uint64_t socket;
        benchmark::DoNotOptimize(tlsMatcherTakeReceived(m, key, &socket));
    }
    tlsMatcherDestroy(m, nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK_TEMPLATE(BM_RoundTrip, false)->Arg(100)->Arg(16384);
BENCHMARK_TEMPLATE(BM_RoundTrip, true)->Arg(100)->Arg(16384);
BENCHMARK(BM_MatcherOnly)->Arg(100)->Arg(16384);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nper record (a round trip is two records), against the reference of the same run:\n");
        for (const char* size : {"100", "16384"}) {
            auto plain = times_.find(std::string("BM_RoundTrip<false>/") + size);
            auto recorded = times_.find(std::string("BM_RoundTrip<true>/") + size);
            auto matcher = times_.find(std::string("BM_MatcherOnly/") + size);
            if (plain == times_.end() || recorded == times_.end() || matcher == times_.end()) continue;
            printf("  %5s-byte records: recorded %.0f ns vs %.0f ns without plaintext (%.2fx); "
                   "the matcher's share %.0f ns\n",
                   size, recorded->second / 2, plain->second / 2, recorded->second / plain->second,
                   matcher->second / 2);
        }
        fflush(stdout);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
