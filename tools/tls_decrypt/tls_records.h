// The TLS record layer of one direction of a connection, and the few
// handshake messages a passive reader needs (the two hellos). Bytes are
// untrusted: every length is checked before it is used, and anything that is
// not a well-formed record is reported, never read past.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

enum TlsContentType : uint8_t {
    TLS_CHANGE_CIPHER_SPEC = 20,
    TLS_ALERT = 21,
    TLS_HANDSHAKE = 22,
    TLS_APPLICATION_DATA = 23,
};

enum TlsHandshakeType : uint8_t {
    TLS_CLIENT_HELLO = 1,
    TLS_SERVER_HELLO = 2,
    TLS_FINISHED = 20,
    TLS_KEY_UPDATE = 24,
};

// The largest fragment a record may carry: 2^14 of plaintext plus what
// protection adds (RFC 5246 allows 2048; TLS 1.3 only 256).
constexpr size_t kTlsMaxFragment = 16384 + 2048;

struct TlsRecord {
    uint8_t type = 0;
    uint16_t version = 0;
    std::string fragment;
};

// Cuts one direction's bytes, which come in pieces, into records.
struct TlsRecordReader {
    std::string buffer;  // bytes of the record that is not complete yet
    size_t used = 0;     // of buffer, already returned
};

enum TlsReadResult { TLS_READ_RECORD, TLS_READ_MORE, TLS_READ_MALFORMED };

void appendTlsBytes(TlsRecordReader* reader, const char* data, size_t length);
// The next complete record. TLS_READ_MALFORMED names the fault in *error and
// leaves the reader where it was.
TlsReadResult nextTlsRecord(TlsRecordReader* reader, TlsRecord* record, std::string* error);
// Bytes held for a record that has not ended.
size_t pendingTlsBytes(const TlsRecordReader& reader);

// Handshake messages, which may span records and share them.
struct TlsHandshakeReader {
    std::string buffer;
    size_t used = 0;
};

struct TlsHandshakeMessage {
    uint8_t type = 0;
    std::string body;
};

void appendHandshakeBytes(TlsHandshakeReader* reader, const std::string& fragment);
TlsReadResult nextHandshakeMessage(TlsHandshakeReader* reader, TlsHandshakeMessage* message,
                                   std::string* error);

struct TlsHello {
    std::string random;           // 32 bytes
    uint16_t cipherSuite = 0;     // ServerHello only
    uint16_t version = 0;         // the negotiated version (supported_versions, else the field)
    bool encryptThenMac = false;  // ServerHello: RFC 7366 in force
    bool retryRequest = false;    // a TLS 1.3 HelloRetryRequest
};

bool parseClientHello(const std::string& body, TlsHello* hello, std::string* error);
bool parseServerHello(const std::string& body, TlsHello* hello, std::string* error);
