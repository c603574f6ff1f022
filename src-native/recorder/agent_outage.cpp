/*
 * Tracks one outage of the agent link as plain data: outageFailed opens it and keeps the first
 * error, outageMayTry spaces the tries by a doubling back-off, and outageRecovered hands the
 * outage out once for the report and resets it.
 */
#include "agent_outage.h"

void outageReset(AgentOutage* outage) {
    outage->down = false;
    outage->since = 0;
    outage->retryAt = 0;
    outage->backoff = 0;
    outage->dropped = 0;
    outage->step = nullptr;
    outage->error = 0;
}

bool outageMayTry(AgentOutage* outage, uint64_t now, const AgentBackoff& backoff) {
    if (!outage->down) return true;
    if (now < outage->retryAt) return false;
    outage->retryAt = now + outage->backoff;
    // With first 100 and limit 2000 the waits run 100, 200, 400, 800, 1600, then 2000 from then
    // on. Testing against half the limit keeps the doubling from overflowing.
    outage->backoff = outage->backoff >= backoff.limit / 2 ? backoff.limit : outage->backoff * 2;
    return true;
}

void outageFailed(AgentOutage* outage, uint64_t now, const AgentBackoff& backoff, const char* step,
                  int error) {
    if (outage->down) return;
    outage->down = true;
    outage->since = now;
    outage->step = step;
    outage->error = error;
    outage->dropped = 0;
    outage->retryAt = now + backoff.first;
    outage->backoff = backoff.first >= backoff.limit / 2 ? backoff.limit : backoff.first * 2;
}

void outageDropped(AgentOutage* outage, uint64_t count) { outage->dropped += count; }

bool outageRecovered(AgentOutage* outage, AgentOutage* ended) {
    if (!outage->down) return false;
    *ended = *outage;
    outageReset(outage);
    return true;
}
