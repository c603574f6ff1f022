#include "DumpClass.h"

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

char* dumpFileName(const char* dumpPath, const char* class_name, int class_name_length, bool windowsNames) {
    size_t pathLength = dumpPath != NULL ? strlen(dumpPath) : 0;
    size_t nameLength = 0;
    if (class_name != NULL && class_name_length > 0)
        while (nameLength < (size_t)class_name_length && class_name[nameLength] != '\0') nameLength++;
    char* fileName = (char*)malloc(pathLength + nameLength + 7);
    if (fileName == NULL) return NULL;
    if (pathLength > 0) memcpy(fileName, dumpPath, pathLength);
    for (size_t i = 0; i < nameLength; i++) fileName[pathLength + i] = fileNameChar(class_name[i], windowsNames);
    memcpy(fileName + pathLength + nameLength, ".class", 7);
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
