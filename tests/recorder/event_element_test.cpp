/*
 * Checks the exact text EventElement writes: tag names, hex number text, escaping of byte and
 * UTF-16 values, counts and absent texts, and repeated names. It also covers buffer growth and
 * data values deferred through addData, finished either in place or by finishRaw with renderLine.
 * Further tests cover the family name tables, TextBuffer growth and its 2 GiB limit, and behaviour
 * when allocation fails. Several expectations are written out by hand rather than taken from the
 * shared rules, so they act as an independent check. finished() is the common step that closes an
 * element and copies its text.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "event_element.h"
#include "failing_malloc.h"

// Before finish, text() shows the open element without "/>\n", which NumberText and the count
// tests compare against.
static std::string finished(EventElement& e) {
    e.finish();
    return std::string(e.text(), e.length());
}

TEST(EventElement, SendOfHelloIsByteExact) {
    EventElement e(EVENT_SEND);
    // Numbers are written in lowercase hex without leading zeros: 12 becomes "c" and 500 becomes
    // "1f4".
    e.addI8("timestamp", 1200000000000LL);
    e.addI4("ticket", 12);
    e.addU4("socket", 500);
    // CR is written as \x0d and LF as &#x0a;, following the escape table.
    e.addAS("data", "HELLO\r\n", 7);
    e.addI4("length", 7);
    e.addI4("return", 7);
    EXPECT_EQ(finished(e),
              "<send timestamp_I8=\"1176592e000\" ticket_I4=\"c\" socket_U4=\"1f4\" "
              "data_AS=\"HELLO\\x0d&#x0a;\" length_I4=\"7\" return_I4=\"7\"/>\n");
}

TEST(EventElement, EveryTagAndNoAttributes) {
    // Spelled out again on purpose (an oracle independent of element_rules.h).
    const char* expected[] = {"process", "addrinfo", "connect", "send", "receive",
                              "copyfile", "close",   "accept",  "exit"};
    for (int tag = 0; tag < 9; ++tag) {
        EventElement e(static_cast<EventTag>(tag));
        EXPECT_EQ(finished(e), "<" + std::string(expected[tag]) + "/>\n");
    }
}

TEST(EventElement, NumberText) {
    struct Case {
        char type;
        int64_t value;
        const char* text;
    } cases[] = {
        {'i', 0, "0"},           {'i', -1, "ffffffff"},  {'i', 18, "12"},
        {'i', 1092, "444"},      {'i', INT32_MIN, "80000000"},
        {'u', 0, "0"},           {'u', 4294967295LL, "ffffffff"}, {'u', 0x10, "10"},
        {'l', 0, "0"},           {'l', 1200000000000LL, "1176592e000"},
        {'l', -1, "ffffffffffffffff"}, {'l', INT64_MIN, "8000000000000000"},
    };
    // Negative I4 values appear as 32-bit two's complement (-1 is ffffffff, INT32_MIN is 80000000)
    // and I8 values as 64-bit; 1092 = 0x444.
    for (const Case& c : cases) {
        EventElement e(EVENT_EXIT);
        std::string code;
        if (c.type == 'i') { e.addI4("v", (int32_t)c.value); code = "I4"; }
        if (c.type == 'u') { e.addU4("v", (uint32_t)c.value); code = "U4"; }
        if (c.type == 'l') { e.addI8("v", c.value); code = "I8"; }
        // text() must be zero-terminated for std::string(e.text()) to stop at the end of the open
        // element.
        EXPECT_EQ(std::string(e.text()), "<exit v_" + code + "=\"" + c.text + "\"")
            << c.type << " " << c.value;
    }
}

// The escape of every byte value, in order, built from the rules by hand: kept
// apart from element_rules.h on purpose, as an independent oracle.
static std::string expectedAllBytes() {
    std::string s;
    char hex[8];
    for (int b = 0; b < 256; ++b) {
        // Tab, line feed, double quote, ampersand and less-than become &#x..; with two lowercase
        // hex digits; CR is not among them, so it takes the \x form below.
        if (b == 0x09 || b == 0x0A || b == 0x22 || b == 0x26 || b == 0x3C) {
            snprintf(hex, sizeof hex, "&#x%02x;", b);
            s += hex;
        } else if (b == 0x5C) {
            s += "\\\\";
        } else if (b < 0x20 || b >= 0x7F) {
            snprintf(hex, sizeof hex, "\\x%02x", b);
            s += hex;
        } else {
            s += (char)b;
        }
    }
    return s;
}

TEST(EventElement, AllByteValuesEscapeByTheTable) {
    unsigned char all[256];
    for (int b = 0; b < 256; ++b) all[b] = (unsigned char)b;
    std::string expected = expectedAllBytes();
    // Spot checks against the written-out table, so the helper above is not
    // merely restating the code.
    EXPECT_EQ(expected.substr(0, 4 * 9 + 6 + 6), std::string("\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08&#x09;&#x0a;"));
    EXPECT_NE(expected.find(" !&#x22;#$%&#x26;'()*+,-./0123456789:;&#x3c;=>?@"), std::string::npos);
    EXPECT_NE(expected.find("Z[\\\\]^_`a"), std::string::npos);
    EXPECT_NE(expected.find("|}~\\x7f\\x80"), std::string::npos);
    // The last byte, 0xFF, takes 4 characters.
    EXPECT_EQ(expected.substr(expected.size() - 4), "\\xff");

    // At every offset (block fast path and byte tail alike) and with
    // surrounding plain runs.
    for (size_t shift = 0; shift < 72; ++shift) {
        // The 'a' prefix and 'z' suffix have equal length, so every byte value is tried at shifts
        // 0 to 71.
        std::vector<unsigned char> input(shift, 'a');
        input.insert(input.end(), all, all + 256);
        input.insert(input.end(), shift, 'z');
        EventElement e(EVENT_SEND);
        e.addAS("data", input.data(), (uint32_t)input.size());
        std::string want = "<send data_AS=\"" + std::string(shift, 'a') + expected +
                           std::string(shift, 'z') + "\"";
        ASSERT_EQ(std::string(e.text(), e.length()), want) << "shift " << shift;

        // Into a buffer of exactly the measured size: the wide stores of the
        // fast paths must stay inside it (ASan sees an overrun).
        std::vector<char> out(escapedLength(input.data(), (uint32_t)input.size()));
        uint32_t n = escapeBytes(input.data(), (uint32_t)input.size(), out.data());
        // n must equal the measured size, and the text must match the part of want after the
        // attribute prefix: the escaped input without the closing quote.
        EXPECT_EQ(std::string(out.data(), n), want.substr(strlen("<send data_AS=\""), out.size()));
    }
}

// A count of 0 measures up to the first zero byte ("host.example"). Null bytes give an empty value
// whatever the count, and an explicit count keeps an embedded zero as \x00. Apostrophe and
// greater-than stay literal.
TEST(EventElement, ByteStringCounts) {
    struct Case {
        const void* bytes;
        uint32_t count;
        const char* text;
    } cases[] = {
        {nullptr, 0, "name_AS=\"\""},
        {nullptr, 5, "name_AS=\"\""},
        {"", 0, "name_AS=\"\""},
        {"host.example\0tail", 0, "name_AS=\"host.example\""},
        {"a\0b", 3, "name_AS=\"a\\x00b\""},
        {"'>", 2, "name_AS=\"'>\""},
    };
    for (const Case& c : cases) {
        EventElement e(EVENT_ADDRINFO);
        e.addAS("name", c.bytes, c.count);
        EXPECT_EQ(std::string(e.text()), std::string("<addrinfo ") + c.text);
    }
}

TEST(EventElement, Utf16Units) {
    struct Case {
        std::vector<uint16_t> units;
        uint32_t count;
        const char* text;
    } cases[] = {
        {{0x41, 0xE9, 0x20AC}, 3, "A\\xe9\\u20ac"},
        {{0x41, 0xE9, 0x20AC, 0}, 0, "A\\xe9\\u20ac"},
        {{0x100, 0xFFFF, 0x22, 0x5C, 0x0A}, 5, "\\u0100\\uffff&#x22;\\\\&#x0a;"},
        {{0xD83D, 0xDE00}, 2, "\\ud83d\\ude00"},  // a surrogate pair stays two units
        {{0x0, 0x41}, 2, "\\x00A"},
        {{0}, 0, ""},
    };
    for (const Case& c : cases) {
        EventElement e(EVENT_PROCESS);
        e.addUN("cmd", c.units.data(), c.count);
        EXPECT_EQ(std::string(e.text()), std::string("<process cmd_UN=\"") + c.text + "\"");
    }
    EventElement absent(EVENT_PROCESS);
    absent.addUN("cmd", nullptr, 3);
    EXPECT_EQ(std::string(absent.text()), "<process cmd_UN=\"\"");
}

TEST(EventElement, RepeatedNamesAreAllWritten) {
    EventElement e(EVENT_CONNECT);
    e.addI4("port", 1);
    e.addI4("port", 2);
    // socketFamilyName(2) returns "AF_INET", and a count of 0 measures it.
    e.addAS("family", socketFamilyName(2), 0);
    EXPECT_EQ(finished(e), "<connect port_I4=\"1\" port_I4=\"2\" family_AS=\"AF_INET\"/>\n");
}

TEST(EventElement, LargePayloadGrowsOnceToTheExactNeed) {
    std::vector<unsigned char> payload(100000, '"');  // each becomes 6 bytes
    EventElement e(EVENT_RECEIVE);
    e.addAS("data", payload.data(), (uint32_t)payload.size());
    ASSERT_FALSE(e.failed());
    // 100000 quotes of 6 bytes each make 600000 bytes, added to the 19-byte prefix that already
    // holds both quotes; the last 7 bytes are one escape and the closing quote.
    EXPECT_EQ(e.length(), strlen("<receive data_AS=\"\"") + 600000);
    EXPECT_EQ(std::string(e.text() + e.length() - 7), "&#x22;\"");
}

// A value left for finishing ends as addAS would have written it, whether
// escaped in place (finish) or handed over raw and rendered later; a second
// long value and short ones are escaped at once.
TEST(EventElement, DataLeftForFinishingEndsAsAnEscapedValue) {
    std::string binary, text;
    // i*7 runs through all 256 byte values because 7 is odd; text holds lowercase letters only.
    for (int i = 0; i < 70000; ++i) {
        binary.push_back((char)(i * 7));
        text.push_back((char)('a' + i % 26));
    }
    for (const std::string* content : {&binary, &text}) {
        // Sizes straddle 256, the point from which finishRaw hands a value over raw (count equals
        // size), as the check below requires.
        for (uint32_t size : {0u, 1u, 255u, 256u, 1000u, 70000u}) {
            auto build = [&](EventElement& e, bool data) {
                e.addI4("ticket", 7);
                if (data) {
                    e.addData("data", content->data(), size);
                    e.addData("data", content->data(), size);
                } else {
                    e.addAS("data", content->data(), size);
                    e.addAS("data", content->data(), size);
                }
                e.addI4("length", (int32_t)size);
            };
            EventElement reference(EVENT_RECEIVE), inPlace(EVENT_RECEIVE), raw(EVENT_RECEIVE);
            build(reference, false);
            build(inPlace, true);
            build(raw, true);
            std::string want = finished(reference);
            EXPECT_EQ(finished(inPlace), want) << size;
            uint32_t at, count;
            // at and count describe the value left raw; renderedLength must equal the reference
            // length so that the line of want.size() bytes is filled exactly.
            raw.finishRaw(&at, &count);
            ASSERT_FALSE(raw.failed());
            EXPECT_EQ(count, size >= 256 ? size : 0u) << size;
            ASSERT_EQ(renderedLength(raw.text(), raw.length(), at, count), want.size()) << size;
            // Prefilled with '?', so any byte that renderLine leaves unwritten shows up as a
            // mismatch.
            std::string line(want.size(), '?');
            renderLine(raw.text(), raw.length(), at, count, &line[0]);
            EXPECT_EQ(line, want) << size;
        }
    }
}

TEST(FamilyNames, SocketFamilies) {
    const char* names[] = {"AF_UNSPEC", "AF_UNIX", "AF_INET", "AF_IMPLINK", "AF_PUP", "AF_CHAOS",
                           "AF_NS", "AF_ISO", "AF_ECMA", "AF_DATAKIT", "AF_CCITT", "AF_SNA",
                           "AF_DECnet", "AF_DLI", "AF_LAT", "AF_HYLINK", "AF_APPLETALK",
                           "AF_NETBIOS", "AF_VOICEVIEW", "AF_FIREFOX", "AF_UNKNOWN1", "AF_BAN",
                           "AF_ATM", "AF_INET6", "AF_CLUSTER", "AF_12844"};
    // Indices 0 to 25 have names; 26 and above give an empty string.
    for (uint16_t f = 0; f < 26; ++f) EXPECT_STREQ(socketFamilyName(f), names[f]) << f;
    EXPECT_STREQ(socketFamilyName(26), "");
    EXPECT_STREQ(socketFamilyName(0xFFFF), "");
}

TEST(FamilyNames, HostFamilies) {
    struct Case {
        int32_t family;
        const char* name;
    } cases[] = {{0, "AF_UNSPEC"}, {2, "AF_INET"},   {17, "AF_NETBIOS"}, {23, "AF_INET6"},
                 {26, "AF_IRDA"},  {32, "AF_BTM"},   {1, "<unknown>"},   {-1, "<unknown>"},
                 {25, "<unknown>"}, {INT32_MIN, "<unknown>"}};
    // The host table differs from the socket table: 26 is AF_IRDA here, while 1, 25 and negative
    // values give "<unknown>".
    for (const Case& c : cases) EXPECT_STREQ(hostFamilyName(c.family), c.name) << c.family;
}

TEST(TextBuffer, GrowthBoundaries) {
    struct Case {
        uint32_t start, extra, capacity;
    } cases[] = {
        {320, 191, 512},   // room for the zero byte: stays
        {320, 192, 1024},  // length + extra == capacity: grows
        {0, 511, 512},
        {0, 512, 1024},
        {320, 30000, 30720},  // straight to the next multiple that fits
    };
    static_assert(TextBuffer::kBlock == 512, "the cases count in blocks of 512");
    // Capacity grows in 512-byte blocks and needs one byte past the length for the zero byte.
    // 320+191=511 fits in 512; 320+192=512 leaves no room and grows to 1024. 320+30000=30320 jumps
    // straight to 60×512=30720.
    for (const Case& c : cases) {
        TextBuffer b;
        std::string start(c.start, 's'), extra(c.extra, 'e');
        if (c.start) b.append(start.data(), c.start);
        // The start text alone fits in the first block, so only the append under test can grow it.
        ASSERT_EQ(b.capacity(), 512u);
        ASSERT_TRUE(b.append(extra.data(), c.extra));
        EXPECT_EQ(b.capacity(), c.capacity) << c.start << "+" << c.extra;
        EXPECT_EQ(b.length(), c.start + c.extra);
        EXPECT_EQ(std::string(b.storage()), start + extra);  // zero-terminated
    }
}

// A text must stay short enough for the signed length of one send(): a request
// past 2 GiB fails the buffer (without trying to allocate) and keeps its text.
TEST(TextBuffer, RefusesGrowthPastTwoGiB) {
    struct Case {
        uint32_t start, extra;
    } cases[] = {{1, 0x7FFFFFFFu}, {0, 0x80000000u}, {500, 0xFFFFFFFFu}};
    // 1+0x7FFFFFFF is exactly 2^31, 0x80000000 is over the limit on its own, and 500+0xFFFFFFFF
    // does not fit in 32 bits at all: each must be refused.
    for (const Case& c : cases) {
        TextBuffer b;
        std::string start(c.start, 's');
        if (c.start) b.append(start.data(), c.start);
        EXPECT_FALSE(b.reserve(c.extra)) << c.start << "+" << c.extra;
        EXPECT_TRUE(b.failed());
        EXPECT_EQ(b.capacity(), 512u);
        EXPECT_EQ(std::string(b.storage()), start);
    }
}

TEST(TextBuffer, AppendCountsAndAbsentText) {
    TextBuffer b;
    // Null text adds nothing despite the count of 5, a count of 0 measures "abc" up to its zero,
    // and a count of 3 keeps the zero: 3+3=6 bytes.
    EXPECT_TRUE(b.append(nullptr, 5));
    EXPECT_TRUE(b.append("abc\0def", 0));
    EXPECT_TRUE(b.append("x\0y", 3));
    EXPECT_EQ(b.length(), 6u);
    EXPECT_EQ(std::string(b.storage(), b.length()), std::string("abcx\0y", 6));
    // The zero byte after the length is kept even when the text itself holds a zero.
    EXPECT_EQ(b.storage()[b.length()], 0);
}

TEST(OutOfMemory, FirstAllocationFailsGivesAnEmptyFailedElement) {
    FailingMallocScope scope(0);
    // The element reports failure and stays empty through every later add and finish.
    EventElement e(EVENT_SEND);
    e.addI4("ticket", 1);
    e.addAS("data", "abc", 3);
    e.finish();
    EXPECT_TRUE(e.failed());
    EXPECT_STREQ(e.text(), "");
    EXPECT_EQ(e.length(), 0u);
}

TEST(OutOfMemory, FailedGrowthKeepsTheTextAndStops) {
    std::vector<unsigned char> payload(20000, 'p');
    EventElement e(EVENT_SEND);
    e.addI4("ticket", 1);
    {
        // The scope covers only this addAS, whose 20000 bytes need growth past the first 512-byte
        // block; the text written before it stays.
        FailingMallocScope scope(0);
        e.addAS("data", payload.data(), (uint32_t)payload.size());
    }
    e.addI4("length", 20000);  // ignored: the element is already lost
    e.finish();
    EXPECT_TRUE(e.failed());
    // The kept text has no "/>\n", since finish on a failed element adds nothing.
    EXPECT_EQ(std::string(e.text()), "<send ticket_I4=\"1\"");
}
