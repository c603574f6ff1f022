/*
 * Reads the link's delivery settings from a lookup function. It starts from fixed synchronous
 * defaults, then overrides the mode, queue size, full-queue policy and exit wait from their
 * variables. Each value goes through a strict parser, and anything not wholly accepted is reported
 * on one line through platformWriteError and leaves the default in place. The port is parsed on
 * its own by agentPortFromText.
 */
#include "agent_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "delivery_platform.h"

const char RECORDER_PREFIX_WRAPPER[] =
    "Orvane Quillon Loadmark Socket Extension Recorder (Wrapper):\n\t";
const char RECORDER_PREFIX_LAUNCHER[] =
    "Orvane Quillon Loadmark Socket Extension Recorder (Launcher):\n\t";
const char AGENT_ADDRESS_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS";
const char AGENT_PORT_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER";
const char AGENT_DEFAULT_ADDRESS[] = "127.0.0.1";
const char AGENT_DELIVERY_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_DELIVERY";
const char AGENT_QUEUE_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_QUEUE_BYTES";
const char AGENT_QUEUE_FULL_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_QUEUE_FULL";
const char AGENT_EXIT_WAIT_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_EXIT_WAIT_MS";

const char* agentEnvironment(const char* name) { return getenv(name); }

// One line: the prefix, which variable, its text (cut if long), what it takes
// and the default that is used instead.
static void refuse(const char* prefix, const char* variable, const char* text, const char* takes,
                   const char* fallback) {
    char line[512];
    int n = snprintf(line, sizeof line, "%s%s=\"%.64s\" refused: %s; using %s\n",
                     prefix != nullptr ? prefix : "", variable, text, takes, fallback);
    // snprintf returns the length it would have written, so a line over 511 characters is cut to
    // what the buffer holds. The %.64s cap on the refused text keeps that rare.
    if (n <= 0) return;
    size_t size = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    platformWriteError(line, size);
}

// Digits only, with a value up to limit.
static bool parseDecimal(const char* text, uint64_t limit, uint64_t* value) {
    uint64_t v = 0;
    // An empty text, or one with a leading sign or space, fails here.
    if (*text < '0' || *text > '9') return false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (uint64_t)(*text - '0');
        // Stopping as soon as the value passes limit keeps v from overflowing: with limit 65535,
        // "65536" fails at its last digit.
        if (v > limit) return false;
    }
    if (*text != '\0') return false;
    *value = v;
    return true;
}

// Digits, then nothing or one of K, M, G.
static bool parseSize(const char* text, uint64_t* size) {
    const char* p = text;
    uint64_t value = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // This check comes before the multiply, so a run of digits that would wrap is refused
        // rather than wrapped.
        if (value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + (uint64_t)(*p - '0');
    }
    unsigned shift = 0;
    switch (*p) {
    case 'k': case 'K': shift = 10; ++p; break;
    case 'm': case 'M': shift = 20; ++p; break;
    case 'g': case 'G': shift = 30; ++p; break;
    default: break;
    }
    // The value must survive the shift: "64M" gives 64 << 20, which is 67108864 bytes.
    if (*p != '\0' || value > (UINT64_MAX >> shift)) return false;
    *size = value << shift;
    return true;
}

int32_t agentPortFromText(const char* text, const char* messagePrefix) {
    if (text == nullptr) return AGENT_DEFAULT_PORT;
    uint64_t port;
    // Zero parses but is no port, so it is refused too.
    if (parseDecimal(text, 65535, &port) && port >= 1) return (int32_t)port;
    refuse(messagePrefix, AGENT_PORT_VARIABLE, text, "a port is 1 to 65535", "1092");
    return AGENT_DEFAULT_PORT;
}

AgentDeliverySettings agentSynchronousSettings() {
    AgentDeliverySettings s;
    s.mode = DELIVERY_SYNCHRONOUS;
    s.threads = 0;
    s.queueLimit = 0;
    s.blockWhenFull = false;
    s.exitWait = 2000;
    s.connectTimeout = 5000;
    s.sendTimeout = 5000;
    s.firstBackoff = 100;
    s.backoffLimit = 2000;
    s.batchBytes = 256 * 1024;
    s.exitLockWait = 200;
    s.exitInFlightWait = 100;
    return s;
}

AgentDeliverySettings agentDeliverySettings(AgentLookup lookup, const char* prefix) {
    AgentDeliverySettings s = agentSynchronousSettings();
    s.mode = DELIVERY_PER_ELEMENT;
    s.queueLimit = (uint64_t)64 << 20;
    const char* delivery = lookup(AGENT_DELIVERY_VARIABLE);
    // An absent value or "background" keeps per-element delivery. An unknown word, even an empty
    // one, is refused and keeps it too.
    if (delivery == nullptr || strcmp(delivery, "background") == 0) {
    } else if (strcmp(delivery, "stream") == 0) {
        s.mode = DELIVERY_STREAM;
    } else if (strcmp(delivery, "synchronous") == 0) {
        s.mode = DELIVERY_SYNCHRONOUS;
    } else {
        refuse(prefix, AGENT_DELIVERY_VARIABLE, delivery,
               "one of background, stream, synchronous", "background");
    }
    // The thread count is set only after the mode is final: 2 for either background mode.
    s.threads = s.mode == DELIVERY_SYNCHRONOUS ? 0 : 2;
    const char* queue = lookup(AGENT_QUEUE_VARIABLE);
    uint64_t size;
    // A queue size of 0 is accepted as given.
    if (queue != nullptr && parseSize(queue, &size))
        s.queueLimit = size;
    else if (queue != nullptr)
        refuse(prefix, AGENT_QUEUE_VARIABLE, queue, "bytes, with an optional K, M or G", "64M");
    const char* full = lookup(AGENT_QUEUE_FULL_VARIABLE);
    if (full != nullptr && strcmp(full, "block") == 0)
        s.blockWhenFull = true;
    else if (full != nullptr && strcmp(full, "drop") != 0)
        refuse(prefix, AGENT_QUEUE_FULL_VARIABLE, full, "drop or block", "drop");
    const char* wait = lookup(AGENT_EXIT_WAIT_VARIABLE);
    uint64_t millis;
    // 600000 fits the uint32_t exitWait, so the cast loses nothing.
    if (wait != nullptr && parseDecimal(wait, 600000, &millis))
        s.exitWait = (uint32_t)millis;
    else if (wait != nullptr)
        refuse(prefix, AGENT_EXIT_WAIT_VARIABLE, wait, "milliseconds from 0 to 600000", "2000");
    return s;
}
