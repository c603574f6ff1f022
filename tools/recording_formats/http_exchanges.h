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

// Header names compare without regard to ASCII case.
bool equalsIgnoreCase(const std::string& a, const char* b);
// s without leading and trailing blanks (and a trailing carriage return).
std::string trim(const std::string& s);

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
    // Where the chunked framing went wrong, as "... at offset N" of its
    // direction's stream; the bytes from there on are in body as transferred.
    std::string malformed;
    int64_t firstTimestamp = 0;  // the call that carried its first byte began
    int64_t firstCompleted = 0;  // ... and completed
    int64_t lastCompleted = 0;   // the call with its last byte completed
};

struct HttpExchange {
    HttpMessage request;
    bool hasResponse = false;
    HttpMessage response;
    // Where the request and its response end in their streams, and whether
    // later bytes can no longer change the exchange (both whole, framed by
    // length or chunks, no tunnel after it).
    size_t requestEnd = 0, responseEnd = 0;
    bool settled = false;
};

struct HttpConnection {
    bool isHttp = false;
    bool programIsClient = true;
    bool fromPlaintext = false;  // read from the plaintext of an encrypted connection
    int32_t resetError = 0;      // the connection was reset: the Winsock error
    bool resetByProgram = false;
    std::vector<HttpExchange> exchanges;
    std::string note;  // why it is not HTTP, or where HTTP stopped
};

// Where an earlier reading of the same connection stopped: the exchanges it
// took, which side was the client, and the bytes of each stream those
// exchanges took (no longer among the chunks).
struct HttpResume {
    size_t exchanges = 0;
    bool programIsClient = true;
    size_t clientBytes = 0, serverBytes = 0;
};

// From the plaintext stream when the connection has one, else from its bytes.
HttpConnection parseHttpConnection(const RecordedConnection& connection,
                                   const HttpResume& resume = HttpResume());
// The exchanges of one stream of chunks (ticket order) of a connection of
// that origin.
HttpConnection parseHttpChunks(const std::vector<Chunk>& chunks, ConnectionOrigin origin,
                               const HttpResume& resume = HttpResume());

// The value of the first header of that name (case-insensitive), or null.
const std::string* findHeader(const std::vector<HttpHeader>& headers, const char* name);
