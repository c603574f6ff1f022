#include "platform.h"
#include <windows.h>

PlatformLibrary platformLoadLibrary(const char* fileName) {
    return (PlatformLibrary)LoadLibraryA(fileName);
}

void* platformFindSymbol(PlatformLibrary library, const char* name) {
    return (void*)GetProcAddress((HMODULE)library, name);
}
