// probe: the recorded program of the launcher's tests, run under Wine.
//   probe exit N        exits with N (any 32-bit value)
//   probe args ...      prints its argv[0] ("argv0 <hex>") and each argument after "args"
//                       in hex, one "arg <hex>" line each
//   probe report N      prints where it runs from, whether its en-US .mui lies beside
//                       it and the agent variables; sends "<probe/>" to that agent; exits N
//   probe run ...       starts the rest as a command line, waits, prints "exit <code>"
//   probe temp          prints the temporary directory
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "launcher_logic.h"

static void printHex(const char* label, const char* text) {
    printf("%s ", label);
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) printf("%02x", *p);
    printf("\n");
}

static int printArgs(int argc, char** argv) {
    printHex("argv0", argv[0]);
    printf("argc %d\n", argc - 2);
    for (int i = 2; i < argc; i++) {
        printf("arg ");
        for (const unsigned char* p = (const unsigned char*)argv[i]; *p; p++) printf("%02x", *p);
        printf("\n");
    }
    return 0;
}

static void tellAgent(const char* address, const char* port) {
    WSADATA data;
    if (!address || !port || WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons((u_short)atoi(port));
        to.sin_addr.s_addr = inet_addr(address);
        if (connect(s, (sockaddr*)&to, sizeof to) == 0) send(s, "<probe/>\n", 9, 0);
        closesocket(s);
    }
    WSACleanup();
}

static int report(const char* code) {
    char module[MAX_PATH * 2];
    DWORD n = GetModuleFileNameA(NULL, module, sizeof module);
    module[n < sizeof module ? n : sizeof module - 1] = '\0';
    char mui[MAX_PATH * 3];
    char* slash = strrchr(module, '\\');
    snprintf(mui, sizeof mui, "%.*s\\en-US\\%s.mui", slash ? (int)(slash - module) : 0, module,
             slash ? slash + 1 : module);
    const char* address = getenv(AGENT_ADDRESS_VARIABLE);
    const char* port = getenv(AGENT_PORT_VARIABLE);
    printf("module %s\n", module);
    printf("mui %d\n", GetFileAttributesA(mui) != INVALID_FILE_ATTRIBUTES ? 1 : 0);
    printf("env %s %s\n", address ? address : "-", port ? port : "-");
    fflush(stdout);
    tellAgent(address, port);
    return (int)strtoul(code, NULL, 0);
}

static int run(int argc, char** argv) {
    char* line = commandLine(argc - 2, argv + 2);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    fflush(stdout);
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        printf("cannot start: %lu\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit %lu\n", code);
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "exit") == 0 && argc > 2) ExitProcess((UINT)strtoul(argv[2], NULL, 0));
    if (strcmp(mode, "args") == 0) return printArgs(argc, argv);
    if (strcmp(mode, "report") == 0 && argc > 2) return report(argv[2]);
    if (strcmp(mode, "run") == 0 && argc > 2) return run(argc, argv);
    if (strcmp(mode, "temp") == 0) {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        printf("%s\n", temp);
        return 0;
    }
    fprintf(stderr, "usage: probe exit N | args ... | report N | run ... | temp\n");
    return 2;
}
