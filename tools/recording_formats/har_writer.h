// HAR 1.2 (HTTP Archive) of a recording: one entry per HTTP exchange, in the
// order the exchanges started. Bodies are kept byte for byte as transferred
// (chunk framing removed, no content decoding): text as is, anything that is
// not UTF-8 text as base64 with "encoding": "base64" (also on postData).
// Connections that are not HTTP are named in the log's comment.
#pragma once
#include <stdint.h>

#include <string>

#include "recording_model.h"

// The whole HAR text (UTF-8 JSON, two-space indented, ending in a line feed).
std::string writeHar(const RecordingModel& model);

// "2008-01-10T21:20:00.000Z" for 1200000000000.
std::string isoTimestamp(int64_t millis);
