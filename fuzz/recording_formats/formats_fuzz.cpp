// libFuzzer target of the whole-recording formats: the input is a raw
// recording (element lines); every line that decodes joins the recording,
// which is then rebuilt into connections and written as HAR and pcapng, whole
// and as the agent streams them (also with a window of two, where elements
// are placed almost in arrival order). HAR entries written as exchanges
// complete must be the entries of the whole model, and its notes the same.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "har_writer.h"
#include "pcapng_writer.h"
#include "recording_model.h"
#include "recording_output.h"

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
    std::string streamedHar = renderRecording(elements, FORMAT_HAR);
    std::string streamedCapture = renderRecording(elements, FORMAT_PCAPNG);
    std::string narrow;
    WriterOutput out;
    out.text = &narrow;
    {
        HarWriter writer(&out);
        RecordingStream stream(&writer, 2, true);
        for (const RecordedElement& e : elements) stream.add(e);
        stream.finish();
        writer.end();
    }
    {
        PcapngWriter writer(&out);
        RecordingStream stream(&writer, 2, false);
        for (const RecordedElement& e : elements) stream.add(e);
        stream.finish();
    }
    {
        // Placed exactly as the whole model, written as the exchanges complete.
        std::string early;
        WriterOutput to;
        to.text = &early;
        HarWriter writer(&to);
        RecordingStream stream(&writer, SIZE_MAX, false);
        for (const RecordedElement& e : elements) stream.add(e);
        stream.finish();
        writer.end();
        using Json = nlohmann::ordered_json;
        auto entries = [](const std::string& text) {
            Json log = Json::parse(text)["log"];
            std::vector<std::string> out;
            for (const Json& e : log["entries"]) out.push_back(e.dump());
            // Notes come in the order they arise, which differs between the two.
            std::string comment = log.value("comment", "");
            for (size_t at = 0; at <= comment.size();) {
                size_t end = std::min(comment.find('\n', at), comment.size());
                out.push_back("note: " + comment.substr(at, end - at));
                at = end + 1;
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        if (entries(early) != entries(har)) __builtin_trap();
    }
    return har.empty() || capture.size() < 28 || streamedHar.empty() || narrow.empty() ? -1 : 0;
}
