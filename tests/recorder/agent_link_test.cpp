#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_link.h"
#include "failing_malloc.h"
#include "local_listener.h"

static AgentWinsock nativeTable() {
    AgentWinsock t;
    agentWinsockNative(&t);
    return t;
}

static EventElement* processElement() {
    EventElement* e = new EventElement(EVENT_PROCESS);
    e->addI4("pid", 4242);
    return e;
}

static std::string portText(int port) { return std::to_string(port); }

TEST(AgentLink, PendingFirstThenEachElementOnItsOwnConnection) {
    LocalListener agent;
    AgentLink link(nativeTable(), "127.0.0.1", portText(agent.port).c_str(), processElement(),
                   RECORDER_PREFIX_WRAPPER);
    for (int ticket = 1; ticket <= 3; ++ticket) {
        EventElement e(EVENT_SEND);
        e.addI4("ticket", ticket);
        e.addAS("data", "GET / HTTP/1.0\r\n\r\n", 0);
        link.sendElement(e);
    }
    std::vector<std::string> got = agent.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "<process pid_I4=\"1092\"/>\n");
    for (int ticket = 1; ticket <= 3; ++ticket)
        EXPECT_EQ(got[(size_t)ticket], "<send ticket_I4=\"" + std::to_string(ticket) +
                                   "\" data_AS=\"GET / HTTP/1.0\\x0d&#x0a;\\x0d&#x0a;\"/>\n");
}

// The port is read strictly: anything but 1-65535 in plain digits is refused
// with one message naming the variable, and the default is used.
TEST(AgentLink, AddressAndPortTexts) {
    struct Case {
        const char* address;
        const char* port;
        const char* wantAddress;
        int32_t wantPort;
        bool refused;
    } cases[] = {
        {nullptr, nullptr, "127.0.0.1", 1092, false},
        {"", "", "", 1092, true},  // an empty address stays empty
        {"10.1.2.3", "letters", "10.1.2.3", 1092, true},
        {"127.0.0.1", "70000", "127.0.0.1", 1092, true},
        {"127.0.0.1", "65536", "127.0.0.1", 1092, true},
        {"127.0.0.1", "0", "127.0.0.1", 1092, true},
        {"127.0.0.1", "-5", "127.0.0.1", 1092, true},
        {"127.0.0.1", " 81", "127.0.0.1", 1092, true},
        {"127.0.0.1", "81x", "127.0.0.1", 1092, true},
        {"127.0.0.1", "81 ", "127.0.0.1", 1092, true},
        {"127.0.0.1", "99999999999999999999", "127.0.0.1", 1092, true},
        {"127.0.0.1", "1", "127.0.0.1", 1, false},
        {"127.0.0.1", "65535", "127.0.0.1", 65535, false},
        {"127.0.0.1", "08080", "127.0.0.1", 8080, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        AgentLink link(nativeTable(), c.address, c.port, nullptr, RECORDER_PREFIX_LAUNCHER);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(link.address(), c.wantAddress);
        EXPECT_EQ(link.port(), c.wantPort) << c.port;
        if (c.refused) {
            EXPECT_EQ(err, std::string(RECORDER_PREFIX_LAUNCHER) +
                               "ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER=\"" + c.port +
                               "\" refused: a port is 1 to 65535; using 1092\n");
        } else {
            EXPECT_EQ(err, "") << c.port;
        }
    }
}

// ---------------------------------------------------------------------------
// A scripted table: every call is logged, one step can be made to fail, and
// the two last-error values are kept apart so that their restoring shows.

struct Script {
    std::vector<std::string> calls;
    std::string failStep;
    uint32_t threadError = 0;
    int wsaError = 0;
    uint16_t portSeen = 0;
    uint32_t addressSeen = 0;
    std::string sent;
};
static Script script;

static bool failing(const char* step, int wsa) {
    script.calls.push_back(step);
    if (script.failStep != step) {
        // Successful calls scribble over the error values, as real ones may.
        script.threadError = 77;
        script.wsaError = 0;
        return false;
    }
    script.wsaError = wsa;
    script.threadError = (uint32_t)wsa;
    return true;
}
static AgentSocket fakeSocket(int af, int type, int protocol) {
    EXPECT_EQ(af, 2);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(protocol, 6);
    return failing("socket", 10047) ? AGENT_INVALID_SOCKET : (AgentSocket)7;
}
static int fakeConnect(AgentSocket, const AgentSockaddrIn* name, int namelen) {
    EXPECT_EQ(namelen, 16);
    EXPECT_EQ(name->sin_family, 2);
    script.portSeen = name->sin_port;
    script.addressSeen = name->sin_addr;
    return failing("connect", 10061) ? AGENT_SOCKET_ERROR : 0;
}
static int fakeSend(AgentSocket, const char* buf, int len, int flags) {
    EXPECT_EQ(flags, 0);
    if (failing("send", 10054)) return AGENT_SOCKET_ERROR;
    script.sent.append(buf, (size_t)len);
    return len;
}
static int fakeClose(AgentSocket) { return failing("closesocket", 10038) ? AGENT_SOCKET_ERROR : 0; }
static uint32_t fakeInetAddr(const char* cp) { return std::string(cp) == "127.0.0.1" ? 0x0100007f : 0xffffffff; }
static uint16_t fakeHtons(uint16_t v) { return v; }  // host order kept, to read it back
static int fakeWsaGet() { return script.wsaError; }
static void fakeWsaSet(int e) { script.calls.push_back("WSASetLastError"); script.wsaError = e; }
static uint32_t fakeGet() { return script.threadError; }
static void fakeSet(uint32_t e) { script.calls.push_back("SetLastError"); script.threadError = e; }

static AgentWinsock fakeTable() {
    AgentWinsock t = {};
    t.fnSocket = fakeSocket;
    t.fnConnect = fakeConnect;
    t.fnSend = fakeSend;
    t.fnCloseSocket = fakeClose;
    t.fnInetAddr = fakeInetAddr;
    t.fnHtons = fakeHtons;
    t.fnWSAGetLastError = fakeWsaGet;
    t.fnWSASetLastError = fakeWsaSet;
    t.fnGetLastError = fakeGet;
    t.fnSetLastError = fakeSet;
    return t;
}

TEST(AgentLink, EachFailingStepIsReportedAndErrorValuesSurvive) {
    const std::string prefix = RECORDER_PREFIX_WRAPPER;
    struct Case {
        const char* failStep;
        const char* message;  // empty: nothing reported
        std::vector<std::string> calls;
    } cases[] = {
        {"", "", {"socket", "connect", "send", "closesocket"}},
        {"socket", "socket() returned INVALID_SOCKET, WSAGetLastError=10047", {"socket"}},
        {"connect", "connect() returned SOCKET_ERROR, WSAGetLastError=10061",
         {"socket", "connect", "closesocket"}},
        {"send", "send() returned SOCKET_ERROR, WSAGetLastError=10054",
         {"socket", "connect", "send", "closesocket"}},
        {"closesocket", "", {"socket", "connect", "send", "closesocket"}},
    };
    for (const Case& c : cases) {
        script = Script();
        script.failStep = c.failStep;
        AgentLink link(fakeTable(), nullptr, "4464", nullptr, RECORDER_PREFIX_WRAPPER);
        EventElement e(EVENT_CLOSE);
        e.addU4("socket", 3);
        script.threadError = 1234;  // what the intercepted call left
        script.wsaError = 10035;
        script.calls.clear();
        testing::internal::CaptureStderr();
        link.sendElement(e);
        std::string err = testing::internal::GetCapturedStderr();

        std::vector<std::string> calls = c.calls;
        calls.push_back("WSASetLastError");  // Winsock's first, then the thread's
        calls.push_back("SetLastError");
        EXPECT_EQ(script.calls, calls) << c.failStep;
        EXPECT_EQ(script.threadError, 1234u) << c.failStep;
        EXPECT_EQ(script.wsaError, 10035) << c.failStep;
        if (*c.message) {
            std::string head = prefix + c.message + ": unknown error\n";  // the table names none
            EXPECT_EQ(err, head);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // the prefix's and the end's
            EXPECT_EQ(err.back(), '\n');
        } else {
            EXPECT_EQ(err, "");
        }
        if (std::string(c.failStep) != "socket") {
            EXPECT_EQ(script.portSeen, 4464);
            EXPECT_EQ(script.addressSeen, 0x0100007fu);
        }
    }
}

TEST(AgentLink, FailedElementsAreDroppedNeverHalfSent) {
    script = Script();
    // The pending element lost its memory: it is destroyed, not sent; the
    // caller's element still goes.
    EventElement* pending;
    {
        FailingMallocScope scope(0);
        pending = new (std::nothrow) EventElement(EVENT_PROCESS);  // new itself is not wrapped
    }
    ASSERT_NE(pending, nullptr);
    ASSERT_TRUE(pending->failed());
    AgentLink link(fakeTable(), nullptr, nullptr, pending, RECORDER_PREFIX_WRAPPER);
    EventElement ok(EVENT_EXIT);
    link.sendElement(ok);
    EXPECT_EQ(script.sent, "<exit/>\n");

    // An element whose growth failed is not delivered at all.
    script.sent.clear();
    EventElement big(EVENT_SEND);
    std::string payload(9000, 'x');
    {
        FailingMallocScope scope(0);
        big.addAS("data", payload.data(), (uint32_t)payload.size());
    }
    script.threadError = 5;
    script.wsaError = 6;
    link.sendElement(big);
    EXPECT_EQ(script.sent, "");
    EXPECT_EQ(script.threadError, 5u);
    EXPECT_EQ(script.wsaError, 6);
}

TEST(AgentLink, LinkWithoutMemoryForItsAddressDeliversNothing) {
    script = Script();
    AgentLink* link;
    {
        FailingMallocScope scope(0);
        link = new AgentLink(fakeTable(), "127.0.0.1", "1", nullptr, RECORDER_PREFIX_WRAPPER);
    }
    EventElement e(EVENT_EXIT);
    link->sendElement(e);
    EXPECT_EQ(script.sent, "");
    delete link;
}

// A port with nothing listening: bound but never listening, so it stays ours.
struct DeadPort {
    DeadPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~DeadPort() { close(fd); }
    int fd, port;
};

TEST(AgentLink, NoAgentListeningReportsConnectOncePerElement) {
    DeadPort dead;
    AgentLink link(nativeTable(), "127.0.0.1", portText(dead.port).c_str(), processElement(),
                   RECORDER_PREFIX_LAUNCHER);
    const std::string line = std::string(RECORDER_PREFIX_LAUNCHER) +
                             "connect() returned SOCKET_ERROR, WSAGetLastError=" +
                             std::to_string(ECONNREFUSED) + ": ECONNREFUSED\n";
    for (int round = 0; round < 2; ++round) {
        EventElement e(EVENT_CONNECT);
        errno = EAGAIN;  // the value the intercepted call left
        testing::internal::CaptureStderr();
        link.sendElement(e);
        int after = errno;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(after, EAGAIN);
        // Twice for the first element (the pending one fails too), then once.
        size_t expected = round == 0 ? 2 : 1, found = 0;
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
            ++found;
        EXPECT_EQ(found, expected) << err;
    }
}

// An agent does listen where "localhost" would lead: only a link that resolved
// the name could reach it.
TEST(AgentLink, HostNameIsNotResolved) {
    LocalListener agent;
    AgentLink link(nativeTable(), "localhost", portText(agent.port).c_str(), nullptr,
                   RECORDER_PREFIX_WRAPPER);
    EventElement e(EVENT_EXIT);
    testing::internal::CaptureStderr();
    link.sendElement(e);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("connect() returned SOCKET_ERROR"), std::string::npos) << err;
    EXPECT_TRUE(agent.received().empty());
}

// ---------------------------------------------------------------------------
// Many threads make their first delivery at once: the pending element goes out
// exactly once, ahead of the element of the thread that took it.

static std::mutex sendLogMutex;
static std::map<std::thread::id, std::vector<std::string>> sendLog;
static AgentWinsock realTable;
static int loggingSend(AgentSocket s, const char* buf, int len, int flags) {
    {
        std::lock_guard<std::mutex> lock(sendLogMutex);
        sendLog[std::this_thread::get_id()].push_back(std::string(buf, (size_t)len));
    }
    return realTable.fnSend(s, buf, len, flags);
}

TEST(AgentLink, ConcurrentFirstDeliveriesSendThePendingElementOnce) {
    realTable = nativeTable();
    AgentWinsock logging = realTable;
    logging.fnSend = loggingSend;
    const int threads = 16;
    for (int round = 0; round < 5; ++round) {
        sendLog.clear();
        LocalListener agent;
        AgentLink link(logging, "127.0.0.1", portText(agent.port).c_str(), processElement(),
                       RECORDER_PREFIX_WRAPPER);
        std::atomic<int> ready(0);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                EventElement e(EVENT_SEND);
                e.addI4("ticket", t);
                ready.fetch_add(1);
                while (ready.load() < threads) std::this_thread::yield();
                link.sendElement(e);
            });
        }
        for (std::thread& th : pool) th.join();

        std::vector<std::string> got = agent.waitFor(threads + 1);
        ASSERT_EQ(got.size(), (size_t)threads + 1);
        EXPECT_EQ(std::count(got.begin(), got.end(), "<process pid_I4=\"1092\"/>\n"), 1);
        int takers = 0;
        for (auto& entry : sendLog) {
            const std::vector<std::string>& sends = entry.second;
            if (sends.size() == 2) {
                ++takers;
                EXPECT_EQ(sends[0], "<process pid_I4=\"1092\"/>\n");
                EXPECT_EQ(sends[1].rfind("<send ticket_I4=", 0), 0u);
            } else {
                ASSERT_EQ(sends.size(), 1u);
                EXPECT_EQ(sends[0].rfind("<send ticket_I4=", 0), 0u);
            }
        }
        EXPECT_EQ(takers, 1);
    }
}


// ---------------------------------------------------------------------------
// Background delivery over a scripted table that is safe for several
// threads: connects can be made to fail, sends to wait at a gate, to take
// only part of the text and then fail, or to be slow. Like the agent, the
// script keeps whole lines and drops a line cut by its connection's end.

struct Agent {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> delivered;  // whole lines, in the order they completed
    std::map<AgentSocket, std::string> partial;
    int partialDropped = 0;
    int connects = 0;
    int refuse = 0;          // connect fails with this error when not 0
    bool holdSends = false;  // sends wait until released
    int heldSends = 0;       // sends waiting now
    bool holdOnlyFirst = false;
    bool firstHeld = false;
    long cutAfter = -1;      // bytes the sends still take before one fails; -1: no cut
    int slowMillis = 0;      // each send takes this long
    int perSend = 0;         // and this many bytes at most; 0: all it is given
    std::atomic<int> nextSocket{100};
    void setHold(bool hold) {
        std::lock_guard<std::mutex> lock(mutex);
        holdSends = hold;
        if (!hold) firstHeld = false;
        changed.notify_all();
    }
    void set(int* field, int value) {
        std::lock_guard<std::mutex> lock(mutex);
        *field = value;
    }
    // Waits (boundedly) until pred holds under the mutex.
    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), pred);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }
};
static Agent* agentScript;
static thread_local int threadWsaError;
static thread_local uint32_t threadLastError;

static AgentSocket qSocket(int, int, int) { return (AgentSocket)agentScript->nextSocket.fetch_add(1); }
static int qConnect(AgentSocket, const AgentSockaddrIn*, int) {
    std::lock_guard<std::mutex> lock(agentScript->mutex);
    ++agentScript->connects;
    agentScript->changed.notify_all();
    threadWsaError = agentScript->refuse;
    return agentScript->refuse != 0 ? AGENT_SOCKET_ERROR : 0;
}
static int qSend(AgentSocket s, const char* buf, int len, int) {
    if (agentScript->slowMillis > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(agentScript->slowMillis));
    std::unique_lock<std::mutex> lock(agentScript->mutex);
    if (agentScript->holdSends) {
        // Held until released; with holdOnlyFirst the sends after it pass.
        bool* held = agentScript->holdOnlyFirst ? &agentScript->firstHeld : &agentScript->holdSends;
        if (agentScript->holdOnlyFirst) {
            agentScript->holdSends = false;
            agentScript->firstHeld = true;
        }
        ++agentScript->heldSends;
        agentScript->changed.notify_all();
        agentScript->changed.wait(lock, [held] { return !*held; });
        --agentScript->heldSends;
    }
    if (agentScript->perSend > 0 && len > agentScript->perSend) len = agentScript->perSend;
    if (agentScript->cutAfter == 0) {
        agentScript->cutAfter = -1;
        threadWsaError = 10054;
        return AGENT_SOCKET_ERROR;
    }
    if (agentScript->cutAfter > 0 && len > agentScript->cutAfter) len = (int)agentScript->cutAfter;
    if (agentScript->cutAfter > 0) agentScript->cutAfter -= len;
    std::string& data = agentScript->partial[s];
    data.append(buf, (size_t)len);
    for (size_t end; (end = data.find('\n')) != std::string::npos; data.erase(0, end + 1))
        agentScript->delivered.push_back(data.substr(0, end + 1));
    agentScript->changed.notify_all();
    threadWsaError = 0;
    threadLastError = 55;  // delivery scribbles over the thread's values
    return len;
}
static int qClose(AgentSocket s) {
    std::lock_guard<std::mutex> lock(agentScript->mutex);
    auto at = agentScript->partial.find(s);
    if (at != agentScript->partial.end()) {
        if (!at->second.empty()) ++agentScript->partialDropped;
        agentScript->partial.erase(at);
    }
    return 0;
}
static uint32_t qInetAddr(const char*) { return 0x0100007f; }
static uint16_t qHtons(uint16_t v) { return v; }
static int qWsaGet() { return threadWsaError; }
static void qWsaSet(int e) { threadWsaError = e; }
static uint32_t qGet() { return threadLastError; }
static void qSet(uint32_t e) { threadLastError = e; }
static const char* qName(int e) { return e == 10061 ? "WSAECONNREFUSED" : nullptr; }

static AgentWinsock queueTable() {
    AgentWinsock t = {};
    t.fnSocket = qSocket;
    t.fnConnect = qConnect;
    t.fnSend = qSend;
    t.fnCloseSocket = qClose;
    t.fnInetAddr = qInetAddr;
    t.fnHtons = qHtons;
    t.fnWSAGetLastError = qWsaGet;
    t.fnWSASetLastError = qWsaSet;
    t.fnGetLastError = qGet;
    t.fnSetLastError = qSet;
    t.fnErrorName = qName;
    return t;
}

static const char* noVariables(const char*) { return nullptr; }

static AgentDeliverySettings background(AgentDeliveryMode mode, unsigned threads, uint64_t limit) {
    AgentDeliverySettings s = agentDeliverySettings(noVariables, RECORDER_PREFIX_WRAPPER);
    s.mode = mode;
    s.threads = threads;
    s.queueLimit = limit;
    return s;
}

static void sendTicket(AgentLink& link, int ticket) {
    EventElement e(EVENT_SEND);
    char hex[16];
    snprintf(hex, sizeof hex, "%d", ticket);
    e.addAS("ticket", hex, 0);  // decimal text, so the expected lines are easy to build
    link.sendElement(e);
}

static std::string ticketLine(int ticket) {
    return "<send ticket_AS=\"" + std::to_string(ticket) + "\"/>\n";
}

static std::vector<std::string> ticketLines(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back(ticketLine(i));
    return lines;
}

static const std::string kProcessLine = "<process pid_I4=\"1092\"/>\n";
static const std::string kRefused = std::string(RECORDER_PREFIX_WRAPPER) +
                                    "connect() returned SOCKET_ERROR, WSAGetLastError=10061: "
                                    "WSAECONNREFUSED; ";

static const char* modeName(const testing::TestParamInfo<AgentDeliveryMode>& info) {
    return info.param == DELIVERY_STREAM ? "Streamed" : "PerElement";
}

// Every case runs for both background forms: one connection per element, and
// streamed lines on a connection per delivery thread.
// Each test's agent outlives it: links left as at a process exit keep
// threads that may still close a socket (reachable here, not a leak).
static std::vector<Agent*>* everyAgent = new std::vector<Agent*>;
static Agent& newAgent() {
    everyAgent->push_back(new Agent);
    return *everyAgent->back();
}

struct QueueFixture : testing::TestWithParam<AgentDeliveryMode> {
    Agent& agent = newAgent();
    void SetUp() override { agentScript = &agent; }
    AgentDeliverySettings settings(unsigned threads, uint64_t limit) {
        return background(GetParam(), threads, limit);
    }
};
INSTANTIATE_TEST_SUITE_P(Delivery, QueueFixture,
                         testing::Values(DELIVERY_PER_ELEMENT, DELIVERY_STREAM), modeName);

TEST_P(QueueFixture, OneThreadDeliversInOrderPendingFirstAndKeepsErrorValues) {
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       settings(1, 1 << 20));
        for (int i = 1; i <= 200; ++i) {
            threadLastError = 1234;
            threadWsaError = 10035;
            sendTicket(link, i);
            ASSERT_EQ(threadLastError, 1234u);
            ASSERT_EQ(threadWsaError, 10035);
        }
    }  // the destructor delivers the rest
    std::vector<std::string> want = ticketLines(1, 201);
    want.insert(want.begin(), kProcessLine);
    EXPECT_EQ(agent.lines(), want);
    // Streamed: one connection carried them all.
    EXPECT_EQ(agent.connects, GetParam() == DELIVERY_STREAM ? 1 : 201);
}

TEST_P(QueueFixture, NothingRecordedNothingSentNotEvenThePendingElement) {
    { AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                     settings(2, 1 << 20)); }
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       settings(2, 1 << 20));
        link.flushAtExit();
    }
    EXPECT_TRUE(agent.delivered.empty());
    EXPECT_EQ(agent.connects, 0);
}

// The pending element holds back every other element until it is out, even
// with several delivery threads.
TEST_P(QueueFixture, PendingElementGoesOutBeforeAnyOther) {
    agent.holdSends = true;
    agent.holdOnlyFirst = true;
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       settings(4, 1 << 20));
        for (int i = 1; i <= 20; ++i) sendTicket(link, i);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
        // The other threads are free but must not pass the held process element.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(agent.connects, 1);
        agent.setHold(false);
    }
    std::vector<std::string> got = agent.lines();
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got[0], kProcessLine);
}

// A full queue never holds the recording thread: the newest element is
// dropped and counted, what is queued goes out in order, and one message
// gives the count once the queue has drained.
TEST_P(QueueFixture, FullQueueDropsTheNewestAndCountsIt) {
    const uint64_t each = ticketLine(10).size();
    agent.holdSends = true;
    testing::internal::CaptureStderr();
    uint64_t dropped;
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER,
                       settings(1, 3 * each));
        sendTicket(link, 10);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
        for (int i = 11; i < 20; ++i) sendTicket(link, i);  // returns at once, held agent or not
        dropped = link.droppedCount();
        agent.setHold(false);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, 7u);  // one in hand and two queued fill the bound
    EXPECT_EQ(agent.lines(), ticketLines(10, 13));
    EXPECT_EQ(err, std::string(RECORDER_PREFIX_WRAPPER) + "7 elements not delivered; 7 did not fit "
                       "the queue of " + std::to_string(3 * each) + " bytes\n");
}

// The queue takes an element's text in the memory it was built in: an element
// that lost its memory (at the start, or growing) has nothing to queue. It is
// dropped and counted; the lines around it go whole and in order.
TEST_P(QueueFixture, ElementsWithoutMemoryAreDroppedAndCounted) {
    // Nothing is finished before both are dropped: a run finished between
    // them would tell the first loss alone, and the test expects one message.
    agent.holdSends = true;
    testing::internal::CaptureStderr();
    uint64_t dropped;
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       settings(1, 1 << 20));
        sendTicket(link, 1);
        EventElement* unborn;
        {
            FailingMallocScope scope(0);
            unborn = new (std::nothrow) EventElement(EVENT_SEND);  // new itself is not wrapped
        }
        ASSERT_NE(unborn, nullptr);
        link.sendElement(*unborn);
        delete unborn;
        EventElement grown(EVENT_SEND);
        grown.addAS("ticket", "x", 1);
        std::string payload(4 * TextBuffer::kBlock, 'p');
        {
            FailingMallocScope scope(0);
            grown.addAS("data", payload.data(), (uint32_t)payload.size());
        }
        link.sendElement(grown);
        sendTicket(link, 2);
        dropped = link.droppedCount();
        agent.setHold(false);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, 2u);
    std::vector<std::string> want = {kProcessLine, ticketLine(1), ticketLine(2)};
    EXPECT_EQ(agent.lines(), want);
    EXPECT_EQ(err.rfind(std::string(RECORDER_PREFIX_WRAPPER) + "2 elements not delivered", 0), 0u)
        << err;
    EXPECT_EQ(agent.partialDropped, 0);
}

// Blocking stays a choice: then the recording thread waits for room.
TEST_P(QueueFixture, FullQueueBlocksWhenAskedTo) {
    const uint64_t each = ticketLine(10).size();
    agent.holdSends = true;
    AgentDeliverySettings s = settings(1, 3 * each);
    s.blockWhenFull = true;
    AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
    std::atomic<int> returned(0);
    std::thread recorder([&] {
        for (int i = 10; i < 20; ++i) {
            sendTicket(link, i);
            returned.fetch_add(1);
        }
    });
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(returned.load(), 10);
    EXPECT_TRUE(link.ownsSocket((AgentSocket)100));  // the held connection's socket
    agent.setHold(false);
    recorder.join();
    ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == 10; }));
    EXPECT_EQ(agent.lines(), ticketLines(10, 20));
    EXPECT_EQ(link.droppedCount(), 0u);
}

// An element larger than the whole bound still goes, alone.
TEST_P(QueueFixture, ElementLargerThanTheBoundGoesAlone) {
    AgentDeliverySettings s = settings(2, 8);
    s.blockWhenFull = true;
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
        for (int i = 0; i < 5; ++i) sendTicket(link, i);
    }
    EXPECT_EQ(agent.lines(), ticketLines(0, 5));
}

// During an outage everything stays queued; tries are spaced out, and once
// the agent answers every element goes, in order. One message, nothing lost.
TEST_P(QueueFixture, OutageKeepsEverythingAndDeliversItInOrder) {
    agent.refuse = 10061;
    AgentDeliverySettings s = settings(1, 1 << 20);
    s.firstBackoff = 5;
    s.backoffLimit = 20;
    testing::internal::CaptureStderr();
    uint64_t dropped;
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER, s);
        for (int i = 0; i < 300; ++i) sendTicket(link, i);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.connects >= 4; }));
        agent.set(&agent.refuse, 0);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == 301; }));
        dropped = link.droppedCount();
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> want = ticketLines(0, 300);
    want.insert(want.begin(), kProcessLine);
    EXPECT_EQ(agent.lines(), want);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(err.rfind(kRefused + "delivery went on after ", 0), 0u) << err;
    EXPECT_NE(err.find(" ms, nothing lost\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // one message
}

// An outage longer than the queue holds: what does not fit is dropped (the
// newest), counted in the outage's one message; the rest goes in order.
TEST_P(QueueFixture, OutageDropsOnlyWhatDoesNotFitTheQueue) {
    const uint64_t each = ticketLine(100).size();
    agent.refuse = 10061;
    AgentDeliverySettings s = settings(2, 50 * each);
    s.firstBackoff = 5;
    s.backoffLimit = 20;
    testing::internal::CaptureStderr();
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
        sendTicket(link, 100);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.connects >= 2; }));  // the outage is on
        for (int i = 101; i < 400; ++i) sendTicket(link, i);
        EXPECT_EQ(link.droppedCount(), 250u);
        agent.set(&agent.refuse, 0);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == 50; }));
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> got = agent.lines();
    if (GetParam() == DELIVERY_PER_ELEMENT) std::sort(got.begin(), got.end());  // two connections at a time
    EXPECT_EQ(got, ticketLines(100, 150));
    EXPECT_EQ(err, kRefused + "250 elements not delivered\n");
}

// A streamed connection cut in the middle of a line: the agent drops the
// partial line, the link sends it again, whole, on a new connection; nothing
// is lost and no whole line comes twice.
TEST_P(QueueFixture, ConnectionCutMidLineResendsThatLineWhole) {
    if (GetParam() != DELIVERY_STREAM) GTEST_SKIP() << "streamed connections only";
    const long each = (long)ticketLine(10).size();
    agent.cutAfter = 2 * each + 5;
    AgentDeliverySettings s = settings(1, 1 << 20);
    s.firstBackoff = 1;
    testing::internal::CaptureStderr();
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
        agent.setHold(true);  // so that the first send carries several lines
        for (int i = 10; i < 30; ++i) sendTicket(link, i);
        agent.setHold(false);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == 20; }));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent.lines(), ticketLines(10, 30));
    EXPECT_EQ(agent.partialDropped, 1);
    EXPECT_EQ(agent.connects, 2);
    EXPECT_NE(err.find("send() returned SOCKET_ERROR, WSAGetLastError=10054"), std::string::npos);
    EXPECT_NE(err.find("nothing lost"), std::string::npos) << err;
}

// The flush at exit sends what is queued and what a delivery thread had in
// hand and never finished (a thread killed at exit looks like this one, held
// in its send), in queue order, and leaves the link to the process's end.
static AgentLink* linkLeftAtExit[2];  // reachable: not a leak
TEST_P(QueueFixture, FlushAtExitSendsQueuedAndInHandElements) {
    agent.holdSends = true;
    agent.holdOnlyFirst = true;
    AgentLink*& link = linkLeftAtExit[GetParam() == DELIVERY_STREAM];
    link = new AgentLink(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                         settings(1, 1 << 20));
    for (int i = 1; i <= 50; ++i) sendTicket(*link, i);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    threadLastError = 9;
    threadWsaError = 10;
    link->flushAtExit();
    EXPECT_EQ(threadLastError, 9u);
    EXPECT_EQ(threadWsaError, 10);
    std::vector<std::string> want = ticketLines(1, 51);
    want.insert(want.begin(), kProcessLine);
    EXPECT_EQ(agent.lines(), want);
    // Later elements go on the calling thread.
    sendTicket(*link, 51);
    EXPECT_EQ(agent.lines().back(), ticketLine(51));
    // The held thread's element completes too late to count; it stays out of
    // the queue, which the flush keeps for itself. The fixture outlives that
    // thread's last use of it: its send returns under the agent's mutex.
    agent.setHold(false);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 0; }));
}

// Before the program's exit the exiting thread waits until the delivery
// threads have sent everything, so that the end of the process finds them
// idle; the flush at detach then has nothing left to do.
TEST_P(QueueFixture, DrainBeforeExitReturnsOnceEverythingIsSent) {
    agent.holdSends = true;
    AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                   settings(2, 1 << 20));
    for (int i = 1; i <= 20; ++i) sendTicket(link, i);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    std::atomic<bool> drained(false);
    size_t deliveredWhenDrained = 0;
    std::thread exiting([&] {
        threadLastError = 9;
        threadWsaError = 10;
        link.drainBeforeExit();
        EXPECT_EQ(threadLastError, 9u);
        EXPECT_EQ(threadWsaError, 10);
        std::lock_guard<std::mutex> lock(agent.mutex);
        deliveredWhenDrained = agent.delivered.size();
        drained.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(drained.load());  // the process element is still held
    agent.setHold(false);
    exiting.join();
    EXPECT_EQ(deliveredWhenDrained, 21u);
    link.flushAtExit();
    EXPECT_EQ(agent.lines().size(), 21u);  // nothing sent twice
}

// Other threads that go on recording during the wait do not hold the exit up:
// it waits for what was queued when it began, however busy the program stays.
TEST_P(QueueFixture, DrainBeforeExitWaitsOnlyForWhatWasQueued) {
    agent.slowMillis = 2;
    AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER,
                   settings(1, 1 << 20));
    for (int i = 1; i <= 20; ++i) sendTicket(link, i);
    std::atomic<bool> stop(false);
    std::thread busy([&] {
        for (int i = 1000; !stop.load(); ++i) {
            sendTicket(link, i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    link.drainBeforeExit();
    std::vector<std::string> delivered = agent.lines();
    stop.store(true);
    busy.join();
    ASSERT_GE(delivered.size(), 20u);
    delivered.resize(20);
    EXPECT_EQ(delivered, ticketLines(1, 21));
    link.flushAtExit();
}

// A slow agent holds the exit for the exit wait at most; what is left then
// is counted in one message, and the count is what the agent never got.
TEST_P(QueueFixture, ExitWaitsAtMostItsBoundForASlowAgent) {
    agent.slowMillis = 20;
    agent.perSend = 16;
    AgentDeliverySettings s = settings(2, 1 << 20);
    s.exitWait = 200;
    static AgentLink* leftAtExit[2];  // as at a process exit: reachable, not a leak
    AgentLink*& link = leftAtExit[GetParam() == DELIVERY_STREAM];
    link = new AgentLink(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i) sendTicket(*link, i);
    auto start = std::chrono::steady_clock::now();
    link->drainBeforeExit();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // At a real exit the delivery threads are gone by now; here they finish
    // the send they are in and stay parked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = std::chrono::steady_clock::now();
    link->flushAtExit();
    took += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = agent.lines();
    size_t got = lines.size();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());  // none twice
    EXPECT_LT(took, 5.0);  // 0.2 s asked; generous for a loaded machine, never minutes
    ASSERT_LT(got, 300u);
    uint64_t lost = 300 - got;
    EXPECT_EQ(link->droppedCount(), lost);
    EXPECT_EQ(err, std::string(RECORDER_PREFIX_WRAPPER) + std::to_string(lost) +
                       " elements not delivered; " + std::to_string(lost) +
                       " still queued when the exit's wait of 200 ms ran out\n");
}

// A thread killed after its element's text went but before the connection's
// FIN leaves a connection the agent resets and discards: the flush at exit
// sends that element again. (Held in its shutdown here, as if killed there.)
static std::atomic<bool> shutdownHeld;
static std::atomic<bool> shutdownReleased;
static int heldShutdown(AgentSocket) {
    if (!shutdownHeld.exchange(true))
        while (!shutdownReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
static int noLinger(AgentSocket, int) { return 0; }
static AgentLink* linkWithHeldShutdown;  // left as at a process exit: reachable, not a leak
TEST_P(QueueFixture, FlushAtExitResendsAnElementWhoseFinNeverWent) {
    if (GetParam() != DELIVERY_PER_ELEMENT) GTEST_SKIP() << "connections of their own only";
    shutdownHeld = false;
    shutdownReleased = false;
    AgentWinsock t = queueTable();
    t.fnShutdownSend = heldShutdown;
    t.fnSetLinger = noLinger;
    linkWithHeldShutdown = new AgentLink(t, nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER,
                                         settings(1, 1 << 20));
    sendTicket(*linkWithHeldShutdown, 1);
    for (int wait = 0; wait < 30000 && !shutdownHeld.load(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(shutdownHeld.load());
    linkWithHeldShutdown->flushAtExit();
    EXPECT_EQ(agent.lines(), std::vector<std::string>(2, ticketLine(1)));
    // Let go, the thread then waits for good for the lock the flush kept.
    shutdownReleased = true;
}

// ---------------------------------------------------------------------------
// The outage's schedule, on a made-up clock.

// Streamed elements with long values, which the recording thread queues raw
// and a delivery thread (or the flush at exit) escapes.
struct StreamedValues : testing::Test {
    Agent& agent = newAgent();
    void SetUp() override { agentScript = &agent; }
    // Ticket i's element through link, with a value of size bytes; its line.
    static std::string send(AgentLink* link, int ticket, uint32_t size) {
        std::string value;
        for (uint32_t k = 0; k < size; ++k) value.push_back((char)(k * 7 + (uint32_t)ticket));
        EventElement reference(EVENT_SEND), e(EVENT_SEND);
        reference.addI4("ticket", ticket);
        reference.addAS("data", value.data(), size);
        reference.finish();
        e.addI4("ticket", ticket);
        e.addData("data", value.data(), size);
        link->sendElement(e);
        return std::string(reference.text(), reference.length());
    }
};

// Lines cut across sends and a connection cut mid-value: every line arrives
// whole, escaped, once and in order.
TEST_F(StreamedValues, GoOutEscapedWholeAndInOrder) {
    agent.perSend = 700;
    agent.cutAfter = 5000;
    AgentDeliverySettings s = background(DELIVERY_STREAM, 1, 1 << 24);
    s.firstBackoff = 1;
    std::vector<std::string> want;
    testing::internal::CaptureStderr();
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
        for (int i = 0; i < 40; ++i) want.push_back(send(&link, i, 200 + 37 * (uint32_t)i));
        ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == want.size(); }));
        EXPECT_EQ(link.droppedCount(), 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent.lines(), want);
    EXPECT_EQ(agent.partialDropped, 1);
    EXPECT_NE(err.find("nothing lost"), std::string::npos) << err;
}

// Elements queued raw that no delivery thread took are escaped by the flush
// at exit itself, a value larger than its buffer a piece at a time.
static AgentLink* valuesLeftAtExit;  // reachable: not a leak
TEST_F(StreamedValues, FlushAtExitEscapesWhatNobodyTook) {
    agent.holdSends = true;
    agent.holdOnlyFirst = true;
    valuesLeftAtExit = new AgentLink(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER,
                                     background(DELIVERY_STREAM, 1, 1 << 24));
    std::vector<std::string> want;
    want.push_back(send(valuesLeftAtExit, 0, 300));
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    for (int i = 1; i < 6; ++i) want.push_back(send(valuesLeftAtExit, i, i == 3 ? 30000 : 400));
    valuesLeftAtExit->flushAtExit();
    EXPECT_EQ(agent.lines(), want);
    agent.setHold(false);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 0; }));
}

// A node's raw value is rendered once, into memory its delivery thread
// gives; one that cannot be had leaves an empty line: its element is lost,
// never half-sent.
TEST(DeliveryNode, RendersItsLineOnceOrAnEmptyOne) {
    std::string value(1000, '"');
    for (bool memory : {true, false}) {
        EventElement e(EVENT_SEND), reference(EVENT_SEND);
        e.addData("data", value.data(), (uint32_t)value.size());
        reference.addAS("data", value.data(), (uint32_t)value.size());
        reference.finish();
        uint32_t at, count, capacity, length;
        e.finishRaw(&at, &count);
        length = e.length();
        DeliveryNode* n = deliveryNodeAdopt(e.release(&capacity), capacity, length);
        ASSERT_NE(n, nullptr);
        n->rawAt = at;
        n->rawCount = count;
        uint32_t lineLength = 1;
        EXPECT_EQ(nodeLine(n, &lineLength), nullptr);
        ASSERT_EQ(nodeLineNeeds(n), reference.length());
        std::string out(reference.length(), '?');
        nodeRender(n, memory ? &out[0] : nullptr, reference.length());
        EXPECT_EQ(nodeLineNeeds(n), 0u);
        const char* line = nodeLine(n, &lineLength);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line, lineLength),
                  memory ? std::string(reference.text(), reference.length()) : "");
        deliveryNodesFree(n);
    }
}

// Runs end where the marks say, everything waiting when it fits, and by a
// walk where no mark is in reach: every node is handed out once, in order,
// and a run passes its bound only as a single node.
TEST(DeliveryQueue, RunsCoverEveryNodeOnceWithinTheirBound) {
    struct Case {
        uint64_t markBytes, maxBytes;
        unsigned between;  // nodes appended between two takes
    } cases[] = {{1000, 4000, 3}, {1000, 4000, 40}, {0, 4000, 40}, {1000, 0, 5}, {64, 100000, 2000}};
    for (const Case& c : cases) {
        DeliveryQueue* q = new DeliveryQueue;
        queueInit(q, c.markBytes);
        std::vector<DeliveryNode*> nodes;
        size_t next = 0;  // the next node a run must start with
        for (unsigned round = 0; round < 30; ++round) {
            for (unsigned k = 0; k < c.between; ++k) {
                uint32_t length = 1 + (uint32_t)(nodes.size() * 7919 % 2500);
                void* block = malloc(TextBuffer::kHeadroom + length);
                nodes.push_back(deliveryNodeAdopt(block, 0, length));
                queueAppend(q, nodes.back());
            }
            unsigned count;
            while (DeliveryNode* first = queueTake(q, c.maxBytes, &count)) {
                ASSERT_GT(count, 0u);
                ASSERT_EQ(first, nodes[next]) << c.between;
                uint64_t bytes = 0;
                for (unsigned k = 0; k < count; ++k) bytes += nodes[next + k]->length;
                if (count > 1) {
                    EXPECT_LE(bytes, c.maxBytes);
                }
                next += count;
                ASSERT_LE(next, nodes.size());
            }
            ASSERT_EQ(next, nodes.size());
            EXPECT_EQ(q->appended, q->takenBytes);
        }
        for (DeliveryNode* n : nodes) free(n);
        delete q;
    }
}

TEST(AgentOutage, BackoffDoublesToItsLimitAndTriesAreClaimed) {
    AgentOutage o;
    outageReset(&o);
    AgentBackoff b = {100, 1000};
    EXPECT_TRUE(outageMayTry(&o, 0, b));
    outageFailed(&o, 0, b, "connect", 10061);
    struct Step {
        uint64_t now;
        bool mayTry;
    } steps[] = {{50, false}, {99, false}, {100, true}, {100, false}, {299, false},
                 {300, true}, {699, false}, {700, true}, {1499, false}, {1500, true},
                 {2499, false}, {2500, true}};
    for (const Step& step : steps) {
        EXPECT_EQ(outageMayTry(&o, step.now, b), step.mayTry) << step.now;
        if (step.mayTry) outageFailed(&o, step.now, b, "connect", 10060);
    }
    outageDropped(&o, 1);
    outageDropped(&o, 1);
    AgentOutage ended;
    ASSERT_TRUE(outageRecovered(&o, &ended));
    EXPECT_EQ(ended.dropped, 2u);  // failed tries lose nothing: the elements stay queued
    EXPECT_EQ(ended.error, 10061);  // the error that began it
    EXPECT_EQ(ended.since, 0u);
    EXPECT_FALSE(o.down);
    EXPECT_FALSE(outageRecovered(&o, &ended));  // nothing to end now
    EXPECT_TRUE(outageMayTry(&o, 0, b));
}

static std::map<std::string, std::string> variables;
static const char* lookUpVariable(const char* name) {
    auto at = variables.find(name);
    return at == variables.end() ? nullptr : at->second.c_str();
}

// Each variable strictly: a refused text costs one message naming the
// variable, and the default applies.
TEST(AgentDeliverySettings, VariablesAreReadStrictly) {
    struct Case {
        const char* variable;
        const char* text;
        const char* refusal;  // null: taken
        AgentDeliveryMode mode;
        uint64_t limit;
        bool block;
        uint32_t exitWait;
    } cases[] = {
        {nullptr, nullptr, nullptr, DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_DELIVERY_VARIABLE, "synchronous", nullptr, DELIVERY_SYNCHRONOUS, 64u << 20, false, 2000},
        {AGENT_DELIVERY_VARIABLE, "stream", nullptr, DELIVERY_STREAM, 64u << 20, false, 2000},
        {AGENT_DELIVERY_VARIABLE, "background", nullptr, DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_DELIVERY_VARIABLE, "", "one of background, stream, synchronous; using background",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_DELIVERY_VARIABLE, "streams", "one of background, stream, synchronous; using background",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_QUEUE_VARIABLE, "1000", nullptr, DELIVERY_PER_ELEMENT, 1000, false, 2000},
        {AGENT_QUEUE_VARIABLE, "16K", nullptr, DELIVERY_PER_ELEMENT, 16384, false, 2000},
        {AGENT_QUEUE_VARIABLE, "3m", nullptr, DELIVERY_PER_ELEMENT, 3u << 20, false, 2000},
        {AGENT_QUEUE_VARIABLE, "1G", nullptr, DELIVERY_PER_ELEMENT, 1u << 30, false, 2000},
        {AGENT_QUEUE_VARIABLE, "12x", "bytes, with an optional K, M or G; using 64M",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_QUEUE_VARIABLE, "-5", "bytes, with an optional K, M or G; using 64M",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_QUEUE_VARIABLE, "99999999999999999999", "bytes, with an optional K, M or G; using 64M",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_QUEUE_VARIABLE, "17179869184G", "bytes, with an optional K, M or G; using 64M",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_QUEUE_FULL_VARIABLE, "block", nullptr, DELIVERY_PER_ELEMENT, 64u << 20, true, 2000},
        {AGENT_QUEUE_FULL_VARIABLE, "drop", nullptr, DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_QUEUE_FULL_VARIABLE, "wait", "drop or block; using drop", DELIVERY_PER_ELEMENT,
         64u << 20, false, 2000},
        {AGENT_EXIT_WAIT_VARIABLE, "0", nullptr, DELIVERY_PER_ELEMENT, 64u << 20, false, 0},
        {AGENT_EXIT_WAIT_VARIABLE, "600000", nullptr, DELIVERY_PER_ELEMENT, 64u << 20, false, 600000},
        {AGENT_EXIT_WAIT_VARIABLE, "600001", "milliseconds from 0 to 600000; using 2000",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
        {AGENT_EXIT_WAIT_VARIABLE, "5s", "milliseconds from 0 to 600000; using 2000",
         DELIVERY_PER_ELEMENT, 64u << 20, false, 2000},
    };
    for (const Case& c : cases) {
        variables.clear();
        if (c.variable != nullptr) variables[c.variable] = c.text;
        testing::internal::CaptureStderr();
        AgentDeliverySettings s = agentDeliverySettings(lookUpVariable, RECORDER_PREFIX_WRAPPER);
        std::string err = testing::internal::GetCapturedStderr();
        std::string which = c.variable != nullptr ? std::string(c.variable) + "=" + c.text : "-";
        EXPECT_EQ(s.mode, c.mode) << which;
        EXPECT_EQ(s.queueLimit, c.limit) << which;
        EXPECT_EQ(s.blockWhenFull, c.block) << which;
        EXPECT_EQ(s.exitWait, c.exitWait) << which;
        if (c.refusal != nullptr) {
            EXPECT_EQ(err, std::string(RECORDER_PREFIX_WRAPPER) + c.variable + "=\"" + c.text +
                               "\" refused: " + c.refusal + "\n");
        } else {
            EXPECT_EQ(err, "") << which;
        }
    }
}

// ---------------------------------------------------------------------------
// Real sockets, both background forms: many recording threads, every element
// arrives once, the process element first, each recording thread's elements
// in order on every connection; an agent that is absent, or that comes only
// later, costs the program nothing but one message.

struct RealFixture : testing::TestWithParam<AgentDeliveryMode> {
    AgentDeliverySettings settings() {
        return background(GetParam(), GetParam() == DELIVERY_STREAM ? 2 : 2, 64u << 20);
    }
};
INSTANTIATE_TEST_SUITE_P(Delivery, RealFixture,
                         testing::Values(DELIVERY_PER_ELEMENT, DELIVERY_STREAM), modeName);

// ticket = thread * 1000 + index: each thread's lines must rise on a connection.
static void checkEveryTicketOnceInOrder(const std::vector<std::vector<std::string>>& connections,
                                        int threads, int each) {
    std::map<std::string, int> seen;
    bool processFirst = false;
    for (size_t c = 0; c < connections.size(); ++c) {
        std::map<int, int> last;
        for (size_t i = 0; i < connections[c].size(); ++i) {
            const std::string& line = connections[c][i];
            ++seen[line];
            if (line == kProcessLine) {
                processFirst = c == 0 && i == 0;
                continue;
            }
            int ticket = std::stoi(line.substr(line.find('"') + 1));
            auto at = last.find(ticket / 1000);
            EXPECT_TRUE(at == last.end() || at->second < ticket) << line;
            last[ticket / 1000] = ticket;
        }
    }
    EXPECT_TRUE(processFirst);
    EXPECT_EQ(seen.size(), (size_t)(threads * each + 1));
    for (auto& entry : seen) {
        EXPECT_EQ(entry.second, 1) << entry.first;
    }
}

TEST_P(RealFixture, SixtyFourThreadsEveryElementArrivesOnceInOrder) {
    LineListener agent;
    const int threads = 64, each = 50;
    {
        AgentLink link(nativeTable(), "127.0.0.1", portText(agent.port).c_str(), processElement(),
                       RECORDER_PREFIX_WRAPPER, settings());
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) sendTicket(link, t * 1000 + i);
            });
        for (std::thread& th : pool) th.join();
        ASSERT_TRUE(agent.waitForLines((size_t)threads * each + 1));
        EXPECT_EQ(link.droppedCount(), 0u);
    }
    checkEveryTicketOnceInOrder(agent.connections(), threads, each);
    if (GetParam() == DELIVERY_STREAM) {
        EXPECT_LE(agent.connections().size(), 2u);
    }
}

TEST_P(RealFixture, AbsentAgentCostsOneMessageWithTheCountAtTheBoundedExit) {
    DeadPort dead;
    AgentDeliverySettings s = settings();
    s.exitWait = 300;
    testing::internal::CaptureStderr();
    uint64_t dropped;
    {
        AgentLink link(nativeTable(), "127.0.0.1", portText(dead.port).c_str(), processElement(),
                       RECORDER_PREFIX_WRAPPER, s);
        for (int i = 0; i < 2000; ++i) {
            errno = EAGAIN;
            sendTicket(link, i);
            ASSERT_EQ(errno, EAGAIN);
        }
        link.drainBeforeExit();
        link.flushAtExit();
        dropped = link.droppedCount();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, 2001u);
    EXPECT_EQ(err, std::string(RECORDER_PREFIX_WRAPPER) +
                       "connect() returned SOCKET_ERROR, WSAGetLastError=" +
                       std::to_string(ECONNREFUSED) + ": ECONNREFUSED; 2001 elements not delivered\n");
}

// The agent is away when the program starts and comes later (a paused agent
// looks the same to the link): every element arrives once, in order.
TEST_P(RealFixture, AgentThatComesLaterGetsEveryElement) {
    DeadPort dead;
    const int threads = 8, each = 200;
    AgentDeliverySettings s = settings();
    s.firstBackoff = 10;
    s.backoffLimit = 50;
    testing::internal::CaptureStderr();
    std::vector<std::vector<std::string>> connections;
    {
        AgentLink link(nativeTable(), "127.0.0.1", portText(dead.port).c_str(), processElement(),
                       RECORDER_PREFIX_WRAPPER, s);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) sendTicket(link, t * 1000 + i);
            });
        for (std::thread& th : pool) th.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Now the agent listens, on the port that refused so far.
        LineListener agent(dead.fd);
        dead.fd = -1;
        ASSERT_TRUE(agent.waitForLines((size_t)threads * each + 1));
        EXPECT_EQ(link.droppedCount(), 0u);
        link.drainBeforeExit();
        link.flushAtExit();
        connections = agent.connections();
    }
    std::string err = testing::internal::GetCapturedStderr();
    checkEveryTicketOnceInOrder(connections, threads, each);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // one message
    EXPECT_NE(err.find("nothing lost"), std::string::npos) << err;
}
