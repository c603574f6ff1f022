// The recording as connections and datagrams, rebuilt from decoded elements;
// the HAR and pcapng writers read only this model.
//
// Socket handles are reused after a close and repeat across processes, so a
// connection is one lifetime of a handle in one process (connect or accept up
// to close). Elements that carry a pid go to the open lifetime of their
// handle in that process. Older recordings name the pid only on "process",
// "connect" and "accept": their other elements go to the open lifetime of
// their handle; when several processes hold that handle at once, to the one
// whose ticket sequence it continues (tickets count up per process). Within a
// process the elements are placed in ticket order, whatever order they
// arrived in.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "element_decoder.h"

// One decoded element, owned (the decoder's arena does not outlive its call).
struct RecordedAttribute {
    std::string name;
    AttributeType type;
    uint64_t number;    // I4/U4/I8: the bit pattern
    std::string bytes;  // AS: the bytes; UN: the units as UTF-8, U+FFFD for a lone surrogate
    std::vector<uint16_t> units;  // UN with a lone surrogate: the units as recorded
};

struct RecordedElement {
    EventTag tag;
    std::vector<RecordedAttribute> attributes;
};

RecordedElement recordedElementFrom(const DecodedElement& decoded);

// An IPv4 or IPv6 address with a port.
struct Endpoint {
    int family = 0;  // 4 or 6; 0: unknown
    uint8_t address[16] = {};
    uint16_t port = 0;
};

// Parses "a.b.c.d" or an IPv6 text (eight groups, "::" allowed).
bool parseAddress(const std::string& text, Endpoint* out);
// Dotted IPv4, or IPv6 in its shortest form ("::1", "fe80::1").
std::string addressText(const Endpoint& e);

enum ChunkKind {
    CHUNK_DATA,   // bytes one side gave to the other
    CHUNK_FIN,    // the sender closed its direction (a receive of 0: the peer's)
    CHUNK_RESET,  // the connection was reset or aborted; error says how
};

// What one recorded call moved.
struct Chunk {
    int64_t timestamp;  // when the call was issued
    int32_t ticket;
    bool fromProgram;   // a send of the program; otherwise a receive
    std::string bytes;
    int64_t completed = 0;  // when it completed (timestamp + duration)
    ChunkKind kind = CHUNK_DATA;
    int32_t error = 0;  // CHUNK_RESET: the Winsock error
};

// Which side sent a reset, by the Winsock error of the failed call: the peer
// for WSAECONNRESET, the program's own stack for an abort, a time-out or a
// network reset. False for errors that are not resets (WSAESHUTDOWN).
bool resetSide(int32_t error, bool* byProgram);
// "WSAECONNRESET" and so on; "error N" for others.
std::string winsockErrorName(int32_t error);

// What the program said inside an encrypted connection, in ticket order, in
// the same form as the ciphertext: fromProgram chunks are its plaintext
// before encryption, the others what decryption gave it. Several sources may
// feed it (the recorded TLS calls, a key log that decrypts the ciphertext);
// appendPlaintext keeps one order whichever comes first.
struct PlaintextStream {
    std::vector<Chunk> chunks;
    std::string source;  // "TLS calls", "key log", or both, for the notes
};
void appendPlaintext(PlaintextStream* stream, Chunk chunk, const char* source);

enum ConnectionOrigin {
    ORIGIN_CONNECTED,  // the program connected: it is the client
    ORIGIN_ACCEPTED,   // the program accepted: it is the server
    ORIGIN_UNKNOWN,    // data on a handle whose opening was not recorded
};

struct RecordedConnection {
    unsigned id = 0;  // 1, 2, ... in the order the connections were opened
    int32_t pid = 0;
    bool pidKnown = false;
    uint32_t socket = 0;
    ConnectionOrigin origin = ORIGIN_UNKNOWN;
    bool datagram = false;  // a connected datagram socket: no handshake, no close
    Endpoint peer;          // connected: the recorded address; family only if no "ip"
    bool peerKnown = false;  // address and port recorded
    Endpoint local;          // the socket's own address, when recorded
    bool localKnown = false;
    std::string hostName;    // the name that resolved to the peer's address
    uint32_t listener = 0;   // accepted: the listening socket
    int64_t openTimestamp = 0;
    int32_t openTicket = 0;
    int32_t connectDuration = 0;
    int32_t connectResult = 0;
    bool closed = false;
    bool peerClosed = false;  // a receive of 0 was recorded
    int64_t closeTimestamp = 0;
    int32_t closeTicket = 0;
    std::vector<Chunk> chunks;  // ticket order
    PlaintextStream plaintext;  // empty unless the connection was encrypted
};

// A send or receive that named its peer (a datagram).
struct RecordedDatagram {
    int32_t pid = 0;
    bool pidKnown = false;
    uint32_t socket = 0;
    int64_t timestamp = 0;
    int32_t ticket = 0;
    int64_t completed = 0;
    bool fromProgram = false;
    Endpoint peer;            // family only when the peer's address is not recorded
    bool peerKnown = false;
    Endpoint local;           // from a connected datagram socket's connect
    bool localKnown = false;
    std::string bytes;
};

struct RecordedProcess {
    int32_t pid;
    int64_t timestamp;
    std::string commandLine;  // UTF-8; a lone surrogate is U+FFFD
    // The recorded UTF-16 units when commandLine is not exactly them.
    std::vector<uint16_t> commandLineUnits;
};

struct RecordingModel {
    std::vector<RecordedProcess> processes;
    std::vector<RecordedConnection> connections;  // by id
    std::vector<RecordedDatagram> datagrams;      // by time
    std::vector<std::string> notes;       // what could not be placed, and why
    std::string tlsKeyLog;  // key-log lines of the TLS connections in the recording
};

// Elements in arrival order; the model does not depend on that order beyond
// ties of equal time and ticket.
RecordingModel buildRecordingModel(const std::vector<RecordedElement>& elements);

// What the model's builder tells as it goes, for writers that keep only what
// is still open. data() comes for each chunk as it is placed (ticket order
// within a connection); finished() when a connection's lifetime ends, or at
// the end for those still open (with its chunks only when kept).
struct RecordingSink {
    virtual ~RecordingSink() = default;
    virtual void process(RecordedProcess) {}
    virtual void data(const RecordedConnection&, const Chunk&, bool /*plaintext*/) {}
    virtual void finished(RecordedConnection) {}
    virtual void datagram(RecordedDatagram) {}
    virtual void note(std::string) {}
    virtual void end() {}  // after the last: a file's closing part
};

// Where a streaming writer puts its bytes: a file, or else a string.
struct WriterOutput {
    FILE* file = nullptr;
    std::string* text = nullptr;
    bool failed = false;  // a write to the file failed
    void put(const std::string& bytes);
};

// The builder fed one element at a time. Elements wait in a window of that
// many to be put in order (SIZE_MAX: all of them, as buildRecordingModel);
// memory is the window, the open connections and, with keepChunks, their
// chunks until they end. Live, the next element in order is also placed
// once it has waited holdMillis on the caller's clock (UINT64_MAX: it waits
// for the window): the order stays the whole recording's as long as no
// element arrives that much later than one that goes after it.
class RecordingStream {
public:
    RecordingStream(RecordingSink* sink, size_t window, bool keepChunks,
                    uint64_t holdMillis = UINT64_MAX);
    ~RecordingStream();
    RecordingStream(const RecordingStream&) = delete;
    RecordingStream& operator=(const RecordingStream&) = delete;
    // now: when it arrived, in milliseconds (only a hold looks at it); what
    // is due by then is placed too.
    void add(RecordedElement element, uint64_t now = 0);
    // Places what has waited its hold by now; returns when the next element
    // will have (UINT64_MAX: none waits, or no hold).
    uint64_t release(uint64_t now);
    void finish();  // places what waits and ends the open connections

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The bytes a recorded send or receive put on the connection (no data when
// the call failed; a send that reports fewer bytes gave only those).
std::string transferredBytes(const RecordedElement& element);

// The two ends of a connection or datagram for the formats that need
// addresses. What the recording does not say is filled in, always the same
// way (only old recordings lack the program's own address and port;
// connectionEnds says when it invented one): the program is 192.0.2.1 or 2001:db8::1 (documentation addresses),
// or the loopback address when its peer is one; an unknown peer is 192.0.2.2
// or 2001:db8::2. An unknown server port is 80 (0 for a datagram peer), an
// unknown client port 49152 + the connection id (for datagrams: + the socket
// handle) modulo 16384.
struct Ends {
    Endpoint program;
    Endpoint peer;
    bool invented = false;  // an address or port is made up
};
Ends connectionEnds(const RecordedConnection& connection);
Ends datagramEnds(const RecordedDatagram& datagram);
