/*
 * Implements the serving decisions: which connection to close for a slot or for memory, when an
 * element's time runs out, how a buffer grows, the memory budget's accounting, and a per-address
 * message throttle. pickVictim scans every peer once, uses yields to keep only those giving up by
 * their own conduct, and ranks them by average bytes per second since accept. For a slot it falls
 * back to the oldest connection still on its first element. The budget and throttle functions
 * change the structure they are given. throttleAllow opens or counts windows in a MessageThrottle,
 * and throttleExpired reports those windows and erases them.
 */
#include "serve_policy.h"

#include <string.h>

namespace {

// Whether a connection gives up its slot (or memory) by its own conduct.
bool yields(const PeerState& p, uint64_t now, bool holdersOnly) {
    // Both ages are clamped so that a timestamp later than now gives 0 instead of wrapping around.
    uint64_t age = now > p.acceptedAt ? now - p.acceptedAt : 0;
    uint64_t silent = now > p.lastDataAt ? now - p.lastDataAt : 0;
    if (p.lines != 0 && p.received == 0)  // a streamed connection between lines
        return age >= kIdleGraceMillis && silent >= kIdleGraceMillis;
    // Peers younger than 500 ms that have sent nothing, or younger than 1000 ms that have sent
    // something, are spared.
    if (age < (p.received == 0 ? kQuietGraceMillis : kIdleGraceMillis)) return false;
    // A small element waiting for its end of stream is not trickling: only
    // bytes spread over time are.
    uint64_t span = p.lastDataAt > p.firstDataAt ? p.lastDataAt - p.firstDataAt : 0;
    // For example, 200 bytes spread over 1000 ms is 200 bytes per second, below 256, so the
    // connection trickles.
    bool trickling = span >= kIdleGraceMillis &&
                     (double)p.received * 1000.0 / (double)span < (double)kSlowBytesPerSecond;
    return p.received == 0 || silent >= kIdleGraceMillis || trickling || (holdersOnly && p.waiting);
}

}  // namespace

size_t pickVictim(const PeerState* peers, size_t count, uint64_t now, bool holdersOnly,
                  size_t skip) {
    size_t best = SIZE_MAX, oldest = SIZE_MAX;
    double bestRate = 0;
    for (size_t i = 0; i < count; ++i) {
        const PeerState& p = peers[i];
        // With holdersOnly, only connections holding budget bytes can give memory back.
        if (i == skip || (holdersOnly && p.held == 0)) continue;
        // Its data waits in the socket for our memory: not its fault.
        if (!holdersOnly && p.waiting && p.received == 0) continue;
        uint64_t age = now > p.acceptedAt ? now - p.acceptedAt : 0;
        // The slot fallback is tracked before the yields check, so a connection that does not
        // yield can still be chosen as the oldest.
        if (!holdersOnly && p.lines == 0 && age >= kIdleGraceMillis &&
            (oldest == SIZE_MAX || p.acceptedAt < peers[oldest].acceptedAt))
            oldest = i;
        if (!yields(p, now, holdersOnly)) continue;
        // An age of 0 is divided as 1 to avoid dividing by zero, so a new peer's rate equals its
        // byte count times 1000.
        double rate = (double)p.received * 1000.0 / (double)(age ? age : 1);  // bytes per second
        if (best == SIZE_MAX || rate < bestRate ||
            (rate == bestRate && p.lastDataAt < peers[best].lastDataAt)) {
            best = i;
            bestRate = rate;
        }
    }
    return best != SIZE_MAX ? best : oldest;
}

uint64_t elementDeadline(const PeerState& p, uint64_t elementMillis) {
    if (p.lines != 0) return p.received == 0 ? UINT64_MAX : p.firstDataAt + elementMillis;
    if (p.received < kFirstLineBytes && kFirstLineMillis < elementMillis)
        return p.acceptedAt + kFirstLineMillis;
    return p.acceptedAt + elementMillis;
}

size_t grownCapacity(size_t capacity, size_t maxElement) {
    size_t next = capacity < 4096 ? 4096 : (capacity > maxElement / 2 ? maxElement : capacity * 2);
    return next > maxElement ? maxElement : (next < capacity ? capacity : next);
}

bool budgetTake(MemoryBudget* budget, size_t bytes) {
    // Comparing against limit minus used, and not used plus bytes, keeps the sum from overflowing
    // as long as used never exceeds limit.
    if (bytes > budget->limit - budget->used) return false;
    budget->used += bytes;
    return true;
}

void budgetGive(MemoryBudget* budget, size_t bytes) {
    // Giving back more than is used clamps the count to 0.
    budget->used = bytes > budget->used ? 0 : budget->used - bytes;
}

bool throttleAllow(MessageThrottle* t, const std::string& address, uint64_t now) {
    auto at = t->windows.find(address);
    if (at == t->windows.end()) {
        // The first message about an address opens its window and is printed.
        t->windows.emplace(address, MessageThrottle::Window{now, 0});
        return true;
    }
    // A window that ended with nothing held back simply starts again.
    if (now - at->second.start >= 1000 && at->second.held == 0) {
        at->second.start = now;
        return true;
    }
    // Otherwise the message is counted, including when the window is past its second but still
    // holds messages; that count stays until throttleExpired reports and erases it.
    ++at->second.held;
    return false;
}

std::vector<std::pair<std::string, unsigned long long>> throttleExpired(MessageThrottle* t,
                                                                        uint64_t now, bool ended) {
    std::vector<std::pair<std::string, unsigned long long>> told;
    for (auto at = t->windows.begin(); at != t->windows.end();) {
        // With ended, every window is reported and forgotten, whatever its age.
        if (!ended && now - at->second.start < 1000) {
            ++at;
            continue;
        }
        if (at->second.held != 0) told.emplace_back(at->first, at->second.held);
        at = t->windows.erase(at);
    }
    return told;
}

std::string messageAddress(const char* source) {
    // The last colon is used, so "a.b.c.d:port" gives "a.b.c.d"; a source with no colon is
    // returned whole.
    const char* colon = strrchr(source, ':');
    return colon == nullptr ? std::string(source) : std::string(source, (size_t)(colon - source));
}
