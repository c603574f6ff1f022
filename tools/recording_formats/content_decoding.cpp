/*
 * Undoes the codings listed in an HTTP Content-Encoding value on a body. decodeContent splits the
 * comma-separated list, drops empty and identity entries, and applies the decoders from last to
 * first, because the last coding listed was applied last. zlib handles gzip and deflate, and
 * brotli handles br. Each decoder fails once its output passes limit, and every failure writes a
 * reason to why. Builds without ORV_CONTENT_DECODING reject every coding other than identity.
 */
#include "content_decoding.h"

#include <string.h>

#include <vector>

#ifdef ORV_CONTENT_DECODING
#include <brotli/decode.h>
#include <zlib.h>
#endif

namespace {

std::string lowerTrimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    // A value that is only blanks becomes empty. Lowercasing is ASCII only, so "GZip" matches
    // "gzip".
    std::string out = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch + 32);
    return out;
}

#ifdef ORV_CONTENT_DECODING
// windowBits: 15 + 32 reads gzip or zlib; -15 raw deflate.
bool inflateWith(const std::string& in, int windowBits, size_t limit, std::string* out,
                 std::string* why) {
    z_stream z;
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, windowBits) != Z_OK) {
        *why = "zlib could not start";
        return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = (uInt)in.size();
    char buffer[16384];
    int rc = Z_OK;
    out->clear();
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out->append(buffer, sizeof buffer - z.avail_out);
        // The limit is checked after each 16 KiB chunk, so output can pass the limit by at most
        // one chunk before decoding fails.
        if (out->size() > limit) {
            inflateEnd(&z);
            *why = "decoded body too large";
            return false;
        }
        // Z_BUF_ERROR with all input consumed means no further progress is possible.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
        // Z_OK with all input used and output room left means the stream wants input that does not
        // exist, so the loop stops and the data counts as cut short.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        *why = rc == Z_OK || rc == Z_BUF_ERROR ? "compressed data cut short"
                                               : "corrupt compressed data";
        return false;
    }
    return true;
}

bool inflateAny(const std::string& in, bool gzip, size_t limit, std::string* out,
                std::string* why) {
    if (gzip) return inflateWith(in, 15 + 32, limit, out, why);
    // "deflate" is meant to be zlib-wrapped, but servers send raw deflate too.
    if (inflateWith(in, 15, limit, out, why)) return true;
    // The raw attempt is only a fallback, so its reason is dropped and the zlib-wrapped attempt's
    // reason is reported.
    std::string first = *why;
    if (inflateWith(in, -15, limit, out, why)) return true;
    *why = first;
    return false;
}

bool unbrotli(const std::string& in, size_t limit, std::string* out, std::string* why) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        *why = "brotli could not start";
        return false;
    }
    const uint8_t* next = reinterpret_cast<const uint8_t*>(in.data());
    size_t available = in.size();
    out->clear();
    BrotliDecoderResult rc;
    do {
        uint8_t buffer[16384];
        uint8_t* to = buffer;
        size_t room = sizeof buffer;
        // Each call decodes into a fresh 16 KiB buffer; room shrinks by what was written, and that
        // amount is appended.
        rc = BrotliDecoderDecompressStream(state, &available, &next, &room, &to, nullptr);
        out->append(reinterpret_cast<char*>(buffer), sizeof buffer - room);
        if (out->size() > limit) {
            BrotliDecoderDestroyInstance(state);
            *why = "decoded body too large";
            return false;
        }
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // NEEDS_MORE_INPUT here means the input ended before the brotli stream did.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) {
        *why = rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "compressed data cut short"
                                                            : "corrupt compressed data";
        return false;
    }
    return true;
}
#endif

}  // namespace

bool contentDecodingAvailable() {
#ifdef ORV_CONTENT_DECODING
    return true;
#else
    return false;
#endif
}

bool decodeContent(const std::string& codings, const std::string& body, size_t limit,
                   std::string* out, std::string* why) {
    std::vector<std::string> list;
    size_t pos = 0;
    for (;;) {
        size_t comma = codings.find(',', pos);
        // When no comma is left, substr with npos takes the rest of the string.
        std::string one = lowerTrimmed(codings.substr(pos, comma == std::string::npos ? comma : comma - pos));
        if (!one.empty() && one != "identity") list.push_back(one);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    std::string data = body, next;
    // For example, "gzip, br" is undone with brotli first and gzip second.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
#ifdef ORV_CONTENT_DECODING
        bool ok;
        if (*it == "gzip" || *it == "x-gzip")
            ok = inflateAny(data, true, limit, &next, why);
        else if (*it == "deflate")
            ok = inflateAny(data, false, limit, &next, why);
        else if (*it == "br")
            ok = unbrotli(data, limit, &next, why);
        else {
            *why = "unknown coding " + *it;
            return false;
        }
        if (!ok) {
            *why = *it + ": " + *why;
            return false;
        }
        // Swapping makes the decoded text the next input and reuses the old buffer for the next
        // output.
        data.swap(next);
#else
        (void)limit;
        *why = "this build decodes no content codings (" + *it + ")";
        // The first coding listed in reverse order fails at once, so an empty or identity-only
        // list still succeeds and returns the body unchanged.
        return false;
#endif
    }
    *out = std::move(data);
    return true;
}
