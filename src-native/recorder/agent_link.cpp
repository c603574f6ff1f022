#include "agent_link.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "delivery_platform.h"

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
    // Streamed runs end at a mark; a quarter of a batch apart keeps them full.
    queueInit(&queue_, settings_.mode == DELIVERY_STREAM ? settings_.batchBytes / 4 : 0);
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
            workers_[i].busy.store(false);
            // Without it a streamed thread sends element by element.
            workers_[i].batch = settings_.mode == DELIVERY_STREAM
                                    ? static_cast<char*>(malloc(settings_.batchBytes))
                                    : nullptr;
            workers_[i].lines = nullptr;
            workers_[i].linesCapacity = 0;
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
    for (unsigned i = 0; workers_ != nullptr && i < settings_.threads; ++i) {
        free(workers_[i].batch);
        free(workers_[i].lines);
    }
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

    int mode = mode_.load();
    if (mode != SYNCHRONOUS && mode != RUNNING) mode = startBackground() ? RUNNING : SYNCHRONOUS;
    if (mode == RUNNING) {
        enqueue(element);
    } else {
        element.finish();
        sendPendingNow();
        if (!element.failed())
            deliverNow(element.text(), element.length());
        else
            dropped_.fetch_add(1);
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
        uint32_t length = pending->length(), capacity;
        void* block = pending->release(&capacity);
        DeliveryNode* node = deliveryNodeAdopt(block, capacity, length);
        delete pending;
        if (node != nullptr) {
            platformLockEnter(lock_);
            gate_ = node;
            queueAppend(&queue_, node);
            unsigned wake = queueWakeable(idle_, wakesPosted_, 1);
            wakesPosted_ += wake;
            platformLockLeave(lock_);
            platformSemaphorePost(wake_, wake);
        }
    }
    mode_.store(RUNNING);
    return true;
}

void AgentLink::enqueue(EventElement& element) {
    // Streamed, a long value stays raw for the delivery thread to escape.
    uint32_t rawAt = 0, rawCount = 0;
    if (settings_.mode == DELIVERY_STREAM)
        element.finishRaw(&rawAt, &rawCount);
    else
        element.finish();
    // The text becomes the node where it lies; a failed element gives none.
    uint32_t length = element.length(), capacity;
    void* block = element.release(&capacity);
    DeliveryNode* node = deliveryNodeAdopt(block, capacity, length);
    if (node != nullptr) {
        node->rawAt = rawAt;
        node->rawCount = rawCount;
    }
    platformLockEnter(lock_);
    // Full: drop the newest, or wait for room when asked to (never once the
    // exit has begun: nothing would make room any more).
    while (node != nullptr && !queueFits(&queue_, length, settings_.queueLimit)) {
        if (!settings_.blockWhenFull || exiting_.load() || stopping_.load()) {
            deliveryNodesFree(node);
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
    if (node == nullptr) {  // no room, or the element lost its memory
        countDropped(1);
        platformLockLeave(lock_);
        return;
    }
    // The memory of finished elements goes back from the thread that took it:
    // a free on another thread than the allocation's contends in the heap.
    // One per element while the list is short: runs retire in bursts, and a
    // list drained between them would send blocks back to the heap and the
    // next elements to take new ones, cold; one at a time, each element's block
    // is the one just given back. A long list (after an outage, say) shrinks
    // by one more each time.
    DeliveryNode* garbage =
        queueTakeGarbage(&queue_, queue_.garbageBytes > kGarbageKeptBytes ? 2 : 1);
    queueAppend(&queue_, node);
    unsigned wake = gate_ == nullptr && !outage_.down ? queueWakeable(idle_, wakesPosted_, 1) : 0;
    wakesPosted_ += wake;
    platformLockLeave(lock_);
    platformSemaphorePost(wake_, wake);
    deliveryNodesFree(garbage);
}

