/*
 * Tests the element decoder against the EventElement encoder. Random elements are encoded, decoded
 * and compared value for value. A table of malformed lines must each be refused with a given
 * reason and a byte position, leaving no arena behind. A very long element checks the decoder's
 * fixed allocations, and fixed lines check the JSON rendering with its base64 values and previews.
 * encode() and the random byte and unit generators feed the round trip.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "element_decoder.h"

namespace {

// One attribute to encode; only the member matching type is used: number for I4, U4 and I8, bytes
// for AS, units for UN.
struct Value {
    AttributeType type;
    std::string name;
    uint64_t number = 0;
    std::vector<unsigned char> bytes;
    std::vector<uint16_t> units;
};

std::string encode(EventTag tag, const std::vector<Value>& values) {
    EventElement e(tag);
    for (const Value& v : values) {
        const char* name = v.name.c_str();
        switch (v.type) {
        // number holds the I4 bit pattern in its low 32 bits, so 0xFFFFFFFF is written as -1, and
        // the decoder must give back the same low bits for the comparison below.
        case ATTRIBUTE_I4: e.addI4(name, (int32_t)(uint32_t)v.number); break;
        case ATTRIBUTE_U4: e.addU4(name, (uint32_t)v.number); break;
        case ATTRIBUTE_I8: e.addI8(name, (int64_t)v.number); break;
        // An empty value is written from an absent text (count 0 would measure).
        case ATTRIBUTE_AS:
            e.addAS(name, v.bytes.empty() ? nullptr : v.bytes.data(), (uint32_t)v.bytes.size());
            break;
        case ATTRIBUTE_UN:
            e.addUN(name, v.units.empty() ? nullptr : v.units.data(), (uint32_t)v.units.size());
            break;
        }
    }
    // finish closes the element and ends the line, which decodeElement requires (see the "no line
    // end" cases).
    e.finish();
    return std::string(e.text(), e.length());
}

// Bytes drawn from a few shapes: anything, escape-heavy, mostly plain.
unsigned char randomByte(std::mt19937& rng, int shape) {
    static const unsigned char special[] = {0x00, 0x09, 0x0A, 0x0D, 0x22, 0x26, 0x3C,
                                            0x5C, 0x7F, 0x80, 0xFF, 'x', '&', '#', ';', 'u'};
    if (shape == 1) return special[rng() % sizeof special];
    // Shape 2 gives printable ASCII only, 0x20 to 0x7E (95 values).
    if (shape == 2) return (unsigned char)(0x20 + rng() % 0x5F);
    return (unsigned char)(rng() & 0xFF);
}

uint16_t randomUnit(std::mt19937& rng) {
    switch (rng() % 4) {
    case 0: return (uint16_t)(rng() & 0xFF);
    case 1: return (uint16_t)(0xD800 + rng() % 0x800);  // lone surrogates too
    case 2: return (uint16_t)(0x100 + rng() % 0x100);
    default: return (uint16_t)rng();
    }
}

}  // namespace

TEST(ElementDecoder, RoundTripOfRandomElements) {
    std::mt19937 rng(20261216);
    const char* names[] = {"pid", "timestamp", "data", "name", "x", "local_port"};
    for (int round = 0; round < 3000; ++round) {
        EventTag tag = (EventTag)(rng() % 9);
        // Zero to six attributes; zero covers the bare element.
        std::vector<Value> values(rng() % 7);
        for (Value& v : values) {
            // Assumes the five attribute types are numbered 0 to 4.
            v.type = (AttributeType)(rng() % 5);
            v.name = names[rng() % 6];
            uint64_t wide = ((uint64_t)rng() << 32) | rng();
            // Small numbers too, so that short digit runs show up.
            v.number = rng() % 3 == 0 ? wide >> (rng() % 64) : wide;
            // I4 and U4 carry 32 bits, so their expected value is the low half; I8 keeps all 64.
            if (v.type != ATTRIBUTE_I8) v.number &= 0xFFFFFFFFu;
            // One value in four is long, up to 2999 items; the rest are under 40.
            size_t length = rng() % 4 == 0 ? rng() % 3000 : rng() % 40;
            int shape = (int)(rng() % 3);
            if (v.type == ATTRIBUTE_AS)
                for (size_t k = 0; k < length; ++k) v.bytes.push_back(randomByte(rng, shape));
            if (v.type == ATTRIBUTE_UN)
                for (size_t k = 0; k < length; ++k) v.units.push_back(randomUnit(rng));
        }
        std::string text = encode(tag, values);

        DecodedElement d;
        char error[256];
        // The encoded text is printed on failure so that the failing line can be replayed.
        ASSERT_TRUE(decodeElement(text.data(), text.size(), &d, error, sizeof error))
            << error << "\n" << text;
        ASSERT_EQ(d.tag, tag);
        // Names are drawn with replacement, so repeated names occur; attributes must still come
        // back in encoding order.
        ASSERT_EQ(d.attributeCount, values.size());
        std::vector<Value> back(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const DecodedAttribute& a = d.attributes[i];
            ASSERT_EQ(a.type, values[i].type);
            ASSERT_EQ(std::string(a.name), values[i].name);
            if (a.type == ATTRIBUTE_AS)
                ASSERT_EQ(std::vector<unsigned char>(a.bytes, a.bytes + a.count), values[i].bytes);
            else if (a.type == ATTRIBUTE_UN)
                ASSERT_EQ(std::vector<uint16_t>(a.units, a.units + a.count), values[i].units);
            else
                ASSERT_EQ(a.number, values[i].number);
        }
        // The decoded names and values point into memory owned by d, released every round.
        freeDecodedElement(&d);
    }
}

TEST(ElementDecoder, RefusesWhatTheEncoderNeverWrites) {
    struct Case {
        std::string input;
        const char* reason;
    } cases[] = {
        {"", "empty stream"},
        {"send/>\n", "does not start with '<'"},
        {"</>\n", "missing tag"},
        {"<bogus/>\n", "unknown tag"},
        {"<Send/>\n", "missing tag"},
        {"<send a_X9=\"1\"/>\n", "unknown type code"},
        {"<send a_i4=\"1\"/>\n", "unknown type code"},
        {"<send _I4=\"1\"/>\n", "bad attribute name"},
        {"<send a-b_I4=\"1\"/>\n", "bad attribute name"},
        {"<send a_I4 =\"1\"/>\n", "bad attribute name"},
        {"<send a_I4=1/>\n", "expected '\"'"},
        {"<send a_I4=\"01\"/>\n", "leading zero"},
        {"<send a_I4=\"123456789\"/>\n", "number too long"},
        {"<send a_I8=\"12345678901234567\"/>\n", "number too long"},
        {"<send a_U4=\"\"/>\n", "empty number"},
        {"<send a_U4=\"1F\"/>\n", "bad digit"},
        {"<send a_AS=\"\\q\"/>\n", "bad escape"},
        {"<send a_AS=\"\\xZZ\"/>\n", "bad \\x escape"},
        {"<send a_AS=\"\\xE9\"/>\n", "bad \\x escape"},
        {"<send a_AS=\"\\x41\"/>\n", "written otherwise"},
        {"<send a_AS=\"\\x22\"/>\n", "written otherwise"},
        {"<send a_AS=\"&#x41;\"/>\n", "written otherwise"},
        {"<send a_AS=\"&#x0d;\"/>\n", "written otherwise"},
        {"<send a_AS=\"&#x22\"/>\n", "bad &#x escape"},
        {"<send a_AS=\"&amp;\"/>\n", "bad &#x escape"},
        {"<send a_AS=\"\\u20ac\"/>\n", "bad escape"},
        {"<send a_UN=\"\\u00e9\"/>\n", "below 0x100"},
        {"<send a_UN=\"\\u20AC\"/>\n", "bad \\u escape"},
        {"<send a_AS=\"a\tb\"/>\n", "unescaped byte 0x09"},
        {"<send a_AS=\"\xe9\"/>\n", "unescaped byte 0xe9"},
        {"<send a_AS=\"a<b\"/>\n", "unescaped byte 0x3c"},
        {"<send a_AS=\"ab\n", "line ends inside a value"},
        {"<send a_AS=\"ab", "cut short"},
        {"<send a_AS=\"ab\\", "cut short inside an escape"},
        {"<send", "no line end"},
        {"<send/", "no line end"},
        {"<send/>", "no line end"},
        {"<send\n", "line ends before the element is closed"},
        {"<send>\n", "expected ' ' or '/>'"},
        {"<send a_I4=\"1\"  b_I4=\"2\"/>\n", "bad attribute name"},
        {"<send/>\r\n", "expected a line feed"},
        {"<send/>\n\n", "1 bytes of data after the line"},
        {"<send/>\n<send/>\n", "8 bytes of data after the line"},
        {std::string("<send a_AS=\"a\0b\"/>\n", 19), "unescaped byte 0x00"},
    };
    // Worked limits: an I4 or U4 fits in 8 hex digits (ffffffff), so 9 digits are too long; an I8
    // fits in 16, so 17 are refused. "<send/>\n" is 8 bytes, the count reported for a second
    // element after the line.
    for (const Case& c : cases) {
        DecodedElement d;
        char error[256];
        EXPECT_FALSE(decodeElement(c.input.data(), c.input.size(), &d, error, sizeof error))
            << c.input;
        EXPECT_NE(std::string(error).find(c.reason), std::string::npos)
            << "input: " << c.input << "\nerror: " << error;
        EXPECT_NE(std::string(error).find("at byte"), std::string::npos) << error;
        // A refused decode must leave the arena null, so the caller has nothing to free.
        EXPECT_EQ(d.arena, nullptr);
    }
}

// The shortest attributes there are, as many as fit: the decoder's fixed
// allocations must hold them all (ASan shows an overrun).
TEST(ElementDecoder, ManyShortestAttributes) {
    // 5000 pairs plus one I4 make 10001 attributes; odd indices hold "b", so index 9999 is the
    // last empty UN.
    EventElement e(EVENT_EXIT);
    for (int i = 0; i < 5000; ++i) {
        e.addAS("a", nullptr, 0);
        e.addUN("b", nullptr, 0);
    }
    e.addI4("c", 0);
    e.finish();
    DecodedElement d;
    char error[256];
    ASSERT_TRUE(decodeElement(e.text(), e.length(), &d, error, sizeof error)) << error;
    EXPECT_EQ(d.attributeCount, 10001u);
    EXPECT_STREQ(d.attributes[9999].name, "b");
    EXPECT_EQ(d.attributes[9999].count, 0u);
    freeDecodedElement(&d);
}

TEST(ElementDecoder, JsonRecord) {
    const std::string line =
        "<send timestamp_I8=\"1176592e000\" ticket_I4=\"ffffffff\" socket_U4=\"ffffffff\" "
        "data_AS=\"HELLO\\x0d&#x0a;\" cmd_UN=\"A\\xe9\\u20ac&#x22;\\\\\" empty_AS=\"\"/>\n";
    DecodedElement d;
    char error[256];
    ASSERT_TRUE(decodeElement(line.data(), line.size(), &d, error, sizeof error)) << error;
    std::string json;
    appendElementJson(&d, "127.0.0.1:4000", &json);
    freeDecodedElement(&d);
    EXPECT_EQ(json,
              "{\"tag\":\"send\",\"peer\":\"127.0.0.1:4000\",\"attributes\":["
              "{\"name\":\"timestamp\",\"type\":\"I8\",\"value\":1200000000000},"
              "{\"name\":\"ticket\",\"type\":\"I4\",\"value\":-1},"
              "{\"name\":\"socket\",\"type\":\"U4\",\"value\":4294967295},"
              "{\"name\":\"data\",\"type\":\"AS\",\"value\":\"SEVMTE8NCg==\",\"preview\":\"HELLO..\"},"
              "{\"name\":\"cmd\",\"type\":\"UN\",\"value\":\"A\\u00e9\\u20ac\\\"\\\\\"},"
              "{\"name\":\"empty\",\"type\":\"AS\",\"value\":\"\",\"preview\":\"\"}]}");
}

TEST(ElementDecoder, Base64AndLongPreview) {
    struct Case {
        const char* bytes;
        const char* base64;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
    for (const Case& c : cases) {
        std::string out;
        appendBase64(reinterpret_cast<const unsigned char*>(c.bytes), strlen(c.bytes), &out);
        EXPECT_EQ(out, c.base64);
    }
    std::string line = "<receive data_AS=\"" + std::string(300, 'q') + "\"/>\n";
    DecodedElement d;
    char error[256];
    ASSERT_TRUE(decodeElement(line.data(), line.size(), &d, error, sizeof error));
    std::string json;
    appendElementJson(&d, nullptr, &json);
    freeDecodedElement(&d);
    // 300 bytes give a preview of the first 256 followed by "...".
    EXPECT_NE(json.find("\"preview\":\"" + std::string(256, 'q') + "...\""), std::string::npos);
}
