// AgentLink: delivers finished event elements to the recording agent through
// a table of the real socket functions (agent_winsock.h). The caller's two
// last-error values are saved before and restored after every hand-over or
// delivery, whatever fails in between.
//
// Three ways of delivering (agent_settings.h):
//  - on the calling thread (the launcher, and the proxy when asked for it):
//    one connection per element, every element tried, every failure reported;
//  - in the background, one connection per element (the proxy's default, the
//    form agents outside this project expect);
//  - in the background, streamed: each delivery thread keeps one connection
//    and writes whatever is queued, whole lines, in queue order, in one send.
// In the background sendElement queues the finished text and returns;
// delivery threads, started with the first element, send the queue in order,
// the pending (process) element before any other. The recording thread never
// waits on the agent: an element that does not fit the queue's bound is
// dropped (the newest goes, what is queued keeps its order) and counted,
// unless blocking was asked for.
//
// An agent that cannot be reached begins an outage (agent_outage.h): the
// threads keep what they hold and try again after a back-off, the queue fills
// up to its bound, and everything goes out in order once the agent answers.
// A streamed connection cut mid-way is opened again and the element whose
// line was cut is sent again from its start (the agent drops a partial line).
//
// The exit waits for delivery at most the exit wait in all (drainBeforeExit
// and flushAtExit together), whatever the agent's pace; then one message
// says how many elements were not delivered.
//
// At process exit the loader has already killed the delivery threads,
// possibly inside the link's lock or half-way through an element. flushAtExit
// therefore takes the lock only if it can within a bounded time, never frees
// memory (the heap's lock may be held by a dead thread), never touches the
// C runtime's streams, and delivers every element not known to be sent: the
// queued ones and those that dead threads had in hand.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <atomic>
#include "agent_outage.h"
#include "agent_settings.h"
#include "agent_transport.h"
#include "agent_winsock.h"
#include "delivery_queue.h"
#include "event_element.h"

struct PlatformLock;
struct PlatformSemaphore;
struct PlatformThread;

class AgentLink {
public:
    // address/portText: the variables' texts, or null when absent (then the
    // defaults; a refused port text is reported and gives the default too).
    // pending: an unfinished element sent ahead of the first delivery (the
    // process element), owned by the link from now on; may be null.
    // Synchronous delivery.
    AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
              EventElement* pending, const char* messagePrefix);
    AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
              EventElement* pending, const char* messagePrefix,
              const AgentDeliverySettings& settings);
    // Delivers what is queued (without waiting out back-offs), stops the
    // delivery threads and waits for them, reports what was lost. Not under
    // the loader lock: at process exit call flushAtExit and let the link be.
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Finishes element and delivers it, or queues its text. The pending
    // element goes first, once. The caller keeps ownership of element, which
    // is spent once queued (its text now the queue's). A failed (out of
    // memory) element is dropped and counted, never half-sent.
    void sendElement(EventElement& element);

    // Before the program ends (its ExitProcess), on the exiting thread with
    // the other threads still running: waits until the delivery threads have
    // sent everything queued so far, or the exit wait has run out, and then
    // has them make no new socket calls, so that the end of the process finds
    // them outside any (Wine, for one, does not survive a thread killed while
    // the system hands it a socket's descriptor). The detach sends the rest.
    void drainBeforeExit();

    // For the detach at process exit, on the exiting thread, with the other
    // threads gone: delivers what is queued or in the hands of a dead
    // delivery thread, until the exit wait runs out; reports what was lost,
    // and turns the link synchronous. Nothing is freed.
    void flushAtExit();

    const char* address() const { return address_; }
    int32_t port() const { return port_; }

    // Elements dropped so far (tests, benchmarks).
    uint64_t droppedCount();

    // Whether s is a socket a delivery thread has open right now. A program
    // that uses a handle after closing it may reach one of them (handle
    // values are reused); the proxy fails such a call as the system would
    // have failed it without the recorder, rather than let it close or write
    // into an element's connection.
    bool ownsSocket(AgentSocket s) const;
    // close(s) unless a delivery thread has s open (then WSAENOTSOCK and
    // SOCKET_ERROR). Under the lock the threads take to open and to close
    // theirs, so a handle value cannot pass from one owner to the other
    // between the check and the close.
    int closeUnlessOwned(AgentSocket s, int (REC_WSAAPI* close)(AgentSocket s));

private:
    struct Worker {
        AgentLink* link;
        std::atomic<AgentSocket> socket;  // open now, or AGENT_INVALID_SOCKET
        PlatformThread* thread;
        char* batch;  // streamed: where queued lines are gathered for one send
        // Streamed: the rendered lines of the run in hand, one after another;
        // kept from run to run, so that rendering takes no memory per element.
        char* lines;
        size_t linesCapacity;
        std::atomic<bool> busy;  // inside a delivery attempt
    };
    // A run of consecutive nodes in a delivery thread's hands.
    struct Run {
        DeliveryNode* node;  // the first not yet sent
        unsigned count;
        uint32_t offset;     // bytes of node already on the current connection
    };
    void deliverNow(const char* text, uint32_t length);
    void report(const AgentAttempt& failed, uint64_t dropped, uint64_t since);
    void reportLost(uint64_t overflow, uint64_t atExit);
    void sendPendingNow();
    bool startBackground();
    void enqueue(EventElement& element);
    void countDropped(unsigned count);
    void dropNewest();
    DeliveryNode* take(unsigned* count, bool linger);
    void raiseAndWakeAll(std::atomic<bool>& flag);
    // Bytes of finished elements' text the recording threads keep to build
    // new ones in, one per element, before they free more (enqueue).
    static const uint64_t kGarbageKeptBytes = 4 << 20;
    // How long a thread back from a run waits for more before it sleeps.
    static const uint32_t kLingerMillis = 1;
    bool waitForTry(AgentConnection* c, Run* run, bool* probe);
    void render(Worker* worker, const Run& run);
    AgentAttempt sendRun(Worker* worker, AgentConnection* connection, Run* run, unsigned* sent);
    void deliverRun(Worker* worker, AgentConnection* connection, Run run);
    void finish(DeliveryNode* first, unsigned count, unsigned lost);
    void attempted(const AgentAttempt& attempt, bool probe);
    static void workerMain(void* worker);
    void stopWorkers();
    uint64_t exitDeadline();
    uint64_t flushRemaining(uint64_t deadline);
    AgentAttempt flushUnrendered(AgentConnection* c, const DeliveryNode* n, uint64_t deadline,
                                 bool* whole);

    AgentWinsock winsock_;
    char* address_;
    int32_t port_;
    std::atomic<EventElement*> pending_;
    const char* prefix_;
    AgentDeliverySettings settings_;

    // Background delivery; all guarded by lock_ but the atomics.
    enum { NOT_STARTED, STARTING, RUNNING, SYNCHRONOUS };
    std::atomic<int> mode_;
    PlatformLock* lock_;
    PlatformLock* socketsLock_;  // delivery sockets' opening and closing
    PlatformSemaphore* wake_;  // delivery threads waiting for elements
    PlatformSemaphore* room_;  // recording threads waiting for room
    Worker* workers_;
    unsigned threadCount_;
    bool startedWinsock_;
    DeliveryQueue queue_;
    DeliveryNode* gate_;    // the pending element while it is on its way
    uint64_t completed_;    // elements the delivery threads are done with
    uint64_t overflow_;     // dropped for want of room while the agent was up, unreported
    unsigned idle_, wakesPosted_, roomWaiters_, roomPosted_;
    std::atomic<bool> stopping_;  // the destructor: no more waiting out back-offs
    std::atomic<bool> parked_;    // drainBeforeExit is over: no new socket calls
    std::atomic<bool> flushed_;   // flushAtExit has taken the queue over
    bool flushHoldsLock_;  // flushAtExit kept the lock
    AgentOutage outage_;
    std::atomic<uint64_t> dropped_;
    std::atomic<bool> exiting_;        // drainBeforeExit or flushAtExit has begun
    std::atomic<uint64_t> deadline_;   // when the exit stops waiting; 0 before it
};
