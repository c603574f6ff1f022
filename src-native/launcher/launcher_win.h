// What the launcher's two modes share (launcher_win.cpp) and the --inject
// mode (launcher_inject_win.cpp).
#pragma once
#include <stdint.h>

// Writes a launcherMessage text to standard error and frees it.
void writeLauncherLine(char* message);

// Fills the system directory; 0, or -1 after the message.
int findSystemDirectory();

// The "copyfile" (when a copy was staged) and "exit" elements through the
// system's Winsock; 0, or the exit code that replaces the program's.
int reportToAgent(const char* address, const char* port, const char* program, int64_t startTime);

// launcher --inject <agent-ip-address> <agent-port> <recorded-program> <args>...
// (argv[1] is "--inject"). Returns the launcher's exit code.
int launchInjected(int argc, char** argv);

// On Windows 7 and later, says once that the proxy will not be loaded.
void noteProxyNotLoaded();
