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

std::vector<std::string> platformCommandLine() {
    std::vector<std::string> arguments;
    FILE* file = fopen("/proc/self/cmdline", "rb");
    if (file == NULL) return arguments;
    std::string argument;
    int c;
    while ((c = fgetc(file)) != EOF) {
        if (c == '\0') {
            arguments.push_back(argument);
            argument.clear();
        } else {
            argument += (char)c;
        }
    }
    if (!argument.empty()) arguments.push_back(argument);
    fclose(file);
    return arguments;
}
