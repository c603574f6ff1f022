// The recording agent's serving loop: one thread multiplexes the listener and
// every open connection, collects one stream per connection and hands each
// finished stream to the caller. The decisions (slots, deadlines, memory)
// live in serve_policy.h; sockets in agent_net.h.
//
// The loop ends when the count of written elements is reached, after the
// idle time, on SIGINT/SIGTERM, or when the output fails. Before ending for
// the count or a signal it still reads every connection already accepted or
// queued; whatever it received and does not hand on is reported on standard
// error, never dropped silently.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent_net.h"

enum StreamOutcome {
    STREAM_WRITTEN,        // a good element, written
    STREAM_REFUSED,        // reported and skipped; serving goes on
    STREAM_OUTPUT_FAILED,  // the output is broken: stop
};

// Called once per stream that ended within its limits, data and length the
// whole stream (possibly empty). The time it takes does not count against
// any connection or the idle time.
typedef StreamOutcome (*StreamHandler)(void* context, const char* peer, const char* data,
                                       size_t length);

struct ServeOptions {
    size_t maxConnections;
    size_t maxElement;
    size_t memoryBudget;
    uint64_t elementMillis;
    unsigned long long count;  // written elements to stop after; 0: no limit
    uint64_t idleMillis;       // 0: no limit
};

// Serves until one of the ends above and closes the listener. Returns 0, or
// 1 when the output or the wait for connections failed.
int serveConnections(NetSocket listener, const ServeOptions& options, StreamHandler handler,
                     void* context);

// "recording-agent: <peer>: <what>", flushed.
void reportPeer(const char* peer, const char* what);
