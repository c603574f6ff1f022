// HAR 1.2 (HTTP Archive) of a recording: one entry per HTTP exchange, in the
// order the connections ended (their exchanges in order), written as each
// connection ends; the pages (one per process) and the notes come last. Bodies are kept byte for byte as transferred
// (chunk framing removed, no content decoding): text as is, anything that is
// not UTF-8 text as base64 with "encoding": "base64" (also on postData).
// Connections that are not HTTP are named in the log's comment.
#pragma once
#include <stdint.h>

#include <string>

#include "recording_model.h"

#include <map>
#include <vector>

// Writes the HAR as the builder tells; finish() ends the file.
class HarWriter : public RecordingSink {
public:
    explicit HarWriter(WriterOutput* out);
    void process(RecordedProcess p) override;
    void finished(RecordedConnection c) override;
    void datagram(RecordedDatagram d) override;
    void note(std::string text) override;
    void end() override;

private:
    static std::string reindent(const std::string& text, const char* by);
    static const size_t kMaxNotes = 10000;
    WriterOutput* out_;
    size_t entries_ = 0, datagrams_ = 0, moreNotes_ = 0;
    std::map<int32_t, RecordedProcess> processes_;
    std::map<int32_t, std::string> pageStarts_;  // pid -> its first entry's start
    std::vector<std::string> notes_;
};

// The whole HAR text (UTF-8 JSON, two-space indented, ending in a line feed).
std::string writeHar(const RecordingModel& model);

// "2008-01-10T21:20:00.000Z" for 1200000000000.
std::string isoTimestamp(int64_t millis);
