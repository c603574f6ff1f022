#include "serve_policy.h"

size_t pickVictim(const PeerState* peers, size_t count, uint64_t now, bool holdersOnly,
                  size_t skip) {
    size_t best = SIZE_MAX;
    double bestRate = 0;
    for (size_t i = 0; i < count; ++i) {
        const PeerState& p = peers[i];
        if (i == skip || (holdersOnly && p.held == 0)) continue;
        // Its data waits in the socket for our memory: not its fault.
        if (!holdersOnly && p.waiting && p.received == 0) continue;
        uint64_t age = now > p.acceptedAt ? now - p.acceptedAt : 0;
        if (age < (p.received == 0 ? kQuietGraceMillis : kIdleGraceMillis)) continue;
        uint64_t silent = now > p.lastDataAt ? now - p.lastDataAt : 0;
        double rate = (double)p.received * 1000.0 / (double)(age ? age : 1);  // bytes per second
        // A small element waiting for its end of stream is not trickling:
        // only bytes spread over time are.
        uint64_t span = p.lastDataAt > p.firstDataAt ? p.lastDataAt - p.firstDataAt : 0;
        bool trickling = span >= kIdleGraceMillis &&
                         (double)p.received * 1000.0 / (double)span < (double)kSlowBytesPerSecond;
        bool yields = p.received == 0 || silent >= kIdleGraceMillis || trickling ||
                      (holdersOnly && p.waiting);
        if (!yields) continue;
        if (best == SIZE_MAX || rate < bestRate ||
            (rate == bestRate && p.lastDataAt < peers[best].lastDataAt)) {
            best = i;
            bestRate = rate;
        }
    }
    return best;
}

size_t grownCapacity(size_t capacity, size_t maxElement) {
    size_t next = capacity < 4096 ? 4096 : (capacity > maxElement / 2 ? maxElement : capacity * 2);
    return next > maxElement ? maxElement : (next < capacity ? capacity : next);
}

bool budgetTake(MemoryBudget* budget, size_t bytes) {
    if (bytes > budget->limit - budget->used) return false;
    budget->used += bytes;
    return true;
}

void budgetGive(MemoryBudget* budget, size_t bytes) {
    budget->used = bytes > budget->used ? 0 : budget->used - bytes;
}
