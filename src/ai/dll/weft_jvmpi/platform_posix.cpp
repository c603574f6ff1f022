#include "platform.h"
#include <dlfcn.h>
#include <stdio.h>

PlatformLibrary platformLoadLibrary(const char* fileName) {
    return dlopen(fileName, RTLD_LAZY);
}

void* platformFindSymbol(PlatformLibrary library, const char* name) {
    return dlsym(library, name);
}

void platformLastError(char* text, unsigned int size) {
    if (size == 0) return;
    const char* error = dlerror();
    snprintf(text, size, "%s", error != NULL ? error : "");
}
