// The recording model, the HTTP reassembly and the HAR and pcapng writers,
// on recordings made with the recorder's own element builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "content_decoding.h"
#include "element_names.h"
#include "har_writer.h"
#include "http_exchanges.h"
#include "pcapng_writer.h"
#include "recording_output.h"
#include "recording_model.h"
#include "session_builder.h"

using nlohmann::json;

namespace {

// Concatenates, in chunk order, the bytes of every chunk on the given side: true gives what the
// program sent, false what it received, and an empty string when that side has no chunks.
std::string sentBy(const RecordedConnection& c, bool program) {
    std::string out;
    for (const Chunk& k : c.chunks)
        if (k.fromProgram == program) out += k.bytes;
    return out;
}

// Builds the model from the builder's elements exactly as the builder produced them, with no
// reordering.
RecordingModel modelOf(const SessionBuilder& b) { return buildRecordingModel(b.elements()); }

// A request with no body, and a response whose Content-Length of 5 ends exactly at its last byte,
// so both are complete by themselves.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

}  // namespace

// A connection is one lifetime of a handle within one process: a close ends it, and the same
// handle number in another process is a separate connection.
TEST(RecordingModel, ConnectionsAreHandleLifetimesPerProcess) {
    SessionBuilder b;
    b.process(100);
    b.connect(100, 5, "10.0.0.1", 80);
    b.send(5, "first");
    b.close(5);
    b.connect(100, 5, "10.0.0.2", 81);  // the handle again
    // The builder keeps a single ticket counter, so each process's sequence is saved here and
    // restored below by hand.
    int32_t ticketsOf100 = b.ticket;
    b.process(200);  // another process: its own tickets, the same handle
    b.connect(200, 5, "10.0.0.3", 82);
    b.send(5, "third");
    int32_t ticketsOf200 = b.ticket;
    // Back in process 100: its tickets continue where it left off.
    b.ticket = ticketsOf100;
    // With handle 5 open in both processes, only this ticket, which continues process 100's
    // sequence, ties "second" to 100's second lifetime rather than to process 200's connection.
    b.send(5, "second");
    b.close(5);
    b.ticket = ticketsOf200;
    b.receive(5, "reply to third");
    RecordingModel m = modelOf(b);
    // Connections are expected in the order they began: both of process 100's lifetimes first,
    // then process 200's.
    ASSERT_EQ(m.connections.size(), 3u);
    EXPECT_EQ(m.connections[0].pid, 100);
    EXPECT_EQ(sentBy(m.connections[0], true), "first");
    EXPECT_TRUE(m.connections[0].closed);
    EXPECT_EQ(m.connections[1].pid, 100);
    EXPECT_EQ(addressText(m.connections[1].peer), "10.0.0.2");
    EXPECT_EQ(sentBy(m.connections[1], true), "second");
    EXPECT_TRUE(m.connections[1].closed);
    EXPECT_EQ(m.connections[2].pid, 200);
    EXPECT_EQ(sentBy(m.connections[2], true), "third");
    EXPECT_EQ(sentBy(m.connections[2], false), "reply to third");
    EXPECT_FALSE(m.connections[2].closed);
}

TEST(RecordingModel, AcceptWaitingWhileTheHandleIsClosedTakesTheLaterData) {
    // accept is stamped when it starts waiting; the old lifetime of the handle
    // it returns is closed while it waits.
    SessionBuilder b;
    b.process(7);
    // Arguments are the process, the listening handle and the handle the accept returned; the
    // listener, 3, is checked below.
    b.accept(7, 3, 9);
    b.receive(9, "old");
    b.accept(7, 3, 9);  // waits from here
    b.close(9);         // the old one ends
    b.receive(9, "new");
    // The expectations show the model giving "new" to the second lifetime even though that accept
    // sits before the close that ends the first.
    RecordingModel m = modelOf(b);
    ASSERT_EQ(m.connections.size(), 2u);
    EXPECT_EQ(sentBy(m.connections[0], false), "old");
    EXPECT_TRUE(m.connections[0].closed);
    EXPECT_EQ(sentBy(m.connections[1], false), "new");
    EXPECT_EQ(m.connections[1].origin, ORIGIN_ACCEPTED);
    EXPECT_EQ(m.connections[1].listener, 3u);
}

TEST(RecordingModel, TicketOrderWinsOverArrivalOrder) {
    SessionBuilder b;
    b.process(1);
    b.connect(1, 4, "192.0.2.9", 80);
    for (int i = 0; i < 20; ++i) b.send(4, std::string(1, (char)('a' + i)));
    // Copies the elements so their timestamps and order can be tampered with before the model sees
    // them.
    std::vector<RecordedElement> elements = b.elements();
    // Delivered by several threads: arrival order is not call order. Equal
    // timestamps leave only the tickets to tell.
    for (RecordedElement& e : elements)
        for (RecordedAttribute& a : e.attributes)
            if (a.name == attr::kTimestamp) a.number = 1200000000000;
    // Reverses everything after the first two elements (the process and the connect), so the
    // twenty sends arrive last-first.
    std::reverse(elements.begin() + 2, elements.end());
    RecordingModel m = buildRecordingModel(elements);
    ASSERT_EQ(m.connections.size(), 1u);
    EXPECT_EQ(sentBy(m.connections[0], true), "abcdefghijklmnopqrst");
}

TEST(RecordingModel, WhatASendPutOnTheWire) {
    SessionBuilder b;
    b.process(1);
    b.connect(1, 4, "192.0.2.9", 80);
    // The third argument is the result the call reported: a byte count takes that many leading
    // bytes, and a negative result puts nothing on the wire.
    b.send(4, "partial", 3);    // only "par" went
    b.send(4, "failed", -1);    // nothing went
    b.send(4, "");              // a zero-length send
    b.send(4, "whole");
    // Of the four sends, only the 3-byte prefix and the whole one add bytes: "par" + "whole".
    RecordingModel m = modelOf(b);
    ASSERT_EQ(m.connections.size(), 1u);
    EXPECT_EQ(sentBy(m.connections[0], true), "parwhole");
}

TEST(RecordingModel, NamesUnknownHandlesAndDatagrams) {
    SessionBuilder b;
    b.process(1);
    // A recorded name lookup lets a later connect to the same address carry that host name.
    b.addrinfo("www.example.test", "203.0.113.5");
    b.connect(1, 4, "203.0.113.5", 8080);
    // Handle 12 was never connected or accepted, so it becomes a connection of unknown origin
    // whose process is not known.
    b.receive(12, "data on a handle opened before the recording");
    // Arguments are the direction (true: sent by the program), the handle, the payload, the
    // family, the peer address and the port.
    b.datagram(true, 13, "query", "AF_INET6", "2001:db8:0:0:0:0:0:53", 53);
    RecordingModel m = modelOf(b);
    ASSERT_EQ(m.connections.size(), 2u);
    EXPECT_EQ(m.connections[0].hostName, "www.example.test");
    EXPECT_EQ(m.connections[1].origin, ORIGIN_UNKNOWN);
    EXPECT_FALSE(m.connections[1].pidKnown);
    ASSERT_EQ(m.datagrams.size(), 1u);
    EXPECT_EQ(addressText(m.datagrams[0].peer), "2001:db8::53");
    EXPECT_EQ(m.datagrams[0].peer.port, 53);
    EXPECT_TRUE(m.datagrams[0].fromProgram);
}

// Each pair is an input and the text expected back: the longest run of zero groups becomes "::",
// and when two runs tie, as in 2001:db8:0:0:1:0:0:1, the first one is compressed.
TEST(RecordingModel, AddressTexts) {
    const char* cases[][2] = {
        {"10.0.0.1", "10.0.0.1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"fe80:0:0:0:0:0:0:1", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::", "::"},
    };
    for (auto& c : cases) {
        Endpoint e;
        ASSERT_TRUE(parseAddress(c[0], &e)) << c[0];
        EXPECT_EQ(addressText(e), c[1]);
    }
    // Rejected inputs, in order: empty, too few IPv4 parts, an octet over 255, too few IPv6
    // groups, two "::", a group of five hex digits, and non-digits.
    for (const char* bad : {"", "1.2.3", "256.1.1.1", "1:2:3", "1::2::3", "12345::", "a.b.c.d"}) {
        Endpoint e;
        EXPECT_FALSE(parseAddress(bad, &e)) << bad;
    }
}

// ---------------------------------------------------------------------------

namespace {

// One table row: the client's and server's chunks, the exchanges expected, and the text expected
// in the connection's note ("" for none).
struct HttpCase {
    const char* name;
    std::vector<std::string> fromClient;  // chunks, in order
    std::vector<std::string> fromServer;
    // method target status requestBody responseBody, per exchange; status 0: none
    std::vector<std::vector<std::string>> want;
    const char* note;
};

// Builds a connection directly, skipping the recording model, so the HTTP parser is tested alone.
RecordedConnection connectionOf(const HttpCase& c, ConnectionOrigin origin) {
    RecordedConnection conn;
    conn.origin = origin;
    int32_t ticket = 1;
    // Client chunks first, then the server's: pairing must not need interleaving.
    bool clientIsProgram = origin != ORIGIN_ACCEPTED;
    // Both leading chunk fields get the same running number, and the comma operator advances it
    // after each push.
    for (const std::string& s : c.fromClient) conn.chunks.push_back({ticket, ticket, clientIsProgram, s}), ++ticket;
    for (const std::string& s : c.fromServer) conn.chunks.push_back({ticket, ticket, !clientIsProgram, s}), ++ticket;
    return conn;
}

}  // namespace

TEST(HttpExchanges, Cases) {
    // All 256 byte values, including NUL, so bodies must come back byte for byte.
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back((char)i);
    // Case notes: chunk extensions and trailers are dropped, while "gzip, chunked" only undoes the
    // chunking, so the body stays "wikipedia"; a response with no length reads to the end of the
    // stream. In the framing case, the server stream's status line (17 bytes), Transfer-Encoding
    // line (28), blank line (2), "2\r\n" (3) and "ok\r\n" (4) put "zz" at offset 54. Everything
    // after the good chunk is kept raw.
    std::vector<HttpCase> cases = {
        {"keep-alive", {kGet, kGet}, {kOk, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
         {{"GET", "/a", "200", "", "hello"}, {"GET", "/a", "404", "", ""}}, ""},
        {"pipelined, split anywhere",
         {"GET /1 HTTP/1.1\r\nHo", "st: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"},
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nonHTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n\r\ntwo"},
         {{"GET", "/1", "200", "", "on"}, {"GET", "/2", "200", "", "two"}}, ""},
        {"chunked with extension and trailer",
         {"POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n"},
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\nT: 1\r\n\r\n"},
         {{"POST", "/up", "200", "abc", "wikipedia"}}, ""},
        {"binary body",
         {"PUT /b HTTP/1.0\r\nContent-Length: 256\r\n\r\n" + binary},
         {"HTTP/1.0 201 Created\r\n\r\n" + binary},  // body to the end of the stream
         {{"PUT", "/b", "201", binary, binary}}, ""},
        {"HEAD, interim and not-modified answers carry no body",
         {"HEAD / HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx"
          "GET / HTTP/1.1\r\n\r\n"},
         {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"},
         {{"HEAD", "/", "200", "", ""}, {"POST", "/c", "200", "x", ""}, {"GET", "/", "304", "", ""}}, ""},
        {"request without a response", {kGet, kGet}, {kOk},
         {{"GET", "/a", "200", "", "hello"}, {"GET", "/a", "0", "", ""}}, ""},
        {"response cut short", {kGet}, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal"},
         {{"GET", "/a", "200", "", "hal"}}, ""},
        {"LF-only line ends", {"GET / HTTP/1.0\n\n"}, {"HTTP/1.0 200 OK\nContent-Length: 1\n\nz"},
         {{"GET", "/", "200", "", "z"}}, ""},
        {"not HTTP", {"EHLO mail.example.test\r\n"}, {"220 ok\r\n"}, {}, "not HTTP"},
        {"a request head cut short", {"GET / HTTP/1.1\r\nHost: x\r\n"}, {}, {},
         "request 1 cut short in its head"},
        {"malformed chunk size: said where, bytes kept",
         {kGet},
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nrest"},
         {{"GET", "/a", "200", "", "okzz\r\nrest"}},
         "response 1: malformed chunked framing (bad chunk size at offset 54 of the server's "
         "stream), the rest kept as transferred"},
        {"HTTP that turns into something else", {kGet, "\x16\x03\x01 binary"}, {kOk}, {{"GET", "/a", "200", "", "hello"}},
         "not HTTP after 1 exchanges"},
    };
    // Every case runs under all three origins with the same expectations, so parsing depends on
    // which side is the client, not on which side is the program.
    for (ConnectionOrigin origin : {ORIGIN_CONNECTED, ORIGIN_ACCEPTED, ORIGIN_UNKNOWN}) {
        for (const HttpCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (origin == ORIGIN_ACCEPTED ? " (program serves)" : ""));
            HttpConnection h = parseHttpConnection(connectionOf(c, origin));
            EXPECT_EQ(h.isHttp, !c.want.empty());
            EXPECT_EQ(h.note, c.note);
            ASSERT_EQ(h.exchanges.size(), c.want.size());
            for (size_t i = 0; i < c.want.size(); ++i) {
                const HttpExchange& x = h.exchanges[i];
                EXPECT_EQ(x.request.method, c.want[i][0]);
                EXPECT_EQ(x.request.target, c.want[i][1]);
                // A missing response counts as status 0, which matches atoi("0") in the want rows.
                EXPECT_EQ(x.hasResponse ? x.response.status : 0, atoi(c.want[i][2].c_str()));
                EXPECT_EQ(x.request.body, c.want[i][3]);
                EXPECT_EQ(x.response.body, c.want[i][4]);
            }
        }
    }
}

// A body that declares 9 bytes but receives 3 is kept as incomplete, and the bytes that did arrive
// are counted.
TEST(HttpExchanges, BodiesCutShortAreMarkedIncomplete) {
    HttpCase c{"", {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}, {}, {}, ""};
    HttpConnection h = parseHttpConnection(connectionOf(c, ORIGIN_CONNECTED));
    ASSERT_EQ(h.exchanges.size(), 1u);
    EXPECT_FALSE(h.exchanges[0].request.complete);
    EXPECT_FALSE(h.exchanges[0].hasResponse);
    EXPECT_EQ(h.exchanges[0].request.bodyWireSize, 3u);
}

// ---------------------------------------------------------------------------

TEST(Har, IsoTimestamps) {
    // Input is milliseconds since the epoch; output always has three fractional digits, and -1
    // shows negative values round down to the previous millisecond rather than toward zero.
    EXPECT_EQ(isoTimestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoTimestamp(1200000000000), "2008-01-10T21:20:00.000Z");
    EXPECT_EQ(isoTimestamp(951782400123), "2000-02-29T00:00:00.123Z");
    EXPECT_EQ(isoTimestamp(4107542399999), "2100-02-28T23:59:59.999Z");
    EXPECT_EQ(isoTimestamp(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Har, EntriesCarryWhatTheRecordingSays) {
    // The explicit length keeps the embedded NUL, making the body 10 bytes of binary.
    std::string binary("\x89PNG\r\n\x1a\n\x00\xff", 10);
    SessionBuilder b;
    b.process(42);
    b.addrinfo("www.example.test", "203.0.113.5");
    // The last argument is the connect's duration, which reappears as timings.connect 15.
    b.connect(42, 0x1f4, "203.0.113.5", 8080, "AF_INET", 15);
    b.send(0x1f4, "GET /img?a=1&b HTTP/1.1\r\nHost: www.example.test:8080\r\nCookie: s=1; t=2\r\n\r\n");
    // This 40 ms gap before the reply is what the expected wait timing measures.
    b.now += 40;  // the server thinks
    // The response's 10 declared bytes are split across two receives, and the entry must join them
    // (content size 10).
    b.receive(0x1f4, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nSet-Cookie: u=3; Path=/; HttpOnly\r\n"
                     "Content-Length: 10\r\n\r\n" + binary.substr(0, 4));
    b.receive(0x1f4, binary.substr(4));
    // A UTF-8 text body is kept as text, so postData carries no encoding field; this request never
    // gets a response.
    b.send(0x1f4, "POST /form HTTP/1.1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n\r\nk\xc3\xa9y=v\n");
    b.close(0x1f4);
    // A second connection that does not speak HTTP yields no entry, only a log comment naming it,
    // with its socket in hex.
    b.connect(42, 0x1f8, "203.0.113.6", 25);
    b.send(0x1f8, "EHLO x\r\n");
    json har = json::parse(writeHar(modelOf(b)));
    const json& log = har["log"];
    EXPECT_EQ(log["version"], "1.2");
    ASSERT_EQ(log["entries"].size(), 2u);
    const json& e = log["entries"][0];
    EXPECT_EQ(e["startedDateTime"], "2008-01-10T21:20:00.003Z");  // the connect
    EXPECT_EQ(e["request"]["url"], "http://www.example.test:8080/img?a=1&b");
    EXPECT_EQ(e["request"]["queryString"],
              json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":""}])"));
    EXPECT_EQ(e["request"]["cookies"],
              json::parse(R"([{"name":"s","value":"1"},{"name":"t","value":"2"}])"));
    EXPECT_EQ(e["response"]["cookies"],
              json::parse(R"([{"name":"u","value":"3","path":"/","httpOnly":true}])"));
    EXPECT_EQ(e["response"]["content"]["size"], 10);
    EXPECT_EQ(e["response"]["content"]["mimeType"], "image/png");
    EXPECT_EQ(e["response"]["content"]["encoding"], "base64");
    EXPECT_EQ(e["response"]["content"]["text"], "iVBORw0KGgoA/w==");
    EXPECT_EQ(e["serverIPAddress"], "203.0.113.5");
    // Entries are tied to their connection by its number in the model, written as a string.
    EXPECT_EQ(e["connection"], "1");
    EXPECT_EQ(e["_pid"], 42);
    // The process is a page: browsers' importers read "pages".
    ASSERT_EQ(log["pages"].size(), 1u);
    EXPECT_EQ(log["pages"][0]["id"], "process 42");
    EXPECT_EQ(log["pages"][0]["title"], "client.exe");
    EXPECT_EQ(e["pageref"], "process 42");
    // Connect time is given only to the first entry on a connection; the later POST on the same
    // connection expects -1.
    EXPECT_EQ(e["timings"]["connect"], 15);
    EXPECT_EQ(e["timings"]["wait"], 41);
    EXPECT_EQ(e["timings"]["receive"], 1);
    EXPECT_EQ(e["time"], 15 + 1 + 41 + 1);  // connect, blocked, wait, receive
    const json& post = log["entries"][1];
    EXPECT_EQ(post["request"]["postData"]["text"], "k\xc3\xa9y=v\n");
    EXPECT_FALSE(post["request"]["postData"].contains("encoding"));
    EXPECT_EQ(post["response"]["status"], 0);
    EXPECT_EQ(post["comment"], "request without a response: none was recorded");
    EXPECT_EQ(post["timings"]["connect"], -1);
    EXPECT_EQ(log["comment"],
              "connection 2 (pid 42, socket 0x1f8, connected to 203.0.113.6:25): not HTTP, skipped");
}

TEST(Har, ServerSideAndUnknownPeersUseTheHostHeader) {
    SessionBuilder b;
    b.process(9);
    // The accept records no peer address, so nothing can fill serverIPAddress, and the URL's host
    // comes from the request's Host header.
    b.accept(9, 3, 10);
    b.receive(10, "GET /served HTTP/1.1\r\nHost: me.test:8000\r\n\r\n");
    b.send(10, kOk);
    // With no Host header and no recorded address, the expected URL uses the address the writer
    // assigns, bracketed as IPv6 hosts must be in URLs.
    b.connect(9, 11, nullptr, 0, "AF_INET6");  // IPv6 through connect: no address
    b.send(11, "GET /six HTTP/1.0\r\n\r\n");
    json log = json::parse(writeHar(modelOf(b)))["log"];
    ASSERT_EQ(log["entries"].size(), 2u);
    EXPECT_EQ(log["entries"][0]["request"]["url"], "http://me.test:8000/served");
    EXPECT_FALSE(log["entries"][0].contains("serverIPAddress"));
    EXPECT_EQ(log["entries"][0]["response"]["content"]["text"], "hello");
    EXPECT_EQ(log["entries"][1]["request"]["url"], "http://[2001:db8::2]/six");
}

// ---------------------------------------------------------------------------

namespace {

// An independent reader of what writePcapng makes: enhanced packet blocks of
// raw IP, checked field by field.
struct Captured {
    uint64_t micros;
    std::string ip;
    std::string comment;
};

// pcapng block fields here are little-endian, as the byte-order magic checked below shows; IP and
// transport headers are read big-endian with be16 and be32.
uint32_t le32(const std::string& s, size_t at) {
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 |
           (uint32_t)(uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}
uint16_t be16(const std::string& s, size_t at) {
    return (uint16_t)((uint8_t)s[at] << 8 | (uint8_t)s[at + 1]);
}
uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t)be16(s, at) << 16 | be16(s, at + 2);
}

// Walks blocks by their total length, which must be a multiple of 4 and be repeated in the block's
// last four bytes. A type 1 interface block must declare link type 101; each type 6 enhanced
// packet block gives a timestamp from its high and low words, the captured bytes starting at
// offset 28, and, after padding to 4, an optional first option with code 1 whose length is held in
// the upper 16 bits.
std::vector<Captured> readCapture(const std::string& file) {
    std::vector<Captured> out;
    size_t at = 0;
    EXPECT_EQ(le32(file, 0), 0x0A0D0D0Au);
    EXPECT_EQ(le32(file, 8), 0x1A2B3C4Du);
    while (at + 12 <= file.size()) {
        uint32_t type = le32(file, at), length = le32(file, at + 4);
        EXPECT_EQ(length % 4, 0u);
        EXPECT_EQ(le32(file, at + length - 4), length);
        if (type == 1) {
            EXPECT_EQ(le32(file, at + 8) & 0xFFFF, 101u);  // raw IP
        }
        if (type == 6) {
            uint32_t captured = le32(file, at + 20);
            Captured c;
            c.micros = (uint64_t)le32(file, at + 12) << 32 | le32(file, at + 16);
            c.ip = file.substr(at + 28, captured);
            size_t opt = at + 28 + (captured + 3) / 4 * 4;
            if (opt + 4 < at + length - 4 && le32(file, opt) % 65536 == 1)
                c.comment = file.substr(opt + 4, le32(file, opt) >> 16);
            out.push_back(c);
        }
        at += length;
    }
    // The walk must land exactly on the end of the file, so trailing bytes or a block longer than
    // the file fail here.
    EXPECT_EQ(at, file.size());
    return out;
}

// Ones' complement sum over the bytes, as RFC 1071 defines it.
uint16_t internetSum(const std::string& bytes) {
    // 16-bit big-endian words, with an odd final byte padded by a zero low byte; carries are
    // folded back until the sum fits in 16 bits. A header that contains its correct checksum sums
    // to 0xFFFF.
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2)
        sum += (uint64_t)((uint8_t)bytes[i] << 8) + (i + 1 < bytes.size() ? (uint8_t)bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

// src and dst read "address port"; protocol is the IP protocol number, 6 for TCP and 17 for UDP.
struct Segment {
    std::string src, dst;  // "address port"
    uint32_t seq, ack;
    uint8_t flags;
    std::string payload;
    uint8_t protocol;
};

Segment parsePacket(const std::string& ip) {
    Segment s{};
    std::string pseudo, transport;
    size_t addressBytes;
    // The version nibble picks IPv4 with a fixed 20-byte header (no options), whose total-length
    // field must equal the packet's size; otherwise IPv6 with the 40-byte fixed header and no
    // extension headers, whose payload length excludes it.
    if (((uint8_t)ip[0] >> 4) == 4) {
        EXPECT_EQ(internetSum(ip.substr(0, 20)), 0xFFFF) << "IPv4 header checksum";
        EXPECT_EQ(be16(ip, 2), ip.size());
        s.protocol = (uint8_t)ip[9];
        transport = ip.substr(20);
        pseudo = ip.substr(12, 8);
        addressBytes = 4;
    } else {
        EXPECT_EQ(be16(ip, 4), ip.size() - 40);
        s.protocol = (uint8_t)ip[6];
        transport = ip.substr(40);
        pseudo = ip.substr(8, 32);
        addressBytes = 16;
    }
    // Pseudo-header: the two addresses, a zero byte, the protocol, then the 16-bit transport
    // length. For IPv6 this gives the same ones' complement sum as the 32-bit-length form while
    // lengths stay under 65536.
    pseudo += std::string("\0", 1) + (char)s.protocol;
    pseudo += (char)(transport.size() >> 8);
    pseudo += (char)(transport.size() & 0xFF);
    EXPECT_EQ(internetSum(pseudo + transport), 0xFFFF) << "transport checksum";
    Endpoint a, b;
    a.family = b.family = addressBytes == 4 ? 4 : 6;
    size_t srcAt = addressBytes == 4 ? 12 : 8;
    memcpy(a.address, ip.data() + srcAt, addressBytes);
    memcpy(b.address, ip.data() + srcAt + addressBytes, addressBytes);
    s.src = addressText(a) + " " + std::to_string(be16(transport, 0));
    s.dst = addressText(b) + " " + std::to_string(be16(transport, 2));
    if (s.protocol == 6) {
        s.seq = be32(transport, 4);
        s.ack = be32(transport, 8);
        s.flags = (uint8_t)transport[13];
        // The TCP payload begins after the data offset, the high nibble of byte 12 counted in
        // 4-byte words.
        s.payload = transport.substr(((uint8_t)transport[12] >> 4) * 4);
    } else {
        // UDP's length field covers its 8-byte header plus the payload.
        EXPECT_EQ(be16(transport, 4), transport.size());
        s.payload = transport.substr(8);
    }
    return s;
}

}  // namespace

TEST(Pcapng, TcpFlowsCarryTheBytesInOrder) {
    // 5000 varied bytes, more than one segment holds, so they must be split and reassembled in
    // order.
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7);
    SessionBuilder b;
    b.process(1);
    b.connect(1, 4, "127.0.0.1", 8080);
    b.send(4, "GET / HTTP/1.1\r\n\r\n");
    b.receive(4, big);
    b.close(4);
    b.accept(1, 3, 6);
    b.receive(6, "hi");
    b.connect(1, 7, "0:0:0:0:0:0:0:1", 443, "AF_INET6");
    b.send(7, big);
    b.datagram(false, 8, "answer", "AF_INET", "198.51.100.7", 53);
    // A datagram to a peer of another family with no address; the expected flow below shows where
    // the writer puts it.
    b.datagram(true, 8, "to a peer of another family", "AF_IRDA", nullptr, 0);
    std::vector<Captured> packets = readCapture(writePcapng(modelOf(b)));

    std::map<std::string, std::string> streams;   // "src > dst": payload
    std::map<std::string, uint32_t> nextSeq;      // by src > dst
    std::vector<std::string> flags;
    uint64_t lastTime = 0;
    for (const Captured& c : packets) {
        EXPECT_GE(c.micros, lastTime);
        lastTime = c.micros;
        Segment s = parsePacket(c.ip);
        std::string key = s.src + " > " + s.dst;
        if (s.protocol == 17) {
            streams["udp " + key] += s.payload;
            continue;
        }
        // Segment payloads stay within a 1500-byte packet: 1500 − 20 − 20 = 1460 for IPv4 and 1500
        // − 40 − 20 = 1440 for IPv6.
        EXPECT_LE(s.payload.size(), c.ip[0] >> 4 == 4 ? 1460u : 1440u);
        // Within one direction, each segment's sequence number must continue exactly where the
        // previous one ended.
        if (nextSeq.count(key)) {
            EXPECT_EQ(s.seq, nextSeq[key]) << key;
        }
        // SYN (0x02) and FIN (0x01) each use up one sequence number beyond the payload.
        nextSeq[key] = s.seq + (uint32_t)s.payload.size() + ((s.flags & 0x03) ? 1 : 0);
        std::string back = s.dst + " > " + s.src;
        // When ACK (0x10) is set, it must acknowledge everything the other direction has sent so
        // far.
        if ((s.flags & 0x10) && nextSeq.count(back)) {
            EXPECT_EQ(s.ack, nextSeq[back]) << key;
        }
        streams[key] += s.payload;
        flags.push_back(key + (s.flags & 0x02 ? " SYN" : "") + (s.flags & 0x01 ? " FIN" : ""));
    }
    // The expected client ports, 49153 to 49155, and 49160 for UDP, are ones the writer picks
    // because the recording holds none.
    EXPECT_EQ(streams["127.0.0.1 49153 > 127.0.0.1 8080"], "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(streams["127.0.0.1 8080 > 127.0.0.1 49153"], big);
    // Accepted: the program is the documented server address, port 80.
    EXPECT_EQ(streams["192.0.2.2 49154 > 192.0.2.1 80"], "hi");
    EXPECT_EQ(streams["::1 49155 > ::1 443"], big);
    EXPECT_EQ(streams["udp 198.51.100.7 53 > 192.0.2.1 49160"], "answer");
    EXPECT_EQ(streams["udp 192.0.2.1 49160 > 192.0.2.2 0"], "to a peer of another family");
    // The client sends exactly one SYN, and each side sends exactly one FIN for the close.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "127.0.0.1 49153 > 127.0.0.1 8080 SYN"), 1);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "127.0.0.1 49153 > 127.0.0.1 8080 FIN"), 1);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "127.0.0.1 8080 > 127.0.0.1 49153 FIN"), 1);
    EXPECT_EQ(packets[0].comment,
              "connection 1: pid 1 (client.exe), socket 0x4; addresses or ports made up: the "
              "recording does not name them");
    // The first packet's microseconds equal the connect's timestamp.
    EXPECT_EQ(packets[0].micros, 1200000000002000u);  // the connect
}

// ---------------------------------------------------------------------------
// Today's recordings: every element names its process, calls their duration,
// connects and accepts their own address; closes, resets and TLS plaintext.

namespace {

// Segments of a capture by direction ("src > dst"), with their flags.
struct Flows {
    // Payloads joined by direction; unlike the reader in the previous test, this checks no
    // sequence numbers.
    std::map<std::string, std::string> tcp, udp;  // payload by direction
    std::vector<std::string> flags;              // "src > dst SYN|FIN|RST"
    std::vector<std::string> comments;
};

// Packets with an empty comment add nothing to comments; UDP packets add no flags.
Flows flowsOf(const std::string& pcapng) {
    Flows f;
    for (const Captured& c : readCapture(pcapng)) {
        Segment s = parsePacket(c.ip);
        std::string key = s.src + " > " + s.dst;
        if (!c.comment.empty()) f.comments.push_back(c.comment);
        if (s.protocol == 17) {
            f.udp[key] += s.payload;
            continue;
        }
        f.tcp[key] += s.payload;
        if (s.flags & 0x02) f.flags.push_back(key + " SYN");
        if (s.flags & 0x01) f.flags.push_back(key + " FIN");
        if (s.flags & 0x04) f.flags.push_back(key + " RST");
    }
    return f;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(RecordingModel, ElementsThatNameTheirProcessAreNotInferred) {
    // Two processes on the same handle, their tickets interleaved so that a
    // ticket sequence cannot tell them apart.
    SessionBuilder b;
    // Makes the builder write elements the way the section comment above describes, each one
    // naming its own process.
    b.current = true;
    b.process(100);
    b.connect(100, 5, "10.0.0.1", 80);
    b.process(200);
    // Process 200's tickets restart at 1, so tickets 2 to 4 are used by both processes below; only
    // the process each element names keeps them apart.
    b.ticket = 1;
    b.connect(200, 5, "10.0.0.2", 80);
    for (int i = 0; i < 6; ++i) {
        // Even i goes to process 100 and odd i to 200, which is where "ace" and "bdf" come from.
        b.currentPid = i % 2 ? 200 : 100;
        b.ticket = 2 + i / 2;  // the same tickets in both
        b.send(5, std::string(1, (char)('a' + i)));
    }
    b.currentPid = 200;
    // The close is named by process 200, so only that process's connection on handle 5 ends.
    b.close(5);
    b.currentPid = 100;
    b.receive(5, "to 100");
    RecordingModel m = modelOf(b);
    ASSERT_EQ(m.connections.size(), 2u);
    EXPECT_EQ(m.connections[0].pid, 100);
    EXPECT_EQ(sentBy(m.connections[0], true), "ace");
    EXPECT_EQ(sentBy(m.connections[0], false), "to 100");
    EXPECT_FALSE(m.connections[0].closed);
    EXPECT_EQ(sentBy(m.connections[1], true), "bdf");
    EXPECT_TRUE(m.connections[1].closed);
}

TEST(RecordingModel, ATicketOrdersCallsThatBeganEarlier) {
    // A blocking accept is stamped when it began waiting and ticketed when
    // it returned: after the close of the handle's old lifetime.
    SessionBuilder b;
    b.current = true;
    b.process(7);
    b.accept(7, 3, 9);
    b.receive(9, "old");
    // Elements are placed in the order built, with their stamps set by hand: the second accept is
    // stamped 50 ms before the close but comes after it in ticket order.
    int64_t acceptBegan = b.now;
    b.now += 50;
    b.close(9);
    int64_t later = b.now;
    b.now = acceptBegan;
    b.accept(7, 3, 9);
    b.now = later;
    b.receive(9, "new");
    RecordingModel m = modelOf(b);
    ASSERT_EQ(m.connections.size(), 2u);
    EXPECT_EQ(sentBy(m.connections[0], false), "old");
    EXPECT_EQ(sentBy(m.connections[1], false), "new");
}

TEST(Har, TimingsComeFromWhenTheCallsCompleted) {
    SessionBuilder b;
    b.current = true;
    b.process(1);
    b.connect(1, 4, "127.0.0.1", 8080, "AF_INET", 3);
    // nextDuration gives the next call's duration; the send's 2 ms is expected to come back as the
    // send timing.
    b.nextDuration = 2;
    b.send(4, kGet);
    b.nextDuration = 300;  // the server thinks, the receive blocks
    b.receive(4, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    b.nextDuration = 40;  // the rest of the body comes later
    b.receive(4, "world");
    json e = json::parse(writeHar(modelOf(b)))["log"]["entries"][0];
    EXPECT_EQ(e["timings"]["send"], 2);
    // A tolerance of 2 ms covers the builder's own small steps between elements.
    EXPECT_NEAR(e["timings"]["wait"].get<int>(), 300, 2);
    EXPECT_NEAR(e["timings"]["receive"].get<int>(), 41, 2);
    EXPECT_EQ(e["response"]["content"]["text"], "helloworld");
}

TEST(Formats, ClosesAndResetsFromTheRightSide) {
    // Each case ends the same exchange in a different way. packet names the side expected to carry
    // the flag; har is the entry's expected comment.
    struct Case {
        const char* name;
        bool fromProgram;  // the failed call was a send
        int32_t error;     // 0: the peer closes (a receive of 0)
        const char* packet;  // expected, "program"/"peer" then the flag
        const char* har;     // the entry's comment, "" for none
    };
    const Case cases[] = {
        {"peer closes", false, 0, "peer FIN", ""},
        {"peer resets", false, 10054, "peer RST",
         "body incomplete: the connection was reset by the peer (WSAECONNRESET)"},
        {"a send finds the reset", true, 10054, "peer RST",
         "body incomplete: the connection was reset by the peer (WSAECONNRESET)"},
        {"the program's stack aborts", false, 10053, "program RST",
         "body incomplete: the connection was reset by the program's side (WSAECONNABORTED)"},
        {"timed out", false, 10060, "program RST",
         "body incomplete: the connection was reset by the program's side (WSAETIMEDOUT)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBuilder b;
        b.current = true;
        // Fixes the program's own port, so the flow keys below can name it.
        b.localPort = 50123;
        b.process(1);
        b.connect(1, 4, "127.0.0.1", 8080);
        b.send(4, kGet);
        // Cut short, or up to the end of the stream.
        b.receive(4, c.error ? "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhal"
                             : "HTTP/1.1 200 OK\r\n\r\nhalf");
        if (c.error)
            b.failed(c.fromProgram, 4, c.error);
        else
            b.receive(4, "");
        b.close(4);
        RecordingModel m = modelOf(b);
        Flows f = flowsOf(writePcapng(m));
        const std::string program = "127.0.0.1 50123 > 127.0.0.1 8080";
        const std::string peer = "127.0.0.1 8080 > 127.0.0.1 50123";
        std::string want = c.packet;
        // The first four letters of packet choose the side, and the word after the space is the
        // flag.
        bool byPeer = want.compare(0, 4, "peer") == 0;
        std::string flag = want.substr(want.find(' ') + 1);
        EXPECT_TRUE(has(f.flags, (byPeer ? peer : program) + " " + flag));
        // A reset must come from one side only.
        EXPECT_FALSE(has(f.flags, (byPeer ? program : peer) + " RST"));
        if (c.error) {
            // Nothing after a reset: no FIN at the close.
            EXPECT_FALSE(has(f.flags, program + " FIN"));
            EXPECT_FALSE(has(f.flags, peer + " FIN"));
        } else {
            EXPECT_EQ(std::count(f.flags.begin(), f.flags.end(), peer + " FIN"), 1);
            EXPECT_EQ(std::count(f.flags.begin(), f.flags.end(), program + " FIN"), 1);
        }
        json e = json::parse(writeHar(m))["log"]["entries"][0];
        if (*c.har) {
            EXPECT_EQ(e["comment"], c.har);
            EXPECT_EQ(e["_incomplete"], true);
            EXPECT_EQ(e["_reset"]["by"], byPeer ? "peer" : "program");
        } else {
            EXPECT_FALSE(e.contains("comment"));
            EXPECT_EQ(e["response"]["content"]["text"], "half");
        }
    }
}

// The command line is what the writer shows in parentheses after the pid in packet comments.
TEST(Pcapng, RealAddressesDatagramSocketsAndProcesses) {
    SessionBuilder b;
    b.current = true;
    b.process(300, "srv.exe -p 8443");
    // localIp and localPort are the socket's own end, recorded with the next accept or connect;
    // they stay set until changed.
    b.localIp = "0:0:0:0:0:0:0:1";
    b.localPort = 8443;
    b.accept(300, 3, 9);  // IPv6 loopback, the peer's port not recorded
    b.receive(9, "ping");
    b.localIp = "192.168.7.2";
    b.localPort = 61000;
    // A datagram socket's traffic is expected as UDP using the real addresses; it stays set for
    // later connects.
    b.socketType = 2;  // a connected datagram socket
    b.connect(300, 10, "192.168.7.1", 53);
    b.send(10, "query");
    b.receive(10, "answer");
    b.close(10);
    Flows f = flowsOf(writePcapng(modelOf(b)));
    EXPECT_EQ(f.udp["192.168.7.2 61000 > 192.168.7.1 53"], "query");
    EXPECT_EQ(f.udp["192.168.7.1 53 > 192.168.7.2 61000"], "answer");
    // No TCP flags may name the datagram socket's addresses, so no SYN or FIN is invented for it.
    for (const std::string& flag : f.flags) EXPECT_EQ(flag.find("192.168"), std::string::npos) << flag;
    // The server's own end is real; the client's port is made up, and said so.
    ASSERT_EQ(f.tcp.count("::1 49153 > ::1 8443"), 1u);
    EXPECT_EQ(f.tcp["::1 49153 > ::1 8443"], "ping");
    EXPECT_EQ(f.comments[0],
              "connection 1: pid 300 (srv.exe -p 8443), socket 0x9; addresses or ports made up: "
              "the recording does not name them");
    // has matches whole strings, so this socket's comment is exactly this text, with no made-up
    // clause, because both of its ends were recorded.
    EXPECT_TRUE(has(f.comments, "pid 300 (srv.exe -p 8443), socket 0xa"));
}

TEST(Formats, TlsPlaintextBesideTheCiphertext) {
    // A 10-byte string passed with its length, used as both the sent and the received ciphertext.
    std::string hello("\x16\x03\x01\x00\x05hello", 10);
    std::string body(3000, 'b');
    // A 0xff byte makes the body invalid as UTF-8, so the HAR must store it as base64.
    body[1] = '\xff';  // exact bytes, not text
    SessionBuilder b;
    b.current = true;
    b.localPort = 50500;
    b.process(5);
    b.connect(5, 4, "127.0.0.1", 443);
    // Arguments are the direction, the handle and the plaintext. Plaintext sent is recorded before
    // its ciphertext send, and plaintext received after its ciphertext receive.
    b.tls(true, 4, "POST /api HTTP/1.1\r\nHost: secure.test\r\nContent-Length: 2\r\n\r\nhi");
    b.send(4, hello);
    b.receive(4, hello);
    b.tls(false, 4, "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body.substr(0, 100));
    b.tls(false, 4, body.substr(100));
    // Handle 0 matches no connection, so these 9 bytes are reported in the log comment rather than
    // dropped without a word.
    b.tls(true, 0, "unmatched");
    b.close(4);
    RecordingModel m = modelOf(b);
    ASSERT_EQ(m.connections.size(), 1u);
    EXPECT_EQ(m.connections[0].plaintext.source, "TLS calls");
    json log = json::parse(writeHar(m))["log"];
    ASSERT_EQ(log["entries"].size(), 1u);
    const json& e = log["entries"][0];
    // Plaintext from TLS calls makes the URL https, with its host from the Host header.
    EXPECT_EQ(e["request"]["url"], "https://secure.test/api");
    EXPECT_EQ(e["request"]["postData"]["text"], "hi");
    EXPECT_EQ(e["response"]["content"]["encoding"], "base64");
    EXPECT_EQ(e["response"]["content"]["size"], 3000);
    EXPECT_EQ(e["serverIPAddress"], "127.0.0.1");
    EXPECT_NE(log["comment"].get<std::string>().find(
                  "(tlssend): plaintext of 9 bytes not matched to a socket's traffic"),
              std::string::npos);

    Flows f = flowsOf(writePcapng(m));
    EXPECT_EQ(f.tcp["127.0.0.1 50500 > 127.0.0.1 443"], hello);
    EXPECT_EQ(f.tcp["127.0.0.1 443 > 127.0.0.1 50500"], hello);
    // The plaintext gets its own flow from the same client port to port 80, beside the ciphertext
    // on 443.
    EXPECT_EQ(f.tcp["127.0.0.1 50500 > 127.0.0.1 80"].substr(0, 9), "POST /api");
    EXPECT_EQ(f.tcp["127.0.0.1 80 > 127.0.0.1 50500"].size(), 41 + 3000u);
    EXPECT_TRUE(has(f.comments, "plaintext of connection 1 (from TLS calls), beside its ciphertext"));
    EXPECT_TRUE(has(f.flags, "127.0.0.1 50500 > 127.0.0.1 80 FIN"));
}

TEST(Har, LoneSurrogatesStayValidAndLossless) {
    SessionBuilder b;
    b.process(1, "x");
    // Replace the command line with units holding a lone high surrogate.
    b.raw.clear();
    b.ticket = 0;
    EventElement e(EVENT_PROCESS);
    e.addI8(attr::kTimestamp, b.tick());
    e.addI4(attr::kTicket, ++b.ticket);
    // A lone high surrogate between plain letters, then a valid surrogate pair.
    const uint16_t units[] = {'a', 0xD800, 'b', 0xD83D, 0xDE00};
    e.addUN(attr::kCommandLine, units, 5);
    e.addI4(attr::kPid, 1);
    b.add(e);
    b.connect(1, 4, "127.0.0.1", 80);
    b.send(4, kGet);
    std::string text = writeHar(modelOf(b));
    json log = json::parse(text)["log"];  // throws on invalid UTF-8
    // The lone surrogate becomes U+FFFD (EF BF BD), which keeps the text valid UTF-8, while the
    // valid pair becomes one four-byte sequence.
    EXPECT_EQ(log["pages"][0]["title"], "a\xef\xbf\xbd" "b\xf0\x9f\x98\x80");
    // The raw UTF-16 units are kept beside the title, so nothing is lost.
    EXPECT_EQ(log["pages"][0]["_titleUnits"], json::parse("[97, 55296, 98, 55357, 56832]"));
}

TEST(Har, ContentCodingsAreUndone) {
    if (!contentDecodingAvailable()) GTEST_SKIP() << "this build decodes no content codings";
    // "hello hello hello\n" coded by gzip -n, zlib's deflate, raw deflate and brotli.
    const std::string gzip(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x5c\x00"
        "\x3b\x7c\x8a\xdf\x12\x00\x00\x00", 29);
    const std::string zlib("\x78\x9c\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x5c\x00\x40\xb5\x06\x87", 17);
    const std::string raw("\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x5c\x00", 11);
    const std::string br("\x8b\x08\x80\x68\x65\x6c\x6c\x6f\x20\x68\x65\x6c\x6c\x6f\x20\x68\x65\x6c\x6c\x6f\x0a\x03", 22);
    struct Case {
        const char* coding;
        std::string body;
        const char* comment;  // on content, "" when decoded
    };
    // deflate is accepted both zlib-wrapped and raw, and an identity coding listed after gzip is
    // ignored. Failures leave the body as transferred and say why.
    const Case cases[] = {
        {"gzip", gzip, ""},
        {"deflate", zlib, ""},
        {"deflate", raw, ""},
        {"br", br, ""},
        {"gzip, identity", gzip, ""},
        {"gzip", gzip.substr(0, 20), "left as transferred (gzip): gzip: compressed data cut short"},
        {"br", "not brotli at all", "left as transferred (br): br: corrupt compressed data"},
        {"compress", "xyz", "left as transferred (compress): unknown coding compress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coding + (" " + std::to_string(c.body.size())));
        SessionBuilder b;
        b.process(1);
        b.connect(1, 4, "127.0.0.1", 80);
        b.send(4, kGet);
        b.receive(4, std::string("HTTP/1.1 200 OK\r\nContent-Encoding: ") + c.coding +
                         "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                         c.body);
        json content = json::parse(writeHar(modelOf(b)))["log"]["entries"][0]["response"]["content"];
        if (*c.comment == 0) {
            EXPECT_EQ(content["text"], "hello hello hello\n");
            EXPECT_EQ(content["size"], 18);
            // compression is decoded size minus transferred size: gzip 18 − 29 = −11, zlib 18 − 17
            // = 1, raw deflate 18 − 11 = 7, brotli 18 − 22 = −4.
            EXPECT_EQ(content["compression"], 18 - (int)c.body.size());
            EXPECT_FALSE(content.contains("comment"));
        } else {
            EXPECT_EQ(content["comment"], c.comment);
            // An undecoded body keeps its transferred size.
            EXPECT_EQ(content["size"], c.body.size());
            EXPECT_FALSE(content.contains("compression"));
        }
    }
}

TEST(Formats, WrittenAsTheRecordingGoesLikeTheWholeModel) {
    // Several processes, keep-alive, a close, a reset, TLS, a datagram socket,
    // delivered out of order by a few elements: the streamed files say what
    // the whole model's say.
    SessionBuilder b;
    b.current = true;
    for (int32_t pid = 1; pid <= 3; ++pid) {
        b.process(pid, "p.exe");
        b.localPort = 50000 + pid;
        b.connect(pid, 4, "127.0.0.1", 8080);
        for (int i = 0; i < 3; ++i) {
            b.send(4, "GET /" + std::to_string(pid * 10 + i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
            b.receive(4, kOk);
        }
        // Only process 2's keep-alive connection ends in a reset, after its three exchanges.
        if (pid == 2) b.failed(false, 4, 10054);
        b.close(4);
        // The datagram socket is switched back to stream type for the TLS socket that follows.
        b.socketType = 2;
        b.connect(pid, 5, "127.0.0.1", 53);
        b.send(5, "q");
        b.socketType = 1;
        b.connect(pid, 6, "127.0.0.1", 443);
        b.tls(true, 6, kGet);
        b.send(6, "cipher");
        b.tls(false, 6, kOk);
    }
    std::vector<RecordedElement> elements = b.elements();
    // Swaps elements 0↔1, 3↔4, 6↔7 and so on: a mild arrival disorder that the stream must undo.
    for (size_t i = 0; i + 1 < elements.size(); i += 3) std::swap(elements[i], elements[i + 1]);
    RecordingModel m = buildRecordingModel(elements);
    json whole = json::parse(writeHar(m))["log"];
    // Streams the same disordered elements straight into a HAR, without building a model first.
    json streamed = json::parse(renderRecording(elements, FORMAT_HAR))["log"];
    // Entries are compared as sorted lines of pid, URL and response text, so only their content
    // must match, not their order.
    auto urls = [](const json& log) {
        std::vector<std::string> out;
        for (const json& e : log["entries"])
            out.push_back(e["_pid"].dump() + " " + e["request"]["url"].get<std::string>() +
                          " " + e["response"]["content"].value("text", ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(urls(streamed), urls(whole));
    // Twelve entries: each of the three processes has three plain exchanges and one over TLS.
    EXPECT_EQ(streamed["entries"].size(), 12u);
    EXPECT_EQ(streamed["pages"].size(), 3u);
    Flows a = flowsOf(writePcapng(m)), c = flowsOf(renderRecording(elements, FORMAT_PCAPNG));
    EXPECT_EQ(c.tcp, a.tcp);
    EXPECT_EQ(c.udp, a.udp);
    // Flag lists are sorted before comparing because the two writers may order packets
    // differently; the payload maps are already keyed by direction.
    std::sort(a.flags.begin(), a.flags.end());
    std::sort(c.flags.begin(), c.flags.end());
    EXPECT_EQ(c.flags, a.flags);
}

// A long keep-alive connection must not hold its exchanges until it closes:
// an exchange is written once its bytes are whole, and the file is the one
// the whole recording gives. A call is "> bytes" (sent) or "< bytes".
TEST(Har, ExchangesAreWrittenBeforeTheirConnectionEnds) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const std::string toEnd = "HTTP/1.1 200 OK\r\n\r\nuntil the close";
    struct Case {
        const char* name;
        bool tls;
        std::vector<std::string> calls;
        size_t beforeClose;  // entries written while the connection is open
    };
    // beforeClose counts exchanges whose bytes are whole before the close. A response read to the
    // end of the stream and one after a 101 cannot finish while the connection is open; an interim
    // 100 is not an exchange; the TLS case's second response has only 20 of its bytes.
    const Case cases[] = {
        {"keep-alive, length", false, {">" + kGet, "<" + kOk.substr(0, 30), "<" + kOk.substr(30),
                                       ">" + kGet}, 1},
        {"chunked, in pieces", false, {">" + kGet, "<" + chunked.substr(0, 50),
                                       "<" + chunked.substr(50), ">" + kGet, "<" + kOk}, 2},
        {"pipelined, interim answer", false,
         {">" + kGet + kGet, "<HTTP/1.1 100 Continue\r\n\r\n" + kOk, "<" + kOk}, 2},
        {"read to the close", false, {">" + kGet, "<" + toEnd}, 0},
        {"then not HTTP", false, {">" + kGet, "<" + kOk, ">\x16\x03\x01 binary"}, 1},
        {"upgrade", false, {">" + kGet, "<HTTP/1.1 101 Switching\r\n\r\n", ">frames"}, 0},
        {"malformed chunks after a whole exchange", false,
         {">" + kGet, "<" + kOk, ">" + kGet,
          "<HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc"}, 1},
        {"plaintext", true, {">" + kGet, "<" + kOk, ">" + kGet, "<" + kOk.substr(0, 20)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionBuilder b;
        b.current = true;
        b.process(1);
        b.connect(1, 4, "127.0.0.1", c.tls ? 443 : 80);
        for (const std::string& call : c.calls) {
            bool sent = call[0] == '>';
            std::string bytes = call.substr(1);
            if (c.tls) {
                if (sent) b.tls(true, 4, bytes);
                (sent ? b.send(4, std::string(bytes.size() + 29, '\x17'))
                      : b.receive(4, std::string(bytes.size() + 29, '\x17')));
                if (!sent) b.tls(false, 4, bytes);
            } else {
                sent ? b.send(4, bytes) : b.receive(4, bytes);
            }
        }
        std::string text;
        WriterOutput out;
        out.text = &text;
        HarWriter writer(&out);
        RecordingStream stream(&writer, 0, false);
        for (RecordedElement& e : b.elements()) stream.add(std::move(e));
        // Each written entry contains one "startedDateTime", so counting them counts the entries
        // written so far.
        size_t written = 0;
        for (size_t at = 0; (at = text.find("\"startedDateTime\"", at)) != std::string::npos; ++at)
            ++written;
        EXPECT_EQ(written, c.beforeClose);
        // Remembers how many elements the stream already has, so only the close's elements are
        // added after it.
        size_t before = b.elements().size();
        b.close(4);
        std::vector<RecordedElement> all = b.elements();
        for (size_t i = before; i < all.size(); ++i) stream.add(std::move(all[i]));
        stream.finish();
        writer.end();
        // The streamed file must equal, byte for byte, the one written from the whole model.
        EXPECT_EQ(text, writeHar(modelOf(b)));
    }
}

namespace {

// What a stream places, in the order it places it.
struct PlacementTrace : RecordingSink {
    // One line per sink call, so two streams can be compared on both order and content.
    std::vector<std::string> placed;
    void process(RecordedProcess p) override {
        placed.push_back("process " + std::to_string(p.pid));
    }
    // The unnamed flag is ignored; each chunk is logged by connection id, process and ticket.
    void data(const RecordedConnection& c, const Chunk& k, bool) override {
        placed.push_back("data " + std::to_string(c.id) + " " + std::to_string(c.pid) + " " +
                         std::to_string(k.ticket));
    }
    void finished(RecordedConnection c) override {
        placed.push_back("end " + std::to_string(c.id));
    }
    void note(std::string text) override { placed.push_back(text); }
};

}  // namespace

// Live, the next element in order is placed once it has waited its hold,
// whether or not more arrive; while no element arrives a hold or more after
// one that goes after it, the order is the whole recording's.
TEST(RecordingStream, HeldElementsArePlacedOnceNothingCanComeBeforeThem) {
    SessionBuilder b;
    b.current = true;
    // The thirteen elements, by index: 0 process, 1 connect, 2 send, 3 receive, 4 close; 5
    // process, 6 accept, 7 receive, 8 send, 9 close, 10 accept, 11 receive, 12 close.
    b.process(1);  // elements 0-4
    b.connect(1, 4, "127.0.0.1", 80);
    b.send(4, kGet);
    b.receive(4, kOk);
    b.close(4);
    b.process(2);  // 5-12
    b.accept(2, 3, 9);
    b.receive(9, kGet);
    b.send(9, kOk);
    int64_t acceptBegan = b.now;
    b.now += 50;
    b.close(9);
    int64_t later = b.now;
    b.now = acceptBegan;  // a blocking accept: stamped before the close, ticketed after
    b.accept(2, 3, 9);
    b.now = later;
    b.receive(9, "new");
    b.close(9);
    const std::vector<RecordedElement> elements = b.elements();
    ASSERT_EQ(elements.size(), 13u);

    PlacementTrace whole;
    {
        // This stream has no hold and serves as the reference: it places everything only at
        // finish, in the whole recording's order.
        RecordingStream stream(&whole, SIZE_MAX, false);
        for (const RecordedElement& e : elements) stream.add(e);
        // Without a hold, time places nothing.
        EXPECT_EQ(stream.release(UINT64_MAX - 1), UINT64_MAX);
        EXPECT_TRUE(whole.placed.empty());
        stream.finish();
    }

    const uint64_t kHold = 1000;
    struct Case {
        const char* name;
        std::vector<uint64_t> arrivals;  // ms, by element
    };
    std::vector<uint64_t> apart, swapped, late, interleaved;
    for (uint64_t i = 0; i < 13; ++i) {
        apart.push_back(1500 * i);
        // i ^ 1 swaps each even element with the next one (0↔1, 2↔3 and so on); element 12 has no
        // partner and keeps its own slot.
        swapped.push_back(200 * (i == 12 ? i : i ^ 1));
        // Each all but 10 ms of a hold after the element that follows it.
        late.push_back(i == 3 || i == 9 ? 100 * (i + 1) + 990 : 100 * i);
        // Process 1's elements arrive at 0, 250 … 1000, and process 2's at 100, 350 and so on, so
        // the two are mixed.
        interleaved.push_back(i < 5 ? 250 * i : 250 * (i - 5) + 100);
    }
    const Case cases[] = {
        {"in order, a hold and more apart", apart},
        {"neighbours swapped", swapped},
        {"a receive, and the close a blocking accept waits for, late", late},
        {"two processes interleaved", interleaved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> byArrival(elements.size());
        for (size_t i = 0; i < byArrival.size(); ++i) byArrival[i] = i;
        // A stable sort, so elements with equal arrival times keep their recording order.
        std::stable_sort(byArrival.begin(), byArrival.end(),
                         [&](size_t x, size_t y) { return c.arrivals[x] < c.arrivals[y]; });
        uint64_t last = c.arrivals[byArrival.back()];
        PlacementTrace live;
        // The fourth argument is the hold in milliseconds; adds below carry their arrival time.
        RecordingStream stream(&live, 8192, false, kHold);
        // As the agent's loop does: wakes for the next arrival or for the
        // time the stream asks for, whichever comes first.
        size_t next = 0;
        uint64_t due = UINT64_MAX, now = 0;
        while (next < byArrival.size() || due != UINT64_MAX) {
            // Jumps to whichever comes first, the next arrival or the due time the stream asked
            // for.
            now = next < byArrival.size() ? std::min(due, c.arrivals[byArrival[next]]) : due;
            while (next < byArrival.size() && c.arrivals[byArrival[next]] == now)
                stream.add(elements[byArrival[next++]], now);
            due = stream.release(now);
            // A due time that is not strictly later would make this loop spin at the same time.
            ASSERT_GT(due, now);
        }
        // Everything must be placed within one hold of the last arrival.
        EXPECT_LE(now, last + kHold);
        EXPECT_EQ(live.placed, whole.placed);  // all of it, before finish
        stream.finish();
        EXPECT_EQ(live.placed, whole.placed);
    }
}
