// The fixed vocabulary of an event element and its byte escape rule: the
// encoder (event_element.cpp) builds from them and the recording agent's
// decoder checks against them, so that it accepts only what the encoder writes.
#pragma once

// Tag texts, indexed by EventTag.
inline constexpr const char* kEventTagTexts[] = {
    "process", "addrinfo", "connect", "send", "receive", "copyfile", "close", "accept", "exit",
    "tlssend", "tlsreceive",
};
inline constexpr unsigned kEventTagCount = sizeof kEventTagTexts / sizeof kEventTagTexts[0];

// Type codes, indexed by AttributeType.
inline constexpr const char* kAttributeTypeCodes[] = {"I4", "U4", "I8", "AS", "UN"};
inline constexpr unsigned kAttributeTypeCount =
    sizeof kAttributeTypeCodes / sizeof kAttributeTypeCodes[0];

// The length of what byte b becomes in a value: 1 the byte itself, 2 a doubled
// backslash, 4 "\xNN", 6 "&#xNN;" (lower-case hex digits throughout).
constexpr unsigned escapeLengthOf(unsigned b) {
    return (b == 0x22 || b == 0x3C || b == 0x26 || b == 0x09 || b == 0x0A) ? 6
           : b == 0x5C                                                  ? 2
           : (b < 0x20 || b >= 0x7F)                                    ? 4
                                                                        : 1;
}
