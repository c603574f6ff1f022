// The recording agent's serving decisions, kept apart from sockets so that
// they can be tested alone: which connection gives up its slot or its memory
// when another needs it, when an element's time is up, how a buffer grows
// inside the memory budget, and a clock that leaves out time spent blocked on
// output.
//
// Hostile or broken peers must not keep good ones waiting: a connection gets
// one deadline for its first element (from accept, however it trickles), a
// short one when it is slow to start, and a connection that has sent nothing
// for a while, or sends slower than any real sender would, yields its slot to
// a new one. When none of them yields, the oldest connection still on its
// first element does.
//
// A connection carries one element line, or many (a streamed connection);
// after its first line, each line has the element deadline from its first
// byte, and a connection between lines has none.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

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
// A connection must have sent its first line this long after accept, unless
// it has sent at least kFirstLineBytes by then (a large element on its way).
const uint64_t kFirstLineMillis = 3000;
const size_t kFirstLineBytes = 256u << 10;
// Slower than this on average between its first and last bytes, over at
// least kIdleGraceMillis, a connection trickles: it may yield its slot even
// while bytes still come.
const uint64_t kSlowBytesPerSecond = 256;

// What the decisions need to know of one connection; times are on the
// service clock, in milliseconds.
struct PeerState {
    uint64_t acceptedAt;
    uint64_t firstDataAt;  // of the element in progress; acceptedAt until data arrives
    uint64_t lastDataAt;   // acceptedAt until data arrives
    size_t received;       // bytes of the element in progress so far
    size_t held;           // bytes of buffer held against the memory budget
    bool waiting;          // waits for memory to read more
    unsigned long long lines = 0;  // whole lines received before this element
};

// The connection to close so that another can have its slot (holdersOnly:
// its memory): among those that have sent nothing for kQuietGraceMillis, or
// are at least kIdleGraceMillis old and silent that long or trickling, the
// slowest since accept, the one silent longest on a tie; for a slot, failing
// those, the oldest still on its first element after kIdleGraceMillis. A
// streamed connection between lines yields only once silent. For memory,
// holders that themselves wait for more are candidates too: holders that all
// wait must not wait on each other until their deadlines. `skip` (or
// SIZE_MAX) is never chosen. SIZE_MAX: none.
size_t pickVictim(const PeerState* peers, size_t count, uint64_t now, bool holdersOnly,
                  size_t skip);

// When the connection's element in progress must be whole; UINT64_MAX when
// no element is in progress on a streamed connection.
uint64_t elementDeadline(const PeerState& p, uint64_t elementMillis);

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

// One line per peer address a second: the first message about an address
// is printed, the others within that second only counted, and the count is
// told when the second is over. Addresses are peers without their port (a
// flood comes from many ports).
struct MessageThrottle {
    struct Window {
        uint64_t start;
        unsigned long long held;
    };
    std::map<std::string, Window> windows;
};
// True when the message about address may be printed now; otherwise counted.
bool throttleAllow(MessageThrottle* t, const std::string& address, uint64_t now);
// The addresses whose second is over with messages held back (ended: all of
// them), with their counts; they are forgotten.
std::vector<std::pair<std::string, unsigned long long>> throttleExpired(MessageThrottle* t,
                                                                        uint64_t now, bool ended);
// "a.b.c.d:port" -> "a.b.c.d".
std::string messageAddress(const char* source);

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
