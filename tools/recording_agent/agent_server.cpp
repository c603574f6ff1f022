#include "agent_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "line_buffer.h"

namespace {

// After SIGINT/SIGTERM, connections get this long to finish.
const uint64_t kStopGraceMillis = 2000;
// A failed accept is retried after this long.
const uint64_t kAcceptBackoffMillis = 100;
// The longest single wait, so that a stop request is seen soon everywhere.
const uint64_t kMaxWaitMillis = 500;
// An agent that never waits still flushes this often, by the wall clock:
// what it wrote (a HAR entry among elements that write nothing) must not sit
// in a buffer however long the sink keeps it busy.
const uint64_t kBusyFlushMillis = 1000;
// A streamed connection reads in pieces of at least this much ...
const size_t kStreamBuffer = 64u << 10;
// ... and one pass reads at most this much of one connection, so that a fast
// streamer does not hold the others back.
const size_t kReadPerPass = 4u << 20;

struct Connection {
    NetSocket socket;
    char peer[64];
    LineBuffer in;
    PeerState state;
    size_t notWritten;     // bytes of lines that came after the count was reached
    uint64_t pausedUntil;  // waiting for memory until then; 0: not waiting
    unsigned long long readPass;  // the last pass that read it
    bool watched;                 // the wait reports it
    bool closed;
};

// The wait's token for the listener; a connection's is its slot.
const size_t kListenerToken = SIZE_MAX;

struct Server {
    Server(const ServeOptions& options, const ServeIo& i, const StreamSink& s)
        : o(options), io(i), sink(s) {
        clock.excluded = 0;
    }

    const ServeOptions& o;
    const ServeIo& io;
    const StreamSink& sink;
    ServiceClock clock;
    // By slot: a closed connection's slot is taken by a later one, so that
    // a slot stays the token of one connection while it is open.
    std::vector<Connection> open;
    std::vector<size_t> freeSlots;
    std::vector<size_t> released;   // closed this pass: the wait may still name them
    std::vector<PeerState> states;  // of open, for the policy; closed ones never chosen
    size_t openCount = 0;
    NetSocket listener = NET_INVALID;
    bool listenerWatched = false;
    uint64_t acceptBackoffUntil = 0;
    uint64_t idleSince = 0;
    // No connection needs a look before then unless it is ready (deadlines,
    // pauses): a pass costs what is ready.
    uint64_t nextScanAt = 0;
    uint64_t releaseAt = UINT64_MAX;  // the sink holds elements back until then
    uint64_t flushedAt = 0;  // wall clock
    unsigned long long pass = 0;
    unsigned long long written = 0;
    bool countReached = false;  // nothing more is written
    uint64_t stopBy = 0;        // stop requested: connections open then are dropped
    bool memoryFreed = false;
    bool failed = false;
    bool waitFailed = false;
    std::vector<size_t> ready;  // tokens of the last wait
    size_t readyCount = 0;

    uint64_t now() const { return serviceTime(clock, io.nowMillis()); }
    MemoryBudget* budget() const { return o.budget; }
};

MessageThrottle messages;

uint64_t messageMillis() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

void report(const std::string& address, const std::string& line) {
    reportHeldMessages(false);
    if (!throttleAllow(&messages, address, messageMillis())) return;
    fprintf(stderr, "recording-agent: %s\n", line.c_str());
    fflush(stderr);
}

void refreshStates(Server& s, uint64_t now) {
    s.states.resize(s.open.size());
    for (size_t i = 0; i < s.open.size(); ++i)
        s.states[i] = s.open[i].closed ? PeerState{now, now, now, 0, 0, false, 0} : s.open[i].state;
}

size_t heldBytes(const Connection& c) { return c.notWritten + linePartial(c.in); }

// Closes connection i; a non-null why is reported.
void closeConnection(Server& s, size_t i, const char* why) {
    Connection& c = s.open[i];
    if (c.closed) return;
    if (why != nullptr) reportPeer(c.peer, why);
    s.io.close(c.socket);
    free(c.in.data);
    if (c.in.capacity != 0) {
        budgetGive(s.budget(), c.in.capacity);
        s.memoryFreed = true;
    }
    c.in = LineBuffer();
    c.closed = true;
    c.watched = false;
    --s.openCount;
    s.released.push_back(i);
}

// Closes connection i, reporting why and the bytes it held.
void closeDropping(Server& s, size_t i, const char* reason) {
    char why[256];
    snprintf(why, sizeof why, "%s, %zu bytes dropped", reason, heldBytes(s.open[i]));
    closeConnection(s, i, why);
}

void closeYielding(Server& s, size_t i, uint64_t now, const char* needed) {
    const PeerState& p = s.open[i].state;
    char why[192];
    snprintf(why, sizeof why,
             "connection closed: its %s was needed (%zu bytes in %.1f s, none for the last "
             "%.1f s)",
             needed, heldBytes(s.open[i]), (double)(now - p.acceptedAt) / 1000.0,
             (double)(now - p.lastDataAt) / 1000.0);
    closeDropping(s, i, why);
}

void closeAll(Server& s, const char* reason) {
    char why[160];
    snprintf(why, sizeof why, "connection closed: %s", reason);
    for (size_t i = 0; i < s.open.size(); ++i)
        if (!s.open[i].closed) closeDropping(s, i, why);
}

// The connection that yields its slot (or descriptor) to a new one; SIZE_MAX: none.
size_t slotVictim(Server& s, uint64_t now) {
    refreshStates(s, now);
    return pickVictim(s.states.data(), s.states.size(), now, false, SIZE_MAX);
}

// Its element's deadline comes into the next look at all connections.
void noteDeadline(Server& s, size_t i) {
    s.nextScanAt = earlier(s.nextScanAt, elementDeadline(s.open[i].state, s.o.elementMillis));
}

// Takes one queued connection into a slot; SIZE_MAX when none was taken.
size_t acceptOne(Server& s, uint64_t now) {
    Connection c{};
    char error[128];
    NetAcceptResult r =
        s.io.accept(s.listener, &c.socket, c.peer, sizeof c.peer, error, sizeof error);
    if (r == NET_NO_DESCRIPTORS) {
        // Out of descriptors: one that is going nowhere makes room, once.
        size_t victim = slotVictim(s, now);
        if (victim != SIZE_MAX) {
            closeYielding(s, victim, now, "descriptor");
            r = s.io.accept(s.listener, &c.socket, c.peer, sizeof c.peer, error, sizeof error);
        }
    }
    if (r == NET_FAILED || r == NET_NO_DESCRIPTORS) {
        report("accept", error);
        s.acceptBackoffUntil = now + kAcceptBackoffMillis;
    }
    if (r != NET_ACCEPTED) return SIZE_MAX;
    c.state.acceptedAt = c.state.firstDataAt = c.state.lastDataAt = now;
    size_t i = s.open.size();
    if (!s.freeSlots.empty()) {
        i = s.freeSlots.back();
        s.freeSlots.pop_back();
        s.open[i] = c;
    } else {
        s.open.push_back(c);
    }
    ++s.openCount;
    noteDeadline(s, i);
    return i;
}

// Room in the budget for what the sink keeps: a holder other than `keep`
// gives up its buffer, the one most likely going nowhere first (a
// recording already taken comes before one still on its way).
bool freeMemoryForSink(Server& s, size_t keep, uint64_t now) {
    refreshStates(s, now);
    size_t victim = pickVictim(s.states.data(), s.states.size(), now, true, keep);
    for (size_t i = 0; victim == SIZE_MAX && i < s.open.size(); ++i)
        if (i != keep && !s.open[i].closed && s.open[i].in.capacity != 0) victim = i;
    if (victim == SIZE_MAX) return false;
    closeYielding(s, victim, now, "memory");
    return true;
}

// Hands one line of connection i to the sink. False when serving must stop.
bool handLine(Server& s, size_t i, const char* data, size_t length, uint64_t now) {
    if (s.countReached) {
        s.open[i].notWritten += length;
        return true;
    }
    StreamOutcome outcome;
    for (;;) {
        uint64_t start = s.io.nowMillis();
        outcome = s.sink.element(s.sink.context, s.open[i].peer, data, length, now);
        excludeFromService(&s.clock, start, s.io.nowMillis());
        if (outcome != STREAM_NO_MEMORY || !freeMemoryForSink(s, i, now)) break;
    }
    if (outcome == STREAM_NO_MEMORY) {
        char why[160];
        snprintf(why, sizeof why,
                 "not written: out of memory for the recording (budget %zu bytes, or the "
                 "system's); the agent stops",
                 s.budget()->limit);
        reportPeer(s.open[i].peer, why);
        s.failed = true;
    } else if (outcome == STREAM_OUTPUT_FAILED) {
        s.failed = true;
    } else if (outcome == STREAM_WRITTEN && ++s.written == s.o.count) {
        s.countReached = true;
    }
    return !s.failed;
}

// Hands on every whole line connection i holds. False when it was closed or
// serving must stop.
bool handLines(Server& s, size_t i, uint64_t now) {
    const char* line;
    size_t length;
    unsigned long long before = s.open[i].state.lines;
    while (lineNext(&s.open[i].in, &line, &length)) {
        ++s.open[i].state.lines;
        if (!handLine(s, i, line, length, now)) return false;
    }
    Connection& c = s.open[i];
    size_t partial = linePartial(c.in);
    if (partial == 0) lineDropPartial(&c.in);
    if (c.state.lines != before) c.state.firstDataAt = now;
    c.state.received = partial;
    if (partial >= s.o.maxElement) {
        char why[96];
        snprintf(why, sizeof why, "malformed element: element over %zu bytes, dropped",
                 s.o.maxElement);
        closeConnection(s, i, why);
        return false;
    }
    return true;
}

void endOfStream(Server& s, size_t i, uint64_t now) {
    Connection& c = s.open[i];
    size_t partial = linePartial(c.in);
    if (s.countReached) {
        if (heldBytes(c) == 0 && c.state.lines != 0) return closeConnection(s, i, nullptr);
        char why[160];
        snprintf(why, sizeof why,
                 "not written, %llu elements were already written: %zu bytes dropped", s.o.count,
                 heldBytes(c));
        return closeConnection(s, i, why);
    }
    if (c.state.lines == 0) {
        // Ended before its first line feed: the sink says what is wrong with it.
        handLine(s, i, c.in.data != nullptr ? c.in.data + c.in.start : "", partial, now);
        return closeConnection(s, i, nullptr);
    }
    if (partial == 0) return closeConnection(s, i, nullptr);
    closeDropping(s, i, "connection ended inside an element");
}

// Makes room in connection i's buffer for more data. False when it has to
// wait for memory (paused) or was closed.
bool makeRoom(Server& s, size_t i, uint64_t now) {
    Connection& c = s.open[i];
    size_t room = lineCompact(&c.in);
    // A streamed connection reads in larger pieces, if the budget has them;
    // one that sent a single element only has its end to come.
    bool streamed = c.state.lines > 1 && c.in.capacity < kStreamBuffer;
    if (room != 0 && !streamed) return true;
    size_t target = grownCapacity(c.in.capacity, s.o.maxElement);
    size_t extra = target - c.in.capacity;
    // When doubling does not fit, a small step may still.
    size_t step = extra < 65536 ? extra : 65536;
    while (extra == 0 || !budgetTake(s.budget(), extra)) {
        if (room != 0) return true;
        if (extra > step) {
            extra = step;
            continue;
        }
        refreshStates(s, now);
        size_t victim = pickVictim(s.states.data(), s.states.size(), now, true, i);
        if (victim == SIZE_MAX) {
            c.pausedUntil = now + kIdleGraceMillis;
            c.state.waiting = true;
            s.nextScanAt = earlier(s.nextScanAt, c.pausedUntil);
            if (c.watched) s.io.unwatch(c.socket);
            c.watched = false;
            return false;
        }
        closeYielding(s, victim, now, "memory");
    }
    char* grown = static_cast<char*>(realloc(c.in.data, c.in.capacity + extra));
    if (grown == nullptr) {
        budgetGive(s.budget(), extra);
        if (room != 0) return true;
        closeConnection(s, i, "malformed element: out of memory for it, dropped");
        return false;
    }
    c.in.data = grown;
    c.in.capacity += extra;
    c.state.held = c.in.capacity;
    c.state.waiting = false;
    return true;
}

// Reads connection i until it would block, handing on each whole line.
void readUntilBlocked(Server& s, size_t i, uint64_t now) {
    char error[128];
    size_t taken = 0;
    while (taken < kReadPerPass && !s.open[i].closed && !s.failed) {
        if (!makeRoom(s, i, now)) return;
        Connection& c = s.open[i];
        long n = s.io.receive(c.socket, c.in.data + c.in.size, c.in.capacity - c.in.size, error,
                              sizeof error);
        if (n == NET_WOULD_BLOCK) return;
        if (n < 0) return closeDropping(s, i, error);
        if (n == 0) return endOfStream(s, i, now);
        if (linePartial(c.in) == 0) c.state.firstDataAt = now;
        c.in.size += (size_t)n;
        c.state.received = linePartial(c.in);
        c.state.lastDataAt = now;
        taken += (size_t)n;
        if (!handLines(s, i, now)) return;
    }
}

void readFrom(Server& s, size_t i, uint64_t now) {
    s.open[i].readPass = s.pass;
    readUntilBlocked(s, i, now);
    if (!s.open[i].closed) noteDeadline(s, i);
}

// Waits for connection i from now on, unless it is closed or paused.
void watchIfOpen(Server& s, size_t i) {
    Connection& c = s.open[i];
    if (c.closed || c.watched || c.pausedUntil != 0) return;
    c.watched = s.io.watch(c.socket, i);
    if (!c.watched) closeDropping(s, i, "connection closed: it cannot be waited for");
}

// A new connection i: a sender writes right after connecting, so its
// element (often its end too) is usually there already and is read without
// another wait; only one still open is waited for.
void readNew(Server& s, size_t i, uint64_t now) {
    readFrom(s, i, now);
    watchIfOpen(s, i);
}

// No new connections: those already queued are still taken (beyond the
// slot limit; the backlog bounds them), then the listener is closed.
void closeListener(Server& s, uint64_t now) {
    if (s.listener == NET_INVALID) return;
    s.acceptBackoffUntil = 0;
    for (size_t i; !s.failed && (i = acceptOne(s, now)) != SIZE_MAX;) readNew(s, i, now);
    s.io.close(s.listener);
    s.listener = NET_INVALID;
    s.listenerWatched = false;
}

// Takes queued connections until none is left or no slot can be had.
void acceptQueued(Server& s, uint64_t now) {
    while (now >= s.acceptBackoffUntil && s.listener != NET_INVALID) {
        size_t victim = SIZE_MAX;
        if (s.openCount >= s.o.maxConnections) {
            victim = slotVictim(s, now);
            if (victim == SIZE_MAX) return;
        }
        size_t i = acceptOne(s, now);
        if (i == SIZE_MAX) return;
        if (victim != SIZE_MAX) closeYielding(s, victim, now, "slot");
        readNew(s, i, now);
        if (s.failed || s.countReached) return;
    }
}

// Closes connection i if its element in progress is out of time.
void checkDeadline(Server& s, size_t i, uint64_t now) {
    const Connection& c = s.open[i];
    uint64_t deadline = elementDeadline(c.state, s.o.elementMillis);
    if (c.closed || c.readPass == s.pass || now < deadline) return;
    char why[160];
    if (c.state.lines == 0 && deadline < c.state.acceptedAt + s.o.elementMillis)
        snprintf(why, sizeof why,
                 "malformed element: none whole within %llu s of connecting (%zu bytes so far), "
                 "dropped",
                 (unsigned long long)(kFirstLineMillis / 1000), c.state.received);
    else
        snprintf(why, sizeof why, "malformed element: no end of stream within %llu s, dropped",
                 (unsigned long long)(s.o.elementMillis / 1000));
    closeConnection(s, i, why);
}

// Stop requests, the end of the work and the idle time. False: stop serving.
bool checkEnds(Server& s, uint64_t now) {
    if (s.io.stopRequested() && s.stopBy == 0) {
        s.stopBy = now + kStopGraceMillis;
        closeListener(s, now);
    }
    if (s.listener == NET_INVALID && s.openCount == 0) return false;
    if (s.stopBy != 0 && now >= s.stopBy) {
        closeAll(s, "the agent is stopping");
        return false;
    }
    if (s.o.idleMillis != 0 && s.openCount == 0 && now - s.idleSince >= s.o.idleMillis) {
        // Idle, unless a connection arrived since the last look.
        size_t i = acceptOne(s, now);
        if (i == SIZE_MAX) return false;
        readNew(s, i, now);
        s.idleSince = now;
    }
    return true;
}

// Lets the sink write what it held back and is now due, whether or not
// anything arrived: a quiet program's last elements must not wait for more.
void releaseHeld(Server& s, uint64_t now) {
    if (s.sink.release == nullptr) return;
    uint64_t start = s.io.nowMillis();
    if (!s.sink.release(s.sink.context, now, &s.releaseAt)) s.failed = true;
    excludeFromService(&s.clock, start, s.io.nowMillis());
}

// Watches the listener when a connection can be taken; returns until when
// to wait.
uint64_t prepareWait(Server& s, uint64_t now) {
    uint64_t wakeAt = earlier(earlier(now + kMaxWaitMillis, s.nextScanAt), s.releaseAt);
    if (s.listener != NET_INVALID) {
        bool listen = false;
        if (now < s.acceptBackoffUntil) {
            wakeAt = earlier(wakeAt, s.acceptBackoffUntil);
        } else {
            listen = s.openCount < s.o.maxConnections || slotVictim(s, now) != SIZE_MAX;
            // Full of young connections: look again when some may yield.
            if (!listen) wakeAt = earlier(wakeAt, now + 100);
        }
        if (listen && !s.listenerWatched) {
            s.listenerWatched = s.io.watch(s.listener, kListenerToken);
            if (!s.listenerWatched) s.waitFailed = true;
        } else if (!listen && s.listenerWatched) {
            s.io.unwatch(s.listener);
            s.listenerWatched = false;
        }
    }
    if (s.o.idleMillis != 0 && s.openCount == 0)
        wakeAt = earlier(wakeAt, s.idleSince + s.o.idleMillis);
    if (s.stopBy != 0) wakeAt = earlier(wakeAt, s.stopBy);
    return wakeAt;
}

// False when the output failed (serving stops).
bool flushSink(Server& s) {
    uint64_t start = s.io.nowMillis();
    bool flushed = s.sink.flush(s.sink.context);
    s.flushedAt = s.io.nowMillis();
    excludeFromService(&s.clock, start, s.flushedAt);
    if (!flushed) s.failed = true;
    return flushed;
}

// Waits for readiness; the output is flushed first when the wait would
// block, or when it was last flushed kBusyFlushMillis ago. False when the
// wait failed.
bool waitForWork(Server& s, uint64_t wakeAt) {
    s.ready.resize(256);
    long n = s.io.wait(0, s.ready.data(), s.ready.size());
    if (n > 0 && s.io.nowMillis() - s.flushedAt >= kBusyFlushMillis && !flushSink(s)) return true;
    if (n == 0) {
        if (!flushSink(s)) return true;
        uint64_t now = s.now();
        n = s.io.wait((int)(wakeAt > now ? wakeAt - now : 0), s.ready.data(), s.ready.size());
    }
    if (n < 0) {
        s.waitFailed = true;
        return false;
    }
    s.readyCount = (size_t)n;
    return true;
}

// Looks at every connection: ends those out of time, waits again for those
// whose pause for memory is over and, past the count, ends streams between
// lines (they have no more to give). Sets when to look again.
void scan(Server& s, uint64_t now) {
    bool freed = s.memoryFreed;
    s.memoryFreed = false;
    s.nextScanAt = UINT64_MAX;
    for (size_t i = 0; i < s.open.size() && !s.failed; ++i) {
        checkDeadline(s, i, now);
        Connection& c = s.open[i];
        if (c.closed) continue;
        if (s.countReached && c.state.lines != 0 && linePartial(c.in) == 0) {
            endOfStream(s, i, now);
            continue;
        }
        if (c.pausedUntil != 0 && (c.pausedUntil <= now || freed)) {
            c.pausedUntil = 0;
            watchIfOpen(s, i);
        }
        if (c.closed) continue;
        if (c.pausedUntil != 0) s.nextScanAt = earlier(s.nextScanAt, c.pausedUntil);
        noteDeadline(s, i);
    }
}

// Reads the ready connections, takes new ones, and looks at the rest when
// one of them is due.
void serveReady(Server& s) {
    uint64_t now = s.now();
    ++s.pass;
    bool listenerReady = false;
    // Connections first (slots are not reused within a pass), then new ones.
    for (size_t k = 0; k < s.readyCount && !s.failed; ++k) {
        size_t i = s.ready[k];
        if (i == kListenerToken) {
            listenerReady = true;
            continue;
        }
        if (i >= s.open.size() || !s.open[i].watched) continue;
        readFrom(s, i, now);
        now = s.now();
    }
    if (!s.failed && listenerReady && s.listener != NET_INVALID) acceptQueued(s, now);
    // The count is usually reached among new connections: the listener is
    // closed in the same pass, not after another wait.
    if (s.countReached) closeListener(s, now);
    if (!s.failed && (now >= s.nextScanAt || s.memoryFreed || s.countReached)) scan(s, now);
    s.freeSlots.insert(s.freeSlots.end(), s.released.begin(), s.released.end());
    s.released.clear();
    if (s.openCount != 0) s.idleSince = now;
}

}  // namespace

void reportPeer(const char* source, const char* what) {
    report(messageAddress(source), std::string(source) + ": " + what);
}

void reportHeldMessages(bool ended) {
    for (const auto& held : throttleExpired(&messages, messageMillis(), ended)) {
        fprintf(stderr, "recording-agent: %s: %llu more messages within a second, not shown\n",
                held.first.c_str(), held.second);
        fflush(stderr);
    }
}

int serveConnections(NetSocket listener, const ServeOptions& o, const ServeIo& io,
                     const StreamSink& sink) {
    Server s(o, io, sink);
    s.listener = listener;
    s.idleSince = s.now();
    s.flushedAt = io.nowMillis();
    while (!s.failed) {
        if (!checkEnds(s, s.now())) break;
        releaseHeld(s, s.now());
        if (s.failed) break;
        uint64_t wakeAt = prepareWait(s, s.now());
        if (s.waitFailed || !waitForWork(s, wakeAt)) break;
        if (!s.failed) serveReady(s);
        reportHeldMessages(false);
    }
    if (s.waitFailed) fprintf(stderr, "recording-agent: waiting for connections failed\n");
    closeAll(s, s.failed ? "the agent stops early" : "the agent is stopping");
    if (s.listener != NET_INVALID) s.io.close(s.listener);
    if (!s.failed && !sink.flush(sink.context)) s.failed = true;
    reportHeldMessages(true);
    return s.failed || s.waitFailed ? 1 : 0;
}
