/*
 * Records a program's Winsock calls. Each record function runs the real call through a CallStart,
 * which supplies the start time, a ticket and the call's errors, then builds an EventElement
 * describing the call and hands it to the recorder's deliver callback. Every record function
 * returns the real result unchanged. The connect variants all end in writeConnect, and both
 * receives end in writeReceived. Lookups yield one addrinfo element per result entry. Shared
 * helpers add the stamp, the addresses (IPv4 through inet_ntoa, IPv6 through formatIPv6), the
 * socket's own side and the buffer contents.
 */
#include "proxy_record.h"

#include <stdlib.h>
#include <string.h>

#include "caller_errors.h"
#include "proxy_elements.h"
#include "proxy_tls.h"
#include "element_names.h"

namespace {

// Bytes a recorded call reads from an address of each family: the family, the
// port and the address itself (the IPv6 scope is never read).
const int kInetLength = 8;
// 2 family bytes, 2 port bytes, 4 bytes of flow information and the 16 address bytes make 24,
// ending just before the scope; the IPv4 length 8 is 2 + 2 + 4 address bytes.
const int kInet6Length = 24;

}  // namespace

// Every element carries the call's start time and ticket taken from its CallStart.
void addStamp(EventElement& element, int64_t start, int32_t ticket) {
    element.addI8(attr::kTimestamp, start);
    element.addI4(attr::kTicket, ticket);
}

void deliverElement(const ProxyRecorder& r, EventElement& element) {
    r.deliver(r.context, element);
}

// The pid goes last here, whereas writeConnect and writeAccept add it first.
void deliverWithPid(const ProxyRecorder& r, EventElement& element) {
    element.addI4(attr::kPid, (int32_t)r.pid());
    deliverElement(r, element);
}

// Maps a lost-connection code to its Winsock form; any other code yields 0, which callers read as
// "connection not lost". For example 64 gives 10054 and 0xC000013B gives 10053, while 10035 gives
// 0.
int32_t connectionError(uint32_t error) {
    // Winsock's codes, then the system's and the kernel's for the same conditions
    // (completion ports and overlapped results report those).
    static const struct {
        uint32_t code;
        int32_t wsa;
    } kCodes[] = {
        {10052, 10052}, {10053, 10053}, {10054, 10054}, {10058, 10058}, {10060, 10060},
        {64, 10054},           // ERROR_NETNAME_DELETED
        {1236, 10053},         // ERROR_CONNECTION_ABORTED
        {121, 10060},          // ERROR_SEM_TIMEOUT
        {0xC000020Du, 10054},  // STATUS_CONNECTION_RESET
        {0xC000013Cu, 10054},  // STATUS_REMOTE_DISCONNECT
        {0xC0000241u, 10053},  // STATUS_CONNECTION_ABORTED
        {0xC000013Bu, 10053},  // STATUS_LOCAL_DISCONNECT
        {0xC00000B5u, 10060},  // STATUS_IO_TIMEOUT
    };
    // Linear search; the first matching code wins.
    for (const auto& c : kCodes)
        if (c.code == error) return c.wsa;
    return 0;
}

// The error attribute appears only for a nonzero error. Duration and pid follow, then the element
// is delivered.
void finishTransfer(const ProxyRecorder& r, EventElement& element, int32_t error,
                    int32_t duration) {
    if (error != 0) element.addI4(attr::kError, error);
    element.addI4(attr::kDuration, duration);
    deliverWithPid(r, element);
}

// addressBytes must point at a 4-byte IPv4 address; it is copied byte-wise, so the source needs no
// alignment.
void addDottedIp(const ProxyRecorder& r, EventElement& element, const void* addressBytes) {
    ProxyInAddr in;
    memcpy(&in, addressBytes, sizeof in);
    // inet_ntoa may fail (null): the attribute is then empty.
    element.addAS(attr::kIp, r.real->inet_ntoa(in), 0);
}

// Fails, leaving family 0, when the name is null or shorter than the family field, when an IPv4
// name is under 8 bytes, or, with withIPv6, when an IPv6 name is under 24 bytes. Other families
// pass with any length of 2 or more; addNamedAddress then adds nothing for them.
bool readFamily(const ProxySockaddr* name, int namelen, bool withIPv6, uint16_t* family) {
    *family = 0;
    if (name == nullptr || namelen < (int)sizeof(uint16_t)) return false;
    // Copied rather than read in place, since the caller's address may be unaligned.
    memcpy(family, &name->sa_family, sizeof *family);
    if ((*family == PROXY_AF_INET && namelen < kInetLength) ||
        (withIPv6 && *family == PROXY_AF_INET6 && namelen < kInet6Length))
        return false;
    return true;
}

namespace {

// The address and port under the given names.
void addNamedAddress(const ProxyRecorder& r, EventElement& element, const ProxySockaddr* name,
                     uint16_t family, bool withIPv6, const char* ipName, const char* portName) {
    // Only the bytes readFamily checked are copied; the rest of the structure is left unread. The
    // port arrives in network order, hence ntohs.
    if (family == PROXY_AF_INET) {
        ProxySockaddrIn in;
        memcpy(&in, name, kInetLength);
        ProxyInAddr address;
        memcpy(&address, &in.sin_addr, sizeof address);
        // inet_ntoa may fail (null): the attribute is then empty.
        element.addAS(ipName, r.real->inet_ntoa(address), 0);
        element.addI4(portName, r.real->ntohs(in.sin_port));
    } else if (withIPv6 && family == PROXY_AF_INET6) {
        ProxySockaddrIn6 in6;
        // 24 bytes reach the end of the address, so the scope is neither copied nor read.
        memcpy(&in6, name, kInet6Length);
        // 40 holds formatIPv6's longest text, 39 characters, plus its terminator.
        char text[40];
        formatIPv6(*r.real, in6.sin6_addr, text);
        element.addAS(ipName, text, 0);
        element.addI4(portName, r.real->ntohs(in6.sin6_port));
    }
}

// What a connected or accepted socket tells of itself.
void addOwnSide(const ProxyRecorder& r, EventElement& element, ProxySocket s) {
    // The socket type is added only when getsockopt succeeds.
    int type = 0;
    int typeLength = (int)sizeof type;
    if (r.real->getsockopt(s, PROXY_SOL_SOCKET, PROXY_SO_TYPE, reinterpret_cast<char*>(&type),
                           &typeLength) == 0)
        element.addI4(attr::kSocketType, type);
    // 28 bytes leave room for the IPv6 form with its scope. getsockname lowers ownLength to the
    // real size, which readFamily then checks.
    unsigned char own[28] = {};
    int ownLength = (int)sizeof own;
    uint16_t family;
    const ProxySockaddr* name = reinterpret_cast<const ProxySockaddr*>(own);
    if (r.real->getsockname(s, reinterpret_cast<ProxySockaddr*>(own), &ownLength) == 0 &&
        readFamily(name, ownLength, true, &family))
        addNamedAddress(r, element, name, family, true, attr::kLocalIp, attr::kLocalPort);
}

}  // namespace

void addAddress(const ProxyRecorder& r, EventElement& element, const ProxySockaddr* name,
                uint16_t family, bool withIPv6) {
    addNamedAddress(r, element, name, family, withIPv6, attr::kIp, attr::kPort);
}

// Adds nothing at all when the name is unreadable. Otherwise it adds the family name, then the
// address and port.
void addPeer(const ProxyRecorder& r, EventElement& element, const ProxySockaddr* name,
             int namelen) {
    uint16_t family;
    if (!readFamily(name, namelen, true, &family)) return;
    element.addAS(attr::kFamily, socketFamilyName(family), 0);
    addAddress(r, element, name, family, true);
}

// Records every outcome of a connect. When the address is unreadable, the family attribute is an
// empty string and no address follows. With withIPv6 false, an IPv6 name still gets its family
// name but no address.
void writeConnect(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket s,
                  const ProxySockaddr* name, int namelen, int32_t duration, int result,
                  bool withIPv6) {
    // A missing or short address is not read: empty family, no address.
    uint16_t family;
    bool readable = readFamily(name, namelen, withIPv6, &family);

    EventElement element(EVENT_CONNECT);
    element.addI4(attr::kPid, (int32_t)r.pid());
    element.addAS(attr::kFamily, readable ? socketFamilyName(family) : "", 0);
    addStamp(element, timestamp, ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    if (readable) addAddress(r, element, name, family, withIPv6);
    element.addI4(attr::kDuration, duration);
    element.addI4(attr::kReturn, result);
    // The socket's own type and local address are asked for only after a return of 0.
    if (result == 0) addOwnSide(r, element, s);
    deliverElement(r, element);
}

// Called only with a valid accepted socket; the program's addr output is not recorded, and the new
// socket's own side is queried instead.
void writeAccept(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket from,
                 ProxySocket accepted) {
    EventElement element(EVENT_ACCEPT);
    element.addI4(attr::kPid, (int32_t)r.pid());
    addStamp(element, timestamp, ticket);
    element.addU4(attr::kFrom, (uint32_t)from);
    element.addU4(attr::kSocket, (uint32_t)accepted);
    addOwnSide(r, element, accepted);
    deliverElement(r, element);
}

// Splits the received total over the buffers in order: each buffer gets a length, and data only
// when its piece is nonzero. For lengths 4, 4, 4 and total 6 the pieces are 4, 2 and 0.
void addReceivePieces(EventElement& element, const ProxyWsaBuf* buffers, uint32_t count,
                      uint32_t total) {
    uint32_t before = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t piece = 0;
        if (before < total) {
            piece = buffers[i].len;
            if (total - before < piece)
                piece = total - before;
        }
        if (piece > 0)
            element.addData(attr::kData, buffers[i].buf, piece);
        element.addU4(attr::kLength, piece);
        // Past the received count the sum no longer matters; keep it from wrapping.
        before = buffers[i].len > total - before ? total : before + buffers[i].len;
    }
}

// Sums the lengths until the limit is reached, clips the sum to the limit, and copies that many
// bytes into one data attribute; null buffers contribute zeros. For lengths 10 and 20 with limit
// 15, it copies 10 bytes then 5. On false, neither *total nor the element is changed.
bool addGathered(EventElement& element, const ProxyWsaBuf* buffers, uint32_t count,
                 uint64_t limit, uint32_t* total) {
    uint64_t sum = 0;
    // Stops adding once the sum reaches the limit, so a long array is not summed past it.
    if (buffers != nullptr)
        for (uint32_t i = 0; i < count && sum < limit; ++i)
            sum += buffers[i].len;
    if (sum > limit) sum = limit;
    if (sum > UINT32_MAX)
        return false;  // cannot be written as one 32-bit length
    *total = (uint32_t)sum;
    // A zero total adds no data attribute but still counts as success.
    if (sum == 0) return true;
    char* block = (char*)malloc((size_t)sum);
    if (block == nullptr)
        return false;  // no memory for the element's data
    char* p = block;
    uint64_t left = sum;
    for (uint32_t i = 0; i < count && left > 0; ++i) {
        uint32_t n = buffers[i].len < left ? buffers[i].len : (uint32_t)left;
        if (buffers[i].buf != nullptr)
            memcpy(p, buffers[i].buf, n);
        else
            memset(p, 0, n);
        p += n;
        left -= n;
    }
    element.addAS(attr::kData, block, (uint32_t)sum);
    free(block);
    return true;
}

// Writes each of the 8 words in host order as lowercase hex without leading zeros, colon-separated
// and without zero-run compression. For example, 0x0db8 becomes "db8", so 2001:db8:0:0:0:0:0:1
// stays fully written.
void formatIPv6(const RealWinsock& real, const uint16_t words[8], char out[40]) {
    static const char digits[] = "0123456789abcdef";
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        uint16_t word = real.ntohs(words[i]);
        char reversed[4];
        int n = 0;
        // do-while, so a zero word still prints "0".
        do {
            reversed[n++] = digits[word & 0xf];
            word = (uint16_t)(word >> 4);
        } while (word != 0);
        while (n > 0)
            *p++ = reversed[--n];
        if (i < 7)
            *p++ = ':';
    }
    *p = '\0';  // at most 8 * 4 + 7 = 39 characters
}

// Passes withIPv6 false: only IPv4 details are read from the name.
int recordConnect(const ProxyRecorder& r, ProxySocket s, const ProxySockaddr* name, int namelen) {
    CallStart call(r);
    int result = call.errors.real([&] { return r.real->connect(s, name, namelen); });
    writeConnect(r, call.start, call.ticket, s, name, namelen, durationSince(r, call.start), result, false);
    return result;
}

int recordWSAConnect(const ProxyRecorder& r, ProxySocket s, const ProxySockaddr* name, int namelen,
                     ProxyWsaBuf* callerData, ProxyWsaBuf* calleeData, void* sqos, void* gqos) {
    CallStart call(r);
    int result = call.errors.real(
        [&] { return r.real->WSAConnect(s, name, namelen, callerData, calleeData, sqos, gqos); });
    writeConnect(r, call.start, call.ticket, s, name, namelen, durationSince(r, call.start), result, true);
    return result;
}

// A failed accept is not recorded.
ProxySocket recordAccept(const ProxyRecorder& r, ProxySocket s, ProxySockaddr* addr, int* addrlen) {
    CallStart call(r);
    ProxySocket result = call.errors.real([&] { return r.real->accept(s, addr, addrlen); });
    if (result == PROXY_INVALID_SOCKET)
        return result;
    writeAccept(r, call.start, call.ticket, s, result);
    return result;
}

ProxySocket recordWSAAccept(const ProxyRecorder& r, ProxySocket s, ProxySockaddr* addr,
                            int* addrlen, void* condition, uintptr_t callbackData) {
    CallStart call(r);
    ProxySocket result =
        call.errors.real([&] { return r.real->WSAAccept(s, addr, addrlen, condition, callbackData); });
    if (result == PROXY_INVALID_SOCKET)
        return result;
    writeAccept(r, call.start, call.ticket, s, result);
    return result;
}

namespace {

// The element of a connect-by call that has returned ok.
void writeConnectBy(const ProxyRecorder& r, const CallStart& call, ProxySocket s,
                    int ok, const uint32_t* remoteLength, const ProxySockaddr* remote) {
    int32_t duration = durationSince(r, call.start);
    // The peer: as returned to the program, else as the socket knows it.
    unsigned char peer[28] = {};
    int peerLength = 0;
    if (ok && remote != nullptr && remoteLength != nullptr) {
        // The returned peer is clipped to the buffer. For example, a length of 16 copies 16 bytes,
        // while 40 copies 28.
        peerLength = *remoteLength < sizeof peer ? (int)*remoteLength : (int)sizeof peer;
        memcpy(peer, remote, (size_t)peerLength);
    } else if (ok && r.real->getpeername != nullptr) {
        peerLength = (int)sizeof peer;
        // On failure the length drops to 0, so writeConnect gets a null name.
        if (r.real->getpeername(s, reinterpret_cast<ProxySockaddr*>(peer), &peerLength) != 0)
            peerLength = 0;
    }
    writeConnect(r, call.start, call.ticket, s, peerLength > 0 ? reinterpret_cast<ProxySockaddr*>(peer) : nullptr,
                 peerLength, duration, ok ? 0 : PROXY_SOCKET_ERROR, true);
}

}  // namespace

// ok is nonzero on success and is returned as the real call gave it.
int recordWSAConnectByNameA(const ProxyRecorder& r, ProxySocket s, const char* node,
                            const char* service, uint32_t* localLength, ProxySockaddr* local,
                            uint32_t* remoteLength, ProxySockaddr* remote, const void* timeout,
                            void* reserved) {
    CallStart call(r);
    int ok = call.errors.real([&] {
        return r.real->WSAConnectByNameA(s, node, service, localLength, local, remoteLength, remote,
                                         timeout, reserved);
    });
    writeConnectBy(r, call, s, ok, remoteLength, remote);
    return ok;
}

int recordWSAConnectByNameW(const ProxyRecorder& r, ProxySocket s, const uint16_t* node,
                            const uint16_t* service, uint32_t* localLength, ProxySockaddr* local,
                            uint32_t* remoteLength, ProxySockaddr* remote, const void* timeout,
                            void* reserved) {
    CallStart call(r);
    int ok = call.errors.real([&] {
        return r.real->WSAConnectByNameW(s, node, service, localLength, local, remoteLength, remote,
                                         timeout, reserved);
    });
    writeConnectBy(r, call, s, ok, remoteLength, remote);
    return ok;
}

int recordWSAConnectByList(const ProxyRecorder& r, ProxySocket s, const void* addresses,
                           uint32_t* localLength, ProxySockaddr* local, uint32_t* remoteLength,
                           ProxySockaddr* remote, const void* timeout, void* reserved) {
    CallStart call(r);
    int ok = call.errors.real([&] {
        return r.real->WSAConnectByList(s, addresses, localLength, local, remoteLength, remote,
                                        timeout, reserved);
    });
    writeConnectBy(r, call, s, ok, remoteLength, remote);
    return ok;
}

// A failed close is returned without an element.
int recordCloseSocket(const ProxyRecorder& r, ProxySocket s) {
    CallStart call(r);
    int result = call.errors.real([&] { return r.real->closesocket(s); });
    // Only a successful close clears the socket from the pending table, and only when a table
    // exists.
    if (result == 0 && r.pending != nullptr)
        pendingForgetSocket(r.pending, s);
    if (result != 0)
        return result;
    noteTlsClosed(s);
    EventElement element(EVENT_CLOSE);
    addStamp(element, call.start, call.ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    deliverWithPid(r, element);
    return result;
}

// A null destination makes recordSendTo call send rather than sendto.
int recordSend(const ProxyRecorder& r, ProxySocket s, const char* buf, int len, int flags) {
    return recordSendTo(r, s, buf, len, flags, nullptr, 0);
}

// A non-null destination marks a datagram send and selects sendto. For example, a 100-byte send
// failing with 10054 records empty data, length 100, return -1 and error 10054.
int recordSendTo(const ProxyRecorder& r, ProxySocket s, const char* buf, int len, int flags,
                 const ProxySockaddr* to, int tolen) {
    CallStart call(r);
    bool datagram = to != nullptr;
    int result = call.errors.real([&] {
        return datagram ? r.real->sendto(s, buf, len, flags, to, tolen)
                        : r.real->send(s, buf, len, flags);
    });
    int32_t duration = durationSince(r, call.start);
    // A lost connection took none of the bytes; any other failure keeps them,
    // as they were offered.
    int32_t lost = result < 0 ? connectionError((uint32_t)call.errors.wsaError()) : 0;
    // Only stream sends are passed to TLS tracking, together with the real result.
    if (!datagram) noteTlsSent(r, s, buf, result);
    EventElement element(EVENT_SEND, len > 0 ? (uint32_t)len : 0);
    addStamp(element, call.start, call.ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    // The data attribute is kept but empty, marking bytes the lost connection did not take.
    if (lost != 0)
        element.addAS(attr::kData, nullptr, 0);
    else if (len > 0)
        element.addData(attr::kData, buf, (uint32_t)len);
    element.addI4(attr::kLength, len);
    element.addI4(attr::kReturn, result);
    // The destination is recorded only for datagram sends.
    if (datagram) addPeer(r, element, to, tolen);
    finishTransfer(r, element, lost, duration);
    return result;
}

namespace {

// recv and recvfrom: the bytes received, the peer's close (0: no bytes), or a
// lost connection; nothing for any other failure.
void writeReceived(const ProxyRecorder& r, const CallStart& call, int32_t duration, ProxySocket s,
                   const char* buf, int len, int result, const ProxySockaddr* from,
                   const int* fromlen) {
    int32_t lost = result < 0 ? connectionError((uint32_t)call.errors.wsaError()) : 0;
    if (result < 0 && lost == 0) return;
    EventElement element(EVENT_RECEIVE, result > 0 ? (uint32_t)result : 0);
    addStamp(element, call.start, call.ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    element.addData(attr::kData, result > 0 ? buf : nullptr, result > 0 ? (uint32_t)result : 0);
    element.addI4(attr::kLength, len);
    element.addI4(attr::kReturn, result);
    // The peer is read through *fromlen as the call updated it, and only when both outputs were
    // given and the call did not fail.
    if (result >= 0 && from != nullptr && fromlen != nullptr) addPeer(r, element, from, *fromlen);
    finishTransfer(r, element, lost, duration);
}

}  // namespace

// A peek leaves the bytes queued, so only a real read is fed to TLS tracking, which would
// otherwise see the same bytes twice.
int recordRecv(const ProxyRecorder& r, ProxySocket s, char* buf, int len, int flags) {
    CallStart call(r);
    int result = call.errors.real([&] { return r.real->recv(s, buf, len, flags); });
    int32_t duration = durationSince(r, call.start);
    if ((flags & PROXY_MSG_PEEK) == 0) noteTlsReceived(s, buf, result);
    writeReceived(r, call, duration, s, buf, len, result, nullptr, nullptr);
    return result;
}

int recordRecvFrom(const ProxyRecorder& r, ProxySocket s, char* buf, int len, int flags,
                   ProxySockaddr* from, int* fromlen) {
    CallStart call(r);
    int result = call.errors.real([&] { return r.real->recvfrom(s, buf, len, flags, from, fromlen); });
    // 0 is a stream's end or an empty datagram: recorded alike, without bytes.
    writeReceived(r, call, durationSince(r, call.start), s, buf, len, result, from, fromlen);
    return result;
}

// A null result gives one element with the name and a 0 return. An IPv4 host gives one element per
// address, and a null address list gives none. Any other family gives one element with family and
// name but no address.
ProxyHostent* recordGetHostByName(const ProxyRecorder& r, const char* name) {
    CallStart call(r);
    ProxyHostent* result = call.errors.real([&] { return r.real->gethostbyname(name); });
    if (result == nullptr) {
        EventElement element(EVENT_ADDRINFO);
        addStamp(element, call.start, call.ticket);
        element.addAS(attr::kName, name, 0);
        element.addU4(attr::kReturn, 0);
        deliverWithPid(r, element);
        return result;
    }
    if (result->h_addrtype == PROXY_AF_INET) {
        for (char** address = result->h_addr_list; address != nullptr && *address != nullptr;
             ++address) {
            EventElement element(EVENT_ADDRINFO);
            addStamp(element, call.start, call.ticket);
            element.addAS(attr::kFamily, hostFamilyName(result->h_addrtype), 0);
            element.addAS(attr::kName, name, 0);
            addDottedIp(r, element, *address);
            deliverWithPid(r, element);
        }
        return result;
    }
    EventElement element(EVENT_ADDRINFO);
    addStamp(element, call.start, call.ticket);
    element.addAS(attr::kFamily, hostFamilyName(result->h_addrtype), 0);
    element.addAS(attr::kName, name, 0);
    deliverWithPid(r, element);
    return result;
}

// Recorded at once with the name only, whatever the call returned; the answer later written to
// buffer is not recorded.
uintptr_t recordWSAAsyncGetHostByName(const ProxyRecorder& r, void* window, uint32_t message,
                                      const char* name, char* buffer, int buflen) {
    CallStart call(r);
    uintptr_t result = call.errors.real(
        [&] { return r.real->WSAAsyncGetHostByName(window, message, name, buffer, buflen); });
    EventElement element(EVENT_ADDRINFO);
    addStamp(element, call.start, call.ticket);
    element.addAS(attr::kName, name, 0);
    deliverWithPid(r, element);
    return result;
}

namespace {

// One "addrinfo" per entry; the name as bytes (nameAS) or UTF-16 (nameUN).
template <typename Entry>
void writeAddrInfoList(const ProxyRecorder& r, const CallStart& call, const Entry* list,
                       const char* nameAS, const uint16_t* nameUN) {
    for (const Entry* entry = list; entry != nullptr; entry = entry->ai_next) {
        EventElement element(EVENT_ADDRINFO);
        addStamp(element, call.start, call.ticket);
        element.addAS(attr::kFamily, socketFamilyName((uint16_t)entry->ai_family), 0);
        if (nameAS != nullptr)
            element.addAS(attr::kName, nameAS, 0);
        else if (nameUN != nullptr)
            element.addUN(attr::kName, nameUN, 0);
        if (entry->ai_family == PROXY_AF_INET && entry->ai_addr != nullptr) {
            const ProxySockaddrIn* in = (const ProxySockaddrIn*)entry->ai_addr;
            addDottedIp(r, element, &in->sin_addr);
        }
        deliverWithPid(r, element);
    }
}

}  // namespace

// The name falls back to the service when the node is null.
int recordGetAddrInfo(const ProxyRecorder& r, const char* node, const char* service,
                      const ProxyAddrinfo* hints, ProxyAddrinfo** result) {
    CallStart call(r);
    int error = call.errors.real([&] { return r.real->getaddrinfo(node, service, hints, result); });
    // The location is read only after a success: a failed call may leave it unset.
    if (result == nullptr || error != 0)
        return error;
    writeAddrInfoList(r, call, *result, node != nullptr ? node : service, nullptr);
    return error;
}

int recordGetAddrInfoW(const ProxyRecorder& r, const uint16_t* node, const uint16_t* service,
                       const ProxyAddrinfo* hints, ProxyAddrinfo** result) {
    CallStart call(r);
    // A failed lookup records nothing.
    int error = call.errors.real([&] { return r.real->GetAddrInfoW(node, service, hints, result); });
    if (result == nullptr || error != 0)
        return error;
    const uint16_t* name = node != nullptr ? node : service;
    // An absent name stays absent (addUN would take a null as empty text).
    writeAddrInfoList(r, call, *result, nullptr, name);
    return error;
}

// Lookups that fail or are overlapped record nothing.
int recordGetAddrInfoExA(const ProxyRecorder& r, const char* name, const char* service,
                         uint32_t nameSpace, void* nspId, const ProxyAddrinfoEx* hints,
                         ProxyAddrinfoEx** result, void* timeout, ProxyOverlapped* overlapped,
                         void* routine, void* handle) {
    CallStart call(r);
    int error = call.errors.real([&] {
        return r.real->GetAddrInfoExA(name, service, nameSpace, nspId, hints, result, timeout,
                                      overlapped, routine, handle);
    });
    // An overlapped lookup's list arrives later, unrecorded.
    if (result == nullptr || error != 0 || overlapped != nullptr)
        return error;
    writeAddrInfoList(r, call, *result, name != nullptr ? name : service, nullptr);
    return error;
}

int recordGetAddrInfoExW(const ProxyRecorder& r, const uint16_t* name, const uint16_t* service,
                         uint32_t nameSpace, void* nspId, const ProxyAddrinfoEx* hints,
                         ProxyAddrinfoEx** result, void* timeout, ProxyOverlapped* overlapped,
                         void* routine, void* handle) {
    CallStart call(r);
    int error = call.errors.real([&] {
        return r.real->GetAddrInfoExW(name, service, nameSpace, nspId, hints, result, timeout,
                                      overlapped, routine, handle);
    });
    // A failed or overlapped lookup records nothing here, as in the A form.
    if (result == nullptr || error != 0 || overlapped != nullptr)
        return error;
    writeAddrInfoList(r, call, *result, nullptr, name != nullptr ? name : service);
    return error;
}
