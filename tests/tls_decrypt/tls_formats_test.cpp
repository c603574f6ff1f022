// The formats with a key log: a real session recorded as the recorder writes
// it becomes an https HAR entry, and the pcapng carries exactly the key-log
// lines of its TLS connections in a secrets block ahead of every packet.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string.h>

#include "key_log.h"
#include "recording_output.h"
#include "session_builder.h"
#include "tls_session.h"

namespace {

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (unsigned char)s[at + (size_t)i];
    return v;
}

TEST(TlsFormats, HttpsEntriesAndASecretsBlockBeforeThePackets) {
    TlsSessionOptions o;
    TlsSession tls;
    std::string body(5000, '\xab');
    ASSERT_TRUE(runTlsSession(o, {"GET /a HTTP/1.1\r\nHost: shop.test\r\n\r\n"},
                              {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body}, &tls))
        << tls.error;
    SessionBuilder s;
    s.process(7, "client.exe");
    s.addrinfo("shop.test", "127.0.0.1");
    s.connect(7, 0x10, "127.0.0.1", 443);
    for (const WireChunk& c : tls.wire) {
        if (c.fromClient) {
            s.send(0x10, c.bytes);
        } else {
            for (size_t at = 0; at < c.bytes.size(); at += 4096) s.receive(0x10, c.bytes.substr(at, 4096));
        }
    }
    s.close(0x10);
    // A plain HTTP connection beside it stays http and adds no secrets.
    s.connect(7, 0x14, "127.0.0.1", 8080);
    s.send(0x14, "GET /b HTTP/1.1\r\nHost: shop.test:8080\r\n\r\n");
    s.receive(0x14, "HTTP/1.1 204 No Content\r\n\r\n");
    s.close(0x14);
    std::vector<RecordedElement> elements = s.elements();
    KeyLog keys;
    std::string extra = "CLIENT_RANDOM " + std::string(64, 'e') + " " + std::string(96, 'f') + "\n";
    std::string text = tls.keyLog + extra;  // a line of another connection
    feedKeyLog(&keys, text.data(), text.size());

    auto har = nlohmann::json::parse(renderRecording(elements, FORMAT_HAR, &keys));
    const auto& entries = har["log"]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["request"]["url"], "https://shop.test/a");
    EXPECT_EQ(entries[0]["response"]["content"]["size"], 5000);
    EXPECT_EQ(entries[1]["request"]["url"], "http://shop.test:8080/b");
    EXPECT_NE(har["log"]["comment"].get<std::string>().find("TLS decryption: 1 connections, 0 failed"),
              std::string::npos);
    // Without the key log the TLS connection is no HTTP.
    auto opaque = nlohmann::json::parse(renderRecording(elements, FORMAT_HAR));
    EXPECT_EQ(opaque["log"]["entries"].size(), 1u);

    std::string pcapng = renderRecording(elements, FORMAT_PCAPNG, &keys);
    // Blocks: section header, interface, then the secrets before any packet.
    size_t at = 0;
    std::vector<uint32_t> types;
    size_t secretsAt = 0;
    while (at + 12 <= pcapng.size()) {
        types.push_back(le32(pcapng, at));
        if (types.back() == 0x0A) secretsAt = at;
        at += le32(pcapng, at + 4);
    }
    ASSERT_EQ(at, pcapng.size());
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[2], 0x0Au);
    EXPECT_EQ(le32(pcapng, secretsAt + 8), 0x544C534Bu);  // TLS key log
    uint32_t length = le32(pcapng, secretsAt + 12);
    std::string secrets = pcapng.substr(secretsAt + 16, length);
    std::string expected;  // the session's secrets that decrypt, not the other line
    for (size_t from = 0, end; (end = tls.keyLog.find('\n', from)) != std::string::npos; from = end + 1)
        if (tls.keyLog.compare(from, 15, "EXPORTER_SECRET") != 0)
            expected += tls.keyLog.substr(from, end - from + 1);
    EXPECT_EQ(secrets, expected);
    EXPECT_EQ(le32(pcapng, secretsAt + 4) % 4, 0u);
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x0Au), 1);
}

}  // namespace
