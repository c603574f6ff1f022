// RealWinsock tables for native tests and benchmarks: the last-error entries
// filled, every call entry null for the test to fill with its stand-ins.
//
// Two ways of keeping the errors: the fake thread's two values below, apart
// (one value on Windows; two here, so that a test sees which of them a call
// kept), or errno for both, as in the link's native table, so that a real
// BSD call's error is what the recorder reads.
#pragma once
#include "proxy_winsock.h"

// The fake thread's Winsock last error and its system last error.
extern int fakeWsaError;
extern int fakeThreadError;

int REC_WSAAPI fakeWSAGetLastError();
void REC_WSAAPI fakeWSASetLastError(int error);
uint32_t REC_WINAPI fakeGetLastError();
void REC_WINAPI fakeSetLastError(uint32_t error);

// Its last errors are fakeWsaError and fakeThreadError.
RealWinsock fakeErrorsReal();
// Its last errors are errno, both of them (agentWinsockNative's).
RealWinsock errnoReal();
