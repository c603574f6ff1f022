#include "platform.h"
#include <dlfcn.h>

PlatformLibrary platformLoadLibrary(const char* fileName) {
    return dlopen(fileName, RTLD_LAZY);
}

void* platformFindSymbol(PlatformLibrary library, const char* name) {
    return dlsym(library, name);
}
