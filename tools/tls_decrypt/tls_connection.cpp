/*
 * Decrypts one recorded connection. feed() cuts each direction's bytes into records and queues
 * them per side, and pump() passes each queued record, oldest first, to process(), which sends it
 * to the plaintext handshake reader or to protectedRecord(). The hellos fix the client direction,
 * the randoms, the version and the suite, and setUpKeys() then takes secrets from the shared key
 * log. A record that cannot go on yet returns STEP_WAIT and stays queued, so retry() or a later
 * feed() can resume it. fail() and notTls() both drop every queued record, and after either one
 * feeding and pumping do nothing.
 */
#include "tls_connection.h"

#include <stdio.h>

namespace {

// The only two negotiated versions that get decrypted; a ServerHello with any other version fails
// the connection.
constexpr uint16_t kTls12 = 0x0303, kTls13 = 0x0304;

// Formats a 16-bit value as four hex digits, so 0x1301 becomes "0x1301"; used for versions and
// cipher suite ids in failure messages.
std::string versionText(uint16_t v) {
    char text[16];
    snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

}  // namespace

TlsConnectionDecryptor::TlsConnectionDecryptor(const KeyLog* keys, size_t maxHeld)
    : keys_(keys), maxHeld_(maxHeld) {}

// Until a ClientHello sets clientDirection_, the sides can only be named in the order they are
// fed.
const char* TlsConnectionDecryptor::sideName(int d) const {
    if (clientDirection_ < 0) return d == 0 ? "first side" : "second side";
    return d == clientDirection_ ? "client" : "server";
}

// Only the first failure is recorded, so a connection gives its reason once. Resetting the readers
// frees their buffered bytes, and heldBytes_ is zeroed to match the emptied queues.
void TlsConnectionDecryptor::fail(const std::string& message) {
    if (failed_) return;
    failed_ = true;
    messages_.push_back(message);
    for (Side& s : sides_) {
        s.held.clear();
        s.reader = TlsRecordReader();
        s.handshake = TlsHandshakeReader();
    }
    heldBytes_ = 0;
}

// Unlike fail(), this adds no message, because a connection that is not TLS reports nothing. The
// handshake readers are left as they are.
void TlsConnectionDecryptor::notTls() {
    notTls_ = true;
    for (Side& s : sides_) {
        s.held.clear();
        s.reader = TlsRecordReader();
    }
    heldBytes_ = 0;
}

// Swapping empties messages_, so each message is returned by exactly one call.
std::vector<std::string> TlsConnectionDecryptor::takeMessages() {
    std::vector<std::string> taken;
    taken.swap(messages_);
    return taken;
}

void TlsConnectionDecryptor::feed(int d, const char* data, size_t length, uint64_t tag,
                                  std::vector<TlsPlaintext>* out) {
    // Input for a direction other than 0 or 1, or for a connection that has already ended, is
    // ignored.
    if (notTls_ || failed_ || d < 0 || d > 1) return;
    Side& s = sides_[d];
    appendTlsBytes(&s.reader, data, length);
    for (;;) {
        Held h;
        std::string error;
        // All complete records are queued with this feed's tag before any is processed, so a
        // plaintext carries the tag of the feed that completed its record.
        TlsReadResult r = nextTlsRecord(&s.reader, &h.record, &error);
        if (r == TLS_READ_MORE) break;
        if (r == TLS_READ_MALFORMED) {
            // Bytes that do not parse as records before any ClientHello mean the stream is simply
            // not TLS; after a ClientHello the same thing is a failure with a message.
            if (!tls_) {
                notTls();
            } else {
                fail(std::string("malformed record from the ") + sideName(d) + ": " + error);
            }
            return;
        }
        h.tag = tag;
        // heldBytes_ sums the fragment sizes queued on both sides and bounds memory while hellos
        // or keys are missing.
        heldBytes_ += h.record.fragment.size();
        s.held.push_back(std::move(h));
    }
    pump(out);
    // Checked after pumping, so only records that still wait count against maxHeld_.
    if (heldBytes_ > maxHeld_ && !failed_ && !notTls_) {
        // The reason reported is side 0's if it still holds records, otherwise side 1's.
        const Side& waiting = sides_[0].held.empty() ? sides_[1] : sides_[0];
        fail("gave up after holding " + std::to_string(heldBytes_) + " bytes waiting for " +
             waiting.waitingFor);
    }
}

void TlsConnectionDecryptor::retry(std::vector<TlsPlaintext>* out) { pump(out); }

void TlsConnectionDecryptor::finish(std::vector<TlsPlaintext>* out) {
    pump(out);
    // A connection that never showed a ClientHello ends silently.
    if (notTls_ || !tls_ || failed_) return;
    for (int d = 0; d < 2; ++d) {
        // A record still queued after the last pump waits for something that will no longer come,
        // so it becomes the connection's failure.
        if (!sides_[d].held.empty()) {
            fail("not decrypted: no " + sides_[d].waitingFor);
            return;
        }
    }
    // Bytes left inside an unfinished record are only a note, not a failure.
    for (int d = 0; d < 2; ++d) {
        size_t left = pendingTlsBytes(sides_[d].reader);
        if (left > 0)
            messages_.push_back(std::string("the ") + sideName(d) + "'s data ends inside a record (" +
                                std::to_string(left) + " bytes left over)");
    }
}

// Rounds repeat until one moves nothing, because progress on one side can unblock the other. For
// example, side 1's ServerHello waits until side 0's ClientHello is read, and side 0's protected
// records wait until that ServerHello. Within a side the queue is strictly in order, and the first
// STEP_WAIT stops that side for the round.
void TlsConnectionDecryptor::pump(std::vector<TlsPlaintext>* out) {
    bool progress = true;
    while (progress && !failed_ && !notTls_) {
        progress = false;
        for (int d = 0; d < 2 && !failed_ && !notTls_; ++d) {
            Side& s = sides_[d];
            while (!s.held.empty() && !failed_ && !notTls_) {
                if (process(d, s.held.front(), out) == STEP_WAIT) break;
                // fail() and notTls() have already cleared the queue, so front() must not be
                // touched here.
                if (failed_ || notTls_) break;  // held records are gone already
                heldBytes_ -= s.held.front().record.fragment.size();
                s.held.pop_front();
                progress = true;
            }
        }
    }
}

TlsConnectionDecryptor::Step TlsConnectionDecryptor::process(int d, const Held& h,
                                                             std::vector<TlsPlaintext>* out) {
    Side& s = sides_[d];
    const TlsRecord& r = h.record;
    // True when a handshake message begun in an earlier record is still incomplete, so a
    // continuation record not starting with a hello type byte is still accepted.
    bool helloGoesOn = s.handshake.buffer.size() > s.handshake.used;
    // Before a ClientHello, only handshake records that start or continue a hello are accepted.
    // Anything else, such as plain text, marks the connection as not TLS.
    if (!tls_ && !(r.type == TLS_HANDSHAKE && !r.fragment.empty() &&
                   (helloGoesOn || r.fragment[0] == TLS_CLIENT_HELLO ||
                    r.fragment[0] == TLS_SERVER_HELLO))) {
        notTls();
        return STEP_DONE;
    }
    // Under TLS 1.3 every protected record travels as application_data, and plaintext handshake
    // records are read only while the side is still at epoch 0.
    if (version_ == kTls13) {
        if (r.type == TLS_APPLICATION_DATA) return protectedRecord(d, h, out);
        if (r.type == TLS_HANDSHAKE && s.epoch == 0) return plaintextHandshake(d, r);
        return STEP_DONE;  // compatibility change_cipher_spec, plaintext alerts
    }
    // Under TLS 1.2 after the final ServerHello, every record that follows the side's
    // ChangeCipherSpec is protected, including its encrypted Finished.
    if (version_ == kTls12 && helloFinal_) {
        if (s.changeCipherSeen) return protectedRecord(d, h, out);
        if (r.type == TLS_CHANGE_CIPHER_SPEC) {
            s.changeCipherSeen = true;
            return STEP_DONE;
        }
        if (r.type == TLS_HANDSHAKE) return plaintextHandshake(d, r);
        return STEP_DONE;
    }
    // Before the ServerHello: the hellos are read, anything else waits for it.
    if (r.type == TLS_HANDSHAKE && !s.changeCipherSeen) return plaintextHandshake(d, r);
    // Reached while the version is still unknown, for any record other than a plaintext handshake.
    // STEP_WAIT keeps it queued until a pump after the ServerHello.
    s.waitingFor = "ServerHello";
    return STEP_WAIT;
}

TlsConnectionDecryptor::Step TlsConnectionDecryptor::plaintextHandshake(int d, const TlsRecord& r) {
    Side& s = sides_[d];
    // A ServerHello before any ClientHello waits for the other direction.
    if (!tls_ && s.handshake.buffer.size() == s.handshake.used && !r.fragment.empty() &&
        r.fragment[0] == TLS_SERVER_HELLO) {
        // Tested only when no partial message is pending, so a continuation that happens to begin
        // with this type byte is not held back.
        s.waitingFor = "ClientHello";
        return STEP_WAIT;
    }
    // Bytes build up across records, and nextHandshakeMessage yields whole messages only, so one
    // record can carry several messages and one message can span records.
    appendHandshakeBytes(&s.handshake, r.fragment);
    for (;;) {
        TlsHandshakeMessage m;
        std::string error;
        TlsReadResult result = nextHandshakeMessage(&s.handshake, &m, &error);
        if (result == TLS_READ_MORE) break;
        if (result == TLS_READ_MALFORMED) {
            if (tls_) fail(std::string("malformed handshake from the ") + sideName(d) + ": " + error);
            else notTls();
            return STEP_DONE;
        }
        TlsHello hello;
        if (m.type == TLS_CLIENT_HELLO) {
            if (!parseClientHello(m.body, &hello, &error)) {
                if (tls_) fail(error);
                else notTls();
                return STEP_DONE;
            }
            // A ClientHello from the other side after the client is known is skipped. A repeat
            // from the client side overwrites clientRandom_.
            if (clientDirection_ >= 0 && clientDirection_ != d) continue;
            tls_ = true;
            clientDirection_ = d;
            clientRandom_ = hello.random;
        } else if (m.type == TLS_SERVER_HELLO && tls_ && d != clientDirection_) {
            // Only a ServerHello from the side opposite the client, and only after a ClientHello,
            // sets the connection's parameters.
            if (!parseServerHello(m.body, &hello, &error)) {
                fail(error);
                return STEP_DONE;
            }
            version_ = hello.version;
            if (version_ != kTls12 && version_ != kTls13) {
                fail("TLS version " + versionText(version_) + " is not decrypted");
                return STEP_DONE;
            }
            suite_ = findTlsSuite(hello.cipherSuite);
            // The suite must belong to the negotiated version, so a TLS 1.3 suite under TLS 1.2,
            // or the reverse, is refused.
            if (suite_ == nullptr || suite_->tls13 != (version_ == kTls13)) {
                fail("cipher suite " + versionText(hello.cipherSuite) + " is not decrypted");
                return STEP_DONE;
            }
            serverRandom_ = hello.random;
            encryptThenMac_ = hello.encryptThenMac;
            // A retry request leaves helloFinal_ false, so protected records keep waiting for the
            // real ServerHello.
            helloFinal_ = !hello.retryRequest;
        }
    }
    return STEP_DONE;
}

// The key log is searched on every call, so secrets it gains later are found on retry. Returns
// false either while waiting, with waitingFor set, or after fail(), and the caller tells the two
// apart by failed_.
bool TlsConnectionDecryptor::setUpKeys(int d) {
    Side& s = sides_[d];
    bool client = d == clientDirection_;
    const TlsSecrets* secrets = findTlsSecrets(*keys_, clientRandom_);
    std::string what = "keys in the key log for client random " + hexText(clientRandom_);
    // TLS 1.2 gets both directions' keys from one master secret through the key block. The epoch
    // goes straight to 2 because there are no separate handshake keys.
    if (version_ == kTls12) {
        if (secrets == nullptr || secrets->masterSecret.empty()) {
            s.waitingFor = what;
            return false;
        }
        std::string block;
        if (!tls12KeyBlock(*suite_, secrets->masterSecret, clientRandom_, serverRandom_,
                           tls12KeyBlockLength(*suite_), &block) ||
            !tls12CipherState(*suite_, block, client, encryptThenMac_, &s.cipher)) {
            fail("key derivation failed");
            return false;
        }
        s.epoch = 2;
    } else {
        const std::string* secret = nullptr;
        if (secrets != nullptr) {
            // For TLS 1.3, epoch 0 selects the handshake traffic secret and epoch 1 selects
            // traffic secret 0. Each success raises the epoch by one.
            if (s.epoch == 0) secret = client ? &secrets->clientHandshake : &secrets->serverHandshake;
            else secret = client ? &secrets->clientTraffic0 : &secrets->serverTraffic0;
        }
        if (secret == nullptr || secret->empty()) {
            const char* label = s.epoch == 0
                                    ? (client ? "CLIENT_HANDSHAKE_TRAFFIC_SECRET" : "SERVER_HANDSHAKE_TRAFFIC_SECRET")
                                    : (client ? "CLIENT_TRAFFIC_SECRET_0" : "SERVER_TRAFFIC_SECRET_0");
            s.waitingFor = what + " (" + label + ")";
            return false;
        }
        // For example, a SHA384 suite needs a 48-byte secret, so a 32-byte secret from the log is
        // refused.
        if (secret->size() != tlsHashLength(*suite_)) {
            fail("the key log's secret does not fit " + std::string(suite_->name));
            return false;
        }
        if (!tls13CipherState(*suite_, *secret, &s.cipher)) {
            fail("key derivation failed");
            return false;
        }
        // Kept so that a KeyUpdate can derive the next secret from it.
        s.secret = *secret;
        s.epoch += 1;
    }
    s.keysReady = true;
    return true;
}

TlsConnectionDecryptor::Step TlsConnectionDecryptor::protectedRecord(int d, const Held& h,
                                                                     std::vector<TlsPlaintext>* out) {
    Side& s = sides_[d];
    // Protected records that arrive before the final ServerHello wait for it.
    if (!helloFinal_) {
        s.waitingFor = "ServerHello";
        return STEP_WAIT;
    }
    // Missing keys return STEP_WAIT so the record stays queued; a derivation failure has already
    // called fail().
    if (!s.keysReady && !setUpKeys(d)) return failed_ ? STEP_DONE : STEP_WAIT;
    uint8_t type = h.record.type;
    std::string plain, error;
    // Counted before opening, so the failure message numbers the record that failed, starting at
    // 1.
    ++s.records;
    // For TLS 1.3, openTlsRecord replaces type with the inner content type.
    if (!openTlsRecord(&s.cipher, &type, h.record.version, h.record.fragment, &plain, &error)) {
        fail("record " + std::to_string(s.records) + " from the " + sideName(d) + " " + error);
        return STEP_DONE;
    }
    if (type == TLS_APPLICATION_DATA) {
        // Empty application data produces no output.
        if (!plain.empty()) out->push_back(TlsPlaintext{d, h.tag, std::move(plain)});
    } else if (type == TLS_HANDSHAKE) {
        appendHandshakeBytes(&s.handshake, plain);
        bool switchKeys = false, keyUpdate = false;
        if (!handshakeMessages(d, &switchKeys, &keyUpdate)) return STEP_DONE;
        // After this side's Finished under handshake keys, clearing keysReady makes the next
        // protected record call setUpKeys(), which now picks traffic secret 0. The handshake
        // reader restarts empty for the messages that follow the handshake.
        if (switchKeys) {
            // TLS 1.3: the Finished ends this side's handshake keys.
            s.keysReady = false;
            s.handshake = TlsHandshakeReader();
        } else if (keyUpdate) {
            // The next secret is HKDF-Expand-Label(current, "traffic upd", empty context, the
            // current secret's length), and the cipher state is rebuilt from it, which also resets
            // its sequence.
            std::string next;
            size_t length = s.secret.size();
            if (!tls13ExpandLabel(*suite_, s.secret, "traffic upd", length, &next) ||
                !tls13CipherState(*suite_, next, &s.cipher)) {
                fail("key update failed");
                return STEP_DONE;
            }
            s.secret = next;
        }
    }
    return STEP_DONE;
}

// Drains whole messages from the side's handshake buffer and returns false only after fail(). TLS
// 1.2 messages are read just to keep the buffer in step. TLS 1.3 flags a Finished at epoch 1 and a
// KeyUpdate at epoch 2.
bool TlsConnectionDecryptor::handshakeMessages(int d, bool* switchKeys, bool* keyUpdate) {
    Side& s = sides_[d];
    for (;;) {
        TlsHandshakeMessage m;
        std::string error;
        TlsReadResult result = nextHandshakeMessage(&s.handshake, &m, &error);
        if (result == TLS_READ_MORE) return true;
        if (result == TLS_READ_MALFORMED) {
            fail(std::string("malformed handshake from the ") + sideName(d) + ": " + error);
            return false;
        }
        if (version_ != kTls13) continue;
        if (m.type == TLS_FINISHED && s.epoch == 1) *switchKeys = true;
        if (m.type == TLS_KEY_UPDATE && s.epoch == 2) *keyUpdate = true;
    }
}
