// The recorded calls that may run overlapped, and the recording of their
// completions. A call never waits for an operation the program started
// asynchronously: it returns what the real call returned, and an operation
// still in flight is recorded when the program learns of its completion
// (recordCompletion, recordRoutineCompletion), from what the pending table
// kept for it at the call.
#include <stdlib.h>
#include <string.h>

#include "caller_errors.h"
#include "proxy_elements.h"
#include "proxy_overlapped.h"
#include "proxy_tls.h"
#include "element_names.h"

namespace {

// More buffer descriptors than this are not kept: the operation goes unrecorded.
const uint32_t kMaxKeptBuffers = 1024;

// A table entry for op: whether it is kept, and the routine to hand the real call.
struct Tracking {
    bool tracked;
    ProxyCompletionRoutine routine;
};

}  // namespace

PendingDetail* newPendingDetail(const ProxyWsaBuf* buffers, uint32_t count) {
    if (count > kMaxKeptBuffers || (count > 0 && buffers == nullptr)) return nullptr;
    size_t size = sizeof(PendingDetail) + (count > 1 ? count - 1 : 0) * sizeof(ProxyWsaBuf);
    PendingDetail* d = (PendingDetail*)calloc(1, size);
    if (d == nullptr) return nullptr;
    d->bufferCount = count;
    if (count > 0) memcpy(d->buffers, buffers, count * sizeof(ProxyWsaBuf));
    return d;
}

void copyPeer(PendingDetail* d, const ProxySockaddr* name, int namelen) {
    if (name == nullptr || namelen <= 0) return;
    d->peerLength = namelen < (int)sizeof d->peer ? namelen : (int)sizeof d->peer;
    memcpy(d->peer, name, (size_t)d->peerLength);
}

namespace {

Tracking track(const ProxyRecorder& r, ProxyOverlapped* overlapped, ProxySocket s,
               uint32_t kind, ProxyCompletionRoutine routine, PendingDetail* detail) {
    Tracking t = {false, routine};
    if (r.pending == nullptr || overlapped == nullptr || detail == nullptr ||
        (routine != nullptr && r.routineWrapper == nullptr)) {
        free(detail);
        return t;
    }
    void* programRoutine = routine != nullptr ? reinterpret_cast<void*>(routine) : nullptr;
    if (!pendingAdd(r.pending, overlapped, s, kind, programRoutine, detail)) {
        free(detail);
        return t;
    }
    t.tracked = true;
    t.routine = routine != nullptr ? r.routineWrapper : nullptr;
    return t;
}

// The call failed at once: no completion will come, the entry goes.
void untrack(const ProxyRecorder& r, ProxyOverlapped* overlapped) {
    PendingClaim c;
    if (pendingFinishRoutine(r.pending, overlapped, &c) == nullptr) pendingClaim(r.pending, overlapped, &c);
    free(c.detail);
}

// The call completed at once: what is left to record now (nothing when a
// completion port's thread has seen it first).
PendingDetail* claimNow(const ProxyRecorder& r, ProxyOverlapped* overlapped) {
    PendingClaim c;
    if (!pendingClaim(r.pending, overlapped, &c)) return nullptr;
    return static_cast<PendingDetail*>(c.detail);
}

void writeReceive(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket s,
                  const ProxyWsaBuf* buffers, uint32_t count, uint32_t total, int result,
                  const ProxySockaddr* peer, int peerLength) {
    if (peer == nullptr) noteTlsReceived(s, buffers, count, total);
    EventElement element(EVENT_RECEIVE);
    addStamp(element, timestamp, ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    addReceivePieces(element, buffers, count, total);
    element.addI4(attr::kReturn, result);
    if (peer != nullptr) addPeer(r, element, peer, peerLength);
    deliverElement(r, element);
}

// limit: the bytes to gather (all offered ones, or the count a completion reports).
void writeSend(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket s,
               const ProxyWsaBuf* buffers, uint32_t count, uint64_t limit, int result,
               const ProxySockaddr* peer, int peerLength) {
    if (peer == nullptr && result == 0) noteTlsSent(r, s, buffers, count, limit);
    EventElement element(EVENT_SEND);
    addStamp(element, timestamp, ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    uint32_t total = 0;
    if (!addGathered(element, buffers, count, limit, &total)) return;  // dropped
    element.addU4(attr::kLength, total);
    element.addI4(attr::kReturn, result);
    if (peer != nullptr) addPeer(r, element, peer, peerLength);
    deliverElement(r, element);
}

// The peer of a receive-from, once its address has been filled in.
int peerLengthOf(const int* location) { return location != nullptr ? *location : 0; }

// What a completed operation records, with the time and ticket of now.
void writeCompleted(const ProxyRecorder& r, const PendingClaim& c, uint32_t transferred) {
    const PendingDetail* d = static_cast<const PendingDetail*>(c.detail);
    if (d == nullptr) return;
    int64_t now = r.now();
    int32_t ticket = r.ticket();
    const ProxySockaddr* peer = reinterpret_cast<const ProxySockaddr*>(d->peer);
    switch (c.kind) {
    case PENDING_RECEIVE:
        if (transferred > 0)
            writeReceive(r, now, ticket, c.socket, d->buffers, d->bufferCount, transferred, 0,
                         nullptr, 0);
        break;
    case PENDING_RECEIVE_FROM:
        if (transferred > 0)
            writeReceive(r, now, ticket, c.socket, d->buffers, d->bufferCount, transferred, 0,
                         d->fromName, peerLengthOf(d->fromLength));
        break;
    case PENDING_SEND:
        if (transferred > 0)
            writeSend(r, now, ticket, c.socket, d->buffers, d->bufferCount, transferred, 0,
                      nullptr, 0);
        break;
    case PENDING_SEND_TO:
        if (transferred > 0)
            writeSend(r, now, ticket, c.socket, d->buffers, d->bufferCount, transferred, 0, peer,
                      d->peerLength);
        break;
    case PENDING_ACCEPT:
        writeAccept(r, now, ticket, c.socket, d->other);
        if (transferred > 0)
            writeReceive(r, now, ticket, d->other, d->buffers, d->bufferCount, transferred, 0,
                         nullptr, 0);
        break;
    case PENDING_CONNECT:
        writeConnect(r, now, ticket, c.socket, peer, d->peerLength, durationSince(r, d->start), 0,
                     true);
        if (transferred > 0)
            writeSend(r, now, ticket, c.socket, d->buffers, d->bufferCount, transferred, 0,
                      nullptr, 0);
        break;
    default:
        break;
    }
}

}  // namespace

// ---- the calls --------------------------------------------------------------

namespace {

// The send calls' common course; call makes the real call with the routine to pass.
template <typename Call>
int sendOverlapped(const ProxyRecorder& r, ProxySocket s, const ProxyWsaBuf* buffers,
                   uint32_t count, const ProxySockaddr* to, int tolen,
                   ProxyOverlapped* overlapped, ProxyCompletionRoutine routine, Call call) {
    CallerErrors errors(*r.real);
    int64_t start = r.now();
    int32_t ticket = r.ticket();
    Tracking t = {false, routine};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(buffers, count);
        if (d != nullptr) copyPeer(d, to, tolen);
        t = track(r, overlapped, s, to != nullptr ? PENDING_SEND_TO : PENDING_SEND, routine, d);
    }
    int result = errors.real([&] { return call(t.routine); });
    if (t.tracked) {
        if (result == 0) {
            PendingDetail* d = claimNow(r, overlapped);
            if (d == nullptr) return result;  // recorded by whoever saw the completion
            free(d);
        } else if (errors.wsaError() == PROXY_WSA_IO_PENDING) {
            return result;  // recorded when the program sees it complete
        } else {
            untrack(r, overlapped);
        }
    }
    // Every offered byte, whatever the call reported as sent; failures too.
    writeSend(r, start, ticket, s, buffers, count, UINT64_MAX, result, to, tolen);
    return result;
}

// The receive calls' common course.
template <typename Call>
int receiveOverlapped(const ProxyRecorder& r, ProxySocket s, const ProxyWsaBuf* buffers,
                      uint32_t count, uint32_t* received, uint32_t flagsBefore,
                      ProxySockaddr* from, int* fromlen, ProxyOverlapped* overlapped,
                      ProxyCompletionRoutine routine, Call call) {
    CallerErrors errors(*r.real);
    bool peek = (flagsBefore & PROXY_MSG_PEEK) != 0;
    int64_t start = r.now();
    int32_t ticket = r.ticket();
    Tracking t = {false, routine};
    if (overlapped != nullptr && !peek && buffers != nullptr) {
        PendingDetail* d = newPendingDetail(buffers, count);
        if (d != nullptr) {
            d->fromName = from;
            d->fromLength = fromlen;
        }
        t = track(r, overlapped, s, from != nullptr ? PENDING_RECEIVE_FROM : PENDING_RECEIVE,
                  routine, d);
    }
    int result = errors.real([&] { return call(t.routine); });
    if (t.tracked) {
        if (result == 0 && received != nullptr) {
            PendingDetail* d = claimNow(r, overlapped);
            if (d == nullptr) return result;
            free(d);
        } else {
            // Pending, or done without a count to read: the completion tells.
            if (result != 0 && errors.wsaError() != PROXY_WSA_IO_PENDING) untrack(r, overlapped);
            return result;
        }
    }
    // Only a receive that succeeded has a count to trust: after a failure or
    // a pending call the location keeps whatever it held before, and recording
    // that would report old buffer bytes as data.
    if (received == nullptr || result != 0)
        return result;
    uint32_t total = *received;
    if (total == 0 || peek || buffers == nullptr)
        return result;
    writeReceive(r, start, ticket, s, buffers, count, total, result, from,
                 peerLengthOf(fromlen));
    return result;
}

}  // namespace

int recordWSASend(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* sent, uint32_t flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine) {
    return sendOverlapped(r, s, buffers, count, nullptr, 0, overlapped, routine,
                          [&](ProxyCompletionRoutine passed) {
                              return r.real->WSASend(s, buffers, count, sent, flags, overlapped,
                                                     passed);
                          });
}

int recordWSASendTo(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                    uint32_t* sent, uint32_t flags, const ProxySockaddr* to, int tolen,
                    ProxyOverlapped* overlapped, ProxyCompletionRoutine routine, bool datagram) {
    return sendOverlapped(r, s, buffers, count, datagram ? to : nullptr, tolen, overlapped,
                          routine, [&](ProxyCompletionRoutine passed) {
                              return r.real->WSASendTo(s, buffers, count, sent, flags, to, tolen,
                                                       overlapped, passed);
                          });
}

int recordWSASendMsg(const ProxyRecorder& r, ProxyWSASendMsgFn real, ProxySocket s,
                     ProxyWsaMsg* msg, uint32_t flags, uint32_t* sent,
                     ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    if (msg == nullptr) return real(s, msg, flags, sent, overlapped, routine);
    return sendOverlapped(r, s, msg->lpBuffers, msg->dwBufferCount, msg->name, msg->namelen,
                          overlapped, routine, [&](ProxyCompletionRoutine passed) {
                              return real(s, msg, flags, sent, overlapped, passed);
                          });
}

int recordWSARecv(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* received, uint32_t* flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine) {
    uint32_t flagsBefore = flags != nullptr ? *flags : 0;
    return receiveOverlapped(r, s, buffers, count, received, flagsBefore, nullptr, nullptr,
                             overlapped, routine, [&](ProxyCompletionRoutine passed) {
                                 return r.real->WSARecv(s, buffers, count, received, flags,
                                                        overlapped, passed);
                             });
}

int recordWSARecvFrom(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                      uint32_t* received, uint32_t* flags, ProxySockaddr* from, int* fromlen,
                      ProxyOverlapped* overlapped, ProxyCompletionRoutine routine,
                      bool datagram) {
    uint32_t flagsBefore = flags != nullptr ? *flags : 0;
    return receiveOverlapped(r, s, buffers, count, received, flagsBefore,
                             datagram ? from : nullptr, datagram ? fromlen : nullptr, overlapped,
                             routine, [&](ProxyCompletionRoutine passed) {
                                 return r.real->WSARecvFrom(s, buffers, count, received, flags,
                                                            from, fromlen, overlapped, passed);
                             });
}

int recordWSARecvMsg(const ProxyRecorder& r, ProxyWSARecvMsgFn real, ProxySocket s,
                     ProxyWsaMsg* msg, uint32_t* received, ProxyOverlapped* overlapped,
                     ProxyCompletionRoutine routine) {
    if (msg == nullptr) return real(s, msg, received, overlapped, routine);
    return receiveOverlapped(r, s, msg->lpBuffers, msg->dwBufferCount, received, msg->dwFlags,
                             msg->name, msg->name != nullptr ? &msg->namelen : nullptr,
                             overlapped, routine, [&](ProxyCompletionRoutine passed) {
                                 return real(s, msg, received, overlapped, passed);
                             });
}

// ---- connections opened by extension functions -------------------------------

int recordConnectEx(const ProxyRecorder& r, ProxyConnectExFn real, ProxySocket s,
                    const ProxySockaddr* name, int namelen, void* sendBuffer, uint32_t sendLength,
                    uint32_t* sent, ProxyOverlapped* overlapped) {
    CallerErrors errors(*r.real);
    int64_t start = r.now();
    int32_t ticket = r.ticket();
    ProxyWsaBuf first = {sendLength, static_cast<char*>(sendBuffer)};
    Tracking t = {false, nullptr};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(&first, sendBuffer != nullptr ? 1 : 0);
        if (d != nullptr) {
            d->start = start;
            copyPeer(d, name, namelen);
        }
        t = track(r, overlapped, s, PENDING_CONNECT, nullptr, d);
    }
    int ok = errors.real(
        [&] { return real(s, name, namelen, sendBuffer, sendLength, sent, overlapped); });
    if (t.tracked) {
        if (!ok && errors.wsaError() == PROXY_WSA_IO_PENDING) return ok;
        if (ok) {
            PendingDetail* d = claimNow(r, overlapped);
            if (d == nullptr) return ok;
            free(d);
        } else {
            untrack(r, overlapped);
        }
    }
    // Done at once, or failed at once (recorded like a failed connect).
    writeConnect(r, start, ticket, s, name, namelen, durationSince(r, start),
                 ok ? 0 : PROXY_SOCKET_ERROR, true);
    if (ok && sent != nullptr && *sent > 0)
        writeSend(r, start, ticket, s, &first, 1, *sent, 0, nullptr, 0);
    return ok;
}

int recordAcceptEx(const ProxyRecorder& r, ProxyAcceptExFn real, ProxySocket listening,
                   ProxySocket accepted, void* output, uint32_t receiveLength,
                   uint32_t localLength, uint32_t remoteLength, uint32_t* received,
                   ProxyOverlapped* overlapped) {
    CallerErrors errors(*r.real);
    int64_t start = r.now();
    int32_t ticket = r.ticket();
    ProxyWsaBuf data = {receiveLength, static_cast<char*>(output)};
    Tracking t = {false, nullptr};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(&data, receiveLength > 0 ? 1 : 0);
        if (d != nullptr) d->other = accepted;
        t = track(r, overlapped, listening, PENDING_ACCEPT, nullptr, d);
    }
    int ok = errors.real([&] {
        return real(listening, accepted, output, receiveLength, localLength, remoteLength, received,
                    overlapped);
    });
    if (t.tracked) {
        if (!ok) {
            if (errors.wsaError() != PROXY_WSA_IO_PENDING) untrack(r, overlapped);
            return ok;  // a failed accept records nothing
        }
        PendingDetail* d = claimNow(r, overlapped);
        if (d == nullptr) return ok;
        free(d);
    }
    if (!ok) return ok;
    writeAccept(r, start, ticket, listening, accepted);
    if (received != nullptr && *received > 0 && receiveLength > 0)
        writeReceive(r, start, ticket, accepted, &data, 1, *received, 0, nullptr, 0);
    return ok;
}

// ---- extension functions handed out by WSAIoctl -------------------------------

namespace {

// SIO_GET_EXTENSION_FUNCTION_POINTER and the GUIDs of the functions we wrap,
// in ProxyExtension order, as the platform lays a GUID out in memory.
const uint32_t kGetExtensionFunctionPointer = 0xC8000006u;
const unsigned char kExtensionGuids[PROXY_EXTENSION_COUNT][16] = {
    // ConnectEx 25a207b9-ddf3-4660-8ee9-76e58c74063e
    {0xb9, 0x07, 0xa2, 0x25, 0xf3, 0xdd, 0x60, 0x46, 0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e},
    // AcceptEx b5367df1-cbac-11cf-95ca-00805f48a192
    {0xf1, 0x7d, 0x36, 0xb5, 0xac, 0xcb, 0xcf, 0x11, 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92},
    // WSARecvMsg f689d7c8-6f1f-436b-8a53-e54fe351c322
    {0xc8, 0xd7, 0x89, 0xf6, 0x1f, 0x6f, 0x6b, 0x43, 0x8a, 0x53, 0xe5, 0x4f, 0xe3, 0x51, 0xc3, 0x22},
    // WSASendMsg a441e712-754f-43ca-84a7-0dee44cf606d
    {0x12, 0xe7, 0x41, 0xa4, 0x4f, 0x75, 0xca, 0x43, 0x84, 0xa7, 0x0d, 0xee, 0x44, 0xcf, 0x60, 0x6d},
};

}  // namespace

int recordWSAIoctl(const ProxyRecorder& r, ProxySocket s, uint32_t code, void* in,
                   uint32_t inLength, void* out, uint32_t outLength, uint32_t* returned,
                   ProxyOverlapped* overlapped, ProxyCompletionRoutine routine) {
    CallerErrors errors(*r.real);
    int result = errors.real([&] {
        return r.real->WSAIoctl(s, code, in, inLength, out, outLength, returned, overlapped,
                                routine);
    });
    if (result != 0 || code != kGetExtensionFunctionPointer || r.extensions == nullptr ||
        in == nullptr || inLength < 16 || out == nullptr || outLength < sizeof(void*))
        return result;
    for (unsigned k = 0; k < PROXY_EXTENSION_COUNT; ++k) {
        if (memcmp(in, kExtensionGuids[k], 16) != 0 || r.extensionWrappers[k] == nullptr)
            continue;
        void* real;
        memcpy(&real, out, sizeof real);
        void* expected = nullptr;
        r.extensions->real[k].compare_exchange_strong(expected, real);
        // One provider's function is wrapped; another's is handed on as it is.
        if (r.extensions->real[k].load() == real)
            memcpy(out, &r.extensionWrappers[k], sizeof real);
        break;
    }
    return result;
}

// ---- completions ------------------------------------------------------------

bool completionStillPending(uint32_t error) {
    // The operation is in flight (996), a timed wait ran out (258), or an
    // alertable wait was cut short by a completion routine (192).
    return error == (uint32_t)PROXY_WSA_IO_INCOMPLETE || error == 258 || error == 192;
}

void recordCompletion(const ProxyRecorder& r, const void* overlapped, bool ok,
                      uint32_t transferred) {
    if (r.pending == nullptr) return;
    PendingClaim c;
    if (!pendingClaim(r.pending, overlapped, &c)) return;
    if (ok) writeCompleted(r, c, transferred);
    free(c.detail);
}

ProxyCompletionRoutine recordRoutineCompletion(const ProxyRecorder& r, uint32_t error,
                                               uint32_t transferred,
                                               ProxyOverlapped* overlapped) {
    if (r.pending == nullptr) return nullptr;
    CallerErrors errors(*r.real);
    PendingClaim c;
    void* routine = pendingFinishRoutine(r.pending, overlapped, &c);
    if (c.kind != 0 && error == 0) writeCompleted(r, c, transferred);
    free(c.detail);
    return reinterpret_cast<ProxyCompletionRoutine>(routine);
}

int recordWSAGetOverlappedResult(const ProxyRecorder& r, ProxySocket s,
                                 ProxyOverlapped* overlapped, uint32_t* transferred, int wait,
                                 uint32_t* flags) {
    CallerErrors errors(*r.real);
    int ok = errors.real(
        [&] { return r.real->WSAGetOverlappedResult(s, overlapped, transferred, wait, flags); });
    if (r.pending == nullptr || pendingCount(r.pending) == 0) return ok;
    if (ok)
        recordCompletion(r, overlapped, true, transferred != nullptr ? *transferred : 0);
    else if (!completionStillPending((uint32_t)errors.wsaError()))
        recordCompletion(r, overlapped, false, 0);
    return ok;
}
