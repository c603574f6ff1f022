// Decryption of real TLS sessions made by libssl in memory, for each suite
// the decryptor claims, fed in the pieces a recorder sees; then the ways it
// must fail cleanly: missing, late and wrong keys, damaged and cut records,
// and connections that are not TLS at all.
#include <gtest/gtest.h>

#include <random>

#include "key_log.h"
#include "tls_connection.h"
#include "tls_session.h"

namespace {

// The 40000-byte body and the 70000-byte response each span several TLS records. The
// damaged-record test below counts on more than 70000 server bytes decrypting before the last
// record.
const std::vector<std::string> kRequests = {
    "GET /one HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "POST /two HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'p'),
    "GET /three HTTP/1.1\r\nHost: localhost\r\n\r\n"};
const std::vector<std::string> kResponses = {
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'r'),
    "HTTP/1.1 204 No Content\r\n\r\n"};

// Holds what one decrypt run yields: each direction's plaintext joined in output order, the tag of
// every output piece, the decryptor's messages, and the numeric id of the suite it found (0 when
// none).
struct Decrypted {
    std::string fromClient, fromServer;
    std::vector<std::string> messages;
    bool tls = false, failed = false;
    uint16_t suite = 0;
    std::vector<uint64_t> tags;
};

// Feeds the wire in pieces of at most piece bytes (0: as sent); the client is
// direction clientDirection.
Decrypted decrypt(const TlsSession& session, const KeyLog& keys, size_t piece = 0,
                  int clientDirection = 0, size_t maxHeld = kTlsDefaultMaxHeld) {
    // Tags count feed calls from 1, so with piece 1 every byte gets its own tag. With
    // clientDirection 1, client chunks go in as direction 1 and server chunks as 0.
    TlsConnectionDecryptor decryptor(&keys, maxHeld);
    std::vector<TlsPlaintext> out;
    uint64_t tag = 0;
    for (const WireChunk& chunk : session.wire) {
        int d = chunk.fromClient ? clientDirection : 1 - clientDirection;
        // piece 0 feeds each chunk whole; an empty chunk makes no feed call at all.
        size_t step = piece == 0 ? chunk.bytes.size() : piece;
        for (size_t at = 0; at < chunk.bytes.size(); at += step)
            decryptor.feed(d, chunk.bytes.data() + at, std::min(step, chunk.bytes.size() - at), ++tag,
                           &out);
    }
    // finish runs after the last feed so a record left incomplete at the end is reported.
    decryptor.finish(&out);
    Decrypted r;
    for (const TlsPlaintext& p : out) {
        (p.direction == clientDirection ? r.fromClient : r.fromServer) += p.bytes;
        r.tags.push_back(p.tag);
    }
    r.messages = decryptor.takeMessages();
    r.tls = decryptor.isTls();
    r.failed = decryptor.failed();
    r.suite = decryptor.suite() != nullptr ? decryptor.suite()->id : 0;
    return r;
}

// feedKeyLog is called without finishKeyLog, so a last line without a line feed stays unread, as
// the KeyLog test below shows. Generated key logs pass here because their lines end in line feeds.
KeyLog keyLogOf(const std::string& text) {
    KeyLog log;
    feedKeyLog(&log, text.data(), text.size());
    return log;
}

// EXPECT rather than ASSERT lets the caller go on with whatever s holds, and the session's error
// is printed with the failure.
TlsSession session(const TlsSessionOptions& o) {
    TlsSession s;
    EXPECT_TRUE(runTlsSession(o, kRequests, kResponses, &s)) << s.error;
    return s;
}

// id is the suite number the decryptor must report for this case; name becomes the test's name.
struct SuiteCase {
    const char* name;
    int version;
    const char* cipher;
    uint16_t id;
    bool encryptThenMac;
};

class SuiteTest : public testing::TestWithParam<SuiteCase> {};

// Every suite is decrypted six ways: three piece sizes, including one byte at a time, times both
// numberings of the client's direction.
TEST_P(SuiteTest, DecryptsBothDirectionsWhateverThePieces) {
    const SuiteCase& c = GetParam();
    TlsSessionOptions o;
    o.version = c.version;
    o.cipher = c.cipher;
    o.encryptThenMac = c.encryptThenMac;
    TlsSession s = session(o);
    KeyLog keys = keyLogOf(s.keyLog);
    for (size_t piece : {size_t(0), size_t(1), size_t(1000)}) {
        for (int clientDirection : {0, 1}) {
            Decrypted d = decrypt(s, keys, piece, clientDirection);
            SCOPED_TRACE(std::to_string(piece) + " byte pieces, client " +
                         std::to_string(clientDirection));
            EXPECT_TRUE(d.tls);
            EXPECT_FALSE(d.failed);
            // gtest evaluates the streamed message only when the check fails, which is exactly
            // when messages[0] exists.
            EXPECT_TRUE(d.messages.empty()) << d.messages[0];
            EXPECT_EQ(d.suite, c.id);
            // Comparing with == inside EXPECT_TRUE keeps a failure from printing the 40000- and
            // 70000-byte texts.
            EXPECT_TRUE(d.fromClient == s.clientSent);
            EXPECT_TRUE(d.fromServer == s.serverSent);
        }
    }
}

// ECDHE-RSA-AES128-SHA appears twice, with and without encrypt-then-MAC, so both CBC record
// layouts are checked under id 0xC013.
INSTANTIATE_TEST_SUITE_P(
    Suites, SuiteTest,
    testing::Values(
        SuiteCase{"tls13_aes128gcm", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", 0x1301, true},
        SuiteCase{"tls13_aes256gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", 0x1302, true},
        SuiteCase{"tls13_chacha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", 0x1303, true},
        SuiteCase{"ecdhe_aes128gcm", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", 0xC02F, true},
        SuiteCase{"ecdhe_aes256gcm", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", 0xC030, true},
        SuiteCase{"rsa_aes128gcm", TLS1_2_VERSION, "AES128-GCM-SHA256", 0x009C, true},
        SuiteCase{"rsa_aes256gcm", TLS1_2_VERSION, "AES256-GCM-SHA384", 0x009D, true},
        SuiteCase{"dhe_aes128gcm", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", 0x009E, true},
        SuiteCase{"ecdhe_chacha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8, true},
        SuiteCase{"ecdhe_aes128cbc_etm", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", 0xC013, true},
        SuiteCase{"ecdhe_aes128cbc", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", 0xC013, false},
        SuiteCase{"ecdhe_aes256cbc", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", 0xC014, false},
        SuiteCase{"rsa_aes256cbc_etm", TLS1_2_VERSION, "AES256-SHA", 0x0035, true},
        SuiteCase{"rsa_aes128cbc_sha256", TLS1_2_VERSION, "AES128-SHA256", 0x003C, false},
        SuiteCase{"ecdhe_aes256cbc_sha384", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", 0xC028,
                  false}),
    [](const testing::TestParamInfo<SuiteCase>& p) { return std::string(p.param.name); });

// One session has two key updates and no retry request; the other has a retry request and no key
// updates.
TEST(TlsDecrypt, FollowsKeyUpdatesAndRetryRequests) {
    for (bool retry : {false, true}) {
        TlsSessionOptions o;
        o.keyUpdates = retry ? 0 : 2;
        o.retryRequest = retry;
        TlsSession s = session(o);
        Decrypted d = decrypt(s, keyLogOf(s.keyLog));
        EXPECT_FALSE(d.failed) << (d.messages.empty() ? "" : d.messages[0]);
        EXPECT_TRUE(d.fromClient == s.clientSent);
        EXPECT_TRUE(d.fromServer == s.serverSent);
    }
}

// Every record is fed while the key log is still empty. A retry before any keys arrive must
// release nothing, and after the keys come, retry and then finish must release the whole session.
TEST(TlsDecrypt, KeysThatComeLaterReleaseTheHeldRecordsWithTheirTags) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TlsSessionOptions o;
        o.version = version;
        TlsSession s = session(o);
        KeyLog keys;
        TlsConnectionDecryptor decryptor(&keys);
        std::vector<TlsPlaintext> out;
        uint64_t tag = 0;
        for (const WireChunk& chunk : s.wire)
            decryptor.feed(chunk.fromClient ? 0 : 1, chunk.bytes.data(), chunk.bytes.size(), ++tag,
                           &out);
        EXPECT_TRUE(out.empty());
        decryptor.retry(&out);
        EXPECT_TRUE(out.empty());
        // The key log arrives in two pieces, the first ending inside a line.
        size_t half = s.keyLog.size() / 2;
        feedKeyLog(&keys, s.keyLog.data(), half);
        feedKeyLog(&keys, s.keyLog.data() + half, s.keyLog.size() - half);
        decryptor.retry(&out);
        decryptor.finish(&out);
        EXPECT_TRUE(decryptor.takeMessages().empty());
        std::string fromClient, fromServer;
        // Tags must not go backwards within a direction. Because there is one feed per chunk, tag
        // minus one indexes the chunk that carried the record, and that chunk must come from the
        // same side.
        uint64_t lastTag[2] = {0, 0};
        for (const TlsPlaintext& p : out) {
            (p.direction == 0 ? fromClient : fromServer) += p.bytes;
            // The feed that brought the record, not the retry.
            EXPECT_GE(p.tag, lastTag[p.direction]);
            ASSERT_TRUE(p.tag >= 1 && p.tag <= s.wire.size());
            EXPECT_EQ(s.wire[p.tag - 1].fromClient, p.direction == 0);
            lastTag[p.direction] = p.tag;
        }
        EXPECT_TRUE(fromClient == s.clientSent);
        EXPECT_TRUE(fromServer == s.serverSent);
    }
}

// A line of the key log with its secret's first digit changed.
std::string corruptSecrets(std::string log) {
    // For each line ending in a line feed, the last space before it marks the secret, whose first
    // digit is swapped between '0' and '1' (any other digit becomes '0'). For example, a secret
    // starting with 3f starts with 0f afterwards. A last line without a line feed is left as it
    // is.
    size_t at = 0;
    while ((at = log.find('\n', at)) != std::string::npos) {
        size_t lineEnd = at;
        size_t secret = log.rfind(' ', lineEnd) + 1;
        log[secret] = log[secret] == '0' ? '1' : '0';
        ++at;
    }
    return log;
}

// For both versions, this checks no keys, wrong keys, a damaged record, a cut record and a holding
// limit. Each must give exactly one message.
TEST(TlsDecrypt, ReportsEachFailureOnceAndKeepsWhatCameBefore) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TlsSessionOptions o;
        o.version = version;
        TlsSession s = session(o);
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");

        // With no keys, nothing is decrypted in either direction.
        Decrypted none = decrypt(s, KeyLog());
        EXPECT_TRUE(none.failed);
        ASSERT_EQ(none.messages.size(), 1u);
        EXPECT_NE(none.messages[0].find("no keys in the key log for client random"),
                  std::string::npos)
            << none.messages[0];
        EXPECT_TRUE(none.fromClient.empty() && none.fromServer.empty());

        Decrypted wrong = decrypt(s, keyLogOf(corruptSecrets(s.keyLog)));
        EXPECT_TRUE(wrong.failed);
        ASSERT_EQ(wrong.messages.size(), 1u);
        EXPECT_NE(wrong.messages[0].find("failed authentication"), std::string::npos)
            << wrong.messages[0];

        // A damaged byte in the last record the server sent.
        TlsSession damaged = s;
        // Flipping the third-to-last byte spoils the server's last record. The client's data and
        // everything the server sent earlier must still come out, as a prefix of serverSent.
        damaged.wire.back().bytes[damaged.wire.back().bytes.size() - 3] ^= 1;
        Decrypted d = decrypt(damaged, keyLogOf(s.keyLog));
        EXPECT_TRUE(d.failed);
        ASSERT_EQ(d.messages.size(), 1u);
        EXPECT_NE(d.messages[0].find("from the server failed authentication"), std::string::npos)
            << d.messages[0];
        EXPECT_TRUE(d.fromClient == s.clientSent);
        EXPECT_EQ(d.fromServer, s.serverSent.substr(0, d.fromServer.size()));
        EXPECT_GT(d.fromServer.size(), 70000u);

        // A recording cut inside the last record.
        TlsSession cut = s;
        // A recording cut short is reported with a message but not marked failed.
        cut.wire.back().bytes.resize(cut.wire.back().bytes.size() - 10);
        Decrypted c = decrypt(cut, keyLogOf(s.keyLog));
        EXPECT_FALSE(c.failed);
        ASSERT_EQ(c.messages.size(), 1u);
        EXPECT_NE(c.messages[0].find("the server's data ends inside a record"), std::string::npos)
            << c.messages[0];
        EXPECT_TRUE(c.fromClient == s.clientSent);

        // Holding is bounded.
        Decrypted held = decrypt(s, KeyLog(), 0, 0, 4096);
        EXPECT_TRUE(held.failed);
        ASSERT_EQ(held.messages.size(), 1u);
        EXPECT_NE(held.messages[0].find("gave up after holding"), std::string::npos);
    }
}

TEST(TlsDecrypt, LeavesOtherProtocolsAlone) {
    // The fixed seed 7 makes the noise stream the same on every run.
    std::mt19937 random(7);
    std::vector<std::string> streams = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "SSH-2.0-OpenSSH_9.2\r\n",
        std::string("\x16\x03\x01\x00\x05\x0b\x00\x00\x01\x00", 10),  // a handshake, not a hello
        std::string("\x17\x03\x03\x00\x02hi", 7)};
    std::string noise(5000, '\0');
    for (char& c : noise) c = (char)random();
    streams.push_back(noise);
    KeyLog keys;
    // Each stream is fed as both directions, with tags 1 and 2. None must be taken for TLS, and
    // none may produce output or a message.
    for (const std::string& stream : streams) {
        TlsConnectionDecryptor decryptor(&keys);
        std::vector<TlsPlaintext> out;
        decryptor.feed(0, stream.data(), stream.size(), 1, &out);
        decryptor.feed(1, stream.data(), stream.size(), 2, &out);
        decryptor.finish(&out);
        EXPECT_FALSE(decryptor.isTls());
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(decryptor.takeMessages().empty());
    }
}

TEST(KeyLog, ReadsNssLinesAndNamesTheFirstBadOne) {
    std::string random(64, 'a'), master(96, '1'), secret32(64, '2'), secret48(96, '3');
    std::string text = "# comment\n"
                       "\n"
                       "CLIENT_RANDOM " + random + " " + master + "\r\n" +
                       "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random + " " + secret32 + "\n" +
                       "SERVER_TRAFFIC_SECRET_0 " + random + " " + secret48 + "\n" +
                       "EXPORTER_SECRET " + random + " " + secret32 + "\n" +    // not needed: skipped
                       "CLIENT_RANDOM " + random + "\n" +                        // line 7: two fields
                       "CLIENT_RANDOM " + random.substr(2) + " " + master + "\n" +  // short random
                       "CLIENT_RANDOM " + random + " " + master.substr(2) + "\n" +  // short secret
                       "CLIENT_TRAFFIC_SECRET_0 " + random + " zz" + secret32.substr(2) + "\n" +
                       "CLIENT_RANDOM " + random + " " + std::string(96, 'f');   // no line feed
    KeyLog log;
    for (char c : text) feedKeyLog(&log, &c, 1);
    const TlsSecrets* s = findTlsSecrets(log, std::string(32, '\xaa'));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->masterSecret, std::string(48, '\x11'));
    EXPECT_EQ(s->clientHandshake, std::string(32, '\x22'));
    EXPECT_EQ(s->serverTraffic0, std::string(48, '\x33'));
    EXPECT_TRUE(s->clientTraffic0.empty());
    // The four malformed lines are 7 to 10: two fields, a short random, a short secret and a
    // non-hex secret. The exporter line is skipped without being counted.
    EXPECT_EQ(log.malformed, 4u);
    EXPECT_EQ(log.firstProblem, "key log line 7: not three fields");
    // Only the ten lines that end in a line feed are counted until finishKeyLog reads the last
    // one.
    EXPECT_EQ(log.lines, 10u);
    finishKeyLog(&log);
    EXPECT_EQ(log.lines, 11u);
    // The last line's all-'f' master secret for the same random does not replace the first. lines
    // keeps each accepted line with its \r\n reduced to \n, and does not include the exporter
    // line.
    EXPECT_EQ(s->masterSecret, std::string(48, '\x11'));  // the first line for a secret stands
    EXPECT_EQ(s->lines, "CLIENT_RANDOM " + random + " " + master + "\n" +
                            "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random + " " + secret32 + "\n" +
                            "SERVER_TRAFFIC_SECRET_0 " + random + " " + secret48 + "\n");
}

// A missing file is not an error. Half a line makes no change to the log; only once the line is
// complete does one change appear and the secret become findable.
TEST(KeyLog, FileIsReadAsItGrows) {
    std::string path = testing::TempDir() + "keylog_grows.txt";
    remove(path.c_str());
    KeyLog log;
    KeyLogFile file;
    file.path = path;
    std::string error;
    EXPECT_TRUE(pollKeyLogFile(&file, &log, &error));  // not there yet
    std::string line = "CLIENT_RANDOM " + std::string(64, 'b') + " " + std::string(96, 'c') + "\n";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(line.data(), 1, 20, f);
    // fflush pushes the first 20 bytes into the file before the poll reads it.
    fflush(f);
    EXPECT_TRUE(pollKeyLogFile(&file, &log, &error));
    EXPECT_EQ(log.changes, 0u);
    fwrite(line.data() + 20, 1, line.size() - 20, f);
    fclose(f);
    EXPECT_TRUE(pollKeyLogFile(&file, &log, &error));
    EXPECT_EQ(log.changes, 1u);
    EXPECT_NE(findTlsSecrets(log, std::string(32, '\xbb')), nullptr);
    remove(path.c_str());
}

}  // namespace
