#include "fake_winsock.h"

#include "agent_winsock.h"

int fakeWsaError;
int fakeThreadError;

int REC_WSAAPI fakeWSAGetLastError() { return fakeWsaError; }
void REC_WSAAPI fakeWSASetLastError(int error) { fakeWsaError = error; }
uint32_t REC_WINAPI fakeGetLastError() { return (uint32_t)fakeThreadError; }
void REC_WINAPI fakeSetLastError(uint32_t error) { fakeThreadError = (int)error; }

RealWinsock fakeErrorsReal() {
    RealWinsock real = {};
    real.WSAGetLastError = fakeWSAGetLastError;
    real.WSASetLastError = fakeWSASetLastError;
    real.GetLastError = fakeGetLastError;
    real.SetLastError = fakeSetLastError;
    return real;
}

RealWinsock errnoReal() {
    AgentWinsock link;
    agentWinsockNative(&link);
    RealWinsock real = {};
    real.WSAGetLastError = link.fnWSAGetLastError;
    real.WSASetLastError = link.fnWSASetLastError;
    real.GetLastError = link.fnGetLastError;
    real.SetLastError = link.fnSetLastError;
    return real;
}
