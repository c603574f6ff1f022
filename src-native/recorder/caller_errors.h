// CallerErrors: the one guard of the caller's last-error values, kept by
// every recorded call. The program sees the Winsock error and the thread's
// last error (one value on Windows, two natively and in tests) exactly as the
// real call left them, whatever the recording does around that call: the
// clock, the ticket lock, inet_ntoa, allocations, the delivery.
//
// Made at the top of the call, before anything of ours runs, it takes the
// caller's values; real() puts them back, makes the real call and takes what
// it left; the end of the scope puts those back. Without a real call (our
// completion routine) the values stay as the guard found them.
#pragma once
#include <stdint.h>

#include "proxy_winsock.h"

class CallerErrors {
public:
    explicit CallerErrors(const RealWinsock& real) : real_(real) { take(); }
    ~CallerErrors() { put(); }
    CallerErrors(const CallerErrors&) = delete;
    CallerErrors& operator=(const CallerErrors&) = delete;

    // The real call, made with the caller's values in place.
    template <typename Call>
    auto real(Call call) -> decltype(call()) {
        put();
        auto result = call();
        take();
        return result;
    }

    // What the real call left (before it: what the caller had).
    int wsaError() const { return wsa_; }
    uint32_t threadError() const { return thread_; }

private:
    void take() {
        thread_ = real_.GetLastError();
        wsa_ = real_.WSAGetLastError();
    }
    void put() {
        real_.SetLastError(thread_);
        real_.WSASetLastError(wsa_);
    }

    const RealWinsock& real_;
    int wsa_;
    uint32_t thread_;
};
