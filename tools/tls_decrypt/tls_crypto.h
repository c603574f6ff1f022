// Cipher suites, key derivation and record protection removal, with every
// primitive (AEAD, CBC, HMAC, the TLS 1.2 PRF, HKDF) taken from libcrypto.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

enum TlsCipherKind { TLS_AES_GCM, TLS_CHACHA20_POLY1305, TLS_AES_CBC };

struct TlsSuite {
    uint16_t id;
    const char* name;  // the IANA name
    TlsCipherKind kind;
    size_t keyLength;
    size_t macLength;  // CBC: HMAC output (and key) size; 0 for AEAD
    const char* digest;  // the PRF's or HKDF's hash; CBC: also the HMAC hash unless macDigest
    const char* macDigest;  // CBC: the HMAC hash
    bool tls13;
};

// Null for suites this reader cannot decrypt.
const TlsSuite* findTlsSuite(uint16_t id);

// The TLS 1.2 key block (RFC 5246, 6.3): PRF(master, "key expansion",
// server random + client random).
bool tls12KeyBlock(const TlsSuite& suite, const std::string& master,
                   const std::string& clientRandom, const std::string& serverRandom,
                   size_t length, std::string* out);
// The size of the suite's hash, and so of its TLS 1.3 secrets.
size_t tlsHashLength(const TlsSuite& suite);
size_t tls12KeyBlockLength(const TlsSuite& suite);
// HKDF-Expand-Label (RFC 8446, 7.1) with an empty context.
bool tls13ExpandLabel(const TlsSuite& suite, const std::string& secret, const char* label,
                      size_t length, std::string* out);

// One direction's protection state.
struct TlsCipherState {
    const TlsSuite* suite = nullptr;
    bool tls13 = false;
    bool encryptThenMac = false;
    std::string key, iv, macKey;  // iv: GCM in TLS 1.2 the 4-byte salt, else 12 bytes
    uint64_t sequence = 0;
    std::shared_ptr<void> context;  // the EVP_CIPHER_CTX, set up once per key
};

// Keys from a TLS 1.2 key block for one side (client or server).
bool tls12CipherState(const TlsSuite& suite, const std::string& keyBlock, bool client,
                      bool encryptThenMac, TlsCipherState* state);
// Keys from a TLS 1.3 traffic secret.
bool tls13CipherState(const TlsSuite& suite, const std::string& secret, TlsCipherState* state);

// Removes a record's protection. TLS 1.3 gives the inner content type in
// *type; TLS 1.2 leaves it. False when the record fails authentication or is
// malformed, with the reason.
bool openTlsRecord(TlsCipherState* state, uint8_t* type, uint16_t version,
                   const std::string& fragment, std::string* plaintext, std::string* error);
