// libFuzzer target of the TLS record layer and decryption. The input is a
// key log, a zero byte, then the connection's pieces as recorded: one byte
// (low bit: the direction), a 2-byte little-endian length, the bytes. The key
// log goes in whole before the bytes or, when the flag byte after it says so,
// only after them (keys that come late). Seeds are real sessions
// (tls_fuzz_seeds), so the fuzzer starts past the handshake.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "key_log.h"
#include "tls_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* zero = static_cast<const char*>(memchr(text, 0, size));
    if (zero == nullptr || (size_t)(zero - text) + 2 > size) return -1;
    size_t keyLength = (size_t)(zero - text);
    bool late = (data[keyLength + 1] & 1) != 0;
    KeyLog keys;
    if (!late) feedKeyLog(&keys, text, keyLength);
    TlsConnectionDecryptor decryptor(&keys, 1 << 16);
    std::vector<TlsPlaintext> out;
    size_t at = keyLength + 2;
    uint64_t tag = 0;
    while (at + 3 <= size) {
        int direction = data[at] & 1;
        size_t length = (size_t)data[at + 1] | (size_t)data[at + 2] << 8;
        at += 3;
        if (length > size - at) length = size - at;
        decryptor.feed(direction, text + at, length, ++tag, &out);
        at += length;
    }
    if (late) {
        feedKeyLog(&keys, text, keyLength);
        decryptor.retry(&out);
    }
    decryptor.finish(&out);
    decryptor.takeMessages();
    return 0;
}
