#include "agent_link.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "delivery_platform.h"

// Under lock_: lets up to count waiting delivery threads go.
static unsigned wakeable(unsigned idle, unsigned posted, unsigned count) {
    unsigned sleeping = idle > posted ? idle - posted : 0;
    return count < sleeping ? count : sleeping;
}

static void setStates(DeliveryNode* node, unsigned count, int state) {
    for (; count > 0; --count, node = node->next.load()) node->state.store(state);
}

AgentLink::AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
                     EventElement* pending, const char* messagePrefix)
    : AgentLink(winsock, address, portText, pending, messagePrefix, agentSynchronousSettings()) {}

AgentLink::AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
                     EventElement* pending, const char* messagePrefix,
                     const AgentDeliverySettings& settings)
    : winsock_(winsock),
      address_(nullptr),
      port_(agentPortFromText(portText, messagePrefix)),
      pending_(pending),
      prefix_(messagePrefix != nullptr ? messagePrefix : ""),
      settings_(settings),
      mode_(SYNCHRONOUS),
      lock_(nullptr),
      socketsLock_(nullptr),
      wake_(nullptr),
      room_(nullptr),
      workers_(nullptr),
      threadCount_(0),
      startedWinsock_(false),
      gate_(nullptr),
      completed_(0),
      overflow_(0),
      idle_(0),
      wakesPosted_(0),
      roomWaiters_(0),
      roomPosted_(0),
      stopping_(false),
      parked_(false),
      flushed_(false),
      flushHoldsLock_(false),
      dropped_(0),
      exiting_(false),
      deadline_(0) {
    outageReset(&outage_);
    queueInit(&queue_);
    // Our own copy: the C runtime's environment may change after attach.
    const char* source = address != nullptr ? address : AGENT_DEFAULT_ADDRESS;
    size_t size = strlen(source) + 1;
    address_ = static_cast<char*>(malloc(size));
    if (address_ != nullptr) memcpy(address_, source, size);
    // The threads start with the first element (a process that records
    // nothing starts none); what they need that can fail is made now.
    if (settings_.mode != DELIVERY_SYNCHRONOUS && settings_.threads > 0) {
        lock_ = platformLockCreate();
        socketsLock_ = platformLockCreate();
        wake_ = platformSemaphoreCreate();
        room_ = platformSemaphoreCreate();
        workers_ = new (std::nothrow) Worker[settings_.threads];
        for (unsigned i = 0; workers_ != nullptr && i < settings_.threads; ++i) {
            workers_[i].link = this;
            workers_[i].socket.store(AGENT_INVALID_SOCKET);
            workers_[i].thread = nullptr;
            // Without it a streamed thread sends element by element.
            workers_[i].batch = settings_.mode == DELIVERY_STREAM
                                    ? static_cast<char*>(malloc(settings_.batchBytes))
                                    : nullptr;
        }
        if (lock_ != nullptr && socketsLock_ != nullptr && wake_ != nullptr && room_ != nullptr &&
            workers_ != nullptr)
            mode_.store(NOT_STARTED);
    }
}

AgentLink::~AgentLink() {
    // After flushAtExit the threads only live on outside a real process exit
    // (tests): they wait for the lock the flush kept, and find nothing to do.
    if (flushHoldsLock_) {
        flushHoldsLock_ = false;
        platformLockLeave(lock_);
    }
    if (threadCount_ > 0) stopWorkers();
    // A pending element never sent is discarded, never delivered.
    delete pending_.exchange(nullptr);
    free(address_);
    deliveryNodesFree(queue_.head);
    deliveryNodesFree(queue_.garbage);
    for (unsigned i = 0; workers_ != nullptr && i < settings_.threads; ++i) free(workers_[i].batch);
    delete[] workers_;
    platformSemaphoreDestroy(room_);
    platformSemaphoreDestroy(wake_);
    platformLockDestroy(lock_);
    platformLockDestroy(socketsLock_);
    if (startedWinsock_ && winsock_.fnWSACleanup != nullptr) winsock_.fnWSACleanup();
}

uint64_t AgentLink::droppedCount() { return dropped_.load(); }

bool AgentLink::ownsSocket(AgentSocket s) const {
    if (mode_.load() != RUNNING || s == AGENT_INVALID_SOCKET) return false;
    for (unsigned i = 0; i < threadCount_; ++i)
        if (workers_[i].socket.load() == s) return true;
    return false;
}

int AgentLink::closeUnlessOwned(AgentSocket s, int (REC_WSAAPI* close)(AgentSocket s)) {
    // Bounded: a delivery thread holds the lock for a socket call only, but
    // one killed at process exit may hold it for good. Before the exit the
    // bound is long, since a busy system may hold up a live thread's call.
    bool locked = false;
    if (mode_.load() == RUNNING && socketsLock_ != nullptr) {
        uint64_t deadline = platformMonotonicMillis() + (exiting_.load() ? 200 : 10000);
        while (!(locked = platformLockTryEnter(socketsLock_)) && platformMonotonicMillis() < deadline)
            platformSleepMillis(1);
    }
    int result;
    if (ownsSocket(s)) {
        winsock_.fnWSASetLastError(AGENT_WSAENOTSOCK);
        result = AGENT_SOCKET_ERROR;
    } else {
        result = close(s);
    }
    if (locked) platformLockLeave(socketsLock_);
    return result;
}

void AgentLink::sendElement(EventElement& element) {
    // Saved around everything, not just the socket calls: finishing an
    // element may allocate, a report writes, the queue may wait.
    uint32_t savedError = winsock_.fnGetLastError();
    int savedWsaError = winsock_.fnWSAGetLastError();

    element.finish();
    int mode = mode_.load();
    if (mode != SYNCHRONOUS && mode != RUNNING) mode = startBackground() ? RUNNING : SYNCHRONOUS;
    if (mode == RUNNING) {
        if (!element.failed()) enqueue(element.text(), element.length());
    } else {
        sendPendingNow();
        if (!element.failed()) deliverNow(element.text(), element.length());
    }

    winsock_.fnWSASetLastError(savedWsaError);
    winsock_.fnSetLastError(savedError);
}

// Whoever takes the pending element sends it, once, ahead of its own.
void AgentLink::sendPendingNow() {
    EventElement* pending = pending_.exchange(nullptr);
    if (pending == nullptr) return;
    pending->finish();
    if (!pending->failed()) deliverNow(pending->text(), pending->length());
    delete pending;
}

void AgentLink::deliverNow(const char* text, uint32_t length) {
    // Without a copy of the address (no memory at construction) nothing can
    // be delivered; there is nothing useful to say about it per element.
    if (address_ == nullptr) return;
    AgentConnection c;
    connectionInit(&c, &winsock_, nullptr, nullptr);
    AgentAttempt attempt = connectionOpen(&c, address_, port_, settings_.connectTimeout, false);
    uint32_t sent;
    if (attempt.ok) attempt = connectionSend(&c, text, length, settings_.sendTimeout, 0, &sent);
    connectionClose(&c);
    if (!attempt.ok) report(attempt, 0, 0);
}

// ---- the queue's side: recording threads ------------------------------------

bool AgentLink::startBackground() {
    int expected = NOT_STARTED;
    if (!mode_.compare_exchange_strong(expected, STARTING)) {
        // Another thread is starting the threads: it takes a moment.
        while ((expected = mode_.load()) == STARTING) platformSleepMillis(0);
        return expected == RUNNING;
    }
    // Our own Winsock reference: the program may clean up before its end,
    // and the queue is delivered after that.
    if (winsock_.fnWSAStartup != nullptr) {
        union {
            char bytes[1024];  // WSADATA of either width fits
            void* align;
        } data;
        startedWinsock_ = winsock_.fnWSAStartup(0x0202, &data) == 0;
    }
    for (unsigned i = 0; i < settings_.threads; ++i) {
        Worker* worker = &workers_[threadCount_];
        worker->thread = platformThreadStart(workerMain, worker);
        if (worker->thread == nullptr) break;
        ++threadCount_;
    }
    if (threadCount_ == 0) {
        mode_.store(SYNCHRONOUS);
        return false;
    }
    // The pending element heads the queue; nothing passes it until it is out.
    EventElement* pending = pending_.exchange(nullptr);
    if (pending != nullptr) {
        pending->finish();
        DeliveryNode* node =
            pending->failed() ? nullptr : deliveryNodeMake(pending->text(), pending->length());
        delete pending;
        if (node != nullptr) {
            platformLockEnter(lock_);
            gate_ = node;
            queueAppend(&queue_, node);
            unsigned wake = wakeable(idle_, wakesPosted_, 1);
            wakesPosted_ += wake;
            platformLockLeave(lock_);
            platformSemaphorePost(wake_, wake);
        }
    }
    mode_.store(RUNNING);
    return true;
}

void AgentLink::enqueue(const char* text, uint32_t length) {
    DeliveryNode* node = deliveryNodeMake(text, length);
    platformLockEnter(lock_);
    // Full: drop the newest, or wait for room when asked to (never once the
    // exit has begun: nothing would make room any more).
    while (node != nullptr && !queueFits(&queue_, length, settings_.queueLimit)) {
        if (!settings_.blockWhenFull || exiting_.load() || stopping_.load()) {
            free(node);
            node = nullptr;
            break;
        }
        ++roomWaiters_;
        platformLockLeave(lock_);
        platformSemaphoreWait(room_);
        platformLockEnter(lock_);
        --roomWaiters_;
        --roomPosted_;
    }
    if (node == nullptr) {  // no room, or no memory for the copy
        dropped_.fetch_add(1);
        if (outage_.down)
            outageDropped(&outage_);
        else
            ++overflow_;
        platformLockLeave(lock_);
        return;
    }
    // The memory of finished elements goes back from the thread that took it:
    // a free on another thread than the allocation's contends in the heap.
    DeliveryNode* garbage = queueTakeGarbage(&queue_);
    queueAppend(&queue_, node);
    unsigned wake = gate_ == nullptr && !outage_.down ? wakeable(idle_, wakesPosted_, 1) : 0;
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    deliveryNodesFree(garbage);
}

// ---- the delivery threads ---------------------------------------------------

// The next run for a delivery thread, or null when it is to end. Nothing is
// handed out during an outage (the threads holding failed runs try again),
// nor past the pending element, nor once the exit's wait is over.
DeliveryNode* AgentLink::take(unsigned* count) {
    platformLockEnter(lock_);
    for (;;) {
        if (flushed_.load()) break;
        DeliveryNode* node = queue_.cursor;
        bool stopping = stopping_.load();
        bool hold = !stopping && (parked_.load() || outage_.down);
        if (node != nullptr && !hold && (gate_ == nullptr || node == gate_)) {
            uint64_t most =
                gate_ != nullptr || settings_.mode != DELIVERY_STREAM ? 0 : settings_.batchBytes;
            DeliveryNode* first = queueTake(&queue_, most, count);
            platformLockLeave(lock_);
            return first;
        }
        if (node == nullptr && stopping) break;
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
bool AgentLink::waitForTry(Run* run, bool* probe) {
    AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
    for (;;) {
        if (parked_.load() && !stopping_.load()) {
            // Left to the flush at exit, which sends what is not taken.
            setStates(run->node, run->count, NODE_QUEUED);
            while (parked_.load() && !stopping_.load() && !flushed_.load()) platformSleepMillis(5);
            if (flushed_.load()) return false;
            setStates(run->node, run->count, NODE_TAKEN);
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
        const char* data = n->text + run->offset;
        uint32_t length = n->length - run->offset;
        if (worker->batch != nullptr && length < room) {
            uint32_t used = 0, offset = run->offset;
            for (unsigned k = run->count; k > 0 && used < room; --k) {
                uint32_t part = n->length - offset;
                if (part > room - used) part = room - used;
                memcpy(worker->batch + used, n->text + offset, part);
                used += part;
                if (offset + part < n->length || k == 1) break;
                n = n->next.load();
                offset = 0;
            }
            data = worker->batch;
            length = used;
        }
        // One send at a time, so that the nodes' states follow every byte
        // that went: a thread killed between two sends leaves the flush at
        // exit exactly the lines that did not go whole.
        uint32_t went;
        AgentAttempt attempt =
            connectionSend(c, data, length, settings_.sendTimeout, 0, &went, true);
        while (went > 0) {
            uint32_t rest = run->node->length - run->offset;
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
        if (!waitForTry(&run, &probe)) return;
        DeliveryNode* first = run.node;
        unsigned sent = 0;
        AgentAttempt attempt = {true, nullptr, 0};
        if (address_ == nullptr) {
            // No copy of the address: nothing can be delivered (see deliverNow).
            sent = run.count;
            run.count = 0;
        } else if (settings_.mode == DELIVERY_STREAM) {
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
        if (sent > 0) finish(first, sent, 0);
        if (address_ != nullptr) attempted(attempt, probe);
    }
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
        if (recovered) wake = wakeable(idle_, wakesPosted_, UINT_MAX);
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
    // Marked before the lock is taken: a flush at exit that holds the lock
    // must not send these again.
    setStates(first, count, NODE_FINISHED);
    unsigned wake = 0, room = 0;
    uint64_t overflow = 0;
    platformLockEnter(lock_);
    if (flushed_.load()) {
        platformLockLeave(lock_);
        return;
    }
    completed_ += count;
    if (lost > 0) {
        dropped_.fetch_add(lost);
        outage_.dropped += lost;
    }
    if (first == gate_) {
        gate_ = nullptr;
        wake = wakeable(idle_, wakesPosted_, UINT_MAX);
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
    unsigned count;
    while (DeliveryNode* first = link->take(&count)) link->deliverRun(worker, &c, {first, count, 0});
    connectionClose(&c);
}

void AgentLink::stopWorkers() {
    exitDeadline();  // what is not out by then is given up
    platformLockEnter(lock_);
    stopping_.store(true);
    unsigned wake = wakeable(idle_, wakesPosted_, UINT_MAX);
    wakesPosted_ += wake;
    unsigned room = roomWaiters_ > roomPosted_ ? roomWaiters_ - roomPosted_ : 0;
    roomPosted_ += room;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    platformSemaphorePost(room_, room);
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

// ---- the exit -----------------------------------------------------------------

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
    for (;;) {
        platformLockEnter(lock_);
        bool sent = queue_.retired >= target;
        platformLockLeave(lock_);
        if (sent || platformMonotonicMillis() >= deadline) break;
        platformSleepMillis(1);
    }
    parked_.store(true);
    // Recording threads waiting for room drop instead from now on.
    platformLockEnter(lock_);
    unsigned room = roomWaiters_ > roomPosted_ ? roomWaiters_ - roomPosted_ : 0;
    roomPosted_ += room;
    platformLockLeave(lock_);
    platformSemaphorePost(room_, room);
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
        uint32_t used = 0;
        const char* data = n->text;
        if (stream && n->length < sizeof flushBatch) {
            for (DeliveryNode* m = n; m != nullptr && used + m->length <= sizeof flushBatch;
                 m = m->next.load()) {
                int s = m->state.load();
                if (s == NODE_SENT || s == NODE_FINISHED) break;
                memcpy(flushBatch + used, m->text, m->length);
                used += m->length;
                ++count;
            }
            data = flushBatch;
        } else {
            used = n->length;
            count = 1;
        }
        uint32_t went = 0;
        if (attempt.ok) attempt = connectionSend(&c, data, used, settings_.sendTimeout, deadline, &went);
        for (unsigned k = 0; k < count; ++k, n = n->next.load()) {
            bool whole = went >= n->length;
            went = whole ? went - n->length : 0;
            if (!whole) ++lost;
            n->state.store(NODE_FINISHED);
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
