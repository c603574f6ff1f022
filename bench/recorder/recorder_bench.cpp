// Escaping an "AS" value against memcpy of the same bytes, and delivering one
// element through AgentLink against a bare connect/send/close of the same
// bytes, each pair measured in the same run; and the elements per second the
// background link delivers with 1, 2, 4 and 8 threads. A closing report prints
// the ratios.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_link.h"

namespace {

// Payload sizes: one that stays in the first-level cache (where memcpy is at
// its fastest) and a large one, as a big response body would be.
const int64_t kSmall = 16384;
const int64_t kLarge = 1 << 20;

std::vector<unsigned char> payload(int kind, size_t size) {
    std::vector<unsigned char> p;
    if (kind == 0) {  // HTTP-like text
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: max-age=3600\r\nServer: bench\r\n\r\n";
        const std::string body =
            "<p class=\"item\">Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
        p.assign(head.begin(), head.end());
        while (p.size() < size) p.insert(p.end(), body.begin(), body.end());
    } else if (kind == 3) {  // plain text: nothing in it needs an escape
        const std::string line =
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ";
        while (p.size() < size) p.insert(p.end(), line.begin(), line.end());
    } else if (kind == 1) {  // random bytes
        std::mt19937 rng(7);
        for (size_t i = 0; i < size; ++i) p.push_back((unsigned char)rng());
    } else {  // every byte needs an escape, half of them the longest one
        for (size_t i = 0; i < size; ++i) p.push_back(i % 2 ? '"' : 0x01);
    }
    p.resize(size);
    return p;
}

const char* const kKinds[] = {"http_text", "random_bytes", "all_escaped", "plain_text"};

void BM_Escape(benchmark::State& state) {
    std::vector<unsigned char> in = payload((int)state.range(0), (size_t)state.range(1));
    std::vector<char> out(in.size() * 6);
    for (auto _ : state) {
        uint32_t n = escapeBytes(in.data(), (uint32_t)in.size(), out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)in.size());
    state.SetLabel(kKinds[state.range(0)]);
}

// A whole attribute: measuring, growing the buffer once, escaping.
void BM_AddAS(benchmark::State& state) {
    std::vector<unsigned char> in = payload((int)state.range(0), (size_t)state.range(1));
    for (auto _ : state) {
        EventElement e(EVENT_RECEIVE);
        e.addAS("data", in.data(), (uint32_t)in.size());
        benchmark::DoNotOptimize(e.length());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)in.size());
    state.SetLabel(kKinds[state.range(0)]);
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<unsigned char> in = payload((int)state.range(0), (size_t)state.range(1));
    std::vector<char> out(in.size() * 6);
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)in.size());
    state.SetLabel(kKinds[state.range(0)]);
}

// A recorded 1 KiB send's whole element, built and given back as the queue
// gives it back: what the recording thread spends on it beyond the call.
// range(1) 0: finished escaped, as the one-per-connection form queues it;
// 1: finished raw, as streamed delivery queues it (escaped later, elsewhere).
void BM_SendElement(benchmark::State& state) {
    std::vector<unsigned char> in = payload((int)state.range(0), 1024);
    bool raw = state.range(1) == 1;
    for (auto _ : state) {
        EventElement e(EVENT_SEND, (uint32_t)in.size());
        e.addI8("timestamp", 1200000000000LL);
        e.addI4("ticket", 12);
        e.addU4("socket", 500);
        e.addData("data", in.data(), (uint32_t)in.size());
        e.addI4("length", 1024);
        e.addI4("return", 1024);
        e.addI4("duration", 0);
        e.addI4("pid", 1234);
        uint32_t at, count;
        if (raw)
            e.finishRaw(&at, &count);
        else
            e.finish();
        uint32_t capacity;
        void* block = e.release(&capacity);
        benchmark::DoNotOptimize(block);
        textBlockFree(block, capacity);
    }
    state.SetLabel(std::string(kKinds[state.range(0)]) + (raw ? ", raw" : ", escaped"));
}

BENCHMARK(BM_Memcpy)->ArgsProduct({{0, 1, 2, 3}, {kSmall, kLarge}});
BENCHMARK(BM_Escape)->ArgsProduct({{0, 1, 2, 3}, {kSmall, kLarge}});
BENCHMARK(BM_AddAS)->ArgsProduct({{0, 1, 2, 3}, {kSmall, kLarge}});
BENCHMARK(BM_SendElement)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

// A local listener that drains every connection and resets it, so that the
// client side leaves no TIME_WAIT behind to run out of ports. Several threads
// accept, so that the backlog never overflows: a dropped SYN would cost a
// whole second of retransmission and swamp the figures.
struct Sink {
    Sink() {
        // Non-blocking: all threads wake on a connection, one gets it.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4096);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // As many readers as delivery threads: streamed ones keep their connection.
        for (int t = 0; t < 8; ++t) threads.emplace_back([this] { drain(); });
    }
    void drain() {
        char buffer[65536];
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) continue;
            for (;;) {
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n > 0) continue;
                if (n < 0 && errno == EAGAIN) {
                    pollfd q{c, POLLIN, 0};
                    poll(&q, 1, 1000);
                    continue;
                }
                break;
            }
            linger l{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(c);
        }
    }
    ~Sink() {
        stop = true;
        for (std::thread& t : threads) t.join();
        close(fd);
    }
    int fd, port;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

EventElement* sampleElement() {
    EventElement* e = new EventElement(EVENT_SEND);
    e->addI8("timestamp", 1200000000000LL);
    e->addI4("ticket", 12);
    e->addU4("socket", 500);
    e->addAS("data", "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 0);
    e->addI4("length", 45);
    e->addI4("return", 45);
    return e;
}

// A link to sink over the native socket calls: synchronous, or as settings say.
AgentLink linkTo(const Sink& sink, const AgentDeliverySettings* settings = nullptr) {
    AgentWinsock table;
    agentWinsockNative(&table);
    std::string port = std::to_string(sink.port);
    if (settings == nullptr)
        return AgentLink(table, "127.0.0.1", port.c_str(), nullptr, RECORDER_PREFIX_WRAPPER);
    return AgentLink(table, "127.0.0.1", port.c_str(), nullptr, RECORDER_PREFIX_WRAPPER, *settings);
}

// The element built anew each time, as a recorded call builds it.
void deliverSample(AgentLink& link) {
    EventElement* e = sampleElement();
    link.sendElement(*e);
    delete e;
}

// Both sides build the same element each round (a small cost next to a TCP
// connection), so the difference is what the link adds: the table calls,
// saving and restoring the error values, finishing.
void BM_LinkDeliver(benchmark::State& state) {
    Sink sink;
    AgentLink link = linkTo(sink);
    for (auto _ : state) deliverSample(link);
}

sockaddr_in sinkAddress(const Sink& sink) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)sink.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The reference: the same element, delivered with the bare socket calls.
void bareDeliver(const sockaddr_in& a) {
    EventElement* e = sampleElement();
    e->finish();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    send(fd, e->text(), e->length(), MSG_NOSIGNAL);
    close(fd);
    delete e;
}

void BM_BareDeliver(benchmark::State& state) {
    Sink sink;
    sockaddr_in a = sinkAddress(sink);
    for (auto _ : state) bareDeliver(a);
}

// The two deliveries alternate, so that drift of the machine falls on both;
// the time reported is the link's, the counter "bare_ns" the reference's.
void BM_PairedDeliver(benchmark::State& state) {
    Sink sink;
    AgentLink link = linkTo(sink);
    sockaddr_in a = sinkAddress(sink);
    double linkNs = 0, bareNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        deliverSample(link);
        auto t1 = std::chrono::steady_clock::now();
        bareDeliver(a);
        auto t2 = std::chrono::steady_clock::now();
        linkNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    double n = (double)state.iterations();
    state.counters["bare_ns"] = n > 0 ? bareNs / n : 0;
    state.counters["link_ns"] = n > 0 ? linkNs / n : 0;
}

// Elements delivered per second by the background link with range(0)
// delivery threads, one connection per element (range(1) 0) or streamed (1):
// each round is a whole run, the link made, a batch queued and the link
// destroyed once it has delivered it all.
static const char* noVariables(const char*) { return nullptr; }

void BM_DeliveryThreads(benchmark::State& state) {
    Sink sink;
    AgentDeliverySettings settings = agentDeliverySettings(noVariables, RECORDER_PREFIX_WRAPPER);
    settings.threads = (unsigned)state.range(0);
    if (state.range(1) == 1) settings.mode = DELIVERY_STREAM;
    const int batch = 20000;
    for (auto _ : state) {
        AgentLink link = linkTo(sink, &settings);
        for (int i = 0; i < batch; ++i) deliverSample(link);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_BareDeliver)->UseRealTime();
BENCHMARK(BM_DeliveryThreads)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "streamed"})
    ->UseRealTime();
BENCHMARK(BM_LinkDeliver)->UseRealTime();
BENCHMARK(BM_PairedDeliver)->UseManualTime();

// Keeps each run's time per iteration and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
            auto link = r.counters.find("link_ns"), bare = r.counters.find("bare_ns");
            if (link != r.counters.end() && bare != r.counters.end()) {
                times_["paired/link"] = link->second.value;
                times_["paired/bare"] = bare->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nratios (time against the reference of the same run; lower is better):\n");
        for (int64_t size : {kSmall, kLarge}) {
            for (int k = 0; k < 4; ++k) {
                std::string arg = "/" + std::to_string(k) + "/" + std::to_string(size);
                std::string what = std::string(kKinds[k]) + " " + std::to_string(size / 1024) + "K";
                ratio("escape " + what + " vs memcpy", "BM_Escape" + arg, "BM_Memcpy" + arg,
                      k == 0 || k == 3 ? 5.0 : 0);
                ratio("addAS  " + what + " vs memcpy", "BM_AddAS" + arg, "BM_Memcpy" + arg, 0);
            }
        }
        ratio("AgentLink delivery vs bare (separate runs)", "BM_LinkDeliver/real_time",
              "BM_BareDeliver/real_time", 0);
        ratio("AgentLink delivery vs bare (alternating)", "paired/link", "paired/bare", 1.10);
        fflush(stdout);
    }

private:
    void ratio(const std::string& what, const std::string& measured, const std::string& reference,
               double goal) {
        auto m = times_.find(measured), r = times_.find(reference);
        if (m == times_.end() || r == times_.end() || r->second <= 0) return;
        double x = m->second / r->second;
        printf("  %-52s %7.2fx", what.c_str(), x);
        if (goal > 0) printf("   (goal <= %.2fx: %s)", goal, x <= goal ? "met" : "NOT met");
        printf("\n");
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
