// pcapng capture of a recording, for Wireshark and tshark: one interface of
// raw IP packets (IPv4 or IPv6); per connection a TCP handshake at its
// connect or accept, one or more segments (at most one maximum segment each:
// 1460 bytes over IPv4, 1440 over IPv6) per recorded send and receive, and a
// FIN exchange at its close (a receive of 0 is the peer's FIN, a reset an RST
// from the side that reset); datagrams as UDP packets. The plaintext of an
// encrypted connection is a second flow: the same addresses, the server's
// port 80 (8080 when the real one is 80), the client's port as it was, its
// first packet's comment naming the connection. Sequence and
// acknowledgement numbers follow the bytes; IPv4 header, TCP and UDP
// checksums are correct. Timestamps are the elements' milliseconds. Missing
// addresses and ports are filled in as connectionEnds() says.
#pragma once
#include <string>

#include "recording_model.h"

#include <memory>
#include <vector>

struct Packet;

// Writes the capture as the builder tells: each connection's packets as its
// chunks come (with kept, into it instead, to be sorted by time).
class PcapngWriter : public RecordingSink {
public:
    PcapngWriter(WriterOutput* out, std::vector<Packet>* kept = nullptr);
    ~PcapngWriter() override;
    void process(RecordedProcess p) override;
    void data(const RecordedConnection& c, const Chunk& chunk, bool plaintext) override;
    void finished(RecordedConnection c) override;
    void datagram(RecordedDatagram d) override;
    // A Decryption Secrets Block of TLS key-log lines: Wireshark decrypts
    // the TLS connections after it with no key file set.
    void secrets(const std::string& tlsKeyLog);

private:
    struct Flows;
    std::unique_ptr<Flows> flows_;
};

// The whole capture of a model, packets in time order.
std::string writePcapng(const RecordingModel& model);
