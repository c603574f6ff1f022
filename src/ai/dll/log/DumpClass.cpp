#include "DumpClass.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Config.h"
#include "Log.h"

#if defined(_WIN32)
static const bool platformWindowsNames = true;
#else
static const bool platformWindowsNames = false;
#endif

// Class names come from untrusted class bytes: nothing in them may step out of
// the dump directory or make an invalid file name.
static char fileNameChar(char c, bool windowsNames) {
    if (c == '/') return '.';
    if (!windowsNames) return c;
    if ((unsigned char)c < 0x20 || strchr("\\:*?\"<>|", c) != NULL) return '_';
    return c;
}

// Windows opens a device instead of a file when the part of a file name before
// its first '.' (trailing blanks aside, any case) is one of these, in any
// folder: "con/Foo" would be dumped into the console, "com1/Foo" to a port.
static bool isWindowsDeviceName(const char* name, size_t length) {
    size_t end = 0;
    while (end < length && name[end] != '/' && name[end] != '.' && name[end] != ':') end++;
    while (end > 0 && name[end - 1] == ' ') end--;
    char upper[4];
    if (end != 3 && end != 4) return false;
    for (size_t i = 0; i < 3; i++) upper[i] = (char)toupper((unsigned char)name[i]);
    upper[3] = '\0';
    if (end == 3)
        return strcmp(upper, "CON") == 0 || strcmp(upper, "PRN") == 0 || strcmp(upper, "AUX") == 0 ||
               strcmp(upper, "NUL") == 0;
    return (strcmp(upper, "COM") == 0 || strcmp(upper, "LPT") == 0) && name[3] >= '0' && name[3] <= '9';
}

char* dumpFileName(const char* dumpPath, const char* class_name, int class_name_length, bool windowsNames) {
    size_t pathLength = dumpPath != NULL ? strlen(dumpPath) : 0;
    size_t nameLength = 0;
    if (class_name != NULL && class_name_length > 0)
        while (nameLength < (size_t)class_name_length && class_name[nameLength] != '\0') nameLength++;
    size_t mark = windowsNames && isWindowsDeviceName(class_name, nameLength) ? 1 : 0;
    char* fileName = (char*)malloc(pathLength + mark + nameLength + 7);
    if (fileName == NULL) return NULL;
    if (pathLength > 0) memcpy(fileName, dumpPath, pathLength);
    char* classPart = fileName + pathLength;
    if (mark) *classPart++ = '_';
    for (size_t i = 0; i < nameLength; i++) classPart[i] = fileNameChar(class_name[i], windowsNames);
    memcpy(classPart + nameLength, ".class", 7);
    return fileName;
}

void dumpClass(const char* class_name, int class_name_length, const ClassData* result) {
    if (!config.dumpClasses) return;
    size_t pathLength = config.dumpPath != NULL ? strlen(config.dumpPath) : 0;
    if (pathLength > 0xFFFF) {
        logError("Dump path of %u characters is too long (at most %u); class not dumped.", (unsigned int)pathLength,
                 0xFFFFu);
        return;
    }
    char* fileName = dumpFileName(config.dumpPath, class_name, class_name_length, platformWindowsNames);
    if (fileName == NULL) return;
    logMessage("Dumping class to '%s'", fileName);
    FILE* file = fopen(fileName, "wb");
    if (file != NULL) {
        if (result != NULL && result->classData != NULL && result->classDataLen > 0)
            fwrite(result->classData, 1, (size_t)result->classDataLen, file);
        fclose(file);
    } else {
        logMessage("Error opening file '%s' (fopen=%d)!", fileName, errno);
    }
    free(fileName);
}
