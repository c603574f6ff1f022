// Decryption of one recorded TCP connection: its two byte streams go in as
// they were recorded, in pieces, each direction in order; the application
// data of each direction comes out. Which direction is the client follows
// from the ClientHello, so the caller only numbers them 0 and 1.
//
// A record is decrypted as soon as what it needs is known: the hellos (from
// either direction) and the keys (from the key log, which may gain them
// later, as a live program writes them after its handshake). Until then the
// connection's records are held, up to a bound; retry() goes on once the key
// log has changed, finish() reports what still waits.
//
// A connection that does not start with a TLS handshake is left alone and
// reports nothing. A TLS connection that cannot be decrypted (no keys, a
// record that fails authentication, an unsupported suite) stops at that
// point and says why once; the plaintext before it stands.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "key_log.h"
#include "tls_crypto.h"
#include "tls_records.h"

struct TlsPlaintext {
    int direction;  // 0 or 1, as fed
    uint64_t tag;   // the tag of the feed that completed the record
    std::string bytes;
};

constexpr size_t kTlsDefaultMaxHeld = 16u << 20;

class TlsConnectionDecryptor {
public:
    // keys must outlive the decryptor; it is read, never written.
    explicit TlsConnectionDecryptor(const KeyLog* keys, size_t maxHeld = kTlsDefaultMaxHeld);

    void feed(int direction, const char* data, size_t length, uint64_t tag,
              std::vector<TlsPlaintext>* out);
    // The key log changed: held records go on where they can.
    void retry(std::vector<TlsPlaintext>* out);
    // No more bytes come. What could not be decrypted is reported.
    void finish(std::vector<TlsPlaintext>* out);

    bool isTls() const { return tls_; }  // a ClientHello was seen
    bool isNotTls() const { return notTls_; }  // the streams are something else
    bool failed() const { return failed_; }
    int clientDirection() const { return clientDirection_; }
    const std::string& clientRandom() const { return clientRandom_; }
    const TlsSuite* suite() const { return suite_; }
    uint16_t version() const { return version_; }
    // Failures and notes since the last call, each said once.
    std::vector<std::string> takeMessages();

private:
    struct Held {
        TlsRecord record;
        uint64_t tag;
    };
    struct Side {
        TlsRecordReader reader;
        std::deque<Held> held;
        TlsHandshakeReader handshake;
        bool changeCipherSeen = false;  // TLS 1.2: what follows is protected
        int epoch = 0;  // 0 plaintext, 1 TLS 1.3 handshake keys, 2 application keys
        bool keysReady = false;
        TlsCipherState cipher;
        std::string secret;  // TLS 1.3: the current traffic secret
        uint64_t records = 0;  // protected records read
        std::string waitingFor;
    };
    enum Step { STEP_DONE, STEP_WAIT };

    void pump(std::vector<TlsPlaintext>* out);
    Step process(int d, const Held& h, std::vector<TlsPlaintext>* out);
    Step plaintextHandshake(int d, const TlsRecord& r);
    Step protectedRecord(int d, const Held& h, std::vector<TlsPlaintext>* out);
    bool setUpKeys(int d);
    bool handshakeMessages(int d, bool* switchKeys, bool* keyUpdate);
    void fail(const std::string& message);
    void notTls();
    const char* sideName(int d) const;

    const KeyLog* keys_;
    size_t maxHeld_;
    size_t heldBytes_ = 0;
    Side sides_[2];
    bool tls_ = false, notTls_ = false, failed_ = false;
    bool helloFinal_ = false;  // the ServerHello (not a retry request) was read
    int clientDirection_ = -1;
    std::string clientRandom_, serverRandom_;
    const TlsSuite* suite_ = nullptr;
    uint16_t version_ = 0;
    bool encryptThenMac_ = false;
    std::vector<std::string> messages_;
};
