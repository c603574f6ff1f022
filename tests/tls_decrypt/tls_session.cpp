#include "tls_session.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

std::string* currentKeyLog;

void keyLogLine(const SSL*, const char* line) {
    *currentKeyLog += line;
    *currentKeyLog += "\n";
}

// A self-signed RSA certificate, made once.
bool certificate(EVP_PKEY** key, X509** cert) {
    static EVP_PKEY* k = nullptr;
    static X509* c = nullptr;
    if (k == nullptr) {
        k = EVP_RSA_gen(2048);
        c = X509_new();
        if (k == nullptr || c == nullptr) return false;
        ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
        X509_gmtime_adj(X509_getm_notBefore(c), 0);
        X509_gmtime_adj(X509_getm_notAfter(c), 86400);
        X509_set_pubkey(c, k);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(c, name);
        if (X509_sign(c, k, EVP_sha256()) == 0) return false;
    }
    *key = k;
    *cert = c;
    return true;
}

struct Ctx {
    SSL_CTX* p;
    ~Ctx() { SSL_CTX_free(p); }
};
struct Ssl {
    SSL* p;
    ~Ssl() { SSL_free(p); }
};

// Moves what one side wrote to the other, keeping it as a wire chunk.
bool carry(SSL* from, SSL* to, bool fromClient, TlsSession* session) {
    BIO* out = SSL_get_wbio(from);
    char buffer[65536];
    bool moved = false;
    int n;
    while ((n = BIO_read(out, buffer, sizeof buffer)) > 0) {
        session->wire.push_back({fromClient, std::string(buffer, (size_t)n)});
        BIO_write(SSL_get_rbio(to), buffer, n);
        moved = true;
    }
    return moved;
}

bool pump(SSL* client, SSL* server, TlsSession* session) {
    bool moved = true;
    while (moved) {
        moved = carry(client, server, true, session);
        moved = carry(server, client, false, session) || moved;
    }
    return true;
}

bool handshake(SSL* client, SSL* server, TlsSession* session) {
    for (int round = 0; round < 20; ++round) {
        int c = SSL_do_handshake(client), s = SSL_do_handshake(server);
        pump(client, server, session);
        if (c == 1 && s == 1) return true;
    }
    return false;
}

bool transfer(SSL* from, SSL* to, bool fromClient, const std::string& bytes, TlsSession* session,
              std::string* sent) {
    if (SSL_write(from, bytes.data(), (int)bytes.size()) != (int)bytes.size()) return false;
    *sent += bytes;
    if (fromClient) pump(from, to, session);
    else pump(to, from, session);
    std::string got;
    char buffer[65536];
    while (got.size() < bytes.size()) {
        int n = SSL_read(to, buffer, sizeof buffer);
        if (n <= 0) return false;
        got.append(buffer, (size_t)n);
    }
    return got == bytes;
}

}  // namespace

bool runTlsSession(const TlsSessionOptions& o, const std::vector<std::string>& requests,
                   const std::vector<std::string>& responses, TlsSession* session) {
    EVP_PKEY* key;
    X509* cert;
    if (!certificate(&key, &cert)) {
        session->error = "no certificate";
        return false;
    }
    Ctx serverCtx{SSL_CTX_new(TLS_server_method())}, clientCtx{SSL_CTX_new(TLS_client_method())};
    for (SSL_CTX* ctx : {serverCtx.p, clientCtx.p}) {
        SSL_CTX_set_min_proto_version(ctx, o.version);
        SSL_CTX_set_max_proto_version(ctx, o.version);
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_dh_auto(ctx, 1);
        if (o.cipher != nullptr) {
            if (o.version == TLS1_3_VERSION) SSL_CTX_set_ciphersuites(ctx, o.cipher);
            else SSL_CTX_set_cipher_list(ctx, o.cipher);
        }
        if (!o.encryptThenMac) SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    SSL_CTX_use_certificate(serverCtx.p, cert);
    SSL_CTX_use_PrivateKey(serverCtx.p, key);
    SSL_CTX_set_keylog_callback(clientCtx.p, keyLogLine);
    if (o.retryRequest) {
        // The client offers X25519 first; the server takes only P-256.
        SSL_CTX_set1_groups_list(clientCtx.p, "X25519:P-256");
        SSL_CTX_set1_groups_list(serverCtx.p, "P-256");
    }
    currentKeyLog = &session->keyLog;
    Ssl client{SSL_new(clientCtx.p)}, server{SSL_new(serverCtx.p)};
    SSL_set_bio(client.p, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(server.p, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(client.p);
    SSL_set_accept_state(server.p);
    if (!handshake(client.p, server.p, session)) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        session->error = std::string("handshake failed: ") + text;
        return false;
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!transfer(client.p, server.p, true, requests[i], session, &session->clientSent) ||
            (i < responses.size() &&
             !transfer(server.p, client.p, false, responses[i], session, &session->serverSent))) {
            session->error = "transfer failed";
            return false;
        }
        // Each side updates its sending keys; the peer takes the update on
        // its next read.
        for (int k = 0; k < o.keyUpdates; ++k) {
            SSL_key_update(client.p, SSL_KEY_UPDATE_NOT_REQUESTED);
            SSL_do_handshake(client.p);
            SSL_key_update(server.p, SSL_KEY_UPDATE_NOT_REQUESTED);
            SSL_do_handshake(server.p);
            pump(client.p, server.p, session);
        }
    }
    return true;
}
