/*
 * Builds a pcapng capture from a recording: each recorded TCP connection becomes a made-up TCP
 * flow (handshake, data cut into MSS-sized segments, FIN or RST), and each datagram becomes one
 * UDP packet, all over raw IPv4 or IPv6 with computed checksums. PcapngWriter writes the section
 * and interface header blocks when it is built, then takes process, data, finished and datagram
 * calls. Flows keeps one ConnectionFlow per connection id, plus a second one for its plaintext,
 * until finished erases them. Packets either writes each packet at once as an enhanced packet
 * block or keeps it; writePcapng keeps them, stable-sorts them by time and appends them after the
 * headers. Processes must come before the connections and datagrams that name them, because
 * comments are built when a flow or a socket is first seen.
 */
#include "pcapng_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <map>
#include <set>

// A packet kept for sorting; appendPacketBlock multiplies its timestamp by 1000 to get
// microseconds.
struct Packet {
    int64_t timestamp;
    std::string data;
    std::string comment;
};

namespace {

// Bit values as they sit in the TCP header's flags byte.
enum : uint8_t { TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10 };

// With this link type every packet starts directly with its IP header.
const uint32_t kLinktypeRaw = 101;  // raw IPv4 or IPv6, no link header
// Leaves room for a 40-byte IPv6 header and the 8-byte UDP header, so the 16-bit length fields
// stay in range for either family.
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
// High byte first: 0x1234 is written as 12 34.
void putBe16(std::string* out, uint16_t v) {
    out->push_back((char)(v >> 8));
    out->push_back((char)(v & 0xFF));
}
void putBe32(std::string* out, uint32_t v) {
    putBe16(out, (uint16_t)(v >> 16));
    putBe16(out, (uint16_t)(v & 0xFFFF));
}
// Blocks and option values must end on a 4-byte boundary.
void pad4(std::string* out) {
    while (out->size() % 4) out->push_back(0);
}

// Ones' complement sum of 16-bit big-endian words.
uint32_t sumWords(const unsigned char* p, size_t n, uint32_t sum) {
    // Returns the unfolded sum so that pieces (pseudo-header, then segment) can be chained; only
    // the last piece may have an odd length, because an odd byte is summed as the high byte of a
    // word.
    size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight bytes at a time in the machine's order; the folded sum only
    // needs its two bytes swapped (the sum does not depend on byte order).
    uint64_t wide = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        // Each 32-bit half fits many times in 64 bits, so no carries are lost for any realistic
        // length.
        wide += (w & 0xFFFFFFFFu) + (w >> 32);
    }
    while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
    // Swapping the folded sum's bytes turns it into the big-endian word sum; the loop below then
    // adds the last 0 to 7 bytes.
    sum += (uint32_t)(((wide & 0xFF) << 8) | (wide >> 8));
#endif
    for (; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as a word with a zero low byte.
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    return sum;
}
// Adds the carries back in and complements: 0x1FFFE folds to 0xFFFF, giving 0x0000.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// An IP packet around a transport segment whose checksum field sits at
// checksumAt (and is zero); fills in that checksum and, for IPv4, the header's.
void ipPacket(const Endpoint& src, const Endpoint& dst, uint8_t protocol, std::string& segment,
              size_t checksumAt, uint16_t ipId, std::string* out) {
    // Pseudo-header: addresses, protocol, length.
    uint32_t sum = 0;
    // Family 6 is IPv6; any other family is handled as IPv4.
    size_t addressBytes = src.family == 6 ? 16 : 4;
    sum = sumWords(src.address, addressBytes, sum);
    sum = sumWords(dst.address, addressBytes, sum);
    // The protocol number is a word with a zero high byte; the length is added as two 16-bit
    // halves.
    sum += protocol;
    sum += (uint32_t)(segment.size() & 0xFFFF) + (uint32_t)(segment.size() >> 16);
    // The checksum field is still zero here, so it adds nothing to the sum.
    sum = sumWords(reinterpret_cast<const unsigned char*>(segment.data()), segment.size(), sum);
    uint16_t check = fold(sum);
    // 0xFFFF equals zero in ones' complement, so it is written instead of a zero that would mean
    // no checksum.
    if (protocol == 17 && check == 0) check = 0xFFFF;  // UDP: zero means "none"
    segment[checksumAt] = (char)(check >> 8);
    segment[checksumAt + 1] = (char)(check & 0xFF);

    std::string& packet = *out;
    packet.clear();
    packet.reserve(40 + segment.size());
    if (src.family == 6) {
        // Version 6, with traffic class and flow label zero.
        putBe32(&packet, 0x60000000);
        // IPv6 counts only the payload, not its 40-byte header.
        putBe16(&packet, (uint16_t)segment.size());
        packet.push_back((char)protocol);
        packet.push_back(64);  // hop limit
        packet.append(reinterpret_cast<const char*>(src.address), 16);
        packet.append(reinterpret_cast<const char*>(dst.address), 16);
    } else {
        // Version 4 with a 5-word (20-byte) header and no options.
        packet.push_back(0x45);
        packet.push_back(0);
        putBe16(&packet, (uint16_t)(20 + segment.size()));
        putBe16(&packet, ipId);
        putBe16(&packet, 0x4000);  // don't fragment
        packet.push_back(64);      // time to live
        packet.push_back((char)protocol);
        // The header checksum stays zero while the header is summed, then goes into bytes 10 and
        // 11.
        putBe16(&packet, 0);
        packet.append(reinterpret_cast<const char*>(src.address), 4);
        packet.append(reinterpret_cast<const char*>(dst.address), 4);
        uint16_t headerCheck =
            fold(sumWords(reinterpret_cast<const unsigned char*>(packet.data()), 20, 0));
        packet[10] = (char)(headerCheck >> 8);
        packet[11] = (char)(headerCheck & 0xFF);
    }
    packet.append(segment);
}


// Declared ahead because appendPacketBlock uses them before they are defined.
void option(std::string* block, uint16_t code, const std::string& value);
void appendBlock(std::string* file, uint32_t type, const std::string& body);

// Overwrites four bytes already written, for a length known only at the end.
void setLe32(std::string* out, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) (*out)[at + (size_t)k] = (char)(v >> (8 * k));
}

// Appends an enhanced packet block for a packet to file.
void appendPacketBlock(std::string* file, int64_t timestamp, const std::string& data,
                       const std::string& comment) {
    size_t start = file->size();
    // Milliseconds times 1000 give microseconds, the interface's default resolution, written as
    // high then low 32 bits.
    uint64_t micros = (uint64_t)timestamp * 1000u;
    // Block type 6 is an enhanced packet block.
    putLe32(file, 6);
    putLe32(file, 0);  // total length, set below
    putLe32(file, 0);  // interface
    putLe32(file, (uint32_t)(micros >> 32));
    putLe32(file, (uint32_t)micros);
    // The captured and original lengths are equal: no packet is cut.
    putLe32(file, (uint32_t)data.size());
    putLe32(file, (uint32_t)data.size());
    file->append(data);
    pad4(file);
    if (!comment.empty()) {
        option(file, 1, comment);  // opt_comment
        // An end-of-options marker (code 0, length 0) follows the comment option.
        putLe32(file, 0);
    }
    // The total includes the trailing length field: a 20-byte packet with no comment gives 28 + 20
    // + 4 = 52.
    uint32_t total = (uint32_t)(file->size() - start + 4);
    setLe32(file, start + 4, total);
    putLe32(file, total);
}

// Where packets go: kept to be sorted (a whole model), or written at once.
struct Packets {
    // When kept is set it wins, and out is not used for packets.
    std::vector<Packet>* kept = nullptr;
    WriterOutput* out = nullptr;
    std::string block;  // reused: one allocation for all the packets
    // The data is copied into a kept packet; the comment is moved.
    void put(int64_t timestamp, const std::string& data, std::string comment) {
        if (kept != nullptr) {
            kept->push_back({timestamp, data, std::move(comment)});
            return;
        }
        block.clear();
        appendPacketBlock(&block, timestamp, data, comment);
        out->put(block);
    }
};

// Each segment acknowledges everything the other side has sent so far, so the capture never shows
// loss or retransmission.
class TcpFlow {
public:
    TcpFlow(const Endpoint& client, const Endpoint& server, uint32_t clientIsn, uint32_t serverIsn,
            Packets* out)
        : out_(out) {
        // Each side starts its IP identification at 0.
        side_[0] = {client, clientIsn, 0};
        side_[1] = {server, serverIsn, 0};
        // 1500 minus the IP and TCP headers: 1460 for IPv4, 1440 for IPv6.
        mss_ = client.family == 6 ? 1440 : 1460;
    }

    // from: 0 client, 1 server.
    void segment(int64_t ts, int from, uint8_t flags, const char* payload, size_t n,
                 std::string comment = std::string()) {
        Side& me = side_[from];
        Side& other = side_[1 - from];
        std::string& tcp = tcp_;
        tcp.clear();
        putBe16(&tcp, me.address.port);
        putBe16(&tcp, other.address.port);
        putBe32(&tcp, me.seq);
        // The acknowledgment number is filled only when ACK is set.
        putBe32(&tcp, flags & TCP_ACK ? other.seq : 0);
        // SYN segments carry the 4-byte MSS option, which makes the header 24 bytes (data offset
        // 6).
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
        // The TCP checksum sits at offset 16 of the segment; each side numbers its own IP packets.
        ipPacket(me.address, other.address, 6, tcp, 16, me.ipId++, &packet_);
        out_->put(ts, packet_, std::move(comment));
        // SYN and FIN each use one sequence number; the sum wraps modulo 2^32, as TCP sequence
        // numbers do.
        me.seq += (uint32_t)n + ((flags & (TCP_SYN | TCP_FIN)) ? 1 : 0);
    }

    void data(int64_t ts, int from, const std::string& bytes) {
        // 3000 bytes over IPv4 go out as 1460, 1460 and 80 bytes, with PSH on the last; empty
        // bytes produce no segment.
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
    Packets* out_;
    std::string tcp_, packet_;  // reused for each segment
};

// Names each process by its pid and command line, for the comments.
struct Processes {
    std::map<int32_t, std::string> commandLines;

    // Empty when the pid is unknown; the command line is added only when one was recorded.
    std::string name(bool known, int32_t pid) const {
        if (!known) return std::string();
        std::string text = "pid " + std::to_string(pid);
        auto it = commandLines.find(pid);
        if (it != commandLines.end() && !it->second.empty()) text += " (" + it->second + ")";
        return text;
    }
};

// For example "connection 7: pid 42 (cmd), socket 0x1f0", followed by a note when the addresses
// were made up.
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

// One TCP flow from its handshake to its close, packets written as the
// chunks come: a receive of 0 as the peer's FIN, a reset as an RST from the
// side that reset (nothing follows it).
class ConnectionFlow {
public:
    // The program is side 0 (client) unless it accepted the connection; both initial sequence
    // numbers come from the seed, so the same recording always gives the same numbers.
    ConnectionFlow(const RecordedConnection& c, const Ends& ends, uint32_t isnSeed,
                   const std::string& note, int64_t start, Packets* out)
        : program_(c.origin != ORIGIN_ACCEPTED ? 0 : 1),
          flow_(program_ == 0 ? ends.program : ends.peer, program_ == 0 ? ends.peer : ends.program,
                isnSeed * 0x01000193u + 0x1000, ~(isnSeed * 0x01000193u + 0x1000) * 0x9E3779B1u,
                out) {
        last_ = start;
        if (c.origin == ORIGIN_UNKNOWN) {
            // Opened before the recording saw it: no handshake, numbers from here.
            flow_.segment(last_, 0, TCP_ACK, nullptr, 0, note + " (its opening was not recorded)");
            return;
        }
        int64_t established = start;
        // The SYN-ACK and ACK are placed where the connect completed.
        if (c.origin == ORIGIN_CONNECTED && c.connectDuration > 0) established += c.connectDuration;
        flow_.segment(start, 0, TCP_SYN, nullptr, 0, note);
        flow_.segment(established, 1, TCP_SYN | TCP_ACK, nullptr, 0);
        flow_.segment(established, 0, TCP_ACK, nullptr, 0);
        last_ = established;
    }

    // A connect that failed: the peer refused.
    static void refused(const RecordedConnection& c, const Ends& ends, const std::string& note,
                        Packets* out) {
        // The server's sequence number is unused: it sends only an RST that acknowledges the SYN.
        TcpFlow flow(ends.program, ends.peer, c.id * 0x01000193u + 0x1000, 0, out);
        flow.segment(c.openTimestamp, 0, TCP_SYN, nullptr, 0, note);
        // A negative connect duration is treated as zero.
        flow.segment(c.openTimestamp + std::max(0, c.connectDuration), 1, TCP_RST | TCP_ACK,
                     nullptr, 0, "the connect failed");
    }

    // A connection's packets stay in ticket order even where a call's
    // completion lies before the previous call's.
    void chunk(const Chunk& k) {
        // Nothing follows an RST.
        if (reset_) return;
        // last_ never moves back, so the packets of one connection never go back in time.
        last_ = std::max(last_, std::max(k.timestamp, k.completed));
        int from = k.fromProgram ? program_ : 1 - program_;
        if (k.kind == CHUNK_DATA) {
            flow_.data(last_, from, k.bytes);
        } else if (k.kind == CHUNK_FIN && !finished_[from]) {
            flow_.segment(last_, from, TCP_FIN | TCP_ACK, nullptr, 0);
            finished_[from] = true;
        } else if (k.kind == CHUNK_RESET) {
            bool byProgram = false;
            // The side that sends the RST is taken from byProgram, which resetSide sets from the
            // error.
            resetSide(k.error, &byProgram);
            flow_.segment(last_, byProgram ? program_ : 1 - program_, TCP_RST | TCP_ACK, nullptr,
                          0, winsockErrorName(k.error) + " in a " + (k.fromProgram ? "send" : "receive"));
            reset_ = true;
        }
    }

    // Sends a FIN for each side that has not sent one, the program's first, then the program's
    // last ACK.
    void close(int64_t at) {
        if (reset_) return;
        last_ = std::max(last_, at);
        if (!finished_[program_]) flow_.segment(last_, program_, TCP_FIN | TCP_ACK, nullptr, 0);
        if (!finished_[1 - program_])
            flow_.segment(last_, 1 - program_, TCP_FIN | TCP_ACK, nullptr, 0);
        flow_.segment(last_, program_, TCP_ACK, nullptr, 0);
    }

private:
    int program_;
    TcpFlow flow_;
    int64_t last_ = 0;
    bool finished_[2] = {false, false};
    bool reset_ = false;
};

void datagramPacket(const RecordedDatagram& d, uint16_t ipId, std::string comment,
                    Packets* out) {
    Ends ends = datagramEnds(d);
    const Endpoint& src = d.fromProgram ? ends.program : ends.peer;
    const Endpoint& dst = d.fromProgram ? ends.peer : ends.program;
    // Payloads longer than kMaxUdpPayload are cut, and the comment says so.
    size_t n = std::min(d.bytes.size(), kMaxUdpPayload);
    std::string udp;
    putBe16(&udp, src.port);
    putBe16(&udp, dst.port);
    putBe16(&udp, (uint16_t)(8 + n));
    putBe16(&udp, 0);
    udp.append(d.bytes, 0, n);
    if (n < d.bytes.size())
        comment += (comment.empty() ? "" : "; ") + std::string("cut to the largest UDP payload");
    // The note about made-up addresses is added only to a packet that already has a comment.
    if (ends.invented && !comment.empty())
        comment += "; addresses or ports made up: the recording does not name them";
    std::string packet;
    ipPacket(src, dst, 17, udp, 6, ipId, &packet);
    // A sent datagram is placed when the call began, a received one at the later of its start and
    // completion.
    out->put(d.fromProgram ? d.timestamp : std::max(d.timestamp, d.completed), packet,
             std::move(comment));
}

// The length field holds the value's unpadded length; the padding follows it.
void option(std::string* block, uint16_t code, const std::string& value) {
    putLe16(block, code);
    putLe16(block, (uint16_t)value.size());
    block->append(value);
    pad4(block);
}

// type, total length, body, total length again.
void appendBlock(std::string* file, uint32_t type, const std::string& body) {
    // 12 bytes are the type and the two length fields; the body must already be a multiple of 4.
    uint32_t total = (uint32_t)(12 + body.size());
    putLe32(file, type);
    putLe32(file, total);
    file->append(body);
    putLe32(file, total);
}

}  // namespace

struct PcapngWriter::Flows {
    Packets packets;
    Processes processes;
    std::map<unsigned, std::unique_ptr<ConnectionFlow>> flows, plain;
    // Holds (pid, or -1 when unknown, and socket) pairs, so only each socket's first datagram
    // carries the name.
    std::set<std::pair<int32_t, uint32_t>> named;  // the first datagram of a socket says whose
    uint16_t ipId = 1;

    ConnectionFlow& flowOf(const RecordedConnection& c, int64_t at) {
        auto it = flows.find(c.id);
        if (it != flows.end()) return *it->second;
        Ends ends = connectionEnds(c);
        // A connection of unknown origin starts when it is first seen.
        int64_t start = c.origin == ORIGIN_UNKNOWN ? at : c.openTimestamp;
        auto flow = std::make_unique<ConnectionFlow>(c, ends, c.id, describe(c, processes, ends),
                                                     start, &packets);
        return *(flows[c.id] = std::move(flow));
    }

    // The plaintext beside the ciphertext: the same addresses, the server's
    // port 80 (8080 when the ciphertext already used 80) so that Wireshark
    // reads it as HTTP, and the client's port as it was.
    ConnectionFlow& plainOf(const RecordedConnection& c, int64_t at) {
        auto it = plain.find(c.id);
        if (it != plain.end()) return *it->second;
        Ends clear = connectionEnds(c);
        Endpoint& server = c.origin == ORIGIN_ACCEPTED ? clear.program : clear.peer;
        // Any server port other than 80 becomes 80; 80 itself becomes 8080.
        server.port = server.port == 80 ? 8080 : 80;
        char text[160];
        snprintf(text, sizeof text, "plaintext of connection %u (from %s), beside its ciphertext",
                 c.id, c.plaintext.source.c_str());
        // The seed ~c.id gives sequence numbers that differ from the ciphertext flow's.
        auto flow = std::make_unique<ConnectionFlow>(c, clear, ~c.id, text,
                                                     c.origin == ORIGIN_UNKNOWN ? at : c.openTimestamp,
                                                     &packets);
        return *(plain[c.id] = std::move(flow));
    }
};

PcapngWriter::PcapngWriter(WriterOutput* out, std::vector<Packet>* kept) : flows_(new Flows) {
    flows_->packets.out = out;
    flows_->packets.kept = kept;
    std::string file, body;
    // Readers detect the file's byte order from this magic.
    putLe32(&body, 0x1A2B3C4D);  // byte-order magic
    putLe16(&body, 1);           // version 1.0
    putLe16(&body, 0);
    // -1 in both halves means the section length is not given.
    putLe32(&body, 0xFFFFFFFF);  // section length not given
    putLe32(&body, 0xFFFFFFFF);
    option(&body, 4, "recording-agent");  // shb_userappl
    putLe32(&body, 0);                    // end of options
    appendBlock(&file, 0x0A0D0D0A, body);
    body.clear();
    putLe16(&body, (uint16_t)kLinktypeRaw);
    putLe16(&body, 0);
    putLe32(&body, 0);              // no snapshot limit
    option(&body, 2, "recording");  // if_name
    putLe32(&body, 0);
    appendBlock(&file, 1, body);  // microsecond timestamps (the default)
    out->put(file);
}

PcapngWriter::~PcapngWriter() = default;

// A decryption secrets block goes straight to the output even when packets are kept, so it ends up
// ahead of every packet.
void PcapngWriter::secrets(const std::string& tlsKeyLog) {
    std::string body, block;
    putLe32(&body, 0x544C534B);  // TLS key log
    putLe32(&body, (uint32_t)tlsKeyLog.size());
    body.append(tlsKeyLog);
    pad4(&body);
    appendBlock(&block, 0x0000000A, body);
    flows_->packets.out->put(block);
}

void PcapngWriter::process(RecordedProcess p) {
    flows_->processes.commandLines[p.pid] = p.commandLine;
}

void PcapngWriter::data(const RecordedConnection& c, const Chunk& chunk, bool plaintext) {
    if (c.datagram) return;
    int64_t at = std::max(chunk.timestamp, chunk.completed);
    if (plaintext) {
        // Creates the ciphertext flow first so that its handshake comes before the plaintext's.
        flows_->flowOf(c, at);  // the ciphertext's opening first
        flows_->plainOf(c, at).chunk(chunk);
        return;
    }
    flows_->flowOf(c, at).chunk(chunk);
    // A close or reset ends the plaintext too.
    auto plain = flows_->plain.find(c.id);
    // FINs and resets are copied to the plaintext flow; its data comes only from plaintext chunks.
    if (chunk.kind != CHUNK_DATA && plain != flows_->plain.end()) plain->second->chunk(chunk);
}

void PcapngWriter::finished(RecordedConnection c) {
    if (c.datagram) return;  // its datagrams are written as such
    bool seen = flows_->flows.count(c.id) != 0;
    // A failed connect that carried no chunks is written as SYN followed by RST.
    if (!seen && c.origin == ORIGIN_CONNECTED && c.connectResult != 0) {
        Ends ends = connectionEnds(c);
        ConnectionFlow::refused(c, ends, describe(c, flows_->processes, ends), &flows_->packets);
        return;
    }
    // A connection that sent no chunks still gets its handshake here.
    ConnectionFlow& flow = flows_->flowOf(c, c.closed ? c.closeTimestamp : c.openTimestamp);
    if (c.closed) flow.close(c.closeTimestamp);
    auto plain = flows_->plain.find(c.id);
    if (plain != flows_->plain.end() && c.closed) plain->second->close(c.closeTimestamp);
    // After the erase, a later chunk with the same id would start a new flow.
    flows_->flows.erase(c.id);
    flows_->plain.erase(c.id);
}

void PcapngWriter::datagram(RecordedDatagram d) {
    std::string comment;
    // insert reports true only for a socket's first datagram.
    if (flows_->named.insert({d.pidKnown ? d.pid : -1, d.socket}).second) {
        char text[48];
        snprintf(text, sizeof text, "socket 0x%x", d.socket);
        comment = d.pidKnown ? flows_->processes.name(true, d.pid) + ", " + text : text;
    }
    datagramPacket(d, flows_->ipId++, std::move(comment), &flows_->packets);
}

std::string writePcapng(const RecordingModel& model) {
    std::string file;
    WriterOutput out;
    out.text = &file;
    std::vector<Packet> packets;
    {
        PcapngWriter writer(&out, &packets);
        if (!model.tlsKeyLog.empty()) writer.secrets(model.tlsKeyLog);
        for (const RecordedProcess& p : model.processes) writer.process(p);
        for (const RecordedConnection& c : model.connections) {
            for (const Chunk& k : c.chunks) writer.data(c, k, false);
            for (const Chunk& k : c.plaintext.chunks) writer.data(c, k, true);
            writer.finished(c);
        }
        for (const RecordedDatagram& d : model.datagrams) writer.datagram(d);
    }
    // The sort is stable, so packets with the same time, such as a handshake's three, keep the
    // order they were made in.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.timestamp < b.timestamp; });
    for (const Packet& p : packets) appendPacketBlock(&file, p.timestamp, p.data, p.comment);
    return file;
}
