// The recording rules of the eleven recorded calls, run against a scripted
// RealWinsock: what each call writes, what it returns, and the error values
// the caller sees afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_link.h"
#include "fake_winsock.h"
#include "proxy_record.h"

namespace {

// ---- scripted real functions --------------------------------------------

std::string ownInet4() {
    const unsigned char a[16] = {2, 0, 0xc3, 0x50, 127, 0, 0, 1};
    return std::string((const char*)a, sizeof a);
}

struct Script {
    int result = 0;               // int results of the data and connection calls
    ProxySocket socketResult = 0;  // accept
    int error = 0;                // WSA error the real call leaves
    std::string bytes;            // what recv/WSARecv deliver
    bool pending = false;         // WSARecv: SOCKET_ERROR + WSA_IO_PENDING
    int waitOk = 1;               // WSAGetOverlappedResult's result
    ProxyHostent* host = nullptr;
    ProxyAddrinfo* list = nullptr;
    uintptr_t task = 0;
    int waits = 0;                // how often WSAGetOverlappedResult ran
    ProxyCompletionRoutine passedRoutine = nullptr;  // what the real call was handed
    const ProxySockaddr* to = nullptr;  // sendto/WSASendTo's peer
    std::string from;                   // recvfrom's peer, as bytes
    bool keepsErrors = false;           // the real call leaves the error values alone
    std::string ownAddress = ownInet4();  // what getsockname reports
    int socketType = 1;
};
Script script;
// The peer the connect-by fakes report: 10.0.0.1 port 80.
ProxySockaddr inet4Peer() {
    ProxySockaddr a = {};
    a.sa_family = 2;
    const unsigned char rest[] = {0, 80, 10, 0, 0, 1};
    memcpy(a.sa_data, rest, sizeof rest);
    return a;
}

// What a real call leaves in both error values (one value on Windows).
void realLeaves(int error) {
    if (script.keepsErrors) return;
    fakeWsaError = error;
    fakeThreadError = error;
}
// What the recording's own calls (clock, lookups, delivery) may leave behind.
void recordingDisturbsErrors() {
    fakeWsaError = 4242;
    fakeThreadError = 4343;
}

int fakeConnect(ProxySocket, const ProxySockaddr*, int) {
    realLeaves(script.error);
    return script.result;
}
int fakeWSAConnect(ProxySocket, const ProxySockaddr*, int, ProxyWsaBuf*, ProxyWsaBuf*, void*, void*) {
    realLeaves(script.error);
    return script.result;
}
ProxySocket fakeAccept(ProxySocket, ProxySockaddr*, int*) {
    realLeaves(script.error);
    return script.socketResult;
}
int fakeCloseSocket(ProxySocket) {
    realLeaves(script.error);
    return script.result;
}
int fakeSend(ProxySocket, const char*, int, int) {
    realLeaves(script.error);
    return script.result;
}
int fakeRecv(ProxySocket, char* buf, int len, int) {
    realLeaves(script.error);
    memcpy(buf, script.bytes.data(), std::min<size_t>((size_t)len, script.bytes.size()));
    return script.result;
}
int fakeWSASend(ProxySocket, ProxyWsaBuf*, uint32_t, uint32_t* sent, uint32_t, ProxyOverlapped*,
                ProxyCompletionRoutine routine) {
    script.passedRoutine = routine;
    if (script.pending) {
        fakeWsaError = fakeThreadError = PROXY_WSA_IO_PENDING;
        return PROXY_SOCKET_ERROR;
    }
    realLeaves(script.error);
    if (sent != nullptr) *sent = script.result > 0 ? (uint32_t)script.result : 0;
    return script.result;
}
void scatter(ProxyWsaBuf* buffers, uint32_t count, uint32_t* received) {
    size_t at = 0;
    for (uint32_t i = 0; i < count && at < script.bytes.size(); ++i) {
        size_t n = std::min<size_t>(buffers[i].len, script.bytes.size() - at);
        memcpy(buffers[i].buf, script.bytes.data() + at, n);
        at += n;
    }
    if (received != nullptr) *received = (uint32_t)at;
}
int fakeWSARecv(ProxySocket, ProxyWsaBuf* buffers, uint32_t count, uint32_t* received, uint32_t*,
                ProxyOverlapped*, ProxyCompletionRoutine routine) {
    script.passedRoutine = routine;
    if (script.pending) {
        fakeWsaError = fakeThreadError = PROXY_WSA_IO_PENDING;
        return PROXY_SOCKET_ERROR;
    }
    realLeaves(script.error);
    if (script.result == PROXY_SOCKET_ERROR)
        return script.result;  // a failed receive leaves the count location alone
    scatter(buffers, count, received);
    return script.result;
}
void completionRoutine(uint32_t, uint32_t, ProxyOverlapped*, uint32_t) {}

// The pending receive completes into the buffers the test registered.
ProxyWsaBuf* pendingBuffers;
uint32_t pendingBufferCount;
int fakeGetOverlapped(ProxySocket, ProxyOverlapped*, uint32_t* transferred, int, uint32_t*) {
    ++script.waits;
    if (!script.waitOk) {
        realLeaves(script.error);
        *transferred = 0;
        return 0;
    }
    if (pendingBuffers != nullptr)
        scatter(pendingBuffers, pendingBufferCount, transferred);
    else
        *transferred = (uint32_t)script.bytes.size();  // the bytes are in place already
    realLeaves(script.error);
    return 1;
}
ProxyHostent* fakeGetHostByName(const char*) {
    realLeaves(script.error);
    return script.host;
}
uintptr_t fakeAsyncGetHostByName(void*, uint32_t, const char*, char*, int) {
    realLeaves(script.error);
    return script.task;
}
int fakeGetAddrInfo(const char*, const char*, const ProxyAddrinfo*, ProxyAddrinfo** result) {
    realLeaves(script.error);
    if (result != nullptr) *result = script.list;
    return script.result;
}
char* fakeInetNtoa(ProxyInAddr in) {
    recordingDisturbsErrors();
    static char text[16];
    const unsigned char* b = (const unsigned char*)&in.s_addr_;
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}
uint16_t fakeNtohs(uint16_t v) {
    recordingDisturbsErrors();
    return ntohs(v);
}
int fakeSendTo(ProxySocket, const char*, int, int, const ProxySockaddr* to, int) {
    script.to = to;
    realLeaves(script.error);
    return script.result;
}
int fakeRecvFrom(ProxySocket s, char* buf, int len, int flags, ProxySockaddr* from, int* fromlen) {
    int r = fakeRecv(s, buf, len, flags);
    if (from != nullptr && fromlen != nullptr && r >= 0) {
        memcpy(from, script.from.data(), script.from.size());
        *fromlen = (int)script.from.size();
    }
    return r;
}
int fakeWSASendTo(ProxySocket s, ProxyWsaBuf* buffers, uint32_t count, uint32_t* sent,
                  uint32_t flags, const ProxySockaddr* to, int, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine) {
    script.to = to;
    return fakeWSASend(s, buffers, count, sent, flags, overlapped, routine);
}
int fakeWSARecvFrom(ProxySocket s, ProxyWsaBuf* buffers, uint32_t count, uint32_t* received,
                    uint32_t* flags, ProxySockaddr* from, int* fromlen,
                    ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    int r = fakeWSARecv(s, buffers, count, received, flags, overlapped, routine);
    if (r == 0 && from != nullptr && fromlen != nullptr) {
        memcpy(from, script.from.data(), script.from.size());
        *fromlen = (int)script.from.size();
    }
    return r;
}
// WSAIoctl hands out script.extension as the provider's function.
void* extensionOut;
int fakeWSAIoctl(ProxySocket, uint32_t, void*, uint32_t, void* out, uint32_t outLength, uint32_t*,
                 ProxyOverlapped*, ProxyCompletionRoutine) {
    realLeaves(script.error);
    if (script.result == 0 && out != nullptr && outLength >= sizeof(void*))
        memcpy(out, &extensionOut, sizeof(void*));
    return script.result;
}
int fakeGetAddrInfoW(const uint16_t*, const uint16_t*, const ProxyAddrinfo*,
                     ProxyAddrinfo** result) {
    realLeaves(script.error);
    if (result != nullptr) *result = script.list;
    return script.result;
}
// ConnectEx and AcceptEx: TRUE, or FALSE with script.error (pending or not).
int fakeConnectEx(ProxySocket, const ProxySockaddr*, int, void*, uint32_t length, uint32_t* sent,
                  ProxyOverlapped*) {
    realLeaves(script.error);
    if (script.result != 0) return 0;
    if (sent != nullptr) *sent = length;
    return 1;
}
int fakeAcceptEx(ProxySocket, ProxySocket, void* output, uint32_t length, uint32_t, uint32_t,
                 uint32_t* received, ProxyOverlapped*) {
    realLeaves(script.error);
    if (script.result != 0) return 0;
    size_t n = std::min<size_t>(length, script.bytes.size());
    memcpy(output, script.bytes.data(), n);
    if (received != nullptr) *received = (uint32_t)n;
    return 1;
}

ProxyAddrinfoEx* exList;
int fakeGetAddrInfoExA(const char*, const char*, uint32_t, void*, const ProxyAddrinfoEx*,
                       ProxyAddrinfoEx** result, void*, ProxyOverlapped* overlapped, void*, void*) {
    realLeaves(script.error);
    if (result != nullptr) *result = overlapped != nullptr ? nullptr : exList;
    return overlapped != nullptr ? PROXY_WSA_IO_PENDING : 0;
}
int fakeGetAddrInfoExW(const uint16_t*, const uint16_t*, uint32_t, void*, const ProxyAddrinfoEx*,
                       ProxyAddrinfoEx** result, void*, ProxyOverlapped* overlapped, void*, void*) {
    return fakeGetAddrInfoExA(nullptr, nullptr, 0, nullptr, nullptr, result, nullptr, overlapped,
                              nullptr, nullptr);
}
int fakeGetPeerName(ProxySocket, ProxySockaddr* name, int* namelen) {
    recordingDisturbsErrors();
    ProxySockaddr peer = inet4Peer();
    memcpy(name, &peer, sizeof peer);
    *namelen = sizeof peer;
    return 0;
}
ProxySocket fakeWSAAccept(ProxySocket, ProxySockaddr*, int*, void*, uintptr_t) {
    realLeaves(script.error);
    return script.socketResult;
}
int fakeConnectByNameA(ProxySocket, const char*, const char*, uint32_t*, ProxySockaddr*,
                       uint32_t* remoteLength, ProxySockaddr* remote, const void*, void*) {
    realLeaves(script.error);
    if (script.result != 0) return 0;
    if (remote != nullptr && remoteLength != nullptr) {
        ProxySockaddr peer = inet4Peer();
        memcpy(remote, &peer, sizeof peer);
        *remoteLength = sizeof peer;
    }
    return 1;
}
int fakeConnectByNameW(ProxySocket s, const uint16_t*, const uint16_t*, uint32_t* localLength,
                       ProxySockaddr* local, uint32_t* remoteLength, ProxySockaddr* remote,
                       const void* timeout, void* reserved) {
    return fakeConnectByNameA(s, nullptr, nullptr, localLength, local, remoteLength, remote,
                              timeout, reserved);
}
int fakeConnectByList(ProxySocket s, const void*, uint32_t* localLength, ProxySockaddr* local,
                      uint32_t* remoteLength, ProxySockaddr* remote, const void* timeout,
                      void* reserved) {
    return fakeConnectByNameA(s, nullptr, nullptr, localLength, local, remoteLength, remote,
                              timeout, reserved);
}

// Every socket is a stream socket bound to 127.0.0.1 port 0xc350, unless the
// script says otherwise (datagram, or an IPv6 address, or none).
int fakeGetSockName(ProxySocket, ProxySockaddr* name, int* namelen) {
    recordingDisturbsErrors();
    if (script.ownAddress.empty()) return PROXY_SOCKET_ERROR;
    if (*namelen < (int)script.ownAddress.size()) return PROXY_SOCKET_ERROR;
    memcpy(name, script.ownAddress.data(), script.ownAddress.size());
    *namelen = (int)script.ownAddress.size();
    return 0;
}
int fakeGetSockOpt(ProxySocket, int level, int option, char* value, int* length) {
    recordingDisturbsErrors();
    if (level != PROXY_SOL_SOCKET || option != PROXY_SO_TYPE || *length < 4) return -1;
    memcpy(value, &script.socketType, 4);
    *length = 4;
    return 0;
}

RealWinsock makeReal() {
    RealWinsock real = fakeErrorsReal();
    real.connect = fakeConnect;
    real.WSAConnect = fakeWSAConnect;
    real.accept = fakeAccept;
    real.closesocket = fakeCloseSocket;
    real.send = fakeSend;
    real.recv = fakeRecv;
    real.WSASend = fakeWSASend;
    real.WSARecv = fakeWSARecv;
    real.gethostbyname = fakeGetHostByName;
    real.WSAAsyncGetHostByName = fakeAsyncGetHostByName;
    real.getaddrinfo = fakeGetAddrInfo;
    real.inet_ntoa = fakeInetNtoa;
    real.ntohs = fakeNtohs;
    real.WSAGetOverlappedResult = fakeGetOverlapped;
    real.sendto = fakeSendTo;
    real.recvfrom = fakeRecvFrom;
    real.WSASendTo = fakeWSASendTo;
    real.WSARecvFrom = fakeWSARecvFrom;
    real.WSAIoctl = fakeWSAIoctl;
    real.GetAddrInfoW = fakeGetAddrInfoW;
    real.GetAddrInfoExA = fakeGetAddrInfoExA;
    real.GetAddrInfoExW = fakeGetAddrInfoExW;
    real.getpeername = fakeGetPeerName;
    real.WSAAccept = fakeWSAAccept;
    real.WSAConnectByNameA = fakeConnectByNameA;
    real.WSAConnectByNameW = fakeConnectByNameW;
    real.WSAConnectByList = fakeConnectByList;
    real.getsockname = fakeGetSockName;
    real.getsockopt = fakeGetSockOpt;
    return real;
}
const RealWinsock fakeReal = makeReal();

// ---- clock, tickets, sink ------------------------------------------------

const int64_t kStart = 1200000000000LL;  // "1176592e000"
int64_t clockNow;
int32_t tickets;
int64_t fakeNow() {
    recordingDisturbsErrors();
    int64_t t = clockNow;
    clockNow += 15;  // every later reading is 15 ms on
    return t;
}
int32_t fakeTicket() {
    recordingDisturbsErrors();
    return ++tickets;
}
uint32_t fakePid() {
    recordingDisturbsErrors();
    return 0xd4c;
}

std::vector<std::string> lines;
void capture(void*, EventElement& element) {
    element.finish();
    lines.push_back(std::string(element.text(), element.length()));
    recordingDisturbsErrors();  // a delivery may leave any error behind
}

// Overlapped operations in flight, and our completion routine: it records,
// then calls the program's routine as the platform would have.
PendingTable pending;
struct RoutineCall {
    uint32_t error, transferred;
    ProxyOverlapped* overlapped;
};
std::vector<RoutineCall> programRoutineCalls;
void programRoutine(uint32_t error, uint32_t transferred, ProxyOverlapped* overlapped, uint32_t) {
    programRoutineCalls.push_back({error, transferred, overlapped});
}
extern const ProxyRecorder recorder;
void ourRoutine(uint32_t error, uint32_t transferred, ProxyOverlapped* overlapped, uint32_t flags) {
    ProxyCompletionRoutine program = recordRoutineCompletion(recorder, error, transferred, overlapped);
    if (program != nullptr) program(error, transferred, overlapped, flags);
}

ProxyExtensions extensions;
int wrappedConnectEx;  // stand-ins for our wrappers' addresses
int wrappedAcceptEx;

const ProxyRecorder recorder = {&fakeReal, fakeNow, fakeTicket, fakePid, capture, nullptr,
                                &pending, ourRoutine, &extensions,
                                {&wrappedConnectEx, &wrappedAcceptEx, nullptr, nullptr}};

class Record : public ::testing::Test {
protected:
    Record() { pendingInit(&pending, 64); }
    ~Record() override { pendingDestroy(&pending); }
    void SetUp() override {
        programRoutineCalls.clear();
        for (auto& real : extensions.real) real.store(nullptr);
        script = Script();
        pendingBuffers = nullptr;  // an earlier test's buffers are gone
        fakeWsaError = 0;
        fakeThreadError = 0;
        clockNow = kStart;
        tickets = 1;  // the process element has taken ticket 1
        lines.clear();
    }
};

ProxySockaddr inet4(const char* ip, uint16_t port) {
    ProxySockaddrIn in;
    memset(&in, 0, sizeof in);
    in.sin_family = PROXY_AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    ProxySockaddr out;
    memcpy(&out, &in, sizeof out);
    return out;
}

ProxySockaddrIn6 inet6(const char* ip, uint16_t port) {
    ProxySockaddrIn6 in6;
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = PROXY_AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, in6.sin6_addr);
    return in6;
}

const char* kHead = "timestamp_I8=\"1176592e000\" ticket_I4=\"2\"";
// The end of a transfer that took one clock step, and of any element that
// does not lead with the pid; a connected or accepted socket's own side.
const std::string kTail = " duration_I4=\"f\" pid_I4=\"d4c\"";
const std::string kPidLast = " pid_I4=\"d4c\"";
const std::string kOwn = " type_I4=\"1\" localip_AS=\"127.0.0.1\" localport_I4=\"c350\"";

std::string hex(uint64_t v) {
    char text[32];
    snprintf(text, sizeof text, "%llx", (unsigned long long)v);
    return text;
}

// An OVERLAPPED's place: only its address matters to the recorder.
struct WSAOVERLAPPEDStandIn {
    uint64_t words[4] = {};
    ProxyOverlapped* p() { return reinterpret_cast<ProxyOverlapped*>(words); }
};

// ---- connection calls --------------------------------------------------

TEST_F(Record, ConnectElementsByFamilyAndCall) {
    ProxySockaddr v4 = inet4("10.0.0.1", 80);
    ProxySockaddrIn6 v6 = inet6("fe80::1", 443);
    ProxySockaddrIn6 loop6 = inet6("::1", 8080);
    ProxySockaddr odd = v4;
    odd.sa_family = 99;
    struct Case {
        bool wsa;
        const void* name;
        int namelen;
        int result;
        const char* attributes;  // between socket and duration
        const char* family;
    } cases[] = {
        {false, &v4, 16, 0, " ip_AS=\"10.0.0.1\" port_I4=\"50\"", "AF_INET"},
        {true, &v4, 16, -1, " ip_AS=\"10.0.0.1\" port_I4=\"50\"", "AF_INET"},
        {false, &v6, 28, 0, "", "AF_INET6"},  // connect writes no IPv6 address
        {true, &v6, 28, 0, " ip_AS=\"fe80:0:0:0:0:0:0:1\" port_I4=\"1bb\"", "AF_INET6"},
        {true, &loop6, 28, 0, " ip_AS=\"0:0:0:0:0:0:0:1\" port_I4=\"1f90\"", "AF_INET6"},
        {false, &odd, 16, -1, "", ""},
        // Missing or short addresses are not read; the real call decides.
        {false, nullptr, 16, -1, "", ""},
        {true, nullptr, 0, -1, "", ""},
        {false, &v4, 1, -1, "", ""},
        {false, &v4, 4, -1, "", ""},
        {true, &v6, 16, -1, "", ""},
    };
    for (const Case& c : cases) {
        SetUp();
        script.result = c.result;
        script.error = c.result == 0 ? 0 : 10061;
        const ProxySockaddr* name = (const ProxySockaddr*)c.name;
        int r = c.wsa ? recordWSAConnect(recorder, 0x1f4, name, c.namelen, nullptr, nullptr,
                                         nullptr, nullptr)
                      : recordConnect(recorder, 0x1f4, name, c.namelen);
        SCOPED_TRACE(c.attributes);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(fakeWsaError, script.error) << "the real call's error survives delivery";
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<connect pid_I4=\"d4c\" family_AS=\"") + c.family +
                                "\" " + kHead + " socket_U4=\"1f4\"" + c.attributes +
                                " duration_I4=\"f\" return_I4=\"" +
                                (c.result == 0 ? "0\"" + kOwn : "ffffffff\"") + "/>\n");
    }
}

TEST_F(Record, AcceptAndCloseRecordOnlySuccessesButAlwaysDrawTickets) {
    script.socketResult = PROXY_INVALID_SOCKET;
    script.error = 10035;
    EXPECT_EQ(recordAccept(recorder, 7, nullptr, nullptr), PROXY_INVALID_SOCKET);
    EXPECT_EQ(fakeWsaError, 10035);
    script.result = -1;
    script.error = 10038;
    EXPECT_EQ(recordCloseSocket(recorder, 12345), -1);
    EXPECT_EQ(fakeWsaError, 10038);
    EXPECT_TRUE(lines.empty());

    script.socketResult = 0x2a;
    script.error = 0;
    EXPECT_EQ(recordAccept(recorder, 7, nullptr, nullptr), (ProxySocket)0x2a);
    script.result = 0;
    EXPECT_EQ(recordCloseSocket(recorder, 0x2a), 0);
    ASSERT_EQ(lines.size(), 2u);
    // Tickets 2 and 3 went to the failed calls.
    EXPECT_EQ(lines[0], "<accept pid_I4=\"d4c\" timestamp_I8=\"1176592e01e\" ticket_I4=\"4\" "
                        "from_U4=\"7\" socket_U4=\"2a\"" + kOwn + "/>\n");
    EXPECT_EQ(lines[1], "<close timestamp_I8=\"1176592e02d\" ticket_I4=\"5\" socket_U4=\"2a\"" +
                            kPidLast + "/>\n");
}

TEST_F(Record, ConnectionsEndWithTheSocketsTypeAndOwnAddress) {
    ProxySockaddrIn6 own6 = inet6("::1", 0xc351);
    struct Case {
        std::string own;  // getsockname's answer; empty: it fails
        int type;
        const char* expected;
    } cases[] = {
        {ownInet4(), 1, " type_I4=\"1\" localip_AS=\"127.0.0.1\" localport_I4=\"c350\""},
        // A connected datagram socket; an IPv6 one in the eight-group form.
        {std::string((const char*)&own6, sizeof own6), 2,
         " type_I4=\"2\" localip_AS=\"0:0:0:0:0:0:0:1\" localport_I4=\"c351\""},
        {"", 1, " type_I4=\"1\""},
    };
    ProxySockaddr to = inet4("10.0.0.1", 80);
    for (const Case& c : cases) {
        SetUp();
        script.ownAddress = c.own;
        script.socketType = c.type;
        script.socketResult = 0x2a;
        EXPECT_EQ(recordConnect(recorder, 7, &to, sizeof to), 0);
        EXPECT_EQ(recordAccept(recorder, 7, nullptr, nullptr), (ProxySocket)0x2a);
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines)
            EXPECT_EQ(line.substr(line.size() - 3 - strlen(c.expected)),
                      std::string(c.expected) + "/>\n");
    }
}

// ---- data transfer -----------------------------------------------------

TEST_F(Record, SendRecordsEveryOfferedByteWhateverTheResult) {
    struct Case {
        std::string bytes;
        int result, error;
        const char* expected;
    } cases[] = {
        {"HELLO\r\n", 7, 0, " data_AS=\"HELLO\\x0d&#x0a;\" length_I4=\"7\" return_I4=\"7\""},
        {"partial", 3, 0, " data_AS=\"partial\" length_I4=\"7\" return_I4=\"3\""},
        // A lost connection took none of the bytes; a send that would block
        // keeps them as offered.
        {"lost", -1, 10054, " data_AS=\"\" length_I4=\"4\" return_I4=\"ffffffff\" error_I4=\"2746\""},
        {"aborted", -1, 10053, " data_AS=\"\" length_I4=\"7\" return_I4=\"ffffffff\" error_I4=\"2745\""},
        {"wait", -1, 10035, " data_AS=\"wait\" length_I4=\"4\" return_I4=\"ffffffff\""},
        {std::string("a\0\"<\\b", 6), 6, 0,
         " data_AS=\"a\\x00&#x22;&#x3c;\\\\b\" length_I4=\"6\" return_I4=\"6\""},
        {"", 0, 0, " length_I4=\"0\" return_I4=\"0\""},
    };
    for (const Case& c : cases) {
        SetUp();
        script.result = c.result;
        script.error = c.error;
        EXPECT_EQ(recordSend(recorder, 0x1f4, c.bytes.data(), (int)c.bytes.size(), 0), c.result);
        EXPECT_EQ(fakeWsaError, c.error) << "the real call's error survives delivery";
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<send ") + kHead + " socket_U4=\"1f4\"" + c.expected +
                                kTail + "/>\n");
    }
}

TEST_F(Record, RecvRecordsReceivedBytesTheClosesAndLostConnections) {
    char buffer[64];
    struct Case {
        std::string bytes;
        int result, flags, error;
        const char* expected;  // null: nothing recorded
    } cases[] = {
        {"hello", 5, 0, 0, " data_AS=\"hello\" length_I4=\"40\" return_I4=\"5\""},
        {"peek", 4, PROXY_MSG_PEEK, 0, " data_AS=\"peek\" length_I4=\"40\" return_I4=\"4\""},
        {"", 0, 0, 0, " data_AS=\"\" length_I4=\"40\" return_I4=\"0\""},  // the peer closed
        {"", -1, 0, 10054, " data_AS=\"\" length_I4=\"40\" return_I4=\"ffffffff\" error_I4=\"2746\""},
        {"", -1, 0, 10060, " data_AS=\"\" length_I4=\"40\" return_I4=\"ffffffff\" error_I4=\"274c\""},
        {"", -1, 0, 10058, " data_AS=\"\" length_I4=\"40\" return_I4=\"ffffffff\" error_I4=\"274a\""},
        {"", -1, 0, 10035, nullptr},  // would block
        {"", -1, 0, 10038, nullptr},  // not a socket
    };
    for (const Case& c : cases) {
        SetUp();
        script.bytes = c.bytes;
        script.result = c.result;
        script.error = c.error;
        EXPECT_EQ(recordRecv(recorder, 0x1f4, buffer, sizeof buffer, c.flags), c.result);
        EXPECT_EQ(tickets, 2) << "a ticket is drawn either way";
        if (c.expected == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(fakeWsaError, c.error);
        EXPECT_EQ(lines[0], std::string("<receive ") + kHead + " socket_U4=\"1f4\"" + c.expected +
                                kTail + "/>\n");
    }
}

TEST_F(Record, WSASendGathersAllBuffers) {
    char a[] = "ab", b[] = "", c[] = "cde";
    ProxyWsaBuf three[] = {{2, a}, {0, b}, {3, c}};
    ProxyWsaBuf empty[] = {{0, a}, {0, c}};
    script.result = -1;
    script.error = 10035;
    EXPECT_EQ(recordWSASend(recorder, 9, three, 3, nullptr, 0, nullptr, nullptr), -1);
    script.result = 0;
    EXPECT_EQ(recordWSASend(recorder, 9, empty, 2, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(recordWSASend(recorder, 9, nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" socket_U4=\"9\" data_AS=\"abcde\" length_U4=\"5\" return_I4=\"ffffffff\"" + kTail + "/>"),
              std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" socket_U4=\"9\" length_U4=\"0\" return_I4=\"0\"" + kTail + "/>"),
              std::string::npos);
    EXPECT_NE(lines[2].find(" socket_U4=\"9\" length_U4=\"0\" return_I4=\"0\"" + kTail + "/>"),
              std::string::npos);
}

TEST_F(Record, WSASendBeyondA32BitLengthIsDroppedUnread) {
    // The buffers are never read: the fake real call ignores them and the
    // total cannot be written, so the element is dropped.
    ProxyWsaBuf huge[] = {{0xffffffffu, nullptr}, {0xffffffffu, nullptr}};
    script.result = 7;
    EXPECT_EQ(recordWSASend(recorder, 9, huge, 2, nullptr, 0, nullptr, nullptr), 7);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Record, WSARecvSplitsTheReceivedCountOverItsBuffers) {
    char b1[4], b2[8], b3[2];
    struct Case {
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"hello", " data_AS=\"hell\" length_U4=\"4\" data_AS=\"o\" length_U4=\"1\" length_U4=\"0\""},
        {"full", " data_AS=\"full\" length_U4=\"4\" length_U4=\"0\" length_U4=\"0\""},
        {"0123456789ab", " data_AS=\"0123\" length_U4=\"4\" data_AS=\"456789ab\" length_U4=\"8\""
                         " length_U4=\"0\""},
        {"0123456789abXY", " data_AS=\"0123\" length_U4=\"4\" data_AS=\"456789ab\" length_U4=\"8\""
                           " data_AS=\"XY\" length_U4=\"2\""},
    };
    for (const Case& c : cases) {
        SetUp();
        ProxyWsaBuf buffers[] = {{4, b1}, {8, b2}, {2, b3}};
        script.bytes = c.bytes;
        uint32_t received = 0, flags = 0;
        EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 3, &received, &flags, nullptr, nullptr), 0);
        EXPECT_EQ(received, c.bytes.size());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<receive ") + kHead + " socket_U4=\"3\"" + c.expected +
                                " return_I4=\"0\"" + kTail + "/>\n");
    }
}

TEST_F(Record, WSARecvWritesNothingForPeeksOrNoCountLocation) {
    char b[8];
    ProxyWsaBuf buffers[] = {{8, b}};
    uint32_t received = 0, peek = PROXY_MSG_PEEK, flags = 0;
    script.bytes = "data";
    EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &peek, nullptr, nullptr), 0);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, nullptr, &flags, nullptr, nullptr), 0);
    script.result = -1;
    script.error = 10035;
    EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &flags, nullptr, nullptr), -1);
    EXPECT_EQ(fakeWsaError, 10035);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(tickets, 4);
}

TEST_F(Record, WSARecvRecordsTheClosesAndLostConnections) {
    char b[8];
    ProxyWsaBuf buffers[] = {{8, b}};
    uint32_t received = 0, flags = 0;
    script.bytes = "";
    EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &flags, nullptr, nullptr), 0);
    script.result = -1;
    script.error = 10054;
    EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &flags, nullptr, nullptr), -1);
    EXPECT_EQ(fakeWsaError, 10054);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("<receive ") + kHead +
                            " socket_U4=\"3\" data_AS=\"\" length_U4=\"0\" return_I4=\"0\"" + kTail +
                            "/>\n");
    EXPECT_NE(lines[1].find(" socket_U4=\"3\" data_AS=\"\" length_U4=\"0\" return_I4=\"ffffffff\""
                            " error_I4=\"2746\" duration_I4=\"f\" pid_I4=\"d4c\"/>"),
              std::string::npos) << lines[1];
}

TEST_F(Record, WSARecvIgnoresACountLeftFromAnEarlierCall) {
    char b[8] = "old";
    ProxyWsaBuf buffers[] = {{8, b}};
    ProxyOverlapped* overlapped = reinterpret_cast<ProxyOverlapped*>(&b);
    struct Case {
        bool pending;
        ProxyOverlapped* overlapped;
        ProxyCompletionRoutine routine;
        int error;
    } cases[] = {
        {false, nullptr, nullptr, 10035},                          // failed at once
        {true, overlapped, completionRoutine, PROXY_WSA_IO_PENDING},  // left to its routine
    };
    for (const Case& c : cases) {
        SetUp();
        script.result = PROXY_SOCKET_ERROR;
        script.error = c.error;
        script.pending = c.pending;
        uint32_t received = 3, flags = 0;  // what an earlier receive left there
        EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &flags, c.overlapped, c.routine),
                  PROXY_SOCKET_ERROR);
        EXPECT_EQ(fakeWsaError, c.error);
        EXPECT_EQ(received, 3u);
        EXPECT_EQ(script.waits, 0);
        EXPECT_EQ(tickets, 2);
        EXPECT_TRUE(lines.empty()) << lines[0];
    }
}

// ---- overlapped operations ---------------------------------------------

// The ways a program learns that an overlapped operation has completed.
enum class Path { Routine, WSAGetOverlappedResult, Port };
const Path kPaths[] = {Path::Routine, Path::WSAGetOverlappedResult, Path::Port};
const char* nameOf(Path p) {
    return p == Path::Routine ? "routine" : p == Path::Port ? "port" : "WSAGetOverlappedResult";
}

// The program's completion routine where path reports through one.
ProxyCompletionRoutine routineFor(Path path) { return path == Path::Routine ? programRoutine : nullptr; }

// An 8-byte receive on socket 3 left pending, for the program to learn of by path.
struct PendingReceive {
    char b[8];
    ProxyWsaBuf buffers[1] = {{8, b}};
    WSAOVERLAPPEDStandIn ov;
    explicit PendingReceive(Path path) {
        uint32_t received = 0, flags = 0;
        script.pending = true;
        recordWSARecv(recorder, 3, buffers, 1, &received, &flags, ov.p(), routineFor(path));
    }
    PendingReceive(const PendingReceive&) = delete;
    PendingReceive& operator=(const PendingReceive&) = delete;
};

// The operation of overlapped completes with error (0: success) and n bytes,
// and the program learns of it by path.
void complete(Path path, ProxyOverlapped* overlapped, uint32_t error, uint32_t n) {
    switch (path) {
    case Path::Routine:
        ASSERT_NE(script.passedRoutine, nullptr);
        script.passedRoutine(error, n, overlapped, 0);
        break;
    case Path::WSAGetOverlappedResult: {
        script.waitOk = error == 0;
        script.error = (int)error;
        uint32_t transferred = 0, flags = 0;
        int ok = recordWSAGetOverlappedResult(recorder, 3, overlapped, &transferred, 1, &flags);
        EXPECT_EQ(ok, error == 0 ? 1 : 0);
        EXPECT_EQ(fakeWsaError, error == 0 ? fakeWsaError : (int)error);
        break;
    }
    case Path::Port:
        recordCompletion(recorder, overlapped, error == 0, n, error);
        break;
    }
}

TEST_F(Record, PendingReceiveReturnsAtOnceAndIsRecordedWhenTheProgramSeesItComplete) {
    for (Path path : kPaths) {
        SCOPED_TRACE(nameOf(path));
        SetUp();
        char b1[2], b2[8];
        ProxyWsaBuf buffers[] = {{2, b1}, {8, b2}};
        pendingBuffers = buffers;
        pendingBufferCount = 2;
        WSAOVERLAPPEDStandIn ov;
        ProxyOverlapped* overlapped = ov.p();
        uint32_t received = 0, flags = 0;
        script.pending = true;
        ProxyCompletionRoutine routine = routineFor(path);
        EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 2, &received, &flags, overlapped, routine),
                  PROXY_SOCKET_ERROR);
        EXPECT_EQ(fakeWsaError, PROXY_WSA_IO_PENDING);
        EXPECT_EQ(script.waits, 0);  // never waited for
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(pendingCount(&pending), 1u);
        // The real call got our routine in place of the program's, or none.
        EXPECT_EQ(script.passedRoutine, path == Path::Routine ? ourRoutine : nullptr);

        // The data arrive later; the descriptors the program passed may be gone.
        script.bytes = "late";
        scatter(buffers, 2, &received);
        pendingBuffers = nullptr;
        buffers[0].len = 0;
        complete(path, overlapped, 0, 4);
        ASSERT_EQ(lines.size(), 1u);
        // Time of the call, ticket of the completion (the call drew 2), and
        // the time between them.
        EXPECT_EQ(lines[0], std::string("<receive timestamp_I8=\"1176592e000\" ticket_I4=\"3\""
                                        " socket_U4=\"3\" data_AS=\"la\" length_U4=\"2\""
                                        " data_AS=\"te\" length_U4=\"2\" return_I4=\"0\" duration_I4=\"") +
                                hex((uint64_t)(clockNow - 15 - kStart)) + "\"" + kPidLast + "/>\n");
        EXPECT_EQ(pendingCount(&pending), 0u);
        if (path == Path::Routine) {
            ASSERT_EQ(programRoutineCalls.size(), 1u);
            EXPECT_EQ(programRoutineCalls[0].transferred, 4u);
            EXPECT_EQ(programRoutineCalls[0].overlapped, overlapped);
        }
        // Seeing it again (a second query) records nothing more.
        recordCompletion(recorder, overlapped, true, 4);
        EXPECT_EQ(lines.size(), 1u);
    }
}

TEST_F(Record, FailedCompletionsRecordOnlyALostConnectionAndLeaveNothing) {
    // Aborted, reset; a port or an overlapped result may name the reset by the
    // system's or the kernel's code.
    const uint32_t errors[] = {995, 10054, 64, 0xC000020Du};
    for (Path path : kPaths)
        for (uint32_t error : errors) {
            SCOPED_TRACE(nameOf(path));
            SetUp();
            PendingReceive receive(path);
            complete(path, receive.ov.p(), error, 0);
            if (error == 995) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(lines[0].find(" socket_U4=\"3\" data_AS=\"\" length_U4=\"0\""
                                        " return_I4=\"ffffffff\" error_I4=\"2746\" duration_I4="),
                          std::string::npos) << lines[0];
            }
            EXPECT_EQ(pendingCount(&pending), 0u);
            if (path == Path::Routine) {
                ASSERT_EQ(programRoutineCalls.size(), 1u);
                EXPECT_EQ(programRoutineCalls[0].error, error);
            }
        }
}

TEST_F(Record, APendingReceiveOfNothingIsThePeersClose) {
    for (Path path : kPaths) {
        SCOPED_TRACE(nameOf(path));
        SetUp();
        PendingReceive receive(path);
        script.bytes = "";
        complete(path, receive.ov.p(), 0, 0);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" socket_U4=\"3\" data_AS=\"\" length_U4=\"0\" return_I4=\"0\""
                                " duration_I4="),
                  std::string::npos) << lines[0];
    }
}

TEST_F(Record, AQueryOfAnOperationStillInFlightKeepsItPending) {
    PendingReceive receive(Path::WSAGetOverlappedResult);
    pendingBuffers = receive.buffers;
    pendingBufferCount = 1;
    complete(Path::WSAGetOverlappedResult, receive.ov.p(), PROXY_WSA_IO_INCOMPLETE, 0);
    EXPECT_EQ(pendingCount(&pending), 1u);
    script.bytes = "ok";
    complete(Path::WSAGetOverlappedResult, receive.ov.p(), 0, 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" data_AS=\"ok\" length_U4=\"2\" return_I4=\"0\""), std::string::npos);
}

TEST_F(Record, OverlappedCallsDoneAtOnceAreRecordedAtOnceAndOnlyOnce) {
    char b[8];
    ProxyWsaBuf buffers[] = {{8, b}};
    for (Path path : kPaths) {
        SCOPED_TRACE(nameOf(path));
        SetUp();
        WSAOVERLAPPEDStandIn ov;
        uint32_t received = 0, flags = 0, sent = 0;
        ProxyCompletionRoutine routine = routineFor(path);
        script.bytes = "now";
        EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &flags, ov.p(), routine), 0);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<receive ") + kHead +
                                " socket_U4=\"3\" data_AS=\"now\" length_U4=\"3\" return_I4=\"0\"" + kTail +
                                "/>\n");
        // The platform still reports the completion (packet, routine, event).
        complete(path, ov.p(), 0, 3);
        EXPECT_EQ(lines.size(), 1u);
        EXPECT_EQ(pendingCount(&pending), 0u);
        EXPECT_EQ(programRoutineCalls.size(), path == Path::Routine ? 1u : 0u);

        // A send likewise, with every offered byte.
        script.result = 0;
        EXPECT_EQ(recordWSASend(recorder, 3, buffers, 1, &sent, 0, ov.p(), routine), 0);
        complete(path, ov.p(), 0, 8);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("<send "), std::string::npos);
        EXPECT_NE(lines[1].find(" length_U4=\"8\" return_I4=\"0\" duration_I4="), std::string::npos);
        EXPECT_EQ(pendingCount(&pending), 0u);
    }
}

TEST_F(Record, PendingSendIsRecordedWithTheCountTheCompletionReports) {
    char p1[] = "abc", p2[] = "defg";
    ProxyWsaBuf buffers[] = {{3, p1}, {4, p2}};
    for (Path path : kPaths) {
        SCOPED_TRACE(nameOf(path));
        SetUp();
        WSAOVERLAPPEDStandIn ov;
        uint32_t sent = 0;
        script.pending = true;
        ProxyCompletionRoutine routine = routineFor(path);
        EXPECT_EQ(recordWSASend(recorder, 3, buffers, 2, &sent, 0, ov.p(), routine), -1);
        EXPECT_EQ(fakeWsaError, PROXY_WSA_IO_PENDING);
        EXPECT_TRUE(lines.empty());
        script.bytes = "abcde";  // what WSAGetOverlappedResult reports: 5 bytes
        pendingBuffers = buffers;
        pendingBufferCount = 2;
        complete(path, ov.p(), 0, 5);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<send timestamp_I8=\"1176592e000\" ticket_I4=\"3\""
                                        " socket_U4=\"3\" data_AS=\"abcde\" length_U4=\"5\""
                                        " return_I4=\"0\" duration_I4=\"") +
                                hex((uint64_t)(clockNow - 15 - kStart)) + "\"" + kPidLast + "/>\n");
    }
}

TEST_F(Record, ClosingASocketForgetsItsPendingOperations) {
    char b[8];
    ProxyWsaBuf buffers[] = {{8, b}};
    WSAOVERLAPPEDStandIn withRoutine, withoutRoutine, otherSocket;
    uint32_t received = 0, flags = 0;
    script.pending = true;
    recordWSARecv(recorder, 3, buffers, 1, &received, &flags, withRoutine.p(), programRoutine);
    ProxyCompletionRoutine wrapped = script.passedRoutine;
    recordWSARecv(recorder, 3, buffers, 1, &received, &flags, withoutRoutine.p(), nullptr);
    recordWSARecv(recorder, 4, buffers, 1, &received, &flags, otherSocket.p(), nullptr);
    EXPECT_EQ(pendingCount(&pending), 3u);
    script.result = 0;
    EXPECT_EQ(recordCloseSocket(recorder, 3), 0);
    lines.clear();
    // The routine's entry stays until the routine has run; it still runs.
    EXPECT_EQ(pendingCount(&pending), 2u);
    script.bytes = "xx";
    recordCompletion(recorder, withoutRoutine.p(), true, 2);
    wrapped(0, 2, withRoutine.p(), 0);  // completes before the close took effect
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(programRoutineCalls.size(), 1u);
    EXPECT_EQ(pendingCount(&pending), 1u);
    // The other socket's operation is still recorded.
    recordCompletion(recorder, otherSocket.p(), true, 2);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(pendingCount(&pending), 0u);
}

TEST_F(Record, FailedOverlappedCallsLeaveNoStateBehind) {
    char b[8];
    ProxyWsaBuf buffers[] = {{8, b}};
    WSAOVERLAPPEDStandIn ov;
    uint32_t received = 0, flags = 0, sent = 0;
    script.result = PROXY_SOCKET_ERROR;
    script.error = 10035;
    EXPECT_EQ(recordWSARecv(recorder, 3, buffers, 1, &received, &flags, ov.p(), programRoutine), -1);
    EXPECT_EQ(fakeWsaError, 10035);
    EXPECT_EQ(recordWSASend(recorder, 3, buffers, 1, &sent, 0, ov.p(), programRoutine), -1);
    EXPECT_EQ(pendingCount(&pending), 0u);
    // The failed send is recorded like any failed send; the receive is not.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("<send "), std::string::npos);
    EXPECT_NE(lines[0].find(" data_AS=\"\x00"), std::string::npos);
    EXPECT_NE(lines[0].find(" return_I4=\"ffffffff\" duration_I4="), std::string::npos);
}

TEST_F(Record, ATableThatCannotKeepTheOperationHandsTheProgramsRoutineOn) {
    PendingTable tiny;
    pendingInit(&tiny, 1);
    ProxyRecorder r = recorder;
    r.pending = &tiny;
    char b[8];
    ProxyWsaBuf buffers[] = {{8, b}};
    WSAOVERLAPPEDStandIn first, second;
    uint32_t received = 0, flags = 0;
    script.pending = true;
    recordWSARecv(r, 3, buffers, 1, &received, &flags, first.p(), programRoutine);
    EXPECT_EQ(script.passedRoutine, ourRoutine);
    recordWSARecv(r, 3, buffers, 1, &received, &flags, second.p(), programRoutine);
    EXPECT_EQ(script.passedRoutine, programRoutine);  // not kept: not wrapped
    EXPECT_EQ(pendingCount(&tiny), 1u);
    pendingDestroy(&tiny);
}

// ---- datagrams ----------------------------------------------------------

TEST_F(Record, DatagramsCarryTheirPeerAfterTheStreamAttributes) {
    ProxySockaddr v4 = inet4("10.0.0.1", 80);
    ProxySockaddrIn6 v6 = inet6("fe80::1", 53);
    const std::string peer4 = " family_AS=\"AF_INET\" ip_AS=\"10.0.0.1\" port_I4=\"50\"";
    const std::string peer6 = " family_AS=\"AF_INET6\" ip_AS=\"fe80:0:0:0:0:0:0:1\" port_I4=\"35\"";

    script.result = 3;
    EXPECT_EQ(recordSendTo(recorder, 5, "abc", 3, 0, &v4, sizeof v4), 3);
    EXPECT_EQ(script.to, &v4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("<send ") + kHead +
                            " socket_U4=\"5\" data_AS=\"abc\" length_I4=\"3\" return_I4=\"3\"" + peer4 + kTail + "/>\n");

    SetUp();
    char buffer[16];
    ProxySockaddrIn6 from;
    int fromlen = sizeof from;
    script.bytes = "pong";
    script.result = 4;
    script.from.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
    EXPECT_EQ(recordRecvFrom(recorder, 5, buffer, 16, 0, (ProxySockaddr*)&from, &fromlen), 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("<receive ") + kHead +
                            " socket_U4=\"5\" data_AS=\"pong\" length_I4=\"10\" return_I4=\"4\"" + peer6 + kTail + "/>\n");

    // Overlapped and pending: the peer the completion filled in.
    SetUp();
    WSAOVERLAPPEDStandIn ov;
    ProxyWsaBuf buffers[] = {{16, buffer}};
    uint32_t received = 0, flags = 0;
    script.pending = true;
    memset(&from, 0, sizeof from);
    fromlen = sizeof from;
    EXPECT_EQ(recordWSARecvFrom(recorder, 5, buffers, 1, &received, &flags, (ProxySockaddr*)&from,
                                &fromlen, ov.p(), nullptr, true),
              -1);
    memcpy(buffer, "late", 4);
    memcpy(&from, &v6, sizeof v6);
    recordCompletion(recorder, ov.p(), true, 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" data_AS=\"late\" length_U4=\"4\" return_I4=\"0\"" + peer6),
              std::string::npos) << lines[0];

    // A pending send-to keeps a copy of its peer: the program's may be gone.
    SetUp();
    script.pending = true;
    ProxySockaddr to = v4;
    uint32_t sent = 0;
    EXPECT_EQ(recordWSASendTo(recorder, 5, buffers, 1, &sent, 0, &to, sizeof to, ov.p(), nullptr,
                              true),
              -1);
    memset(&to, 0, sizeof to);
    recordCompletion(recorder, ov.p(), true, 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" data_AS=\"la\" length_U4=\"2\" return_I4=\"0\"" + peer4),
              std::string::npos) << lines[0];
}

// ---- extension functions and wide lookups ------------------------------

TEST_F(Record, WSAIoctlHandsOutOurWrappersForTheFirstProvidersFunctions) {
    const unsigned char connectEx[16] = {0xb9, 0x07, 0xa2, 0x25, 0xf3, 0xdd, 0x60, 0x46,
                                         0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e};
    const unsigned char other[16] = {1, 2, 3};
    int providerA, providerB;
    void* out = nullptr;
    uint32_t returned = 0;
    const uint32_t getPointer = 0xC8000006u;
    struct Case {
        const unsigned char* guid;
        void* provider;
        int result;
        void* handedOut;
    } cases[] = {
        {other, &providerA, 0, &providerA},                 // not one of ours
        {connectEx, &providerA, -1, nullptr},               // failed: untouched
        {connectEx, &providerA, 0, &wrappedConnectEx},      // wrapped
        {connectEx, &providerA, 0, &wrappedConnectEx},      // again
        {connectEx, &providerB, 0, &providerB},             // another provider's
    };
    for (const Case& c : cases) {
        out = nullptr;
        extensionOut = c.provider;
        script.result = c.result;
        EXPECT_EQ(recordWSAIoctl(recorder, 3, getPointer, (void*)c.guid, 16, &out, sizeof out,
                                 &returned, nullptr, nullptr),
                  c.result);
        EXPECT_EQ(out, c.handedOut);
    }
    EXPECT_EQ(extensions.real[PROXY_CONNECTEX].load(), (void*)&providerA);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(tickets, 1);  // WSAIoctl draws no ticket
}

TEST_F(Record, ConnectExRecordsItsConnectionAndFirstDataWhenItCompletes) {
    ProxySockaddr to = inet4("10.0.0.1", 80);
    char first[] = "GET /";
    WSAOVERLAPPEDStandIn ov;
    uint32_t sent = 0;
    script.result = -1;
    script.error = PROXY_WSA_IO_PENDING;
    EXPECT_EQ(recordConnectEx(recorder, fakeConnectEx, 7, &to, sizeof to, first, 5, &sent, ov.p()), 0);
    EXPECT_EQ(fakeWsaError, PROXY_WSA_IO_PENDING);
    EXPECT_TRUE(lines.empty());
    recordCompletion(recorder, ov.p(), true, 3);  // the first 3 bytes went
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<connect pid_I4=\"d4c\" family_AS=\"AF_INET\" timestamp_I8=\"" +
                            hex((uint64_t)(clockNow - 30)) + "\" ticket_I4=\"3\" socket_U4=\"7\" ip_AS=\"10.0.0.1\""
                            " port_I4=\"50\" duration_I4=\"f\" return_I4=\"0\"" + kOwn + "/>\n");
    EXPECT_EQ(lines[1], "<send timestamp_I8=\"" + hex((uint64_t)(clockNow - 30)) +
                            "\" ticket_I4=\"3\" socket_U4=\"7\" data_AS=\"GET\" length_U4=\"3\""
                            " return_I4=\"0\"" + kTail + "/>\n");

    // Failed at once: recorded like a failed connect; failed later: nothing.
    SetUp();
    script.result = -1;
    script.error = 10061;
    EXPECT_EQ(recordConnectEx(recorder, fakeConnectEx, 7, &to, sizeof to, nullptr, 0, &sent, ov.p()), 0);
    EXPECT_EQ(fakeWsaError, 10061);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" return_I4=\"ffffffff\"/>"), std::string::npos);
    script.error = PROXY_WSA_IO_PENDING;
    recordConnectEx(recorder, fakeConnectEx, 7, &to, sizeof to, nullptr, 0, &sent, ov.p());
    recordCompletion(recorder, ov.p(), false, 0);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(pendingCount(&pending), 0u);
}

TEST_F(Record, AcceptExRecordsTheAcceptAndTheDataItRead) {
    char output[16 + 64];
    WSAOVERLAPPEDStandIn ov;
    uint32_t received = 0;
    // At once.
    script.bytes = "hi";
    EXPECT_EQ(recordAcceptEx(recorder, fakeAcceptEx, 5, 9, output, 16, 32, 32, &received, ov.p()), 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("<accept pid_I4=\"d4c\" ") + kHead +
                            " from_U4=\"5\" socket_U4=\"9\"" + kOwn + "/>\n");
    EXPECT_EQ(lines[1], std::string("<receive ") + kHead +
                            " socket_U4=\"9\" data_AS=\"hi\" length_U4=\"2\" return_I4=\"0\"" + kTail +
                            "/>\n");
    // Pending, then seen through the port.
    SetUp();
    script.result = -1;
    script.error = PROXY_WSA_IO_PENDING;
    EXPECT_EQ(recordAcceptEx(recorder, fakeAcceptEx, 5, 9, output, 16, 32, 32, &received, ov.p()), 0);
    EXPECT_TRUE(lines.empty());
    memcpy(output, "late", 4);
    recordCompletion(recorder, ov.p(), true, 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" ticket_I4=\"3\" from_U4=\"5\" socket_U4=\"9\"" + kOwn + "/>"),
              std::string::npos);
    EXPECT_NE(lines[1].find(" socket_U4=\"9\" data_AS=\"late\" length_U4=\"4\""), std::string::npos);
    // A failed accept writes nothing.
    SetUp();
    script.result = -1;
    script.error = 10054;
    EXPECT_EQ(recordAcceptEx(recorder, fakeAcceptEx, 5, 9, output, 16, 32, 32, &received, ov.p()), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(pendingCount(&pending), 0u);
}

TEST_F(Record, GetAddrInfoWWritesTheNameAsUtf16) {
    ProxySockaddr s4 = inet4("127.0.0.1", 80);
    ProxyAddrinfo entry = {0, PROXY_AF_INET, 1, 6, 16, nullptr, &s4, nullptr};
    script.list = &entry;
    const uint16_t name[] = {'h', 0xe9, 0x20ac, 0};
    ProxyAddrinfo* result = nullptr;
    EXPECT_EQ(recordGetAddrInfoW(recorder, name, nullptr, nullptr, &result), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("<addrinfo ") + kHead +
                            " family_AS=\"AF_INET\" name_UN=\"h\\xe9\\u20ac\" ip_AS=\"127.0.0.1\"" + kPidLast +
                            "/>\n");
    // Without node or service: no name at all.
    SetUp();
    script.list = &entry;
    recordGetAddrInfoW(recorder, nullptr, nullptr, nullptr, &result);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("name_"), std::string::npos);

    // GetAddrInfoEx: the same, when the list comes back with the call.
    ProxyAddrinfoEx ex = {0, PROXY_AF_INET, 1, 6, 16, nullptr, &s4, nullptr, 0, nullptr, nullptr};
    exList = &ex;
    ProxyAddrinfoEx* exResult = nullptr;
    SetUp();
    EXPECT_EQ(recordGetAddrInfoExW(recorder, name, nullptr, 0, nullptr, nullptr, &exResult,
                                   nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(recordGetAddrInfoExA(recorder, "srv", nullptr, 0, nullptr, nullptr, &exResult,
                                   nullptr, nullptr, nullptr, nullptr), 0);
    WSAOVERLAPPEDStandIn ov;
    EXPECT_EQ(recordGetAddrInfoExW(recorder, name, nullptr, 0, nullptr, nullptr, &exResult,
                                   nullptr, ov.p(), nullptr, nullptr), PROXY_WSA_IO_PENDING);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" name_UN=\"h\\xe9\\u20ac\" ip_AS=\"127.0.0.1\"" + kPidLast + "/>"), std::string::npos);
    EXPECT_NE(lines[1].find(" name_AS=\"srv\" ip_AS=\"127.0.0.1\"" + kPidLast + "/>"), std::string::npos);
}

TEST_F(Record, WSAAcceptAndConnectByNameWriteTheClassicElements) {
    script.socketResult = 9;
    EXPECT_EQ(recordWSAAccept(recorder, 5, nullptr, nullptr, nullptr, 0), (ProxySocket)9);
    script.socketResult = PROXY_INVALID_SOCKET;
    EXPECT_EQ(recordWSAAccept(recorder, 5, nullptr, nullptr, nullptr, 0), PROXY_INVALID_SOCKET);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("<accept pid_I4=\"d4c\" ") + kHead +
                            " from_U4=\"5\" socket_U4=\"9\"" + kOwn + "/>\n");

    // The peer as returned, else as the socket knows it; failures with no address.
    const std::string peer = " ip_AS=\"10.0.0.1\" port_I4=\"50\" duration_I4=\"f\" return_I4=\"0\"" + kOwn + "/>\n";
    struct Case {
        bool wantRemote;
        int result;
        std::string tail;
    } cases[] = {
        {true, 0, peer},
        {false, 0, peer},
        {true, -1, " duration_I4=\"f\" return_I4=\"ffffffff\"/>\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        script.result = c.result;
        script.error = c.result == 0 ? 0 : 10060;
        ProxySockaddr remote;
        uint32_t remoteLength = sizeof remote;
        int ok = recordWSAConnectByNameA(recorder, 7, "server", "http", nullptr, nullptr,
                                         c.wantRemote ? &remoteLength : nullptr,
                                         c.wantRemote ? &remote : nullptr, nullptr, nullptr);
        EXPECT_EQ(ok, c.result == 0 ? 1 : 0);
        EXPECT_EQ(fakeWsaError, script.error);
        ASSERT_EQ(lines.size(), 1u);
        std::string family = c.result == 0 ? "AF_INET" : "";
        EXPECT_EQ(lines[0], "<connect pid_I4=\"d4c\" family_AS=\"" + family + "\" " + kHead +
                                " socket_U4=\"7\"" + c.tail);
    }
}

// ---- name resolution ---------------------------------------------------

TEST_F(Record, GetHostByNameWritesOneElementPerIPv4Address) {
    unsigned char a1[] = {192, 0, 2, 10}, a2[] = {192, 0, 2, 11}, a3[] = {127, 0, 0, 1};
    char* three[] = {(char*)a1, (char*)a2, (char*)a3, nullptr};
    char* none[] = {nullptr};
    unsigned char v6[16] = {0};
    char* six[] = {(char*)v6, nullptr};
    ProxyHostent host = {nullptr, nullptr, PROXY_AF_INET, 4, three};

    script.host = &host;
    EXPECT_EQ(recordGetHostByName(recorder, "server1"), &host);
    ASSERT_EQ(lines.size(), 3u);
    const char* ips[] = {"192.0.2.10", "192.0.2.11", "127.0.0.1"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[(size_t)i], std::string("<addrinfo ") + kHead +
                                " family_AS=\"AF_INET\" name_AS=\"server1\" ip_AS=\"" + ips[i] + "\"" + kPidLast + "/>\n");

    struct Case {
        ProxyHostent* host;
        const char* name;
        const char* expected;  // null: nothing
    } cases[] = {
        {nullptr, "nowhere.invalid", " name_AS=\"nowhere.invalid\" return_U4=\"0\""},
        {&host, nullptr, " family_AS=\"AF_INET\" name_AS=\"\" ip_AS=\"192.0.2.10\""},
        {nullptr, nullptr, " name_AS=\"\" return_U4=\"0\""},
    };
    for (const Case& c : cases) {
        SetUp();
        script.host = c.host;
        script.error = c.host ? 0 : 11001;
        EXPECT_EQ(recordGetHostByName(recorder, c.name), c.host);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<addrinfo ") + kHead + c.expected + kPidLast + "/>\n");
    }

    SetUp();
    ProxyHostent empty = {nullptr, nullptr, PROXY_AF_INET, 4, none};
    script.host = &empty;
    recordGetHostByName(recorder, "empty");
    EXPECT_TRUE(lines.empty());
    ProxyHostent other = {nullptr, nullptr, PROXY_AF_INET6, 16, six};
    script.host = &other;
    recordGetHostByName(recorder, "v6");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "<addrinfo timestamp_I8=\"1176592e00f\" ticket_I4=\"3\" "
                        "family_AS=\"AF_INET6\" name_AS=\"v6\"" + kPidLast + "/>\n");
}

TEST_F(Record, GetAddrInfoWritesOneElementPerEntry) {
    ProxySockaddrIn6 s6 = inet6("::1", 80);
    ProxySockaddr s4 = inet4("127.0.0.1", 80);
    ProxyAddrinfo second = {0, PROXY_AF_INET, 1, 6, 16, nullptr, &s4, nullptr};
    ProxyAddrinfo first = {0, PROXY_AF_INET6, 1, 6, 28, nullptr, (ProxySockaddr*)&s6, &second};
    struct Case {
        const char* node;
        const char* service;
        const char* name;
    } cases[] = {
        {"localhost", "80", " name_AS=\"localhost\""},
        {nullptr, "80", " name_AS=\"80\""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SetUp();
        script.list = &first;
        ProxyAddrinfo* result = nullptr;
        EXPECT_EQ(recordGetAddrInfo(recorder, c.node, c.service, nullptr, &result), 0);
        EXPECT_EQ(result, &first);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string("<addrinfo ") + kHead + " family_AS=\"AF_INET6\"" + c.name + kPidLast + "/>\n");
        EXPECT_EQ(lines[1], std::string("<addrinfo ") + kHead + " family_AS=\"AF_INET\"" + c.name +
                                " ip_AS=\"127.0.0.1\"" + kPidLast + "/>\n");
    }

    // No result location, or a failure: nothing recorded, the result returned.
    SetUp();
    EXPECT_EQ(recordGetAddrInfo(recorder, "x", nullptr, nullptr, nullptr), 0);
    script.result = 11001;
    script.error = 11001;
    ProxyAddrinfo* result = nullptr;
    EXPECT_EQ(recordGetAddrInfo(recorder, "nowhere", nullptr, nullptr, &result), 11001);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(tickets, 3);
}

TEST_F(Record, AsyncGetHostByNameWritesExactlyOneElement) {
    uintptr_t results[] = {0x1234, 0};
    for (uintptr_t task : results) {
        SetUp();
        script.task = task;
        EXPECT_EQ(recordWSAAsyncGetHostByName(recorder, nullptr, 0x400, "server1", nullptr, 0), task);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("<addrinfo ") + kHead + " name_AS=\"server1\"" + kPidLast + "/>\n");
    }
}

// ---- the caller's error values ------------------------------------------

int fakeWSASendMsg(ProxySocket s, ProxyWsaMsg* msg, uint32_t flags, uint32_t* sent,
                   ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    return fakeWSASend(s, msg->lpBuffers, msg->dwBufferCount, sent, flags, overlapped, routine);
}
int fakeWSARecvMsg(ProxySocket s, ProxyWsaMsg* msg, uint32_t* received, ProxyOverlapped* overlapped,
                   ProxyCompletionRoutine routine) {
    return fakeWSARecv(s, msg->lpBuffers, msg->dwBufferCount, received, nullptr, overlapped,
                       routine);
}

// Every recorded call, made so that it records (WSAIoctl never does), while
// the clock, the ticket, the pid, inet_ntoa, ntohs, getpeername and the sink
// all change both error values. The program sees them as the real call left
// them; a real call that leaves them alone leaves the caller's own.
TEST_F(Record, EveryRecordedCallLeavesTheErrorValuesAsTheRealCallLeftThem) {
    ProxySockaddr v4 = inet4("10.0.0.1", 80);
    char data[] = "abc";
    char buffer[16];
    ProxyWsaBuf out[] = {{3, data}};
    ProxyWsaBuf in[] = {{sizeof buffer, buffer}};
    uint32_t count = 0, flags = 0, remoteLength = 0;
    int fromlen = 0;
    ProxySockaddr from, remote;
    unsigned char address[] = {127, 0, 0, 1};
    char* addresses[] = {(char*)address, nullptr};
    ProxyHostent host = {nullptr, nullptr, PROXY_AF_INET, 4, addresses};
    ProxyAddrinfo entry = {};
    entry.ai_family = PROXY_AF_INET;
    entry.ai_addrlen = sizeof v4;
    entry.ai_addr = &v4;
    ProxyAddrinfoEx exEntry = {};
    exEntry.ai_family = PROXY_AF_INET;
    exEntry.ai_addrlen = sizeof v4;
    exEntry.ai_addr = &v4;
    ProxyAddrinfo* list = nullptr;
    ProxyAddrinfoEx* exResult = nullptr;
    const uint16_t wide[] = {'x', 0};
    ProxyWsaMsg sendMsg = {&v4, sizeof v4, out, 1, {0, nullptr}, 0};
    ProxyWsaMsg recvMsg = {&from, sizeof from, in, 1, {0, nullptr}, 0};
    WSAOVERLAPPEDStandIn ov;
    char acceptOutput[16 + 64];
    unsigned char guid[16] = {};
    void* ioctlOut = nullptr;
    auto received = [&] {
        script.result = 3;
        script.bytes = "abc";
        script.from = std::string((const char*)&v4, sizeof v4);
        fromlen = sizeof from;
    };
    // A receive left pending, for the calls by which the program learns it completed.
    auto pendingReceive = [&](ProxyCompletionRoutine routine) {
        script.pending = true;
        recordWSARecv(recorder, 3, in, 1, &count, &flags, ov.p(), routine);
        script.pending = false;
        script.bytes = "abc";
        memcpy(buffer, "abc", 3);
    };
    struct Row {
        const char* name;
        std::function<void()> setup;  // before the caller's values are set
        std::function<void()> call;
        bool realCall;  // false: our completion routine, called by the platform
        bool records;
    };
    const Row rows[] = {
        {"connect", [] {}, [&] { recordConnect(recorder, 7, &v4, sizeof v4); }, true, true},
        {"WSAConnect", [] {},
         [&] { recordWSAConnect(recorder, 7, &v4, sizeof v4, nullptr, nullptr, nullptr, nullptr); },
         true, true},
        {"accept", [] { script.socketResult = 9; },
         [&] { recordAccept(recorder, 5, nullptr, nullptr); }, true, true},
        {"WSAAccept", [] { script.socketResult = 9; },
         [&] { recordWSAAccept(recorder, 5, nullptr, nullptr, nullptr, 0); }, true, true},
        {"WSAConnectByNameA", [&] { remoteLength = sizeof remote; },
         [&] {
             recordWSAConnectByNameA(recorder, 7, "server", "http", nullptr, nullptr, &remoteLength,
                                     &remote, nullptr, nullptr);
         },
         true, true},
        {"WSAConnectByNameW (peer asked of the socket)", [] {},
         [&] {
             recordWSAConnectByNameW(recorder, 7, wide, wide, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
         },
         true, true},
        {"WSAConnectByList", [&] { remoteLength = sizeof remote; },
         [&] {
             recordWSAConnectByList(recorder, 7, nullptr, nullptr, nullptr, &remoteLength, &remote,
                                    nullptr, nullptr);
         },
         true, true},
        {"closesocket", [] {}, [&] { recordCloseSocket(recorder, 7); }, true, true},
        {"send", [] {}, [&] { recordSend(recorder, 7, data, 3, 0); }, true, true},
        {"sendto", [] {}, [&] { recordSendTo(recorder, 7, data, 3, 0, &v4, sizeof v4); }, true,
         true},
        {"recv", received, [&] { recordRecv(recorder, 7, buffer, sizeof buffer, 0); }, true, true},
        {"recvfrom", received,
         [&] { recordRecvFrom(recorder, 7, buffer, sizeof buffer, 0, &from, &fromlen); }, true,
         true},
        {"gethostbyname", [&] { script.host = &host; },
         [&] { recordGetHostByName(recorder, "localhost"); }, true, true},
        {"WSAAsyncGetHostByName", [] {},
         [&] { recordWSAAsyncGetHostByName(recorder, nullptr, 1, "localhost", nullptr, 0); }, true,
         true},
        {"getaddrinfo", [&] { script.list = &entry; },
         [&] { recordGetAddrInfo(recorder, "x", nullptr, nullptr, &list); }, true, true},
        {"GetAddrInfoW", [&] { script.list = &entry; },
         [&] { recordGetAddrInfoW(recorder, wide, nullptr, nullptr, &list); }, true, true},
        {"GetAddrInfoExA", [&] { exList = &exEntry; },
         [&] {
             recordGetAddrInfoExA(recorder, "x", nullptr, 0, nullptr, nullptr, &exResult, nullptr,
                                  nullptr, nullptr, nullptr);
         },
         true, true},
        {"GetAddrInfoExW", [&] { exList = &exEntry; },
         [&] {
             recordGetAddrInfoExW(recorder, wide, nullptr, 0, nullptr, nullptr, &exResult, nullptr,
                                  nullptr, nullptr, nullptr);
         },
         true, true},
        {"WSASend", [] {}, [&] { recordWSASend(recorder, 7, out, 1, &count, 0, nullptr, nullptr); },
         true, true},
        {"WSASendTo", [] {},
         [&] {
             recordWSASendTo(recorder, 7, out, 1, &count, 0, &v4, sizeof v4, nullptr, nullptr,
                             true);
         },
         true, true},
        {"WSASendMsg", [] {},
         [&] {
             recordWSASendMsg(recorder, fakeWSASendMsg, 7, &sendMsg, 0, &count, nullptr, nullptr);
         },
         true, true},
        {"WSARecv",
         [&] {
             received();
             script.result = 0;
         },
         [&] { recordWSARecv(recorder, 7, in, 1, &count, &flags, nullptr, nullptr); }, true, true},
        {"WSARecvFrom",
         [&] {
             received();
             script.result = 0;
         },
         [&] {
             recordWSARecvFrom(recorder, 7, in, 1, &count, &flags, &from, &fromlen, nullptr,
                               nullptr, true);
         },
         true, true},
        {"WSARecvMsg",
         [&] {
             received();
             script.result = 0;
         },
         [&] { recordWSARecvMsg(recorder, fakeWSARecvMsg, 7, &recvMsg, &count, nullptr, nullptr); },
         true, true},
        {"ConnectEx", [] {},
         [&] {
             recordConnectEx(recorder, fakeConnectEx, 7, &v4, sizeof v4, data, 3, &count, nullptr);
         },
         true, true},
        {"AcceptEx", [] { script.bytes = "hi"; },
         [&] {
             recordAcceptEx(recorder, fakeAcceptEx, 5, 9, acceptOutput, 16, 32, 32, &count,
                            nullptr);
         },
         true, true},
        {"WSAIoctl", [] {},
         [&] {
             recordWSAIoctl(recorder, 3, 0xC8000006u, guid, 16, &ioctlOut, sizeof ioctlOut, &count,
                            nullptr, nullptr);
         },
         true, false},
        {"WSAGetOverlappedResult", [&] { pendingReceive(nullptr); },
         [&] { recordWSAGetOverlappedResult(recorder, 3, ov.p(), &count, 1, &flags); }, true, true},
        {"completion routine", [&] { pendingReceive(completionRoutine); },
         [&] { script.passedRoutine(0, 3, ov.p(), 0); }, false, true},
    };
    const int kCallersWsa = 111, kCallersThread = 222, kRealCalls = 10035;
    for (bool keeps : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (keeps ? ", the real call keeps the values"
                                                        : ", the real call sets them"));
            SetUp();
            script.error = kRealCalls;
            row.setup();
            script.keepsErrors = keeps;
            lines.clear();
            fakeWsaError = kCallersWsa;
            fakeThreadError = kCallersThread;
            row.call();
            bool changed = row.realCall && !keeps;
            EXPECT_EQ(fakeWsaError, changed ? kRealCalls : kCallersWsa);
            EXPECT_EQ(fakeThreadError, changed ? kRealCalls : kCallersThread);
            EXPECT_EQ(!lines.empty(), row.records);
            EXPECT_EQ(pendingCount(&pending), 0u);
        }
    }
}

// ---- the whole chain: a real AgentLink whose delivery fails ---------------

AgentSocket linkSocket(int, int, int) {
    fakeWsaError = 1;
    fakeThreadError = 1;
    return 5;
}
int linkConnect(AgentSocket, const AgentSockaddrIn*, int) {
    fakeWsaError = 10061;
    fakeThreadError = 10061;
    return AGENT_SOCKET_ERROR;
}
int linkSend(AgentSocket, const char*, int, int) { return AGENT_SOCKET_ERROR; }
int linkClose(AgentSocket) {
    fakeWsaError = 2;
    return 0;
}
uint32_t linkInetAddr(const char*) { return 0x0100007f; }
uint16_t linkHtons(uint16_t v) { return htons(v); }

void toLink(void* link, EventElement& element) {
    static_cast<AgentLink*>(link)->sendElement(element);
}

TEST_F(Record, CallersErrorValuesSurviveAFailingDelivery) {
    AgentWinsock table = {};
    table.fnSocket = linkSocket;
    table.fnConnect = linkConnect;
    table.fnSend = linkSend;
    table.fnCloseSocket = linkClose;
    table.fnInetAddr = linkInetAddr;
    table.fnHtons = linkHtons;
    table.fnWSAGetLastError = fakeWSAGetLastError;
    table.fnWSASetLastError = fakeWSASetLastError;
    table.fnGetLastError = fakeGetLastError;
    table.fnSetLastError = fakeSetLastError;
    AgentLink link(table, "127.0.0.1", "1", nullptr, RECORDER_PREFIX_WRAPPER);
    ProxyRecorder chained = recorder;
    chained.deliver = toLink;
    chained.context = &link;
    char buffer[8];
    ProxyWsaBuf buffers[] = {{8, buffer}};
    uint32_t received = 0, flags = 0;
    ProxySockaddr v4 = inet4("127.0.0.1", 9);
    ProxyAddrinfo* list = nullptr;

    script.error = 10035;
    script.result = 3;
    script.bytes = "abc";
    fakeThreadError = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(recordSend(chained, 1, "abc", 3, 0), 3);
    EXPECT_EQ(fakeWsaError, 10035);
    EXPECT_EQ(recordRecv(chained, 1, buffer, 8, 0), 3);
    EXPECT_EQ(fakeWsaError, 10035);
    script.result = 0;
    EXPECT_EQ(recordWSARecv(chained, 1, buffers, 1, &received, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(fakeWsaError, 10035);
    script.result = -1;
    EXPECT_EQ(recordConnect(chained, 1, &v4, 16), -1);
    EXPECT_EQ(fakeWsaError, 10035);
    script.list = nullptr;
    script.result = 0;
    EXPECT_EQ(recordGetAddrInfo(chained, "x", nullptr, nullptr, &list), 0);
    EXPECT_EQ(fakeWsaError, 10035);

    // The other recorded calls, each writing an element that fails to go out.
    unsigned char address[] = {127, 0, 0, 1};
    char* addresses[] = {(char*)address, nullptr};
    ProxyHostent host = {nullptr, nullptr, PROXY_AF_INET, 4, addresses};
    script.host = &host;
    script.socketResult = 9;
    script.task = 0x1234;
    const std::function<void()> calls[] = {
        [&] { EXPECT_EQ(recordWSAConnect(chained, 1, &v4, 16, nullptr, nullptr, nullptr, nullptr), 0); },
        [&] { EXPECT_EQ(recordAccept(chained, 1, nullptr, nullptr), (ProxySocket)9); },
        [&] { EXPECT_EQ(recordCloseSocket(chained, 9), 0); },
        [&] { EXPECT_EQ(recordWSASend(chained, 1, buffers, 1, nullptr, 0, nullptr, nullptr), 0); },
        [&] { EXPECT_EQ(recordGetHostByName(chained, "localhost"), &host); },
        [&] { EXPECT_EQ(recordWSAAsyncGetHostByName(chained, nullptr, 1, "localhost", nullptr, 0),
                        (uintptr_t)0x1234); },
    };
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
        calls[i]();
        EXPECT_EQ(fakeWsaError, 10035) << "call " << i;
    }
    EXPECT_EQ(fakeThreadError, 10035);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("connect() returned SOCKET_ERROR, WSAGetLastError=10061"), std::string::npos);
}

}  // namespace
