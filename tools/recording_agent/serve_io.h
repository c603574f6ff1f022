// What the serving loop (agent_server.h) works through: the sockets and the
// clock it is given, and the sink it hands elements to. The program passes
// the platform's (agent_net.h); a test or fuzzer may pass its own.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef uintptr_t NetSocket;
static const NetSocket NET_INVALID = ~(NetSocket)0;

enum NetAcceptResult {
    NET_ACCEPTED,        // *s is a new connection, peer "a.b.c.d:port"
    NET_NONE,            // nothing pending
    NET_FAILED,          // pending but cannot be taken now: reason in error
    NET_NO_DESCRIPTORS,  // pending, but the descriptor limit is reached: reason in error
};

// netReceive and ServeIo::receive: >0 bytes read, 0 end of stream,
// NET_WOULD_BLOCK when nothing is there now, other <0 an error.
const long NET_WOULD_BLOCK = -2;

struct ServeIo {
    bool (*stopRequested)();
    uint64_t (*nowMillis)();
    NetAcceptResult (*accept)(NetSocket listener, NetSocket* s, char* peer, size_t peerSize,
                              char* error, size_t errorSize);
    long (*receive)(NetSocket s, char* buffer, size_t size, char* error, size_t errorSize);
    // Closes s; it is no longer waited on.
    void (*close)(NetSocket s);
    // Whether wait() reports s when it is readable (or closed), as token.
    // False when s cannot be waited on.
    bool (*watch)(NetSocket s, size_t token);
    void (*unwatch)(NetSocket s);
    // Waits up to timeoutMs for watched sockets; writes the tokens of up to
    // max ready ones. Returns how many, or -1 when the wait failed. A signal
    // ends the wait early with 0.
    long (*wait)(int timeoutMs, size_t* tokens, size_t max);
};

enum StreamOutcome {
    STREAM_WRITTEN,        // a good element, written
    STREAM_REFUSED,        // reported and skipped; serving goes on
    STREAM_OUTPUT_FAILED,  // the output is broken: stop
    STREAM_NO_MEMORY,      // not taken: what the output keeps would exceed the budget
};

// Times given to the sink are the loop's service clock (serve_policy.h):
// milliseconds of ServeIo::nowMillis less the time spent in the sink.
struct StreamSink {
    // One element line, line feed included, arrived at now; or, for a
    // connection that ends before its first line feed, all it sent (possibly
    // nothing). The time it takes does not count against any connection or
    // the idle time.
    StreamOutcome (*element)(void* context, const char* peer, const char* data, size_t length,
                             uint64_t now);
    // Makes everything written so far reach the output; false when it failed.
    bool (*flush)(void* context);
    // Writes what the sink held back that is due by now (an output that puts
    // elements in order) and sets *nextDue to when more will be, UINT64_MAX
    // for never. The loop calls it on every pass and wakes at *nextDue even
    // when nothing arrives. False: the sink cannot go on (it said why); the
    // loop stops. Null: the sink holds nothing back.
    bool (*release)(void* context, uint64_t now, uint64_t* nextDue);
    void* context;
};
