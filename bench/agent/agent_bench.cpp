// recording-agent measured against what the issues ask of it, each figure
// beside a reference taken in the same run:
// - 8 concurrent senders, one element per connection, as fast as they go and
//   offering 15,000 a second: elements a second, against a minimal
//   accept-and-read loop, the listen queue overflows (TcpExtListenOverflows,
//   as nstat shows it, in a network namespace of the benchmark's own when it
//   can have one) and the agent's CPU time per element;
// - streamed delivery (many lines per connection): elements a second,
//   against a minimal reader;
// - peak resident memory with 100 peers each holding 15 MiB unfinished,
//   against --memory-budget;
// - the slowest good element beside hostile peers (the aim: 2 s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_child.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures against the steady clock, so a change to the wall clock during a run cannot skew a
// rate.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives each element a newline at its end, which both receivers count, and puts its ticket in hex,
// which the admission watcher reads back with the same %x. The senders pass s * each + i, so each
// sender's tickets form their own range: with 4000 each, sender 2 covers 8000 to 11999. snprintf
// cuts the text short rather than overrunning the 96 bytes.
std::string element(int ticket) {
    char text[96];
    snprintf(text, sizeof text,
             "<send ticket_I4=\"%x\" data_AS=\"0123456789abcdef\" length_I4=\"16\"/>\n", ticket);
    return text;
}

// TcpExt ListenOverflows of the whole system, as nstat reads it.
long long listenOverflows() {
    // The file holds pairs of lines: a line of names and, under it, a line of values with the same
    // prefix. The loop reads them two at a time and matches the Nth name with the Nth value. When
    // the file or the counter is missing it returns -1, so two such readings subtract to 0.
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        // rfind at position 0 is a prefix test, so only the TcpExt pair is searched.
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows") return atoll(value.c_str());
    }
    return -1;
}

// Owns one spawned recording agent: the constructor starts it and learns its port, wait() reaps it
// and records its CPU time, and the destructor kills it only if wait() never ran.
struct Agent {
    pid_t pid = -1;
    int port = 0;
    int outFd = -1;
    int errFd = -1;

    explicit Agent(std::vector<std::string> args, bool pipeOut = false) {
        AgentChild child;
        // Aborts, because without the agent no row can be measured.
        if (!startAgentChild(RECORDING_AGENT_PATH, std::move(args), pipeOut, {}, &child)) abort();
        pid = child.pid;
        errFd = child.errFd;
        outFd = child.outFd;
        std::string first;
        // The port is read from the agent's standard error before the drain thread below takes
        // over that pipe, so these two steps must stay in this order.
        port = readListeningPort(errFd, &first);
        // Standard error is drained so that a full pipe never stops the agent.
        std::thread([fd = errFd] {
            char sink[4096];
            while (read(fd, sink, sizeof sink) > 0) {
            }
        }).detach();
    }
    size_t peakMemory() const { return peakMemoryOf(pid); }
    double cpuSeconds = 0;  // user and system time, once wait() returned
    int wait() {
        int status = 0;
        rusage used{};
        // Blocks until the agent exits, which happens after --count elements or a signal, and
        // fills rusage with the agent's own CPU use.
        wait4(pid, &status, 0, &used);
        // Adds the seconds and the microseconds separately: 1 s 600000 us of user time and 0 s
        // 500000 us of system time give 1 + 1.1 = 2.1 s.
        cpuSeconds = (double)(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                     (double)(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
        // Clearing pid stops the destructor from killing or reaping the child a second time.
        pid = -1;
        if (outFd >= 0) close(outFd);
        // An agent that dies by a signal reports -1 rather than an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Agent() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The reference: accepts and reads to the end, nothing more.
struct MinimalReceiver {
    int listener, port;
    std::atomic<long> lines{0};
    std::thread thread;
    // With manyPerConnection each accepted connection gets its own reader thread, as streamed
    // senders keep theirs open. Otherwise the accept loop reads each short connection itself
    // before it accepts the next one.
    explicit MinimalReceiver(bool manyPerConnection) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then
        // reports.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 65535) != 0)
            abort();
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, manyPerConnection] {
            std::vector<std::thread> readers;
            char buffer[65536];
            for (;;) {
                // accept fails once waitFor shuts down and closes the listener, and that failure
                // is what ends this loop.
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) break;
                auto readAll = [this](int c) {
                    char b[65536];
                    ssize_t n;
                    while ((n = read(c, b, sizeof b)) > 0) lines += std::count(b, b + n, '\n');
                    close(c);
                };
                if (manyPerConnection) {
                    readers.emplace_back(readAll, fd);
                } else {
                    ssize_t n;
                    while ((n = read(fd, buffer, sizeof buffer)) > 0)
                        lines += std::count(buffer, buffer + n, '\n');
                    close(fd);
                }
            }
            // The per-connection readers are joined only after the accept loop has ended.
            for (std::thread& t : readers) t.join();
        });
    }
    // Polls every millisecond until count lines have arrived, then stops the accept thread and
    // joins it.
    void waitFor(long count) {
        while (lines < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // shutdown wakes the accept call that is blocked in the receiver's thread.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
};

// senders threads, each sending its share of elements, one per connection;
// together perSecond elements a second (0: as fast as they can).
void sendOnePerConnection(int port, int senders, int each, int perSecond) {
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([port, s, each, senders, perSecond, start] {
            for (int i = 0; i < each; ++i) {
                // Element i of sender s takes slot i * senders + s of one shared schedule, so the
                // senders interleave evenly. With 8 senders at 15000/s, sender 3's element 2 is
                // slot 19, due 19 * 1000000 / 15000 = 1266 us after start.
                if (perSecond != 0)
                    std::this_thread::sleep_until(
                        start + std::chrono::microseconds((long long)(i * senders + s) * 1000000 /
                                                          perSecond));
                // From a loopback address of the sender's own (127.0.0.2 on):
                // every connection leaves its port in TIME_WAIT, and from one
                // address the connects soon spend their time looking for a
                // free port, which caps what the senders offer well below
                // what the agent takes.
                int fd = connectLoopback(port, INADDR_LOOPBACK + 1 + (uint32_t)s);
                // A failed connect skips its element without retrying.
                if (fd < 0) continue;
                sendAll(fd, element(s * each + i));
                close(fd);
            }
        });
    for (std::thread& t : threads) t.join();
}

// Opens one connection per sender and sends its elements in batches of at least 64 KiB. The unused
// fourth parameter gives it the same signature as sendOnePerConnection, so deliveryRates can
// choose between the two through one pointer.
void sendStreamed(int port, int senders, int each, int) {
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([port, s, each] {
            int fd = connectLoopback(port);
            std::string batch;
            for (int i = 0; i < each; ++i) {
                batch += element(s * each + i);
                // Flushing on the last element as well sends the final, partial batch.
                if (batch.size() >= 65536 || i + 1 == each) {
                    sendAll(fd, batch);
                    batch.clear();
                }
            }
            close(fd);
        });
    for (std::thread& t : threads) t.join();
}

// Where the listen queue overflows are counted: a network namespace of the
// benchmark's own (nothing else on the host adds to it) when one can be had.
const char* overflowScope = "whole system";

void ownNetworkNamespace() {
    // Tries the plain unshare first; if that is refused, it tries again with a new user namespace
    // alongside. If both fail it returns, and the counter stays system-wide.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return;
    // A new namespace has its loopback down.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    strcpy(lo.ifr_name, "lo");
    // The comma expression sets IFF_UP and writes the flags back only after reading them
    // succeeded.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
              (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
    if (fd >= 0) close(fd);
    // Exits instead of going on, because a namespace whose loopback is down cannot carry any of
    // the loopback connections that follow.
    if (!up) {
        fprintf(stderr, "agent_bench: no loopback in a network namespace of its own\n");
        exit(1);
    }
    overflowScope = "own network namespace";
}

void deliveryRates() {
    struct Row {
        const char* name;
        int senders, each, perSecond;
        bool streamed;
    };
    // The totals are 32000, 45000 (3 s at 15000/s), 60000 (3 s at 20000/s) and 1,000,000 streamed
    // elements.
    const Row rows[] = {
        {"one element per connection, as fast as they go", 8, 4000, 0, false},
        {"one element per connection, 15,000/s offered", 8, 5625, 15000, false},
        {"one element per connection, 20,000/s offered", 8, 7500, 20000, false},
        {"streamed delivery", 4, 250000, 0, true},
    };
    for (const Row& row : rows) {
        long total = (long)row.senders * row.each;
        auto send = row.streamed ? sendStreamed : sendOnePerConnection;

        // The reference runs first, and each run's overflow count is the difference of two
        // readings taken around it.
        long long overflowsBefore = listenOverflows();
        MinimalReceiver reference(row.streamed);
        auto start = Clock::now();
        send(reference.port, row.senders, row.each, row.perSecond);
        reference.waitFor(total);
        double referenceRate = (double)total / secondsSince(start);
        long long referenceOverflows = listenOverflows() - overflowsBefore;

        overflowsBefore = listenOverflows();
        // --count total makes the agent exit after the last element, so agent.wait() marks the end
        // of the timed span.
        Agent agent({"--port", "0", "--count", std::to_string(total), "--output", "/dev/null"});
        start = Clock::now();
        send(agent.port, row.senders, row.each, row.perSecond);
        int status = agent.wait();
        double rate = (double)total / secondsSince(start);
        printf(
            "%s, %d senders: agent %.0f elements/s (exit %d), minimal receiver %.0f/s, "
            "ratio %.2f; TcpExtListenOverflows (%s) during the agent's run %lld, "
            "the receiver's %lld; agent CPU %.1f us/element\n",
            row.name, row.senders, rate, status, referenceRate, rate / referenceRate,
            overflowScope, listenOverflows() - overflowsBefore, referenceOverflows,
            agent.cpuSeconds * 1e6 / (double)total);
        fflush(stdout);
    }
}

void memoryBudget() {
    const size_t kPeers = 100;
    // 15 MiB for each peer; 100 peers try to hold about 1.5 GiB in all, well above either budget.
    const size_t kHeld = 15u << 20;
    for (const char* budget : {"67108864", "268435456"}) {
        Agent agent({"--port", "0", "--memory-budget", budget, "--output", "/dev/null"});
        std::vector<int> peers;
        std::vector<std::thread> senders;
        // Opens an attribute value of 15 MiB that is never closed, so the agent can only hold it
        // as an unfinished element.
        std::string part = "<send data_AS=\"" + std::string(kHeld, 'h');
        for (size_t i = 0; i < kPeers; ++i) {
            int fd = connectLoopback(agent.port);
            // Non-blocking, so a peer the agent stops reading leaves send failing at once instead
            // of stalling the loop over the others.
            fcntl(fd, F_SETFL, O_NONBLOCK);
            peers.push_back(fd);
        }
        // Each peer pushes what the agent takes, for a few seconds.
        auto until = Clock::now() + std::chrono::seconds(6);
        std::vector<size_t> at(kPeers, 0);
        while (Clock::now() < until)
            for (size_t i = 0; i < kPeers; ++i) {
                // A peer that has sent its whole part is skipped; one whose send fails keeps its
                // offset and tries again on the next pass.
                if (at[i] >= part.size()) continue;
                ssize_t n = send(peers[i], part.data() + at[i], part.size() - at[i], MSG_NOSIGNAL);
                if (n > 0) at[i] += (size_t)n;
            }
        // Read while all peers are still connected and holding their data, before any of them is
        // closed.
        size_t peak = agent.peakMemory();
        size_t limit = strtoull(budget, nullptr, 10);
        printf(
            "memory: 100 peers holding 15 MiB each, budget %zu MiB: peak RSS %zu MiB, "
            "%+.1f MiB over the budget\n",
            limit >> 20, peak >> 20, ((double)peak - (double)limit) / 1048576.0);
        for (int fd : peers) close(fd);
    }
}

// The slowest good element, sent one per connection while hostile peers run.
void admission(const char* row, std::vector<std::string> args,
               void (*hostile)(int port, std::atomic<bool>* stop)) {
    const int kGood = 300;
    args.insert(args.end(), {"--port", "0", "--count", std::to_string(kGood)});
    // pipeOut makes the agent's output come back on outFd, where the watch thread reads it.
    Agent agent(args, true);
    std::atomic<bool> stop{false};
    std::thread crowd(hostile, agent.port, &stop);
    // Gives the hostile peers 1.5 s to take hold before the first good element is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::mutex lock;
    std::map<int, Clock::time_point> sent, written;
    std::thread watch([&] {
        std::string pending;
        char chunk[65536];
        ssize_t n;
        while ((n = read(agent.outFd, chunk, sizeof chunk)) > 0) {
            auto now = Clock::now();
            pending.append(chunk, (size_t)n);
            size_t end;
            // An incomplete last line stays in pending until the next read completes it; lines
            // whose ticket does not parse are dropped.
            while ((end = pending.find('\n')) != std::string::npos) {
                unsigned ticket;
                if (sscanf(pending.c_str(), "<send ticket_I4=\"%x\"", &ticket) == 1) {
                    std::lock_guard<std::mutex> hold(lock);
                    written[(int)ticket] = now;
                }
                pending.erase(0, end + 1);
            }
        }
    });
    // 300 elements 10 ms apart take about 3 s. Each element's time is stamped before its connect,
    // so the time to connect counts toward its delay.
    for (int t = 0; t < kGood; ++t) {
        {
            std::lock_guard<std::mutex> hold(lock);
            sent[t] = Clock::now();
        }
        int fd = connectLoopback(agent.port);
        if (fd >= 0) {
            sendAll(fd, element(t));
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Waits at most 60 s for every good element to be written.
    auto giveUp = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < giveUp) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (written.size() >= (size_t)kGood) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The hostile thread is stopped and joined before the agent is told to end.
    stop = true;
    crowd.join();
    kill(agent.pid, SIGTERM);
    agent.wait();
    watch.join();
    double slowest = 0;
    // Only written elements count toward the slowest time; any that never arrive show up only in
    // the written count.
    for (const auto& w : written)
        slowest =
            std::max(slowest, std::chrono::duration<double>(w.second - sent[w.first]).count());
    printf(
        "admission, %s: %zu of %d good elements written, the slowest %.2f s after it was sent "
        "(aim: 2 s)\n",
        row, written.size(), kGood, slowest);
}

// Holds 600 non-blocking connections and sends 15 bytes on each every 50 ms, about 300 B/s per
// peer. The attribute value is never closed, so no element ever finishes.
void tricklers(int port, std::atomic<bool>* stop) {
    std::vector<int> fds;
    for (int i = 0; i < 600; ++i) {
        int fd = connectLoopback(port);
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK), fds.push_back(fd);
    }
    const char* text =
        "<send data_AS=\"ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt";
    while (!*stop) {
        for (int fd : fds) send(fd, text, 15, MSG_NOSIGNAL);  // 300 B/s each
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds) close(fd);
}

// Opens 2000 connections that never send anything. Whenever the agent closes one, it is replaced
// at once.
void reconnectingIdle(int port, std::atomic<bool>* stop) {
    std::vector<pollfd> fds;
    for (int i = 0; i < 2000; ++i) {
        int fd = connectLoopback(port);
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    char sink[256];
    while (!*stop) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (pollfd& p : fds)
            if (p.revents != 0 && read(p.fd, sink, sizeof sink) <= 0) {
                close(p.fd);
                // If the reconnect fails, fd is -1, which poll ignores from then on.
                p.fd = connectLoopback(port);
                p.revents = 0;
            }
    }
    for (pollfd& p : fds) close(p.fd);
}

// Connects, sends one element and closes, over and over, as fast as connects allow until stopped.
void malformedFlood(int port, std::atomic<bool>* stop) {
    while (!*stop) {
        int fd = connectLoopback(port);
        if (fd < 0) continue;
        sendAll(fd, "<send ticket_I4=\"01\"/>\n");
        close(fd);
    }
}

}  // namespace

// agent_bench [delivery|memory|admission]...: only those parts (all without).
int main(int argc, char** argv) {
    // Ignoring SIGPIPE makes a send to a peer the agent has closed fail with an error instead of
    // ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    // Runs before any socket is opened, so every socket and the overflow counter belong to the
    // same namespace.
    ownNetworkNamespace();
    // With no arguments every part is selected.
    auto wanted = [argc, argv](const char* part) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (strcmp(argv[i], part) == 0) return true;
        return false;
    };
    if (wanted("delivery")) deliveryRates();
    if (wanted("memory")) memoryBudget();
    if (wanted("admission")) {
        admission("600 peers trickling at 300 B/s", {}, tricklers);
        admission("2000 idle peers that reconnect at once", {}, reconnectingIdle);
        admission("a flood of malformed elements", {}, malformedFlood);
    }
    return 0;
}
