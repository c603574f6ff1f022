// recording-agent: a reference recording agent. Listens on a TCP address,
// reads one element line per connection (any number of connections at once,
// served by one thread that multiplexes them, see agent_server.h), checks and
// decodes it, and writes it raw or as JSON, one whole flushed record per
// element, or keeps it for a HAR or pcapng file written when the agent stops.
// With --input it reads a saved raw recording instead of listening.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent_keylog.h"
#include "agent_net.h"
#include "agent_server.h"
#include "element_decoder.h"
#include "recording_output.h"
#include "serve_policy.h"

namespace {

struct Options {
    const char* address = "127.0.0.1";
    int port = 1092;
    RecordingFormat format = FORMAT_RAW;
    const char* output = nullptr;
    const char* input = nullptr;  // a saved raw recording instead of the network
    bool tlsKeyLog = false;        // --tls-keylog: HAR and pcapng from the whole recording
    unsigned long long count = 0;   // 0: no limit
    unsigned long long idleSeconds = 0;  // 0: no limit
    size_t maxElement = kDefaultMaxElement;
    size_t maxConnections = kDefaultMaxConnections;
    size_t memoryBudget = 0;  // 0: the default, at least maxElement
    unsigned long long elementSeconds = kDefaultElementMillis / 1000;
};

void usage() {
    fprintf(stderr,
            "usage: recording-agent [--address A] [--port P] [--format raw|json|har|pcapng]\n"
            "                       [--output FILE] [--count N] [--idle-timeout SECONDS]\n"
            "                       [--max-element BYTES] [--max-connections N]\n"
            "                       [--memory-budget BYTES] [--element-timeout SECONDS]\n"
            "                       [--input RAW-RECORDING] [--tls-keylog FILE]\n");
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
        } else if (strcmp(name, "--tls-keylog") == 0) {
            // An NSS key log: TLS connections in HAR and pcapng are decrypted.
            if (!useTlsKeyLog(value)) return false;
            o->tlsKeyLog = true;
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
        } else if (strcmp(name, "--max-connections") == 0) {
            if (!parseNumber(value, 4096, &n) || n < 1) {
                fprintf(stderr, "recording-agent: bad connection limit (1 to 4096): %s\n", value);
                return false;
            }
            o->maxConnections = (size_t)n;
        } else if (strcmp(name, "--memory-budget") == 0) {
            if (!parseNumber(value, (unsigned long long)SIZE_MAX / 2, &n) || n < 16) {
                fprintf(stderr, "recording-agent: bad memory budget: %s\n", value);
                return false;
            }
            o->memoryBudget = (size_t)n;
        } else if (strcmp(name, "--element-timeout") == 0) {
            if (!parseNumber(value, 1000000, &o->elementSeconds) || o->elementSeconds < 1) {
                fprintf(stderr, "recording-agent: bad element timeout (1 to 1000000 s): %s\n",
                        value);
                return false;
            }
        } else {
            fprintf(stderr, "recording-agent: unknown option: %s\n", name);
            return false;
        }
    }
    if (o->memoryBudget == 0) {
        o->memoryBudget = kDefaultMemoryBudget > o->maxElement ? kDefaultMemoryBudget : o->maxElement;
    } else if (o->memoryBudget < o->maxElement) {
        fprintf(stderr, "recording-agent: the memory budget is below the element size cap\n");
        return false;
    }
    return true;
}

struct Output {
    const Options* o;
    FILE* out;
};

RecordingCollector collected;  // the elements of a HAR or pcapng output

// Checks and writes (or, for HAR and pcapng, keeps) one element; source names
// it in complaints, peer in JSON records.
StreamOutcome handleElement(const Options& o, FILE* out, const char* data, size_t length,
                            const char* source, const char* peer) {
    DecodedElement element;
    char error[256];
    if (!decodeElement(data, length, &element, error, sizeof error)) {
        std::string what = "malformed element: ";
        what += error;
        reportPeer(source, what.c_str());
        return STREAM_REFUSED;
    }
    bool written = true;
    if (isWholeRecordingFormat(o.format)) {
        collectElement(&collected, element);
        pollTlsKeyLog(false);
    } else if (o.format == FORMAT_JSON) {
        std::string record;
        appendElementJson(&element, peer, &record);
        record.push_back('\n');
        written = fwrite(record.data(), 1, record.size(), out) == record.size();
    } else {
        written = fwrite(data, 1, length, out) == length;
    }
    freeDecodedElement(&element);
    if (fflush(out) == 0 && written) return STREAM_WRITTEN;
    fprintf(stderr, "recording-agent: writing the output failed\n");
    return STREAM_OUTPUT_FAILED;
}

// Checks and writes one received stream.
StreamOutcome handleStream(void* context, const char* peer, const char* data, size_t length) {
    const Output& output = *static_cast<Output*>(context);
    return handleElement(*output.o, output.out, data, length, peer, peer);
}

// Every line of a saved raw recording, as if each had come on a connection;
// a bad line is reported with its number and skipped. 0, or 1 on a failure.
int readInput(const Options& o, FILE* out) {
    FILE* in = fopen(o.input, "rb");
    if (in == nullptr) {
        fprintf(stderr, "recording-agent: cannot open %s for reading\n", o.input);
        return 1;
    }
    std::string line;
    unsigned long long number = 0, taken = 0;
    int status = 0;
    while ((o.count == 0 || taken < o.count) && readRecordingLine(in, &line)) {
        std::string source = std::string(o.input) + ":" + std::to_string(++number);
        StreamOutcome outcome =
            handleElement(o, out, line.data(), line.size(), source.c_str(), nullptr);
        if (outcome == STREAM_WRITTEN) ++taken;
        if (outcome == STREAM_OUTPUT_FAILED) {
            status = 1;
            break;
        }
    }
    if (ferror(in)) {
        fprintf(stderr, "recording-agent: reading %s failed\n", o.input);
        status = 1;
    }
    fclose(in);
    return status;
}

// The HAR or pcapng file, once everything is in.
int finishOutput(const Options& o, FILE* out) {
    (void)out;
    if (!isWholeRecordingFormat(o.format) || finishRecording(&collected, finishTlsKeyLog()))
        return 0;
    fprintf(stderr, "recording-agent: writing the output failed\n");
    return 1;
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
    // Decryption needs the whole recording: with a key log it is kept.
    startRecording(&collected, o.format, out, o.tlsKeyLog);
    if (o.input != nullptr) {
        int status = readInput(o, out);
        if (finishOutput(o, out) != 0) status = 1;  // what was converted, whole
        if (out != stdout) fclose(out);
        return status;
    }
    char error[256];
    int port = 0;
    NetSocket listener = netListen(o.address, o.port, &port, error, sizeof error);
    if (listener == NET_INVALID) {
        fprintf(stderr, "recording-agent: %s\n", error);
        return 1;
    }
    fprintf(stderr, "listening on %s:%d\n", o.address, port);
    fflush(stderr);

    ServeOptions serve;
    serve.maxConnections = o.maxConnections;
    serve.maxElement = o.maxElement;
    serve.memoryBudget = o.memoryBudget;
    serve.elementMillis = o.elementSeconds * 1000;
    serve.count = o.count;
    serve.idleMillis = o.idleSeconds * 1000;
    Output output = {&o, out};
    int status = serveConnections(listener, serve, handleStream, &output);
    if (finishOutput(o, out) != 0) status = 1;

    if (out != stdout) fclose(out);
    return status;
}
