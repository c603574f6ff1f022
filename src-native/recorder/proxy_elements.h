// Element pieces shared by the recorded calls (proxy_record.cpp) and by the
// recording of overlapped completions (proxy_overlapped.cpp). Internal to the
// recording logic.
#pragma once
#include <stdint.h>

#include "caller_errors.h"
#include "proxy_record.h"

// The start of every recorded call, before anything else of ours runs: the
// caller's error values kept (members are made in this order), then the time
// the call was issued and its ticket.
struct CallStart {
    explicit CallStart(const ProxyRecorder& r)
        : errors(*r.real), start(r.now()), ticket(r.ticket()) {}
    CallerErrors errors;
    int64_t start;
    int32_t ticket;
};

// "timestamp" and "ticket", first in every recorded call's element.
void addStamp(EventElement& element, int64_t start, int32_t ticket);
void deliverElement(const ProxyRecorder& r, EventElement& element);
// The last attribute of the elements that do not lead with it; then delivers.
void deliverWithPid(const ProxyRecorder& r, EventElement& element);

// The Winsock error a failed transfer is recorded with (the peer reset or
// aborted the connection, it timed out or was shut down), 0 for any other
// failure. Completions may report the system's or the kernel's code for the
// same condition.
int32_t connectionError(uint32_t error);
// What ends a send or receive element: "error" (not 0 only), "duration", "pid".
void finishTransfer(const ProxyRecorder& r, EventElement& element, int32_t error,
                    int32_t duration);
// "ip": the dotted text of 4 address bytes in network order.
void addDottedIp(const ProxyRecorder& r, EventElement& element, const void* addressBytes);

inline int32_t durationSince(const ProxyRecorder& r, int64_t start) {
    return (int32_t)(uint32_t)(uint64_t)(r.now() - start);
}

// The address's family, when it is long enough to read the address of its
// family (IPv6 only when withIPv6).
bool readFamily(const ProxySockaddr* name, int namelen, bool withIPv6, uint16_t* family);
// "ip" and "port" of an IPv4 address (or an IPv6 one, withIPv6); nothing else.
void addAddress(const ProxyRecorder& r, EventElement& element, const ProxySockaddr* name,
                uint16_t family, bool withIPv6);
// A datagram's peer after the element's own attributes: "family", then "ip"
// and "port" for IPv4 and IPv6; nothing for an address that cannot be read.
void addPeer(const ProxyRecorder& r, EventElement& element, const ProxySockaddr* name,
             int namelen);

// The "connect" and "accept" elements. After a success they end with the
// socket's type and own address ("type", "localip", "localport"), as far as
// the socket tells them.
void writeConnect(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket s,
                  const ProxySockaddr* name, int namelen, int32_t duration, int result,
                  bool withIPv6);
void writeAccept(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket from,
                 ProxySocket accepted);

// A receive's "data"/"length" pairs: total bytes spread over the buffers.
void addReceivePieces(EventElement& element, const ProxyWsaBuf* buffers, uint32_t count,
                      uint32_t total);
// One "data" with the first limit bytes of the buffers (none when they hold
// none); total gets the count. False, with nothing added, when the bytes
// cannot be gathered (no memory, or more than 32 bits can count).
bool addGathered(EventElement& element, const ProxyWsaBuf* buffers, uint32_t count,
                 uint64_t limit, uint32_t* total);
