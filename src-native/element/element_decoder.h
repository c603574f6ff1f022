// Decoder of the event element line, the exact inverse of EventElement: it
// accepts precisely the texts the encoder can produce (one line, canonical
// escapes, numbers without leading zeros) and refuses everything else with a
// message that says what and where.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "event_element.h"

struct DecodedAttribute {
    const char* name;     // zero-terminated, in the element's arena
    AttributeType type;
    uint64_t number;      // I4/U4: the 32-bit pattern; I8: the 64-bit pattern
    unsigned char* bytes; // AS: the decoded bytes
    uint16_t* units;      // UN: the decoded code units
    uint32_t count;       // AS: bytes; UN: units
};

struct DecodedElement {
    EventTag tag;
    DecodedAttribute* attributes;
    uint32_t attributeCount;
    unsigned char* arena;  // names and values; sized from the input, never grown
};

// Decodes one received stream: exactly one element line and its line feed.
// On failure returns false, writes a one-line reason into error and leaves
// out empty. Memory is bounded by a small multiple of length.
bool decodeElement(const char* data, size_t length, DecodedElement* out, char* error,
                   size_t errorSize);
void freeDecodedElement(DecodedElement* element);

// One JSON object, no line feed: {"tag":..,"peer":..,"attributes":[{"name":..,
// "type":..,"value":..}, ...]}. Numbers are integers (I4 and I8 signed, U4
// unsigned); "AS" values are base64 with a "preview" (printable ASCII as is,
// every other byte as '.', at most 256 bytes, "..." when cut); "UN" values
// are JSON strings, every unit outside printable ASCII as \uXXXX; a value
// with a lone surrogate (which no JSON string may hold) shows U+FFFD in its
// place and gives every code unit of the value in "units", a number array.
void appendElementJson(const DecodedElement* element, const char* peer, std::string* out);

void appendBase64(const unsigned char* bytes, size_t count, std::string* out);
