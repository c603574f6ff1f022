/*
 * Derives TLS record keys with OpenSSL's KDFs and opens protected records. A suite from kSuites
 * fixes the cipher kind, key and MAC lengths, and digests. tls12CipherState slices a TLS 1.2 PRF
 * key block and tls13CipherState expands a TLS 1.3 traffic secret, and both end in makeContext,
 * which keys an EVP cipher context once. openTlsRecord then takes the CBC or AEAD path for each
 * record, sets only the nonce or IV on the stored context, and advances the sequence number only
 * after success.
 */
#include "tls_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <string.h>

namespace {

// Each entry gives id, name, cipher kind, key length, MAC length (0 for AEAD, whose tag is built
// in), PRF or HKDF digest, HMAC digest (CBC only), and whether it is a TLS 1.3 suite.
const TlsSuite kSuites[] = {
    // TLS 1.3
    {0x1301, "TLS_AES_128_GCM_SHA256", TLS_AES_GCM, 16, 0, "SHA256", nullptr, true},
    {0x1302, "TLS_AES_256_GCM_SHA384", TLS_AES_GCM, 32, 0, "SHA384", nullptr, true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", TLS_CHACHA20_POLY1305, 32, 0, "SHA256", nullptr, true},
    // TLS 1.2 AEAD
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", TLS_AES_GCM, 16, 0, "SHA256", nullptr, false},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", TLS_AES_GCM, 32, 0, "SHA384", nullptr, false},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", TLS_AES_GCM, 16, 0, "SHA256", nullptr, false},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", TLS_AES_GCM, 32, 0, "SHA384", nullptr, false},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", TLS_AES_GCM, 16, 0, "SHA256", nullptr, false},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", TLS_AES_GCM, 32, 0, "SHA384", nullptr, false},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", TLS_AES_GCM, 16, 0, "SHA256", nullptr, false},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", TLS_AES_GCM, 32, 0, "SHA384", nullptr, false},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", TLS_CHACHA20_POLY1305, 32, 0, "SHA256", nullptr, false},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", TLS_CHACHA20_POLY1305, 32, 0, "SHA256", nullptr, false},
    {0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", TLS_CHACHA20_POLY1305, 32, 0, "SHA256", nullptr, false},
    // TLS 1.2 CBC (TLS 1.0/1.1 use another PRF and are left out)
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", TLS_AES_CBC, 16, 20, "SHA256", "SHA1", false},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", TLS_AES_CBC, 32, 20, "SHA256", "SHA1", false},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", TLS_AES_CBC, 16, 32, "SHA256", "SHA256", false},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", TLS_AES_CBC, 32, 32, "SHA256", "SHA256", false},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", TLS_AES_CBC, 16, 20, "SHA256", "SHA1", false},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", TLS_AES_CBC, 32, 20, "SHA256", "SHA1", false},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", TLS_AES_CBC, 16, 20, "SHA256", "SHA1", false},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", TLS_AES_CBC, 32, 20, "SHA256", "SHA1", false},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", TLS_AES_CBC, 16, 32, "SHA256", "SHA256", false},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", TLS_AES_CBC, 32, 48, "SHA384", "SHA384", false},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", TLS_AES_CBC, 16, 32, "SHA256", "SHA256", false},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", TLS_AES_CBC, 32, 48, "SHA384", "SHA384", false},
};

// GCM: the implicit salt; ChaCha20: the whole nonce base; CBC: unused (TLS
// 1.1 and later send the IV in each record) but still in the key block.
size_t tls12IvLength(const TlsSuite& s) {
    // For example, AES-128-GCM takes 4 bytes, ChaCha20-Poly1305 takes 12, and AES-CBC takes 16.
    return s.kind == TLS_AES_GCM ? 4 : s.kind == TLS_CHACHA20_POLY1305 ? 12 : 16;
}

// The key length picks AES-128 when it is 16 and AES-256 otherwise.
const EVP_CIPHER* cipherOf(const TlsSuite& s) {
    switch (s.kind) {
    case TLS_AES_GCM: return s.keyLength == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    case TLS_CHACHA20_POLY1305: return EVP_chacha20_poly1305();
    case TLS_AES_CBC: return s.keyLength == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    }
    return nullptr;
}

// The KDF is fetched from the default library context on each call and freed afterwards. out is
// sized to length first and filled in place; on a failed fetch or derive it is left as zeros and
// false is returned.
bool derive(const char* kdfName, OSSL_PARAM* params, size_t length, std::string* out) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdfName, nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    out->assign(length, '\0');
    bool ok = ctx != nullptr &&
              EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(&(*out)[0]), length, params) > 0;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok;
}

// The parameter refers to s's bytes, so s must stay alive until the derive call that uses it.
OSSL_PARAM octets(const char* name, const std::string& s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(s.data()), s.size());
}

// Writes the sequence big-endian into 8 bytes; for example, 258 gives 00 00 00 00 00 00 01 02.
void putSequence(unsigned char* out, uint64_t sequence) {
    for (int i = 7; i >= 0; --i) {
        out[i] = (unsigned char)(sequence & 0xFF);
        sequence >>= 8;
    }
}

EVP_CIPHER_CTX* contextOf(TlsCipherState* state) {
    return static_cast<EVP_CIPHER_CTX*>(state->context.get());
}

// The key is set once here and the nonce or IV is supplied per record. CBC padding is turned off
// because TLS padding is checked by hand, not as PKCS#7. The deleter frees the context with the
// state.
bool makeContext(TlsCipherState* state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    state->context.reset(ctx, [](void* p) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(p)); });
    const unsigned char* key = reinterpret_cast<const unsigned char*>(state->key.data());
    if (EVP_DecryptInit_ex(ctx, cipherOf(*state->suite), nullptr, key, nullptr) <= 0) return false;
    if (state->suite->kind == TLS_AES_CBC) EVP_CIPHER_CTX_set_padding(ctx, 0);
    return true;
}

// One-shot HMAC with the suite's MAC digest, keyed with macKey.
bool hmac(const TlsCipherState& s, const std::string& data, std::string* out) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, s.suite->macDigest, nullptr, s.macKey.data(),
                  s.macKey.size(), reinterpret_cast<const unsigned char*>(data.data()),
                  data.size(), mac, sizeof mac, &length) == nullptr)
        return false;
    out->assign(reinterpret_cast<const char*>(mac), length);
    return true;
}

// The MAC input's prefix: sequence, type, version, length (RFC 5246, 6.2.3.1).
std::string macHeader(uint64_t sequence, uint8_t type, uint16_t version, size_t length) {
    // For example, a length of 1000 puts 0x03 in h[11] and 0xE8 in h[12].
    unsigned char h[13];
    putSequence(h, sequence);
    h[8] = type;
    h[9] = (unsigned char)(version >> 8);
    h[10] = (unsigned char)version;
    h[11] = (unsigned char)(length >> 8);
    h[12] = (unsigned char)length;
    return std::string(reinterpret_cast<const char*>(h), 13);
}

bool openAead(TlsCipherState* s, uint8_t* type, uint16_t version, const std::string& fragment,
              std::string* plaintext, std::string* error) {
    const size_t tag = 16;
    // Only TLS 1.2 GCM sends an 8-byte explicit nonce ahead of the ciphertext. ChaCha20 and TLS
    // 1.3 build the nonce from the sequence number.
    size_t explicitNonce = !s->tls13 && s->suite->kind == TLS_AES_GCM ? 8 : 0;
    // The minimum is the explicit nonce plus the 16-byte tag, plus the content type byte that TLS
    // 1.3 always carries.
    if (fragment.size() < explicitNonce + tag + (s->tls13 ? 1 : 0)) {
        *error = "record too short for its cipher";
        return false;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(fragment.data());
    unsigned char nonce[12];
    if (explicitNonce != 0) {
        memcpy(nonce, s->iv.data(), 4);
        // The 4-byte salt from the key block, then the record's 8 explicit bytes.
        memcpy(nonce + 4, in, 8);
    } else {
        // The IV xor the sequence number, left-padded (RFC 8446, 5.3; RFC 7905).
        memcpy(nonce, s->iv.data(), 12);
        unsigned char sequence[8];
        putSequence(sequence, s->sequence);
        for (int i = 0; i < 8; ++i) nonce[4 + i] ^= sequence[i];
    }
    // For example, a 40-byte TLS 1.2 GCM fragment gives 40 - 8 - 16 = 16 plaintext bytes.
    size_t length = fragment.size() - explicitNonce - tag;
    std::string aad;
    // The TLS 1.3 AAD carries the whole fragment length, tag included; TLS 1.2 uses the plaintext
    // length.
    if (s->tls13) {
        // The record header as sent.
        unsigned char h[5] = {*type, (unsigned char)(version >> 8), (unsigned char)version,
                              (unsigned char)(fragment.size() >> 8), (unsigned char)fragment.size()};
        aad.assign(reinterpret_cast<const char*>(h), 5);
    } else {
        aad = macHeader(s->sequence, *type, version, length);
    }
    EVP_CIPHER_CTX* ctx = contextOf(s);
    plaintext->assign(length, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&(*plaintext)[0]);
    int n = 0;
    // Passing only a nonce keeps the key set in makeContext. The AAD goes in with a null output,
    // and the tag is set before Final so that Final checks it.
    bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) > 0 &&
              EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                (int)aad.size()) > 0 &&
              EVP_DecryptUpdate(ctx, out, &n, in + explicitNonce, (int)length) > 0 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, (int)tag,
                                  const_cast<unsigned char*>(in + explicitNonce + length)) > 0 &&
              EVP_DecryptFinal_ex(ctx, out + n, &n) > 0;
    if (!ok) {
        *error = "failed authentication";
        return false;
    }
    if (s->tls13) {
        // The inner plaintext: content, then its type, then zero padding.
        size_t end = plaintext->size();
        while (end > 0 && (*plaintext)[end - 1] == 0) --end;
        if (end == 0) {
            *error = "record with no content type";
            return false;
        }
        *type = (uint8_t)(*plaintext)[end - 1];
        plaintext->resize(end - 1);
    }
    return true;
}

bool openCbc(TlsCipherState* s, uint8_t type, uint16_t version, const std::string& fragment,
             std::string* plaintext, std::string* error) {
    // AES blocks are 16 bytes; mac is the HMAC length, such as 20 for SHA1.
    const size_t block = 16, mac = s->suite->macLength;
    std::string expected;
    if (s->encryptThenMac) {
        // IV, ciphertext, then the MAC over them (RFC 7366).
        if (fragment.size() < block * 2 + mac || (fragment.size() - mac) % block != 0) {
            *error = "record too short for its cipher";
            return false;
        }
        size_t covered = fragment.size() - mac;
        if (!hmac(*s, macHeader(s->sequence, type, version, covered) + fragment.substr(0, covered),
                  &expected) ||
            fragment.compare(covered, mac, expected) != 0) {
            *error = "failed authentication";
            return false;
        }
    } else if (fragment.size() < block * 2 || fragment.size() % block != 0 ||
               fragment.size() < block + mac + 1) {
        *error = "record too short for its cipher";
        return false;
    }
    size_t cipherEnd = s->encryptThenMac ? fragment.size() - mac : fragment.size();
    const unsigned char* in = reinterpret_cast<const unsigned char*>(fragment.data());
    EVP_CIPHER_CTX* ctx = contextOf(s);
    // The output excludes the first block, which is the record's IV; for example, a 64-byte
    // fragment gives 48 bytes.
    plaintext->assign(cipherEnd - block, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&(*plaintext)[0]);
    int n = 0;
    // The record's first block is the IV. There is no Final call, since padding is off and is
    // checked below.
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in) <= 0 ||
        EVP_DecryptUpdate(ctx, out, &n, in + block, (int)(cipherEnd - block)) <= 0) {
        *error = "decryption failed";
        return false;
    }
    // Padding: its length byte last, every padding byte equal to it.
    size_t padding = (unsigned char)plaintext->back();
    // A padding byte p needs p + 1 bytes, all equal to p; for example, a last byte of 3 needs the
    // last four bytes to be 03.
    bool padded = padding + 1 <= plaintext->size();
    for (size_t i = 0; padded && i <= padding; ++i)
        padded = (unsigned char)(*plaintext)[plaintext->size() - 1 - i] == padding;
    if (!padded) {
        *error = "failed authentication (bad padding)";
        return false;
    }
    plaintext->resize(plaintext->size() - padding - 1);
    // Here the MAC is the last mac bytes of the unpadded plaintext, computed with the content
    // length that excludes the MAC.
    if (!s->encryptThenMac) {
        if (plaintext->size() < mac) {
            *error = "failed authentication";
            return false;
        }
        size_t length = plaintext->size() - mac;
        if (!hmac(*s, macHeader(s->sequence, type, version, length) + plaintext->substr(0, length),
                  &expected) ||
            plaintext->compare(length, mac, expected) != 0) {
            *error = "failed authentication";
            return false;
        }
        plaintext->resize(length);
    }
    return true;
}

}  // namespace

// Linear search; an unlisted id gives null.
const TlsSuite* findTlsSuite(uint16_t id) {
    for (const TlsSuite& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

bool tls12KeyBlock(const TlsSuite& suite, const std::string& master,
                   const std::string& clientRandom, const std::string& serverRandom,
                   size_t length, std::string* out) {
    // The seed is the label, then the server random, then the client random, all passed to
    // OpenSSL's TLS1-PRF as a single seed.
    std::string seed = "key expansion" + serverRandom + clientRandom;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(suite.digest), 0),
        octets(OSSL_KDF_PARAM_SECRET, master), octets(OSSL_KDF_PARAM_SEED, seed),
        OSSL_PARAM_construct_end()};
    return derive("TLS1-PRF", params, length, out);
}

bool tls13ExpandLabel(const TlsSuite& suite, const std::string& secret, const char* label,
                      size_t length, std::string* out) {
    // HkdfLabel: 2-byte length, 1-byte label length, "tls13 " plus the label, then an empty
    // context. For example, "key" at length 16 gives 00 10 09 "tls13 key" 00. Expand-only mode
    // uses the secret directly as the pseudorandom key.
    std::string full = std::string("tls13 ") + label;
    std::string info;
    info.push_back((char)(length >> 8));
    info.push_back((char)length);
    info.push_back((char)full.size());
    info += full;
    info.push_back(0);  // empty context
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(suite.digest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), octets(OSSL_KDF_PARAM_KEY, secret),
        octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
    return derive("HKDF", params, length, out);
}

bool tls12CipherState(const TlsSuite& suite, const std::string& keyBlock, bool client,
                      bool encryptThenMac, TlsCipherState* state) {
    // client MAC, server MAC, client key, server key, client IV, server IV.
    size_t mac = suite.macLength, key = suite.keyLength;
    // A short block returns false before the state is touched.
    if (keyBlock.size() < tls12KeyBlockLength(suite)) return false;
    size_t iv = tls12IvLength(suite);
    // For example, AES_128_CBC_SHA (mac 20, key 16, iv 16) puts the client key at 40, the server
    // key at 56, the client IV at 72 and the server IV at 88, in a 104-byte block.
    size_t side = client ? 0 : 1;
    *state = TlsCipherState();
    state->suite = &suite;
    // The negotiated encrypt-then-MAC flag affects only CBC suites.
    state->encryptThenMac = encryptThenMac && suite.kind == TLS_AES_CBC;
    state->macKey = keyBlock.substr(side * mac, mac);
    state->key = keyBlock.substr(2 * mac + side * key, key);
    state->iv = keyBlock.substr(2 * mac + 2 * key + side * iv, iv);
    return makeContext(state);
}

// Only the SHA384 suites use 48-byte hashes; every other suite is taken as 32.
size_t tlsHashLength(const TlsSuite& suite) { return strcmp(suite.digest, "SHA384") == 0 ? 48 : 32; }

size_t tls12KeyBlockLength(const TlsSuite& suite) {
    return 2 * (suite.macLength + suite.keyLength + tls12IvLength(suite));
}

// The state is rebuilt from default, and every TLS 1.3 suite uses a 12-byte IV.
bool tls13CipherState(const TlsSuite& suite, const std::string& secret, TlsCipherState* state) {
    *state = TlsCipherState();
    state->suite = &suite;
    state->tls13 = true;
    return tls13ExpandLabel(suite, secret, "key", suite.keyLength, &state->key) &&
           tls13ExpandLabel(suite, secret, "iv", 12, &state->iv) && makeContext(state);
}

bool openTlsRecord(TlsCipherState* state, uint8_t* type, uint16_t version,
                   const std::string& fragment, std::string* plaintext, std::string* error) {
    bool ok = state->suite->kind == TLS_AES_CBC
                  ? openCbc(state, *type, version, fragment, plaintext, error)
                  : openAead(state, type, version, fragment, plaintext, error);
    // A failed record leaves the sequence unchanged.
    if (ok) ++state->sequence;
    return ok;
}
