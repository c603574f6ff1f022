// HTTP/1.0 and HTTP/1.1 exchanges rebuilt from the two byte streams of one
// recorded connection: requests from the client's stream, responses from the
// server's, paired in order (keep-alive and pipelining alike), bodies by
// Content-Length, chunked transfer coding or the end of the stream.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "recording_model.h"

struct HttpHeader {
    std::string name;   // as transferred (bytes, usually ASCII)
    std::string value;  // leading and trailing blanks removed
};

struct HttpMessage {
    // Request: method, target, version. Response: version, status, reason.
    std::string method, target, version;
    int status = 0;
    std::string reason;
    std::vector<HttpHeader> headers;
    size_t headersSize = 0;   // start line through the empty line, in bytes
    std::string body;         // chunk framing removed; no content decoding
    size_t bodyWireSize = 0;  // body bytes as transferred (framing included)
    bool complete = false;    // head and the whole body are in the recording
    bool chunked = false;
    int64_t firstTimestamp = 0;  // of the call that carried its first byte
    int64_t lastTimestamp = 0;   // ... and its last byte
};

struct HttpExchange {
    HttpMessage request;
    bool hasResponse = false;
    HttpMessage response;
};

struct HttpConnection {
    bool isHttp = false;
    bool programIsClient = true;
    bool overTls = false;  // read from decrypted TLS: https
    std::vector<HttpExchange> exchanges;
    std::string note;  // why it is not HTTP, or where HTTP stopped
};

HttpConnection parseHttpConnection(const RecordedConnection& connection);

// The value of the first header of that name (case-insensitive), or null.
const std::string* findHeader(const std::vector<HttpHeader>& headers, const char* name);
