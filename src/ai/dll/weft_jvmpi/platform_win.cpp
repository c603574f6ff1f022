#include "platform.h"
#include "JvmOptions.h"
#include <windows.h>
#include <stdio.h>
#include <string.h>

PlatformLibrary platformLoadLibrary(const char* fileName) {
    return (PlatformLibrary)LoadLibraryA(fileName);
}

void* platformFindSymbol(PlatformLibrary library, const char* name) {
    return (void*)GetProcAddress((HMODULE)library, name);
}

void platformLastError(char* text, unsigned int size) {
    if (size == 0) return;
    DWORD error = GetLastError();
    int used = snprintf(text, size, "error %lu", (unsigned long)error);
    if (used < 0 || (unsigned int)used + 3 >= size) return;
    char* message = text + used + 2;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
                                  message, size - (unsigned int)used - 2, NULL);
    // The system's text ends in a line break (and often a period); one line is wanted.
    while (length > 0 && (message[length - 1] == '\r' || message[length - 1] == '\n' ||
                          message[length - 1] == ' ' || message[length - 1] == '.')) {
        message[--length] = '\0';
    }
    if (length > 0) memcpy(text + used, ": ", 2);
}

std::vector<std::string> platformCommandLine() {
    // Blanks separate, double quotes group: enough to find the JVM's options.
    return splitOptionText(GetCommandLineA());
}
