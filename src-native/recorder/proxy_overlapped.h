// What the pending table keeps for an overlapped operation of each kind, so
// that it can be recorded when it completes. Internal to the recording logic.
#pragma once
#include <stdint.h>

#include "proxy_record.h"

enum PendingKind : uint32_t {
    PENDING_RECEIVE = 1,
    PENDING_RECEIVE_FROM,
    PENDING_SEND,
    PENDING_SEND_TO,
    PENDING_ACCEPT,
    PENDING_CONNECT,
};

// One malloc'd block; the descriptors are copies (the program's array may be
// gone by the completion), the bytes they point to are the program's, which
// stay valid until it has seen the completion.
struct PendingDetail {
    int64_t start;             // when the call was issued: completions are timed from it
    ProxySocket other;         // an accept's new socket
    ProxySockaddr* fromName;   // a receive-from's peer, filled in by the completion
    int* fromLength;
    int peerLength;            // a send-to's or connect's peer, copied at the call
    unsigned char peer[28];
    uint32_t bufferCount;
    ProxyWsaBuf buffers[1];    // bufferCount of them
};

// Null when the descriptors cannot be kept.
PendingDetail* newPendingDetail(const ProxyWsaBuf* buffers, uint32_t count);
void copyPeer(PendingDetail* detail, const ProxySockaddr* name, int namelen);
