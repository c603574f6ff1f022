// The recorded calls that may run overlapped, and the recording of their
// completions. A call never waits for an operation the program started
// asynchronously: it returns what the real call returned, and an operation
// still in flight is recorded when the program learns of its completion
// (recordCompletion, recordRoutineCompletion), from what the pending table
// kept for it at the call.
#include <stdlib.h>
#include <string.h>

#include "proxy_elements.h"
#include "proxy_overlapped.h"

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
    EventElement element(EVENT_RECEIVE);
    addStamp(element, timestamp, ticket);
    element.addU4("socket", (uint32_t)s);
    addReceivePieces(element, buffers, count, total);
    element.addI4("return", result);
    if (peer != nullptr) addPeer(r, element, peer, peerLength);
    deliverElement(r, element);
}

// limit: the bytes to gather (all offered ones, or the count a completion reports).
void writeSend(const ProxyRecorder& r, int64_t timestamp, int32_t ticket, ProxySocket s,
               const ProxyWsaBuf* buffers, uint32_t count, uint64_t limit, int result,
               const ProxySockaddr* peer, int peerLength) {
    EventElement element(EVENT_SEND);
    addStamp(element, timestamp, ticket);
    element.addU4("socket", (uint32_t)s);
    uint32_t total = 0;
    if (!addGathered(element, buffers, count, limit, &total)) return;  // dropped
    element.addU4("length", total);
    element.addI4("return", result);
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

int recordWSASend(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* sent, uint32_t flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine) {
    return recordWSASendTo(r, s, buffers, count, sent, flags, nullptr, 0, overlapped, routine,
                           false);
}

int recordWSASendTo(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                    uint32_t* sent, uint32_t flags, const ProxySockaddr* to, int tolen,
                    ProxyOverlapped* overlapped, ProxyCompletionRoutine routine, bool datagram) {
    int64_t start = r.now();
    int32_t ticket = r.ticket();
    Tracking t = {false, routine};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(buffers, count);
        if (d != nullptr) copyPeer(d, to, tolen);
        t = track(r, overlapped, s, datagram ? PENDING_SEND_TO : PENDING_SEND, routine, d);
    }
    int result = datagram ? r.real->WSASendTo(s, buffers, count, sent, flags, to, tolen,
                                              overlapped, t.routine)
                          : r.real->WSASend(s, buffers, count, sent, flags, overlapped, t.routine);
    if (t.tracked) {
        int error = r.real->WSAGetLastError();
        if (result == 0) {
            PendingDetail* d = claimNow(r, overlapped);
            if (d == nullptr) return result;  // recorded by whoever saw the completion
            free(d);
        } else if (error == PROXY_WSA_IO_PENDING) {
            return result;  // recorded when the program sees it complete
        } else {
            untrack(r, overlapped);
        }
    }
    // Every offered byte, whatever the call reported as sent; failures too.
    writeSend(r, start, ticket, s, buffers, count, UINT64_MAX, result, datagram ? to : nullptr,
              tolen);
    return result;
}

int recordWSARecv(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                  uint32_t* received, uint32_t* flags, ProxyOverlapped* overlapped,
                  ProxyCompletionRoutine routine) {
    return recordWSARecvFrom(r, s, buffers, count, received, flags, nullptr, nullptr, overlapped,
                             routine, false);
}

int recordWSARecvFrom(const ProxyRecorder& r, ProxySocket s, ProxyWsaBuf* buffers, uint32_t count,
                      uint32_t* received, uint32_t* flags, ProxySockaddr* from, int* fromlen,
                      ProxyOverlapped* overlapped, ProxyCompletionRoutine routine,
                      bool datagram) {
    uint32_t flagsBefore = flags != nullptr ? *flags : 0;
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
        t = track(r, overlapped, s, datagram ? PENDING_RECEIVE_FROM : PENDING_RECEIVE, routine, d);
    }
    int result = datagram ? r.real->WSARecvFrom(s, buffers, count, received, flags, from, fromlen,
                                                overlapped, t.routine)
                          : r.real->WSARecv(s, buffers, count, received, flags, overlapped,
                                            t.routine);
    if (t.tracked) {
        int error = r.real->WSAGetLastError();
        if (result == 0 && received != nullptr) {
            PendingDetail* d = claimNow(r, overlapped);
            if (d == nullptr) return result;
            free(d);
        } else {
            // Pending, or done without a count to read: the completion tells.
            if (result != 0 && error != PROXY_WSA_IO_PENDING) untrack(r, overlapped);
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
    writeReceive(r, start, ticket, s, buffers, count, total, result, datagram ? from : nullptr,
                 peerLengthOf(fromlen));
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
    PendingClaim c;
    void* routine = pendingFinishRoutine(r.pending, overlapped, &c);
    if (c.kind != 0 && error == 0) writeCompleted(r, c, transferred);
    free(c.detail);
    return reinterpret_cast<ProxyCompletionRoutine>(routine);
}

int recordWSAGetOverlappedResult(const ProxyRecorder& r, ProxySocket s,
                                 ProxyOverlapped* overlapped, uint32_t* transferred, int wait,
                                 uint32_t* flags) {
    int ok = r.real->WSAGetOverlappedResult(s, overlapped, transferred, wait, flags);
    if (r.pending == nullptr || pendingCount(r.pending) == 0) return ok;
    int error = r.real->WSAGetLastError();
    if (ok)
        recordCompletion(r, overlapped, true, transferred != nullptr ? *transferred : 0);
    else if (!completionStillPending((uint32_t)error))
        recordCompletion(r, overlapped, false, 0);
    r.real->WSASetLastError(error);
    return ok;
}
