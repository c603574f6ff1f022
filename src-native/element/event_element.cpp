#include "event_element.h"

#include <string.h>

#include "element_rules.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <emmintrin.h>
#endif

static_assert(kEventTagCount == EVENT_TLSRECEIVE + 1, "one text per EventTag");
static_assert(kAttributeTypeCount == ATTRIBUTE_UN + 1, "one code per AttributeType");
static const char kHexDigits[] = "0123456789abcdef";

const char* eventTagText(EventTag tag) {
    unsigned index = (unsigned)tag;
    return index < kEventTagCount ? kEventTagTexts[index] : "";
}

const char* attributeTypeCode(AttributeType type) {
    unsigned index = (unsigned)type;
    return index < kAttributeTypeCount ? kAttributeTypeCodes[index] : "";
}

// ---------------------------------------------------------------------------
// Byte escaping, table-driven from escapeLengthOf: kEscape.text[b] is what
// byte b becomes (padded to 8 bytes so that it can be stored in one go, its
// length in the last one) and kEscape.length[b] its length.

struct EscapeTable {
    uint8_t length[256];
    char text[256][8];
    constexpr EscapeTable() : length(), text() {
        const char hex[] = "0123456789abcdef";
        for (unsigned b = 0; b < 256; ++b) {
            length[b] = (uint8_t)escapeLengthOf(b);
            char* t = text[b];
            t[7] = (char)length[b];  // past every escape: its length, loaded with it
            switch (length[b]) {
            case 6:
                t[0] = '&'; t[1] = '#'; t[2] = 'x'; t[3] = hex[b >> 4]; t[4] = hex[b & 15];
                t[5] = ';';
                break;
            case 4:
                t[0] = '\\'; t[1] = 'x'; t[2] = hex[b >> 4]; t[3] = hex[b & 15];
                break;
            case 2:
                t[0] = '\\'; t[1] = '\\';
                break;
            default:
                t[0] = (char)b;
            }
        }
    }
};
static constexpr EscapeTable kEscape;

// Helpers of the escape loops; always inlined, also into the SSE2 scan, whose
// target options differ on 32-bit x86 and would otherwise keep them out of line.
#define REC_ALWAYS_INLINE static inline __attribute__((always_inline))

// Exactly the escape of byte b, no padding; for the ends of the output.
REC_ALWAYS_INLINE uint32_t escapeOne(unsigned char b, char* out) {
    uint32_t n = kEscape.length[b];
    for (uint32_t k = 0; k < n; ++k) out[k] = kEscape.text[b][k];
    return n;
}

// The padded escape of byte b: 8 bytes stored, its length returned. One load
// gives both: the length sits in the entry's last byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the length is read as the top byte");
REC_ALWAYS_INLINE uint32_t escapeWide(unsigned char b, char* out) {
    uint64_t entry;
    memcpy(&entry, kEscape.text[b], 8);
    memcpy(out, &entry, 8);
    return (uint32_t)(entry >> 56);
}

REC_ALWAYS_INLINE bool atMostTwoBits(uint32_t mask) {
    uint32_t rest = mask & (mask - 1);
    return (rest & (rest - 1)) == 0;
}

// The block scans test escapeLengthOf's byte set with vector and word tricks;
// the tests hold both scans to an escape written out by hand for every byte.
//
// Bit i set when byte i of a block may need an escape (i counted from the
// start of the block); 0 only when the whole block passes as it is. A flag
// on a plain byte is harmless: its table escape is the byte itself.
//
// Two block scans: SSE2, 16 bytes at a time, and words, 8 bytes at a time for
// CPUs without SSE2. x86-64 always has SSE2; a 32-bit x86 build has both and
// picks one once, by cpuid. REC_ESCAPE_WORDS builds the words scan alone (tests).
#if (defined(__x86_64__) || defined(__i386__)) && !defined(REC_ESCAPE_WORDS)
#define REC_ESCAPE_SSE2 1
#endif
#if !defined(__SSE2__) || defined(REC_ESCAPE_WORDS)
#define REC_ESCAPE_WORDS_SCAN 1
#endif

#ifdef REC_ESCAPE_SSE2
#ifndef __SSE2__
#pragma GCC push_options
#pragma GCC target("sse2")
#endif
namespace sse2 {
static const uint32_t kBlockBytes = 16;
static inline __m128i load16(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// 0xFF in the bytes below 0x20 and from 0x7F up (v + 1 below 0x21, signed).
static inline __m128i controlBits(__m128i v) {
    return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x21));
}
static inline __m128i escapeBits(__m128i v) {
    __m128i m = controlBits(v);
    // v | 4 is 0x26 only for 0x22 and 0x26.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8(0x26)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x3C)));
    return _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C)));
}
static inline uint32_t escapeMask(const unsigned char* p) {
    return (uint32_t)_mm_movemask_epi8(escapeBits(load16(p)));
}
// Copies 2 plain blocks and returns true, or copies nothing and returns false.
// (Longer runs checked at once lose more than they gain on text with markup.)
static inline bool copyPlainRun(char* out, const unsigned char* p) {
    __m128i a = load16(p), b = load16(p + 16);
    if (_mm_movemask_epi8(_mm_or_si128(escapeBits(a), escapeBits(b))) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    return true;
}
static inline void copyBlock(char* out, const unsigned char* p) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), load16(p));
}
// Whether 4 blocks pass as they are.
static inline bool plainQuad(const unsigned char* p) {
    __m128i m = _mm_or_si128(_mm_or_si128(escapeBits(load16(p)), escapeBits(load16(p + 16))),
                             _mm_or_si128(escapeBits(load16(p + 32)), escapeBits(load16(p + 48))));
    return _mm_movemask_epi8(m) == 0;
}
// What escaping adds to a block beyond its own 16 bytes, all bytes at once
// (the block's escape mask is not needed here).
static inline uint64_t blockExtra(const unsigned char* p, uint32_t) {
    __m128i v = load16(p);
    __m128i six = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8(0x26)),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(0x3C))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x09)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A))));
    __m128i four = _mm_andnot_si128(six, controlBits(v));
    __m128i two = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C));
    __m128i extra = _mm_or_si128(_mm_or_si128(_mm_and_si128(six, _mm_set1_epi8(5)),
                                              _mm_and_si128(four, _mm_set1_epi8(3))),
                                 _mm_and_si128(two, _mm_set1_epi8(1)));
    __m128i sums = _mm_sad_epu8(extra, _mm_setzero_si128());
    return (uint64_t)_mm_cvtsi128_si32(sums) + (uint64_t)_mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}
#include "escape_loops.inc"
}  // namespace sse2
#ifndef __SSE2__
#pragma GCC pop_options
#endif
#endif

#ifdef REC_ESCAPE_WORDS_SCAN
namespace words {
// The classic zero-byte test may flag extra bytes above a truly flagged one;
// it never misses one.
static const uint32_t kBlockBytes = 8;
static const uint64_t kOnes = 0x0101010101010101ull;
static const uint64_t kHighs = 0x8080808080808080ull;
static inline uint64_t zeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
static inline uint32_t escapeMask(const unsigned char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    uint64_t m = w & kHighs;                          // 0x80..0xFF
    m |= (w - kOnes * 0x20) & ~w & kHighs;            // below 0x20
    m |= zeroBytes(w ^ (kOnes * 0x22)) | zeroBytes(w ^ (kOnes * 0x26)) |
         zeroBytes(w ^ (kOnes * 0x3C)) | zeroBytes(w ^ (kOnes * 0x5C)) |
         zeroBytes(w ^ (kOnes * 0x7F));
    if (m == 0) return 0;
    // Bit i for byte i (little-endian: byte 0 is the lowest).
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 8; ++i)
        if ((m >> (8 * i + 7)) & 1) mask |= 1u << i;
    return mask;
}
static inline void copyBlock(char* out, const unsigned char* p) { memcpy(out, p, 8); }
static inline bool plainQuad(const unsigned char* p) {
    return (escapeMask(p) | escapeMask(p + 8) | escapeMask(p + 16) | escapeMask(p + 24)) == 0;
}
static inline bool copyPlainRun(char* out, const unsigned char* p) {
    if ((escapeMask(p) | escapeMask(p + 8)) != 0) return false;
    memcpy(out, p, 16);
    return true;
}
// What escaping adds to a block beyond its own 8 bytes: few flags one by
// one, many through the table for every byte.
static inline uint64_t blockExtra(const unsigned char* p, uint32_t mask) {
    uint64_t extra = 0;
    if (atMostTwoBits(mask)) {
        for (; mask != 0; mask &= mask - 1) extra += kEscape.length[p[__builtin_ctz(mask)]] - 1u;
    } else {
        for (uint32_t k = 0; k < kBlockBytes; ++k) extra += kEscape.length[p[k]] - 1u;
    }
    return extra;
}
#include "escape_loops.inc"
}  // namespace words
#endif

#if defined(REC_ESCAPE_SSE2) && defined(REC_ESCAPE_WORDS_SCAN)
// 32-bit x86: SSE2 when cpuid says so, asked once (racing first callers agree).
static int escapeScan;  // 0 not asked yet, 1 words, 2 SSE2
static bool useSse2() {
    int scan = __atomic_load_n(&escapeScan, __ATOMIC_RELAXED);
    if (scan == 0) {
        unsigned a, b, c, d;
        scan = __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2) ? 2 : 1;
        __atomic_store_n(&escapeScan, scan, __ATOMIC_RELAXED);
    }
    return scan == 2;
}
#endif

uint64_t escapedLength(const unsigned char* bytes, uint32_t count) {
#if defined(REC_ESCAPE_SSE2) && defined(REC_ESCAPE_WORDS_SCAN)
    if (useSse2()) return sse2::escapedLength(bytes, count);
    return words::escapedLength(bytes, count);
#elif defined(REC_ESCAPE_SSE2)
    return sse2::escapedLength(bytes, count);
#else
    return words::escapedLength(bytes, count);
#endif
}

uint32_t escapeBytes(const unsigned char* bytes, uint32_t count, char* out) {
#if defined(REC_ESCAPE_SSE2) && defined(REC_ESCAPE_WORDS_SCAN)
    if (useSse2()) return sse2::escapeBytes(bytes, count, out);
    return words::escapeBytes(bytes, count, out);
#elif defined(REC_ESCAPE_SSE2)
    return sse2::escapeBytes(bytes, count, out);
#else
    return words::escapeBytes(bytes, count, out);
#endif
}

// ---------------------------------------------------------------------------

// Room for a recorded call's tag and attributes beside its values.
static const uint32_t kAttributesRoom = 192;

EventElement::EventElement(EventTag tag, uint32_t valueBytes)
    : buffer_(kAttributesRoom + (valueBytes < 65536 ? valueBytes : 65536)) {
    buffer_.append("<", 1);
    buffer_.append(eventTagText(tag), 0);
}

// Makes room for an attribute whose value takes valueLength bytes and writes
// ` name_XX="`; returns where the value goes, with room for it and its closing
// quote, or null when the element has failed. Written in place, once: the
// attributes are most of what a recorded call costs beyond the call itself.
static char* openAttribute(TextBuffer& buffer, const char* name, AttributeType type,
                           uint64_t valueLength) {
    uint32_t nameLength = (uint32_t)strlen(name);
    // blank, name, "_", code, "=", quote, value, quote
    uint64_t total = 1 + (uint64_t)nameLength + 1 + 2 + 2 + valueLength + 1;
    if (total >= TextBuffer::kMaxCapacity) {
        // Cannot be held in one buffer: fail the element as if memory ran out.
        buffer.markFailed();
        return nullptr;
    }
    if (!buffer.reserve((uint32_t)total)) return nullptr;
    char* o = buffer.tail();
    *o++ = ' ';
    memcpy(o, name, nameLength);
    o += nameLength;
    const char* code = kAttributeTypeCodes[(unsigned)type];
    o[0] = '_';
    o[1] = code[0];
    o[2] = code[1];
    o[3] = '=';
    o[4] = '"';
    return o + 5;
}

// The value's closing quote, and the attribute joins the text.
static void closeAttribute(TextBuffer& buffer, char* end) {
    *end++ = '"';
    buffer.commit((uint32_t)(end - buffer.tail()));
}

static void addNumber(TextBuffer& buffer, const char* name, AttributeType type, uint64_t value) {
    // Lower-case hex without leading zeros: a digit per started nibble.
    unsigned n = value == 0 ? 1 : (unsigned)(67 - __builtin_clzll(value)) / 4;
    char* o = openAttribute(buffer, name, type, n);
    if (o == nullptr) return;
    for (unsigned k = n; k > 0; --k, value >>= 4) o[k - 1] = kHexDigits[value & 15];
    closeAttribute(buffer, o + n);
}

void EventElement::addI4(const char* name, int32_t value) {
    addNumber(buffer_, name, ATTRIBUTE_I4, (uint32_t)value);
}

void EventElement::addU4(const char* name, uint32_t value) {
    addNumber(buffer_, name, ATTRIBUTE_U4, value);
}

void EventElement::addI8(const char* name, int64_t value) {
    addNumber(buffer_, name, ATTRIBUTE_I8, (uint64_t)value);
}

void EventElement::addAS(const char* name, const void* bytes, uint32_t count) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (p == nullptr)
        count = 0;
    else if (count == 0)
        count = (uint32_t)strlen(static_cast<const char*>(bytes));
    // Measured first so that the buffer grows once, to the exact size.
    uint64_t valueLength = escapedLength(p, count);
    char* o = openAttribute(buffer_, name, ATTRIBUTE_AS, valueLength);
    if (o == nullptr) return;
    if (count != 0) o += escapeBytes(p, count, o);
    closeAttribute(buffer_, o);
}

// Shorter values cost less to escape at once than to hand over raw.
static const uint32_t kDeferredLeast = 256;

void EventElement::addData(const char* name, const void* bytes, uint32_t count) {
    if (bytes == nullptr || count < kDeferredLeast || deferred_ != nullptr) {
        addAS(name, bytes, count);
        return;
    }
    char* o = openAttribute(buffer_, name, ATTRIBUTE_AS, 0);
    if (o == nullptr) return;
    closeAttribute(buffer_, o);
    deferred_ = static_cast<const unsigned char*>(bytes);
    deferredCount_ = count;
    deferredAt_ = buffer_.length() - 1;  // at the closing quote
}

void EventElement::finish() {
    if (deferred_ != nullptr) {
        uint64_t valueLength = escapedLength(deferred_, deferredCount_);
        if (buffer_.length() + valueLength >= TextBuffer::kMaxCapacity) {
            buffer_.markFailed();
        } else if (char* o = buffer_.insert(deferredAt_, (uint32_t)valueLength)) {
            escapeBytes(deferred_, deferredCount_, o);
        }
        deferred_ = nullptr;
    }
    buffer_.append("/>\n", 3);
}

void EventElement::finishRaw(uint32_t* at, uint32_t* count) {
    *at = *count = 0;
    if (deferred_ != nullptr) {
        if (char* o = buffer_.insert(deferredAt_, deferredCount_)) {
            memcpy(o, deferred_, deferredCount_);
            *at = deferredAt_;
            *count = deferredCount_;
        }
        deferred_ = nullptr;
    }
    buffer_.append("/>\n", 3);
}

uint64_t renderedLength(const char* text, uint32_t length, uint32_t at, uint32_t count) {
    return length - (uint64_t)count +
           escapedLength(reinterpret_cast<const unsigned char*>(text) + at, count);
}

void renderLine(const char* text, uint32_t length, uint32_t at, uint32_t count, char* out) {
    memcpy(out, text, at);
    out += at;
    out += escapeBytes(reinterpret_cast<const unsigned char*>(text) + at, count, out);
    memcpy(out, text + at + count, length - at - count);
}

static inline uint32_t unitLength(uint16_t unit) {
    return unit >= 0x100 ? 6 : kEscape.length[unit];
}

void EventElement::addUN(const char* name, const uint16_t* text, uint32_t count) {
    if (text == nullptr) {
        count = 0;
    } else if (count == 0) {
        while (text[count] != 0) ++count;
    }
    uint64_t valueLength = 0;
    for (uint32_t i = 0; i < count; ++i) valueLength += unitLength(text[i]);
    char* o = openAttribute(buffer_, name, ATTRIBUTE_UN, valueLength);
    if (o == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t unit = text[i];
        if (unit >= 0x100) {
            o[0] = '\\'; o[1] = 'u';
            o[2] = kHexDigits[(unit >> 12) & 15]; o[3] = kHexDigits[(unit >> 8) & 15];
            o[4] = kHexDigits[(unit >> 4) & 15];  o[5] = kHexDigits[unit & 15];
            o += 6;
        } else if (kEscape.length[unit] == 1) {
            *o++ = (char)unit;
        } else {
            o += escapeOne((unsigned char)unit, o);
        }
    }
    closeAttribute(buffer_, o);
}

// ---------------------------------------------------------------------------
// Family names, indexed by the address family number.

static const char* const kSocketFamilies[] = {
    "AF_UNSPEC", "AF_UNIX", "AF_INET", "AF_IMPLINK", "AF_PUP", "AF_CHAOS", "AF_NS", "AF_ISO",
    "AF_ECMA", "AF_DATAKIT", "AF_CCITT", "AF_SNA", "AF_DECnet", "AF_DLI", "AF_LAT", "AF_HYLINK",
    "AF_APPLETALK", "AF_NETBIOS", "AF_VOICEVIEW", "AF_FIREFOX", "AF_UNKNOWN1", "AF_BAN",
    "AF_ATM", "AF_INET6", "AF_CLUSTER", "AF_12844",
};

const char* socketFamilyName(uint16_t family) {
    return family < sizeof kSocketFamilies / sizeof kSocketFamilies[0]
               ? kSocketFamilies[family]
               : "";
}

const char* hostFamilyName(int32_t family) {
    switch (family) {
    case 0: return "AF_UNSPEC";
    case 2: return "AF_INET";
    case 17: return "AF_NETBIOS";
    case 23: return "AF_INET6";
    case 26: return "AF_IRDA";
    case 32: return "AF_BTM";
    default: return "<unknown>";
    }
}
