#include "agent_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "serve_policy.h"

namespace {

// After SIGINT/SIGTERM, connections get this long to finish.
const uint64_t kStopGraceMillis = 2000;
// A failed accept (descriptor limit, ...) is retried after this long.
const uint64_t kAcceptBackoffMillis = 100;
// The longest single wait, so that a stop request is seen soon everywhere.
const uint64_t kMaxWaitMillis = 500;

struct Connection {
    NetSocket socket;
    char peer[64];
    char* data;
    size_t size;
    size_t capacity;
    PeerState state;
    uint64_t pausedUntil;  // waiting for memory until then; 0: not waiting
    bool closed;
};

struct Server {
    Server(const ServeOptions& options, StreamHandler h, void* c)
        : o(options), handler(h), context(c) {
        budget.limit = options.memoryBudget;
        budget.used = 0;
        clock.excluded = 0;
    }

    const ServeOptions& o;
    StreamHandler handler;
    void* context;
    ServiceClock clock;
    MemoryBudget budget;
    std::vector<Connection> open;
    std::vector<PeerState> states;  // of open, for the policy; closed ones never chosen
    size_t openCount = 0;
    NetSocket listener = NET_INVALID;
    uint64_t acceptBackoffUntil = 0;
    unsigned long long written = 0;
    bool countReached = false;  // nothing more is written
    uint64_t stopBy = 0;        // stop requested: connections open then are dropped
    bool memoryFreed = false;
    bool failed = false;

    uint64_t now() const { return serviceTime(clock, netNowMillis()); }
};

void refreshStates(Server& s, uint64_t now) {
    s.states.resize(s.open.size());
    for (size_t i = 0; i < s.open.size(); ++i)
        s.states[i] = s.open[i].closed ? PeerState{now, now, now, 0, 0, false} : s.open[i].state;
}

// Closes connection i; a non-null why is reported with what is lost.
void closeConnection(Server& s, size_t i, const char* why) {
    Connection& c = s.open[i];
    if (c.closed) return;
    if (why != nullptr) reportPeer(c.peer, why);
    netClose(c.socket);
    free(c.data);
    c.data = nullptr;
    if (c.capacity != 0) {
        budgetGive(&s.budget, c.capacity);
        s.memoryFreed = true;
    }
    c.capacity = c.size = 0;
    c.closed = true;
    --s.openCount;
}

void closeYielding(Server& s, size_t i, uint64_t now, const char* needed) {
    const PeerState& p = s.open[i].state;
    char why[192];
    snprintf(
        why, sizeof why,
        "connection closed: its %s was needed (%zu bytes in %.1f s, none for the last %.1f s), "
        "dropped",
        needed, p.received, (double)(now - p.acceptedAt) / 1000.0,
        (double)(now - p.lastDataAt) / 1000.0);
    closeConnection(s, i, why);
}

void closeAll(Server& s, const char* reason) {
    for (size_t i = 0; i < s.open.size(); ++i) {
        if (s.open[i].closed) continue;
        char why[160];
        snprintf(why, sizeof why, "connection closed: %s, %zu bytes dropped", reason,
                 s.open[i].size);
        closeConnection(s, i, why);
    }
}

void compact(Server& s) {
    size_t kept = 0;
    for (size_t i = 0; i < s.open.size(); ++i)
        if (!s.open[i].closed) s.open[kept++] = s.open[i];
    s.open.resize(kept);
}

// Takes one queued connection. False when none was taken.
bool acceptOne(Server& s, uint64_t now) {
    Connection c;
    memset(&c, 0, sizeof c);
    char error[128];
    NetAcceptResult r =
        netAccept(s.listener, &c.socket, c.peer, sizeof c.peer, error, sizeof error);
    if (r == NET_FAILED) {
        if (s.acceptBackoffUntil <= now) {
            fprintf(stderr, "recording-agent: %s\n", error);
            fflush(stderr);
        }
        s.acceptBackoffUntil = now + kAcceptBackoffMillis;
    }
    if (r != NET_ACCEPTED) return false;
    c.state.acceptedAt = c.state.firstDataAt = c.state.lastDataAt = now;
    s.open.push_back(c);
    ++s.openCount;
    return true;
}

// Takes queued connections while a slot is free or can be freed.
void acceptQueued(Server& s, uint64_t now) {
    while (now >= s.acceptBackoffUntil) {
        size_t victim = SIZE_MAX;
        if (s.openCount >= s.o.maxConnections) {
            refreshStates(s, now);
            victim = pickVictim(s.states.data(), s.states.size(), now, false, SIZE_MAX);
            if (victim == SIZE_MAX) return;
        }
        if (!acceptOne(s, now)) return;
        if (victim != SIZE_MAX) closeYielding(s, victim, now, "slot");
    }
}

// No new connections: those already queued are still taken (beyond the
// slot limit; the backlog bounds them), then the listener is closed.
void closeListener(Server& s, uint64_t now) {
    if (s.listener == NET_INVALID) return;
    s.acceptBackoffUntil = 0;
    while (acceptOne(s, now)) {
    }
    netClose(s.listener);
    s.listener = NET_INVALID;
}

void endOfStream(Server& s, size_t i, uint64_t now) {
    Connection& c = s.open[i];
    if (s.countReached) {
        char why[160];
        snprintf(why, sizeof why,
                 "not written, %llu elements were already written: %zu bytes dropped", s.o.count,
                 c.size);
        closeConnection(s, i, why);
        return;
    }
    uint64_t start = netNowMillis();
    StreamOutcome outcome = s.handler(s.context, c.peer, c.data != nullptr ? c.data : "", c.size);
    excludeFromService(&s.clock, start, netNowMillis());
    closeConnection(s, i, nullptr);
    if (outcome == STREAM_OUTPUT_FAILED) {
        s.failed = true;
    } else if (outcome == STREAM_WRITTEN && ++s.written == s.o.count) {
        s.countReached = true;
        closeListener(s, now);
    }
}

// Makes room for more data in connection i's buffer. False when it has to
// wait for memory (paused) or was closed.
bool growBuffer(Server& s, size_t i, uint64_t now) {
    Connection& c = s.open[i];
    size_t target = grownCapacity(c.capacity, s.o.maxElement);
    size_t extra = target - c.capacity;
    // When doubling does not fit, a small step may still.
    size_t step = extra < 65536 ? extra : 65536;
    while (!budgetTake(&s.budget, extra)) {
        if (extra > step) {
            extra = step;
            continue;
        }
        refreshStates(s, now);
        size_t victim = pickVictim(s.states.data(), s.states.size(), now, true, i);
        if (victim == SIZE_MAX) {
            c.pausedUntil = now + kIdleGraceMillis;
            c.state.waiting = true;
            return false;
        }
        closeYielding(s, victim, now, "memory");
    }
    char* grown = static_cast<char*>(realloc(c.data, c.capacity + extra));
    if (grown == nullptr) {
        budgetGive(&s.budget, extra);
        closeConnection(s, i, "malformed element: out of memory for it, dropped");
        return false;
    }
    c.data = grown;
    c.capacity += extra;
    c.state.held = c.capacity;
    c.state.waiting = false;
    return true;
}

void readFrom(Server& s, size_t i, uint64_t now) {
    Connection& c = s.open[i];
    char error[128];
    char probe[1];
    long n;
    if (c.size == s.o.maxElement) {
        // Full: one more byte makes it too long, the end makes it complete.
        n = netReceive(c.socket, probe, 1, error, sizeof error);
        if (n > 0) {
            char why[96];
            snprintf(why, sizeof why, "malformed element: element over %zu bytes, dropped",
                     s.o.maxElement);
            closeConnection(s, i, why);
            return;
        }
    } else {
        if (c.size == c.capacity && !growBuffer(s, i, now)) return;
        n = netReceive(c.socket, c.data + c.size, c.capacity - c.size, error, sizeof error);
    }
    if (n < 0) {
        closeConnection(s, i, error);
    } else if (n == 0) {
        endOfStream(s, i, now);
    } else {
        if (c.size == 0) c.state.firstDataAt = now;
        c.size += (size_t)n;
        c.state.received = c.size;
        c.state.lastDataAt = now;
    }
}

uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

void reportPeer(const char* peer, const char* what) {
    fprintf(stderr, "recording-agent: %s: %s\n", peer, what);
    fflush(stderr);
}

int serveConnections(NetSocket listener, const ServeOptions& o, StreamHandler handler,
                     void* context) {
    Server s(o, handler, context);
    s.listener = listener;
    uint64_t idleSince = s.now();
    std::vector<NetSocket> waitOn;
    std::vector<size_t> waitIndex;  // open index of each waited socket
    bool waitFailed = false;

    while (!s.failed) {
        uint64_t now = s.now();
        if (netStopRequested() && s.stopBy == 0) {
            s.stopBy = now + kStopGraceMillis;
            closeListener(s, now);
        }
        if (s.listener == NET_INVALID && s.openCount == 0) break;
        if (s.stopBy != 0 && now >= s.stopBy) {
            closeAll(s, "the agent is stopping");
            break;
        }
        if (o.idleMillis != 0 && s.openCount == 0 && now - idleSince >= o.idleMillis) {
            // Idle, unless a connection arrived since the last look.
            if (!acceptOne(s, now)) break;
            idleSince = now;
        }

        // What to wait on, and until when.
        uint64_t wakeAt = now + kMaxWaitMillis;
        waitOn.clear();
        waitIndex.clear();
        for (size_t i = 0; i < s.open.size(); ++i) {
            Connection& c = s.open[i];
            wakeAt = earlier(wakeAt, elementDeadline(c.state, o.elementMillis));
            if (c.pausedUntil != 0) {
                if (c.pausedUntil > now && !s.memoryFreed) {
                    wakeAt = earlier(wakeAt, c.pausedUntil);
                    continue;
                }
                c.pausedUntil = 0;
            }
            waitOn.push_back(c.socket);
            waitIndex.push_back(i);
        }
        s.memoryFreed = false;
        bool listening = false;
        if (s.listener != NET_INVALID) {
            if (now < s.acceptBackoffUntil) {
                wakeAt = earlier(wakeAt, s.acceptBackoffUntil);
            } else {
                refreshStates(s, now);
                listening =
                    s.openCount < o.maxConnections ||
                    pickVictim(s.states.data(), s.states.size(), now, false, SIZE_MAX) != SIZE_MAX;
                // Full of young connections: look again when some may yield.
                if (!listening) wakeAt = earlier(wakeAt, now + 100);
            }
            if (listening) waitOn.push_back(s.listener);
        }
        if (o.idleMillis != 0 && s.openCount == 0)
            wakeAt = earlier(wakeAt, idleSince + o.idleMillis);
        if (s.stopBy != 0) wakeAt = earlier(wakeAt, s.stopBy);

        std::unique_ptr<bool[]> ready(new bool[waitOn.size() + 1]());
        if (!netWaitReadable(waitOn.data(), waitOn.size(), (int)(wakeAt > now ? wakeAt - now : 0),
                             ready.get())) {
            waitFailed = true;
            break;
        }
        now = s.now();

        // Connections first (indexes stay valid until compacted), then new ones.
        std::vector<bool> wasReady(s.open.size(), false);
        for (size_t k = 0; k < waitIndex.size() && !s.failed; ++k) {
            size_t i = waitIndex[k];
            if (!ready[k] || s.open[i].closed) continue;
            wasReady[i] = true;
            readFrom(s, i, now);
            now = s.now();
        }
        for (size_t i = 0; i < s.open.size() && !s.failed; ++i) {
            Connection& c = s.open[i];
            if (c.closed || (i < wasReady.size() && wasReady[i]) ||
                now < elementDeadline(c.state, o.elementMillis))
                continue;
            char why[96];
            snprintf(why, sizeof why, "malformed element: no end of stream within %llu s, dropped",
                     (unsigned long long)(o.elementMillis / 1000));
            closeConnection(s, i, why);
        }
        if (!s.failed && listening && ready[waitOn.size() - 1] && s.listener != NET_INVALID)
            acceptQueued(s, now);
        compact(s);
        if (s.openCount != 0) idleSince = now;
    }

    if (waitFailed) fprintf(stderr, "recording-agent: waiting for connections failed\n");
    closeAll(s, s.failed ? "the output failed" : "the agent is stopping");
    if (s.listener != NET_INVALID) netClose(s.listener);
    return s.failed || waitFailed ? 1 : 0;
}
