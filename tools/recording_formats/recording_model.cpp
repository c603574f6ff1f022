/*
 * Turns recorded elements into processes, connections, datagrams and notes handed to a
 * RecordingSink. Each element added to a RecordingStream waits in an Orderer, which restores
 * timestamp order across processes and ticket order within each one, bounded by a window of
 * elements and, for a live stream, by a hold time. Builder::place then dispatches on the tag,
 * tracking each handle's open lifetimes per process, lifetimes opened without a pid, the last
 * ticket seen per process, and looked-up host names. Callers add elements, may call release as
 * their clock advances, and must call finish to place what still waits and end open connections.
 * The remaining helpers parse and print addresses, convert recorded UTF-16 to UTF-8, and invent
 * the addresses and ports a connection or datagram lacks.
 */
#include "recording_model.h"
#include "element_names.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

namespace {

// Encodes one code point as one to four UTF-8 bytes, chosen by its range; for example U+00E9 gives
// 0xC3 0xA9. The largest value unitsToUtf8 can pass, from a surrogate pair, is 0x10FFFF, which
// takes the four-byte branch.
void appendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xC0 | (cp >> 6)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back((char)(0xE0 | (cp >> 12)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (cp >> 18)));
        out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 as recorded (lone surrogates possible) to UTF-8; a lone surrogate
// becomes U+FFFD.
std::string unitsToUtf8(const uint16_t* units, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // A high surrogate followed by a low one forms one code point; for example D83D DE00
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Skipping the low unit keeps it from
            // being read again as a lone surrogate.
            appendUtf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00), &out);
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            appendUtf8(0xFFFD, &out);
        } else {
            appendUtf8(u, &out);
        }
    }
    return out;
}

// Declared ahead because Builder uses it; it is defined further down, in the same unnamed
// namespace.
std::string takeTransferredBytes(RecordedElement* element);

// Matches a name by length first, then bytes. The first attribute with that name wins, and a
// missing one gives null.
const RecordedAttribute* find(const RecordedElement& e, const char* name) {
    size_t n = strlen(name);
    for (const RecordedAttribute& a : e.attributes)
        if (a.name.size() == n && memcmp(a.name.data(), name, n) == 0) return &a;
    return nullptr;
}

// Succeeds for any attribute kind except the two text kinds, reading its number field. On failure
// *value is left as it was, so callers can preset a default.
bool number(const RecordedElement& e, const char* name, uint64_t* value) {
    const RecordedAttribute* a = find(e, name);
    if (a == nullptr || a->type == ATTRIBUTE_AS || a->type == ATTRIBUTE_UN) return false;
    *value = a->number;
    return true;
}

// Gives the bytes of a text attribute. For UTF-16 attributes these are already UTF-8, converted by
// recordedElementFrom. Numeric or missing attributes give null.
const std::string* text(const RecordedElement& e, const char* name) {
    const RecordedAttribute* a = find(e, name);
    return a != nullptr && (a->type == ATTRIBUTE_AS || a->type == ATTRIBUTE_UN) ? &a->bytes
                                                                                 : nullptr;
}

// Anything other than the two exact family names, including a missing attribute, maps to 0,
// meaning the family is unknown.
int familyOf(const std::string* name) {
    if (name == nullptr) return 0;
    if (*name == "AF_INET") return 4;
    if (*name == "AF_INET6") return 6;
    return 0;
}

// The peer named by "family", "ip" and "port" of the element.
bool readPeer(const RecordedElement& e, Endpoint* peer) {
    const std::string* ip = text(e, attr::kIp);
    uint64_t port;
    // On success parseAddress sets the family from the address text itself, not from the family
    // attribute. The port is cut to 16 bits, so 65616 becomes 80. On failure the endpoint is left
    // untouched.
    if (ip == nullptr || !number(e, attr::kPort, &port) || !parseAddress(*ip, peer)) return false;
    peer->port = (uint16_t)port;
    return true;
}

// One element waiting in the Orderer. The arrival index breaks ties, so elements with the same
// timestamp and ticket keep the order they arrived in.
struct Event {
    size_t index;  // arrival
    int64_t timestamp;
    int32_t ticket;
    bool hasPid;
    int32_t pid;
    RecordedElement element;
    size_t bytes = 0;      // held in the window
    uint64_t arrived = 0;  // on the caller's clock
};

// Puts elements in the order they are placed in: wall-clock order across
// processes (ties by ticket). Within one process the ticket is the order of
// the calls' results (a blocking call is stamped when it began but ticketed
// when it returned), so where the clock says an element of a process comes
// next, that process's lowest pending ticket takes the place. Elements wait
// in a window of at most `window` elements: a whole recording orders exactly,
// a stream as far as its disorder fits the window. A stream's window is also
// bounded in bytes, so that large elements cannot make it hold gigabytes.
//
// A live stream also lets go of the next element once it has waited `hold`:
// if every element arrives less than `hold` after any that goes after it,
// whatever would still change the next one's place has arrived by then
// (an element of its process with a lower ticket, or one earlier in time that
// comes first), so the order is the one the whole recording gives.
class Orderer {
public:
    // A window of SIZE_MAX orders a whole recording exactly, and it also switches off the byte
    // bound in full().
    explicit Orderer(size_t window) : window_(window) {}

    // A freed slot is reused when one exists, so slots_ only grows to the peak number of held
    // elements. The time key and the per-process ticket key both carry the slot and the arrival
    // index, which lets current() recognise keys whose slot has since been refilled.
    void add(Event ev) {
        ev.bytes = heldBytes(ev.element);
        bytes_ += ev.bytes;
        size_t at = slots_.size();
        if (!free_.empty()) {
            at = free_.back();
            free_.pop_back();
        } else {
            slots_.emplace_back();
            held_.push_back(false);
        }
        byTime_.push_back({ev.timestamp, ev.ticket, ev.index, at});
        std::push_heap(byTime_.begin(), byTime_.end(), Later());
        if (ev.hasPid) {
            std::vector<TicketKey>& mine = byTicket_[ev.pid];
            mine.push_back({ev.ticket, ev.index, at});
            std::push_heap(mine.begin(), mine.end(), LaterTicket());
        }
        slots_[at] = std::move(ev);
        held_[at] = true;
        ++count_;
    }
    // With window 1000, the 1001st add makes the orderer full and the caller's loop places one
    // element. The byte bound needs at least two held elements, so a single huge element is never
    // forced out on its own; the caller's loop stops once one element remains.
    bool full() const {
        return count_ > window_ ||
               (window_ != SIZE_MAX && bytes_ > kWindowBytes && count_ > 1);
    }
    bool empty() const { return count_ == 0; }

    // The element next() gives; the orderer must not be empty.
    const Event& peek() { return slots_[nextSlot()]; }

    // nextSlot has already dropped stale time keys, and the slot it returns is the top of that
    // process's ticket heap, so popping the ticket heap removes exactly that slot. The time key is
    // popped only when the taken element is the time head. Otherwise the head stays, because its
    // element is still held, and the taken element's own time key goes stale and is dropped later.
    Event next() {
        size_t at = nextSlot();
        Key first = byTime_.front();
        if (slots_[first.slot].hasPid) {
            auto mine = byTicket_.find(slots_[first.slot].pid);
            std::pop_heap(mine->second.begin(), mine->second.end(), LaterTicket());
            mine->second.pop_back();
            if (mine->second.empty()) byTicket_.erase(mine);
            if (at == first.slot) popTime();
        } else {
            popTime();
        }
        // Resetting the slot frees the element's memory now rather than when the slot is reused.
        // Clearing held_ is what marks the slot's old keys as stale.
        Event out = std::move(slots_[at]);
        slots_[at] = Event();
        held_[at] = false;
        free_.push_back(at);
        bytes_ -= out.bytes;
        --count_;
        return out;
    }

private:
    // 64 << 20 is 67,108,864 bytes.
    static const size_t kWindowBytes = 64u << 20;
    // An estimate of the memory one element holds: the Event itself, plus each attribute's struct
    // and the capacities of its name and bytes.
    static size_t heldBytes(const RecordedElement& e) {
        size_t bytes = sizeof(Event);
        for (const RecordedAttribute& a : e.attributes)
            bytes += sizeof a + a.name.capacity() + a.bytes.capacity();
        return bytes;
    }
    struct Key {
        int64_t timestamp;
        int32_t ticket;
        size_t index, slot;
    };
    // Heaps keep the greatest on top: "later" puts the earliest there.
    struct Later {
        bool operator()(const Key& a, const Key& b) const {
            // For example, keys (t=5, ticket 2) and (t=5, ticket 3) place ticket 2 on top; only a
            // full tie on both falls back to arrival order.
            if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
            if (a.ticket != b.ticket) return a.ticket > b.ticket;
            return a.index > b.index;
        }
    };
    struct TicketKey {
        int32_t ticket;
        size_t index, slot;
    };
    struct LaterTicket {
        bool operator()(const TicketKey& a, const TicketKey& b) const {
            return a.ticket != b.ticket ? a.ticket > b.ticket : a.index > b.index;
        }
    };
    // A refilled slot has held_ true again, but it holds a different arrival index, so a key left
    // over from the slot's earlier element fails this test.
    bool current(const Key& k) const { return held_[k.slot] && slots_[k.slot].index == k.index; }
    // Where the clock says the earliest element is, its process's lowest
    // pending ticket.
    size_t nextSlot() {
        // Keys of elements taken out of turn (by ticket) are dropped here.
        while (!current(byTime_.front())) popTime();
        const Event& head = slots_[byTime_.front().slot];
        if (!head.hasPid) return byTime_.front().slot;
        // For example, process 7 holds A (t=100, ticket 12) and B (t=90, ticket 13), B being a
        // blocking call stamped when it began. B heads the clock order, but A, with the lower
        // ticket, is given first. On the next call B is both the head and the lowest ticket. This
        // lookup relies on every held element that has a pid keeping a key in its process's heap.
        return byTicket_.find(head.pid)->second.front().slot;
    }
    void popTime() {
        std::pop_heap(byTime_.begin(), byTime_.end(), Later());
        byTime_.pop_back();
    }
    // Bound on the number of held elements; the caller's loop makes it exceed this by one at most.
    size_t window_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    // Element storage indexed by slot; held_ runs parallel to it, and free_ lists the slots
    // available for reuse.
    std::vector<Event> slots_;
    std::vector<bool> held_;
    std::vector<size_t> free_;
    std::vector<Key> byTime_;  // may hold keys of elements already taken
    // Per process, a heap of ticket keys with the lowest ticket on top. A process's entry is
    // erased once its heap is empty.
    std::unordered_map<int32_t, std::vector<TicketKey>> byTicket_;
};

// Uses the same pairing rule as unitsToUtf8 and reports whether any surrogate is left unpaired.
// That is the case where the UTF-8 text replaced something with U+FFFD and no longer carries the
// original units.
bool lonelySurrogate(const std::vector<uint16_t>& units) {
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] >= 0xD800 && units[i] < 0xDC00 && i + 1 < units.size() &&
            units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            ++i;
        else if (units[i] >= 0xD800 && units[i] < 0xE000)
            return true;
    }
    return false;
}

// What one element of a handle says, beyond where it belongs.
struct Placement {
    // 0 when the element names no socket; place() keeps a separate flag for whether one was named.
    uint32_t socket;
    bool hasPid;
    int32_t pid;
};

// Places ordered elements into connection lifetimes and hands finished ones to the sink. live_
// holds every open connection. open_ indexes pid-known lifetimes by socket and process, while
// orphans_ keeps at most one lifetime per socket that was opened without a pid.
class Builder {
public:
    // A hold of UINT64_MAX turns off time-based release, so elements leave only when the window
    // fills or finish() is called.
    Builder(RecordingSink* sink, size_t window, bool keepChunks, uint64_t hold)
        : sink_(sink), orderer_(window), keepChunks_(keepChunks), hold_(hold) {}

    void add(RecordedElement e, uint64_t now) {
        // Every arrival is counted, including skipped ones, so the element number in a note
        // matches the element's position in the input.
        size_t index = arrivals_++;
        uint64_t ts = 0, ticket = 0, pid = 0;
        if (e.tag == EVENT_EXIT || e.tag == EVENT_COPYFILE) return;  // the launcher's
        if (!number(e, attr::kTimestamp, &ts) || !number(e, attr::kTicket, &ticket))
            return note(index, e.tag, "no timestamp or ticket, left out");
        bool hasPid = number(e, attr::kPid, &pid);
        // The ticket and pid are cut to 32 bits and read as signed; for example, a ticket of
        // 0xFFFFFFFF becomes -1.
        Event ev{index, (int64_t)ts, (int32_t)(uint32_t)ticket, hasPid, (int32_t)pid, std::move(e)};
        ev.arrived = now;
        orderer_.add(std::move(ev));
        while (orderer_.full()) place(orderer_.next());
        release(now);
    }

    // Places the next element while it has waited its hold.
    uint64_t release(uint64_t now) {
        if (hold_ == UINT64_MAX) return UINT64_MAX;
        while (!orderer_.empty()) {
            uint64_t arrived = orderer_.peek().arrived;
            // Clamps instead of wrapping when arrival plus hold would overflow.
            uint64_t due = arrived > UINT64_MAX - hold_ ? UINT64_MAX : arrived + hold_;
            if (now < due) return due;
            place(orderer_.next());
        }
        return UINT64_MAX;
    }

    // Places what waits, then ends every open connection, oldest first.
    void finish() {
        while (!orderer_.empty()) place(orderer_.next());
        while (!live_.empty()) finishConnection(live_.begin()->first);
    }

private:
    void note(size_t index, EventTag tag, const char* what) {
        char line[200];
        // Elements are numbered from 1 here. snprintf cuts the line to 200 bytes.
        snprintf(line, sizeof line, "element %zu (%s): %s", index + 1, eventTagText(tag), what);
        sink_->note(line);
    }

    // The connection leaves live_ before it goes to the sink, so the sink owns it. An id that is
    // not live is ignored, so finishing the same connection twice has no effect. open_ and
    // orphans_ are not touched here; closeLifetime calls endLifetime first to update them.
    void finishConnection(unsigned id) {
        auto it = live_.find(id);
        if (it == live_.end()) return;
        RecordedConnection c = std::move(it->second);
        live_.erase(it);
        sink_->finished(std::move(c));
    }

    // Keeps the highest ticket seen for each process.
    void seen(int32_t pid, int32_t ticket) {
        auto it = lastTicket_.find(pid);
        if (it == lastTicket_.end() || it->second < ticket) lastTicket_[pid] = ticket;
    }

    // Of the candidate processes, the one whose tickets this one continues.
    int32_t choose(const std::vector<int32_t>& pids, int32_t ticket) const {
        int32_t best = pids[0];
        int64_t bestGap = INT64_MAX;
        for (int32_t pid : pids) {
            auto it = lastTicket_.find(pid);
            int64_t last = it == lastTicket_.end() ? 0 : it->second;
            // Below the ticket: the gap; at or above: after every such one.
            int64_t gap = last < ticket ? ticket - last : ((int64_t)1 << 40) + last - ticket;
            if (gap < bestGap) {
                bestGap = gap;
                best = pid;
            }
        }
        return best;
    }

    unsigned open(const Event& ev, int32_t pid, bool pidKnown, uint32_t socket,
                  ConnectionOrigin origin) {
        RecordedConnection c;
        // Ids start at 1 and grow with each opening, so the order of ids is the order of openings;
        // finish() and buildRecordingModel both rely on this.
        c.id = ++lastId_;
        c.pid = pid;
        c.pidKnown = pidKnown;
        c.socket = socket;
        c.origin = origin;
        c.openTimestamp = ev.timestamp;
        c.openTicket = ev.ticket;
        unsigned id = c.id;
        live_[id] = std::move(c);
        if (pidKnown) {
            open_[socket][pid].push_back(id);
        } else {
            // A socket holds only one pid-less lifetime at a time: a newer one ends the older, and
            // the assignment after it replaces the entry.
            auto old = orphans_.find(socket);
            if (old != orphans_.end()) finishConnection(old->second);
            orphans_[socket] = id;
        }
        return id;
    }

    // The open connection of a handle; -1 if none. An element that names its
    // process belongs to that process's lifetime of the handle; one that does
    // not, to the process whose tickets it continues.
    long ownerOf(const Placement& p, int32_t ticket, int32_t* pidOut) {
        auto holders = open_.find(p.socket);
        if (p.hasPid) {
            *pidOut = p.pid;
            if (holders == open_.end() || !holders->second.count(p.pid)) return -1;
            return (long)holders->second[p.pid].front();
        }
        std::vector<int32_t> pids;
        if (holders != open_.end())
            for (auto& entry : holders->second) pids.push_back(entry.first);
        if (pids.empty()) {
            auto o = orphans_.find(p.socket);
            if (o == orphans_.end()) return -1;
            *pidOut = 0;
            return (long)o->second;
        }
        int32_t pid = choose(pids, ticket);
        *pidOut = pid;
        // The oldest open lifetime: a handle is reused only after its close.
        return (long)holders->second[pid].front();
    }

    // The connection an element of a handle goes to, opened unseen if need be.
    RecordedConnection& lifetime(const Event& ev, const Placement& p) {
        int32_t owner = 0;
        long at = ownerOf(p, ev.ticket, &owner);
        // A data element whose handle has no known opening starts an ORIGIN_UNKNOWN connection. It
        // is pid-known only if the element names its process.
        if (at < 0) at = (long)open(ev, p.pid, p.hasPid, p.socket, ORIGIN_UNKNOWN);
        // References into std::map stay valid when other entries are added, so the caller may keep
        // this one across later opens.
        RecordedConnection& c = live_[(unsigned)at];
        if (c.pidKnown) seen(owner, ev.ticket);
        return c;
    }

    // The lifetime is over: no element goes to it any more.
    void closeLifetime(unsigned connection) {
        endLifetime(connection);
        finishConnection(connection);
    }

    // Removes this id from its socket's index and prunes emptied maps, so ownerOf stops finding a
    // holder. An orphan entry is removed only while it still names this connection, because a
    // newer orphan may already have replaced it.
    void endLifetime(unsigned connection) {
        RecordedConnection& c = live_[connection];
        if (c.pidKnown) {
            auto holders = open_.find(c.socket);
            if (holders == open_.end()) return;
            auto mine = holders->second.find(c.pid);
            if (mine == holders->second.end()) return;
            std::vector<unsigned>& list = mine->second;
            list.erase(std::remove(list.begin(), list.end(), connection), list.end());
            if (list.empty()) holders->second.erase(mine);
            if (holders->second.empty()) open_.erase(holders);
        } else {
            auto o = orphans_.find(c.socket);
            if (o != orphans_.end() && o->second == connection) orphans_.erase(o);
        }
    }

    void place(Event ev) {
        RecordedElement& e = ev.element;
        uint64_t socket = 0;
        Placement p{0, ev.hasPid, ev.pid};
        // The socket reads as 0 when absent; hasSocket records whether the element actually named
        // one.
        bool hasSocket = number(e, attr::kSocket, &socket);
        p.socket = (uint32_t)socket;
        switch (e.tag) {
        case EVENT_PROCESS:
            return placeProcess(ev, e);
        case EVENT_ADDRINFO:
            return placeName(ev, e);
        case EVENT_CONNECT:
        case EVENT_ACCEPT:
            if (!ev.hasPid || !hasSocket)
                return note(ev.index, e.tag, "no pid or socket, left out");
            return placeOpening(ev, e, p);
        case EVENT_SEND:
        case EVENT_RECEIVE:
            if (!hasSocket) return note(ev.index, e.tag, "no socket, left out");
            // A datagram names its peer after the usual attributes (at
            // least its family); a stream's data never does.
            if (find(e, attr::kFamily) != nullptr) return placeDatagram(ev, e);
            return placeData(ev, e, p);
        case EVENT_CLOSE: {
            if (!hasSocket) return note(ev.index, e.tag, "no socket, left out");
            int32_t owner = 0;
            long at = ownerOf(p, ev.ticket, &owner);
            // Also reached for a close whose lifetime was already ended by a later connect on the
            // same handle.
            if (at < 0) return;  // a handle that carried nothing recorded
            RecordedConnection& c = live_[(unsigned)at];
            c.closed = true;
            c.closeTimestamp = ev.timestamp;
            c.closeTicket = ev.ticket;
            if (c.pidKnown) seen(owner, ev.ticket);
            closeLifetime((unsigned)at);
            return;
        }
        case EVENT_TLSSEND:
        case EVENT_TLSRECEIVE:
            return placePlaintext(ev, e, hasSocket, p);
        // Other tags are dropped without a note.
        default:
            return;
        }
    }

    // A missing command line leaves the text empty. The UTF-16 units are filled only when
    // recordedElementFrom kept them, which it does for unpaired surrogates.
    void placeProcess(const Event& ev, const RecordedElement& e) {
        if (!ev.hasPid) return note(ev.index, e.tag, "no pid, left out");
        const RecordedAttribute* line = find(e, attr::kCommandLine);
        RecordedProcess p{ev.pid, ev.timestamp, std::string(), {}};
        if (line != nullptr) {
            p.commandLine = line->bytes;
            p.commandLineUnits = line->units;
        }
        sink_->process(std::move(p));
        seen(ev.pid, ev.ticket);
    }

    void placeName(const Event& ev, const RecordedElement& e) {
        const std::string* name = text(e, attr::kName);
        const std::string* ip = text(e, attr::kIp);
        Endpoint address;
        if (name == nullptr || ip == nullptr || name->empty() || !parseAddress(*ip, &address))
            return;
        // Names are keyed by canonical address text, so a lookup answer and a later connect match
        // even if one wrote "0:0:0:0:0:0:0:1" and the other "::1".
        std::string key = addressText(address);
        int32_t owner = ev.pid;
        if (!ev.hasPid) {
            std::vector<int32_t> pids;
            for (auto& p : lastTicket_) pids.push_back(p.first);
            // Before any process has been seen, a pid-less lookup goes only into anyNames_.
            if (pids.empty()) owner = INT32_MIN;
            else owner = choose(pids, ev.ticket);
        }
        if (owner != INT32_MIN) {
            names_[owner][key] = *name;
            seen(owner, ev.ticket);
        }
        // The latest lookup of an address wins, whichever process made it.
        anyNames_[key] = *name;
    }

    void placeOpening(const Event& ev, const RecordedElement& e, const Placement& p) {
        // Connecting needs a live handle: older lifetimes of it are over,
        // even when their close went unrecorded.
        if (e.tag == EVENT_CONNECT) {
            // Only a connect ends earlier lifetimes; an accept opens a new one beside them.
            std::vector<unsigned> over;
            auto orphan = orphans_.find(p.socket);
            if (orphan != orphans_.end()) over.push_back(orphan->second);
            auto holders = open_.find(p.socket);
            if (holders != open_.end() && holders->second.count(p.pid))
                for (unsigned id : holders->second[p.pid]) over.push_back(id);
            for (unsigned id : over) closeLifetime(id);
        }
        unsigned at = open(ev, p.pid, true, p.socket,
                           e.tag == EVENT_CONNECT ? ORIGIN_CONNECTED : ORIGIN_ACCEPTED);
        RecordedConnection& c = live_[at];
        uint64_t value = 0;
        // The family attribute is set first so it survives when the address is missing or
        // unreadable; readPeer overwrites it on success.
        c.peer.family = familyOf(text(e, attr::kFamily));
        c.peerKnown = readPeer(e, &c.peer);
        if (number(e, attr::kDuration, &value)) c.connectDuration = (int32_t)(uint32_t)value;
        if (number(e, attr::kReturn, &value)) c.connectResult = (int32_t)(uint32_t)value;
        // A socket type of 2 marks the connection as datagram, which makes placeData turn its data
        // into datagrams.
        if (number(e, attr::kSocketType, &value) && value == 2) c.datagram = true;
        const std::string* localIp = text(e, attr::kLocalIp);
        if (localIp != nullptr && number(e, attr::kLocalPort, &value) &&
            parseAddress(*localIp, &c.local)) {
            c.local.port = (uint16_t)value;
            c.localKnown = true;
        }
        // The connecting process's own lookup of the peer address is preferred over any other
        // process's.
        if (e.tag == EVENT_CONNECT && c.peerKnown) {
            std::string key = addressText(c.peer);
            auto mine = names_.find(c.pid);
            if (mine != names_.end() && mine->second.count(key))
                c.hostName = mine->second[key];
            else if (anyNames_.count(key))
                c.hostName = anyNames_[key];
        }
        if (e.tag == EVENT_ACCEPT && number(e, attr::kFrom, &value)) c.listener = (uint32_t)value;
        seen(p.pid, ev.ticket);
    }

    // A send or receive error that resetSide knows becomes a reset chunk with no bytes. Any other
    // nonzero error drops the element. The sink sees the chunk before it is stored, and stored
    // chunks stay sorted by ticket.
    void placeData(const Event& ev, RecordedElement& e, const Placement& p) {
        RecordedConnection& c = lifetime(ev, p);
        Chunk chunk{ev.timestamp, ev.ticket, e.tag == EVENT_SEND, takeTransferredBytes(&e)};
        chunk.completed = completion(e, ev.timestamp);
        uint64_t error = 0;
        if (number(e, attr::kError, &error) && error != 0) {
            bool byProgram = false;
            chunk.error = (int32_t)(uint32_t)error;
            if (!resetSide(chunk.error, &byProgram)) return;  // nothing on the wire
            chunk.kind = CHUNK_RESET;
            chunk.bytes.clear();
        } else if (chunk.bytes.empty()) {
            // A receive of 0: the peer closed its direction (once is enough).
            if (e.tag != EVENT_RECEIVE || find(e, attr::kData) == nullptr || c.peerClosed)
                return;
            chunk.kind = CHUNK_FIN;
            c.peerClosed = true;
        }
        // Data on a datagram connection becomes a datagram carrying the connection's addresses;
        // FIN and reset chunks are dropped there.
        if (c.datagram) {
            if (chunk.kind != CHUNK_DATA) return;
            RecordedDatagram d;
            d.pid = c.pid;
            d.pidKnown = c.pidKnown;
            d.socket = c.socket;
            d.timestamp = ev.timestamp;
            d.ticket = ev.ticket;
            d.completed = chunk.completed;
            d.fromProgram = chunk.fromProgram;
            d.peer = c.peer;
            d.peerKnown = c.peerKnown;
            d.local = c.local;
            d.localKnown = c.localKnown;
            d.bytes = std::move(chunk.bytes);
            sink_->datagram(std::move(d));
            return;
        }
        sink_->data(c, chunk, false);
        if (keepChunks_) insertByTicket(&c.chunks, std::move(chunk));
    }

    // upper_bound puts a chunk after others with the same ticket, so equal tickets keep placing
    // order. Chunks mostly come in ticket order, so the insert usually lands at the end.
    static void insertByTicket(std::vector<Chunk>* chunks, Chunk chunk) {
        auto later = std::upper_bound(chunks->begin(), chunks->end(), chunk.ticket,
                                      [](int32_t t, const Chunk& k) { return t < k.ticket; });
        chunks->insert(later, std::move(chunk));
    }

    void placePlaintext(const Event& ev, RecordedElement& e, bool hasSocket,
                        const Placement& p) {
        // The bytes are taken before the socket check so the note can report their size.
        std::string bytes = takeTransferredBytes(&e);
        if (!hasSocket) {
            char what[120];
            snprintf(what, sizeof what,
                     "plaintext of %zu bytes not matched to a socket's traffic, left out",
                     bytes.size());
            return note(ev.index, e.tag, what);
        }
        if (bytes.empty()) return;
        // Plaintext may open an ORIGIN_UNKNOWN connection when its socket carried nothing else
        // first.
        RecordedConnection& c = lifetime(ev, p);
        Chunk chunk{ev.timestamp, ev.ticket, e.tag == EVENT_TLSSEND, std::move(bytes)};
        chunk.completed = completion(e, ev.timestamp);
        // Without kept chunks only the source is recorded, so the stream still shows where its
        // plaintext came from.
        if (keepChunks_)
            appendPlaintext(&c.plaintext, chunk, "TLS calls");
        else if (c.plaintext.source.empty())
            c.plaintext.source = "TLS calls";
        sink_->data(c, chunk, true);
    }

    // The duration is read as signed 32 bits and negatives count as 0. With timestamp 1000, a
    // duration of 25 gives 1025, and 0xFFFFFFFF, which is -1, gives 1000.
    static int64_t completion(const RecordedElement& e, int64_t timestamp) {
        uint64_t duration = 0;
        if (!number(e, attr::kDuration, &duration)) return timestamp;
        return timestamp + std::max<int64_t>(0, (int32_t)(uint32_t)duration);
    }

    // Placed directly, without any connection. A datagram without a pid goes to the process whose
    // tickets it continues. If no process has been seen, the pid fields keep RecordedDatagram's
    // defaults.
    void placeDatagram(const Event& ev, RecordedElement& e) {
        RecordedDatagram d;
        d.socket = 0;
        uint64_t socket = 0;
        if (number(e, attr::kSocket, &socket)) d.socket = (uint32_t)socket;
        if (ev.hasPid) {
            d.pid = ev.pid;
            d.pidKnown = true;
            seen(d.pid, ev.ticket);
        } else {
            std::vector<int32_t> pids;
            for (auto& p : lastTicket_) pids.push_back(p.first);
            if (!pids.empty()) {
                d.pid = choose(pids, ev.ticket);
                d.pidKnown = true;
                seen(d.pid, ev.ticket);
            }
        }
        d.timestamp = ev.timestamp;
        d.ticket = ev.ticket;
        d.completed = completion(e, ev.timestamp);
        d.fromProgram = e.tag == EVENT_SEND;
        d.peerKnown = readPeer(e, &d.peer);
        // When the address cannot be read, the family attribute still says which kind of address
        // datagramEnds should invent.
        if (!d.peerKnown) d.peer.family = familyOf(text(e, attr::kFamily));
        d.bytes = takeTransferredBytes(&e);
        sink_->datagram(std::move(d));
    }

    RecordingSink* sink_;
    Orderer orderer_;
    bool keepChunks_;
    uint64_t hold_;
    size_t arrivals_ = 0;
    unsigned lastId_ = 0;
    // Ordered by id, so begin() is the oldest open connection; finish() depends on this.
    std::map<unsigned, RecordedConnection> live_;  // open connections by id
    std::map<int32_t, int32_t> lastTicket_;        // per pid
    // socket -> pid -> its open connections, oldest first
    std::map<uint32_t, std::map<int32_t, std::vector<unsigned>>> open_;
    // The one pid-less lifetime per socket.
    std::map<uint32_t, unsigned> orphans_;                         // socket -> connection
    std::map<int32_t, std::map<std::string, std::string>> names_;  // pid -> address -> name
    // Address to name from every process, used when the connecting process made no lookup of its
    // own.
    std::map<std::string, std::string> anyNames_;
};

bool parseIpv4(const char* s, uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) {
        if (*s < '0' || *s > '9') return false;
        unsigned v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (unsigned)(*s++ - '0');
            if (++digits > 3 || v > 255) return false;
        }
        out[i] = (uint8_t)v;
        if (i < 3 && *s++ != '.') return false;
    }
    return *s == 0;
}

// Groups before "::" go to head and those after it to tail, and the zeros between them fill the
// gap. For example, "2001:db8::1" gives head {0x2001, 0xdb8} and tail {1}, so only words 0, 1 and
// 7 are nonzero. "::" alone gives all zeros. Any non-hex character, as in a dotted IPv4 tail or a
// zone suffix, fails the parse.
bool parseIpv6(const std::string& text, uint8_t out[16]) {
    uint16_t head[8], tail[8];
    int nHead = 0, nTail = 0;
    bool gap = false;
    size_t i = 0, n = text.size();
    if (n >= 2 && text[0] == ':' && text[1] == ':') {
        gap = true;
        i = 2;
    }
    while (i < n) {
        unsigned v = 0;
        int digits = 0;
        while (i < n && isxdigit((unsigned char)text[i])) {
            char ch = text[i++];
            v = v * 16 + (unsigned)(ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10);
            if (++digits > 4) return false;
        }
        if (digits == 0) return false;
        // Checked before each write, so neither eight-word array can overflow.
        if (gap ? nTail >= 8 : nHead >= 8) return false;
        (gap ? tail[nTail++] : head[nHead++]) = (uint16_t)v;
        if (i == n) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < n && text[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
        } else if (i == n) {
            return false;
        }
    }
    // With a gap at most seven groups may be written, since the gap stands for at least one;
    // without a gap there must be exactly eight.
    if (nHead + nTail > (gap ? 7 : 8) || (!gap && nHead != 8)) return false;
    uint16_t words[8] = {};
    for (int k = 0; k < nHead; ++k) words[k] = head[k];
    for (int k = 0; k < nTail; ++k) words[8 - nTail + k] = tail[k];
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = (uint8_t)(words[k] >> 8);
        out[2 * k + 1] = (uint8_t)words[k];
    }
    return true;
}

}  // namespace

// Any colon selects IPv6. All 16 bytes are copied, so an IPv4 address is followed by 12 zero
// bytes. The port and, on failure, the whole endpoint are left untouched.
bool parseAddress(const std::string& text, Endpoint* out) {
    uint8_t bytes[16] = {};
    if (text.find(':') == std::string::npos) {
        if (!parseIpv4(text.c_str(), bytes)) return false;
        out->family = 4;
    } else {
        if (!parseIpv6(text, bytes)) return false;
        out->family = 6;
    }
    memcpy(out->address, bytes, sizeof bytes);
    return true;
}

// Lowercase hex without leading zeros, and a family other than 4 or 6 gives an empty string.
// bestLength starts at 1, so a single zero word stays "0". For 2001:db8:0:0:1:0:0:1 the two runs
// tie, the first one wins, and the result is "2001:db8::1:0:0:1".
std::string addressText(const Endpoint& e) {
    char text[48];
    if (e.family == 4) {
        snprintf(text, sizeof text, "%u.%u.%u.%u", e.address[0], e.address[1], e.address[2],
                 e.address[3]);
        return text;
    }
    if (e.family != 6) return std::string();
    uint16_t w[8];
    for (int k = 0; k < 8; ++k) w[k] = (uint16_t)(e.address[2 * k] << 8 | e.address[2 * k + 1]);
    // The longest run of two or more zero words becomes "::" (the first of equals).
    int bestAt = -1, bestLength = 1;
    for (int k = 0; k < 8;) {
        if (w[k] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && w[k] == 0) ++k;
        if (k - start > bestLength) {
            bestLength = k - start;
            bestAt = start;
        }
    }
    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (k == bestAt) {
            out += "::";
            k += bestLength - 1;
            continue;
        }
        // No colon follows "::", so an address that starts or continues after the run is written
        // as "::1" and not ":::1".
        if (!out.empty() && out.back() != ':') out += ':';
        snprintf(text, sizeof text, "%x", w[k]);
        out += text;
    }
    return out;
}

// Byte strings are copied as they are. UTF-16 is stored as UTF-8, and the original units are kept
// only when the conversion lost a lone surrogate. Numeric attributes leave bytes empty.
RecordedElement recordedElementFrom(const DecodedElement& decoded) {
    RecordedElement e;
    e.tag = decoded.tag;
    e.attributes.reserve(decoded.attributeCount);
    for (uint32_t i = 0; i < decoded.attributeCount; ++i) {
        const DecodedAttribute& d = decoded.attributes[i];
        RecordedAttribute a;
        a.name = d.name;
        a.type = d.type;
        a.number = d.number;
        if (d.type == ATTRIBUTE_AS)
            a.bytes.assign(reinterpret_cast<const char*>(d.bytes), d.count);
        else if (d.type == ATTRIBUTE_UN) {
            a.bytes = unitsToUtf8(d.units, d.count);
            std::vector<uint16_t> units(d.units, d.units + d.count);
            if (lonelySurrogate(units)) a.units = std::move(units);
        }
        e.attributes.push_back(std::move(a));
    }
    return e;
}

namespace {

// Only byte-string attributes named data carry transferred bytes.
bool isData(const RecordedAttribute& a) {
    return a.type == ATTRIBUTE_AS && a.name == attr::kData;
}

// What a send or receive moved, given the bytes its data attributes carry.
std::string cutToResult(const RecordedElement& element, std::string bytes) {
    uint64_t result = 0;
    if (element.tag != EVENT_SEND || !number(element, attr::kReturn, &result)) return bytes;
    // send and sendto return the count; the WSA calls 0 for all of it.
    int32_t r = (int32_t)(uint32_t)result;
    if (r < 0) return std::string();
    if (r > 0 && (size_t)r < bytes.size()) bytes.resize((size_t)r);
    return bytes;
}

// As transferredBytes, taking the bytes out of the element where it can.
std::string takeTransferredBytes(RecordedElement* element) {
    RecordedAttribute* only = nullptr;
    for (RecordedAttribute& a : element->attributes) {
        if (!isData(a)) continue;
        if (only != nullptr) return transferredBytes(*element);
        only = &a;
    }
    return cutToResult(*element, only != nullptr ? std::move(only->bytes) : std::string());
}

}  // namespace

// Concatenates every data attribute in attribute order, then cuts the result as cutToResult does.
std::string transferredBytes(const RecordedElement& element) {
    std::string bytes;
    for (const RecordedAttribute& a : element.attributes)
        if (isData(a)) bytes += a.bytes;
    return cutToResult(element, std::move(bytes));
}

// Says whether an error puts a reset on the wire and which side sent it: *byProgram is false only
// for a reset by the peer. Unknown codes return false and leave *byProgram untouched.
bool resetSide(int32_t error, bool* byProgram) {
    switch (error) {
    case 10054:  // WSAECONNRESET
        *byProgram = false;
        return true;
    case 10053:  // WSAECONNABORTED
    case 10060:  // WSAETIMEDOUT
    case 10052:  // WSAENETRESET
        *byProgram = true;
        return true;
    default:
        return false;
    }
}

// Codes without a name come out as "error " followed by the number.
std::string winsockErrorName(int32_t error) {
    switch (error) {
    case 10054: return "WSAECONNRESET";
    case 10053: return "WSAECONNABORTED";
    case 10060: return "WSAETIMEDOUT";
    case 10052: return "WSAENETRESET";
    case 10058: return "WSAESHUTDOWN";
    default: return "error " + std::to_string(error);
    }
}

// Inserts by ticket, after equal tickets. Each distinct source is recorded once and joined with "
// and ", so "TLS calls" and then another source gives "TLS calls and " plus that source. A source
// already contained as a substring is not added again.
void appendPlaintext(PlaintextStream* stream, Chunk chunk, const char* source) {
    auto later = std::upper_bound(stream->chunks.begin(), stream->chunks.end(), chunk.ticket,
                                  [](int32_t t, const Chunk& k) { return t < k.ticket; });
    stream->chunks.insert(later, std::move(chunk));
    if (stream->source.find(source) == std::string::npos)
        stream->source += (stream->source.empty() ? "" : " and ") + std::string(source);
}

// Without a file the bytes go to the text buffer, or nowhere if there is none. After the first
// short write, failed stays set and later calls write nothing.
void WriterOutput::put(const std::string& bytes) {
    if (file == nullptr) {
        if (text != nullptr) text->append(bytes);
        return;
    }
    if (!failed && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) failed = true;
}

// Keeps Builder out of the public header; RecordingStream forwards each call to it.
struct RecordingStream::State {
    Builder builder;
    State(RecordingSink* sink, size_t window, bool keepChunks, uint64_t holdMillis)
        : builder(sink, window, keepChunks, holdMillis) {}
};

RecordingStream::RecordingStream(RecordingSink* sink, size_t window, bool keepChunks,
                                 uint64_t holdMillis)
    : state_(new State(sink, window, keepChunks, holdMillis)) {}
RecordingStream::~RecordingStream() = default;
// now is the caller's clock, used only for hold-based release.
void RecordingStream::add(RecordedElement element, uint64_t now) {
    state_->builder.add(std::move(element), now);
}
uint64_t RecordingStream::release(uint64_t now) { return state_->builder.release(now); }
void RecordingStream::finish() { state_->builder.finish(); }

namespace {

// Collects everything into one model. Connections arrive in the order they finish, not the order
// they opened.
struct ModelSink : RecordingSink {
    RecordingModel model;
    void process(RecordedProcess p) override { model.processes.push_back(std::move(p)); }
    void finished(RecordedConnection c) override { model.connections.push_back(std::move(c)); }
    void datagram(RecordedDatagram d) override { model.datagrams.push_back(std::move(d)); }
    void note(std::string text) override { model.notes.push_back(std::move(text)); }
};

}  // namespace

// An unbounded window with kept chunks orders the whole recording exactly before placing it. Each
// element is copied into the stream, since add takes it by value. Sorting by id puts connections
// in the order they were opened.
RecordingModel buildRecordingModel(const std::vector<RecordedElement>& elements) {
    ModelSink sink;
    RecordingStream stream(&sink, SIZE_MAX, true);
    for (const RecordedElement& e : elements) stream.add(e);
    stream.finish();
    std::sort(sink.model.connections.begin(), sink.model.connections.end(),
              [](const RecordedConnection& a, const RecordedConnection& b) { return a.id < b.id; });
    return std::move(sink.model);
}

namespace {

// Any 127.x.x.x address counts for IPv4; for IPv6 only ::1 does.
bool isLoopback(const Endpoint& e) {
    if (e.family == 4) return e.address[0] == 127;
    static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.family == 6 && memcmp(e.address, kOne, 16) == 0;
}

// The documentation address ending in last, or loopback beside a loopback peer.
Endpoint fixedAddress(int family, uint8_t last, const Endpoint* peer) {
    Endpoint e;
    e.family = family == 6 ? 6 : 4;
    if (peer != nullptr && peer->family == e.family && isLoopback(*peer)) {
        memcpy(e.address, peer->address, 16);
        return e;
    }
    if (e.family == 4) {
        const uint8_t net[4] = {192, 0, 2, last};
        memcpy(e.address, net, 4);
    } else {
        const uint8_t net[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
        memcpy(e.address, net, 16);
    }
    return e;
}

// Maps any number into 49152..65535; for example, 3 gives 49155 and 16385 gives 49153.
uint16_t clientPort(uint32_t n) { return (uint16_t)(49152 + n % 16384); }

}  // namespace

Ends connectionEnds(const RecordedConnection& c) {
    Ends ends;
    if (c.peerKnown) {
        ends.peer = c.peer;
    } else if (c.localKnown && c.origin != ORIGIN_ACCEPTED) {
        // Only the port is unknown; the peer is of the socket's family.
        ends.peer = fixedAddress(c.local.family, 2, nullptr);
        ends.peer.port = 80;
        ends.invented = true;
    } else {
        // When neither end is known, the recorded peer family is used, and 0 falls back to IPv4.
        ends.peer = fixedAddress(c.localKnown ? c.local.family : c.peer.family, 2,
                                 c.localKnown ? &c.local : nullptr);
        ends.peer.port = c.origin == ORIGIN_ACCEPTED ? clientPort(c.id) : 80;
        ends.invented = true;
    }
    if (c.localKnown) {
        ends.program = c.local;
        return ends;
    }
    // A loopback peer makes the program end the same loopback address.
    ends.program = fixedAddress(ends.peer.family, 1, &ends.peer);
    ends.program.port = c.origin == ORIGIN_ACCEPTED ? 80 : clientPort(c.id);
    ends.invented = true;
    return ends;
}

// An unknown peer becomes .2 of its recorded family, with its port left as Endpoint's default. An
// unknown local end becomes .1, or the loopback peer's address, with a client-range port derived
// from the socket number. invented is set if either end was filled in.
Ends datagramEnds(const RecordedDatagram& d) {
    Ends ends;
    ends.peer = d.peerKnown ? d.peer : fixedAddress(d.peer.family, 2, nullptr);
    if (d.localKnown) {
        ends.program = d.local;
    } else {
        ends.program = fixedAddress(d.peer.family, 1, &d.peer);
        ends.program.port = clientPort(d.socket);
    }
    ends.invented = !d.peerKnown || !d.localKnown;
    return ends;
}
