// Hostile and broken peers beside a good sender, against the real agent:
// every good element must still be written and the agent's memory must stay
// within its budget. How soon each is written is measured in
// bench/agent (the aim is 2 s); here only the count is asserted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

namespace {

using Clock = std::chrono::steady_clock;

enum PeerKind { IDLE, DRIP, SLOWLORIS, OVERSIZED, HALF_CLOSED, HOARDER, TRICKLE, RECONNECTING };

struct Hostile {
    int fd;
    PeerKind kind;
    std::string peer;
    std::string toSend;  // what is still to go out
    Clock::time_point nextDrip;
    bool closedByAgent = false;
};

// The hostile peers, all on one thread with non-blocking sockets.
class HostileCrowd {
public:
    void add(int port, PeerKind kind, int count, size_t bytes) {
        for (int i = 0; i < count; ++i) {
            Hostile h;
            h.fd = connectTo(port);
            fcntl(h.fd, F_SETFL, O_NONBLOCK);
            h.kind = kind;
            h.peer = localPeer(h.fd);
            std::string prefix = "<send ticket_I4=\"" + std::to_string(i) + "\" data_AS=\"";
            switch (kind) {
            case IDLE:
            case RECONNECTING: break;
            case TRICKLE: h.toSend = prefix + std::string(1 << 20, 't'); break;
            case DRIP: h.toSend = prefix + std::string(1000, 'd'); break;
            case SLOWLORIS: h.toSend = prefix + "slow"; break;
            case HALF_CLOSED: h.toSend = prefix + "half"; break;
            case OVERSIZED:
            case HOARDER: h.toSend = prefix + std::string(bytes, 'h'); break;
            }
            // What a peer sends at once goes out now: one silent for its first
            // moments would rightly count as idle.
            if (kind == SLOWLORIS || kind == HALF_CLOSED) {
                sendAll(h.fd, h.toSend);
                h.toSend.clear();
                if (kind == HALF_CLOSED) shutdown(h.fd, SHUT_WR);
            }
            h.nextDrip = Clock::now();
            peers_.push_back(h);
        }
    }
    void start(int port) {
        port_ = port;
        thread_ = std::thread([this] { run(); });
    }
    // Stops, closes every hostile connection, and returns the peers of a kind.
    std::vector<std::string> stop(PeerKind kind) {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            for (Hostile& h : peers_) close(h.fd);
        }
        std::vector<std::string> names;
        for (const Hostile& h : peers_)
            if (h.kind == kind) names.push_back(h.peer);
        return names;
    }
    ~HostileCrowd() { stop(IDLE); }

private:
    void run() {
        std::vector<pollfd> fds(peers_.size());
        char sink[65536];
        while (!stop_) {
            auto now = Clock::now();
            for (size_t i = 0; i < peers_.size(); ++i) {
                Hostile& h = peers_[i];
                fds[i] = pollfd{h.fd, (short)(h.closedByAgent ? 0 : POLLIN), 0};
                if (h.closedByAgent || h.toSend.empty()) continue;
                if (h.kind == DRIP || h.kind == TRICKLE) {
                    // DRIP: one byte every 250 ms, never silent, never done.
                    // TRICKLE: 300 B/s, just above what counts as trickling.
                    if (now < h.nextDrip) continue;
                    size_t n = h.kind == DRIP ? 1 : 15;
                    if (send(h.fd, h.toSend.data(), n, MSG_NOSIGNAL) == (ssize_t)n)
                        h.toSend.erase(0, n);
                    h.nextDrip = now + std::chrono::milliseconds(h.kind == DRIP ? 250 : 50);
                } else {
                    fds[i].events |= POLLOUT;
                }
            }
            poll(fds.data(), fds.size(), 50);
            for (size_t i = 0; i < peers_.size(); ++i) {
                Hostile& h = peers_[i];
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = recv(h.fd, sink, sizeof sink, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) h.closedByAgent = true;
                    // Closed by the agent, it comes straight back.
                    if (h.closedByAgent && h.kind == RECONNECTING) {
                        close(h.fd);
                        h.fd = connectTo(port_);
                        fcntl(h.fd, F_SETFL, O_NONBLOCK);
                        h.closedByAgent = false;
                    }
                }
                if ((fds[i].revents & POLLOUT) && !h.closedByAgent && !h.toSend.empty()) {
                    ssize_t n = send(h.fd, h.toSend.data(), h.toSend.size(), MSG_NOSIGNAL);
                    if (n > 0) h.toSend.erase(0, (size_t)n);
                    if (n < 0 && errno != EAGAIN) h.closedByAgent = true;
                    if (h.toSend.empty() && h.kind == HALF_CLOSED) shutdown(h.fd, SHUT_WR);
                }
            }
        }
    }

    std::vector<Hostile> peers_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Reads the agent's raw output and notes when each ticket's line arrived.
class OutputWatch {
public:
    explicit OutputWatch(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~OutputWatch() { thread_.join(); }
    bool waitFor(size_t lines, int seconds) {
        auto giveUp = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < giveUp) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (arrived_.size() >= lines) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::map<int, Clock::time_point> arrived() {
        std::lock_guard<std::mutex> hold(lock_);
        return arrived_;
    }

private:
    void run() {
        std::string pending;
        char chunk[65536];
        ssize_t n;
        while ((n = read(fd_, chunk, sizeof chunk)) > 0) {
            auto now = Clock::now();
            pending.append(chunk, (size_t)n);
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                unsigned ticket = 0;
                if (sscanf(line.c_str(), "<send ticket_I4=\"%x\"", &ticket) == 1) {
                    std::lock_guard<std::mutex> hold(lock_);
                    arrived_[(int)ticket] = now;
                }
            }
        }
    }

    int fd_;
    std::mutex lock_;
    std::map<int, Clock::time_point> arrived_;
    std::thread thread_;
};

std::string goodElement(int ticket) {
    char text[96];
    snprintf(text, sizeof text, "<send ticket_I4=\"%x\" data_AS=\"good\" length_I4=\"4\"/>\n",
             ticket);
    return text;
}

// The lines of the agent's standard error that name a peer.
std::string linesAbout(const std::string& err, const std::string& peer) {
    std::string found;
    size_t at = 0;
    while ((at = err.find(peer + ": ", at)) != std::string::npos) {
        size_t end = err.find('\n', at);
        found += err.substr(at, end - at) + "\n";
        at = end;
    }
    return found.empty() ? peer + " not named" : found;
}

struct Mix {
    const char* name;
    std::vector<std::string> args, wrapper;
    int idle, drip, slowloris, oversized, halfClosed, hoarders, trickle, reconnecting;
    size_t oversizedBytes, hoardBytes;
    bool flood;  // malformed elements, as fast as they go
    int good;
    size_t memoryBound;  // peak resident bytes; 0: not checked
    const char* message;  // expected on standard error; "" for none
};

// Malformed elements on connections of their own until stopped.
class Flood {
public:
    explicit Flood(int port)
        : thread_([this, port] {
              while (!stop_ && trySendElement(port, "<send ticket_I4=\"01\"/>\n")) {
              }
          }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sum of the counts the agent gave for messages it did not show.
unsigned long long messagesNotShown(const std::string& err) {
    unsigned long long total = 0;
    size_t at = 0;
    const std::string tail = " more messages within a second, not shown";
    while ((at = err.find(tail, at)) != std::string::npos) {
        size_t start = err.rfind(' ', at - 1);
        total += strtoull(err.c_str() + start + 1, nullptr, 10);
        at += tail.size();
    }
    return total;
}

}  // namespace

TEST(RecordingAgentHostilePeers, GoodElementsAreWrittenPromptlyWithinTheBudget) {
    // idle, drip, slowloris, oversized, halfClosed, hoarders, trickle, reconnecting
    // clang-format off
    const Mix mixes[] = {
        {"crowd at default limits", {}, {}, 300, 128, 10, 4, 10, 0, 0, 0, (16u << 20) + 100000, 0,
         false, 1000, 0, ""},
        // More hostile peers than slots, and more data held back than the budget.
        {"few slots, small budget",
         {"--max-connections", "64", "--memory-budget", "16777216", "--max-element", "2097152"},
         {}, 60, 40, 10, 4, 10, 40, 0, 0, 2200000, 1900000, false, 300,
         (16u << 20) + 3 * (2u << 20) + (16u << 20), ""},
        {"600 peers trickling at 300 B/s", {}, {}, 0, 0, 0, 0, 0, 0, 600, 0, 0, 0, false, 300, 0,
         ""},
        {"2000 idle peers that reconnect at once", {}, {}, 0, 0, 0, 0, 0, 0, 0, 2000, 0, 0, false,
         300, 0, ""},
        {"300 idle peers, 256 descriptors", {}, {"prlimit", "--nofile=256:256", "--"}, 300, 0, 0,
         0, 0, 0, 0, 0, 0, 0, false, 300, 0,
         "serving at most 240 connections at once, not 512: the descriptor limit is 256"},
        {"a flood of malformed elements", {}, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, true, 300, 0, ""},
    };
    // clang-format on
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.name);
        std::vector<std::string> args = {"--port", "0", "--count", std::to_string(mix.good)};
        args.insert(args.end(), mix.args.begin(), mix.args.end());
        AgentProcess agent(args, true, mix.wrapper);
        ASSERT_GT(agent.port, 0) << agent.firstLine;
        auto started = Clock::now();
        std::unique_ptr<OutputWatch> watch(new OutputWatch(agent.outFd));

        HostileCrowd crowd;
        crowd.add(agent.port, IDLE, mix.idle, 0);
        crowd.add(agent.port, DRIP, mix.drip, 0);
        crowd.add(agent.port, SLOWLORIS, mix.slowloris, 0);
        crowd.add(agent.port, OVERSIZED, mix.oversized, mix.oversizedBytes);
        crowd.add(agent.port, HALF_CLOSED, mix.halfClosed, 0);
        crowd.add(agent.port, HOARDER, mix.hoarders, mix.hoardBytes);
        crowd.add(agent.port, TRICKLE, mix.trickle, 0);
        crowd.add(agent.port, RECONNECTING, mix.reconnecting, 0);
        crowd.start(agent.port);
        std::unique_ptr<Flood> flood(mix.flood ? new Flood(agent.port) : nullptr);

        // The good sender delivers as AgentLink does, spread over a few
        // seconds, and like it tries a refused connection again.
        std::vector<Clock::time_point> sent((size_t)mix.good);
        size_t peak = 0;
        std::vector<std::string> goodPeers((size_t)mix.good);
        for (int t = 0; t < mix.good; ++t) {
            sent[(size_t)t] = Clock::now();
            int fd = connectRetrying(agent.port);
            goodPeers[(size_t)t] = localPeer(fd);
            sendAll(fd, goodElement(t));
            close(fd);
            std::this_thread::sleep_for(std::chrono::microseconds(3000000 / mix.good));
            // Resident memory only grows; the agent ends once all are in.
            peak = std::max(peak, agent.peakMemory());
        }
        EXPECT_TRUE(watch->waitFor((size_t)mix.good, 60));
        flood.reset();

        std::map<int, Clock::time_point> arrived = watch->arrived();
        EXPECT_EQ(arrived.size(), (size_t)mix.good);
        for (int t = 0; t < mix.good; ++t)
            if (arrived.count(t) == 0)
                ADD_FAILURE() << "good element " << t
                              << " lost: " << linesAbout(agent.errSoFar(), goodPeers[(size_t)t]);
        long long slowest = 0;
        for (const auto& a : arrived) {
            long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               a.second - sent[(size_t)a.first])
                               .count();
            slowest = ms > slowest ? ms : slowest;
        }
        RecordProperty(std::string(mix.name) + " slowest ms", (int)slowest);
        printf("%s: slowest good element written %lld ms after it was sent; peak memory %zu KiB\n",
               mix.name, slowest, peak / 1024);
#ifndef AGENT_UNDER_ASAN
        if (mix.memoryBound != 0) {
            EXPECT_LT(peak, mix.memoryBound);
        }
#endif

        crowd.stop(IDLE);
        std::string err;
        EXPECT_EQ(agent.wait(&err, 120), 0);
        // Whatever a peer sent, its loss is reported: by name, or counted
        // among the messages not shown (one line per address a second).
        size_t unnamed = 0;
        for (PeerKind kind : {DRIP, SLOWLORIS, OVERSIZED, HALF_CLOSED, HOARDER, TRICKLE})
            for (const std::string& p : crowd.stop(kind))
                if (err.find("recording-agent: " + p + ": ") == std::string::npos) ++unnamed;
        EXPECT_LE(unnamed, messagesNotShown(err)) << err.substr(0, 4000);
        EXPECT_NE(err.find(mix.message), std::string::npos) << err.substr(0, 4000);
        double seconds =
            (double)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                .count() / 1000.0;
        EXPECT_LE((double)countLines(err, "recording-agent: 127.0.0.1"), 2 * seconds + 4)
            << err.substr(0, 4000);
        watch.reset();
    }
}
