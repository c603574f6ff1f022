// The matcher under any bytes: streams of several sockets cut into calls
// anyhow, keys taken from anywhere, pending records added and carried, with
// bounds small enough to be hit. Every payload must come back exactly once
// (carried by a send, pushed out, or handed back at the end).
#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>

#include <vector>

#include "tls_match.h"

namespace {

std::vector<int>* returned;

void payloadBack(void*, void* payload) {
    size_t id = reinterpret_cast<size_t>(payload);
    if (id == 0 || id > returned->size() || (*returned)[id - 1] != 0) abort();
    (*returned)[id - 1] = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TlsMatchLimits limits = {2, 8, 4, 256};
    TlsMatcher* m = tlsMatcherCreate(limits);
    if (m == nullptr) return 0;
    std::vector<int> payloads;
    returned = &payloads;
    while (in.remaining_bytes() > 0) {
        uint8_t op = in.ConsumeIntegral<uint8_t>();
        uint64_t socket = (op >> 2) & 3;
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
        size_t cut = bytes.empty() ? 0 : in.ConsumeIntegralInRange<size_t>(0, bytes.size());
        TlsPiece pieces[2] = {{bytes.data(), cut}, {bytes.data() + cut, bytes.size() - cut}};
        TlsKey key;
        switch (op & 3) {
        case 0:
            tlsMatcherReceived(m, socket, pieces, 2);
            break;
        case 1:
            tlsMatcherSent(m, socket, pieces, 2, payloadBack, nullptr);
            break;
        case 2:
            if (tlsRecordKey(pieces, 2, &key, nullptr)) {
                uint64_t found;
                tlsMatcherTakeReceived(m, key, &found);
                payloads.push_back(0);
                tlsMatcherEncrypted(m, key, reinterpret_cast<void*>(payloads.size()), bytes.size(),
                                    payloadBack, nullptr);
            }
            break;
        default:
            tlsMatcherForgetSocket(m, socket);
            break;
        }
    }
    tlsMatcherDestroy(m, payloadBack, nullptr);
    for (int back : payloads)
        if (back != 1) abort();
    return 0;
}
