#include "agent_link.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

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

static const int AGENT_AF_INET = 2;
static const int AGENT_SOCK_STREAM = 1;
static const int AGENT_IPPROTO_TCP = 6;

static const char STEP_SOCKET[] = "socket() returned INVALID_SOCKET";
static const char STEP_CONNECT[] = "connect() returned SOCKET_ERROR";
static const char STEP_SEND[] = "send() returned SOCKET_ERROR";

// One element's text in the queue. The list runs from the oldest element not
// yet known to be finished; the state tells a flush at exit which ones still
// need sending, whatever the threads that held them were doing when killed.
// SENT: the whole text went, the connection is not closed yet; not to be sent
// again, but still its delivery thread's. FINISHED: the thread is done with it.
enum { NODE_QUEUED, NODE_TAKEN, NODE_SENT, NODE_FINISHED };
struct DeliveryNode {
    std::atomic<DeliveryNode*> next;
    std::atomic<int> state;
    uint32_t length;
    char text[1];
};

static void freeNodes(DeliveryNode* node) {
    while (node != nullptr) {
        DeliveryNode* next = node->next.load();
        free(node);
        node = next;
    }
}

// atoi's reading of the port text, but without its undefined behaviour on
// overflow: out-of-range values saturate to the 32-bit limits.
static int32_t portFromText(const char* text) {
    int savedErrno = errno;
    long value = strtol(text, nullptr, 10);
    errno = savedErrno;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

AgentDeliverySettings agentSynchronousSettings() {
    AgentDeliverySettings s;
    s.background = false;
    s.threads = 0;
    s.queueLimit = 0;
    s.connectTimeout = 5000;
    s.sendTimeout = 5000;
    s.firstBackoff = 100;
    s.backoffLimit = 5000;
    s.exitLockWait = 200;
    s.exitInFlightWait = 100;
    return s;
}

// Digits, then nothing or one of K, M, G. Anything else: not a size.
static bool parseSize(const char* text, uint64_t* size) {
    uint64_t value = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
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
    if (*p != '\0' || value > (UINT64_MAX >> shift)) return false;
    *size = value << shift;
    return true;
}

AgentDeliverySettings agentDeliverySettings(const char* delivery, const char* queueBytes) {
    AgentDeliverySettings s = agentSynchronousSettings();
    s.background = delivery == nullptr || strcmp(delivery, "synchronous") != 0;
    s.threads = s.background ? 2 : 0;
    s.queueLimit = (uint64_t)64 << 20;
    uint64_t size;
    if (queueBytes != nullptr && parseSize(queueBytes, &size)) s.queueLimit = size;
    return s;
}

AgentLink::AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
                     EventElement* pending, const char* messagePrefix)
    : AgentLink(winsock, address, portText, pending, messagePrefix, agentSynchronousSettings()) {}

AgentLink::AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
                     EventElement* pending, const char* messagePrefix,
                     const AgentDeliverySettings& settings)
    : winsock_(winsock),
      address_(nullptr),
      port_(portText != nullptr ? portFromText(portText) : AGENT_DEFAULT_PORT),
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
      head_(nullptr),
      tail_(nullptr),
      cursor_(nullptr),
      gate_(nullptr),
      queued_(0),
      completed_(0),
      enqueued_(0),
      retired_(0),
      garbage_(nullptr),
      idle_(0),
      wakesPosted_(0),
      roomWaiters_(0),
      roomPosted_(0),
      stopping_(false),
      flushHoldsLock_(false),
      flushed_(false),
      dropped_(0),
      exiting_(false) {
    outageReset(&outage_);
    // Our own copy: the C runtime's environment may change after attach.
    const char* source = address != nullptr ? address : AGENT_DEFAULT_ADDRESS;
    size_t size = strlen(source) + 1;
    address_ = static_cast<char*>(malloc(size));
    if (address_ != nullptr) memcpy(address_, source, size);
    // The threads start with the first element (a process that records
    // nothing starts none); what they need that can fail is made now.
    if (settings_.background && settings_.threads > 0) {
        lock_ = platformLockCreate();
        socketsLock_ = platformLockCreate();
        wake_ = platformSemaphoreCreate();
        room_ = platformSemaphoreCreate();
        workers_ = new (std::nothrow) Worker[settings_.threads];
        for (unsigned i = 0; workers_ != nullptr && i < settings_.threads; ++i) {
            workers_[i].link = this;
            workers_[i].socket.store(AGENT_INVALID_SOCKET);
            workers_[i].thread = nullptr;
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
    freeNodes(head_);
    freeNodes(garbage_);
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
    Attempt attempt = deliver(text, length);
    if (!attempt.ok) report(attempt, 0);
}

// ---- background delivery ---------------------------------------------------

static DeliveryNode* makeNode(const char* text, uint32_t length) {
    DeliveryNode* node =
        static_cast<DeliveryNode*>(malloc(offsetof(DeliveryNode, text) + (size_t)length));
    if (node == nullptr) return nullptr;
    new (&node->next) std::atomic<DeliveryNode*>(nullptr);
    new (&node->state) std::atomic<int>(NODE_QUEUED);
    node->length = length;
    memcpy(node->text, text, length);
    return node;
}

// Under lock_: lets up to count waiting delivery threads go.
static unsigned wakeable(unsigned idle, unsigned posted, unsigned count) {
    unsigned sleeping = idle > posted ? idle - posted : 0;
    return count < sleeping ? count : sleeping;
}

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
        DeliveryNode* node = pending->failed() ? nullptr : makeNode(pending->text(), pending->length());
        delete pending;
        if (node != nullptr) {
            platformLockEnter(lock_);
            gate_ = node;
            head_ = tail_ = cursor_ = node;
            queued_ = node->length;
            ++enqueued_;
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
    DeliveryNode* node = makeNode(text, length);
    if (node == nullptr) {  // no memory for the copy: dropped, like a failed element
        dropped_.fetch_add(1);
        return;
    }
    platformLockEnter(lock_);
    // Full: wait for room. An element larger than the whole bound goes alone.
    while (queued_ > 0 && queued_ + length > settings_.queueLimit && !stopping_) {
        ++roomWaiters_;
        platformLockLeave(lock_);
        platformSemaphoreWait(room_);
        platformLockEnter(lock_);
        --roomWaiters_;
        --roomPosted_;
    }
    // The memory of finished elements goes back from the thread that took it:
    // a free on another thread than the allocation's contends in the heap.
    DeliveryNode* garbage = garbage_;
    garbage_ = nullptr;
    if (tail_ != nullptr)
        tail_->next.store(node);
    else
        head_ = node;
    tail_ = node;
    if (cursor_ == nullptr) cursor_ = node;
    queued_ += length;
    ++enqueued_;
    unsigned wake = gate_ == nullptr ? wakeable(idle_, wakesPosted_, 1) : 0;
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    freeNodes(garbage);
}

// The next element for a delivery thread, or null when the link stops.
DeliveryNode* AgentLink::take(Decision* decision) {
    platformLockEnter(lock_);
    for (;;) {
        DeliveryNode* node = cursor_;
        if (node != nullptr && (gate_ == nullptr || node == gate_)) {
            cursor_ = node->next.load();
            node->state.store(NODE_TAKEN);
            AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
            bool down = outage_.down;
            *decision = !outageMayTry(&outage_, platformMonotonicMillis(), backoff) ? DELIVERY_DROP
                        : down                                                     ? DELIVERY_PROBE
                                                                                   : DELIVERY_TRY;
            platformLockLeave(lock_);
            return node;
        }
        if (node == nullptr && stopping_) {
            platformLockLeave(lock_);
            return nullptr;
        }
        ++idle_;
        platformLockLeave(lock_);
        platformSemaphoreWait(wake_);
        platformLockEnter(lock_);
        --idle_;
        --wakesPosted_;
    }
}

// node has been sent or dropped (attempt null): account for it and free what
// is finished at the head of the queue.
void AgentLink::complete(DeliveryNode* node, const Attempt* attempt, Decision decision) {
    AgentOutage ended;
    bool recovered = false;
    unsigned wake = 0, room = 0;
    platformLockEnter(lock_);
    if (attempt == nullptr || !attempt->ok) dropped_.fetch_add(1);
    ++completed_;
    if (node == gate_) {
        gate_ = nullptr;
        wake = wakeable(idle_, wakesPosted_, UINT_MAX);
    }
    if (flushed_) {
        // A thread outliving the flush (tests only) adds nothing to its report.
    } else if (attempt == nullptr) {
        outageDropped(&outage_);
    } else if (attempt->ok) {
        // Only a try made during the outage ends it: one begun before it may
        // have slipped through while the agent was going away.
        if (decision == DELIVERY_PROBE) recovered = outageRecovered(&outage_, &ended);
    } else {
        AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
        outageFailed(&outage_, platformMonotonicMillis(), backoff, attempt->step, attempt->error);
    }
    uint64_t before = queued_;
    DeliveryNode* last = nullptr;
    DeliveryNode* first = head_;
    while (head_ != nullptr && head_->state.load() == NODE_FINISHED) {
        ++retired_;
        queued_ -= head_->length;
        last = head_;
        head_ = head_->next.load();
    }
    if (head_ == nullptr) tail_ = nullptr;
    if (last != nullptr) {
        // The finished run leaves the queue for the garbage list; nothing else
        // holds it (its last node, if it was the tail, is no longer appended to).
        last->next.store(garbage_);
        garbage_ = first;
    }
    if (queued_ < before) room = roomWaiters_ > roomPosted_ ? roomWaiters_ - roomPosted_ : 0;
    roomPosted_ += room;
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    platformSemaphorePost(room_, room);
    if (recovered) report({false, ended.step, ended.error}, ended.dropped);
}

void AgentLink::deliverInBackground(Worker* worker, DeliveryNode* node, Decision decision) {
    bool mayTry = decision != DELIVERY_DROP;
    Attempt attempt = {true, nullptr, 0};
    if (mayTry) attempt = deliver(node->text, node->length, &worker->socket, &node->state);
    // Marked before the lock is taken: a flush at exit that holds the lock
    // must not send this element again.
    node->state.store(NODE_FINISHED);
    complete(node, mayTry ? &attempt : nullptr, decision);
}

void AgentLink::workerMain(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    Decision decision;
    while (DeliveryNode* node = worker->link->take(&decision))
        worker->link->deliverInBackground(worker, node, decision);
}

void AgentLink::stopWorkers() {
    platformLockEnter(lock_);
    stopping_ = true;
    unsigned wake = wakeable(idle_, wakesPosted_, UINT_MAX);
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    // They finish the queue first.
    for (unsigned i = 0; i < threadCount_; ++i) platformThreadJoin(workers_[i].thread);
    threadCount_ = 0;
    if (outage_.down) report({false, outage_.step, outage_.error}, outage_.dropped);
    outageReset(&outage_);
    mode_.store(SYNCHRONOUS);
}

void AgentLink::drainBeforeExit() {
    exiting_.store(true);
    if (mode_.load() != RUNNING) return;
    uint32_t savedError = winsock_.fnGetLastError();
    int savedWsaError = winsock_.fnWSAGetLastError();
    uint64_t patience = (uint64_t)settings_.connectTimeout + settings_.sendTimeout;
    platformLockEnter(lock_);
    uint64_t target = enqueued_;
    uint64_t seen = completed_;
    platformLockLeave(lock_);
    uint64_t progressAt = platformMonotonicMillis();
    for (;;) {
        platformLockEnter(lock_);
        bool sent = retired_ >= target;
        uint64_t completed = completed_;
        platformLockLeave(lock_);
        if (sent) break;
        uint64_t now = platformMonotonicMillis();
        if (completed != seen) {
            seen = completed;
            progressAt = now;
        } else if (now - progressAt > patience) {
            break;  // the detach delivers what is left
        }
        platformSleepMillis(1);
    }
    winsock_.fnWSASetLastError(savedWsaError);
    winsock_.fnSetLastError(savedError);
}

void AgentLink::flushAtExit() {
    exiting_.store(true);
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
    uint64_t deadline = platformMonotonicMillis() + settings_.exitLockWait;
    bool locked;
    while (!(locked = platformLockTryEnter(lock_)) && platformMonotonicMillis() < deadline)
        platformSleepMillis(1);
    flushHoldsLock_ = locked;
    flushed_ = true;
    mode_.store(SYNCHRONOUS);
    cursor_ = nullptr;  // everything is this thread's to send now
    // Elements in another thread's hands: a live one finishes them soon, a
    // dead one never does, and they are sent again here.
    deadline = platformMonotonicMillis() + settings_.exitInFlightWait;
    for (;;) {
        bool inHand = false;
        for (DeliveryNode* n = head_; n != nullptr && !inHand; n = n->next.load())
            inHand = n->state.load() == NODE_TAKEN;
        if (!inHand || platformMonotonicMillis() >= deadline) break;
        platformSleepMillis(1);
    }
    // One more try at the end, whatever the back-off says.
    if (outage_.down) outage_.retryAt = 0;
    AgentBackoff backoff = {settings_.firstBackoff, settings_.backoffLimit};
    for (DeliveryNode* n = head_; n != nullptr; n = n->next.load()) {
        int state = n->state.load();
        if (state == NODE_SENT || state == NODE_FINISHED) continue;
        if (!outageMayTry(&outage_, platformMonotonicMillis(), backoff)) {
            outageDropped(&outage_);
            dropped_.fetch_add(1);
        } else {
            Attempt attempt = deliver(n->text, n->length);
            AgentOutage ended;
            if (!attempt.ok) {
                dropped_.fetch_add(1);
                outageFailed(&outage_, platformMonotonicMillis(), backoff, attempt.step, attempt.error);
            } else if (outageRecovered(&outage_, &ended)) {
                report({false, ended.step, ended.error}, ended.dropped);
            }
        }
        n->state.store(NODE_FINISHED);
    }
    if (outage_.down) report({false, outage_.step, outage_.error}, outage_.dropped);
    outageReset(&outage_);
    // The lock, if we have it, stays taken: no thread may touch the queue again.
    winsock_.fnWSASetLastError(savedWsaError);
    winsock_.fnSetLastError(savedError);
}

// ---- one delivery ------------------------------------------------------------

AgentLink::Attempt AgentLink::deliver(const char* text, uint32_t length,
                                      std::atomic<AgentSocket>* open, std::atomic<int>* done) {
    // Without a copy of the address (no memory at construction) nothing can
    // be delivered; there is nothing useful to say about it per element.
    if (address_ == nullptr) return {true, nullptr, 0};
    // A delivery thread's socket is shown in open under socketsLock_, so that
    // a program's stale closesocket sees it (closeUnlessOwned).
    PlatformLock* sockets = open != nullptr ? socketsLock_ : nullptr;
    if (sockets != nullptr) platformLockEnter(sockets);
    AgentSocket s = winsock_.fnSocket(AGENT_AF_INET, AGENT_SOCK_STREAM, AGENT_IPPROTO_TCP);
    if (s != AGENT_INVALID_SOCKET && open != nullptr) open->store(s);
    if (sockets != nullptr) platformLockLeave(sockets);
    if (s == AGENT_INVALID_SOCKET) return {false, STEP_SOCKET, winsock_.fnWSAGetLastError()};
    // A delivery thread killed at process exit before its element is out
    // must leave a reset connection, which the agent discards, not a clean
    // end after part of a line; the flush at exit sends that element again.
    bool resetUnlessDone = open != nullptr && winsock_.fnSetLinger != nullptr &&
                           winsock_.fnSetLinger(s, 1) == 0;
    bool bounded = winsock_.fnSetNonBlocking != nullptr && winsock_.fnWaitWritable != nullptr &&
                   winsock_.fnConnectError != nullptr && winsock_.fnSetNonBlocking(s) == 0;
    AgentSockaddrIn target;
    memset(&target, 0, sizeof target);
    target.sin_family = (uint16_t)AGENT_AF_INET;
    target.sin_port = winsock_.fnHtons((uint16_t)(port_ & 0xFFFF));
    target.sin_addr = winsock_.fnInetAddr(address_);
    Attempt result = {true, nullptr, 0};
    if (winsock_.fnConnect(s, &target, (int)sizeof target) == AGENT_SOCKET_ERROR) {
        int error = winsock_.fnWSAGetLastError();
        if (bounded && (error == winsock_.errorInProgress || error == winsock_.errorWouldBlock)) {
            int ready = winsock_.fnWaitWritable(s, settings_.connectTimeout);
            if (ready == 0)
                error = winsock_.errorTimedOut;
            else if (ready < 0)
                error = winsock_.fnWSAGetLastError();
            else
                error = winsock_.fnConnectError(s);
        }
        if (error != 0) result = {false, STEP_CONNECT, error};
    }
    // The whole text: a non-blocking send may take it in parts.
    uint32_t sent = 0;
    while (result.ok && sent < length) {
        int n = winsock_.fnSend(s, text + sent, (int)(length - sent), 0);
        if (n > 0) {
            sent += (uint32_t)n;
            continue;
        }
        int error = n == 0 ? winsock_.errorTimedOut : winsock_.fnWSAGetLastError();
        if (n != 0 && bounded && error == winsock_.errorWouldBlock) {
            int ready = winsock_.fnWaitWritable(s, settings_.sendTimeout);
            if (ready == 1) continue;
            error = ready == 0 ? winsock_.errorTimedOut : winsock_.fnWSAGetLastError();
        }
        result = {false, STEP_SEND, error};
    }
    // The end is a FIN of its own before anything else: a reset that the end
    // of the process may still send after it leaves the element whole, while
    // a reset before it makes the agent discard the element. So the element
    // counts as sent once the FIN is out, and a thread killed before that
    // leaves it to the flush at exit.
    if (result.ok && resetUnlessDone && winsock_.fnShutdownSend != nullptr)
        winsock_.fnShutdownSend(s);
    if (result.ok && done != nullptr) done->store(NODE_SENT);
    if (result.ok && resetUnlessDone) winsock_.fnSetLinger(s, 0);
    // Forgotten and closed under the lock: after the close the value may at
    // once be a new socket of the program's, which must never be refused, and
    // a stale close of the program's must not fall in between.
    if (sockets != nullptr) platformLockEnter(sockets);
    if (open != nullptr) open->store(AGENT_INVALID_SOCKET);
    winsock_.fnCloseSocket(s);
    if (sockets != nullptr) platformLockLeave(sockets);
    return result;
}

// perror style, but with the Winsock error's name where the C runtime's text
// for errno would be (errno says nothing about a socket call): the message,
// ": ", the name, a line feed; and, for an outage, the elements it cost.
// One write, so that the lines of concurrent threads do not interleave.
void AgentLink::report(const Attempt& failed, uint64_t dropped) {
    const char* name = winsock_.fnErrorName != nullptr ? winsock_.fnErrorName(failed.error) : nullptr;
    char line[1024 + 256];
    int n = snprintf(line, sizeof line, "%s%s, WSAGetLastError=%d: %s", prefix_,
                     failed.step != nullptr ? failed.step : STEP_CONNECT, failed.error,
                     name != nullptr ? name : "unknown error");
    if (n < 0) return;
    size_t size = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    if (dropped > 0) {
        int m = snprintf(line + size, sizeof line - size, "; %llu element%s not delivered",
                         (unsigned long long)dropped, dropped == 1 ? "" : "s");
        if (m > 0) size += (size_t)m < sizeof line - size ? (size_t)m : sizeof line - size - 1;
    }
    if (size < sizeof line - 1) line[size++] = '\n';
    platformWriteError(line, size);
}
