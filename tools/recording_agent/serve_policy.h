// The recording agent's serving decisions, kept apart from sockets so that
// they can be tested alone: which connection gives up its slot or its memory
// when another needs it, when an element's time is up, how a buffer grows
// inside the memory budget, and a clock that leaves out time spent blocked on
// output.
//
// Hostile or broken peers must not keep good ones waiting: a connection gets
// one deadline for its whole element (from accept to end of stream, however
// it trickles), and a connection that has sent nothing for a while, or sends
// slower than any real sender would, yields its slot to a new one.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Defaults of the agent's options.
const size_t kDefaultMaxConnections = 512;
const size_t kDefaultMaxElement = 16u << 20;     // bytes, line feed included
const size_t kDefaultMemoryBudget = 256u << 20;  // bytes held across connections
const uint64_t kDefaultElementMillis = 30000;    // accept to end of stream
// A real sender writes its element right after connecting: a connection
// that has sent nothing this long counts as idle ...
const uint64_t kQuietGraceMillis = 500;
// ... and one that has sent something, once silent this long. Younger
// connections are always spared.
const uint64_t kIdleGraceMillis = 1000;
// Slower than this on average between its first and last bytes, over at
// least kIdleGraceMillis, a connection trickles: it may yield its slot even
// while bytes still come.
const uint64_t kSlowBytesPerSecond = 256;

// What the decisions need to know of one connection; times are on the
// service clock, in milliseconds.
struct PeerState {
    uint64_t acceptedAt;
    uint64_t firstDataAt;  // acceptedAt until data arrives
    uint64_t lastDataAt;   // acceptedAt until data arrives
    size_t received;       // bytes of the element so far
    size_t held;           // bytes of buffer held against the memory budget
    bool waiting;          // waits for memory to read more
};

// The connection to close so that another can have its slot (holdersOnly:
// its memory): among those that have sent nothing for kQuietGraceMillis, or
// are at least kIdleGraceMillis old and silent that long or trickling, the
// slowest since accept, the one silent
// longest on a tie. For memory, holders that themselves wait for more are
// candidates too: holders that all wait must not wait on each other until
// their deadlines. `skip` (or SIZE_MAX) is never chosen. SIZE_MAX: none.
size_t pickVictim(const PeerState* peers, size_t count, uint64_t now, bool holdersOnly,
                  size_t skip);

// When the connection's whole-element deadline passes.
inline uint64_t elementDeadline(const PeerState& p, uint64_t elementMillis) {
    return p.acceptedAt + elementMillis;
}

// Buffer capacity after growing one that is full at `capacity`: doubled, at
// least 4096, never over maxElement. Equal to capacity when it cannot grow.
size_t grownCapacity(size_t capacity, size_t maxElement);

// Bytes held across all connections against a fixed limit.
struct MemoryBudget {
    size_t limit;
    size_t used;
};
bool budgetTake(MemoryBudget* budget, size_t bytes);
void budgetGive(MemoryBudget* budget, size_t bytes);

// Wall-clock time minus the time spent handing elements to the output, so
// that an output that blocks neither ages connections nor counts as idle.
struct ServiceClock {
    uint64_t excluded;
};
inline uint64_t serviceTime(const ServiceClock& c, uint64_t wallMillis) {
    return wallMillis - c.excluded;
}
inline void excludeFromService(ServiceClock* c, uint64_t wallStart, uint64_t wallEnd) {
    if (wallEnd > wallStart) c->excluded += wallEnd - wallStart;
}
