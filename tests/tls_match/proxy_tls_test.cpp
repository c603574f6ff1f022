// The recording of SChannel's plaintext natively: a stand-in for SChannel
// that makes TLS-shaped records, recorded sends and receives over a scripted
// network, and the elements read back with the agent's decoder.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "element_decoder.h"
#include "fake_winsock.h"
#include "proxy_tls.h"

namespace {

typedef std::string Bytes;

const ProxySecStatus kIncomplete = (ProxySecStatus)0x80090318u;   // SEC_E_INCOMPLETE_MESSAGE
const ProxySecStatus kDecryptFailure = (ProxySecStatus)0x80090330u;
const ProxySecStatus kContextExpired = 0x00090317;                // SEC_I_CONTEXT_EXPIRED
const ProxySecStatus kRenegotiate = 0x00090321;                   // SEC_I_RENEGOTIATE
const uint32_t kTrailer = 16;
const uint32_t kEmpty = 0, kExtra = 5, kToken = 2;

// ---- a stand-in for SChannel: records of header, masked data, 16-byte trailer

uint32_t recordCounter;
ProxySecStatus encryptStatus;  // what the next EncryptMessage returns
ProxySecStatus decryptStatus;  // what DecryptMessage returns for an application record
int realError;                 // the last-error value SChannel leaves

uint8_t mask(uint32_t counter, size_t i) { return (uint8_t)(counter * 131 + i * 7 + 1); }

ProxySecBuffer* byType(ProxySecBufferDesc* d, uint32_t type) {
    for (uint32_t i = 0; i < d->cBuffers; ++i)
        if (d->pBuffers[i].BufferType == type) return &d->pBuffers[i];
    return nullptr;
}

ProxySecStatus REC_WSAAPI fakeEncrypt(void*, uint32_t, ProxySecBufferDesc* d, uint32_t) {
    fakeWsaError = fakeThreadError = realError;
    if (encryptStatus != PROXY_SEC_E_OK) return encryptStatus;
    ProxySecBuffer* header = byType(d, PROXY_SECBUFFER_STREAM_HEADER);
    ProxySecBuffer* data = byType(d, PROXY_SECBUFFER_DATA);
    ProxySecBuffer* trailer = byType(d, PROXY_SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr) {  // another package's form: a token
        for (uint32_t i = 0; i < data->cbBuffer; ++i) static_cast<uint8_t*>(data->pvBuffer)[i] ^= 0x55;
        return PROXY_SEC_E_OK;
    }
    uint32_t counter = ++recordCounter, body = data->cbBuffer + kTrailer;
    uint8_t* h = static_cast<uint8_t*>(header->pvBuffer);
    h[0] = 23, h[1] = 3, h[2] = 3, h[3] = (uint8_t)(body >> 8), h[4] = (uint8_t)body;
    header->cbBuffer = 5;
    uint8_t* p = static_cast<uint8_t*>(data->pvBuffer);
    for (uint32_t i = 0; i < data->cbBuffer; ++i) p[i] ^= mask(counter, i);
    memset(trailer->pvBuffer, 0, kTrailer);
    memcpy(trailer->pvBuffer, &counter, sizeof counter);
    trailer->cbBuffer = kTrailer;
    return PROXY_SEC_E_OK;
}

ProxySecStatus REC_WSAAPI fakeDecrypt(void*, ProxySecBufferDesc* d, uint32_t, uint32_t*) {
    fakeWsaError = fakeThreadError = realError;
    ProxySecBuffer* in = &d->pBuffers[0];
    uint8_t* p = static_cast<uint8_t*>(in->pvBuffer);
    if (in->cbBuffer < 5) return kIncomplete;
    uint32_t body = (uint32_t)p[3] << 8 | p[4];
    if (in->cbBuffer < 5 + body) return kIncomplete;
    if (p[0] == 21) return kContextExpired;  // an alert: close_notify
    if (decryptStatus != PROXY_SEC_E_OK) return decryptStatus;
    if (body < kTrailer) return kDecryptFailure;
    uint32_t counter;
    memcpy(&counter, p + 5 + body - kTrailer, sizeof counter);
    uint32_t plain = body - kTrailer, rest = in->cbBuffer - 5 - body;
    for (uint32_t i = 0; i < plain; ++i) p[5 + i] ^= mask(counter, i);
    d->pBuffers[0] = {5, PROXY_SECBUFFER_STREAM_HEADER, p};
    d->pBuffers[1] = {plain, PROXY_SECBUFFER_DATA, p + 5};
    d->pBuffers[2] = {kTrailer, PROXY_SECBUFFER_STREAM_TRAILER, p + 5 + plain};
    d->pBuffers[3] = {rest, rest > 0 ? kExtra : kEmpty, rest > 0 ? p + 5 + body : nullptr};
    return PROXY_SEC_E_OK;
}

// ---- a scripted network: what each socket sent, what it will receive ----

std::map<ProxySocket, Bytes> wire;                  // sent
std::map<ProxySocket, std::deque<Bytes>> arriving;  // one chunk per recv
int REC_WSAAPI netSend(ProxySocket s, const char* buf, int len, int) {
    wire[s].append(buf, (size_t)len);
    return len;
}
int REC_WSAAPI netRecv(ProxySocket s, char* buf, int len, int flags) {
    if (arriving[s].empty()) return 0;
    Bytes chunk = arriving[s].front();
    if ((flags & PROXY_MSG_PEEK) == 0) arriving[s].pop_front();
    if (chunk.size() > (size_t)len) return -1;
    memcpy(buf, chunk.data(), chunk.size());
    return (int)chunk.size();
}
int REC_WSAAPI netClose(ProxySocket) { return 0; }

RealWinsock makeReal() {
    RealWinsock real = fakeErrorsReal();
    real.send = netSend;
    real.recv = netRecv;
    real.closesocket = netClose;
    return real;
}
RealWinsock fakeReal = makeReal();

int32_t ticket;
int64_t clockNow() {
    fakeThreadError = fakeWsaError = 777;  // the recording's own calls disturb the errors
    return 1700000000000LL;
}
int32_t nextTicket() { return ++ticket; }
uint32_t pid() { return 4321; }

struct Seen {
    std::string tag;
    std::map<std::string, uint64_t> numbers;
    std::map<std::string, Bytes> bytes;
    std::vector<std::string> order;
};
std::vector<Seen> seen;
void capture(void*, EventElement& element) {
    fakeWsaError = fakeThreadError = 888;  // a delivery may leave any error behind
    element.finish();
    DecodedElement d;
    char error[200];
    ASSERT_TRUE(decodeElement(element.text(), element.length(), &d, error, sizeof error)) << error;
    Seen s;
    s.tag = eventTagText(d.tag);
    for (uint32_t i = 0; i < d.attributeCount; ++i) {
        const DecodedAttribute& a = d.attributes[i];
        s.order.push_back(a.name);
        if (a.type == ATTRIBUTE_AS)
            s.bytes[a.name] = Bytes(reinterpret_cast<char*>(a.bytes), a.count);
        else
            s.numbers[a.name] = a.number;
    }
    freeDecodedElement(&d);
    seen.push_back(s);
}

const ProxyRecorder recorder = {&fakeReal, clockNow, nextTicket, pid, capture, nullptr,
                                nullptr,   nullptr,  nullptr,    {}};

// The program's side of SChannel, as a client writes it.
Bytes encrypt(const Bytes& plain, ProxySecStatus* status = nullptr) {
    Bytes record(5 + plain.size() + kTrailer, '\0');
    memcpy(&record[5], plain.data(), plain.size());
    ProxySecBuffer b[4] = {{5, PROXY_SECBUFFER_STREAM_HEADER, &record[0]},
                           {(uint32_t)plain.size(), PROXY_SECBUFFER_DATA, &record[5]},
                           {kTrailer, PROXY_SECBUFFER_STREAM_TRAILER, &record[5 + plain.size()]},
                           {0, kEmpty, nullptr}};
    ProxySecBufferDesc d = {0, 4, b};
    ProxySecStatus s = recordEncryptMessage(recorder, fakeEncrypt, nullptr, 0, &d, 0);
    if (status != nullptr) *status = s;
    return record;
}

// Decrypts the first record of held; returns the status and the plaintext;
// held keeps the extra bytes.
ProxySecStatus decrypt(Bytes* held, Bytes* plain) {
    ProxySecBuffer b[4] = {{(uint32_t)held->size(), PROXY_SECBUFFER_DATA, &(*held)[0]},
                           {0, kEmpty, nullptr},
                           {0, kEmpty, nullptr},
                           {0, kEmpty, nullptr}};
    ProxySecBufferDesc d = {0, 4, b};
    ProxySecStatus s = recordDecryptMessage(recorder, fakeDecrypt, nullptr, &d, 0, nullptr);
    if (s != PROXY_SEC_E_OK) return s;
    *plain = Bytes(static_cast<char*>(b[1].pvBuffer), b[1].cbBuffer);
    *held = b[3].BufferType == kExtra ? Bytes(static_cast<char*>(b[3].pvBuffer), b[3].cbBuffer)
                                      : Bytes();
    return s;
}

// The record the peer sends, made with the same stand-in (not recorded).
Bytes peerRecord(const Bytes& plain, uint8_t type = 23) {
    Bytes record(5 + plain.size() + kTrailer, '\0');
    memcpy(&record[5], plain.data(), plain.size());
    ProxySecBuffer b[3] = {{5, PROXY_SECBUFFER_STREAM_HEADER, &record[0]},
                           {(uint32_t)plain.size(), PROXY_SECBUFFER_DATA, &record[5]},
                           {kTrailer, PROXY_SECBUFFER_STREAM_TRAILER, &record[5 + plain.size()]}};
    ProxySecBufferDesc d = {0, 3, b};
    fakeEncrypt(nullptr, 0, &d, 0);
    record[0] = (char)type;
    return record;
}

std::vector<Seen> tagged(const char* tag) {
    std::vector<Seen> out;
    for (const Seen& s : seen)
        if (s.tag == tag) out.push_back(s);
    return out;
}

class ProxyTls : public ::testing::Test {
protected:
    void SetUp() override {
        wire.clear();
        arriving.clear();
        seen.clear();
        encryptStatus = decryptStatus = PROXY_SEC_E_OK;
        realError = 0;
    }
    void TearDown() override { tlsRecordingStop(recorder); }
};

TEST_F(ProxyTls, NothingIsWalkedBeforeTheProgramCallsSspi) {
    EXPECT_FALSE(tlsAttributing());
    recordSend(recorder, 3, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    tlsRecordingStart();
    EXPECT_TRUE(tlsAttributing());
}

// A client's session: sends of one, two and half a record; receives that cut
// records anywhere; every plaintext recorded once, with its socket.
TEST_F(ProxyTls, PlaintextOfBothDirectionsWithTheSocketThatCarriedIt) {
    tlsRecordingStart();
    Bytes r1 = encrypt("GET /one HTTP/1.1\r\n\r\n");
    Bytes r2 = encrypt("POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    Bytes r3 = encrypt("abc");
    Bytes big(40000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 11);
    Bytes r4 = encrypt(big.substr(0, 16384));
    recordSend(recorder, 10, r1.data(), (int)r1.size(), 0);
    Bytes two = r2 + r3;
    recordSend(recorder, 10, two.data(), (int)two.size(), 0);
    recordSend(recorder, 10, r4.data(), 20, 0);
    recordSend(recorder, 10, r4.data() + 20, (int)r4.size() - 20, 0);

    Bytes answer1 = peerRecord("HTTP/1.1 200 OK\r\n\r\n"), answer2 = peerRecord(big.substr(100, 16000));
    Bytes stream = answer1 + answer2;
    arriving[10] = {stream.substr(0, 3), stream.substr(3, 30), stream.substr(33, 9000),
                    stream.substr(9033)};
    char buffer[20000];
    Bytes held;
    // A peek (WinHTTP asks whether a kept-alive connection is still up) moves nothing.
    EXPECT_EQ(recordRecv(recorder, 10, buffer, sizeof buffer, PROXY_MSG_PEEK), 3);
    while (int n = recordRecv(recorder, 10, buffer, sizeof buffer, 0)) held.append(buffer, (size_t)n);
    Bytes p1, p2;
    ASSERT_EQ(decrypt(&held, &p1), PROXY_SEC_E_OK);
    ASSERT_EQ(decrypt(&held, &p2), PROXY_SEC_E_OK);

    std::vector<Seen> sends = tagged("tlssend"), receives = tagged("tlsreceive");
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[0].bytes["data"], "GET /one HTTP/1.1\r\n\r\n");
    EXPECT_EQ(sends[1].bytes["data"], "POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(sends[2].bytes["data"], "abc");
    EXPECT_EQ(sends[3].bytes["data"], big.substr(0, 16384));
    ASSERT_EQ(receives.size(), 2u);
    EXPECT_EQ(receives[0].bytes["data"], "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(receives[1].bytes["data"], big.substr(100, 16000));
    EXPECT_EQ(p2, big.substr(100, 16000));  // the program's plaintext is untouched
    for (const Seen& s : sends) {
        EXPECT_EQ(s.numbers.at("socket"), 10u);
        EXPECT_EQ(s.numbers.at("length"), s.bytes.at("data").size());
        EXPECT_EQ(s.order, (std::vector<std::string>{"timestamp", "ticket", "socket", "data",
                                                     "length", "pid"}));
    }
    for (const Seen& s : receives) EXPECT_EQ(s.numbers.at("socket"), 10u);
    // A plaintext's ticket comes before its send's: the order of the calls.
    std::vector<Seen> wireSends = tagged("send");
    EXPECT_LT(sends[0].numbers["ticket"], wireSends[0].numbers["ticket"]);
    EXPECT_EQ(wire[10], r1 + two + r4);  // what went out is the ciphertext
}

// What records nothing: failures, incomplete input, alerts, renegotiation,
// empty records, other packages' tokens.
TEST_F(ProxyTls, RecordsNothingWhereNoApplicationDataWasProtected) {
    tlsRecordingStart();
    struct Case {
        const char* what;
        ProxySecStatus encrypt;
        ProxySecStatus decrypt;
        Bytes plain;
        size_t sends, receives;  // the elements left
    } failures[] = {
        {"EncryptMessage failed", kDecryptFailure, PROXY_SEC_E_OK, "lost", 0, 1},
        {"DecryptMessage failed", PROXY_SEC_E_OK, kDecryptFailure, "bad", 1, 0},
        {"renegotiation asked", PROXY_SEC_E_OK, kRenegotiate, "hello request", 1, 0},
    };
    for (const Case& c : failures) {
        seen.clear();
        encryptStatus = c.encrypt;
        Bytes sent = encrypt(c.plain);
        encryptStatus = PROXY_SEC_E_OK;
        recordSend(recorder, 1, sent.data(), (int)sent.size(), 0);
        decryptStatus = c.decrypt;
        Bytes held = peerRecord(c.plain), plain;
        arriving[1] = {held};
        char buffer[256];
        recordRecv(recorder, 1, buffer, sizeof buffer, 0);
        decrypt(&held, &plain);
        decryptStatus = PROXY_SEC_E_OK;
        tlsRecordingFlush(recorder);
        EXPECT_EQ(tagged("tlssend").size(), c.sends) << c.what;
        EXPECT_EQ(tagged("tlsreceive").size(), c.receives) << c.what;
    }

    seen.clear();
    Bytes whole = peerRecord("complete at last");
    Bytes part = whole.substr(0, 20), plain;
    EXPECT_EQ(decrypt(&part, &plain), kIncomplete);
    Bytes alert = peerRecord("\x01\x00", 21);
    EXPECT_EQ(decrypt(&alert, &plain), kContextExpired);
    Bytes empty = peerRecord("");
    EXPECT_EQ(decrypt(&empty, &plain), PROXY_SEC_E_OK);
    EXPECT_EQ(encrypt("").size(), 5u + kTrailer);
    // NTLM-style sealing: a token and data, no stream header.
    Bytes sealed = "secret";
    ProxySecBuffer b[2] = {{0, kToken, nullptr}, {6, PROXY_SECBUFFER_DATA, &sealed[0]}};
    ProxySecBufferDesc d = {0, 2, b};
    EXPECT_EQ(recordEncryptMessage(recorder, fakeEncrypt, nullptr, 0, &d, 0), PROXY_SEC_E_OK);
    tlsRecordingFlush(recorder);
    EXPECT_TRUE(tagged("tlssend").empty() && tagged("tlsreceive").empty());
    // The incomplete record, once whole, is recorded (its lookup was not spent).
    EXPECT_EQ(decrypt(&whole, &plain), PROXY_SEC_E_OK);
    EXPECT_EQ(tagged("tlsreceive").size(), 1u);
}

// Records no send or receive carried are recorded without a socket.
TEST_F(ProxyTls, UnmatchedRecordsAreRecordedWithoutASocket) {
    tlsRecordingStart();
    Bytes held = peerRecord("came by a path we do not see"), plain;
    ASSERT_EQ(decrypt(&held, &plain), PROXY_SEC_E_OK);
    encrypt("never sent");
    EXPECT_TRUE(tagged("tlssend").empty());  // waits for its send
    tlsRecordingFlush(recorder);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].tag, "tlsreceive");
    EXPECT_EQ(seen[1].tag, "tlssend");
    EXPECT_EQ(seen[1].bytes["data"], "never sent");
    for (const Seen& s : seen) {
        EXPECT_EQ(s.numbers.count("socket"), 0u);
        EXPECT_EQ(s.order, (std::vector<std::string>{"timestamp", "ticket", "data", "length", "pid"}));
    }
}

// The program sees SChannel's status and last-error values, whatever the
// recording did around the call.
TEST_F(ProxyTls, TheCallerSeesTheRealStatusAndErrors) {
    tlsRecordingStart();
    for (ProxySecStatus status : {PROXY_SEC_E_OK, kDecryptFailure}) {
        realError = 1234;
        encryptStatus = status;
        ProxySecStatus got;
        encrypt("text", &got);
        EXPECT_EQ(got, status);
        EXPECT_EQ(fakeThreadError, 1234);
        EXPECT_EQ(fakeWsaError, 1234);
    }
    encryptStatus = PROXY_SEC_E_OK;
    realError = 99;
    Bytes held = peerRecord("x"), plain;
    EXPECT_EQ(decrypt(&held, &plain), PROXY_SEC_E_OK);
    EXPECT_EQ(tagged("tlsreceive").size(), 1u);  // a delivery came after the call
    EXPECT_EQ(fakeThreadError, 99);
    EXPECT_EQ(fakeWsaError, 99);
}

}  // namespace
