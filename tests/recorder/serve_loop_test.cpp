// The serving loop (agent_server.h) with a made-up clock and one scripted
// peer that sends an element and then nothing, its connection left open: a
// sink that holds the element back gets it out when it is due, not at the
// loop's next routine wake-up, and it is flushed before the loop waits again.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent_server.h"

namespace {

const NetSocket kListener = 1, kPeer = 2;
const uint64_t kStart = 1000000;
// Not a multiple of the loop's longest wait: a release that waited for a
// routine wake-up would come late.
const uint64_t kHold = 730;

struct Scripted {
    uint64_t clock = kStart;
    bool accepted = false;
    std::string toSend = "<close/>\n";
    std::map<NetSocket, size_t> watched;
    uint64_t heldSince = UINT64_MAX;  // the sink holds an element from then
    std::vector<std::string> log;     // what the loop did, with the clock
} g;

void note(const std::string& what, uint64_t at) {
    g.log.push_back(what + " " + std::to_string(at - kStart));
}

bool scriptedStops() { return g.clock >= kStart + 3000; }
uint64_t scriptedClock() { return g.clock; }

NetAcceptResult scriptedAccept(NetSocket, NetSocket* s, char* peer, size_t peerSize, char*,
                               size_t) {
    if (g.accepted) return NET_NONE;
    g.accepted = true;
    *s = kPeer;
    snprintf(peer, peerSize, "127.0.0.1:40000");
    return NET_ACCEPTED;
}

long scriptedReceive(NetSocket, char* buffer, size_t size, char*, size_t) {
    if (g.toSend.empty()) return NET_WOULD_BLOCK;
    size_t n = std::min(size, g.toSend.size());
    g.toSend.copy(buffer, n);
    g.toSend.erase(0, n);
    return (long)n;
}

void scriptedUnwatch(NetSocket s) { g.watched.erase(s); }
void scriptedClose(NetSocket s) { scriptedUnwatch(s); }
bool scriptedWatch(NetSocket s, size_t token) {
    g.watched[s] = token;
    return true;
}

long scriptedWait(int timeoutMs, size_t* tokens, size_t max) {
    long n = 0;
    for (const auto& w : g.watched)
        if ((w.first == kListener ? !g.accepted : !g.toSend.empty()) && (size_t)n < max)
            tokens[n++] = w.second;
    if (n == 0 && timeoutMs > 0) {
        g.clock += (uint64_t)timeoutMs;
        note("waited to", g.clock);
    }
    return n;
}

StreamOutcome scriptedElement(void*, const char*, const char*, size_t, uint64_t now) {
    g.heldSince = now;
    note("element", now);
    return STREAM_WRITTEN;
}

bool scriptedFlush(void*) {
    note("flush", g.clock);
    return true;
}

bool scriptedRelease(void*, uint64_t now, uint64_t* nextDue) {
    if (g.heldSince != UINT64_MAX && now >= g.heldSince + kHold) {
        note("released", now);
        g.heldSince = UINT64_MAX;
    }
    *nextDue = g.heldSince == UINT64_MAX ? UINT64_MAX : g.heldSince + kHold;
    return true;
}

}  // namespace

TEST(ServeLoop, HeldOutputIsReleasedWhenDueWithNothingArriving) {
    MemoryBudget budget = {1u << 20, 0};
    ServeOptions o = {};
    o.maxConnections = 4;
    o.maxElement = 4096;
    o.budget = &budget;
    o.elementMillis = 30000;
    ServeIo io = {scriptedStops, scriptedClock, scriptedAccept,  scriptedReceive,
                  scriptedClose, scriptedWatch, scriptedUnwatch, scriptedWait};
    StreamSink sink = {scriptedElement, scriptedFlush, scriptedRelease, nullptr};
    EXPECT_EQ(serveConnections(kListener, o, io, sink), 0);

    auto at = [](const std::string& entry) {
        return (size_t)(std::find(g.log.begin(), g.log.end(), entry) - g.log.begin());
    };
    size_t released = at("released " + std::to_string(kHold));
    EXPECT_LT(at("element 0"), released);
    ASSERT_LT(released + 1, g.log.size()) << ::testing::PrintToString(g.log);
    // Woken for it, and flushed before the loop waits again.
    EXPECT_EQ(g.log[released - 1], "waited to " + std::to_string(kHold));
    EXPECT_EQ(g.log[released + 1], "flush " + std::to_string(kHold));
}
