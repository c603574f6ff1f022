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
               uint32_t kind, ProxyCompletionRoutine routine, int64_t start,
               PendingDetail* detail) {
    Tracking t = {false, routine};
    if (r.pending == nullptr || overlapped == nullptr || detail == nullptr ||
        (routine != nullptr && r.routineWrapper == nullptr)) {
        free(detail);
        return t;
    }
    // Completions are timed from the issue.
    detail->start = start;
    void* programRoutine = routine != nullptr ? reinterpret_cast<void*>(routine) : nullptr;
    if (!pendingAdd(r.pending, overlapped, s, kind, programRoutine, detail)) {
        free(detail);
        return t;
    }
    t.tracked = true;
    t.routine = routine != nullptr ? r.routineWrapper : nullptr;
    return t;
}

// After the real call of a tracked operation, whether the call itself records
// it: it completed at once and no completion has been seen yet, or it failed
// at once (no completion will come: the entry goes). Otherwise it is left to
// the completion: still pending, or recorded already by whoever saw it.
bool recordsAtOnce(const ProxyRecorder& r, const Tracking& t, ProxyOverlapped* overlapped,
                   bool completed, int wsaError) {
    if (!t.tracked) return true;
    PendingClaim c;
    if (completed) {
        if (!pendingClaim(r.pending, overlapped, &c)) return false;
        free(c.detail);
        return true;
    }
    if (wsaError == PROXY_WSA_IO_PENDING) return false;
    if (pendingFinishRoutine(r.pending, overlapped, &c) == nullptr)
        pendingClaim(r.pending, overlapped, &c);
    free(c.detail);
    return true;
}

// When an element's call was issued, its ticket, and how long it took.
struct Moment {
    int64_t start;
    int32_t ticket;
    int32_t duration;
};

// The element of a failed transfer: no bytes, SOCKET_ERROR and the error.
const int kFailed = PROXY_SOCKET_ERROR;

// total 0: the peer's close (result 0), or a lost connection (lost not 0).
void writeReceive(const ProxyRecorder& r, const Moment& m, ProxySocket s,
                  const ProxyWsaBuf* buffers, uint32_t count, uint32_t total, int result,
                  int32_t lost, const ProxySockaddr* peer, int peerLength) {
    if (peer == nullptr) noteTlsReceived(s, buffers, count, total);
    EventElement element(EVENT_RECEIVE, total);
    addStamp(element, m.start, m.ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    if (total == 0) element.addAS(attr::kData, nullptr, 0);
    addReceivePieces(element, buffers, count, total);
    element.addI4(attr::kReturn, result);
    if (peer != nullptr && lost == 0) addPeer(r, element, peer, peerLength);
    finishTransfer(r, element, lost, m.duration);
}

// limit: the bytes to gather (all offered ones, or the count a completion
// reports); a lost connection took none of them.
void writeSend(const ProxyRecorder& r, const Moment& m, ProxySocket s,
               const ProxyWsaBuf* buffers, uint32_t count, uint64_t limit, int result,
               int32_t lost, const ProxySockaddr* peer, int peerLength) {
    if (peer == nullptr && result == 0) noteTlsSent(r, s, buffers, count, limit);
    EventElement element(EVENT_SEND);
    addStamp(element, m.start, m.ticket);
    element.addU4(attr::kSocket, (uint32_t)s);
    uint32_t total = 0;
    if (lost != 0) {
        element.addAS(attr::kData, nullptr, 0);
    } else if (!addGathered(element, buffers, count, limit, &total)) {
        return;  // dropped
    }
    element.addU4(attr::kLength, total);
    element.addI4(attr::kReturn, result);
    if (peer != nullptr) addPeer(r, element, peer, peerLength);
    finishTransfer(r, element, lost, m.duration);
}

// The peer of a receive-from, once its address has been filled in.
int peerLengthOf(const int* location) { return location != nullptr ? *location : 0; }

// What each kind of operation records when it completes.
enum class Opening { None, Accept, Connect };
enum class Peer { None, Filled, Copied };  // filled in by the completion, copied at the call
struct CompletedRule {
    uint32_t kind;
    EventTag data;    // the transfer's element
    Peer peer;
    Opening opening;  // an element ahead of the data, which then need bytes moved
};
const CompletedRule kCompletedRules[] = {
    {PENDING_RECEIVE, EVENT_RECEIVE, Peer::None, Opening::None},
    {PENDING_RECEIVE_FROM, EVENT_RECEIVE, Peer::Filled, Opening::None},
    {PENDING_SEND, EVENT_SEND, Peer::None, Opening::None},
    {PENDING_SEND_TO, EVENT_SEND, Peer::Copied, Opening::None},
    {PENDING_ACCEPT, EVENT_RECEIVE, Peer::None, Opening::Accept},
    {PENDING_CONNECT, EVENT_SEND, Peer::None, Opening::Connect},
};

// What a completed operation records: issued at its call, with the ticket of
// now. error 0: it succeeded; otherwise only a lost connection is recorded.
void writeCompleted(const ProxyRecorder& r, const PendingClaim& c, uint32_t error,
                    uint32_t transferred) {
    const PendingDetail* d = static_cast<const PendingDetail*>(c.detail);
    const CompletedRule* rule = nullptr;
    for (const CompletedRule& candidate : kCompletedRules)
        if (candidate.kind == c.kind) rule = &candidate;
    if (d == nullptr || rule == nullptr) return;
    int32_t lost = error != 0 ? connectionError(error) : 0;
    if (error != 0 && (lost == 0 || rule->opening != Opening::None)) return;
    Moment m = {d->start, r.ticket(), durationSince(r, d->start)};
    const ProxySockaddr* copied = reinterpret_cast<const ProxySockaddr*>(d->peer);
    ProxySocket s = c.socket;
    if (rule->opening == Opening::Accept) {
        writeAccept(r, m.start, m.ticket, c.socket, d->other);
        s = d->other;
    } else if (rule->opening == Opening::Connect) {
        writeConnect(r, m.start, m.ticket, c.socket, copied, d->peerLength, m.duration, 0, true);
    }
    // An opening's first data, a send's bytes: only when there are some.
    if (lost == 0 && transferred == 0 &&
        (rule->opening != Opening::None || rule->data == EVENT_SEND))
        return;
    int result = lost != 0 ? kFailed : 0;
    if (rule->data == EVENT_SEND)
        writeSend(r, m, s, d->buffers, d->bufferCount, transferred, result, lost,
                  rule->peer == Peer::Copied ? copied : nullptr, d->peerLength);
    else
        writeReceive(r, m, s, d->buffers, d->bufferCount, lost != 0 ? 0 : transferred, result,
                     lost, rule->peer == Peer::Filled ? d->fromName : nullptr,
                     peerLengthOf(d->fromLength));
}

}  // namespace

// ---- the calls --------------------------------------------------------------

namespace {

// The send calls' common course; send makes the real call with the routine to pass.
template <typename Send>
int sendOverlapped(const ProxyRecorder& r, ProxySocket s, const ProxyWsaBuf* buffers,
                   uint32_t count, const ProxySockaddr* to, int tolen,
                   ProxyOverlapped* overlapped, ProxyCompletionRoutine routine, Send send) {
    CallStart call(r);
    Tracking t = {false, routine};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(buffers, count);
        if (d != nullptr) copyPeer(d, to, tolen);
        t = track(r, overlapped, s, to != nullptr ? PENDING_SEND_TO : PENDING_SEND, routine,
                  call.start, d);
    }
    int result = call.errors.real([&] { return send(t.routine); });
    if (!recordsAtOnce(r, t, overlapped, result == 0, call.errors.wsaError())) return result;
    Moment m = {call.start, call.ticket, durationSince(r, call.start)};
    int32_t lost = result != 0 ? connectionError((uint32_t)call.errors.wsaError()) : 0;
    // Every offered byte, whatever the call reported as sent; failures too.
    writeSend(r, m, s, buffers, count, UINT64_MAX, result, lost, to, tolen);
    return result;
}

// The receive calls' common course.
template <typename Receive>
int receiveOverlapped(const ProxyRecorder& r, ProxySocket s, const ProxyWsaBuf* buffers,
                      uint32_t count, uint32_t* received, uint32_t flagsBefore,
                      ProxySockaddr* from, int* fromlen, ProxyOverlapped* overlapped,
                      ProxyCompletionRoutine routine, Receive receive) {
    CallStart call(r);
    bool peek = (flagsBefore & PROXY_MSG_PEEK) != 0;
    Tracking t = {false, routine};
    if (overlapped != nullptr && !peek && buffers != nullptr) {
        PendingDetail* d = newPendingDetail(buffers, count);
        if (d != nullptr) {
            d->fromName = from;
            d->fromLength = fromlen;
        }
        t = track(r, overlapped, s, from != nullptr ? PENDING_RECEIVE_FROM : PENDING_RECEIVE,
                  routine, call.start, d);
    }
    int result = call.errors.real([&] { return receive(t.routine); });
    // Done without a count to read: the completion tells.
    if (t.tracked && result == 0 && received == nullptr) return result;
    if (!recordsAtOnce(r, t, overlapped, result == 0, call.errors.wsaError())) return result;
    if (peek || buffers == nullptr) return result;
    Moment m = {call.start, call.ticket, durationSince(r, call.start)};
    if (result != 0) {
        int32_t lost = connectionError((uint32_t)call.errors.wsaError());
        if (lost != 0) writeReceive(r, m, s, buffers, count, 0, result, lost, nullptr, 0);
        return result;
    }
    // Only a receive that succeeded has a count to trust: after a failure or
    // a pending call the location keeps whatever it held before, and recording
    // that would report old buffer bytes as data.
    if (received == nullptr) return result;
    writeReceive(r, m, s, buffers, count, *received, result, 0, from, peerLengthOf(fromlen));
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
    CallStart call(r);
    ProxyWsaBuf first = {sendLength, static_cast<char*>(sendBuffer)};
    Tracking t = {false, nullptr};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(&first, sendBuffer != nullptr ? 1 : 0);
        if (d != nullptr) copyPeer(d, name, namelen);
        t = track(r, overlapped, s, PENDING_CONNECT, nullptr, call.start, d);
    }
    int ok = call.errors.real(
        [&] { return real(s, name, namelen, sendBuffer, sendLength, sent, overlapped); });
    if (!recordsAtOnce(r, t, overlapped, ok != 0, call.errors.wsaError())) return ok;
    // Done at once, or failed at once (recorded like a failed connect).
    Moment m = {call.start, call.ticket, durationSince(r, call.start)};
    writeConnect(r, m.start, m.ticket, s, name, namelen, m.duration,
                 ok ? 0 : PROXY_SOCKET_ERROR, true);
    if (ok && sent != nullptr && *sent > 0)
        writeSend(r, m, s, &first, 1, *sent, 0, 0, nullptr, 0);
    return ok;
}

int recordAcceptEx(const ProxyRecorder& r, ProxyAcceptExFn real, ProxySocket listening,
                   ProxySocket accepted, void* output, uint32_t receiveLength,
                   uint32_t localLength, uint32_t remoteLength, uint32_t* received,
                   ProxyOverlapped* overlapped) {
    CallStart call(r);
    ProxyWsaBuf data = {receiveLength, static_cast<char*>(output)};
    Tracking t = {false, nullptr};
    if (overlapped != nullptr) {
        PendingDetail* d = newPendingDetail(&data, receiveLength > 0 ? 1 : 0);
        if (d != nullptr) d->other = accepted;
        t = track(r, overlapped, listening, PENDING_ACCEPT, nullptr, call.start, d);
    }
    int ok = call.errors.real([&] {
        return real(listening, accepted, output, receiveLength, localLength, remoteLength, received,
                    overlapped);
    });
    // A failed accept records nothing.
    if (!recordsAtOnce(r, t, overlapped, ok != 0, call.errors.wsaError()) || !ok) return ok;
    Moment m = {call.start, call.ticket, durationSince(r, call.start)};
    writeAccept(r, m.start, m.ticket, listening, accepted);
    if (received != nullptr && *received > 0 && receiveLength > 0)
        writeReceive(r, m, accepted, &data, 1, *received, 0, 0, nullptr, 0);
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
                      uint32_t transferred, uint32_t error) {
    if (r.pending == nullptr) return;
    PendingClaim c;
    if (!pendingClaim(r.pending, overlapped, &c)) return;
    writeCompleted(r, c, ok ? 0 : (error != 0 ? error : 1), transferred);
    free(c.detail);
}

ProxyCompletionRoutine recordRoutineCompletion(const ProxyRecorder& r, uint32_t error,
                                               uint32_t transferred,
                                               ProxyOverlapped* overlapped) {
    if (r.pending == nullptr) return nullptr;
    CallerErrors errors(*r.real);
    PendingClaim c;
    void* routine = pendingFinishRoutine(r.pending, overlapped, &c);
    if (c.kind != 0) writeCompleted(r, c, error, transferred);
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
        recordCompletion(r, overlapped, false, 0, (uint32_t)errors.wsaError());
    return ok;
}
