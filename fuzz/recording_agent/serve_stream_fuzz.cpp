// The serving loop (agent_server.cpp) over scripted connections: the input
// is a script of byte chunks split anywhere, clock steps (trickles and
// deadlines), resets and ends, over up to four connections at once, with a
// small element cap, few slots and a small memory budget. Sockets, the
// clock and the wait are played here, handed in as the loop's ServeIo.
//
// What must hold: each connection's lines reach the sink whole, in order and
// at most once, never longer than the cap; a connection that ended with its
// last line feed and was read to its end gave all of its lines.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "agent_server.h"

namespace {

const NetSocket kListener = 1000;

struct Peer {
    std::string sent;      // everything the peer sends
    size_t available = 0;  // of sent, what has arrived
    size_t read = 0;       // of sent, what the agent took
    bool ended = false, reset = false;
    bool accepted = false, closedByAgent = false, readToEnd = false;
    std::vector<std::string> handed;
};

struct Script {
    std::vector<Peer> peers;
    const uint8_t* at;
    const uint8_t* end;
    uint64_t clock;
    bool keepsLines;  // the sink keeps what it takes in the budget
    MemoryBudget* budget;
    bool stoppedForMemory;
    std::map<NetSocket, size_t> watched;  // socket: token
} g;

int take() { return g.at < g.end ? *g.at++ : -1; }

// One step of the script; false when it is over.
bool step() {
    int b = take();
    if (b < 0) return false;
    Peer& p = g.peers[(size_t)b % g.peers.size()];
    switch ((b >> 2) & 3) {
    case 0: {
        int length = take();
        for (int i = 0; i <= length % 64 && g.at < g.end && !p.ended; ++i) {
            uint8_t c = *g.at++;
            p.sent.push_back(c % 8 == 0 ? '\n' : (char)c);
        }
        p.available = p.sent.size();
        break;
    }
    case 1: g.clock += (uint64_t)(take() & 0xFF) * 20; break;
    case 2: p.ended = p.reset = true; break;
    default: p.ended = true; break;
    }
    return true;
}

bool readable(const Peer& p) {
    return p.accepted && !p.closedByAgent && (p.read < p.available || p.ended);
}

bool anyToAccept() {
    for (const Peer& p : g.peers)
        if (!p.accepted) return true;
    return false;
}

Peer* peerOf(const char* name) {
    unsigned k = (unsigned)atoi(strchr(name, ':') + 1) - 40000;
    return k < g.peers.size() ? &g.peers[k] : nullptr;
}

StreamOutcome sinkElement(void*, const char* peer, const char* data, size_t length, uint64_t) {
    Peer* p = peerOf(peer);
    if (p == nullptr) abort();
    if (g.keepsLines) {
        if (!budgetTake(g.budget, length + 1)) {
            g.stoppedForMemory = true;
            return STREAM_NO_MEMORY;
        }
    }
    p->handed.emplace_back(data, length);
    return STREAM_WRITTEN;
}

bool sinkFlush(void*) { return true; }

std::vector<std::string> linesOf(const std::string& s) {
    std::vector<std::string> lines;
    size_t at = 0, lf;
    while ((lf = s.find('\n', at)) != std::string::npos) {
        lines.push_back(s.substr(at, lf - at + 1));
        at = lf + 1;
    }
    return lines;
}

void check(const Peer& p, size_t maxElement) {
    std::vector<std::string> lines = linesOf(p.sent);
    if (lines.empty()) {
        // Ended before any line feed: the whole stream, once, if at all.
        if (p.handed.size() > 1 || (p.handed.size() == 1 && p.handed[0] != p.sent)) abort();
        return;
    }
    if (p.handed.size() > lines.size()) abort();
    for (size_t i = 0; i < p.handed.size(); ++i)
        if (p.handed[i] != lines[i] || p.handed[i].size() > maxElement) abort();
    bool whole = p.sent.back() == '\n' && !p.reset;
    if (whole && p.readToEnd && !g.stoppedForMemory && p.handed.size() != lines.size()) abort();
}

bool scriptStops() { return false; }
uint64_t scriptClock() { return g.clock; }

void scriptUnwatch(NetSocket s) { g.watched.erase(s); }

void scriptClose(NetSocket s) {
    scriptUnwatch(s);
    if (s != kListener) g.peers[s - 1].closedByAgent = true;
}

bool scriptWatch(NetSocket s, size_t token) {
    g.watched[s] = token;
    return true;
}

NetAcceptResult scriptAccept(NetSocket, NetSocket* s, char* peer, size_t peerSize, char*, size_t) {
    for (size_t k = 0; k < g.peers.size(); ++k)
        if (!g.peers[k].accepted) {
            g.peers[k].accepted = true;
            *s = k + 1;
            snprintf(peer, peerSize, "127.0.0.1:%zu", 40000 + k);
            return NET_ACCEPTED;
        }
    return NET_NONE;
}

long scriptReceive(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize) {
    Peer& p = g.peers[s - 1];
    if (p.closedByAgent) abort();
    if (p.read < p.available) {
        size_t n = p.available - p.read < size ? p.available - p.read : size;
        memcpy(buffer, p.sent.data() + p.read, n);
        p.read += n;
        return (long)n;
    }
    if (!p.ended) return NET_WOULD_BLOCK;
    p.readToEnd = true;
    if (!p.reset) return 0;
    snprintf(error, errorSize, "receive failed: reset");
    return -1;
}

bool scriptReady(NetSocket s) { return s == kListener ? anyToAccept() : readable(g.peers[s - 1]); }

long scriptWait(int timeoutMs, size_t* tokens, size_t max) {
    for (;;) {
        long n = 0;
        for (const auto& w : g.watched)
            if (scriptReady(w.first) && (size_t)n < max) tokens[n++] = w.second;
        if (n != 0 || timeoutMs == 0) return n;
        if (!step()) break;
    }
    // The script is over: every peer ends; time passes.
    for (Peer& p : g.peers) p.ended = true;
    g.clock += (uint64_t)timeoutMs;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    g = Script();
    g.peers.resize(1 + data[0] % 4);
    g.keepsLines = (data[0] & 0x80) != 0;
    size_t maxElement = 16 + data[1];
    MemoryBudget budget = {maxElement * (1 + (size_t)(data[0] >> 4 & 7)), 0};
    g.budget = &budget;
    g.at = data + 2;
    g.end = data + size;
    g.clock = 1000000;
    ServeOptions o = {};
    o.maxConnections = 1 + (size_t)(data[0] >> 2 & 3);
    o.maxElement = maxElement;
    o.budget = &budget;
    o.elementMillis = 5000;
    o.idleMillis = 1000;
    StreamSink sink = {sinkElement, sinkFlush, nullptr, nullptr};
    ServeIo io = {scriptStops,   scriptClock, scriptAccept, scriptReceive,
                  scriptClose,   scriptWatch, scriptUnwatch, scriptWait};
    serveConnections(kListener, o, io, sink);
    for (const Peer& p : g.peers) check(p, maxElement);
    // Every connection buffer was given back.
    if (budget.used != 0 && !g.keepsLines) abort();
    return 0;
}
