// Any bytes into the element decoder. What it accepts must encode back to
// exactly the same text (the decoder is the inverse of the encoder), and the
// JSON record of it must be produced without fault.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "element_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodedElement d;
    char error[256];
    if (!decodeElement(reinterpret_cast<const char*>(data), size, &d, error, sizeof error)) {
        if (error[0] == 0) abort();  // a refusal always says why
        return 0;
    }
    EventElement e(d.tag);
    for (uint32_t i = 0; i < d.attributeCount; ++i) {
        const DecodedAttribute& a = d.attributes[i];
        switch (a.type) {
        case ATTRIBUTE_I4: e.addI4(a.name, (int32_t)(uint32_t)a.number); break;
        case ATTRIBUTE_U4: e.addU4(a.name, (uint32_t)a.number); break;
        case ATTRIBUTE_I8: e.addI8(a.name, (int64_t)a.number); break;
        case ATTRIBUTE_AS: e.addAS(a.name, a.count ? a.bytes : nullptr, a.count); break;
        case ATTRIBUTE_UN: e.addUN(a.name, a.count ? a.units : nullptr, a.count); break;
        }
    }
    e.finish();
    if (e.length() != size || memcmp(e.text(), data, size) != 0) abort();
    std::string json;
    appendElementJson(&d, "127.0.0.1:1", &json);
    freeDecodedElement(&d);
    return 0;
}
