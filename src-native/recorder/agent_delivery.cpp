// AgentLink's delivery threads: what they take from the queue, how they
// wait out an outage, and how a run of elements goes out (agent_link.h).
#include "agent_link.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "delivery_platform.h"

// ---- the delivery threads ---------------------------------------------------

// The next run for a delivery thread, or null when it is to end. Nothing is
// handed out during an outage (the threads holding failed runs try again),
// nor past the pending element, nor once the exit's wait is over.
//
// A thread back from a run that finds the queue empty looks once more a
// moment later before it sleeps: while a program records steadily it finds
// the next elements then, and recording threads, which post only to
// sleeping threads, make no system call per element to wake it.
DeliveryNode* AgentLink::take(unsigned* count, bool linger) {
    platformLockEnter(lock_);
    for (;;) {
        if (flushed_.load()) break;
        if (parked_.load() && !stopping_.load()) break;  // see workerMain
        DeliveryNode* node = queue_.cursor;
        bool stopping = stopping_.load();
        bool hold = !stopping && (parked_.load() || outage_.down);
        // Streamed, a thread back from a run lets a small rest grow a moment
        // first: fewer, larger runs, and fewer meetings with the recording
        // threads at the lock, while a program records steadily.
        if (linger && !hold && !stopping && !exiting_.load() && gate_ == nullptr &&
            settings_.mode == DELIVERY_STREAM && queue_.appended - queue_.takenBytes < settings_.batchBytes / 4) {
            linger = false;
            platformLockLeave(lock_);
            platformSleepMillis(kLingerMillis);
            platformLockEnter(lock_);
            continue;
        }
        if (node != nullptr && !hold && (gate_ == nullptr || node == gate_)) {
            uint64_t most =
                gate_ != nullptr || settings_.mode != DELIVERY_STREAM ? 0 : settings_.batchBytes;
            DeliveryNode* first = queueTake(&queue_, most, count);
            platformLockLeave(lock_);
            // Ours alone now: marked outside the lock, which the recording
            // threads are not kept from while these cold nodes are walked.
            queueSetStates(first, *count, NODE_TAKEN);
            return first;
        }
        if (node == nullptr && stopping) break;
        if (linger && node == nullptr && !hold) {
            linger = false;
            platformLockLeave(lock_);
            platformSleepMillis(kLingerMillis);
            platformLockEnter(lock_);
            continue;
        }
        ++idle_;
        platformLockLeave(lock_);
        platformSemaphoreWait(wake_);
        platformLockEnter(lock_);
        --idle_;
        --wakesPosted_;
    }
    platformLockLeave(lock_);
    return nullptr;
}

// Waits out the back-off (and a parked exit) for the run in hand. False when
// there is nothing more to try: the link is stopping and the agent still does
// not answer (the run is lost), or the flush at exit has taken the run over.
bool AgentLink::waitForTry(AgentConnection* c, Run* run, bool* probe) {
    AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
    for (;;) {
        if (parked_.load() && !stopping_.load()) {
            // Left to the flush at exit, which sends what is not taken (and
            // the agent drops a line this close cuts).
            connectionClose(c);
            queueSetStates(run->node, run->count, NODE_QUEUED);
            while (parked_.load() && !stopping_.load() && !flushed_.load()) platformSleepMillis(5);
            if (flushed_.load()) return false;
            queueSetStates(run->node, run->count, NODE_TAKEN);
        }
        if (flushed_.load()) return false;
        platformLockEnter(lock_);
        uint64_t now = platformMonotonicMillis();
        *probe = outage_.down;
        bool may = outageMayTry(&outage_, now, backoff);
        uint64_t wait = may ? 0 : outage_.retryAt - now;
        platformLockLeave(lock_);
        if (may) return true;
        if (stopping_.load() && now >= deadline_.load()) {
            finish(run->node, run->count, run->count);
            run->count = 0;
            return false;
        }
        platformSleepMillis((uint32_t)(wait < 20 ? wait : 20));
    }
}

// Streamed: sends the run from where it stands on the thread's connection,
// opened first if need be. *sent: the nodes that went whole (marked SENT).
AgentAttempt AgentLink::sendRun(Worker* worker, AgentConnection* c, Run* run, unsigned* sent) {
    *sent = 0;
    // An agent that closed an idle connection would lose what comes next.
    if (c->socket != AGENT_INVALID_SOCKET && platformMonotonicMillis() - c->lastUsed >= 500 &&
        connectionPeerGone(c))
        connectionClose(c);
    if (c->socket == AGENT_INVALID_SOCKET) {
        AgentAttempt opened = connectionOpen(c, address_, port_, settings_.connectTimeout, false);
        if (!opened.ok) return opened;
        run->offset = 0;  // a line cut on the old connection starts again
    }
    const uint32_t room = settings_.batchBytes;
    while (run->count > 0) {
        // Gather whole lines (and the first one's rest) into one send.
        DeliveryNode* n = run->node;
        uint32_t lineLength;
        const char* line = nodeLine(n, &lineLength);
        const char* data = line + run->offset;
        uint32_t length = lineLength - run->offset;
        if (worker->batch != nullptr && length < room) {
            uint32_t used = 0, offset = run->offset;
            for (unsigned k = run->count; k > 0 && used < room; --k) {
                uint32_t part = lineLength - offset;
                if (part > room - used) part = room - used;
                memcpy(worker->batch + used, line + offset, part);
                used += part;
                if (offset + part < lineLength || k == 1) break;
                n = n->next.load();
                line = nodeLine(n, &lineLength);
                offset = 0;
            }
            data = worker->batch;
            length = used;
        }
        // One send at a time, so that the nodes' states follow every byte
        // that went: a thread killed between two sends leaves the flush at
        // exit exactly the lines that did not go whole.
        uint32_t went = 0;
        AgentAttempt attempt = {true, nullptr, 0};
        if (length > 0) attempt = connectionSend(c, data, length, settings_.sendTimeout, 0, &went, true);
        // The lines that went whole (an empty one, lost, goes with them).
        while (run->count > 0) {
            uint32_t rest;
            nodeLine(run->node, &rest);
            rest -= run->offset;
            if (went < rest) {
                run->offset += went;
                break;
            }
            went -= rest;
            run->node->state.store(NODE_SENT);
            ++*sent;
            run->offset = 0;
            if (--run->count > 0) run->node = run->node->next.load();
        }
        if (!attempt.ok) return attempt;
        if (parked_.load()) break;  // the exit's wait is over
    }
    return {true, nullptr, 0};
}

void AgentLink::deliverRun(Worker* worker, AgentConnection* c, Run run) {
    while (run.count > 0) {
        bool probe;
        if (!waitForTry(c, &run, &probe)) return;
        DeliveryNode* first = run.node;
        unsigned sent = 0;
        AgentAttempt attempt = {true, nullptr, 0};
        worker->busy.store(true);
        if (address_ == nullptr) {
            // No copy of the address: nothing can be delivered (see deliverNow).
            sent = run.count;
            run.count = 0;
        } else if (settings_.mode == DELIVERY_STREAM) {
            render(worker, run);
            attempt = sendRun(worker, c, &run, &sent);
            if (!attempt.ok) connectionClose(c);
        } else {
            // A delivery thread killed at process exit before its element is
            // out must leave a reset connection, which the agent discards,
            // not a clean end after part of a line; the flush at exit sends
            // that element again.
            attempt = connectionOpen(c, address_, port_, settings_.connectTimeout, true);
            uint32_t went;
            if (attempt.ok)
                attempt = connectionSend(c, first->text, first->length, settings_.sendTimeout, 0, &went);
            if (attempt.ok) {
                connectionEndElement(c, &first->state, NODE_SENT);
                sent = 1;
                if (--run.count > 0) run.node = first->next.load();
            }
            connectionClose(c);
        }
        worker->busy.store(false);
        if (sent > 0) finish(first, sent, 0);
        // A try cut short by the exit says nothing about the agent.
        if (address_ != nullptr && !(parked_.load() && !attempt.ok)) attempted(attempt, probe);
    }
}

// The lines of a run's raw values, escaped here rather than on the
// recording threads, one after another in the thread's own memory. Lines
// that cannot be had (no memory, or past 2 GiB) go empty and are counted
// lost, as an element that lost its memory when built.
void AgentLink::render(Worker* worker, const Run& run) {
    // Each line's length, kept in its node (renderedLength) until it is
    // rendered, so that the value is measured once.
    uint64_t needed = 0;
    DeliveryNode* n = run.node;
    for (unsigned k = 0; k < run.count; ++k, n = n->next.load()) {
        uint64_t length = nodeLineNeeds(n);
        if (length == 0) continue;
        n->renderedLength = length < TextBuffer::kMaxCapacity ? (uint32_t)length : TextBuffer::kMaxCapacity;
        needed += length;
    }
    if (needed == 0) return;  // nothing raw, or rendered on an earlier try
    // A run is rendered whole on its first try; the lines of runs before it
    // are sent, so the memory is free to move.
    const size_t kept = 4 * (size_t)settings_.batchBytes;
    if (needed > worker->linesCapacity || (worker->linesCapacity > kept && needed <= kept)) {
        size_t capacity = (size_t)((needed + 0xffff) & ~(uint64_t)0xffff);
        free(worker->lines);
        worker->lines = needed < TextBuffer::kMaxCapacity ? static_cast<char*>(malloc(capacity)) : nullptr;
        worker->linesCapacity = worker->lines != nullptr ? capacity : 0;
    }
    unsigned lost = 0;
    char* out = worker->lines;
    n = run.node;
    for (unsigned k = 0; k < run.count; ++k, n = n->next.load()) {
        uint64_t length = n->renderedLength;
        if (n->rawCount == 0 || n->rendered.load(std::memory_order_relaxed) != nullptr) continue;
        nodeRender(n, out, length);
        if (out == nullptr) {
            ++lost;
        } else {
            out += length;
        }
    }
    if (lost == 0) return;
    platformLockEnter(lock_);
    countDropped(lost);
    platformLockLeave(lock_);
}

// Under the lock: count elements that will never go out (no room, no
// memory), in the outage's message while the agent is away, else in the
// one that follows the queue's draining.
void AgentLink::countDropped(unsigned count) {
    dropped_.fetch_add(count);
    if (outage_.down)
        outageDropped(&outage_, count);
    else
        overflow_ += count;
}

// A try's outcome for the outage: only a try made during it ends it (one
// begun before may have slipped through while the agent was going away).
void AgentLink::attempted(const AgentAttempt& attempt, bool probe) {
    AgentOutage ended;
    bool recovered = false;
    unsigned wake = 0;
    platformLockEnter(lock_);
    if (flushed_.load()) {
        // A thread outliving the flush (tests only) adds nothing to its report.
    } else if (attempt.ok) {
        if (probe) recovered = outageRecovered(&outage_, &ended);
        if (recovered) wake = queueWakeable(idle_, wakesPosted_, UINT_MAX);
    } else {
        AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
        outageFailed(&outage_, platformMonotonicMillis(), backoff, attempt.step, attempt.error);
    }
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    if (recovered) report({false, ended.step, ended.error}, ended.dropped, ended.since);
}

// count nodes from first are done with, lost of them undelivered: account for
// them and retire what is finished at the head of the queue.
void AgentLink::finish(DeliveryNode* first, unsigned count, unsigned lost) {
    unsigned wake = 0, room = 0;
    uint64_t overflow = 0;
    // Sent ones are finished outside the lock, all but the first: no retire
    // passes an unfinished node, so none of them can be freed before it.
    // (Lost ones wait for the lock: a flush at exit that holds it gives them
    // one more try.)
    if (lost == 0 && count > 1) queueSetStates(first->next.load(), count - 1, NODE_FINISHED);
    platformLockEnter(lock_);
    if (flushed_.load()) {
        platformLockLeave(lock_);
        return;
    }
    // Under the lock: once finished, another thread's retire may free them.
    queueSetStates(first, lost == 0 ? 1 : count, NODE_FINISHED);
    completed_ += count;
    if (lost > 0) {
        dropped_.fetch_add(lost);
        outageDropped(&outage_, lost);
    }
    if (first == gate_) {
        gate_ = nullptr;
        wake = queueWakeable(idle_, wakesPosted_, UINT_MAX);
    }
    if (queueRetire(&queue_) > 0)
        room = roomWaiters_ > roomPosted_ ? roomWaiters_ - roomPosted_ : 0;
    // A full queue's losses are told once it has drained to half.
    if (overflow_ > 0 && !outage_.down && queue_.queued <= settings_.queueLimit / 2) {
        overflow = overflow_;
        overflow_ = 0;
    }
    roomPosted_ += room;
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    platformSemaphorePost(room_, room);
    if (overflow > 0) reportLost(overflow, 0);
}

void AgentLink::workerMain(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    AgentLink* link = worker->link;
    AgentConnection c;
    connectionInit(&c, &link->winsock_, &worker->socket, link->socketsLock_);
    c.cancel = &link->parked_;
    unsigned count;
    bool delivered = false;
    for (;;) {
        if (DeliveryNode* first = link->take(&count, delivered)) {
            link->deliverRun(worker, &c, {first, count, 0});
            delivered = true;
            continue;
        }
        delivered = false;
        if (!link->parked_.load() || link->stopping_.load() || link->flushed_.load()) break;
        // The exit's wait is over. A streamed connection closed now ends
        // gracefully, after the lines it carries; left to the end of the
        // process it may be reset, and an agent that has not read them yet
        // (one that was paused, say) loses them all.
        connectionClose(&c);
        while (link->parked_.load() && !link->stopping_.load() && !link->flushed_.load())
            platformSleepMillis(5);
        if (link->flushed_.load()) return;
    }
    connectionClose(&c);
}

void AgentLink::stopWorkers() {
    exitDeadline();  // what is not out by then is given up
    raiseAndWakeAll(stopping_);
    // They finish the queue first.
    for (unsigned i = 0; i < threadCount_; ++i) platformThreadJoin(workers_[i].thread);
    threadCount_ = 0;
    if (!flushed_.load()) {
        if (outage_.down) report({false, outage_.step, outage_.error}, outage_.dropped, outage_.since);
        if (overflow_ > 0) reportLost(overflow_, 0);
    }
    outageReset(&outage_);
    overflow_ = 0;
    mode_.store(SYNCHRONOUS);
}

