// The recording agent's output formats. "raw" and "json" are written element
// by element as they arrive. "har" and "pcapng" describe the whole recording
// but are written as it goes too: the collector keeps only a window of
// elements to put in order, the open connections and (for HAR) their bytes
// until they end. Live, an element leaves the window once it has waited
// kRecordingHoldMillis, so a quiet program's traffic is written promptly.
#pragma once
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "recording_model.h"

enum RecordingFormat { FORMAT_RAW, FORMAT_JSON, FORMAT_HAR, FORMAT_PCAPNG };

// "raw", "json", "har", "pcapng".
bool parseRecordingFormat(const char* name, RecordingFormat* format);
bool isWholeRecordingFormat(RecordingFormat format);

struct RecordingCollector {
    RecordingFormat format = FORMAT_RAW;
    WriterOutput output;
    std::unique_ptr<RecordingSink> writer;
    std::unique_ptr<RecordingStream> stream;
    bool whole = false;  // the elements are kept and the file written at the end
    std::vector<RecordedElement> elements;
};

// Elements that wait to be put in order: delivery threads and processes
// interleave by less than this.
const size_t kRecordingWindow = 8192;
// Live, how long the next element in order waits for any that should come
// before it. Elements that belong together are apart by the scheduling of
// the recorder's delivery threads and of the agent's passes (milliseconds),
// or by the recorder's first retry after a failed delivery (100 ms); a second
// covers those ten times over and still shows an exchange as it happens.
const uint64_t kRecordingHoldMillis = 1000;

// Starts a whole-recording format's file on out (nothing for the others).
// whole: keep every element and write the file at the end (TLS decryption
// with a key log needs the whole recording). holdMillis: live, see
// kRecordingHoldMillis; UINT64_MAX (converting a saved recording) waits for
// the window only, so that the file depends on the elements alone.
void startRecording(RecordingCollector* collector, RecordingFormat format, FILE* out,
                    bool whole = false, uint64_t holdMillis = UINT64_MAX);
// now: when the element arrived, in milliseconds of the caller's clock.
void collectElement(RecordingCollector* collector, const DecodedElement& element, uint64_t now = 0);
// Writes what has waited its hold by now; returns when more will have
// (UINT64_MAX: nothing waits for time).
uint64_t releaseRecording(RecordingCollector* collector, uint64_t now);
struct KeyLog;
// Writes the rest of the file; false when a write failed. With a key log
// (builds with TLS decryption only; whole collectors), TLS connections are
// decrypted.
bool finishRecording(RecordingCollector* collector, const KeyLog* keys = nullptr);
// The whole file of a whole-recording format from decoded elements: as the
// collector streams it, or, with a key log, from the whole model with its TLS
// connections decrypted. Empty for the other formats.
std::string renderRecording(const std::vector<RecordedElement>& elements, RecordingFormat format,
                            const KeyLog* keys = nullptr);
