#include "pcapng_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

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

std::string describe(const RecordedConnection& c) {
    char text[96];
    if (c.pidKnown)
        snprintf(text, sizeof text, "connection %u: pid %d, socket 0x%x", c.id, c.pid, c.socket);
    else
        snprintf(text, sizeof text, "connection %u: socket 0x%x", c.id, c.socket);
    return text;
}

void connectionPackets(const RecordedConnection& c, std::vector<Packet>* out) {
    Ends ends = connectionEnds(c);
    bool programIsClient = c.origin != ORIGIN_ACCEPTED;
    int program = programIsClient ? 0 : 1;
    uint32_t clientIsn = c.id * 0x01000193u + 0x1000;
    uint32_t serverIsn = ~clientIsn * 0x9E3779B1u;
    TcpFlow flow(programIsClient ? ends.program : ends.peer,
                 programIsClient ? ends.peer : ends.program, clientIsn, serverIsn, out);
    std::string note = describe(c);

    int64_t last = c.openTimestamp;
    if (c.origin == ORIGIN_UNKNOWN) {
        // Opened before the recording saw it: no handshake, numbers from here.
        flow.segment(c.chunks.empty() ? last : c.chunks[0].timestamp, 0, TCP_ACK, nullptr, 0,
                     note + " (its opening was not recorded)");
        if (!c.chunks.empty()) last = c.chunks[0].timestamp;
    } else {
        int64_t established = c.openTimestamp;
        if (c.origin == ORIGIN_CONNECTED && c.connectDuration > 0)
            established += c.connectDuration;
        flow.segment(c.openTimestamp, 0, TCP_SYN, nullptr, 0, note);
        if (c.origin == ORIGIN_CONNECTED && c.connectResult != 0 && c.chunks.empty()) {
            flow.segment(established, 1, TCP_RST | TCP_ACK, nullptr, 0, "the connect failed");
            return;
        }
        flow.segment(established, 1, TCP_SYN | TCP_ACK, nullptr, 0);
        flow.segment(established, 0, TCP_ACK, nullptr, 0);
        last = established;
    }
    // A connection's packets stay in ticket order even where a call's start
    // time lies before the previous call's.
    for (const Chunk& chunk : c.chunks) {
        last = std::max(last, chunk.timestamp);
        flow.data(last, chunk.fromProgram ? program : 1 - program, chunk.bytes);
    }
    if (c.closed) {
        last = std::max(last, c.closeTimestamp);
        flow.segment(last, program, TCP_FIN | TCP_ACK, nullptr, 0);
        flow.segment(last, 1 - program, TCP_FIN | TCP_ACK, nullptr, 0);
        flow.segment(last, program, TCP_ACK, nullptr, 0);
    }
}

void datagramPacket(const RecordedDatagram& d, uint16_t ipId, std::vector<Packet>* out) {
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
    out->push_back({d.timestamp, ipPacket(src, dst, 17, std::move(udp), 6, ipId),
                    n < d.bytes.size() ? "datagram cut to the largest UDP payload" : ""});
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
    for (const RecordedConnection& c : model.connections) connectionPackets(c, &packets);
    uint16_t ipId = 1;
    for (const RecordedDatagram& d : model.datagrams) datagramPacket(d, ipId++, &packets);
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
