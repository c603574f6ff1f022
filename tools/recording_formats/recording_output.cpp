#include "recording_output.h"

#include <string.h>

#include "har_writer.h"
#include "pcapng_writer.h"
#if ORV_TLS_DECRYPT
#include "tls_plaintext.h"
#endif

bool parseRecordingFormat(const char* name, RecordingFormat* format) {
    static const struct {
        const char* name;
        RecordingFormat format;
    } kFormats[] = {
        {"raw", FORMAT_RAW}, {"json", FORMAT_JSON}, {"har", FORMAT_HAR}, {"pcapng", FORMAT_PCAPNG}};
    for (const auto& f : kFormats)
        if (strcmp(name, f.name) == 0) {
            *format = f.format;
            return true;
        }
    return false;
}

bool isWholeRecordingFormat(RecordingFormat format) {
    return format == FORMAT_HAR || format == FORMAT_PCAPNG;
}

void collectElement(RecordingCollector* collector, const DecodedElement& element) {
    collector->elements.push_back(recordedElementFrom(element));
}

std::string renderRecording(const RecordingCollector& collector, RecordingFormat format,
                            const KeyLog* keys) {
    if (!isWholeRecordingFormat(format)) return std::string();
    RecordingModel model = buildRecordingModel(collector.elements);
#if ORV_TLS_DECRYPT
    // The pcapng needs only the secrets: Wireshark decrypts with them.
    if (keys != nullptr) decryptTlsConnections(&model, *keys, format == FORMAT_HAR);
#else
    (void)keys;
#endif
    return format == FORMAT_HAR ? writeHar(model) : writePcapng(model);
}
