// HAR 1.2 (HTTP Archive) of a recording: one entry per HTTP exchange, written
// as soon as later bytes can no longer change it (whole, framed by length or
// chunks), else when its connection ends; a connection's exchanges in order,
// across connections in the order they were written. The pages (one per
// process) and the notes come last. Bodies are kept byte for byte as transferred
// (chunk framing removed, no content decoding): text as is, anything that is
// not UTF-8 text as base64 with "encoding": "base64" (also on postData).
// Connections that are not HTTP are named in the log's comment.
#pragma once
#include <stdint.h>

#include <string>

#include "http_exchanges.h"
#include "recording_model.h"

#include <map>
#include <unordered_map>
#include <vector>

// Writes the HAR as the builder tells; finish() ends the file.
class HarWriter : public RecordingSink {
public:
    explicit HarWriter(WriterOutput* out);
    void process(RecordedProcess p) override;
    void data(const RecordedConnection& c, const Chunk& chunk, bool plaintext) override;
    void finished(RecordedConnection c) override;
    void datagram(RecordedDatagram d) override;
    void note(std::string text) override;
    void end() override;

private:
    // An open connection's bytes not yet written as entries.
    struct Open {
        std::vector<Chunk> chunks, plain;
        bool hasPlaintext = false;
        HttpResume resume;
        size_t held = 0;    // data bytes in chunks or plain
        size_t readAt = 0;  // read again once held reaches this
        bool programIsClient = true;
        bool lastFromServer = false;
    };
    void writeSettled(const RecordedConnection& c, Open& o);
    void write(const RecordedConnection& c, const HttpConnection& http, const HttpExchange& x,
               bool first);
    static std::string reindent(const std::string& text, const char* by);
    static const size_t kMaxNotes = 10000;
    WriterOutput* out_;
    size_t entries_ = 0, datagrams_ = 0, moreNotes_ = 0;
    std::map<int32_t, RecordedProcess> processes_;
    std::map<int32_t, std::string> pageStarts_;  // pid -> its first entry's start
    std::vector<std::string> notes_;
    std::unordered_map<unsigned, Open> open_;
};

// The whole HAR text (UTF-8 JSON, two-space indented, ending in a line feed).
std::string writeHar(const RecordingModel& model);

// "2008-01-10T21:20:00.000Z" for 1200000000000.
std::string isoTimestamp(int64_t millis);
