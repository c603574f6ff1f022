// The agent link's view of an agent that cannot be reached. The first failed
// delivery begins an outage; during it elements stay queued, and a delivery
// is tried again after a back-off that doubles up to a limit. Only what does
// not fit the queue, or is still undelivered when the exit's wait runs out,
// is dropped and counted. A delivery that succeeds ends the outage, and so
// does the end of the link: either way the outage is reported once, with the
// error that began it and the number of elements dropped, never once per
// element.
//
// Plain data and pure functions of the time: the link calls them under its
// lock, tests call them with made-up clocks.
#pragma once
#include <stdint.h>

struct AgentOutage {
    bool down;
    uint64_t since;        // monotonic milliseconds of the first failure
    uint64_t retryAt;      // monotonic milliseconds of the next try
    uint32_t backoff;      // milliseconds to the try after that
    uint64_t dropped;      // elements lost in this outage
    const char* step;      // "connect() returned SOCKET_ERROR", ... of the first failure
    int error;             // its Winsock error
};

struct AgentBackoff {
    uint32_t first;  // milliseconds after the first failure
    uint32_t limit;  // longest wait between tries
};

void outageReset(AgentOutage* outage);

// Whether to try now. During an outage a try claims the retry time, so that
// concurrent deliverers wait rather than all try at once.
bool outageMayTry(AgentOutage* outage, uint64_t now, const AgentBackoff& backoff);

// A delivery failed: an outage begins or goes on; the element stays queued.
void outageFailed(AgentOutage* outage, uint64_t now, const AgentBackoff& backoff, const char* step,
                  int error);

// count elements are lost during the outage.
void outageDropped(AgentOutage* outage, uint64_t count);

// A delivery succeeded. Returns true when that ended an outage; *ended then
// holds it for the report, and the outage is reset.
bool outageRecovered(AgentOutage* outage, AgentOutage* ended);
