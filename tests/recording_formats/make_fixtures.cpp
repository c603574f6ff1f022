// Writes the small raw recordings the end-to-end test converts, each with
// what its HAR must hold:  make_fixtures <directory>
//   NAME.raw          the elements, as the agent writes them in raw format
//   NAME.expect.json  {"entries":[{"method","url","status","request","response"}],
//                      "comment": text the HAR's comment must contain}
//                     bodies in base64, exactly as transferred (chunk framing removed)
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>

#include "session_builder.h"

namespace {

// Pairs the raw recording with the JSON the converted HAR is checked against; ordered_json keeps
// "entries" ahead of "comment" in the written file.
struct Fixture {
    SessionBuilder session;
    nlohmann::ordered_json expect = {{"entries", nlohmann::ordered_json::array()}, {"comment", ""}};

    // Request and response bodies are stored in base64, so binary bodies such as the 3000-byte
    // blob pass through the JSON unchanged.
    void entry(const char* method, const std::string& url, int status, const std::string& request,
               const std::string& response) {
        std::string rq, rs;
        appendBase64(reinterpret_cast<const unsigned char*>(request.data()), request.size(), &rq);
        appendBase64(reinterpret_cast<const unsigned char*>(response.data()), response.size(), &rs);
        expect["entries"].push_back(
            {{"method", method}, {"url", url}, {"status", status}, {"request", rq}, {"response", rs}});
    }
};

// Fails on open, on a short write, or when fclose fails, since buffered bytes may only reach the
// file at close; the stream is closed on every path once opened.
bool write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Content-Length is taken from the body's size, so the body is read to its exact end and nothing
// after it belongs to it.
std::string response(const char* status, const std::string& body, const char* type = "text/plain") {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Exits with 2 on a wrong argument count and with 1 at the first file that cannot be written;
// fixtures written before that stay on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fixtures <directory>\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<std::pair<std::string, Fixture>> fixtures;
    std::string binary;
    // 31 is odd, so over 256 consecutive i the byte i*31+7 takes every value, NUL and bytes above
    // 0x7F included.
    for (int i = 0; i < 3000; ++i) binary.push_back((char)(i * 31 + 7));

    {
        // Two requests in turn on one connection; each URL joins the Host header, port included,
        // with the request path, and its request body is empty.
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1001, "client.exe");
        s.addrinfo("shop.example.test", "127.0.0.1");
        s.connect(1001, 0x104, "127.0.0.1", 8080);
        s.send(0x104, "GET /one HTTP/1.1\r\nHost: shop.example.test:8080\r\n\r\n");
        s.receive(0x104, response("200 OK", "first answer\n"));
        s.send(0x104, "GET /two?x=1 HTTP/1.1\r\nHost: shop.example.test:8080\r\n\r\n");
        s.receive(0x104, response("404 Not Found", "no such thing"));
        s.close(0x104);
        s.exit();
        f.entry("GET", "http://shop.example.test:8080/one", 200, "", "first answer\n");
        f.entry("GET", "http://shop.example.test:8080/two?x=1", 404, "", "no such thing");
        fixtures.push_back({"keep_alive", f});
    }
    {
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1002);
        s.connect(1002, 0x108, "127.0.0.1", 8081);
        // All three requests go in one send, so the converter must split them and pair each with
        // its answer in order.
        s.send(0x108, "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string answers = response("200 OK", "A") + response("200 OK", "BB") + response("200 OK", "CCC");
        // The first answer's headers take 17 + 26 + 19 = 62 bytes, so the cut at byte 50 falls
        // inside its Content-Length line.
        s.receive(0x108, answers.substr(0, 50));
        s.receive(0x108, answers.substr(50));
        s.close(0x108);
        f.entry("GET", "http://h/a", 200, "", "A");
        f.entry("GET", "http://h/b", 200, "", "BB");
        f.entry("GET", "http://h/c", 200, "", "CCC");
        fixtures.push_back({"pipelined", f});
    }
    {
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1003);
        s.connect(1003, 0x10c, "127.0.0.1", 8082);
        // Chunk framing must be removed: 5 bytes "hello" plus 6 bytes " world" give the expected
        // "hello world", with the chunk extension ";ext=1" ignored.
        s.send(0x10c, "POST /upload HTTP/1.1\r\nHost: up.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n");
        s.send(0x10c, "6;ext=1\r\n world\r\n0\r\n\r\n");
        s.receive(0x10c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n"
                         "7\r\n<p>ok</\r\n");
        // The answer's last chunk is followed by a trailer line, which the expected body
        // "<p>ok</p>\n" does not contain.
        s.receive(0x10c, "3\r\np>\n\r\n0\r\nX-Trailer: 1\r\n\r\n");
        s.close(0x10c);
        f.entry("POST", "http://up.test/upload", 200, "hello world", "<p>ok</p>\n");
        fixtures.push_back({"chunked", f});
    }
    {
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1004);
        s.connect(1004, 0x110, "127.0.0.1", 8083);
        s.send(0x110, "PUT /blob HTTP/1.1\r\nHost: bin.test\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: 3000\r\n\r\n" + binary);
        // Declared image/png, but the expected body is the same 2000 raw bytes, not text.
        s.receive(0x110, response("200 OK", binary.substr(0, 2000), "image/png"));
        s.close(0x110);
        f.entry("PUT", "http://bin.test/blob", 200, binary, binary.substr(0, 2000));
        fixtures.push_back({"binary", f});
    }
    {
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1005);
        s.connect(1005, 0x114, "127.0.0.1", 8084);
        s.send(0x114, "GET /slow HTTP/1.1\r\nHost: p.test\r\n\r\n");
        // A request with no answer is still expected as an entry, with status 0 and an empty
        // response.
        s.close(0x114);  // gave up before an answer
        s.connect(1005, 0x118, "127.0.0.1", 8084);
        s.send(0x118, "GET /cut HTTP/1.1\r\nHost: p.test\r\n\r\n");
        // Content-Length says 100 but only 9 bytes arrive; the entry keeps those 9 bytes.
        s.receive(0x118, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
        s.close(0x118);
        f.entry("GET", "http://p.test/slow", 0, "", "");
        f.entry("GET", "http://p.test/cut", 200, "", "only part");
        fixtures.push_back({"partial", f});
    }
    {
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1006);
        // The peer is written fully expanded here, but the expected URL uses the short bracketed
        // form [::1].
        s.connect(1006, 0x11c, "0:0:0:0:0:0:0:1", 8085, "AF_INET6");
        s.send(0x11c, "GET /six HTTP/1.0\r\n\r\n");
        s.receive(0x11c, "HTTP/1.0 200 OK\r\n\r\nover IPv6");
        s.close(0x11c);
        // These datagrams give no entries; they appear only as the count in the HAR comment.
        s.datagram(true, 0x120, "ping", "AF_INET6", "0:0:0:0:0:0:0:1", 9999);
        s.datagram(false, 0x120, "pong", "AF_INET6", "0:0:0:0:0:0:0:1", 9999);
        f.entry("GET", "http://[::1]:8085/six", 200, "", "over IPv6");
        f.expect["comment"] = "2 datagrams";
        fixtures.push_back({"ipv6", f});
    }
    {
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(1007);
        s.connect(1007, 0x124, "127.0.0.1", 2525);
        // This connection is not HTTP, so it yields no entry, only the expected comment naming it
        // as connection 1.
        s.receive(0x124, "220 mail.test ESMTP\r\n");
        s.send(0x124, "EHLO client\r\n");
        s.receive(0x124, "250 hello\r\n");
        s.close(0x124);
        // On the accepted socket the program receives the request and sends the answer, the
        // reverse of a client connection.
        s.accept(1007, 0x128, 0x12c);  // and the program serves HTTP
        s.receive(0x12c, "GET /served HTTP/1.1\r\nHost: me.test:8000\r\n\r\n");
        s.send(0x12c, response("200 OK", "from the program"));
        s.close(0x12c);
        f.entry("GET", "http://me.test:8000/served", 200, "", "from the program");
        f.expect["comment"] = "connection 1 (pid 1007, socket 0x124, connected to 127.0.0.1:2525): not HTTP, skipped";
        fixtures.push_back({"non_http", f});
    }
    {
        // Today's recorder: pids everywhere, durations, closes and resets,
        // own addresses, a connected datagram socket, TLS plaintext.
        Fixture f;
        SessionBuilder& s = f.session;
        s.current = true;
        s.process(2001, "first.exe");
        s.localPort = 50001;
        s.connect(2001, 0x200, "127.0.0.1", 8090);
        s.send(0x200, "GET /closed HTTP/1.1\r\nHost: c.test:8090\r\n\r\n");
        s.nextDuration = 300;  // the server waits
        s.receive(0x200, "HTTP/1.1 200 OK\r\n\r\nuntil the peer closes");
        // An empty receive before the close; with no Content-Length, the body runs until that
        // point.
        s.receive(0x200, "");
        s.close(0x200);
        // Saved so that recording for process 2001 can later resume from this ticket value.
        int32_t firstTickets = s.ticket;
        // Handle 0x200 comes back in process 2002, so connections have to be told apart by process
        // as well as by handle.
        s.process(2002, "second.exe");  // the same handle in another process
        s.localPort = 50002;
        s.connect(2002, 0x200, "127.0.0.1", 8090);
        s.send(0x200, "GET /reset HTTP/1.1\r\nHost: c.test:8090\r\n\r\n");
        s.receive(0x200, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut");
        // The receive fails after 3 of the 50 promised bytes; the entry still keeps "cut" as its
        // response.
        s.failed(false, 0x200, 10054);
        s.close(0x200);
        // Back to process 2001, with its pid and saved ticket restored, before it opens more
        // connections.
        s.currentPid = 2001;
        s.ticket = firstTickets;
        s.localPort = 50003;
        // Set to 2 for the datagram socket below and back to 1 afterwards; its send and receive
        // account for the "2 datagrams" in the comment.
        s.socketType = 2;
        s.connect(2001, 0x204, "127.0.0.1", 5300);
        s.send(0x204, "udp query");
        s.receive(0x204, "udp answer");
        s.close(0x204);
        s.socketType = 1;
        s.localIp = "0:0:0:0:0:0:0:1";
        s.localPort = 50004;
        s.connect(2001, 0x208, "0:0:0:0:0:0:0:1", 8091, "AF_INET6");
        s.send(0x208, "GET /six HTTP/1.1\r\nHost: [::1]:8091\r\n\r\n");
        s.receive(0x208, response("200 OK", "six"));
        s.close(0x208);
        s.localIp = "127.0.0.1";
        s.localPort = 50005;
        s.connect(2001, 0x20c, "127.0.0.1", 8443);
        // The plaintext comes before the encrypted bytes that carry it; the expected entry is
        // built from the plaintext and uses the https scheme.
        s.tls(true, 0x20c, "POST /secret HTTP/1.1\r\nHost: s.test:8443\r\nContent-Length: 3000\r\n\r\n" + binary);
        s.send(0x20c, std::string("\x17\x03\x03\x0b\xb8", 5) + std::string(3000, '\x55'));
        s.receive(0x20c, std::string("\x17\x03\x03\x00\x30", 5) + std::string(48, '\x66'));
        s.tls(false, 0x20c, response("201 Created", "stored"));
        s.close(0x20c);
        f.entry("GET", "http://c.test:8090/closed", 200, "", "until the peer closes");
        f.entry("GET", "http://c.test:8090/reset", 200, "", "cut");
        f.entry("GET", "http://[::1]:8091/six", 200, "", "six");
        f.entry("POST", "https://s.test:8443/secret", 201, binary, "stored");
        f.expect["comment"] = "2 datagrams";
        fixtures.push_back({"current", f});
    }
    {
        // A page, a binary upload and a gzip answer: what HAR importers replay.
        Fixture f;
        SessionBuilder& s = f.session;
        s.process(3001, "uploader.exe");
        s.connect(3001, 0x300, "127.0.0.1", 8095);
        s.send(0x300, "GET / HTTP/1.1\r\nHost: bodies.test\r\n\r\n");
        std::string page = "<html><body>upload page</body></html>";
        s.receive(0x300, response("200 OK", page, "text/html"));
        std::string upload;
        // 13 is odd, so the 512 bytes run through every byte value twice, though sent as
        // text/plain.
        for (int i = 0; i < 512; ++i) upload.push_back((char)(i * 13 + 1));
        s.send(0x300, "POST /upload HTTP/1.1\r\nHost: bodies.test\r\nContent-Type: text/plain\r\n"
                      "Content-Length: 512\r\n\r\n" + upload);
        // Unlike the other fixtures, this entry's expected response is the decompressed text, not
        // the 29 bytes sent.
        const std::string gzip(  // "hello hello hello\n" by gzip -n
            "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x5c"
            "\x00\x3b\x7c\x8a\xdf\x12\x00\x00\x00", 29);
        s.receive(0x300, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                         "Content-Length: 29\r\n\r\n" + gzip);
        s.close(0x300);
        f.entry("GET", "http://bodies.test/", 200, "", page);
        f.entry("POST", "http://bodies.test/upload", 200, upload, "hello hello hello\n");
        fixtures.push_back({"bodies", f});
    }

    for (auto& named : fixtures) {
        // The expect file is written with dump(1), one space per nesting level, and ends in a
        // newline.
        if (!write(dir + "/" + named.first + ".raw", named.second.session.raw) ||
            !write(dir + "/" + named.first + ".expect.json", named.second.expect.dump(1) + "\n")) {
            fprintf(stderr, "make_fixtures: cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}
