#include "pcapng_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

enum : uint8_t { TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10 };

const uint32_t kLinktypeRaw = 101;  // raw IPv4 or IPv6, no link header
const size_t kMaxUdpPayload = 65535 - 48;

// Capture file fields are little endian (the section header's byte-order
// magic says so); packet headers are in network order.
void putLe16(std::string* out, uint16_t v) {
    out->push_back((char)(v & 0xFF));
    out->push_back((char)(v >> 8));
}
void putLe32(std::string* out, uint32_t v) {
    putLe16(out, (uint16_t)(v & 0xFFFF));
    putLe16(out, (uint16_t)(v >> 16));
}
void putBe16(std::string* out, uint16_t v) {
    out->push_back((char)(v >> 8));
    out->push_back((char)(v & 0xFF));
}
void putBe32(std::string* out, uint32_t v) {
    putBe16(out, (uint16_t)(v >> 16));
    putBe16(out, (uint16_t)(v & 0xFFFF));
}
void pad4(std::string* out) {
    while (out->size() % 4) out->push_back(0);
}

// Ones' complement sum of 16-bit big-endian words.
uint32_t sumWords(const unsigned char* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    return sum;
}
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// An IP packet around a transport segment whose checksum field sits at
// checksumAt (and is zero); fills in that checksum and, for IPv4, the header's.
std::string ipPacket(const Endpoint& src, const Endpoint& dst, uint8_t protocol,
                     std::string segment, size_t checksumAt, uint16_t ipId) {
    // Pseudo-header: addresses, protocol, length.
    uint32_t sum = 0;
    size_t addressBytes = src.family == 6 ? 16 : 4;
    sum = sumWords(src.address, addressBytes, sum);
    sum = sumWords(dst.address, addressBytes, sum);
    sum += protocol;
    sum += (uint32_t)(segment.size() & 0xFFFF) + (uint32_t)(segment.size() >> 16);
    sum = sumWords(reinterpret_cast<const unsigned char*>(segment.data()), segment.size(), sum);
    uint16_t check = fold(sum);
    if (protocol == 17 && check == 0) check = 0xFFFF;  // UDP: zero means "none"
    segment[checksumAt] = (char)(check >> 8);
    segment[checksumAt + 1] = (char)(check & 0xFF);

    std::string packet;
    if (src.family == 6) {
        putBe32(&packet, 0x60000000);
        putBe16(&packet, (uint16_t)segment.size());
        packet.push_back((char)protocol);
        packet.push_back(64);  // hop limit
        packet.append(reinterpret_cast<const char*>(src.address), 16);
        packet.append(reinterpret_cast<const char*>(dst.address), 16);
    } else {
        packet.push_back(0x45);
        packet.push_back(0);
        putBe16(&packet, (uint16_t)(20 + segment.size()));
        putBe16(&packet, ipId);
        putBe16(&packet, 0x4000);  // don't fragment
        packet.push_back(64);      // time to live
        packet.push_back((char)protocol);
        putBe16(&packet, 0);
        packet.append(reinterpret_cast<const char*>(src.address), 4);
        packet.append(reinterpret_cast<const char*>(dst.address), 4);
        uint16_t headerCheck =
            fold(sumWords(reinterpret_cast<const unsigned char*>(packet.data()), 20, 0));
        packet[10] = (char)(headerCheck >> 8);
        packet[11] = (char)(headerCheck & 0xFF);
    }
    return packet + segment;
}

struct Packet {
    int64_t timestamp;
    std::string data;
    std::string comment;
};

class TcpFlow {
public:
    TcpFlow(const Endpoint& client, const Endpoint& server, uint32_t clientIsn, uint32_t serverIsn,
            std::vector<Packet>* out)
        : out_(out) {
        side_[0] = {client, clientIsn, 0};
        side_[1] = {server, serverIsn, 0};
        mss_ = client.family == 6 ? 1440 : 1460;
    }

    // from: 0 client, 1 server.
    void segment(int64_t ts, int from, uint8_t flags, const char* payload, size_t n,
                 std::string comment = std::string()) {
        Side& me = side_[from];
        Side& other = side_[1 - from];
        std::string tcp;
        putBe16(&tcp, me.address.port);
        putBe16(&tcp, other.address.port);
        putBe32(&tcp, me.seq);
        putBe32(&tcp, flags & TCP_ACK ? other.seq : 0);
        bool mss = (flags & TCP_SYN) != 0;
        tcp.push_back((char)((mss ? 6 : 5) << 4));  // data offset in words
        tcp.push_back((char)flags);
        putBe16(&tcp, 65535);  // window
        putBe16(&tcp, 0);      // checksum, filled in below
        putBe16(&tcp, 0);      // urgent pointer
        if (mss) {
            tcp.push_back(2);
            tcp.push_back(4);
            putBe16(&tcp, (uint16_t)mss_);
        }
        tcp.append(payload, n);
        out_->push_back(
            {ts, ipPacket(me.address, other.address, 6, std::move(tcp), 16, me.ipId++),
             std::move(comment)});
        me.seq += (uint32_t)n + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    }

    void data(int64_t ts, int from, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); at += mss_) {
            size_t n = std::min(mss_, bytes.size() - at);
            bool last = at + n == bytes.size();
            segment(ts, from, TCP_ACK | (last ? TCP_PSH : 0), bytes.data() + at, n);
        }
    }

private:
    struct Side {
        Endpoint address;
        uint32_t seq;
        uint16_t ipId;
    };
    Side side_[2];
    size_t mss_;
    std::vector<Packet>* out_;
};

// Names each process by its pid and command line, for the comments.
struct Processes {
    std::map<int32_t, std::string> commandLines;

    std::string name(bool known, int32_t pid) const {
        if (!known) return std::string();
        std::string text = "pid " + std::to_string(pid);
        auto it = commandLines.find(pid);
        if (it != commandLines.end() && !it->second.empty()) text += " (" + it->second + ")";
        return text;
    }
};

std::string describe(const RecordedConnection& c, const Processes& processes, const Ends& ends) {
    char text[64];
    snprintf(text, sizeof text, "connection %u: ", c.id);
    std::string out = text;
    if (c.pidKnown) out += processes.name(true, c.pid) + ", ";
    snprintf(text, sizeof text, "socket 0x%x", c.socket);
    out += text;
    if (ends.invented) out += "; addresses or ports made up: the recording does not name them";
    return out;
}

// One TCP flow from its handshake to its close: the chunks (ticket order) in
// the flow's packets, a receive of 0 as the peer's FIN, a reset as an RST
// from the side that reset.
void tcpPackets(const RecordedConnection& c, const std::vector<Chunk>& chunks, const Ends& ends,
                uint32_t isnSeed, const std::string& note, std::vector<Packet>* out) {
    bool programIsClient = c.origin != ORIGIN_ACCEPTED;
    int program = programIsClient ? 0 : 1;
    uint32_t clientIsn = isnSeed * 0x01000193u + 0x1000;
    uint32_t serverIsn = ~clientIsn * 0x9E3779B1u;
    TcpFlow flow(programIsClient ? ends.program : ends.peer,
                 programIsClient ? ends.peer : ends.program, clientIsn, serverIsn, out);

    int64_t last = c.openTimestamp;
    if (c.origin == ORIGIN_UNKNOWN) {
        // Opened before the recording saw it: no handshake, numbers from here.
        if (!chunks.empty()) last = std::max(chunks[0].timestamp, chunks[0].completed);
        flow.segment(last, 0, TCP_ACK, nullptr, 0, note + " (its opening was not recorded)");
    } else {
        int64_t established = c.openTimestamp;
        if (c.origin == ORIGIN_CONNECTED && c.connectDuration > 0)
            established += c.connectDuration;
        flow.segment(c.openTimestamp, 0, TCP_SYN, nullptr, 0, note);
        if (c.origin == ORIGIN_CONNECTED && c.connectResult != 0 && chunks.empty()) {
            flow.segment(established, 1, TCP_RST | TCP_ACK, nullptr, 0, "the connect failed");
            return;
        }
        flow.segment(established, 1, TCP_SYN | TCP_ACK, nullptr, 0);
        flow.segment(established, 0, TCP_ACK, nullptr, 0);
        last = established;
    }
    // A connection's packets stay in ticket order even where a call's
    // completion lies before the previous call's.
    bool finished[2] = {false, false};
    for (const Chunk& chunk : chunks) {
        last = std::max(last, std::max(chunk.timestamp, chunk.completed));
        int from = chunk.fromProgram ? program : 1 - program;
        if (chunk.kind == CHUNK_DATA) {
            flow.data(last, from, chunk.bytes);
        } else if (chunk.kind == CHUNK_FIN && !finished[from]) {
            flow.segment(last, from, TCP_FIN | TCP_ACK, nullptr, 0);
            finished[from] = true;
        } else if (chunk.kind == CHUNK_RESET) {
            bool byProgram = false;
            resetSide(chunk.error, &byProgram);
            flow.segment(last, byProgram ? program : 1 - program, TCP_RST | TCP_ACK, nullptr, 0,
                         winsockErrorName(chunk.error) + " in a " +
                             (chunk.fromProgram ? "send" : "receive"));
            return;  // nothing follows a reset
        }
    }
    if (c.closed) {
        last = std::max(last, c.closeTimestamp);
        if (!finished[program]) flow.segment(last, program, TCP_FIN | TCP_ACK, nullptr, 0);
        if (!finished[1 - program])
            flow.segment(last, 1 - program, TCP_FIN | TCP_ACK, nullptr, 0);
        flow.segment(last, program, TCP_ACK, nullptr, 0);
    }
}

void connectionPackets(const RecordedConnection& c, const Processes& processes,
                       std::vector<Packet>* out) {
    if (c.datagram) return;  // its datagrams are written as such
    Ends ends = connectionEnds(c);
    tcpPackets(c, c.chunks, ends, c.id, describe(c, processes, ends), out);
    if (c.plaintext.chunks.empty()) return;
    // The plaintext beside the ciphertext: the same addresses, the server's
    // port 80 (8080 when the ciphertext already used 80) so that Wireshark
    // reads it as HTTP, and the client's port as it was.
    Ends clear = ends;
    Endpoint& server = c.origin == ORIGIN_ACCEPTED ? clear.program : clear.peer;
    server.port = server.port == 80 ? 8080 : 80;
    std::vector<Chunk> chunks = c.plaintext.chunks;
    for (const Chunk& k : c.chunks)
        if (k.kind != CHUNK_DATA) chunks.push_back(k);
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk& a, const Chunk& b) { return a.ticket < b.ticket; });
    char text[160];
    snprintf(text, sizeof text, "plaintext of connection %u (from %s), beside its ciphertext",
             c.id, c.plaintext.source.c_str());
    tcpPackets(c, chunks, clear, ~c.id, text, out);
}

void datagramPacket(const RecordedDatagram& d, uint16_t ipId, std::string comment,
                    std::vector<Packet>* out) {
    Ends ends = datagramEnds(d);
    const Endpoint& src = d.fromProgram ? ends.program : ends.peer;
    const Endpoint& dst = d.fromProgram ? ends.peer : ends.program;
    size_t n = std::min(d.bytes.size(), kMaxUdpPayload);
    std::string udp;
    putBe16(&udp, src.port);
    putBe16(&udp, dst.port);
    putBe16(&udp, (uint16_t)(8 + n));
    putBe16(&udp, 0);
    udp.append(d.bytes, 0, n);
    if (n < d.bytes.size())
        comment += (comment.empty() ? "" : "; ") + std::string("cut to the largest UDP payload");
    if (ends.invented && !comment.empty())
        comment += "; addresses or ports made up: the recording does not name them";
    out->push_back({d.fromProgram ? d.timestamp : std::max(d.timestamp, d.completed),
                    ipPacket(src, dst, 17, std::move(udp), 6, ipId), std::move(comment)});
}

void option(std::string* block, uint16_t code, const std::string& value) {
    putLe16(block, code);
    putLe16(block, (uint16_t)value.size());
    block->append(value);
    pad4(block);
}

// type, total length, body, total length again.
void appendBlock(std::string* file, uint32_t type, const std::string& body) {
    uint32_t total = (uint32_t)(12 + body.size());
    putLe32(file, type);
    putLe32(file, total);
    file->append(body);
    putLe32(file, total);
}

}  // namespace

std::string writePcapng(const RecordingModel& model) {
    std::vector<Packet> packets;
    Processes processes;
    for (const RecordedProcess& p : model.processes) processes.commandLines[p.pid] = p.commandLine;
    for (const RecordedConnection& c : model.connections)
        connectionPackets(c, processes, &packets);
    uint16_t ipId = 1;
    std::set<std::pair<int32_t, uint32_t>> named;  // the first datagram of a socket says whose
    for (const RecordedDatagram& d : model.datagrams) {
        std::string comment;
        if (named.insert({d.pidKnown ? d.pid : -1, d.socket}).second) {
            char text[48];
            snprintf(text, sizeof text, "socket 0x%x", d.socket);
            comment = d.pidKnown ? processes.name(true, d.pid) + ", " + text : text;
        }
        datagramPacket(d, ipId++, std::move(comment), &packets);
    }
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.timestamp < b.timestamp; });

    std::string file;
    std::string body;
    putLe32(&body, 0x1A2B3C4D);  // byte-order magic
    putLe16(&body, 1);           // version 1.0
    putLe16(&body, 0);
    putLe32(&body, 0xFFFFFFFF);  // section length not given
    putLe32(&body, 0xFFFFFFFF);
    option(&body, 4, "recording-agent");  // shb_userappl
    putLe32(&body, 0);                    // end of options
    appendBlock(&file, 0x0A0D0D0A, body);

    body.clear();
    putLe16(&body, (uint16_t)kLinktypeRaw);
    putLe16(&body, 0);
    putLe32(&body, 0);             // no snapshot limit
    option(&body, 2, "recording");  // if_name
    putLe32(&body, 0);
    appendBlock(&file, 1, body);  // microsecond timestamps (the default)

    if (!model.tlsKeyLog.empty()) {
        // A Decryption Secrets Block before any packet: Wireshark decrypts
        // the TLS connections with it, with no key file set.
        body.clear();
        putLe32(&body, 0x544C534B);  // TLS key log
        putLe32(&body, (uint32_t)model.tlsKeyLog.size());
        body.append(model.tlsKeyLog);
        pad4(&body);
        appendBlock(&file, 0x0000000A, body);
    }

    for (const Packet& p : packets) {
        body.clear();
        uint64_t micros = (uint64_t)p.timestamp * 1000u;
        putLe32(&body, 0);  // interface
        putLe32(&body, (uint32_t)(micros >> 32));
        putLe32(&body, (uint32_t)micros);
        putLe32(&body, (uint32_t)p.data.size());
        putLe32(&body, (uint32_t)p.data.size());
        body.append(p.data);
        pad4(&body);
        if (!p.comment.empty()) {
            option(&body, 1, p.comment);  // opt_comment
            putLe32(&body, 0);
        }
        appendBlock(&file, 6, body);
    }
    return file;
}
