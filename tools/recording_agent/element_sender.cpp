// element-sender: sends a sample recording session (a pending process element,
// then connect, send, receive, close and exit) through AgentLink, the way the
// proxy and the launcher do, and prints each line it sent on standard output.
//
//   element-sender [--address A] [--port P] [--check-errors]
//
// Without --address/--port the agent variables apply, as in the proxy.
// --check-errors: sets the caller's last-error value before each delivery and
// fails (exit 3) if a delivery changed it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <new>

#include "agent_link.h"
#include "element_names.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
static void binaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }
static int processId() { return (int)GetCurrentProcessId(); }
// The system's ws2_32.dll (loaded by full path), started as a recorded
// program would.
static bool loadTable(AgentWinsock* table) {
    if (!agentWinsockNative(table)) return false;
    HMODULE module = GetModuleHandleA("ws2_32.dll");
    if (module == nullptr) return false;
    typedef int(__stdcall * Startup)(WORD, void*);
    Startup startup =
        reinterpret_cast<Startup>(reinterpret_cast<void*>(GetProcAddress(module, "WSAStartup")));
    static char data[1024];  // WSADATA is smaller on every target
    return startup != nullptr && startup(0x0202, data) == 0;
}
#else
#include <unistd.h>
static void binaryStdout() {}
static int processId() { return (int)getpid(); }
static bool loadTable(AgentWinsock* table) { return agentWinsockNative(table); }
#endif

static int64_t nowMillis() {
    using namespace std::chrono;
    return (int64_t)duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

static void printSent(const EventElement& e) {
    fwrite(e.text(), 1, e.length(), stdout);
    fflush(stdout);
}

static EventElement* processElement(int64_t start) {
    static const uint16_t commandLine[] = {'e', 'l', 'e', 'm', 'e', 'n', 't', '-', 's', 'e', 'n',
                                           'd', 'e', 'r', ' ', 0xE9, 0x20AC, 0};
    EventElement* e = new (std::nothrow) EventElement(EVENT_PROCESS);
    if (e == nullptr) return nullptr;
    e->addI8(attr::kTimestamp, start);
    e->addI4(attr::kTicket, 1);
    e->addUN(attr::kCommandLine, commandLine, 0);
    e->addI4(attr::kPid, processId());
    return e;
}

int main(int argc, char** argv) {
    const char* address = getenv(AGENT_ADDRESS_VARIABLE);
    const char* port = getenv(AGENT_PORT_VARIABLE);
    bool checkErrors = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
            address = argv[++i];
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = argv[++i];
        } else if (strcmp(argv[i], "--check-errors") == 0) {
            checkErrors = true;
        } else {
            fprintf(stderr, "usage: element-sender [--address A] [--port P] [--check-errors]\n");
            return 2;
        }
    }
    binaryStdout();  // the lines exactly as sent
    AgentWinsock table;
    if (!loadTable(&table)) {
        fprintf(stderr, "element-sender: the socket functions could not be loaded\n");
        return 1;
    }
    int64_t start = nowMillis();
    // The link owns the pending element; a twin of it is printed.
    EventElement* twin = processElement(start);
    AgentLink link(table, address, port, processElement(start), RECORDER_PREFIX_LAUNCHER);

    unsigned char allBytes[256];
    for (int b = 0; b < 256; ++b) allBytes[b] = (unsigned char)b;
    const char request[] = "GET / HTTP/1.0\r\nHost: example\r\n\r\n";

    // The same attributes, in the same order, as the proxy writes them.
    EventElement connect(EVENT_CONNECT);
    connect.addI4(attr::kPid, processId());
    connect.addAS(attr::kFamily, socketFamilyName(2), 0);
    connect.addI8(attr::kTimestamp, start);
    connect.addI4(attr::kTicket, 2);
    connect.addU4(attr::kSocket, 500);
    connect.addAS(attr::kIp, "127.0.0.1", 0);
    connect.addI4(attr::kPort, 80);
    connect.addI4(attr::kDuration, 0);
    connect.addI4(attr::kReturn, 0);
    EventElement send(EVENT_SEND);
    send.addI8(attr::kTimestamp, start + 1);
    send.addI4(attr::kTicket, 3);
    send.addU4(attr::kSocket, 500);
    send.addAS(attr::kData, request, 0);
    send.addI4(attr::kLength, (int32_t)strlen(request));
    send.addI4(attr::kReturn, (int32_t)strlen(request));
    EventElement receive(EVENT_RECEIVE);
    receive.addI8(attr::kTimestamp, start + 2);
    receive.addI4(attr::kTicket, 4);
    receive.addU4(attr::kSocket, 500);
    receive.addAS(attr::kData, allBytes, sizeof allBytes);
    receive.addI4(attr::kLength, 4096);
    receive.addI4(attr::kReturn, 256);
    EventElement close(EVENT_CLOSE);
    close.addI8(attr::kTimestamp, start + 3);
    close.addI4(attr::kTicket, 5);
    close.addU4(attr::kSocket, 500);
    EventElement exit(EVENT_EXIT);

    EventElement* session[] = {&connect, &send, &receive, &close, &exit};
    int status = 0;
    for (size_t i = 0; i < sizeof session / sizeof session[0]; ++i) {
        const uint32_t callerError = 1234;
        table.fnSetLastError(callerError);
        link.sendElement(*session[i]);
        uint32_t after = table.fnGetLastError();
        int wsaAfter = table.fnWSAGetLastError();
        if (twin != nullptr) {
            twin->finish();
            printSent(*twin);
            delete twin;
            twin = nullptr;
        }
        printSent(*session[i]);
        if (checkErrors && (after != callerError || wsaAfter != (int)callerError)) {
            fprintf(stderr, "element-sender: error values changed to %u and %d\n", (unsigned)after,
                    wsaAfter);
            status = 3;
        }
    }
    return status;
}
