/*
 * Turns decoded elements into a HAR or pcapng file by one of two routes. When streaming,
 * startRecording gives the collector a writer over its output and a RecordingStream that feeds
 * that writer. collectElement adds elements, releaseRecording places those whose hold has passed,
 * and finishRecording ends the stream before the writer. In whole mode the elements are kept and
 * finishRecording renders them at once through buildRecordingModel, with TLS decryption first when
 * a key log is given. renderRecording takes the streaming route into a string unless a key log
 * calls for the whole model.
 */
#include "recording_output.h"

#include <string.h>

#include "har_writer.h"
#include "pcapng_writer.h"
#if ORV_TLS_DECRYPT
#include "tls_plaintext.h"
#endif

// The match is exact and case-sensitive, so "HAR" fails. On no match *format is left untouched.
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

namespace {

// The writer is made first because the stream is given it as its sink. With keepChunks false,
// connections reach the writer's finished() without their chunks, so each writer must take what it
// needs in data().
void start(RecordingCollector* collector, RecordingFormat format, uint64_t holdMillis) {
    if (format == FORMAT_HAR)
        collector->writer.reset(new HarWriter(&collector->output));
    else
        collector->writer.reset(new PcapngWriter(&collector->output));
    // Both writers keep what they need of the chunks as they come.
    collector->stream.reset(
        new RecordingStream(collector->writer.get(), kRecordingWindow, false, holdMillis));
}

// A collector that was never started, or is already finished, has no stream and counts as success.
// The stream's finish places its waiting elements into the writer before end() writes the file's
// closing part.
bool finish(RecordingCollector* collector) {
    if (!collector->stream) return true;
    collector->stream->finish();
    collector->writer->end();
    collector->stream.reset();
    collector->writer.reset();
    return !collector->output.failed;
}

}  // namespace

// The model's file, its TLS connections decrypted with the key log.
std::string renderWhole(const std::vector<RecordedElement>& elements, RecordingFormat format,
                        const KeyLog* keys) {
    RecordingModel model = buildRecordingModel(elements);
#if ORV_TLS_DECRYPT
    // The pcapng needs only the secrets: Wireshark decrypts with them.
    if (keys != nullptr) decryptTlsConnections(&model, *keys, format == FORMAT_HAR);
#else
    (void)keys;
#endif
    return format == FORMAT_HAR ? writeHar(model) : writePcapng(model);
}

void startRecording(RecordingCollector* collector, RecordingFormat format, FILE* out, bool whole,
                    uint64_t holdMillis) {
    // Raw and JSON leave the collector untouched, so later calls find no stream and do nothing.
    if (!isWholeRecordingFormat(format)) return;
    collector->format = format;
    collector->output.file = out;
    collector->whole = whole;
    // Whole mode starts no stream; holdMillis goes unused because everything is rendered at
    // finish.
    if (!whole) start(collector, format, holdMillis);
}

void collectElement(RecordingCollector* collector, const DecodedElement& element, uint64_t now) {
    if (collector->whole)
        collector->elements.push_back(recordedElementFrom(element));
    else if (collector->stream)
        collector->stream->add(recordedElementFrom(element), now);
}

uint64_t releaseRecording(RecordingCollector* collector, uint64_t now) {
    return collector->stream ? collector->stream->release(now) : UINT64_MAX;
}

bool finishRecording(RecordingCollector* collector, const KeyLog* keys) {
    if (collector->whole) {
        // Clearing whole means finish() below finds no stream and succeeds, and a second call
        // writes nothing more.
        collector->output.put(renderWhole(collector->elements, collector->format, keys));
        collector->elements.clear();
        collector->whole = false;
    }
    bool ok = finish(collector);
    // A failed flush counts as a failed write, since buffered bytes may only fail to reach the
    // file here.
    if (collector->output.file != nullptr && fflush(collector->output.file) != 0) ok = false;
    return ok;
}

std::string renderRecording(const std::vector<RecordedElement>& elements, RecordingFormat format,
                            const KeyLog* keys) {
    if (!isWholeRecordingFormat(format)) return std::string();
    // A key log needs the whole model, so it takes the non-streaming path. Without one, the file
    // is built exactly as a saved recording is streamed: no hold, so it depends on the elements
    // alone.
    if (keys != nullptr) return renderWhole(elements, format, keys);
    std::string text;
    RecordingCollector collector;
    collector.output.text = &text;
    start(&collector, format, UINT64_MAX);
    for (const RecordedElement& e : elements) collector.stream->add(e);
    finish(&collector);
    return text;
}

