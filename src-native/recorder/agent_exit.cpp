// AgentLink at the program's exit, and its messages (agent_link.h).
#include "agent_link.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "delivery_platform.h"

// ---- the exit -----------------------------------------------------------------

// Raises flag under the lock and wakes every sleeping thread, delivery and
// recording alike, to see it.
void AgentLink::raiseAndWakeAll(std::atomic<bool>& flag) {
    platformLockEnter(lock_);
    flag.store(true);
    unsigned wake = queueWakeable(idle_, wakesPosted_, UINT_MAX);
    wakesPosted_ += wake;
    unsigned room = roomWaiters_ > roomPosted_ ? roomWaiters_ - roomPosted_ : 0;
    roomPosted_ += room;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    platformSemaphorePost(room_, room);
}

uint64_t AgentLink::exitDeadline() {
    uint64_t deadline = deadline_.load();
    if (deadline == 0) {
        uint64_t mine = platformMonotonicMillis() + settings_.exitWait + 1;
        deadline_.compare_exchange_strong(deadline, mine);
        deadline = deadline_.load();
    }
    return deadline;
}

void AgentLink::drainBeforeExit() {
    exiting_.store(true);
    uint64_t deadline = exitDeadline();
    if (mode_.load() != RUNNING) return;
    uint32_t savedError = winsock_.fnGetLastError();
    int savedWsaError = winsock_.fnWSAGetLastError();
    platformLockEnter(lock_);
    uint64_t target = queue_.enqueued;
    platformLockLeave(lock_);
    // The last part of the wait is for the threads to leave their socket
    // calls once told to stop.
    uint64_t leave = settings_.exitWait / 4 < 250 ? settings_.exitWait / 4 : 250;
    for (;;) {
        platformLockEnter(lock_);
        bool sent = queue_.retired >= target;
        platformLockLeave(lock_);
        if (sent || platformMonotonicMillis() + leave >= deadline) break;
        platformSleepMillis(1);
    }
    // Idle threads are woken to close their streamed connections; recording
    // threads waiting for room drop instead from now on.
    raiseAndWakeAll(parked_);
    // Until every thread is out of its socket calls and has closed its
    // connection (see workerMain).
    for (bool busy = true; busy && platformMonotonicMillis() < deadline;) {
        busy = false;
        for (unsigned i = 0; i < threadCount_; ++i)
            busy = busy || workers_[i].busy.load() || workers_[i].socket.load() != AGENT_INVALID_SOCKET;
        if (busy) platformSleepMillis(1);
    }
    winsock_.fnWSASetLastError(savedWsaError);
    winsock_.fnSetLastError(savedError);
}

void AgentLink::flushAtExit() {
    exiting_.store(true);
    uint64_t deadline = exitDeadline();
    int mode = mode_.load();
    if (mode != RUNNING) {
        // Nothing queued; later elements, if any, go on the calling thread.
        if (mode == NOT_STARTED) mode_.store(SYNCHRONOUS);
        return;
    }
    uint32_t savedError = winsock_.fnGetLastError();
    int savedWsaError = winsock_.fnWSAGetLastError();
    // A thread killed inside the lock never leaves it; one still running does
    // soon. Either way no other thread changes the queue after this.
    uint64_t now = platformMonotonicMillis();
    uint64_t until = now + settings_.exitLockWait;
    if (until > deadline) until = deadline > now ? deadline : now;
    bool locked;
    while (!(locked = platformLockTryEnter(lock_)) && platformMonotonicMillis() < until)
        platformSleepMillis(1);
    flushHoldsLock_ = locked;
    flushed_.store(true);
    mode_.store(SYNCHRONOUS);
    queue_.cursor = nullptr;  // everything is this thread's to send now
    // Elements in another thread's hands: a live one finishes them soon, a
    // dead one never does, and they are sent again here.
    until = platformMonotonicMillis() + settings_.exitInFlightWait;
    if (until > deadline) until = deadline;
    for (;;) {
        bool inHand = false;
        for (DeliveryNode* n = queue_.head; n != nullptr && !inHand; n = n->next.load())
            inHand = n->state.load() == NODE_TAKEN;
        if (!inHand || platformMonotonicMillis() >= until) break;
        platformSleepMillis(1);
    }
    uint64_t lost = flushRemaining(deadline);
    dropped_.fetch_add(lost);
    if (outage_.down) {
        report({false, outage_.step, outage_.error}, outage_.dropped + lost, outage_.since);
        lost = 0;
    }
    if (overflow_ > 0 || lost > 0) reportLost(overflow_, lost);
    outageReset(&outage_);
    overflow_ = 0;
    // The lock, if we have it, stays taken: no thread may touch the queue again.
    winsock_.fnWSASetLastError(savedWsaError);
    winsock_.fnSetLastError(savedError);
}

// The gathering buffer of the flush at exit: it may not allocate (the heap's
// lock may belong to a dead thread), and there is one flush per process.
static char flushBatch[64 * 1024];

// Sends every node not known to be sent, in order, until deadline; one more
// try whatever the back-off says. Returns how many were not delivered.
uint64_t AgentLink::flushRemaining(uint64_t deadline) {
    if (outage_.down) outage_.retryAt = 0;
    AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
    bool stream = settings_.mode == DELIVERY_STREAM;
    AgentConnection c;
    connectionInit(&c, &winsock_, nullptr, nullptr);
    uint64_t lost = 0;
    DeliveryNode* n = queue_.head;
    while (n != nullptr) {
        int state = n->state.load();
        if (state == NODE_SENT || state == NODE_FINISHED || address_ == nullptr) {
            n = n->next.load();
            continue;
        }
        uint64_t now = platformMonotonicMillis();
        if (now >= deadline || !outageMayTry(&outage_, now, backoff)) {
            ++lost;
            n->state.store(NODE_FINISHED);
            n = n->next.load();
            continue;
        }
        uint32_t left = (uint32_t)(deadline - now < 0xffffffffu ? deadline - now : 0xffffffffu);
        uint32_t connectWait = settings_.connectTimeout < left ? settings_.connectTimeout : left;
        AgentAttempt attempt = {true, nullptr, 0};
        if (c.socket == AGENT_INVALID_SOCKET)
            attempt = connectionOpen(&c, address_, port_, connectWait, false);
        // Streamed: whole lines gathered, up to the buffer; otherwise one.
        unsigned count = 0;
        uint32_t used = 0, lineLength;
        const char* data = nodeLine(n, &lineLength);
        if (data == nullptr) {
            // A raw value nobody rendered: escaped here, a piece at a time.
            bool whole = false;
            if (attempt.ok) attempt = flushUnrendered(&c, n, deadline, &whole);
            if (!whole) ++lost;
            n->state.store(NODE_FINISHED);
            n = n->next.load();
        } else {
            if (stream && lineLength < sizeof flushBatch) {
                for (DeliveryNode* m = n; m != nullptr; m = m->next.load()) {
                    int s = m->state.load();
                    const char* line = nodeLine(m, &lineLength);
                    if (s == NODE_SENT || s == NODE_FINISHED || line == nullptr ||
                        used + lineLength > sizeof flushBatch)
                        break;
                    memcpy(flushBatch + used, line, lineLength);
                    used += lineLength;
                    ++count;
                }
                data = flushBatch;
            } else {
                used = lineLength;
                count = 1;
            }
            uint32_t went = 0;
            if (attempt.ok) attempt = connectionSend(&c, data, used, settings_.sendTimeout, deadline, &went);
            for (unsigned k = 0; k < count; ++k, n = n->next.load()) {
                nodeLine(n, &lineLength);
                bool whole = went >= lineLength;
                went = whole ? went - lineLength : 0;
                if (!whole) ++lost;
                n->state.store(NODE_FINISHED);
            }
        }
        if (!stream || !attempt.ok) connectionClose(&c);
        AgentOutage ended;
        if (!attempt.ok)
            outageFailed(&outage_, platformMonotonicMillis(), backoff, attempt.step, attempt.error);
        else if (outageRecovered(&outage_, &ended))
            report({false, ended.step, ended.error}, ended.dropped, ended.since);
    }
    connectionClose(&c);
    return lost;
}

// The line of a node whose raw value was never rendered: the text around the
// value as it is, the value escaped through flushBatch a piece at a time.
AgentAttempt AgentLink::flushUnrendered(AgentConnection* c, const DeliveryNode* n,
                                        uint64_t deadline, bool* whole) {
    // The most escaping makes of a piece (6 bytes a byte) fits the buffer.
    const uint32_t piece = sizeof flushBatch / 6;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(n->text) + n->rawAt;
    uint32_t after = n->rawAt + n->rawCount, went;
    AgentAttempt attempt = connectionSend(c, n->text, n->rawAt, settings_.sendTimeout, deadline, &went);
    for (uint32_t done = 0; attempt.ok && done < n->rawCount; done += piece) {
        uint32_t count = n->rawCount - done < piece ? n->rawCount - done : piece;
        uint32_t length = escapeBytes(raw + done, count, flushBatch);
        attempt = connectionSend(c, flushBatch, length, settings_.sendTimeout, deadline, &went);
    }
    if (attempt.ok)
        attempt = connectionSend(c, n->text + after, n->length - after, settings_.sendTimeout, deadline, &went);
    *whole = attempt.ok;
    return attempt;
}

// ---- messages -----------------------------------------------------------------

static void writeLine(char* line, size_t capacity, int n) {
    if (n <= 0) return;
    size_t size = (size_t)n < capacity ? (size_t)n : capacity - 1;
    if (line[size - 1] != '\n') line[size - 1] = '\n';  // cut short: still one line
    platformWriteError(line, size);
}

// perror style, but with the Winsock error's name where the C runtime's text
// for errno would be (errno says nothing about a socket call): the message,
// ": ", the name, a line feed; and, for an outage, what it cost. One write,
// so that the lines of concurrent threads do not interleave.
void AgentLink::report(const AgentAttempt& failed, uint64_t dropped, uint64_t since) {
    const char* name = winsock_.fnErrorName != nullptr ? winsock_.fnErrorName(failed.error) : nullptr;
    char cost[96] = "";
    if (dropped > 0) {
        snprintf(cost, sizeof cost, "; %llu element%s not delivered", (unsigned long long)dropped,
                 dropped == 1 ? "" : "s");
    } else if (since > 0) {
        uint64_t now = platformMonotonicMillis();
        snprintf(cost, sizeof cost, "; delivery went on after %llu ms, nothing lost",
                 (unsigned long long)(now > since ? now - since : 0));
    }
    char line[1024 + 256];
    writeLine(line, sizeof line,
              snprintf(line, sizeof line, "%s%s, WSAGetLastError=%d: %s%s\n", prefix_,
                       failed.step != nullptr ? failed.step : AGENT_STEP_CONNECT, failed.error,
                       name != nullptr ? name : "unknown error", cost));
}

// Losses with the agent up: elements that did not fit the queue, and those
// still queued when the exit's wait ran out.
void AgentLink::reportLost(uint64_t overflow, uint64_t atExit) {
    char full[96] = "", late[96] = "";
    if (overflow > 0)
        snprintf(full, sizeof full, "; %llu did not fit the queue of %llu bytes",
                 (unsigned long long)overflow, (unsigned long long)settings_.queueLimit);
    if (atExit > 0)
        snprintf(late, sizeof late, "; %llu still queued when the exit's wait of %u ms ran out",
                 (unsigned long long)atExit, settings_.exitWait);
    uint64_t total = overflow + atExit;
    char line[1024];
    writeLine(line, sizeof line,
              snprintf(line, sizeof line, "%s%llu element%s not delivered%s%s\n", prefix_,
                       (unsigned long long)total, total == 1 ? "" : "s", full, late));
}

