// Element pieces shared by the recorded calls (proxy_record.cpp) and by the
// recording of overlapped completions (proxy_overlapped.cpp). Internal to the
// recording logic.
#pragma once
#include <stdint.h>

#include "proxy_record.h"

// "timestamp" and "ticket", first in every recorded call's element.
void addStamp(EventElement& element, int64_t start, int32_t ticket);
void deliverElement(const ProxyRecorder& r, EventElement& element);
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

// The "connect" and "accept" elements.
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
