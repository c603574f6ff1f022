// The recording agent's serving loop: one thread multiplexes the listener and
// every open connection, splits each connection's stream into element lines
// and hands each line to the caller as soon as it is whole. A connection
// carries one element (as a recorder delivers by default) or many lines (a
// streamed delivery); both come on the same port. The decisions (slots,
// deadlines, memory) live in serve_policy.h; sockets in agent_net.h.
//
// Each pass accepts until the backlog is empty (or no slot can be had) and
// reads every ready connection until it would block; the output is flushed
// only before the loop waits, so a busy agent writes in batches and an idle
// one holds nothing back.
//
// The loop ends when the count of written elements is reached, after the
// idle time, on SIGINT/SIGTERM, when the output fails or when the memory
// budget cannot hold what the output collects. Before ending for the count or
// a signal it still reads every connection already accepted or queued;
// whatever it received and does not hand on is reported on standard error,
// never dropped silently.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent_net.h"
#include "serve_policy.h"

enum StreamOutcome {
    STREAM_WRITTEN,        // a good element, written
    STREAM_REFUSED,        // reported and skipped; serving goes on
    STREAM_OUTPUT_FAILED,  // the output is broken: stop
    STREAM_NO_MEMORY,      // not taken: what the output keeps would exceed the budget
};

struct StreamSink {
    // One element line, line feed included; or, for a connection that ends
    // before its first line feed, all it sent (possibly nothing). The time it
    // takes does not count against any connection or the idle time.
    StreamOutcome (*element)(void* context, const char* peer, const char* data, size_t length);
    // Makes everything written so far reach the output; false when it failed.
    bool (*flush)(void* context);
    void* context;
};

struct ServeOptions {
    size_t maxConnections;
    size_t maxElement;
    MemoryBudget* budget;  // connection buffers, and what the sink keeps
    uint64_t elementMillis;
    unsigned long long count;  // written elements to stop after; 0: no limit
    uint64_t idleMillis;       // 0: no limit
};

// Serves until one of the ends above and closes the listener. Returns 0, or
// 1 when the output, the memory budget or the wait for connections failed.
int serveConnections(NetSocket listener, const ServeOptions& options, const StreamSink& sink);

// "recording-agent: <source>: <what>", at most one line a second about one
// address (see MessageThrottle); the rest are counted and the count told.
void reportPeer(const char* source, const char* what);
// Tells the counts of seconds that are over (ended: of all).
void reportHeldMessages(bool ended);
