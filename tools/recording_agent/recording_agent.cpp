// recording-agent: a reference recording agent. Listens on a TCP address,
// reads one element line per connection (any number of connections at once,
// served by one thread that multiplexes them, see agent_server.h), checks and
// decodes it, and writes it raw or as JSON, one whole flushed record per
// element.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent_net.h"
#include "agent_server.h"
#include "element_decoder.h"
#include "serve_policy.h"

namespace {

struct Options {
    const char* address = "127.0.0.1";
    int port = 1092;
    bool json = false;
    const char* output = nullptr;
    unsigned long long count = 0;   // 0: no limit
    unsigned long long idleSeconds = 0;  // 0: no limit
    size_t maxElement = kDefaultMaxElement;
    size_t maxConnections = kDefaultMaxConnections;
    size_t memoryBudget = 0;  // 0: the default, at least maxElement
    unsigned long long elementSeconds = kDefaultElementMillis / 1000;
};

void usage() {
    fprintf(stderr,
            "usage: recording-agent [--address A] [--port P] [--format raw|json] [--output FILE]\n"
            "                       [--count N] [--idle-timeout SECONDS] [--max-element BYTES]\n"
            "                       [--max-connections N] [--memory-budget BYTES]\n"
            "                       [--element-timeout SECONDS]\n");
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
            if (strcmp(value, "raw") != 0 && strcmp(value, "json") != 0) {
                fprintf(stderr, "recording-agent: format must be raw or json: %s\n", value);
                return false;
            }
            o->json = strcmp(value, "json") == 0;
        } else if (strcmp(name, "--output") == 0) {
            o->output = value;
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

// Checks and writes one received stream.
StreamOutcome handleStream(void* context, const char* peer, const char* data, size_t length) {
    const Options& o = *static_cast<Output*>(context)->o;
    FILE* out = static_cast<Output*>(context)->out;
    DecodedElement element;
    char error[256];
    if (!decodeElement(data, length, &element, error, sizeof error)) {
        std::string what = "malformed element: ";
        what += error;
        reportPeer(peer, what.c_str());
        return STREAM_REFUSED;
    }
    bool written;
    if (o.json) {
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

    if (out != stdout) fclose(out);
    return status;
}
