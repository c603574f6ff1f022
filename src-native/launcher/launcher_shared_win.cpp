// What both launcher modes share: messages, the system directory and its
// libraries, the report to the agent, and the note on systems where the proxy
// is not loaded. Below launcher_win.cpp and launcher_inject_win.cpp, which
// never call each other's code but this.
#include <winsock2.h>  // types only: the library is loaded at run time
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher_logic.h"
#include "launcher_win.h"

namespace {

char systemDirectory[LAUNCHER_PATH_BUFFER];

typedef int(WSAAPI* WSAStartupFn)(WORD, LPWSADATA);
typedef int(WSAAPI* WSAGetLastErrorFn)(void);
typedef int(WSAAPI* WSACleanupFn)(void);
typedef LONG(WINAPI* RtlGetVersionFn)(OSVERSIONINFOW*);

int lastError() { return (int)GetLastError(); }

}  // namespace

void writeLauncherLine(char* message) {
    if (message) {
        fputs(message, stderr);
        fflush(stderr);
        free(message);
    }
}

void writeLauncherPerror(char* message) {
    if (message) {
        perror(message);
        free(message);
    }
}

bool refuseLongPath(const char* what, const char* path, size_t length) {
    writeLauncherLine(launcherMessage(MSG_PATH_TOO_LONG, what, (unsigned)length,
                                      (unsigned)(LAUNCHER_PATH_BUFFER - 1), path));
    return false;
}

int findSystemDirectory() {
    UINT n = GetSystemDirectoryA(systemDirectory, (DWORD)LAUNCHER_PATH_BUFFER);
    if (n == 0 || n >= LAUNCHER_PATH_BUFFER) {
        writeLauncherLine(launcherMessage(MSG_SYSTEM_DIRECTORY, lastError()));
        return -1;
    }
    return 0;
}

const char* systemDirectoryPath() { return systemDirectory; }

HMODULE loadSystemLibrary(const char* name, int* code) {
    char path[LAUNCHER_PATH_BUFFER];
    if (!joinPath(path, sizeof path, systemDirectory, "\\", name)) {
        char longPath[2 * LAUNCHER_PATH_BUFFER];
        joinPath(longPath, sizeof longPath, systemDirectory, "\\", name);
        refuseLongPath("system library", longPath, strlen(longPath));
        *code = 1;
        return NULL;
    }
    HMODULE module = LoadLibraryA(path);
    if (!module) {
        writeLauncherLine(launcherMessage(MSG_LOAD_LIBRARY, path, lastError()));
        *code = 1;
    }
    return module;
}

int reportToAgent(const char* address, const char* port, const char* program,
                  const char* copyPath, int64_t startTime) {
    int code = 0;
    HMODULE winsock = loadSystemLibrary("ws2_32.dll", &code);
    if (!winsock) return code;
    WSAStartupFn startup = (WSAStartupFn)(void*)GetProcAddress(winsock, "WSAStartup");
    WSAGetLastErrorFn getLastError =
        (WSAGetLastErrorFn)(void*)GetProcAddress(winsock, "WSAGetLastError");
    WSACleanupFn cleanup = (WSACleanupFn)(void*)GetProcAddress(winsock, "WSACleanup");
    AgentWinsock table;
    if (!startup || !getLastError || !cleanup || !agentWinsockFromLibrary(&table, winsock)) {
        writeLauncherLine(launcherMessage(MSG_WINSOCK_BIND, "ws2_32.dll"));
        return 1;
    }
    WSADATA data;
    int started = startup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        writeLauncherPerror(launcherMessage(MSG_WSA_STARTUP, started, getLastError()));
        return 0;
    }
    reportElements(table, address, port, program, copyPath, startTime);
    cleanup();
    return 0;
}

void noteProxyNotLoaded() {
    static bool said = false;
    if (said) return;
    said = true;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine loads the proxy beside the program (its ws2_32 is no known DLL).
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) return;
    // RtlGetVersion tells the truth; GetVersionEx may be shimmed to an older one.
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    RtlGetVersionFn getVersion =
        ntdll ? (RtlGetVersionFn)(void*)GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (getVersion == nullptr || getVersion(&version) != 0) {
        OSVERSIONINFOA old = {};
        old.dwOSVersionInfoSize = sizeof old;
        if (!GetVersionExA(&old)) return;
        version.dwMajorVersion = old.dwMajorVersion;
        version.dwMinorVersion = old.dwMinorVersion;
    }
    // Windows 7 is 6.1: ws2_32 is a known DLL there, mapped from the system.
    if (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 1))
        writeLauncherLine(launcherMessage(MSG_PROXY_NOT_LOADED,
                                          (unsigned long)version.dwMajorVersion,
                                          (unsigned long)version.dwMinorVersion));
}
