/*
 * Cuts one direction's TLS byte stream into records, then handshake bytes into messages, and reads
 * the fields a passive reader needs from the two hellos. Both readers keep an append-only buffer
 * and an offset of bytes already returned; `compact` drops that consumed prefix before new bytes
 * are appended. A result of TLS_READ_MORE or TLS_READ_MALFORMED leaves the offset untouched, so
 * the same header is read again on the next call. Hello bodies are walked with `Cursor`, whose
 * failure flag is sticky, so each parser checks `ok` once at the end.
 */
#include "tls_records.h"

#include <string.h>

namespace {

// Handshake messages above this are taken for garbage (certificate chains
// stay far below it).
constexpr size_t kMaxHandshakeMessage = 1 << 20;

// The random of a HelloRetryRequest (RFC 8446, 4.1.3).
const unsigned char kRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// A bounds-checked cursor over a message body.
struct Cursor {
    const unsigned char* at;
    const unsigned char* end;
    // Once false it stays false: later reads return zero or empty without moving, so a caller need
    // test it only after the last read.
    bool ok = true;

    explicit Cursor(const std::string& s)
        : at(reinterpret_cast<const unsigned char*>(s.data())), end(at + s.size()) {}
    size_t left() const { return (size_t)(end - at); }
    // Big-endian, for up to four bytes; e.g. 0x03 0x03 gives 0x0303.
    unsigned number(size_t bytes) {
        if (!ok || left() < bytes) {
            ok = false;
            return 0;
        }
        unsigned v = 0;
        for (size_t i = 0; i < bytes; ++i) v = (v << 8) | *at++;
        return v;
    }
    std::string bytes(size_t n) {
        if (!ok || left() < n) {
            ok = false;
            return std::string();
        }
        std::string s(reinterpret_cast<const char*>(at), n);
        at += n;
        return s;
    }
    void skip(size_t n) {
        if (!ok || left() < n) {
            ok = false;
            return;
        }
        at += n;
    }
    // A vector with a length prefix of prefix bytes.
    Cursor vector(size_t prefix) {
        size_t n = number(prefix);
        // The inner cursor starts at the vector's first byte; on failure it is marked bad too, so
        // loops over it end at once.
        Cursor inner = *this;
        if (!ok || left() < n) {
            ok = false;
            inner.ok = false;
            return inner;
        }
        inner.end = at + n;
        at += n;
        return inner;
    }
};

void compact(std::string* buffer, size_t* used) {
    // Erases only when the consumed prefix is at least half the buffer, keeping copies amortised:
    // 600 used of 1000 is erased, 300 of 1000 is kept.
    if (*used > 0 && *used * 2 >= buffer->size()) {
        buffer->erase(0, *used);
        *used = 0;
    }
}

}  // namespace

void appendTlsBytes(TlsRecordReader* reader, const char* data, size_t length) {
    compact(&reader->buffer, &reader->used);
    reader->buffer.append(data, length);
}

TlsReadResult nextTlsRecord(TlsRecordReader* reader, TlsRecord* record, std::string* error) {
    size_t left = reader->buffer.size() - reader->used;
    if (left < 5) return TLS_READ_MORE;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(reader->buffer.data()) + reader->used;
    // Only types 20 through 23 are accepted.
    if (h[0] < TLS_CHANGE_CIPHER_SPEC || h[0] > TLS_APPLICATION_DATA) {
        *error = "unknown record type " + std::to_string(h[0]);
        return TLS_READ_MALFORMED;
    }
    // Major version 3 with minor 0 to 4.
    if (h[1] != 3 || h[2] > 4) {
        *error = "unknown record version " + std::to_string(h[1]) + "." + std::to_string(h[2]);
        return TLS_READ_MALFORMED;
    }
    size_t length = (size_t)h[3] << 8 | h[4];
    // Checked before waiting for the body, so a bad header fails now instead of leaving the reader
    // waiting for bytes.
    if (length > kTlsMaxFragment) {
        *error = "record of " + std::to_string(length) + " bytes";
        return TLS_READ_MALFORMED;
    }
    if (left < 5 + length) return TLS_READ_MORE;
    record->type = h[0];
    record->version = (uint16_t)(h[1] << 8 | h[2]);
    record->fragment.assign(reinterpret_cast<const char*>(h) + 5, length);
    reader->used += 5 + length;
    return TLS_READ_RECORD;
}

size_t pendingTlsBytes(const TlsRecordReader& reader) { return reader.buffer.size() - reader.used; }

void appendHandshakeBytes(TlsHandshakeReader* reader, const std::string& fragment) {
    compact(&reader->buffer, &reader->used);
    reader->buffer += fragment;
}

TlsReadResult nextHandshakeMessage(TlsHandshakeReader* reader, TlsHandshakeMessage* message,
                                   std::string* error) {
    size_t left = reader->buffer.size() - reader->used;
    if (left < 4) return TLS_READ_MORE;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(reader->buffer.data()) + reader->used;
    // h[0] is the type; the next three bytes are a big-endian 24-bit length.
    size_t length = (size_t)h[1] << 16 | (size_t)h[2] << 8 | h[3];
    // Rejected before buffering, so a garbage length cannot make the reader wait on up to 16 MiB.
    if (length > kMaxHandshakeMessage) {
        *error = "handshake message of " + std::to_string(length) + " bytes";
        return TLS_READ_MALFORMED;
    }
    if (left < 4 + length) return TLS_READ_MORE;
    message->type = h[0];
    message->body.assign(reinterpret_cast<const char*>(h) + 4, length);
    reader->used += 4 + length;
    // Messages reuse the record result value.
    return TLS_READ_RECORD;
}

bool parseClientHello(const std::string& body, TlsHello* hello, std::string* error) {
    Cursor c(body);
    // Only version and random are read; the rest of the body is ignored.
    hello->version = (uint16_t)c.number(2);
    hello->random = c.bytes(32);
    if (!c.ok) {
        *error = "ClientHello too short";
        return false;
    }
    return true;
}

bool parseServerHello(const std::string& body, TlsHello* hello, std::string* error) {
    Cursor c(body);
    hello->version = (uint16_t)c.number(2);
    hello->random = c.bytes(32);
    c.vector(1);  // session id
    hello->cipherSuite = (uint16_t)c.number(2);
    c.skip(1);  // compression
    // Extensions are optional and absent when the body ends after the compression byte.
    if (c.ok && c.left() > 0) {
        Cursor extensions = c.vector(2);
        while (extensions.ok && extensions.left() > 0) {
            unsigned type = extensions.number(2);
            Cursor data = extensions.vector(2);
            if (type == 43) {  // supported_versions: the one chosen
                hello->version = (uint16_t)data.number(2);
                // A short version fails the whole list, as a bad extension length already does
                // through `vector`.
                if (!data.ok) extensions.ok = false;
            } else if (type == 22) {  // encrypt_then_mac
                hello->encryptThenMac = true;
            }
        }
        if (!extensions.ok) c.ok = false;
    }
    if (!c.ok) {
        *error = "malformed ServerHello";
        return false;
    }
    // Random is known to hold 32 bytes here, since `c.ok` held after reading it.
    hello->retryRequest = memcmp(hello->random.data(), kRetryRandom, 32) == 0;
    return true;
}
