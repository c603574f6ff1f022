// Real TLS sessions for the tests: an OpenSSL client and server talk through
// memory, and every byte each side sent is kept in order, with the key-log
// lines libssl wrote. What a recorder would have seen on the wire.
#pragma once
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

struct WireChunk {
    bool fromClient;
    std::string bytes;
};

struct TlsSessionOptions {
    int version = TLS1_3_VERSION;
    const char* cipher = nullptr;  // TLS 1.2 cipher list, or the TLS 1.3 suite
    bool encryptThenMac = true;    // TLS 1.2 CBC: RFC 7366 when on
    bool retryRequest = false;     // TLS 1.3: the client's first key share is refused
    int keyUpdates = 0;            // TLS 1.3: key updates by each side between messages
};

struct TlsSession {
    std::vector<WireChunk> wire;
    std::string keyLog;
    std::string clientSent, serverSent;  // application data
    std::string error;
};

// The client sends each request, the server answers each with its response.
bool runTlsSession(const TlsSessionOptions& options, const std::vector<std::string>& requests,
                   const std::vector<std::string>& responses, TlsSession* session);
