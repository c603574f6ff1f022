// AgentLink: delivers finished event elements to the recording agent, one new
// TCP connection per element, through a table of the real socket functions
// (never through the proxy's own exports, so its traffic is never recorded).
// The caller's two last-error values are saved before and restored after every
// hand-over or delivery, whatever fails in between.
//
// Two ways of delivering:
//  - on the calling thread (the launcher, and the proxy when the delivery
//    variable asks for it): every element is tried, every failure reported;
//  - in the background (the proxy's default): sendElement copies the finished
//    text into a queue and returns; delivery threads, started with the first
//    element, send the queue in order, the pending (process) element first.
//    The queue holds at most a set number of bytes; a recording thread waits
//    for room only when it is full. An agent that cannot be reached begins an
//    outage (agent_outage.h): elements are dropped and counted, tries are
//    spaced out, and one message reports the outage when it ends.
//
// Connects and sends are bounded in time (non-blocking socket and a wait for
// writability), so a missing or hung agent stalls a delivery only briefly.
//
// At process exit the loader has already killed the delivery threads,
// possibly inside the link's lock or half-way through an element. flushAtExit
// therefore takes the lock only if it can within a bounded time, never frees
// memory (the heap's lock may be held by a dead thread), never touches the
// C runtime's streams, and delivers every element not known to be sent: the
// queued ones and those that dead threads had in hand.
//
// The table is the only platform dependency: on Windows it is looked up in the
// real ws2_32.dll (agent_winsock_win.cpp), natively it wraps the BSD socket
// calls (agent_winsock_posix.cpp), and tests can script it. Threads and locks
// come from delivery_platform.h.
#pragma once
#include <stdint.h>
#include <atomic>
#include "agent_outage.h"
#include "event_element.h"
#include "ipv4_sockaddr.h"
#include "winsock_abi.h"

// SOCKET on Windows (UINT_PTR); a file descriptor natively.
typedef uintptr_t AgentSocket;
static const AgentSocket AGENT_INVALID_SOCKET = ~(AgentSocket)0;
static const int AGENT_SOCKET_ERROR = -1;
static const int AGENT_WSAENOTSOCK = 10038;

// The 16-byte IPv4 socket address the link connects to.
using AgentSockaddrIn = Ipv4Sockaddr;

// Member names carry a prefix: htons and friends are macros on some platforms.
struct AgentWinsock {
    AgentSocket (REC_WSAAPI* fnSocket)(int af, int type, int protocol);
    int (REC_WSAAPI* fnConnect)(AgentSocket s, const AgentSockaddrIn* name, int namelen);
    int (REC_WSAAPI* fnSend)(AgentSocket s, const char* buf, int len, int flags);
    int (REC_WSAAPI* fnCloseSocket)(AgentSocket s);
    uint32_t (REC_WSAAPI* fnInetAddr)(const char* cp);
    uint16_t (REC_WSAAPI* fnHtons)(uint16_t hostshort);
    int (REC_WSAAPI* fnWSAGetLastError)(void);
    void (REC_WSAAPI* fnWSASetLastError)(int error);
    // The thread's last error (kernel32 GetLastError/SetLastError on Windows).
    uint32_t (REC_WINAPI* fnGetLastError)(void);
    void (REC_WINAPI* fnSetLastError)(uint32_t error);

    // Optional (a scripted table may leave them null): Winsock start-up and
    // clean-up, so that the link's deliveries outlive the program's last
    // WSACleanup; and what bounds a connect or a send in time. Without
    // fnSetNonBlocking, sockets stay blocking and nothing is bounded.
    int (REC_WSAAPI* fnWSAStartup)(uint16_t version, void* data);
    int (REC_WSAAPI* fnWSACleanup)(void);
    int (*fnSetNonBlocking)(AgentSocket s);
    // 1 when s can be written (or a connect ended, well or not), 0 when the
    // time ran out, AGENT_SOCKET_ERROR on failure.
    int (*fnWaitWritable)(AgentSocket s, uint32_t milliseconds);
    // The outcome of a non-blocking connect: 0 or its error (SO_ERROR).
    int (*fnConnectError)(AgentSocket s);
    // Optional: SO_LINGER with a zero time (abortive 1: a close or the end
    // of the process resets the connection) or off (0: a graceful close).
    int (*fnSetLinger)(AgentSocket s, int abortive);
    // Optional: ends the sending direction (a FIN after the text).
    int (*fnShutdownSend)(AgentSocket s);
    int errorWouldBlock;  // WSAEWOULDBLOCK
    int errorInProgress;  // what a non-blocking connect fails with at first
    int errorTimedOut;    // WSAETIMEDOUT, for a connect or send out of time
    // Name of an error value for messages ("WSAECONNREFUSED"); null: none.
    const char* (*fnErrorName)(int error);
};

// Fills the table from the already loaded real library (a module handle on
// Windows). Returns false and leaves the table unusable when a name is missing.
bool agentWinsockFromLibrary(AgentWinsock* table, void* library);
// Natively: the BSD socket functions; errno stands for both last-error values.
bool agentWinsockNative(AgentWinsock* table);

// Message prefixes; the deliverable names itself.
extern const char RECORDER_PREFIX_WRAPPER[];   // "...Recorder (Wrapper):\n\t"
extern const char RECORDER_PREFIX_LAUNCHER[];  // "...Recorder (Launcher):\n\t"

// Defaults when the environment variables are absent.
extern const char AGENT_ADDRESS_VARIABLE[];  // ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS
extern const char AGENT_PORT_VARIABLE[];     // ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER
extern const char AGENT_DEFAULT_ADDRESS[];   // "127.0.0.1"
static const int32_t AGENT_DEFAULT_PORT = 1092;

// "synchronous" selects delivery on the calling thread; any other value, or
// none, the background. The queue bound is a count of bytes, with an optional
// K, M or G suffix (binary multiples).
extern const char AGENT_DELIVERY_VARIABLE[];  // ORVANE_QUILLON_LMK_SOCKET_AGENT_DELIVERY
extern const char AGENT_QUEUE_VARIABLE[];     // ORVANE_QUILLON_LMK_SOCKET_AGENT_QUEUE_BYTES

struct AgentDeliverySettings {
    bool background;
    unsigned threads;           // delivery threads
    uint64_t queueLimit;        // bytes of element text queued at most
    uint32_t connectTimeout;    // milliseconds
    uint32_t sendTimeout;       // milliseconds without progress
    uint32_t firstBackoff;      // milliseconds from the first failure to a new try
    uint32_t backoffLimit;
    uint32_t exitLockWait;      // flushAtExit: milliseconds to wait for the lock,
    uint32_t exitInFlightWait;  // and for elements other threads have in hand
};

// Delivery on the calling thread, with the bounded connect and send.
AgentDeliverySettings agentSynchronousSettings();
// The proxy's: the two variables' texts, or null where absent.
AgentDeliverySettings agentDeliverySettings(const char* delivery, const char* queueBytes);

struct DeliveryNode;
struct PlatformLock;
struct PlatformSemaphore;
struct PlatformThread;

class AgentLink {
public:
    // address/portText: the variables' texts, or null when absent (then the
    // defaults). pending: an unfinished element sent ahead of the first
    // delivery (the process element), owned by the link from now on; may be null.
    // Synchronous delivery.
    AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
              EventElement* pending, const char* messagePrefix);
    AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
              EventElement* pending, const char* messagePrefix,
              const AgentDeliverySettings& settings);
    // Delivers what is queued, stops the delivery threads and waits for them,
    // reports an outage that is still going on. Not under the loader lock:
    // at process exit call flushAtExit and let the link be.
    ~AgentLink();
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Finishes element and delivers it, or queues a copy of its text. The
    // pending element goes first, once. The caller keeps ownership of element.
    // A failed (out of memory) element is dropped, never half-sent.
    void sendElement(EventElement& element);

    // Before the program ends (its ExitProcess), on the exiting thread with
    // the other threads still running: waits until the delivery threads have
    // sent everything queued so far (not what other threads go on recording
    // meanwhile, or a busy program might never end), so that the end of the process finds them idle
    // rather than inside a socket call. Wine, for one, does not survive a
    // thread killed while the system hands it a socket's descriptor. Gives up
    // once no element has finished for the connect and send bounds together.
    void drainBeforeExit();

    // For the detach at process exit, on the exiting thread, with the other
    // threads gone: delivers everything queued or in the hands of a dead
    // delivery thread, reports an outage, and turns the link synchronous.
    // Nothing is freed. Without a first element nothing is sent.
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
    struct Attempt {
        bool ok;
        const char* step;  // the failing call's message, when !ok
        int error;
    };
    struct Worker {
        AgentLink* link;
        std::atomic<AgentSocket> socket;  // open now, or AGENT_INVALID_SOCKET
        PlatformThread* thread;
    };
    // open: where a delivery thread shows its socket; done: set once the
    // whole text is sent, before the close.
    Attempt deliver(const char* text, uint32_t length, std::atomic<AgentSocket>* open = nullptr,
                    std::atomic<int>* done = nullptr);
    void deliverNow(const char* text, uint32_t length);
    void report(const Attempt& failed, uint64_t dropped);
    void sendPendingNow();
    bool startBackground();
    void enqueue(const char* text, uint32_t length);
    // What a delivery thread does with the element it takes.
    enum Decision { DELIVERY_TRY, DELIVERY_PROBE, DELIVERY_DROP };
    DeliveryNode* take(Decision* decision);
    void complete(DeliveryNode* node, const Attempt* attempt, Decision decision);
    void deliverInBackground(Worker* worker, DeliveryNode* node, Decision decision);
    static void workerMain(void* worker);
    void stopWorkers();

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
    DeliveryNode* head_;    // oldest element not yet known to be sent
    DeliveryNode* tail_;
    DeliveryNode* cursor_;  // next element to hand to a delivery thread
    DeliveryNode* gate_;    // the pending element while it is on its way
    uint64_t queued_;       // bytes of the elements from head_ on
    uint64_t completed_;    // elements the delivery threads are done with
    uint64_t enqueued_;     // elements ever queued
    uint64_t retired_;      // of those, the ones that have left the queue's head
    DeliveryNode* garbage_;  // finished elements, freed by the next recording thread
    unsigned idle_, wakesPosted_, roomWaiters_, roomPosted_;
    bool stopping_;
    bool flushHoldsLock_;  // flushAtExit kept the lock
    bool flushed_;         // flushAtExit has had the last word on the outage
    AgentOutage outage_;
    std::atomic<uint64_t> dropped_;
    std::atomic<bool> exiting_;  // drainBeforeExit or flushAtExit has begun
};
