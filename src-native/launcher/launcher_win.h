// What the launcher's two modes share (launcher_shared_win.cpp), and the
// --inject mode (launcher_inject_win.cpp) that main hands over to.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// Write a launcherMessage text to standard error and free it: unchanged (the
// text carries its own line end), or the way perror writes.
void writeLauncherLine(char* message);
void writeLauncherPerror(char* message);
// Says that a path does not fit its buffer, naming it; false.
bool refuseLongPath(const char* what, const char* path, size_t length);

// Fills the system directory; 0, or -1 after the message.
int findSystemDirectory();
// The system directory, once found.
const char* systemDirectoryPath();
// Loads a library from the system directory; null with *code set (after the
// message) when it cannot be loaded.
HMODULE loadSystemLibrary(const char* name, int* code);

// The "copyfile" (when copyPath is not empty) and "exit" elements through the
// system's Winsock; 0, or the exit code that replaces the program's when that
// library is unusable (a failed start-up or delivery leaves the program's).
int reportToAgent(const char* address, const char* port, const char* program,
                  const char* copyPath, int64_t startTime);

// On Windows 7 and later, says once that the proxy will not be loaded; never
// under Wine, which loads it.
void noteProxyNotLoaded();

// launcher --inject <agent-ip-address> <agent-port> <recorded-program> <args>...
// (argv[1] is "--inject"). Returns the launcher's exit code.
int launchInjected(int argc, char** argv);
