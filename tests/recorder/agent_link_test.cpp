#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
        EXPECT_EQ(got[ticket], "<send ticket_I4=\"" + std::to_string(ticket) +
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
    AgentWinsock t = {fakeSocket, fakeConnect, fakeSend, fakeClose, fakeInetAddr,
                      fakeHtons,  fakeWsaGet,  fakeWsaSet, fakeGet,  fakeSet};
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
            std::string head = prefix + c.message + ": ";
            EXPECT_EQ(err.substr(0, head.size()), head);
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
                             std::to_string(ECONNREFUSED) + ": ";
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
