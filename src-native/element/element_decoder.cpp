/*
 * Decodes one element line into a DecodedElement: '<', a tag, attributes of the form
 * name_XX="value", then '/>' and a line feed with nothing after. Names and values point into one
 * arena block, and the attribute records sit in a second block; both are sized from the line's
 * length before parsing starts. A \x or &#x escape, or a plain byte, is refused unless
 * escapeLengthOf gives that spelling's length for the byte, and numbers may not have leading
 * zeros. On failure both blocks go back and error gets the reason with the byte position. The rest
 * renders a decoded element as JSON.
 */
#include "element_decoder.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "element_rules.h"

namespace {

// Position in one element's text, with the caller's error buffer, which fail fills.
struct Cursor {
    const char* data;
    size_t length;
    size_t at;
    char* error;
    size_t errorSize;
};

// Always returns false, so a parse step can return fail(...) directly. The position reported is
// c.at at the time of the call, which some callers move back first.
bool fail(Cursor& c, const char* what) {
    snprintf(c.error, c.errorSize, "%s at byte %zu", what, c.at);
    return false;
}

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    // Only lower-case hex digits count, so "0A" is a bad digit.
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;  // upper case is never written
}

bool twoHex(Cursor& c, size_t at, unsigned* value) {
    // Needs both digits inside the element; otherwise the caller reports its own error.
    if (at + 2 > c.length) return false;
    int hi = hexValue(c.data[at]), lo = hexValue(c.data[at + 1]);
    if (hi < 0 || lo < 0) return false;
    *value = (unsigned)(hi * 16 + lo);
    return true;
}

// Reads one character of a byte-escaped value at c.at (not the closing
// quote) and gives the value it stands for; allowUnits admits "\uXXXX".
bool readUnit(Cursor& c, bool allowUnits, unsigned* value) {
    unsigned char ch = (unsigned char)c.data[c.at];
    if (ch == '\\') {
        if (c.at + 1 >= c.length) return fail(c, "element cut short inside an escape");
        char kind = c.data[c.at + 1];
        if (kind == '\\') {
            *value = 0x5C;
            c.at += 2;
            return true;
        }
        if (kind == 'x') {
            unsigned b;
            if (!twoHex(c, c.at + 2, &b)) return fail(c, "bad \\x escape");
            // A byte whose written form is not the 4-character \x escape is refused in this form,
            // so each byte is accepted in one spelling only.
            if (escapeLengthOf(b) != 4) return fail(c, "\\x escape of a byte that is written otherwise");
            *value = b;
            c.at += 4;
            return true;
        }
        if (kind == 'u' && allowUnits) {
            unsigned hi, lo;
            if (!twoHex(c, c.at + 2, &hi) || !twoHex(c, c.at + 4, &lo))
                return fail(c, "bad \\u escape");
            unsigned unit = hi * 256 + lo;
            if (unit < 0x100) return fail(c, "\\u escape of a unit below 0x100");
            *value = unit;
            c.at += 6;
            return true;
        }
        return fail(c, "bad escape");
    }
    if (ch == '&') {
        unsigned b;
        // Needs exactly "&#x", two lower-case hex digits and ';', 6 characters in all.
        if (c.at + 6 > c.length || memcmp(c.data + c.at, "&#x", 3) != 0 ||
            !twoHex(c, c.at + 3, &b) || c.data[c.at + 5] != ';')
            return fail(c, "bad &#x escape");
        if (escapeLengthOf(b) != 6) return fail(c, "&#x escape of a byte that is written otherwise");
        *value = b;
        c.at += 6;
        return true;
    }
    if (ch == '\n') return fail(c, "line ends inside a value");
    // Any byte that must be escaped but appears raw is refused, naming the byte.
    if (escapeLengthOf(ch) != 1) {
        char what[64];
        snprintf(what, sizeof what, "unescaped byte 0x%02x in a value", ch);
        return fail(c, what);
    }
    *value = ch;
    c.at += 1;
    return true;
}

bool readNumber(Cursor& c, unsigned maxDigits, uint64_t* value) {
    size_t start = c.at;
    uint64_t v = 0;
    // Reads hex digits up to the closing quote, which is left for readValue. If the element ends
    // first, readValue reports the missing quote.
    while (c.at < c.length && c.data[c.at] != '"') {
        int d = hexValue(c.data[c.at]);
        if (d < 0) return fail(c, "bad digit in a number");
        // The digit count is checked before the digit is added. With maxDigits 8, the ninth digit
        // fails, so a value fits in 32 bits; 16 digits fit in 64.
        if (c.at - start == maxDigits) return fail(c, "number too long");
        v = v * 16 + (unsigned)d;
        ++c.at;
    }
    if (c.at == start) return fail(c, "empty number");
    // "0" alone is accepted, but "01" is refused, with the position moved back to the number's
    // start.
    if (c.data[start] == '0' && c.at - start > 1) {
        c.at = start;
        return fail(c, "number with a leading zero");
    }
    *value = v;
    return true;
}

// The bytes a value carries unescaped (never the closing quote).
struct PlainBytes {
    // Filled at compile time from escapeLengthOf: true for each byte that stands for itself in a
    // value.
    bool of[256];
    constexpr PlainBytes() : of() {
        for (unsigned b = 0; b < 256; ++b) of[b] = escapeLengthOf(b) == 1;
    }
};
constexpr PlainBytes kPlain;

// ASCII letters, digits and '_'.
bool isNameChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
}

// Decoding allocates two blocks per element; a freed pair of modest size is
// kept for the thread's next element instead of going back to malloc. Each
// block starts with its capacity. Sanitized builds skip the cache so that
// they still see every use after free; Windows builds skip it because the
// code also lives in DLLs, whose thread-local destructors must not outlive
// them.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
#define ORV_DECODER_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// AddressSanitizer under a compiler that reports it through __has_feature instead of
// __SANITIZE_ADDRESS__.
#define ORV_DECODER_CACHE 0
#endif
#endif
#ifndef ORV_DECODER_CACHE
// The cache is on in every other build.
#define ORV_DECODER_CACHE 1
#endif

// Holds the block's capacity in a size_t, padded to 16 bytes.
const size_t kBlockHeader = 16;  // keeps the payload aligned for any type

// Per thread, one spare block for each of the two uses. Its destructor frees them when the thread
// ends.
struct BlockCache {
    void* blocks[2] = {nullptr, nullptr};  // arena, attributes
    ~BlockCache() {
        free(blocks[0]);
        free(blocks[1]);
    }
};
#if ORV_DECODER_CACHE
// Blocks over 1 MiB are never kept, so one long line does not pin a large block for the thread's
// lifetime.
const size_t kCachedBlockMost = 1u << 20;
thread_local BlockCache tCache;
#endif

void* takeBlock(int which, size_t size) {
#if ORV_DECODER_CACHE
    void*& cached = tCache.blocks[which];
    // A cached block is reused only if its recorded capacity covers the request; taking it empties
    // the slot. The header keeps the capacity it was allocated with, which may exceed this
    // request.
    if (cached != nullptr && *static_cast<size_t*>(cached) >= size) {
        void* block = cached;
        cached = nullptr;
        return static_cast<char*>(block) + kBlockHeader;
    }
#else
    (void)which;
#endif
    // Guards the header addition against size_t overflow.
    if (size > SIZE_MAX - kBlockHeader) return nullptr;
    void* block = malloc(kBlockHeader + size);
    if (block == nullptr) return nullptr;
    *static_cast<size_t*>(block) = size;
    return static_cast<char*>(block) + kBlockHeader;
}

void giveBlock(int which, void* payload) {
    if (payload == nullptr) return;
    void* block = static_cast<char*>(payload) - kBlockHeader;
#if ORV_DECODER_CACHE
    void*& cached = tCache.blocks[which];
    size_t size = *static_cast<size_t*>(block);
    // Keeps the larger block. With 4096 bytes cached, a freed 8192-byte block replaces it and the
    // 4096-byte one is freed; a freed 1024-byte block is freed itself.
    if (size <= kCachedBlockMost && (cached == nullptr || *static_cast<size_t*>(cached) < size)) {
        free(cached);
        cached = block;
        return;
    }
#else
    (void)which;
#endif
    free(block);
}

}  // namespace

namespace {

// "<" and a known tag.
bool readTag(Cursor& c, DecodedElement* out) {
    // decodeElement has already refused an empty line, so data[0] exists.
    if (c.data[0] != '<') return fail(c, "element does not start with '<'");
    c.at = 1;
    size_t tagStart = c.at;
    while (c.at < c.length && c.data[c.at] >= 'a' && c.data[c.at] <= 'z') ++c.at;
    size_t tagLength = c.at - tagStart;
    for (unsigned t = 0; t < kEventTagCount; ++t)
        if (strlen(kEventTagTexts[t]) == tagLength &&
            memcmp(kEventTagTexts[t], c.data + tagStart, tagLength) == 0) {
            // The index into kEventTagTexts is the EventTag value.
            out->tag = static_cast<EventTag>(t);
            return true;
        }
    // On failure the error points at the tag's first byte.
    c.at = tagStart;
    return fail(c, tagLength == 0 ? "missing tag" : "unknown tag");
}

// The value of a, up to and including its closing quote; the decoded bytes
// or units go to the arena.
bool readValue(Cursor& c, DecodedAttribute& a, unsigned char** arena) {
    if (a.type == ATTRIBUTE_I4 || a.type == ATTRIBUTE_U4 || a.type == ATTRIBUTE_I8) {
        // I4 and U4 take at most 8 hex digits, I8 at most 16.
        if (!readNumber(c, a.type == ATTRIBUTE_I8 ? 16 : 8, &a.number)) return false;
    } else {
        bool units = a.type == ATTRIBUTE_UN;
        if (units) {
            // Two-byte alignment for the units.
            *arena += (uintptr_t)*arena & 1;
            a.units = reinterpret_cast<uint16_t*>(*arena);
        } else {
            a.bytes = *arena;
        }
        while (c.at < c.length && c.data[c.at] != '"') {
            // Most bytes stand for themselves: copy a run of them at once.
            size_t run = c.at;
            while (run < c.length && kPlain.of[(unsigned char)c.data[run]]) ++run;
            if (run > c.at) {
                size_t n = run - c.at;
                if (units) {
                    for (size_t k = 0; k < n; ++k)
                        a.units[a.count + k] = (unsigned char)c.data[c.at + k];
                } else {
                    memcpy(a.bytes + a.count, c.data + c.at, n);
                }
                a.count += (uint32_t)n;
                c.at = run;
                continue;
            }
            unsigned v;
            if (!readUnit(c, units, &v)) return false;
            if (units)
                a.units[a.count++] = (uint16_t)v;
            else
                a.bytes[a.count++] = (unsigned char)v;
        }
        *arena += units ? 2 * (size_t)a.count : a.count;
    }
    // The loop also stops at the end of the data, and a value must end with its quote.
    if (c.at >= c.length) return fail(c, "element cut short inside a value: no line end");
    ++c.at;  // closing quote
    return true;
}

// One attribute after its leading blank: name "_" code "=" quote value quote.
bool readAttribute(Cursor& c, DecodedElement* out, unsigned char** arena) {
    size_t nameStart = c.at;
    while (c.at < c.length && isNameChar(c.data[c.at])) ++c.at;
    size_t tokenLength = c.at - nameStart;
    // The token must be at least one name character, '_' and a two-character type code. For
    // "len_U4=" the token is 6 long, '_' sits 3 before '=', and the name is "len".
    if (c.at >= c.length || c.data[c.at] != '=' || tokenLength < 4 || c.data[c.at - 3] != '_')
        return fail(c, "bad attribute name, expected name_XX=");
    int type = -1;
    for (unsigned t = 0; t < kAttributeTypeCount; ++t)
        if (memcmp(kAttributeTypeCodes[t], c.data + c.at - 2, 2) == 0) type = (int)t;
    if (type < 0) {
        // The error points at the type code.
        c.at -= 2;
        return fail(c, "unknown type code");
    }
    ++c.at;  // '='
    if (c.at >= c.length || c.data[c.at] != '"') return fail(c, "expected '\"' after '='");
    ++c.at;

    // The attribute array holds at least one more entry than openings or length / 8, the two
    // counts decodeElement bounds it by.
    DecodedAttribute& a = out->attributes[out->attributeCount++];
    memset(&a, 0, sizeof a);
    size_t nameLength = tokenLength - 3;
    // The name is copied into the arena with a terminating zero, so a.name is a C string.
    memcpy(*arena, c.data + nameStart, nameLength);
    (*arena)[nameLength] = 0;
    a.name = reinterpret_cast<const char*>(*arena);
    *arena += nameLength + 1;
    a.type = static_cast<AttributeType>(type);
    return readValue(c, a, arena);
}

// "/>", the line feed, and nothing after it.
bool readElementEnd(Cursor& c) {
    if (c.at >= c.length) return fail(c, "element cut short: no line end");
    // Picks the most telling message: a line feed where '/>' should be, a trailing lone '/', or
    // any other byte.
    if (c.length - c.at < 2 || c.data[c.at] != '/' || c.data[c.at + 1] != '>') {
        if (c.data[c.at] == '\n') return fail(c, "line ends before the element is closed");
        if (c.length - c.at == 1 && c.data[c.at] == '/')
            return fail(c, "element cut short: no line end");
        return fail(c, "bad syntax, expected ' ' or '/>'");
    }
    c.at += 2;
    if (c.at >= c.length) return fail(c, "no line end after '/>'");
    if (c.data[c.at] != '\n') return fail(c, "expected a line feed after '/>'");
    ++c.at;
    // A line must be exactly one element; anything after the line feed is refused, with its byte
    // count.
    if (c.at != c.length) {
        char what[80];
        snprintf(what, sizeof what, "%zu bytes of data after the line", c.length - c.at);
        return fail(c, what);
    }
    return true;
}

}  // namespace

bool decodeElement(const char* data, size_t length, DecodedElement* out, char* error,
                   size_t errorSize) {
    // out is zeroed before any work, so freeDecodedElement is harmless on any failure path below.
    memset(out, 0, sizeof *out);
    if (errorSize > 0) error[0] = 0;
    Cursor c = {data, length, 0, error, errorSize};
    if (length == 0) return fail(c, "empty stream: no element");

    // Every decoded value is no longer than its text, "UN" units take two
    // bytes each, names get a zero byte: 2 * length + 1 bounds the arena.
    // Each attribute takes at least 8 bytes of text (` n_AS=""`) and holds
    // one `="`, which no value contains: a payload needs no big table.
    size_t openings = 0;
    const char* end = data + length;
    // Counts each '=' followed by '"'. Every attribute opens with one, which bounds the number of
    // attributes together with the 8-byte minimum per attribute.
    for (const char* p = data; (p = static_cast<const char*>(memchr(p, '=', (size_t)(end - p))));
         ++p)
        if (p + 1 < end && p[1] == '"') ++openings;
    // Example: for <x a_AS=""/> and its line feed, 13 bytes, openings is 1 and 13 / 8 is 1, so the
    // block holds 2 attribute records. The arena gets 2 * 13 + 1 = 27 bytes.
    size_t maxAttributes = openings < length / 8 ? openings : length / 8;
    out->arena = static_cast<unsigned char*>(takeBlock(0, 2 * length + 1));
    out->attributes = static_cast<DecodedAttribute*>(
        takeBlock(1, (maxAttributes + 1) * sizeof(DecodedAttribute)));
    if (out->arena == nullptr || out->attributes == nullptr) {
        freeDecodedElement(out);
        return fail(c, "out of memory");
    }
    unsigned char* arena = out->arena;
    bool ok = readTag(c, out);
    // Each attribute is introduced by one space; anything else ends the attributes and must be the
    // element's end.
    while (ok && c.at < length && data[c.at] == ' ') {
        ++c.at;
        ok = readAttribute(c, out, &arena);
    }
    if (ok) ok = readElementEnd(c);
    if (!ok) freeDecodedElement(out);
    return ok;
}

void freeDecodedElement(DecodedElement* element) {
    // giveBlock ignores null, and the pointers are zeroed afterwards, so a second call does
    // nothing.
    giveBlock(0, element->arena);
    giveBlock(1, element->attributes);
    memset(element, 0, sizeof *element);
}

// ---------------------------------------------------------------------------

void appendBase64(const unsigned char* bytes, size_t count, std::string* out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    // Each group of 3 bytes becomes 4 characters of 6 bits each.
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
        char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                        kAlphabet[v & 63]};
        out->append(quad, 4);
    }
    // One leftover byte gives two characters and "==": 0x4d becomes "TQ==". Two leftover bytes
    // give three characters and one '='.
    if (count - i == 1) {
        uint32_t v = (uint32_t)bytes[i] << 16;
        char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
        out->append(quad, 4);
    } else if (count - i == 2) {
        uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8;
        char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                        '='};
        out->append(quad, 4);
    }
}

static void appendJsonUnit(unsigned unit, std::string* out) {
    if (unit == '"' || unit == '\\') {
        out->push_back('\\');
        out->push_back((char)unit);
    } else if (unit >= 0x20 && unit < 0x7F) {
        out->push_back((char)unit);
    } else {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", unit);
        out->append(esc);
    }
}

static void appendJsonText(const char* text, std::string* out) {
    out->push_back('"');
    for (const char* p = text; *p; ++p) appendJsonUnit((unsigned char)*p, out);
    out->push_back('"');
}

static bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit < 0xDC00; }
static bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit < 0xE000; }

// A UN value as a JSON string; JSON has no lone surrogates, so a value with
// any shows U+FFFD for each and carries all its code units in "units".
static void appendJsonUnits(const uint16_t* units, uint32_t count, std::string* out) {
    bool lone = false;
    out->push_back('"');
    for (uint32_t k = 0; k < count; ++k) {
        unsigned unit = units[k];
        // A well-formed surrogate pair is written as its two escapes and consumed together.
        if (isHighSurrogate(unit) && k + 1 < count && isLowSurrogate(units[k + 1])) {
            appendJsonUnit(unit, out);
            appendJsonUnit(units[++k], out);
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendJsonUnit(0xFFFD, out);
            lone = true;
        } else {
            appendJsonUnit(unit, out);
        }
    }
    out->push_back('"');
    if (!lone) return;
    out->append(",\"units\":[");
    char number[8];
    for (uint32_t k = 0; k < count; ++k) {
        // The largest entry, ",65535", is 6 characters plus the terminator, within number's 8.
        snprintf(number, sizeof number, k ? ",%u" : "%u", (unsigned)units[k]);
        out->append(number);
    }
    out->push_back(']');
}

void appendElementJson(const DecodedElement* element, const char* peer, std::string* out) {
    static const uint32_t kPreviewBytes = 256;
    char number[32];
    out->append("{\"tag\":");
    appendJsonText(eventTagText(element->tag), out);
    if (peer != nullptr) {
        out->append(",\"peer\":");
        appendJsonText(peer, out);
    }
    out->append(",\"attributes\":[");
    for (uint32_t i = 0; i < element->attributeCount; ++i) {
        const DecodedAttribute& a = element->attributes[i];
        if (i) out->push_back(',');
        out->append("{\"name\":");
        appendJsonText(a.name, out);
        out->append(",\"type\":");
        appendJsonText(attributeTypeCode(a.type), out);
        out->append(",\"value\":");
        switch (a.type) {
        case ATTRIBUTE_I4:
            // The low 32 bits are read as signed: 0xFFFFFFFF prints as -1 here, and as 4294967295
            // for U4.
            snprintf(number, sizeof number, "%d", (int)(int32_t)(uint32_t)a.number);
            out->append(number);
            break;
        case ATTRIBUTE_U4:
            snprintf(number, sizeof number, "%u", (unsigned)(uint32_t)a.number);
            out->append(number);
            break;
        case ATTRIBUTE_I8:
            // All 64 bits are read as signed two's complement; number's 32 bytes hold any int64
            // text.
            snprintf(number, sizeof number, "%lld", (long long)(int64_t)a.number);
            out->append(number);
            break;
        case ATTRIBUTE_AS: {
            out->push_back('"');
            appendBase64(a.bytes, a.count, out);
            out->append("\",\"preview\":\"");
            // The preview shows at most the first 256 bytes, with each unprintable byte as '.',
            // and ends with "..." when the value is longer.
            uint32_t shown = a.count < kPreviewBytes ? a.count : kPreviewBytes;
            for (uint32_t k = 0; k < shown; ++k) {
                unsigned char b = a.bytes[k];
                appendJsonUnit(b >= 0x20 && b < 0x7F ? b : '.', out);
            }
            if (shown < a.count) out->append("...");
            out->push_back('"');
            break;
        }
        case ATTRIBUTE_UN: appendJsonUnits(a.units, a.count, out); break;
        }
        out->push_back('}');
    }
    out->append("]}");
}
