// Where the time of a recorded 1 KiB send goes, natively over BSD sockets, in
// one run: the plain send (reference), the same send with its element built
// and escaped but not delivered, and the full recorded send whose element
// travels to an agent thread, as in the DLL: streamed on the delivery
// threads' connections, or over a new TCP connection each, queued for the
// delivery threads (the default) or on the calling thread.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_link.h"
#include "fake_winsock.h"
#include "proxy_record.h"

namespace {

int bsdSend(ProxySocket s, const char* buf, int len, int flags) {
    return (int)::send((int)s, buf, (size_t)len, flags | MSG_NOSIGNAL);
}

int64_t zeroClock() { return 1200000000000LL; }
int32_t ticketCounter;
int32_t nextTicket() { return ++ticketCounter; }
uint32_t pid() { return 1234; }
void discard(void*, EventElement& element) { element.finish(); }
void toLink(void* link, EventElement& element) { static_cast<AgentLink*>(link)->sendElement(element); }

int listenLoopback(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, (sockaddr*)&a, len) != 0 || listen(s, 512) != 0) return -1;
    getsockname(s, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

// A connected pair on loopback TCP whose far end a thread drains, and an
// agent thread that reads each element connection to its end.
struct Fixture {
    int client = -1, server = -1, agent = -1, agentPort = 0;
    std::atomic<bool> stopping{false};
    std::thread drainer, acceptor;

    Fixture() {
        int port;
        int l = listenLoopback(&port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(client, (sockaddr*)&to, sizeof to);
        server = accept(l, nullptr, nullptr);
        close(l);
        drainer = std::thread([this] {
            static char buffer[65536];
            while (recv(server, buffer, sizeof buffer, 0) > 0) {
            }
        });
        agent = listenLoopback(&agentPort);
        // One thread reads every connection as it becomes readable, as an
        // agent would: a thread per connection, thousands a second with a
        // connection per element, fought the recording thread for the
        // process's memory map and swamped what is measured.
        acceptor = std::thread([this] {
            int poller = epoll_create1(EPOLL_CLOEXEC);
            epoll_event listening = {};
            listening.events = EPOLLIN;
            listening.data.fd = agent;
            epoll_ctl(poller, EPOLL_CTL_ADD, agent, &listening);
            static char buffer[65536];
            for (bool open = true; open && !stopping.load();) {
                epoll_event ready[64];
                // A closed listener does not always wake the wait: it looks again.
                int n = epoll_wait(poller, ready, 64, 100);
                for (int i = 0; i < n; ++i) {
                    int s = ready[i].data.fd;
                    if (s == agent) {
                        int c = accept4(agent, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) {
                            open = errno == EAGAIN || errno == EINTR || errno == ECONNABORTED;
                            continue;
                        }
                        epoll_event e = {};
                        e.events = EPOLLIN;
                        e.data.fd = c;
                        epoll_ctl(poller, EPOLL_CTL_ADD, c, &e);
                        continue;
                    }
                    ssize_t got;
                    while ((got = recv(s, buffer, sizeof buffer, 0)) > 0) {
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) close(s);
                }
            }
            close(poller);
        });
    }
    ~Fixture() {
        shutdown(client, SHUT_RDWR);
        close(client);
        drainer.join();
        close(server);
        stopping.store(true);
        shutdown(agent, SHUT_RDWR);
        acceptor.join();
        close(agent);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What a recorded send carries: range(1) 0 bytes of every value (most of
// them escaped), 1 text (none escaped), as in HTTP.
char binaryPayload[1024];
char textPayload[1024];
const char* payloadOf(const benchmark::State& state) {
    return state.range(1) == 1 ? textPayload : binaryPayload;
}

void BM_Send1KiB_Plain(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(bsdSend((ProxySocket)f.client, textPayload, 1024, 0));
}

void BM_Send1KiB_RecordedWithoutDelivery(benchmark::State& state) {
    Fixture& f = fixture();
    RealWinsock real = errnoReal();
    real.send = bsdSend;
    ProxyRecorder r = {&real, zeroClock, nextTicket, pid, discard, nullptr, nullptr, nullptr,
                       nullptr, {}};
    const char* payload = payloadOf(state);
    for (auto _ : state) benchmark::DoNotOptimize(recordSend(r, (ProxySocket)f.client, payload, 1024, 0));
    state.SetLabel(state.range(1) == 1 ? "text" : "binary");
}

// The recorded send as the DLL makes it: range(0) 1 delivers on the calling
// thread (the synchronous mode), 0 queues for the delivery threads (the
// default), 2 queues for streamed delivery.
static const char* noVariables(const char*) { return nullptr; }

struct RecordedSend {
    RealWinsock real;
    AgentLink* link;
    ProxyRecorder recorder;

    explicit RecordedSend(int64_t mode) {
        real = errnoReal();
        real.send = bsdSend;
        AgentWinsock table;
        agentWinsockNative(&table);
        char port[16];
        snprintf(port, sizeof port, "%d", fixture().agentPort);
        AgentDeliverySettings settings = agentDeliverySettings(noVariables, RECORDER_PREFIX_WRAPPER);
        if (mode == 1) settings.mode = DELIVERY_SYNCHRONOUS;
        if (mode == 2) settings.mode = DELIVERY_STREAM;
        link = new AgentLink(table, "127.0.0.1", port, nullptr, RECORDER_PREFIX_WRAPPER, settings);
        recorder = {&real, zeroClock, nextTicket, pid, toLink, link, nullptr, nullptr, nullptr, {}};
    }
    ~RecordedSend() { delete link; }
    int send(const char* payload) {
        return recordSend(recorder, (ProxySocket)fixture().client, payload, 1024, 0);
    }
};

const char* labelOf(const benchmark::State& state) {
    static const char* const labels[3][2] = {{"queued, binary", "queued, text"},
                                             {"synchronous, binary", "synchronous, text"},
                                             {"streamed, binary", "streamed, text"}};
    return labels[state.range(0)][state.range(1) == 1];
}

// Draining the queue at the end is not timed: the recording thread's cost is
// what the program sees (recorder_bench measures the delivery rate); a run
// long enough to fill the queue waits for the agent's pace all the same.
void BM_Send1KiB_Recorded(benchmark::State& state) {
    RecordedSend recorded(state.range(0));
    const char* payload = payloadOf(state);
    for (auto _ : state) benchmark::DoNotOptimize(recorded.send(payload));
    state.SetLabel(labelOf(state));
}

// The goal's comparison: streamed delivery against the plain send, in chunks
// of each in turn on the same connection, so that a slower spell of the
// machine (a busy neighbour on the host, the kernel's own work) weighs on
// both alike; neither runs beside the other's delivery. The ratio is the
// median of the pairs'. A chunk is long enough for the delivery threads to
// take many runs; the first makes the blocks the queue holds, as a program's
// first milliseconds of recording do.
void BM_Send1KiB_StreamedAgainstPlain(benchmark::State& state) {
    Fixture& f = fixture();
    RecordedSend streamed(2);
    const char* payload = payloadOf(state);
    const int kChunk = 5000;
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    double plainSeconds = 0, recordedSeconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kChunk; ++i)
            benchmark::DoNotOptimize(bsdSend((ProxySocket)f.client, payload, 1024, 0));
        Clock::time_point plainEnd = Clock::now();
        for (int i = 0; i < kChunk; ++i)
            benchmark::DoNotOptimize(streamed.send(payload));
        Clock::time_point recordedEnd = Clock::now();
        double plain = std::chrono::duration<double>(plainEnd - start).count();
        double recorded = std::chrono::duration<double>(recordedEnd - plainEnd).count();
        plainSeconds += plain;
        recordedSeconds += recorded;
        ratios.push_back(recorded / plain);
        state.SetIterationTime(recorded / kChunk);  // the time shown: a recorded send's
        // The next plain chunk runs once the delivery threads are done with
        // this one's elements (a run is taken within a millisecond or two).
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(ratios.begin(), ratios.end());
    double sends = (double)state.iterations() * kChunk;
    state.counters["plain_ns"] = plainSeconds / sends * 1e9;
    state.counters["recorded_ns"] = recordedSeconds / sends * 1e9;
    state.counters["x"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["x_low"] = ratios.empty() ? 0 : ratios[ratios.size() / 10];
    state.counters["x_high"] = ratios.empty() ? 0 : ratios[ratios.size() * 9 / 10];
    state.SetLabel(labelOf(state));
}  // the link goes after the timed loop

// An overlapped 1 KiB receive that is pending and then completes (as a
// completion port reports it): the platform's part stands in as a copy into
// the buffer; the recorded run adds the pending table and the element.
int pendingRecv(ProxySocket, ProxyWsaBuf*, uint32_t, uint32_t*, uint32_t*, ProxyOverlapped*,
                ProxyCompletionRoutine) {
    errno = PROXY_WSA_IO_PENDING;
    return PROXY_SOCKET_ERROR;
}
char receiveBuffer[1024];
void arrive() { memcpy(receiveBuffer, textPayload, sizeof receiveBuffer); }

void BM_OverlappedReceive1KiB_Unrecorded(benchmark::State& state) {
    ProxyWsaBuf buffers[] = {{sizeof receiveBuffer, receiveBuffer}};
    uint64_t overlapped[4];
    for (auto _ : state) {
        uint32_t received = 0, flags = 0;
        benchmark::DoNotOptimize(pendingRecv(1, buffers, 1, &received, &flags,
                                             (ProxyOverlapped*)overlapped, nullptr));
        arrive();
        benchmark::ClobberMemory();
    }
}

void BM_OverlappedReceive1KiB_RecordedWithoutDelivery(benchmark::State& state) {
    RealWinsock real = errnoReal();
    real.WSARecv = pendingRecv;
    PendingTable table;
    pendingInit(&table, 65536);
    ProxyRecorder r = {&real, zeroClock, nextTicket, pid, discard, nullptr, &table, nullptr,
                       nullptr, {}};
    ProxyWsaBuf buffers[] = {{sizeof receiveBuffer, receiveBuffer}};
    uint64_t overlapped[4];
    for (auto _ : state) {
        uint32_t received = 0, flags = 0;
        benchmark::DoNotOptimize(recordWSARecv(r, 1, buffers, 1, &received, &flags,
                                               (ProxyOverlapped*)overlapped, nullptr));
        arrive();
        recordCompletion(r, overlapped, true, sizeof receiveBuffer);
    }
    pendingDestroy(&table);
}

BENCHMARK(BM_Send1KiB_Plain);
BENCHMARK(BM_Send1KiB_RecordedWithoutDelivery)->Args({0, 0})->Args({0, 1});
// Before the rows that open a connection per element leave tens of thousands
// of them in TIME_WAIT, which slows every later send.
BENCHMARK(BM_Send1KiB_StreamedAgainstPlain)->Args({2, 0})->Args({2, 1})->Iterations(40)->UseManualTime();
// A fixed count whose elements (about 1.4 KiB each) fit the queue's 64 MiB:
// the program's loop as long as the agent keeps up on average.
BENCHMARK(BM_Send1KiB_Recorded)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(20000)
    ->UseRealTime();
BENCHMARK(BM_OverlappedReceive1KiB_Unrecorded);
BENCHMARK(BM_OverlappedReceive1KiB_RecordedWithoutDelivery);

// Keeps each run's times and prints, at the end, the recorded loops against
// the plain one of the same run. Real time is what the program sees; CPU time
// is steadier on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            real_[r.benchmark_name()] = r.GetAdjustedRealTime();
            cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
            for (const char* counter : {"x", "x_low", "x_high"}) {
                auto c = r.counters.find(counter);
                if (c != r.counters.end()) counters_[r.benchmark_name() + "#" + counter] = c->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nrecording thread's loop against the plain send (lower is better):\n");
        struct Row {
            const char* what;
            const char* run;
        };
        const Row paired[] = {
            {"streamed, text", "BM_Send1KiB_StreamedAgainstPlain/2/1/iterations:40/manual_time"},
            {"streamed, binary", "BM_Send1KiB_StreamedAgainstPlain/2/0/iterations:40/manual_time"},
        };
        const double goal = 1.5;
        for (const auto& row : paired) {
            auto x = counters_.find(std::string(row.run) + "#x");
            if (x == counters_.end()) continue;
            printf("  %-18s %6.2fx (median of 40 pairs; a tenth of them below %.2fx, a tenth above %.2fx)"
                   "   (goal <= %.2fx: %s)\n",
                   row.what, x->second, counters_[std::string(row.run) + "#x_low"],
                   counters_[std::string(row.run) + "#x_high"], goal, x->second <= goal ? "met" : "NOT met");
        }
        const char* plain = "BM_Send1KiB_Plain";
        const Row rows[] = {
            {"queued, text", "BM_Send1KiB_Recorded/0/1/iterations:20000/real_time"},
            {"queued, binary", "BM_Send1KiB_Recorded/0/0/iterations:20000/real_time"},
        };
        for (const auto& row : rows) {
            auto r = real_.find(row.run), c = cpu_.find(row.run);
            if (r == real_.end() || real_[plain] <= 0 || cpu_[plain] <= 0) continue;
            double x = r->second / real_[plain], cpu = c->second / cpu_[plain];
            printf("  %-18s %6.2fx real, %6.2fx CPU\n", row.what, x, cpu);
        }
        fflush(stdout);
    }

private:
    std::map<std::string, double> real_, cpu_, counters_;
};

}  // namespace

int main(int argc, char** argv) {
    for (size_t i = 0; i < sizeof binaryPayload; ++i) {
        binaryPayload[i] = (char)(i * 7);
        textPayload[i] = (char)('a' + i % 26);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
