// Builds recordings the way the recorder writes them: each call an element
// made with EventElement, one millisecond and one ticket after the last.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "element_decoder.h"
#include "element_names.h"
#include "event_element.h"
#include "recording_model.h"

struct SessionBuilder {
    int64_t now = 1200000000000;  // 2008-01-10T21:20:00.000Z
    int32_t ticket = 0;
    std::string raw;  // the lines, as the agent writes them in raw format

    // Today's recorder: every element names its pid (the last process's),
    // sends and receives their duration (then the clock moves on by it), and
    // connect and accept the socket's type and own address. Older recordings
    // have none of these.
    bool current = false;
    int32_t currentPid = 0;
    int32_t nextDuration = 0;  // of the next send or receive
    const char* localIp = "127.0.0.1";
    int32_t localPort = 50000;
    int32_t socketType = 1;

    // A process's tickets start again at 1.
    void process(int32_t pid, const char* commandLine = "client.exe") {
        ticket = 0;
        currentPid = pid;
        EventElement e(EVENT_PROCESS);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        std::vector<uint16_t> units(commandLine, commandLine + strlen(commandLine));
        e.addUN(attr::kCommandLine, units.data(), (uint32_t)units.size());
        e.addI4(attr::kPid, pid);
        add(e);
    }
    void addrinfo(const char* name, const char* ip) {
        EventElement e(EVENT_ADDRINFO);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addAS(attr::kFamily, "AF_INET", 0);
        e.addAS(attr::kName, name, 0);
        e.addAS(attr::kIp, ip, 0);
        add(e);
    }
    // ip null: a connect that names no address (IPv6 through connect).
    void connect(int32_t pid, uint32_t socket, const char* ip, int32_t port,
                 const char* family = "AF_INET", int32_t duration = 2, int32_t result = 0) {
        EventElement e(EVENT_CONNECT);
        e.addI4(attr::kPid, pid);
        e.addAS(attr::kFamily, family, 0);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kSocket, socket);
        if (ip != nullptr) {
            e.addAS(attr::kIp, ip, 0);
            e.addI4(attr::kPort, port);
        }
        e.addI4(attr::kDuration, duration);
        e.addI4(attr::kReturn, result);
        addLocal(e);
        add(e);
        now += duration;
    }
    void addLocal(EventElement& e) {
        if (!current) return;
        e.addI4(attr::kSocketType, socketType);
        e.addAS(attr::kLocalIp, localIp, 0);
        e.addI4(attr::kLocalPort, localPort);
    }
    // The common tail of today's elements: the duration (sends and receives), the pid.
    void addTail(EventElement& e, bool timed) {
        if (!current) return;
        if (timed) e.addI4(attr::kDuration, nextDuration);
        e.addI4(attr::kPid, currentPid);
    }
    void elapse() {
        if (current) now += nextDuration;
        nextDuration = 0;
    }
    void accept(int32_t pid, uint32_t listener, uint32_t socket) {
        EventElement e(EVENT_ACCEPT);
        e.addI4(attr::kPid, pid);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kFrom, listener);
        e.addU4(attr::kSocket, socket);
        addLocal(e);
        add(e);
    }
    // result: what send returned; the length of bytes by default.
    void send(uint32_t socket, const std::string& bytes, int64_t result = -2) {
        EventElement e(EVENT_SEND);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kSocket, socket);
        if (!bytes.empty()) e.addAS(attr::kData, bytes.data(), (uint32_t)bytes.size());
        e.addI4(attr::kLength, (int32_t)bytes.size());
        e.addI4(attr::kReturn, result == -2 ? (int32_t)bytes.size() : (int32_t)result);
        addTail(e, true);
        add(e);
        elapse();
    }
    void receive(uint32_t socket, const std::string& bytes) {
        EventElement e(EVENT_RECEIVE);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kSocket, socket);
        e.addAS(attr::kData, bytes.data(), (uint32_t)bytes.size());
        e.addI4(attr::kLength, 4096);
        e.addI4(attr::kReturn, (int32_t)bytes.size());
        addTail(e, true);
        add(e);
        elapse();
    }
    // A send or receive that failed with a connection error.
    void failed(bool sent, uint32_t socket, int32_t error) {
        EventElement e(sent ? EVENT_SEND : EVENT_RECEIVE);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kSocket, socket);
        e.addAS(attr::kData, "", 0);
        e.addI4(attr::kLength, 4096);
        e.addI4(attr::kReturn, -1);
        e.addI4(attr::kError, error);
        addTail(e, true);
        add(e);
        elapse();
    }
    // Plaintext given to or taken from the TLS calls; socket 0: not matched.
    void tls(bool sent, uint32_t socket, const std::string& bytes) {
        EventElement e(sent ? EVENT_TLSSEND : EVENT_TLSRECEIVE);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        if (socket != 0) e.addU4(attr::kSocket, socket);
        e.addAS(attr::kData, bytes.data(), (uint32_t)bytes.size());
        e.addI4(attr::kLength, (int32_t)bytes.size());
        e.addI4(attr::kPid, currentPid);
        add(e);
    }
    // A datagram: the usual attributes, then the peer.
    void datagram(bool sent, uint32_t socket, const std::string& bytes, const char* family,
                  const char* ip, int32_t port) {
        EventElement e(sent ? EVENT_SEND : EVENT_RECEIVE);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kSocket, socket);
        e.addAS(attr::kData, bytes.data(), (uint32_t)bytes.size());
        e.addI4(attr::kLength, (int32_t)bytes.size());
        e.addI4(attr::kReturn, (int32_t)bytes.size());
        e.addAS(attr::kFamily, family, 0);
        if (ip != nullptr) {  // other families name no address
            e.addAS(attr::kIp, ip, 0);
            e.addI4(attr::kPort, port);
        }
        addTail(e, true);
        add(e);
        elapse();
    }
    void close(uint32_t socket) {
        EventElement e(EVENT_CLOSE);
        e.addI8(attr::kTimestamp, tick());
        e.addI4(attr::kTicket, ++ticket);
        e.addU4(attr::kSocket, socket);
        addTail(e, false);
        add(e);
    }
    void exit() {
        EventElement e(EVENT_EXIT);
        add(e);
    }

    int64_t tick() { return ++now; }
    void add(EventElement& e) {
        e.finish();
        raw.append(e.text(), e.length());
    }

    // The lines decoded, in order.
    std::vector<RecordedElement> elements() const { return decodeLines(raw); }

    static std::vector<RecordedElement> decodeLines(const std::string& text) {
        std::vector<RecordedElement> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            DecodedElement d;
            char error[256];
            if (decodeElement(text.data() + pos, end - pos, &d, error, sizeof error)) {
                out.push_back(recordedElementFrom(d));
                freeDecodedElement(&d);
            }
            pos = end;
        }
        return out;
    }
};
