// recording-agent: a reference recording agent. Listens on a TCP address,
// reads one element line per connection (any number of connections at once,
// served by one thread that multiplexes them), checks and decodes it, and
// writes it raw or as JSON, one whole flushed record per element, or keeps it
// for a HAR or pcapng file written when the agent stops. With --input it reads
// a saved raw recording instead of listening.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_net.h"
#include "agent_stop.h"
#include "element_decoder.h"
#include "recording_output.h"

namespace {

const size_t kMaxConnections = 128;          // open at once; more wait in the backlog
const uint64_t kStallMillis = 30000;          // a connection silent this long is dropped
const size_t kDefaultMaxElement = 16u << 20;  // bytes, line feed included

struct Options {
    const char* address = "127.0.0.1";
    int port = 1092;
    RecordingFormat format = FORMAT_RAW;
    const char* output = nullptr;
    const char* input = nullptr;  // a saved raw recording instead of the network
    unsigned long long count = 0;   // 0: no limit
    unsigned long long idleSeconds = 0;  // 0: no limit
    size_t maxElement = kDefaultMaxElement;
};

struct Connection {
    NetSocket socket;
    char peer[64];
    std::string data;
    uint64_t lastActivity;
};

void usage() {
    fprintf(stderr,
            "usage: recording-agent [--address A] [--port P] [--format raw|json|har|pcapng]\n"
            "                       [--output FILE] [--count N] [--idle-timeout SECONDS]\n"
            "                       [--max-element BYTES] [--input RAW-RECORDING]\n");
}

bool parseNumber(const char* text, unsigned long long max, unsigned long long* value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != 0 || v > max) return false;
    *value = v;
    return true;
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (value == nullptr) {
            fprintf(stderr, "recording-agent: %s needs a value\n", name);
            return false;
        }
        ++i;
        if (strcmp(name, "--address") == 0) {
            o->address = value;
        } else if (strcmp(name, "--port") == 0) {
            if (!parseNumber(value, 65535, &n)) {
                fprintf(stderr, "recording-agent: bad port: %s\n", value);
                return false;
            }
            o->port = (int)n;
        } else if (strcmp(name, "--format") == 0) {
            if (!parseRecordingFormat(value, &o->format)) {
                fprintf(stderr, "recording-agent: format must be raw, json, har or pcapng: %s\n",
                        value);
                return false;
            }
        } else if (strcmp(name, "--output") == 0) {
            o->output = value;
        } else if (strcmp(name, "--input") == 0) {
            o->input = value;
        } else if (strcmp(name, "--count") == 0) {
            if (!parseNumber(value, ~0ull, &o->count)) {
                fprintf(stderr, "recording-agent: bad count: %s\n", value);
                return false;
            }
        } else if (strcmp(name, "--idle-timeout") == 0) {
            if (!parseNumber(value, 1000000000ull, &o->idleSeconds)) {
                fprintf(stderr, "recording-agent: bad idle timeout: %s\n", value);
                return false;
            }
        } else if (strcmp(name, "--max-element") == 0) {
            if (!parseNumber(value, 1ull << 30, &n) || n < 16) {
                fprintf(stderr, "recording-agent: bad element size cap (16 to 2^30): %s\n", value);
                return false;
            }
            o->maxElement = (size_t)n;
        } else {
            fprintf(stderr, "recording-agent: unknown option: %s\n", name);
            return false;
        }
    }
    return true;
}

void complain(const char* peer, const char* what) {
    fprintf(stderr, "recording-agent: %s: %s\n", peer, what);
    fflush(stderr);
}

RecordingCollector collected;  // the elements of a HAR or pcapng output

// Checks and writes (or keeps) one element; source names it in complaints,
// peer in JSON records. True when an element was taken.
bool handleElement(const Options& o, FILE* out, const std::string& data, const char* source,
                   const char* peer) {
    DecodedElement element;
    char error[256];
    if (!decodeElement(data.data(), data.size(), &element, error, sizeof error)) {
        std::string what = "malformed element: ";
        what += error;
        complain(source, what.c_str());
        return false;
    }
    bool written = true;
    if (isWholeRecordingFormat(o.format)) {
        collectElement(&collected, element);
        freeDecodedElement(&element);
        return true;
    }
    if (o.format == FORMAT_JSON) {
        std::string record;
        appendElementJson(&element, peer, &record);
        record.push_back('\n');
        written = fwrite(record.data(), 1, record.size(), out) == record.size();
    } else {
        written = fwrite(data.data(), 1, data.size(), out) == data.size();
    }
    freeDecodedElement(&element);
    return fflush(out) == 0 && written;
}

// Checks and writes one received stream. True when an element was written.
bool handleStream(const Options& o, FILE* out, const Connection& c) {
    return handleElement(o, out, c.data, c.peer, c.peer);
}

// Every line of a saved raw recording, as if each had come on a connection;
// a bad line is reported with its number and skipped. False if it cannot be read.
bool readInput(const Options& o, FILE* out) {
    FILE* in = fopen(o.input, "rb");
    if (in == nullptr) {
        fprintf(stderr, "recording-agent: cannot open %s for reading\n", o.input);
        return false;
    }
    std::string line;
    unsigned long long number = 0, taken = 0;
    bool ok = true;
    while ((o.count == 0 || taken < o.count) && readRecordingLine(in, &line)) {
        std::string source = std::string(o.input) + ":" + std::to_string(++number);
        if (handleElement(o, out, line, source.c_str(), nullptr)) {
            ++taken;
        } else if (ferror(out)) {
            ok = false;
            break;
        }
    }
    if (ferror(in)) {
        fprintf(stderr, "recording-agent: reading %s failed\n", o.input);
        ok = false;
    }
    fclose(in);
    return ok;
}

// The HAR or pcapng file, once everything is in.
bool finishOutput(const Options& o, FILE* out) {
    if (!isWholeRecordingFormat(o.format)) return true;
    std::string file = renderRecording(collected, o.format);
    return fwrite(file.data(), 1, file.size(), out) == file.size() && fflush(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        usage();
        return 2;
    }
    if (!netStartup()) {
        fprintf(stderr, "recording-agent: socket start-up failed\n");
        return 1;
    }
    FILE* out = stdout;
    if (o.output != nullptr) {
        out = fopen(o.output, "wb");
        if (out == nullptr) {
            fprintf(stderr, "recording-agent: cannot open %s for writing\n", o.output);
            return 1;
        }
    } else {
        netBinaryStdout();
    }
    if (o.input != nullptr) {
        bool ok = readInput(o, out) && finishOutput(o, out);
        if (!ok) fprintf(stderr, "recording-agent: writing the output failed\n");
        if (out != stdout) fclose(out);
        return ok ? 0 : 1;
    }
    installStopSignals();
    char error[256];
    int port = 0;
    NetSocket listener = netListen(o.address, o.port, &port, error, sizeof error);
    if (listener == NET_INVALID) {
        fprintf(stderr, "recording-agent: %s\n", error);
        return 1;
    }
    fprintf(stderr, "listening on %s:%d\n", o.address, port);
    fflush(stderr);

    std::vector<Connection> open;
    std::vector<char> chunk(65536);
    unsigned long long written = 0;
    uint64_t lastActivity = netNowMillis();
    int status = 0;
    bool stop = false;

    while (!stop && !stopRequested() && (o.count == 0 || written < o.count)) {
        uint64_t now = netNowMillis();
        if (o.idleSeconds != 0 && now - lastActivity >= o.idleSeconds * 1000) break;

        std::vector<NetSocket> waitOn;
        for (const Connection& c : open) waitOn.push_back(c.socket);
        bool listening = open.size() < kMaxConnections;
        if (listening) waitOn.push_back(listener);
        std::unique_ptr<bool[]> ready(new bool[waitOn.size() + 1]());
        if (!netWaitReadable(waitOn.data(), waitOn.size(), 200, ready.get())) {
            fprintf(stderr, "recording-agent: waiting for connections failed\n");
            status = 1;
            break;
        }
        now = netNowMillis();

        // Connections first (indexes stay valid), then new ones.
        size_t openCount = open.size();
        std::vector<bool> done(openCount, false);
        for (size_t i = 0; i < openCount && !stop && (o.count == 0 || written < o.count); ++i) {
            Connection& c = open[i];
            if (!ready[i]) {
                if (now - c.lastActivity >= kStallMillis) {
                    complain(c.peer, "malformed element: no end of stream within 30 s, dropped");
                    done[i] = true;
                }
                continue;
            }
            long n = netReceive(c.socket, chunk.data(), chunk.size(), error, sizeof error);
            c.lastActivity = lastActivity = now;
            if (n < 0) {
                complain(c.peer, error);
                done[i] = true;
            } else if (n == 0) {
                if (handleStream(o, out, c)) {
                    ++written;
                } else if (ferror(out)) {
                    fprintf(stderr, "recording-agent: writing the output failed\n");
                    status = 1;
                    stop = true;
                }
                done[i] = true;
            } else if (c.data.size() + (size_t)n > o.maxElement) {
                char what[96];
                snprintf(what, sizeof what, "malformed element: element over %zu bytes, dropped",
                         o.maxElement);
                complain(c.peer, what);
                done[i] = true;
            } else {
                c.data.append(chunk.data(), (size_t)n);
            }
        }
        std::vector<Connection> still;
        for (size_t i = 0; i < openCount; ++i) {
            if (done[i]) {
                netClose(open[i].socket);
            } else {
                still.push_back(std::move(open[i]));
            }
        }
        open.swap(still);

        if (listening && ready[waitOn.size() - 1]) {
            while (open.size() < kMaxConnections) {
                Connection c;
                c.socket = netAccept(listener, c.peer, sizeof c.peer);
                if (c.socket == NET_INVALID) break;
                c.lastActivity = lastActivity = now;
                open.push_back(std::move(c));
            }
        }
    }

    for (const Connection& c : open) netClose(c.socket);
    netClose(listener);
    if (!finishOutput(o, out)) {
        fprintf(stderr, "recording-agent: writing the output failed\n");
        status = 1;
    }
    if (out != stdout) fclose(out);
    return status;
}
