// The agent link's settings: where the agent listens and how elements reach
// it, read from the environment once at attach.
//
// Every variable is read strictly. A value that is not wholly what the
// variable takes (a port outside 1-65535, trailing characters, a size that
// overflows, an unknown word) is refused with one message naming the
// variable, and the default is used, as for an absent variable. Only the
// address is taken as it is: an empty address stays empty and fails to
// connect, as any other address that is not a dotted IPv4 one.
#pragma once
#include <stdint.h>

// Message prefixes; the deliverable names itself.
extern const char RECORDER_PREFIX_WRAPPER[];   // "...Recorder (Wrapper):\n\t"
extern const char RECORDER_PREFIX_LAUNCHER[];  // "...Recorder (Launcher):\n\t"

extern const char AGENT_ADDRESS_VARIABLE[];  // ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS
extern const char AGENT_PORT_VARIABLE[];     // ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER
extern const char AGENT_DEFAULT_ADDRESS[];   // "127.0.0.1"
static const int32_t AGENT_DEFAULT_PORT = 1092;

// "synchronous": on the calling thread; "stream": in the background, every
// element as one line on a persistent connection per delivery thread;
// "background" or absent: in the background, one connection per element.
extern const char AGENT_DELIVERY_VARIABLE[];    // ORVANE_QUILLON_LMK_SOCKET_AGENT_DELIVERY
// Bytes of element text queued at most: digits with an optional K, M or G
// (binary multiples). Default 64M.
extern const char AGENT_QUEUE_VARIABLE[];       // ORVANE_QUILLON_LMK_SOCKET_AGENT_QUEUE_BYTES
// "drop" (default): an element that does not fit the queue is dropped and
// counted, the recording thread never waits; "block": it waits for room.
extern const char AGENT_QUEUE_FULL_VARIABLE[];  // ORVANE_QUILLON_LMK_SOCKET_AGENT_QUEUE_FULL
// Milliseconds the program's exit waits for delivery at most, 0 to 600000.
// Default 2000.
extern const char AGENT_EXIT_WAIT_VARIABLE[];   // ORVANE_QUILLON_LMK_SOCKET_AGENT_EXIT_WAIT_MS

enum AgentDeliveryMode { DELIVERY_SYNCHRONOUS, DELIVERY_PER_ELEMENT, DELIVERY_STREAM };

struct AgentDeliverySettings {
    AgentDeliveryMode mode;
    unsigned threads;           // delivery threads (background modes)
    uint64_t queueLimit;        // bytes of element text queued at most
    bool blockWhenFull;         // the recording thread waits for room
    uint32_t exitWait;          // milliseconds the exit waits for delivery at most
    uint32_t connectTimeout;    // milliseconds
    uint32_t sendTimeout;       // milliseconds without progress
    uint32_t firstBackoff;      // milliseconds from the first failure to a new try
    uint32_t backoffLimit;
    uint32_t batchBytes;        // streamed: bytes handed to one send at most
    uint32_t exitLockWait;      // flushAtExit: milliseconds to wait for the lock,
    uint32_t exitInFlightWait;  // and for elements other threads have in hand
};

// Where the variables come from: getenv in the recorder, a table in tests.
typedef const char* (*AgentLookup)(const char* name);
const char* agentEnvironment(const char* name);

// Delivery on the calling thread, with the bounded connect and send.
AgentDeliverySettings agentSynchronousSettings();
// The recorder's: from the delivery variables; refusals are reported with
// messagePrefix.
AgentDeliverySettings agentDeliverySettings(AgentLookup lookup, const char* messagePrefix);

// The port text (null: absent) as the link uses it; a refused text is
// reported and gives the default.
int32_t agentPortFromText(const char* text, const char* messagePrefix);
