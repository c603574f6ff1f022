// The agent's platform layer: loading a library by plain file name and
// looking up its symbols (platform_posix.cpp, platform_win.cpp).
#pragma once
#include <string>
#include <vector>

typedef void* PlatformLibrary;

// Loads by plain file name through the system's search order (RTLD_LAZY on
// Linux, LoadLibraryA on Windows); none on failure.
PlatformLibrary platformLoadLibrary(const char* fileName);
// Address of an exported function, or none.
void* platformFindSymbol(PlatformLibrary library, const char* name);
// Why the last load or look-up failed (dlerror(), or the Windows error number
// and its text), written into `text`; empty when nothing is known.
void platformLastError(char* text, unsigned int size);
// This process's command line as arguments (the program first); empty when
// it cannot be had.
std::vector<std::string> platformCommandLine();
