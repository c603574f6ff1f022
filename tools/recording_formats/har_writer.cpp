/*
 * Turns recorded connections into a HAR 1.2 log that is written out piece by piece. The
 * constructor emits the opening of the log object and its entries array, write() appends one entry
 * at a time, and end() closes the array and adds the pages and the log comment, so end() must be
 * the last call. While a connection is open, data() buffers its chunks in an Open record.
 * writeSettled() then reparses them, writes the leading exchanges that can no longer change, drops
 * their bytes and records in HttpResume where parsing resumes, and finished() parses the rest and
 * writes every remaining exchange. Each exchange passes through entryOf, which assembles timings,
 * request, response and comments from the parsed messages.
 */
#include "har_writer.h"

#include <stdio.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "content_decoding.h"
#include "element_decoder.h"
#include "http_exchanges.h"

using Json = nlohmann::ordered_json;

namespace {

// Length of the UTF-8 sequence at s[i], 0 when it is not well formed.
size_t utf8Sequence(const std::string& s, size_t i) {
    // Precondition: i < s.size(). Lead bytes C0 and C1 could only start overlong two-byte forms
    // and F5 to FF only code points above U+10FFFF, so all of them fall through to the final else
    // and yield 0.
    unsigned char c = (unsigned char)s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as malformed, not as partial.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char t = (unsigned char)s[i + k];
        if ((t & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (t & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above
    // U+10FFFF; for example E0 80 80 decodes to 0, which is below 0x800, so it yields 0.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

bool isUtf8(const std::string& s) {
    // An empty string counts as UTF-8.
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Body text that a JSON string carries unchanged: UTF-8 without control
// characters other than tab, line feed and carriage return.
bool isText(const std::string& s) {
    // Control bytes are checked before the UTF-8 pass; DEL (0x7F) is refused as well, and an empty
    // body is text.
    for (char text : s) {
        unsigned char c = (unsigned char)text;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    }
    return isUtf8(s);
}

// Header bytes as a JSON string: UTF-8 if they are, ISO 8859-1 otherwise.
std::string headerText(const std::string& s) {
    // The fallback re-encodes every byte of 0x80 and above as the two-byte UTF-8 form of the same
    // Latin-1 code point, so 0xE9 becomes C3 A9; it applies to the whole string, not only to the
    // bytes that broke UTF-8.
    if (isUtf8(s)) return s;
    std::string out;
    for (char text : s) {
        unsigned char c = (unsigned char)text;
        if (c < 0x80) {
            out.push_back((char)c);
        } else {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void setBody(Json& object, const std::string& body) {
    // Anything that fails isText is stored as base64, and the encoding field tells readers to
    // decode it.
    if (isText(body)) {
        object["text"] = body;
    } else {
        std::string encoded;
        appendBase64(reinterpret_cast<const unsigned char*>(body.data()), body.size(), &encoded);
        object["text"] = encoded;
        object["encoding"] = "base64";
    }
}

Json headersJson(const std::vector<HttpHeader>& headers) {
    Json out = Json::array();
    for (const HttpHeader& h : headers)
        out.push_back({{"name", headerText(h.name)}, {"value", headerText(h.value)}});
    return out;
}

std::vector<std::string> split(const std::string& s, char by) {
    // Always yields at least one part: an empty string gives one empty part and a trailing
    // separator an empty last part, so callers may index parts[0].
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(by, pos);
        parts.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return parts;
        pos = at + 1;
    }
}

Json requestCookies(const std::vector<HttpHeader>& headers) {
    Json out = Json::array();
    for (const HttpHeader& h : headers) {
        // Every Cookie header is split on semicolons; a piece without '=' is skipped, and names
        // and values are trimmed but not unquoted.
        if (!equalsIgnoreCase(h.name, "Cookie")) continue;
        for (const std::string& pair : split(h.value, ';')) {
            size_t eq = pair.find('=');
            if (eq == std::string::npos) continue;
            out.push_back({{"name", headerText(trim(pair.substr(0, eq)))},
                           {"value", headerText(trim(pair.substr(eq + 1)))}});
        }
    }
    return out;
}

Json responseCookies(const std::vector<HttpHeader>& headers) {
    Json out = Json::array();
    for (const HttpHeader& h : headers) {
        if (!equalsIgnoreCase(h.name, "Set-Cookie")) continue;
        std::vector<std::string> parts = split(h.value, ';');
        // parts[0] always exists; a Set-Cookie whose first piece has no '=' is left out entirely,
        // attributes included.
        size_t eq = parts[0].find('=');
        if (eq == std::string::npos) continue;
        Json cookie = {{"name", headerText(trim(parts[0].substr(0, eq)))},
                       {"value", headerText(trim(parts[0].substr(eq + 1)))}};
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string attribute = trim(parts[i]);
            size_t aeq = attribute.find('=');
            // For a flag attribute such as HttpOnly, aeq is npos and substr takes the whole piece
            // as its name.
            std::string name = trim(attribute.substr(0, aeq));
            std::string value = aeq == std::string::npos ? "" : trim(attribute.substr(aeq + 1));
            // Only these four attributes are kept; any other attribute is read and dropped.
            if (equalsIgnoreCase(name, "Path"))
                cookie["path"] = headerText(value);
            else if (equalsIgnoreCase(name, "Domain"))
                cookie["domain"] = headerText(value);
            else if (equalsIgnoreCase(name, "HttpOnly"))
                cookie["httpOnly"] = true;
            else if (equalsIgnoreCase(name, "Secure"))
                cookie["secure"] = true;
        }
        out.push_back(cookie);
    }
    return out;
}

Json queryString(const std::string& url) {
    Json out = Json::array();
    size_t q = url.find('?');
    if (q == std::string::npos) return out;
    // The query runs from the first '?' to the first '#' after it, or to the end when there is
    // none.
    std::string query = url.substr(q + 1, url.find('#', q) == std::string::npos
                                              ? std::string::npos
                                              : url.find('#', q) - q - 1);
    for (const std::string& pair : split(query, '&')) {
        // Pairs are not percent-decoded; empty pieces from '&&' are skipped and a name without '='
        // gets an empty value, so 'a=1&&b' gives a=1 and b=''.
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        out.push_back({{"name", headerText(pair.substr(0, eq))},
                       {"value", eq == std::string::npos ? "" : headerText(pair.substr(eq + 1))}});
    }
    return out;
}

std::string hostPart(const Endpoint& e) {
    std::string text = addressText(e);
    // IPv6 literals are bracketed so that a following ':port' stays unambiguous.
    return e.family == 6 ? "[" + text + "]" : text;
}

std::string urlOf(const RecordedConnection& c, const HttpConnection& http, const HttpMessage& request) {
    const std::string& target = request.target;
    // An absolute-form target already is the URL.
    if (target.compare(0, 7, "http://") == 0 || target.compare(0, 8, "https://") == 0)
        return target;
    // A CONNECT target is an authority, so it becomes an https URL with a root path.
    if (request.method == "CONNECT") return "https://" + target + "/";
    // Decrypted traffic is taken as https with default port 443, plain traffic as http with 80.
    const char* scheme = http.fromPlaintext ? "https://" : "http://";
    uint16_t usual = http.fromPlaintext ? 443 : 80;
    Ends ends = connectionEnds(c);
    const Endpoint& server = http.programIsClient ? ends.peer : ends.program;
    std::string authority;
    const std::string* host = findHeader(request.headers, "Host");
    if (!c.hostName.empty() && http.programIsClient) {
        authority = c.hostName;
        if (server.port != usual) authority += ":" + std::to_string(server.port);
    } else if (host != nullptr && !host->empty()) {
        authority = *host;
    } else {
        authority = hostPart(server);
        if (server.port != usual) authority += ":" + std::to_string(server.port);
    }
    // An asterisk-form target (OPTIONS *) maps to the root path.
    return scheme + authority + (target == "*" ? "/" : target);
}

// Each recorded process is a page, so tools group its exchanges.
std::string pageId(int32_t pid) { return "process " + std::to_string(pid); }

// HAR uses -1 for a size that is not known.
long long sizeOrUnknown(size_t n, bool present) { return present ? (long long)n : -1; }

// Why a message is not whole: a reset, malformed framing, or the end of the
// recording; empty when it is whole.
std::string cutShort(const HttpConnection& http, const HttpMessage& m) {
    // Malformed framing is checked first, so it is reported even when the message also counted as
    // complete.
    if (!m.malformed.empty())
        return "malformed chunked framing (" + m.malformed + "): the rest is kept as transferred";
    if (m.complete) return std::string();
    if (http.resetError != 0)
        return std::string("body incomplete: the connection was reset by the ") +
               (http.resetByProgram ? "program's side (" : "peer (") +
               winsockErrorName(http.resetError) + ")";
    return "body incomplete: the recording ends inside it";
}

// Timings from when the calls completed; the first exchange of a connection
// the program opened includes the connect.
Json timingsOf(const RecordedConnection& c, const HttpExchange& x, bool first, long long* total) {
    const HttpMessage& rq = x.request;
    const HttpMessage& rs = x.response;
    // -1 is HAR's value for a phase that does not apply. Blocked and connect are known only for
    // the first exchange of a connection the program opened; blocked is the gap between the end of
    // the connect and the first request byte.
    long long blocked = -1, connect = -1;
    if (first && c.origin == ORIGIN_CONNECTED) {
        connect = c.connectDuration;
        blocked = std::max<long long>(0, rq.firstTimestamp - (c.openTimestamp + c.connectDuration));
    }
    // Negative gaps from timestamps out of order are clamped to 0.
    long long send = std::max<long long>(0, rq.lastCompleted - rq.firstTimestamp);
    long long wait = 0, receive = 0;
    if (x.hasResponse) {
        // Example: open at 1000 with a 20 ms connect, request first byte at 1030 and last
        // completed at 1035, response first completed at 1100 and last at 1150 give blocked 10,
        // connect 20, send 5, wait 65, receive 50 and total 150.
        wait = std::max<long long>(0, rs.firstCompleted - rq.lastCompleted);
        receive = std::max<long long>(0, rs.lastCompleted - rs.firstCompleted);
    }
    *total = std::max(0LL, blocked) + std::max(0LL, connect) + send + wait + receive;
    // dns and ssl are never measured here and stay -1.
    return {{"blocked", blocked}, {"dns", -1},   {"connect", connect}, {"send", send},
            {"wait", wait},       {"receive", receive}, {"ssl", -1}};
}

Json requestOf(const RecordedConnection& c, const HttpConnection& http, const HttpMessage& rq) {
    Json request;
    request["method"] = headerText(rq.method);
    std::string url = urlOf(c, http, rq);
    request["url"] = headerText(url);
    request["httpVersion"] = rq.version;
    request["cookies"] = requestCookies(rq.headers);
    request["headers"] = headersJson(rq.headers);
    request["queryString"] = queryString(url);
    // postData is written when the body has bytes, and also when only framing was transferred,
    // such as a chunked body holding just its last chunk.
    if (!rq.body.empty() || rq.bodyWireSize > 0) {
        const std::string* type = findHeader(rq.headers, "Content-Type");
        Json post;
        post["mimeType"] = type != nullptr ? headerText(*type) : "application/octet-stream";
        setBody(post, rq.body);
        std::string why = cutShort(http, rq);
        if (!why.empty()) post["comment"] = why;
        request["postData"] = post;
    }
    request["headersSize"] = (long long)rq.headersSize;
    request["bodySize"] = (long long)rq.bodyWireSize;
    return request;
}

// Decoded bodies stop here: a larger one stays as transferred.
const size_t kDecodedLimit = (size_t)64 << 20;

// The body as the server meant it: content codings undone where this build
// can (content.compression: the bytes they saved), else as transferred and
// said why.
Json contentOf(const HttpMessage& rs) {
    Json content;
    const std::string* type = findHeader(rs.headers, "Content-Type");
    const std::string* codings = findHeader(rs.headers, "Content-Encoding");
    std::string decoded, why;
    // Decoding is tried only on a non-empty body that is whole and correctly framed and has a
    // Content-Encoding header.
    if (codings != nullptr && !rs.body.empty() && rs.complete && rs.malformed.empty() &&
        decodeContent(*codings, rs.body, kDecodedLimit, &decoded, &why)) {
        content["size"] = (long long)decoded.size();
        // compression is the decoded size minus the transferred size, so 10000 bytes decoded from
        // 2500 transferred give 7500; it is negative when the coding made the body larger.
        content["compression"] = (long long)decoded.size() - (long long)rs.body.size();
        content["mimeType"] = type != nullptr ? headerText(*type) : "x-unknown";
        setBody(content, decoded);
        return content;
    }
    // Fallback: the transferred bytes, with no text field at all when the body is empty.
    content["size"] = (long long)rs.body.size();
    content["mimeType"] = type != nullptr ? headerText(*type) : "x-unknown";
    if (!rs.body.empty()) setBody(content, rs.body);
    if (codings != nullptr && !rs.body.empty()) {
        // why is empty only when decoding was not tried because the body was cut short or
        // malformed.
        if (why.empty()) why = "the body is not whole";
        content["comment"] = "left as transferred (" + headerText(*codings) + "): " + headerText(why);
    }
    return content;
}

Json responseOf(const HttpConnection& http, const HttpExchange& x) {
    const HttpMessage& rs = x.response;
    // Even without a response HAR needs a response object: status 0, empty fields and unknown (-1)
    // sizes.
    if (!x.hasResponse)
        return {{"status", 0},          {"statusText", ""},
                {"httpVersion", ""},    {"cookies", Json::array()},
                {"headers", Json::array()},
                {"content", {{"size", 0}, {"mimeType", "x-unknown"}}},
                {"redirectURL", ""},    {"headersSize", sizeOrUnknown(0, false)},
                {"bodySize", sizeOrUnknown(0, false)},
                {"comment", "no response recorded"}};
    Json response;
    response["status"] = rs.status;
    response["statusText"] = headerText(rs.reason);
    response["httpVersion"] = rs.version;
    response["cookies"] = responseCookies(rs.headers);
    response["headers"] = headersJson(rs.headers);
    response["content"] = contentOf(rs);
    const std::string* location = findHeader(rs.headers, "Location");
    // redirectURL is the Location value verbatim, even when it is relative.
    response["redirectURL"] = location != nullptr ? headerText(*location) : "";
    response["headersSize"] = (long long)rs.headersSize;
    response["bodySize"] = (long long)rs.bodyWireSize;
    std::string why = cutShort(http, rs);
    if (!why.empty()) response["comment"] = why;
    return response;
}

Json entryOf(const RecordedConnection& c, const HttpConnection& http, const HttpExchange& x,
             bool first) {
    long long total = 0;
    Json timings = timingsOf(c, x, first, &total);
    Json entry;
    if (c.pidKnown) entry["pageref"] = pageId(c.pid);
    // The first exchange of a connection the program opened starts at the connection's opening, so
    // that its time, which includes blocked and connect, spans from start to end.
    entry["startedDateTime"] =
        isoTimestamp(first && c.origin == ORIGIN_CONNECTED ? c.openTimestamp
                                                           : x.request.firstTimestamp);
    entry["time"] = total;
    entry["request"] = requestOf(c, http, x.request);
    entry["response"] = responseOf(http, x);
    entry["cache"] = Json::object();
    entry["timings"] = timings;
    if (http.programIsClient && c.peerKnown) entry["serverIPAddress"] = addressText(c.peer);
    // All entries of one connection share this value.
    entry["connection"] = std::to_string(c.id);
    if (c.pidKnown) entry["_pid"] = c.pid;
    entry["_socket"] = c.socket;
    if (http.fromPlaintext) entry["_plaintext"] = c.plaintext.source;
    // Whether the exchange is whole, for tools and for people.
    std::vector<std::string> comments;
    if (!x.hasResponse) comments.push_back("request without a response: none was recorded");
    bool incomplete = !x.request.complete || (x.hasResponse && !x.response.complete);
    // The comment explains the response when there is one; when that gives nothing, the request's
    // state is used.
    std::string why = cutShort(http, x.hasResponse ? x.response : x.request);
    if (why.empty()) why = cutShort(http, x.request);
    if (!why.empty()) comments.push_back(why);
    // _incomplete is set when either message is cut short or no response exists, and _reset only
    // in that case, so a reset after whole exchanges is not attached to them.
    if (incomplete || !x.hasResponse) entry["_incomplete"] = true;
    if (http.resetError != 0 && (incomplete || !x.hasResponse))
        entry["_reset"] = {{"by", http.resetByProgram ? "program" : "peer"},
                           {"error", winsockErrorName(http.resetError)}};
    // When both messages are malformed, the response's reason is the one recorded.
    if (!x.request.malformed.empty() || !x.response.malformed.empty())
        entry["_malformed"] = !x.response.malformed.empty() ? x.response.malformed
                                                           : x.request.malformed;
    if (!comments.empty()) {
        std::string text;
        // Parts are joined with '; ': at most two, the missing response and the reason the
        // exchange is cut short.
        for (const std::string& line : comments) text += (text.empty() ? "" : "; ") + line;
        entry["comment"] = text;
    }
    return entry;
}

std::string describe(const RecordedConnection& c) {
    char text[128];
    Ends ends = connectionEnds(c);
    // Without a known peer the text says so in place of an address.
    std::string peer = c.peerKnown ? hostPart(c.peer) + ":" + std::to_string(c.peer.port)
                                   : std::string("peer unknown");
    const char* how = c.origin == ORIGIN_CONNECTED  ? "connected to"
                      : c.origin == ORIGIN_ACCEPTED ? "accepted,"
                                                    : "opened unseen,";
    if (c.pidKnown)
        snprintf(text, sizeof text, "connection %u (pid %d, socket 0x%x, %s %s)", c.id, c.pid,
                 c.socket, how, peer.c_str());
    else
        snprintf(text, sizeof text, "connection %u (socket 0x%x, %s %s)", c.id, c.socket, how,
                 peer.c_str());
    (void)ends;
    std::string out = text;
    // Marks connections whose bytes were read from their decrypted plaintext.
    if (!c.plaintext.chunks.empty()) out += " (its plaintext)";
    return out;
}

}  // namespace

std::string isoTimestamp(int64_t millis) {
    // Floor division, so negative times fall on the days before the epoch: -1 gives days -1 and
    // rest 86399999, which prints as 1969-12-31T23:59:59.999Z.
    int64_t days = millis >= 0 ? millis / 86400000 : -((-millis + 86399999) / 86400000);
    // rest is always within [0, 86400000), the milliseconds into that day.
    int64_t rest = millis - days * 86400000;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    // The count works in 400-year eras of years beginning in March, so a leap day ends its year;
    // month and year are shifted back to January-based years at the end.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    char text[96];
    // Worked example: 1200000000000 ms gives days 13888 and rest 76800000, that is 21:20:00.000 on
    // 2008-01-10.
    snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
             (long long)year, (long long)month, (long long)day, (long long)(rest / 3600000),
             (long long)(rest / 60000 % 60), (long long)(rest / 1000 % 60),
             (long long)(rest % 1000));
    return text;
}

HarWriter::HarWriter(WriterOutput* out) : out_(out) {
    Json head = {{"version", "1.2"}, {"creator", {{"name", "recording-agent"}, {"version", "1.0"}}}};
    // head.dump(2) ends with a line feed and '}'. Cutting those two characters leaves the log
    // object open so that entries can be streamed into it, and end() writes the closing braces.
    std::string text = head.dump(2);
    // {"log": {version, creator, "entries": [ ... — the rest follows as it comes.
    text = "{\n  \"log\": " + reindent(text.substr(0, text.size() - 2), "  ") +
           ",\n    \"entries\": [";
    out_->put(text);
}

std::string HarWriter::reindent(const std::string& text, const char* by) {
    std::string out;
    // Inserts by after every line feed but never before the first line, which the caller has
    // already placed.
    for (char ch : text) {
        out.push_back(ch);
        if (ch == '\n') out += by;
    }
    return out;
}

void HarWriter::process(RecordedProcess p) {
    // Only the first record for a pid is kept; later duplicates are dropped.
    if (processes_.count(p.pid)) return;
    int32_t pid = p.pid;
    processes_.emplace(pid, std::move(p));
}

// Datagrams are only counted; end() reports the count in the log comment.
void HarWriter::datagram(RecordedDatagram) { ++datagrams_; }

void HarWriter::note(std::string text) {
    // A bounded comment: the count of what is not named.
    if (notes_.size() < kMaxNotes)
        notes_.push_back(std::move(text));
    else
        ++moreNotes_;
}

void HarWriter::write(const RecordedConnection& c, const HttpConnection& http,
                      const HttpExchange& x, bool first) {
    Json entry = entryOf(c, http, x, first);
    // A process's page starts at its first written entry, unless end() finds a process record with
    // its own timestamp.
    if (c.pidKnown && !pageStarts_.count(c.pid))
        pageStarts_[c.pid] = entry["startedDateTime"].get<std::string>();
    // Invalid UTF-8 left in any string is replaced instead of making dump throw.
    std::string text = entry.dump(2, ' ', false, Json::error_handler_t::replace);
    // Each entry is indented six spaces to sit inside log.entries; only the first has no leading
    // comma.
    out_->put((entries_++ == 0 ? "\n      " : ",\n      ") + reindent(text, "      "));
}

namespace {

void insertByTicket(std::vector<Chunk>* chunks, const Chunk& chunk) {
    // upper_bound puts the chunk after every chunk with an equal ticket, so equal tickets keep
    // their arrival order.
    auto later = std::upper_bound(chunks->begin(), chunks->end(), chunk.ticket,
                                  [](int32_t t, const Chunk& k) { return t < k.ticket; });
    chunks->insert(later, chunk);
}

// Takes the first n data bytes one side sent out of chunks.
void dropBytes(std::vector<Chunk>* chunks, bool fromProgram, size_t n) {
    // Compacts in place: kept counts the surviving chunks, which are moved down over emptied data
    // chunks, and chunks of the other side or of other kinds always survive. Example: this side's
    // data chunks of 3 and 5 bytes with n 4 leave one chunk of 4 bytes.
    size_t kept = 0;
    for (size_t i = 0; i < chunks->size(); ++i) {
        Chunk& k = (*chunks)[i];
        if (n > 0 && k.kind == CHUNK_DATA && k.fromProgram == fromProgram) {
            size_t take = std::min(n, k.bytes.size());
            k.bytes.erase(0, take);
            n -= take;
            if (k.bytes.empty()) continue;
        }
        if (kept != i) (*chunks)[kept] = std::move(k);
        ++kept;
    }
    chunks->resize(kept);
}

}  // namespace

void HarWriter::data(const RecordedConnection& c, const Chunk& chunk, bool plaintext) {
    // Datagram connections never become entries here.
    if (c.datagram) return;
    auto added = open_.try_emplace(c.id);
    Open& o = added.first->second;
    // A new Open takes its roles from the origin; each later writeSettled replaces them with the
    // parser's.
    if (added.second) o.programIsClient = c.origin != ORIGIN_ACCEPTED;
    if (plaintext) {
        if (!o.hasPlaintext) {
            // The plaintext is read from now on: the ciphertext's bytes are not.
            o.hasPlaintext = true;
            // Non-data chunks such as FIN and RESET stay, because parseHttpConnection still takes
            // those from the ciphertext.
            dropBytes(&o.chunks, true, SIZE_MAX);
            dropBytes(&o.chunks, false, SIZE_MAX);
            o.held = 0;
        }
        insertByTicket(&o.plain, chunk);
    } else if (chunk.kind != CHUNK_DATA || !o.hasPlaintext) {
        insertByTicket(&o.chunks, chunk);
    } else {
        return;
    }
    o.held += chunk.bytes.size();
    // Read again when the bytes held have doubled, or, while they are few,
    // when the client speaks after the server (the answer may be whole):
    // each byte is read a bounded number of times.
    bool turn = o.lastFromServer && chunk.fromProgram == o.programIsClient && o.held < 65536;
    // Records the direction of this chunk for the next call's turn test.
    o.lastFromServer = chunk.fromProgram != o.programIsClient;
    // readAt starts at 0, so a connection's first chunk always triggers a read; after that readAt
    // is twice the bytes left after the last read.
    if (o.held >= o.readAt || turn) writeSettled(c, o);
}

// Writes the exchanges that later bytes can no longer change and lets go of
// their bytes.
void HarWriter::writeSettled(const RecordedConnection& c, Open& o) {
    // The buffered chunks are swapped into a copy of c for parsing and swapped back afterwards, so
    // they are moved rather than copied.
    RecordedConnection view = c;
    view.chunks.swap(o.chunks);
    view.plaintext.chunks.swap(o.plain);
    // o.resume tells the parser how many exchanges were already written and at which stream
    // offsets the buffered bytes begin.
    HttpConnection http = parseHttpConnection(view, o.resume);
    view.chunks.swap(o.chunks);
    view.plaintext.chunks.swap(o.plain);
    o.programIsClient = http.programIsClient;
    size_t settled = 0;
    while (settled < http.exchanges.size() && http.exchanges[settled].settled) ++settled;
    if (settled > 0) {
        for (size_t i = 0; i < settled; ++i)
            write(c, http, http.exchanges[i], o.resume.exchanges + i == 0);
        const HttpExchange& last = http.exchanges[settled - 1];
        std::vector<Chunk>* chunks = o.hasPlaintext ? &o.plain : &o.chunks;
        // requestEnd and responseEnd are offsets from the start of the connection's streams, so
        // subtracting the previous resume offsets gives the bytes to drop from the buffer.
        dropBytes(chunks, http.programIsClient, last.requestEnd - o.resume.clientBytes);
        dropBytes(chunks, !http.programIsClient, last.responseEnd - o.resume.serverBytes);
        // An empty plaintext stream would send the next reading to the ciphertext.
        if (o.hasPlaintext && o.plain.empty()) o.plain.push_back(Chunk{0, INT32_MIN, true, {}});
        // The resume point moves to just after the last written exchange.
        o.resume.exchanges += settled;
        o.resume.programIsClient = http.programIsClient;
        o.resume.clientBytes = last.requestEnd;
        o.resume.serverBytes = last.responseEnd;
        o.held = 0;
        for (const Chunk& k : *chunks) o.held += k.bytes.size();
    }
    // Example: 10000 bytes still held after a read make the next read wait for 20000, unless a
    // client turn comes first.
    o.readAt = 2 * o.held;
}

void HarWriter::finished(RecordedConnection c) {
    // A connection without a buffered Open is parsed from the beginning with an empty resume.
    HttpResume resume;
    auto open = open_.find(c.id);
    if (open != open_.end()) {
        c.chunks = std::move(open->second.chunks);
        c.plaintext.chunks = std::move(open->second.plain);
        resume = open->second.resume;
        open_.erase(open);
    }
    if (c.datagram) return;  // its datagrams are counted
    HttpConnection http = parseHttpConnection(c, resume);
    // Every remaining exchange is written here, settled or not, because no more bytes will come.
    for (size_t i = 0; i < http.exchanges.size(); ++i)
        write(c, http, http.exchanges[i], resume.exchanges + i == 0);
    if (!http.isHttp && http.note == "no data") return;  // nothing to miss
    if (!http.isHttp)
        note(describe(c) + ": " + http.note + ", skipped");
    else if (!http.note.empty())
        note(describe(c) + ": " + http.note);
}

void HarWriter::end() {
    // Browsers' importers read "pages" whether or not entries refer to one:
    // a page for each process with entries.
    Json pages = Json::array();
    // pageStarts_ is ordered by pid, so pages come out in pid order, and only processes with at
    // least one entry of known pid get a page.
    for (auto& started : pageStarts_) {
        int32_t pid = started.first;
        auto p = processes_.find(pid);
        Json page;
        // Without a process record the page starts at its first entry and is titled with the pid.
        if (p == processes_.end()) {
            page = {{"startedDateTime", started.second}, {"id", pageId(pid)}, {"title", pageId(pid)}};
        } else {
            const RecordedProcess& rp = p->second;
            page = {{"startedDateTime", isoTimestamp(rp.timestamp)},
                    {"id", pageId(pid)},
                    {"title", rp.commandLine.empty() ? pageId(pid) : headerText(rp.commandLine)}};
            // A lone surrogate is U+FFFD in the title; the units say what it was.
            if (!rp.commandLineUnits.empty()) page["_titleUnits"] = rp.commandLineUnits;
        }
        // Page load timings do not apply to a process; -1 marks them unknown.
        page["pageTimings"] = {{"onContentLoad", -1}, {"onLoad", -1}};
        pages.push_back(std::move(page));
    }
    // With no entries the array was left as '[' and is closed on the same line.
    std::string tail = entries_ > 0 ? "\n    ],\n    \"pages\": " : "],\n    \"pages\": ";
    tail += reindent(pages.dump(2, ' ', false, Json::error_handler_t::replace), "    ");
    // The datagram count and the count of dropped notes come after every other note.
    if (datagrams_ > 0)
        notes_.push_back(std::to_string(datagrams_) +
                         " datagrams are not HTTP exchanges (the pcapng output shows them)");
    if (moreNotes_ > 0) notes_.push_back("and " + std::to_string(moreNotes_) + " more notes");
    if (!notes_.empty()) {
        std::string comment;
        // Notes are joined by line feeds into one string, which headerText makes valid UTF-8
        // before it is dumped compactly.
        for (const std::string& n : notes_) comment += (comment.empty() ? "" : "\n") + n;
        tail += ",\n    \"comment\": " +
                Json(headerText(comment)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out_->put(tail + "\n  }\n}\n");
}

std::string writeHar(const RecordingModel& model) {
    std::string text;
    WriterOutput out;
    out.text = &text;
    // The whole model goes through the same sink without any data() call, so each connection is
    // parsed once, in finished().
    HarWriter writer(&out);
    for (const std::string& n : model.notes) writer.note(n);
    for (const RecordedProcess& p : model.processes) writer.process(p);
    for (const RecordedConnection& c : model.connections) writer.finished(c);
    for (const RecordedDatagram& d : model.datagrams) writer.datagram(d);
    writer.end();
    return text;
}
