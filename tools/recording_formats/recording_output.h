// The recording agent's output formats. "raw" and "json" are written element
// by element as they arrive; "har" and "pcapng" describe the whole recording
// and are rendered once, when the agent stops, from the elements kept here.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

#include "recording_model.h"

enum RecordingFormat { FORMAT_RAW, FORMAT_JSON, FORMAT_HAR, FORMAT_PCAPNG };

// "raw", "json", "har", "pcapng".
bool parseRecordingFormat(const char* name, RecordingFormat* format);
bool isWholeRecordingFormat(RecordingFormat format);

struct RecordingCollector {
    std::vector<RecordedElement> elements;
};

void collectElement(RecordingCollector* collector, const DecodedElement& element);
struct KeyLog;
// The whole file in a whole-recording format; empty for the others. With a
// key log (builds with TLS decryption only), TLS connections are decrypted.
std::string renderRecording(const RecordingCollector& collector, RecordingFormat format,
                            const KeyLog* keys = nullptr);
