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

TEST(AgentLink, AddressAndPortTexts) {
    struct Case {
        const char* address;
        const char* port;
        const char* wantAddress;
        int32_t wantPort;
    } cases[] = {
        {nullptr, nullptr, "127.0.0.1", 1092},
        {"", "", "", 0},  // present but empty: no default
        {"10.1.2.3", "letters", "10.1.2.3", 0},
        {"127.0.0.1", "70000", "127.0.0.1", 70000},  // low 16 bits used: 4464
        {"127.0.0.1", " 81x", "127.0.0.1", 81},
        {"127.0.0.1", "99999999999999999999", "127.0.0.1", INT32_MAX},
    };
    for (const Case& c : cases) {
        AgentLink link(nativeTable(), c.address, c.port, nullptr, RECORDER_PREFIX_LAUNCHER);
        EXPECT_STREQ(link.address(), c.wantAddress);
        EXPECT_EQ(link.port(), c.wantPort);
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
        AgentLink link(fakeTable(), nullptr, "70000", nullptr, RECORDER_PREFIX_WRAPPER);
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
            EXPECT_EQ(script.portSeen, 4464);  // 70000 & 0xFFFF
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
// threads: connects can be made to fail, sends to wait at a gate, and every
// delivered text is logged in the order its send completed.

struct Agent {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> delivered;
    int connects = 0;
    int refuse = 0;          // connect fails with this error when not 0
    bool holdSends = false;  // sends wait until released
    int heldSends = 0;       // sends waiting now
    bool holdOnlyFirst = false;
    bool firstHeld = false;
    std::atomic<int> nextSocket{100};
    void setHold(bool hold) {
        std::lock_guard<std::mutex> lock(mutex);
        holdSends = hold;
        if (!hold) firstHeld = false;
        changed.notify_all();
    }
    // Waits (boundedly) until pred holds under the mutex.
    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), pred);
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
static int qSend(AgentSocket, const char* buf, int len, int) {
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
    agentScript->delivered.push_back(std::string(buf, (size_t)len));
    agentScript->changed.notify_all();
    threadWsaError = 0;
    threadLastError = 55;  // delivery scribbles over the thread's values
    return len;
}
static int qClose(AgentSocket) { return 0; }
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

static AgentDeliverySettings background(unsigned threads, uint64_t limit) {
    AgentDeliverySettings s = agentDeliverySettings(nullptr, nullptr);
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

struct QueueFixture : testing::Test {
    Agent agent;
    void SetUp() override { agentScript = &agent; }
};

TEST_F(QueueFixture, OneThreadDeliversInOrderPendingFirstAndKeepsErrorValues) {
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       background(1, 1 << 20));
        for (int i = 1; i <= 200; ++i) {
            threadLastError = 1234;
            threadWsaError = 10035;
            sendTicket(link, i);
            ASSERT_EQ(threadLastError, 1234u);
            ASSERT_EQ(threadWsaError, 10035);
        }
    }  // the destructor delivers the rest
    ASSERT_EQ(agent.delivered.size(), 201u);
    EXPECT_EQ(agent.delivered[0], "<process pid_I4=\"1092\"/>\n");
    for (int i = 1; i <= 200; ++i) EXPECT_EQ(agent.delivered[(size_t)i], ticketLine(i));
}

TEST_F(QueueFixture, NothingRecordedNothingSentNotEvenThePendingElement) {
    { AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                     background(2, 1 << 20)); }
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       background(2, 1 << 20));
        link.flushAtExit();
    }
    EXPECT_TRUE(agent.delivered.empty());
    EXPECT_EQ(agent.connects, 0);
}

// The pending element holds back every other element until it is out, even
// with several delivery threads.
TEST_F(QueueFixture, PendingElementGoesOutBeforeAnyOther) {
    agent.holdSends = true;
    agent.holdOnlyFirst = true;
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                       background(4, 1 << 20));
        for (int i = 1; i <= 20; ++i) sendTicket(link, i);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
        // The other threads are free but must not pass the held process element.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(agent.connects, 1);
        agent.setHold(false);
    }
    ASSERT_EQ(agent.delivered.size(), 21u);
    EXPECT_EQ(agent.delivered[0], "<process pid_I4=\"1092\"/>\n");
}

// A full queue makes the recording thread wait; it goes on when the agent
// takes elements again. The elements a thread has in hand count.
TEST_F(QueueFixture, FullQueueMakesTheRecordingThreadWait) {
    const uint64_t each = ticketLine(10).size();
    agent.holdSends = true;
    AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER,
                   background(1, 3 * each));
    std::atomic<int> returned(0);
    std::thread recorder([&] {
        for (int i = 10; i < 20; ++i) {
            sendTicket(link, i);
            returned.fetch_add(1);
        }
    });
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(returned.load(), 3);  // one in hand and two queued fill the bound
    EXPECT_TRUE(link.ownsSocket((AgentSocket)100));  // the held connection's socket
    agent.setHold(false);
    recorder.join();
    EXPECT_EQ(returned.load(), 10);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == 10; }));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(agent.delivered[(size_t)i], ticketLine(10 + i));
    EXPECT_FALSE(link.ownsSocket((AgentSocket)100));
}

// An element larger than the whole bound still goes, alone.
TEST_F(QueueFixture, ElementLargerThanTheBoundGoesAlone) {
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER,
                       background(2, 8));
        for (int i = 0; i < 5; ++i) sendTicket(link, i);
    }
    EXPECT_EQ(agent.delivered.size(), 5u);
}

// An unreachable agent costs one try, then elements are dropped and counted
// until the back-off allows the next try; one message per outage, at its end.
TEST_F(QueueFixture, OutageTriesOnceDropsTheRestAndReportsOnce) {
    agent.refuse = 10061;
    AgentDeliverySettings s = background(2, 1 << 20);
    s.firstBackoff = s.backoffLimit = 3600 * 1000;  // no second try during the test
    testing::internal::CaptureStderr();
    uint64_t dropped;
    {
        AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER, s);
        for (int i = 0; i < 300; ++i) sendTicket(link, i);
        for (int wait = 0; wait < 30000 && link.droppedCount() < 301; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        link.flushAtExit();  // one last try, had anything been left
        dropped = link.droppedCount();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, 301u);
    EXPECT_LE(agent.connects, 2);  // the first try, perhaps a concurrent one
    EXPECT_EQ(err, std::string(RECORDER_PREFIX_WRAPPER) +
                       "connect() returned SOCKET_ERROR, WSAGetLastError=10061: WSAECONNREFUSED; "
                       "301 elements not delivered\n");
}

TEST_F(QueueFixture, AgentThatComesBackEndsTheOutageWithItsCount) {
    agent.refuse = 10061;
    AgentDeliverySettings s = background(1, 1 << 20);
    s.firstBackoff = 0;  // every element is a try
    s.backoffLimit = 0;
    testing::internal::CaptureStderr();
    {
        AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
        for (int i = 0; i < 3; ++i) sendTicket(link, i);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.connects == 3; }));
        {
            std::lock_guard<std::mutex> lock(agent.mutex);
            agent.refuse = 0;
        }
        sendTicket(link, 3);
        ASSERT_TRUE(agent.waitUntil([&] { return agent.delivered.size() == 1; }));
        {
            std::lock_guard<std::mutex> lock(agent.mutex);
            agent.refuse = 10061;
        }
        sendTicket(link, 4);
    }
    std::string err = testing::internal::GetCapturedStderr();
    const std::string line = std::string(RECORDER_PREFIX_WRAPPER) +
                             "connect() returned SOCKET_ERROR, WSAGetLastError=10061: WSAECONNREFUSED; ";
    EXPECT_EQ(err, line + "3 elements not delivered\n" + line + "1 element not delivered\n");
    EXPECT_EQ(agent.delivered, std::vector<std::string>{ticketLine(3)});
}

// The flush at exit sends what is queued and what a delivery thread had in
// hand and never finished (a thread killed at exit looks like this one, held
// in its send), in queue order, and leaves the link to the process's end.
static AgentLink* linkLeftAtExit;  // reachable: not a leak
TEST_F(QueueFixture, FlushAtExitSendsQueuedAndInHandElements) {
    agent.holdSends = true;
    agent.holdOnlyFirst = true;
    AgentDeliverySettings s = background(1, 1 << 20);
    linkLeftAtExit = new AgentLink(queueTable(), nullptr, nullptr, processElement(),
                                   RECORDER_PREFIX_WRAPPER, s);
    for (int i = 1; i <= 50; ++i) sendTicket(*linkLeftAtExit, i);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    threadLastError = 9;
    threadWsaError = 10;
    linkLeftAtExit->flushAtExit();
    EXPECT_EQ(threadLastError, 9u);
    EXPECT_EQ(threadWsaError, 10);
    ASSERT_EQ(agent.delivered.size(), 51u);
    EXPECT_EQ(agent.delivered[0], "<process pid_I4=\"1092\"/>\n");
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(agent.delivered[(size_t)i], ticketLine(i));
    // Later elements go on the calling thread.
    sendTicket(*linkLeftAtExit, 51);
    EXPECT_EQ(agent.delivered.back(), ticketLine(51));
    // The held thread's element completes too late to count; it stays out of
    // the queue, which the flush keeps for itself. The fixture outlives that
    // thread's last use of it: its send returns under the agent's mutex.
    agent.setHold(false);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 0; }));
}

// Before the program's exit the exiting thread waits until the delivery
// threads have sent everything, so that the end of the process finds them
// idle; the flush at detach then has nothing left to do.
TEST_F(QueueFixture, DrainBeforeExitReturnsOnceEverythingIsSent) {
    agent.holdSends = true;
    AgentLink link(queueTable(), nullptr, nullptr, processElement(), RECORDER_PREFIX_WRAPPER,
                   background(2, 1 << 20));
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
    EXPECT_EQ(agent.delivered.size(), 21u);  // nothing sent twice
}

// Other threads that go on recording during the wait do not hold the exit up:
// it waits for what was queued when it began, however busy the program stays.
static int slowSend(AgentSocket s, const char* buf, int len, int flags) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return qSend(s, buf, len, flags);
}
TEST_F(QueueFixture, DrainBeforeExitWaitsOnlyForWhatWasQueued) {
    AgentWinsock t = queueTable();
    t.fnSend = slowSend;
    AgentLink link(t, nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, background(1, 1 << 20));
    for (int i = 1; i <= 20; ++i) sendTicket(link, i);
    std::atomic<bool> stop(false);
    std::thread busy([&] {
        for (int i = 1000; !stop.load(); ++i) {
            sendTicket(link, i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    link.drainBeforeExit();
    std::vector<std::string> delivered;
    {
        std::lock_guard<std::mutex> lock(agent.mutex);
        delivered = agent.delivered;
    }
    stop.store(true);
    busy.join();
    ASSERT_GE(delivered.size(), 20u);
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(delivered[(size_t)i - 1], ticketLine(i));
}

// A delivery that makes no progress at all (a hung agent) holds the exit up
// only for the connect and send bounds; the flush at detach sends the rest.
TEST_F(QueueFixture, DrainBeforeExitGivesUpWhenNothingFinishes) {
    agent.holdSends = true;
    AgentDeliverySettings s = background(1, 1 << 20);
    s.connectTimeout = s.sendTimeout = 20;
    AgentLink link(queueTable(), nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, s);
    for (int i = 1; i <= 3; ++i) sendTicket(link, i);
    ASSERT_TRUE(agent.waitUntil([&] { return agent.heldSends == 1; }));
    link.drainBeforeExit();
    EXPECT_TRUE(agent.delivered.empty());
    agent.setHold(false);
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
TEST_F(QueueFixture, FlushAtExitResendsAnElementWhoseFinNeverWent) {
    shutdownHeld = false;
    shutdownReleased = false;
    AgentWinsock t = queueTable();
    t.fnShutdownSend = heldShutdown;
    t.fnSetLinger = noLinger;
    linkWithHeldShutdown =
        new AgentLink(t, nullptr, nullptr, nullptr, RECORDER_PREFIX_WRAPPER, background(1, 1 << 20));
    sendTicket(*linkWithHeldShutdown, 1);
    for (int wait = 0; wait < 30000 && !shutdownHeld.load(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(shutdownHeld.load());
    linkWithHeldShutdown->flushAtExit();
    EXPECT_EQ(agent.delivered, std::vector<std::string>(2, ticketLine(1)));
    // Let go, the thread then waits for good for the lock the flush kept.
    shutdownReleased = true;
}

// ---------------------------------------------------------------------------
// The outage's schedule, on a made-up clock.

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
        if (step.mayTry)
            outageFailed(&o, step.now, b, "connect", 10060);
        else
            outageDropped(&o);
    }
    AgentOutage ended;
    ASSERT_TRUE(outageRecovered(&o, &ended));
    EXPECT_EQ(ended.dropped, 1u + sizeof steps / sizeof steps[0]);
    EXPECT_EQ(ended.error, 10061);  // the error that began it
    EXPECT_FALSE(o.down);
    EXPECT_FALSE(outageRecovered(&o, &ended));  // nothing to end now
    EXPECT_TRUE(outageMayTry(&o, 0, b));
}

TEST(AgentDeliverySettings, VariablesSelectModeAndBound) {
    struct Case {
        const char* delivery;
        const char* queue;
        bool background;
        uint64_t limit;
    } cases[] = {
        {nullptr, nullptr, true, 64u << 20},
        {"synchronous", nullptr, false, 64u << 20},
        {"background", "1000", true, 1000},
        {"", "16K", true, 16384},
        {nullptr, "3m", true, 3u << 20},
        {nullptr, "1G", true, 1u << 30},
        {nullptr, "12x", true, 64u << 20},
        {nullptr, "-5", true, 64u << 20},
        {nullptr, "99999999999999999999", true, 64u << 20},
    };
    for (const Case& c : cases) {
        AgentDeliverySettings s = agentDeliverySettings(c.delivery, c.queue);
        EXPECT_EQ(s.background, c.background) << (c.delivery ? c.delivery : "-");
        EXPECT_EQ(s.queueLimit, c.limit) << (c.queue ? c.queue : "-");
    }
}

// ---------------------------------------------------------------------------
// Real sockets: many recording threads, every element arrives once, the
// process element first; an agent that is absent or never accepts costs the
// program nothing but one message.

TEST(AgentLinkBackground, ManyThreadsEveryElementArrivesOnceProcessFirst) {
    LocalListener agent;
    const int threads = 8, each = 100;
    {
        AgentLink link(nativeTable(), "127.0.0.1", portText(agent.port).c_str(), processElement(),
                       RECORDER_PREFIX_WRAPPER, agentDeliverySettings(nullptr, nullptr));
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) sendTicket(link, t * each + i);
            });
        for (std::thread& th : pool) th.join();
    }
    std::vector<std::string> got = agent.waitFor(threads * each + 1);
    ASSERT_EQ(got.size(), (size_t)threads * each + 1);
    EXPECT_EQ(got[0], "<process pid_I4=\"1092\"/>\n");
    std::sort(got.begin() + 1, got.end());
    std::vector<std::string> want;
    for (int i = 0; i < threads * each; ++i) want.push_back(ticketLine(i));
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1));
}

TEST(AgentLinkBackground, AbsentAndUnresponsiveAgentsCostOneMessage) {
    // Absent: refused at once. Unresponsive: listening with a backlog that
    // fills and is never served, so connects run into their time bound.
    DeadPort dead;
    int stuck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(stuck, 0);
    socklen_t len = sizeof a;
    getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len);
    int ports[] = {dead.port, ntohs(a.sin_port)};
    for (int port : ports) {
        AgentDeliverySettings s = agentDeliverySettings(nullptr, nullptr);
        s.connectTimeout = 200;
        s.exitInFlightWait = 5000;  // live threads here, unlike at a real exit: let them finish
        testing::internal::CaptureStderr();
        uint64_t dropped;
        {
            AgentLink link(nativeTable(), "127.0.0.1", portText(port).c_str(), processElement(),
                           RECORDER_PREFIX_WRAPPER, s);
            for (int i = 0; i < 2000; ++i) {
                errno = EAGAIN;
                sendTicket(link, i);
                ASSERT_EQ(errno, EAGAIN);
            }
            link.flushAtExit();
            dropped = link.droppedCount();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GT(dropped, 0u) << port;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // one message
        EXPECT_NE(err.find("elements not delivered"), std::string::npos) << err;
    }
    close(stuck);
}
