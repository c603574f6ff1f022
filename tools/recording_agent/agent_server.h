// The recording agent's serving loop: one thread multiplexes the listener and
// every open connection, splits each connection's stream into element lines
// and hands each line to the caller as soon as it is whole. A connection
// carries one element (as a recorder delivers by default) or many lines (a
// streamed delivery); both come on the same port. The decisions (slots,
// deadlines, memory) live in serve_policy.h; sockets, the clock and the sink
// come in through serve_io.h.
//
// Each pass accepts until the backlog is empty (or no slot can be had),
// reads a new connection at once and every ready one until it would block,
// and looks at connections that are not ready only when a deadline is due; the output is flushed
// only before the loop waits, so a busy agent writes in batches and an idle
// one holds nothing back. A sink that holds elements back to put them in
// order is asked on every pass to write what is due, and the wait ends when
// more will be, so that it is written and flushed with nothing arriving.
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

#include "serve_io.h"
#include "serve_policy.h"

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
int serveConnections(NetSocket listener, const ServeOptions& options, const ServeIo& io,
                     const StreamSink& sink);

// "recording-agent: <source>: <what>", at most one line a second about one
// address (see MessageThrottle); the rest are counted and the count told.
void reportPeer(const char* source, const char* what);
// Tells the counts of seconds that are over (ended: of all).
void reportHeldMessages(bool ended);
