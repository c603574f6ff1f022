// recording-agent: a reference recording agent. Listens on a TCP address,
// reads element lines, one per connection or many on a streamed connection
// (any number of connections at once, served by one thread that multiplexes
// them, see agent_server.h), checks and decodes each, and writes it raw or as
// JSON, or hands it to the HAR or pcapng writer, which writes as the
// recording goes (or, to decrypt TLS, keeps it for the end).
// With --input it reads a saved raw recording instead of listening.
//
// Memory: connection buffers and what a HAR or pcapng output keeps share
// --memory-budget. When the budget (or the system) has no more for the
// recording, the agent stops taking elements, writes what it holds as a valid
// file, says what it dropped and exits with 1.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <new>
#include <string>

#include "agent_keylog.h"
#include "agent_net.h"
#include "agent_server.h"
#include "element_decoder.h"
#include "line_reader.h"
#include "recording_output.h"
#include "serve_policy.h"

namespace {

// Descriptors kept back from --max-connections: standard streams, the
// listener, the output, and some to spare.
const size_t kReservedDescriptors = 16;
// --input reads in blocks of this size.
const size_t kInputBlock = 64u << 10;

struct Options {
    std::string address = "127.0.0.1";
    int port = 1092;
    RecordingFormat format = FORMAT_RAW;
    std::string output;                  // empty: standard output
    std::string input;                   // a saved raw recording instead of the network
    std::string tlsKeyLog;               // an NSS key log: HAR and pcapng TLS decrypted
    unsigned long long count = 0;        // 0: no limit
    unsigned long long idleSeconds = 0;  // 0: no limit
    size_t maxElement = kDefaultMaxElement;
    size_t maxConnections = kDefaultMaxConnections;
    size_t memoryBudget = 0;  // 0: the default, at least maxElement
    unsigned long long elementSeconds = kDefaultElementMillis / 1000;
};

// A decimal number from lo to hi, digits only, rewritten without leading
// zeros (CLI11 would read "010" as octal and "0x10" as hex).
CLI::Validator decimal(unsigned long long lo, unsigned long long hi) {
    std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& text) -> std::string {
            unsigned long long v = 0;
            bool digits = !text.empty();
            for (char ch : text) {
                if (ch < '0' || ch > '9' || v > (~0ull - 9) / 10) digits = false;
                if (!digits) break;
                v = v * 10 + (unsigned)(ch - '0');
            }
            if (!digits || v < lo || v > hi) return "not a number from " + range + ": " + text;
            text = std::to_string(v);
            return std::string();
        },
        "");
}

// -1 when the agent is to run; otherwise the exit code (usage, errors).
int parseOptions(int argc, char** argv, Options* o) {
    CLI::App app("A reference recording agent: writes the elements recorders deliver.",
                 "recording-agent");
    std::string format = "raw";
    app.add_option("--address", o->address, "IPv4 address to listen on")
        ->type_name("A")
        ->capture_default_str();
    app.add_option("--port", o->port, "port to listen on, 0 to 65535 (0: any free one)")
        ->type_name("P")
        ->transform(decimal(0, 65535))
        ->capture_default_str();
    app.add_option("--format", format, "raw, json, har or pcapng")
        ->type_name("F")
        ->check(CLI::IsMember({"raw", "json", "har", "pcapng"}).description(""))
        ->capture_default_str();
    app.add_option("--output", o->output, "output file (default: standard output)")
        ->type_name("FILE");
    app.add_option("--input", o->input, "convert this saved raw recording instead of listening")
        ->type_name("RAW-RECORDING");
    app.add_option("--tls-keylog", o->tlsKeyLog,
                   "an NSS key log: TLS connections in HAR and pcapng are decrypted")
        ->type_name("FILE");
    app.add_option("--count", o->count, "stop after writing this many elements (0: never)")
        ->type_name("N")
        ->transform(decimal(0, ~0ull));
    app.add_option("--idle-timeout", o->idleSeconds,
                   "stop after this many seconds without a connection (0: never)")
        ->type_name("SECONDS")
        ->transform(decimal(0, 1000000000));
    app.add_option("--max-element", o->maxElement,
                   "longest element, line feed included, 16 to 2^30 bytes")
        ->type_name("BYTES")
        ->transform(decimal(16, 1u << 30))
        ->capture_default_str();
    app.add_option("--max-connections", o->maxConnections, "connections served at once, 1 to 4096")
        ->type_name("N")
        ->transform(decimal(1, 4096))
        ->capture_default_str();
    app.add_option("--memory-budget", o->memoryBudget,
                   "bytes held for connections and for a HAR or pcapng output "
                   "(default 268435456, at least --max-element)")
        ->type_name("BYTES")
        ->transform(decimal(16, (unsigned long long)SIZE_MAX / 2));
    app.add_option("--element-timeout", o->elementSeconds,
                   "seconds a connection has for one element, 1 to 1000000")
        ->type_name("SECONDS")
        ->transform(decimal(1, 1000000))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "recording-agent: %s\nusage: recording-agent --help for the options\n",
                e.what());
        return 2;
    }
    parseRecordingFormat(format.c_str(), &o->format);
    if (!o->tlsKeyLog.empty() && !useTlsKeyLog(o->tlsKeyLog.c_str())) return 2;
    if (o->memoryBudget == 0) {
        o->memoryBudget = kDefaultMemoryBudget > o->maxElement ? kDefaultMemoryBudget : o->maxElement;
    } else if (o->memoryBudget < o->maxElement) {
        fprintf(stderr, "recording-agent: the memory budget is below the element size cap\n");
        return 2;
    }
    return -1;
}

// The one place that knows how HAR and pcapng outputs are kept and written
// (recording_output.h). Streamed, the writer holds only a window of elements
// and the open connections. Kept whole (TLS decryption), each element counts
// against the budget, with room for the model and the file built from it at
// the end.
RecordingCollector collected;
const size_t kRenderFactor = 3;

size_t keptBytes(const DecodedElement& element) {
    size_t bytes = sizeof(RecordedElement) + 64;
    for (uint32_t i = 0; i < element.attributeCount; ++i) {
        const DecodedAttribute& a = element.attributes[i];
        size_t value = a.type == ATTRIBUTE_AS   ? a.count
                       : a.type == ATTRIBUTE_UN ? 3 * (size_t)a.count
                                                : 0;
        bytes += sizeof(RecordedAttribute) + 64 + strlen(a.name) + value;
    }
    return bytes * kRenderFactor;
}

bool keepElement(const DecodedElement& element, uint64_t now, MemoryBudget* budget) {
    size_t bytes = collected.whole ? keptBytes(element) : 0;
    if (!budgetTake(budget, bytes)) return false;
    try {
        collectElement(&collected, element, now);
        pollTlsKeyLog(false);
    } catch (const std::bad_alloc&) {
        budgetGive(budget, bytes);
        return false;
    }
    return true;
}

// Writes the rest of the file. A whole recording short of memory for all of
// it leaves out the later half, again, until what is left can be written.
bool writeKept(FILE* out) {
    const KeyLog* keys = finishTlsKeyLog();
    if (!collected.whole) return finishRecording(&collected);
    size_t total = collected.elements.size();
    for (;;) {
        try {
            std::string file = renderRecording(collected.elements, collected.format, keys);
            if (collected.elements.size() < total)
                fprintf(stderr,
                        "recording-agent: out of memory for the whole file: the last %zu of %zu "
                        "elements are left out\n",
                        total - collected.elements.size(), total);
            return fwrite(file.data(), 1, file.size(), out) == file.size();
        } catch (const std::bad_alloc&) {
            if (collected.elements.empty()) return false;
            collected.elements.resize(collected.elements.size() / 2);
            collected.elements.shrink_to_fit();
        }
    }
}

struct Output {
    const Options* o;
    FILE* out;
    MemoryBudget* budget;
};

// What is wrong with an element: about a peer, throttled (a peer may flood);
// about a line of --input, every one, with its number (a file is finite).
void report(const Output& w, const char* source, const char* what) {
    if (w.o->input.empty()) {
        reportPeer(source, what);
    } else {
        fprintf(stderr, "recording-agent: %s: %s\n", source, what);
    }
}

// Checks and writes (or, for HAR and pcapng, keeps) one element that arrived
// at now; source names it in complaints, peer in JSON records.
StreamOutcome handleElement(const Output& w, const char* data, size_t length, uint64_t now,
                            const char* source, const char* peer) {
    DecodedElement element;
    char error[256];
    if (!decodeElement(data, length, &element, error, sizeof error)) {
        report(w, source, (std::string("malformed element: ") + error).c_str());
        return STREAM_REFUSED;
    }
    StreamOutcome outcome = STREAM_WRITTEN;
    if (isWholeRecordingFormat(w.o->format)) {
        if (!keepElement(element, now, w.budget)) outcome = STREAM_NO_MEMORY;
    } else if (w.o->format == FORMAT_JSON) {
        try {
            std::string record;
            appendElementJson(&element, peer, &record);
            record.push_back('\n');
            if (fwrite(record.data(), 1, record.size(), w.out) != record.size())
                outcome = STREAM_OUTPUT_FAILED;
        } catch (const std::bad_alloc&) {
            report(w, source, "not written: out of memory for its JSON record");
            outcome = STREAM_REFUSED;
        }
    } else if (fwrite(data, 1, length, w.out) != length) {
        outcome = STREAM_OUTPUT_FAILED;
    }
    freeDecodedElement(&element);
    if (outcome == STREAM_OUTPUT_FAILED)
        fprintf(stderr, "recording-agent: writing the output failed\n");
    return outcome;
}

StreamOutcome handleStream(void* context, const char* peer, const char* data, size_t length,
                           uint64_t now) {
    return handleElement(*static_cast<Output*>(context), data, length, now, peer, peer);
}

bool releaseStream(void* context, uint64_t now, uint64_t* nextDue) {
    try {
        *nextDue = releaseRecording(&collected, now);
        return true;
    } catch (const std::bad_alloc&) {
        fprintf(stderr,
                "recording-agent: out of memory for the recording (budget %zu bytes, or the "
                "system's); the agent stops\n",
                static_cast<Output*>(context)->budget->limit);
        return false;
    }
}

bool flushOutput(void* context) {
    if (fflush(static_cast<Output*>(context)->out) == 0) return true;
    fprintf(stderr, "recording-agent: writing the output failed\n");
    return false;
}

// --input, line by line (line_reader.h).
struct InputReading {
    const Output& w;
    NetInput in;
    unsigned long long taken = 0;
    int status = 0;
    char error[256] = "";

    static long read(void* context, char* buffer, size_t size) {
        InputReading& r = *static_cast<InputReading*>(context);
        return netReadInput(r.in, buffer, size, r.error, sizeof r.error);
    }
    static bool take(void* context, unsigned long long number, const char* line, size_t length) {
        InputReading& r = *static_cast<InputReading*>(context);
        std::string source = r.w.o->input + ":" + std::to_string(number);
        StreamOutcome outcome = handleElement(r.w, line, length, 0, source.c_str(), nullptr);
        if (outcome == STREAM_NO_MEMORY)
            fprintf(stderr,
                    "recording-agent: %s: out of memory for the recording (budget %zu bytes, or "
                    "the system's): stopped, the rest from this line on is not converted\n",
                    source.c_str(), r.w.budget->limit);
        if (outcome == STREAM_NO_MEMORY || outcome == STREAM_OUTPUT_FAILED) r.status = 1;
        if (outcome == STREAM_WRITTEN) ++r.taken;
        return r.status == 0 && (r.w.o->count == 0 || r.taken < r.w.o->count);
    }
    static void tooLong(void* context, unsigned long long number) {
        InputReading& r = *static_cast<InputReading*>(context);
        char why[96];
        snprintf(why, sizeof why, "malformed element: element over %zu bytes, skipped",
                 r.w.o->maxElement);
        report(r.w, (r.w.o->input + ":" + std::to_string(number)).c_str(), why);
    }
};

// Every line of a saved raw recording, as if each had come on a connection;
// a bad line is reported with its number and skipped. 0, or 1 on a failure.
int readInput(const Output& w) {
    InputReading r = {w, NET_NO_INPUT};
    r.in = netOpenInput(w.o->input.c_str(), r.error, sizeof r.error);
    if (r.in == NET_NO_INPUT) {
        fprintf(stderr, "recording-agent: %s\n", r.error);
        return 1;
    }
    LineReader reader = {InputReading::read, InputReading::take, InputReading::tooLong, &r,
                         w.o->maxElement,    kInputBlock};
    unsigned long long lines = 0;
    long result = readLines(reader, &lines);
    netCloseInput(r.in);
    reportHeldMessages(true);
    const char* input = w.o->input.c_str();
    if (result == NET_INPUT_STOPPED) {
        fprintf(stderr, "recording-agent: %s: stopped after %llu lines\n", input, lines);
    } else if (result == LINES_OUT_OF_MEMORY) {
        fprintf(stderr, "recording-agent: %s: out of memory at line %llu: stopped\n", input,
                lines + 1);
        r.status = 1;
    } else if (result < 0) {
        fprintf(stderr, "recording-agent: %s: %s\n", input, r.error);
        r.status = 1;
    }
    return r.status;
}

// The HAR or pcapng file, once everything is in, and the last of the others.
int finishOutput(const Options& o, FILE* out) {
    bool ok = !isWholeRecordingFormat(o.format) || writeKept(out);
    if (ok && fflush(out) == 0) return 0;
    fprintf(stderr, "recording-agent: writing the output failed\n");
    return 1;
}

int serve(const Options& o, Output& output) {
    char error[256];
    int port = 0;
    NetSocket listener = netListen(o.address.c_str(), o.port, &port, error, sizeof error);
    if (listener == NET_INVALID) {
        fprintf(stderr, "recording-agent: %s\n", error);
        return 1;
    }
    fprintf(stderr, "listening on %s:%d\n", o.address.c_str(), port);
    ServeOptions serve;
    serve.maxConnections = o.maxConnections;
    size_t limit = netDescriptorLimit();
    if (limit != SIZE_MAX && o.maxConnections + kReservedDescriptors > limit) {
        serve.maxConnections = limit > kReservedDescriptors + 1 ? limit - kReservedDescriptors : 1;
        fprintf(stderr,
                "recording-agent: serving at most %zu connections at once, not %zu: the "
                "descriptor limit is %zu\n",
                serve.maxConnections, o.maxConnections, limit);
    }
    fflush(stderr);
    serve.maxElement = o.maxElement;
    serve.budget = output.budget;
    serve.elementMillis = o.elementSeconds * 1000;
    serve.count = o.count;
    serve.idleMillis = o.idleSeconds * 1000;
    const char* why = nullptr;
    ServeIo io = netServeIo(&why);
    if (why != nullptr) {
        fprintf(stderr, "recording-agent: cannot wait for connections: %s\n", why);
        netClose(listener);
        return 1;
    }
    StreamSink sink = {handleStream, flushOutput, releaseStream, &output};
    return serveConnections(listener, serve, io, sink);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int parsed = parseOptions(argc, argv, &o);
    if (parsed >= 0) return parsed;
    if (!netStartup()) {
        fprintf(stderr, "recording-agent: socket start-up failed\n");
        return 1;
    }
    const char* outputPath = o.output.empty() ? nullptr : o.output.c_str();
    if (!o.input.empty() && netSameFile(o.input.c_str(), outputPath)) {
        fprintf(stderr, "recording-agent: the output is the input file %s: refused\n",
                o.input.c_str());
        return 2;
    }
    FILE* out = stdout;
    if (outputPath != nullptr) {
        out = fopen(outputPath, "wb");
        if (out == nullptr) {
            fprintf(stderr, "recording-agent: cannot open %s for writing: %s\n", outputPath,
                    strerror(errno));
            return 1;
        }
    } else {
        netBinaryStdout();
    }
    // Written in batches: the serving loop flushes before it waits. The
    // buffer is given: without one, glibc ignores the size and writes
    // every 4 KiB. Static, as stdout is still flushed after main returns.
    static char outBuffer[256u << 10];
    setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
    // Decryption needs the whole recording: with a key log it is kept.
    // Live, what waits to be put in order is written once it can no longer
    // move (kRecordingHoldMillis); a saved recording is put in order by the
    // window alone, so that its file does not depend on the machine's pace.
    startRecording(&collected, o.format, out, !o.tlsKeyLog.empty(),
                   o.input.empty() ? kRecordingHoldMillis : UINT64_MAX);
    MemoryBudget budget = {o.memoryBudget, 0};
    Output output = {&o, out, &budget};
    int status = o.input.empty() ? serve(o, output) : readInput(output);
    if (finishOutput(o, out) != 0) status = 1;
    if (out != stdout) fclose(out);
    return status;
}
