/*
 * Rebuilds HTTP/1.0 and 1.1 exchanges from a connection's recorded chunks. streamOf joins one
 * direction's data bytes into a Stream that maps each offset back to its chunk's times, and
 * rebuild walks the client stream request by request, pairing each with the next final response on
 * the server stream. parseHttpChunks decides which direction is the client and applies an
 * HttpResume so parsing continues after exchanges already consumed, their bytes gone but their
 * offsets kept through Stream::base. For an unknown origin it retries with the roles swapped, and
 * parseHttpConnection parses the decrypted plaintext instead when there is any, adding only the
 * ciphertext's non-data chunks.
 */
#include "http_exchanges.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// ASCII only, independent of the C locale.
int tolowerAscii(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

}  // namespace

bool equalsIgnoreCase(const std::string& a, const char* b) {
    // Only ASCII letters fold; b must be NUL-terminated.
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolowerAscii(a[i]) != tolowerAscii(b[i])) return false;
    return true;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

namespace {

// One direction of the connection: its bytes and the call each came with.
struct Stream {
    // bytes is this direction's data joined in chunk order; starts has one entry per data chunk
    // and is strictly increasing because empty chunks are skipped.
    std::string bytes;
    std::vector<size_t> starts;  // offset where each chunk begins
    // Both run parallel to starts, one value per data chunk.
    std::vector<int64_t> timestamps, completions;
    bool finished = false;  // its sender closed it
    bool reset = false;     // the connection was reset
    size_t base = 0;        // bytes of the stream before these (read earlier)

    size_t chunkAt(size_t offset) const {
        // Index of the chunk holding offset, the last start not after it; offsets past the end map
        // to the last chunk.
        auto it = std::upper_bound(starts.begin(), starts.end(), offset);
        return it == starts.begin() ? 0 : (size_t)(it - starts.begin()) - 1;
    }
    int64_t timestampAt(size_t offset) const {
        // With no data chunks every time reads as 0.
        return timestamps.empty() ? 0 : timestamps[chunkAt(offset)];
    }
    int64_t completedAt(size_t offset) const {
        return completions.empty() ? 0 : completions[chunkAt(offset)];
    }
};

Stream streamOf(const std::vector<Chunk>& chunks, bool fromProgram) {
    Stream s;
    for (const Chunk& chunk : chunks) {
        // A reset from either side marks both directions, while a FIN counts only for its own
        // sender.
        if (chunk.kind == CHUNK_RESET) s.reset = true;
        if (chunk.fromProgram != fromProgram) continue;
        if (chunk.kind == CHUNK_FIN) s.finished = true;
        if (chunk.kind != CHUNK_DATA || chunk.bytes.empty()) continue;
        s.starts.push_back(s.bytes.size());
        s.timestamps.push_back(chunk.timestamp);
        // A completion time of 0 falls back to the call's own timestamp.
        s.completions.push_back(chunk.completed != 0 ? chunk.completed : chunk.timestamp);
        s.bytes += chunk.bytes;
    }
    return s;
}

bool isTokenChar(unsigned char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           (ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

bool isToken(const std::string& s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (!isTokenChar((unsigned char)ch)) return false;
    return true;
}

// Any other version string makes the start line fail, and with it the stream counts as not HTTP.
bool isVersion(const std::string& s) { return s == "HTTP/1.0" || s == "HTTP/1.1"; }

// The line at pos without its line end; false when no line feed follows.
bool readLine(const std::string& bytes, size_t pos, std::string* line, size_t* next) {
    // A bare line feed also ends a line; a carriage return is dropped only just before it.
    size_t lf = bytes.find('\n', pos);
    if (lf == std::string::npos) return false;
    size_t end = lf > pos && bytes[lf - 1] == '\r' ? lf - 1 : lf;
    line->assign(bytes, pos, end - pos);
    *next = lf + 1;
    return true;
}

std::vector<std::string> splitStartLine(const std::string& line, int parts) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Splits on single spaces into at most parts pieces, the last keeping the rest: 'HTTP/1.1 404
    // Not Found' gives 'HTTP/1.1', '404' and 'Not Found', while fewer spaces give fewer pieces.
    for (int i = 0; i < parts - 1; ++i) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string::npos) break;
        out.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    out.push_back(line.substr(pos));
    return out;
}

bool parseRequestLine(const std::string& line, HttpMessage* m) {
    std::vector<std::string> p = splitStartLine(line, 3);
    // A target containing a space pushes part of it into the third piece, which then fails
    // isVersion; tabs are refused on the next line.
    if (p.size() != 3 || !isToken(p[0]) || p[1].empty() || !isVersion(p[2])) return false;
    if (p[1].find_first_of(" \t") != std::string::npos) return false;
    m->method = p[0];
    m->target = p[1];
    m->version = p[2];
    return true;
}

bool parseStatusLine(const std::string& line, HttpMessage* m) {
    std::vector<std::string> p = splitStartLine(line, 3);
    // The reason phrase is optional, so 'HTTP/1.1 200' parses with an empty reason.
    if (p.size() < 2 || !isVersion(p[0]) || p[1].size() != 3) return false;
    for (char ch : p[1])
        if (ch < '0' || ch > '9') return false;
    m->version = p[0];
    m->status = atoi(p[1].c_str());
    m->reason = p.size() == 3 ? p[2] : std::string();
    return true;
}

enum HeadResult { HEAD_OK, HEAD_INCOMPLETE, HEAD_BAD };

// Start line (checked by startLine) and header fields up to the empty line.
template <typename StartLine>
HeadResult parseHead(const std::string& bytes, size_t pos, StartLine startLine, HttpMessage* m,
                     size_t* bodyStart) {
    std::string line;
    size_t next;
    if (!readLine(bytes, pos, &line, &next)) {
        // A partial first line still tells whether this is HTTP at all.
        std::string head = bytes.substr(pos, std::min<size_t>(bytes.size() - pos, 16));
        bool plausible = true;
        for (char ch : head)
            if ((unsigned char)ch < 0x20 || (unsigned char)ch > 0x7E) plausible = false;
        return plausible ? HEAD_INCOMPLETE : HEAD_BAD;
    }
    if (!startLine(line, m)) return HEAD_BAD;
    for (;;) {
        size_t at = next;
        // A head without its empty line is incomplete; fields read so far stay in m.
        if (!readLine(bytes, at, &line, &next)) return HEAD_INCOMPLETE;
        if (line.empty()) break;
        // A continuation line joins the previous field with one space; one that comes before any
        // field fails the name check below.
        if ((line[0] == ' ' || line[0] == '\t') && !m->headers.empty()) {
            m->headers.back().value += " " + trim(line);  // folded line
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || !isToken(line.substr(0, colon))) return HEAD_BAD;
        m->headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
    }
    // headersSize counts from the start line through the empty line, line ends included.
    m->headersSize = next - pos;
    *bodyStart = next;
    return HEAD_OK;
}

bool lastCodingIsChunked(const std::string* te) {
    if (te == nullptr) return false;
    // Only the last coding decides: 'gzip, chunked' is chunked, 'chunked, gzip' is not.
    size_t comma = te->rfind(',');
    std::string last = trim(comma == std::string::npos ? *te : te->substr(comma + 1));
    return equalsIgnoreCase(last, "chunked");
}

// Framing that is not chunked as it claims: said where, and the bytes from
// there on kept as they are.
size_t malformedAt(const std::string& bytes, size_t pos, size_t base, const char* what,
                   HttpMessage* m) {
    char text[96];
    // The offset counts from the start of the whole stream, bytes before base included.
    snprintf(text, sizeof text, "%s at offset %zu", what, base + pos);
    m->malformed = text;
    m->body.append(bytes, pos, std::string::npos);
    // Returning the stream's end means nothing after this point is parsed as another message.
    return bytes.size();
}

bool isChunkSize(const std::string& digits) {
    // At most 15 hex digits, 60 bits, so strtoull cannot overflow.
    if (digits.empty() || digits.size() > 15) return false;
    return digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Body framed by chunks; returns the end of the framing (or of the stream).
size_t readChunked(const std::string& bytes, size_t pos, size_t base, HttpMessage* m) {
    std::string line;
    size_t next;
    for (;;) {
        if (!readLine(bytes, pos, &line, &next)) {
            // Without a line feed yet, up to 64 bytes may still become a size line; more is
            // treated as a bad size.
            if (bytes.size() - pos > 64) return malformedAt(bytes, pos, base, "bad chunk size", m);
            return bytes.size();
        }
        // Chunk extensions after ';' are ignored.
        std::string digits = trim(line.substr(0, line.find(';')));
        if (!isChunkSize(digits)) return malformedAt(bytes, pos, base, "bad chunk size", m);
        unsigned long long size = strtoull(digits.c_str(), nullptr, 16);
        pos = next;
        if (size == 0) {
            // Trailer fields, then the empty line.
            while (readLine(bytes, pos, &line, &next)) {
                pos = next;
                if (line.empty()) {
                    m->complete = true;
                    return pos;
                }
            }
            return bytes.size();
        }
        size_t take = (size_t)std::min<unsigned long long>(size, bytes.size() - pos);
        m->body.append(bytes, pos, take);
        pos += take;
        // A chunk cut off by the end of the stream leaves the message incomplete, with the bytes
        // so far in its body.
        if (take < size) return bytes.size();
        if (!readLine(bytes, pos, &line, &next)) {
            // Two or more bytes with no line feed anywhere after them cannot be the line end that
            // must follow chunk data.
            if (pos + 2 <= bytes.size()) return malformedAt(bytes, pos, base, "no line end after a chunk", m);
            return bytes.size();
        }
        if (!line.empty()) return malformedAt(bytes, pos, base, "no line end after a chunk", m);
        pos = next;
    }
}

enum BodyKind { BODY_NONE, BODY_LENGTH, BODY_CHUNKED, BODY_TO_END };

// Reads the body of the given kind; returns where the next message starts.
size_t readBody(const Stream& s, size_t pos, BodyKind kind, unsigned long long length,
                HttpMessage* m) {
    size_t end = pos;
    switch (kind) {
    case BODY_NONE:
        m->complete = true;
        break;
    case BODY_LENGTH: {
        // Content-Length may exceed what was recorded; the body is then what is there and the
        // message is incomplete.
        size_t take = (size_t)std::min<unsigned long long>(length, s.bytes.size() - pos);
        m->body.assign(s.bytes, pos, take);
        m->complete = take == length;
        end = pos + take;
        break;
    }
    case BODY_CHUNKED:
        m->chunked = true;
        end = readChunked(s.bytes, pos, s.base, m);
        break;
    case BODY_TO_END:
        m->body.assign(s.bytes, pos, std::string::npos);
        end = s.bytes.size();
        // Ended by its sender's close; a reset cuts it short. Without either
        // the recording ended: complete as far as anyone can tell.
        m->complete = s.finished || !s.reset;
        break;
    }
    // bodyWireSize counts the framing too, so for a chunked body it exceeds body.size().
    m->bodyWireSize = end - pos;
    return end;
}

bool contentLength(const HttpMessage& m, unsigned long long* length) {
    const std::string* v = findHeader(m.headers, "Content-Length");
    if (v == nullptr) return false;
    // At most 18 digits fit in an unsigned long long. An invalid value such as '12, 12' counts as
    // no Content-Length, so a request gets no body and a response runs to the end of the stream.
    if (v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos)
        return false;
    *length = strtoull(v->c_str(), nullptr, 10);
    return true;
}

void stamp(const Stream& s, size_t from, size_t to, HttpMessage* m) {
    m->firstTimestamp = s.timestampAt(from);
    m->firstCompleted = s.completedAt(from);
    // lastCompleted comes from the chunk holding the message's last byte; an empty range uses its
    // first.
    m->lastCompleted = s.completedAt(to > from ? to - 1 : from);
}

// done: exchanges read before these streams begin.
void rebuild(const Stream& client, const Stream& server, size_t done, HttpConnection* out) {
    // c and s are offsets into the client and server streams and only move forward; s moves only
    // when a response is read.
    size_t c = 0, s = 0;
    char note[160];
    while (c < client.bytes.size()) {
        HttpExchange x;
        size_t bodyStart = 0;
        HeadResult head = parseHead(client.bytes, c, parseRequestLine, &x.request, &bodyStart);
        if (head != HEAD_OK) {
            // A head that ends early is HTTP once its request line was.
            size_t read = done + out->exchanges.size();
            // Example: a first request that has its request line but no empty line yet is 'request
            // 1 cut short in its head', while a stream whose first bytes are binary is 'not HTTP'.
            bool cut = head == HEAD_INCOMPLETE && (read > 0 || !x.request.method.empty());
            if (cut)
                snprintf(note, sizeof note, "request %zu cut short in its head", read + 1);
            else if (read == 0)
                snprintf(note, sizeof note, "not HTTP");
            else
                snprintf(note, sizeof note, "not HTTP after %zu exchanges", read);
            out->note = note;
            return;
        }
        unsigned long long length = 0;
        BodyKind kind = BODY_NONE;
        // A request with neither chunked coding nor a valid Content-Length has no body.
        if (lastCodingIsChunked(findHeader(x.request.headers, "Transfer-Encoding")))
            kind = BODY_CHUNKED;
        else if (contentLength(x.request, &length))
            kind = BODY_LENGTH;
        size_t end = readBody(client, bodyStart, kind, length, &x.request);
        stamp(client, c, end, &x.request);
        if (!x.request.malformed.empty())
            out->note = "request " + std::to_string(done + out->exchanges.size() + 1) +
                        ": malformed chunked framing (" + x.request.malformed +
                        " of the client's stream), the rest kept as transferred";
        c = end;

        // Its response, after any interim (1xx) ones.
        bool tunnel = false;
        // When the server stream is exhausted the request keeps no response, and pipelined
        // requests after it are still read.
        while (s < server.bytes.size()) {
            HttpMessage r;
            head = parseHead(server.bytes, s, parseStatusLine, &r, &bodyStart);
            if (head != HEAD_OK) {
                snprintf(note, sizeof note, "response %zu %s", done + out->exchanges.size() + 1,
                         head == HEAD_BAD ? "is not HTTP" : "cut short in its head");
                out->note = note;
                // An unreadable response ends the server stream, so later requests get no
                // response.
                s = server.bytes.size();
                break;
            }
            // 101 is a final response: it switches the connection to another protocol.
            bool interim = r.status >= 100 && r.status < 200 && r.status != 101;
            kind = BODY_TO_END;
            // These responses have no body whatever their headers say; a response with neither
            // length nor chunked coding runs to the end of the stream.
            if (interim || r.status == 204 || r.status == 304 || r.status == 101 ||
                x.request.method == "HEAD" ||
                (x.request.method == "CONNECT" && r.status >= 200 && r.status < 300))
                kind = BODY_NONE;
            else if (lastCodingIsChunked(findHeader(r.headers, "Transfer-Encoding")))
                kind = BODY_CHUNKED;
            else if (contentLength(r, &length))
                kind = BODY_LENGTH;
            end = readBody(server, bodyStart, kind, length, &r);
            stamp(server, s, end, &r);
            if (!r.malformed.empty())
                out->note = "response " + std::to_string(done + out->exchanges.size() + 1) +
                            ": malformed chunked framing (" + r.malformed +
                            " of the server's stream), the rest kept as transferred";
            s = end;
            if (interim) continue;
            tunnel = r.status == 101 ||
                     (x.request.method == "CONNECT" && r.status >= 200 && r.status < 300);
            x.hasResponse = true;
            x.response = std::move(r);
            // Whole, and framed so that no later byte can belong to it.
            x.settled = !tunnel && kind != BODY_TO_END && x.request.complete &&
                        x.request.malformed.empty() && x.response.complete &&
                        x.response.malformed.empty();
            break;
        }
        // End offsets include base so they stay valid across resumed parses; writeSettled drops
        // bytes by them.
        x.requestEnd = client.base + c;
        x.responseEnd = server.base + s;
        out->exchanges.push_back(std::move(x));
        // Later requests of a pipeline still count when no answer came.
        if (tunnel) {
            // Bytes after an upgrade or tunnel belong to another protocol and are not parsed.
            if (c < client.bytes.size()) out->note = "the connection left HTTP (upgrade or tunnel)";
            return;
        }
    }
}

}  // namespace

const std::string* findHeader(const std::vector<HttpHeader>& headers, const char* name) {
    // Returns the first match as a pointer into headers, valid only while that vector is
    // unchanged.
    for (const HttpHeader& h : headers)
        if (equalsIgnoreCase(h.name, name)) return &h.value;
    return nullptr;
}

HttpConnection parseHttpChunks(const std::vector<Chunk>& chunks, ConnectionOrigin origin,
                               const HttpResume& resume) {
    Stream sent = streamOf(chunks, true), received = streamOf(chunks, false);
    HttpConnection out;
    for (const Chunk& k : chunks)
        if (k.kind == CHUNK_RESET && out.resetError == 0) {
            out.resetError = k.error;
            resetSide(k.error, &out.resetByProgram);
        }
    size_t done = resume.exchanges;
    // A resumed parse keeps the earlier roles; otherwise the program is the client unless the
    // connection was accepted.
    bool programIsClient = done > 0 ? resume.programIsClient : origin != ORIGIN_ACCEPTED;
    out.programIsClient = programIsClient;
    if (sent.bytes.empty() && received.bytes.empty()) {
        // With no bytes left a resumed connection is still HTTP, while a fresh one is noted 'no
        // data', which finished() skips without a note.
        out.isHttp = done > 0;
        if (done == 0) out.note = "no data";
        return out;
    }
    Stream& client = programIsClient ? sent : received;
    Stream& server = programIsClient ? received : sent;
    // The bases make offsets and notes count from the connection's start, not from the buffered
    // bytes.
    client.base = resume.clientBytes;
    server.base = resume.serverBytes;
    rebuild(client, server, done, &out);
    // The swapped parse is kept only when it found exchanges; otherwise the first attempt's note
    // remains.
    if (out.exchanges.empty() && done == 0 && origin == ORIGIN_UNKNOWN) {
        // Unknown opening: the program may have been the server.
        HttpConnection other;
        other.programIsClient = false;
        other.resetError = out.resetError;
        other.resetByProgram = out.resetByProgram;
        rebuild(received, sent, 0, &other);
        if (!other.exchanges.empty()) out = std::move(other);
    }
    out.isHttp = done > 0 || !out.exchanges.empty();
    if (!out.isHttp && out.note.empty()) out.note = "not HTTP";
    return out;
}

HttpConnection parseHttpConnection(const RecordedConnection& connection,
                                   const HttpResume& resume) {
    if (connection.plaintext.chunks.empty())
        return parseHttpChunks(connection.chunks, connection.origin, resume);
    // The plaintext, and whether the encrypted connection was reset.
    std::vector<Chunk> chunks = connection.plaintext.chunks;
    // Only non-data chunks come from the ciphertext, because the plaintext replaces its data.
    for (const Chunk& k : connection.chunks)
        if (k.kind != CHUNK_DATA) chunks.push_back(k);
    // stable_sort by ticket interleaves them, and equal tickets keep the plaintext chunks before
    // the ciphertext ones.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk& a, const Chunk& b) { return a.ticket < b.ticket; });
    HttpConnection out = parseHttpChunks(chunks, connection.origin, resume);
    out.fromPlaintext = true;
    return out;
}
