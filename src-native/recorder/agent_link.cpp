#include "agent_link.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char RECORDER_PREFIX_WRAPPER[] =
    "Orvane Quillon Loadmark Socket Extension Recorder (Wrapper):\n\t";
const char RECORDER_PREFIX_LAUNCHER[] =
    "Orvane Quillon Loadmark Socket Extension Recorder (Launcher):\n\t";
const char AGENT_ADDRESS_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS";
const char AGENT_PORT_VARIABLE[] = "ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER";
const char AGENT_DEFAULT_ADDRESS[] = "127.0.0.1";

static const int AGENT_AF_INET = 2;
static const int AGENT_SOCK_STREAM = 1;
static const int AGENT_IPPROTO_TCP = 6;

// atoi's reading of the port text, but without its undefined behaviour on
// overflow: out-of-range values saturate to the 32-bit limits.
static int32_t portFromText(const char* text) {
    int savedErrno = errno;
    long value = strtol(text, nullptr, 10);
    errno = savedErrno;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

AgentLink::AgentLink(const AgentWinsock& winsock, const char* address, const char* portText,
                     EventElement* pending, const char* messagePrefix)
    : winsock_(winsock),
      address_(nullptr),
      port_(portText != nullptr ? portFromText(portText) : AGENT_DEFAULT_PORT),
      pending_(pending),
      prefix_(messagePrefix != nullptr ? messagePrefix : "") {
    // Our own copy: the C runtime's environment may change after attach.
    const char* source = address != nullptr ? address : AGENT_DEFAULT_ADDRESS;
    size_t size = strlen(source) + 1;
    address_ = static_cast<char*>(malloc(size));
    if (address_ != nullptr) memcpy(address_, source, size);
}

AgentLink::~AgentLink() {
    // A pending element never sent is discarded, never delivered.
    delete pending_.exchange(nullptr);
    free(address_);
}

void AgentLink::sendElement(EventElement& element) {
    // Saved around everything, not just the socket calls: finishing an
    // element may allocate, and a report writes to stderr.
    uint32_t savedError = winsock_.fnGetLastError();
    int savedWsaError = winsock_.fnWSAGetLastError();

    // Whoever takes the pending element sends it, once, ahead of its own.
    EventElement* pending = pending_.exchange(nullptr);
    if (pending != nullptr) {
        pending->finish();
        if (!pending->failed()) deliver(pending->text(), pending->length());
        delete pending;
    }
    element.finish();
    if (!element.failed()) deliver(element.text(), element.length());

    winsock_.fnWSASetLastError(savedWsaError);
    winsock_.fnSetLastError(savedError);
}

void AgentLink::deliver(const char* text, uint32_t length) {
    if (address_ == nullptr) return;  // the address copy could not be made
    AgentSocket s = winsock_.fnSocket(AGENT_AF_INET, AGENT_SOCK_STREAM, AGENT_IPPROTO_TCP);
    if (s == AGENT_INVALID_SOCKET) {
        report("socket() returned INVALID_SOCKET");
        return;
    }
    AgentSockaddrIn target;
    memset(&target, 0, sizeof target);
    target.sin_family = (uint16_t)AGENT_AF_INET;
    target.sin_port = winsock_.fnHtons((uint16_t)(port_ & 0xFFFF));
    target.sin_addr = winsock_.fnInetAddr(address_);
    if (winsock_.fnConnect(s, &target, (int)sizeof target) == AGENT_SOCKET_ERROR) {
        report("connect() returned SOCKET_ERROR");
    } else if (winsock_.fnSend(s, text, (int)length, 0) == AGENT_SOCKET_ERROR) {
        // A short send is not repeated: one attempt per element.
        report("send() returned SOCKET_ERROR");
    }
    winsock_.fnCloseSocket(s);
}

// perror style: the message, ": ", the C runtime's text for errno, line feed.
// One write, so that the lines of concurrent threads do not interleave.
void AgentLink::report(const char* what) {
    int wsaError = winsock_.fnWSAGetLastError();
    int crtErrno = errno;
    char message[1024];
    snprintf(message, sizeof message, "%s%s, WSAGetLastError=%d", prefix_, what, wsaError);
    char line[1024 + 256];
    int n = snprintf(line, sizeof line, "%s: %s\n", message, strerror(crtErrno));
    if (n < 0) return;
    size_t size = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    fwrite(line, 1, size, stderr);
    fflush(stderr);
}
