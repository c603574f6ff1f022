// libFuzzer target of the whole-recording formats: the input is a raw
// recording (element lines); every line that decodes joins the recording,
// which is then rebuilt into connections and written as HAR and pcapng.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "har_writer.h"
#include "pcapng_writer.h"
#include "recording_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<RecordedElement> elements;
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n') ++end;
        if (end < size) ++end;
        DecodedElement element;
        char error[256];
        if (decodeElement(text + pos, end - pos, &element, error, sizeof error)) {
            elements.push_back(recordedElementFrom(element));
            freeDecodedElement(&element);
        }
        pos = end;
    }
    RecordingModel model = buildRecordingModel(elements);
    std::string har = writeHar(model);
    std::string capture = writePcapng(model);
    return har.empty() || capture.size() < 28 ? -1 : 0;
}
