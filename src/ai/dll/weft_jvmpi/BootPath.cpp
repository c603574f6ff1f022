#include "BootPath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Reads a whole file into the heap; none when it cannot be read.
static unsigned char* readWholeFile(const char* fileName, size_t* length) {
    FILE* file = fopen(fileName, "rb");
    if (file == NULL) {
        return NULL;
    }
    unsigned char* buffer = NULL;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size > 0 && fseek(file, 0, SEEK_SET) == 0) {
        buffer = (unsigned char*)malloc((size_t)size);
        if (buffer != NULL && fread(buffer, 1, (size_t)size, file) != (size_t)size) {
            free(buffer);
            buffer = NULL;
        }
    }
    fclose(file);
    *length = buffer != NULL ? (size_t)size : 0;
    return buffer;
}

static PROBE_BOOL holdsBytes(const unsigned char* data, size_t length, const char* needle) {
    size_t needleLength = strlen(needle);
    if (needleLength == 0 || needleLength > length) {
        return FALSE;
    }
    for (size_t i = 0; i + needleLength <= length; i++) {
        if (data[i] == (unsigned char)needle[0] && memcmp(data + i, needle, needleLength) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// One entry: a directory holds the class as a file; a jar (a zip) stores
// every entry's name uncompressed in its headers.
static PROBE_BOOL entryHolds(const char* entry, const char* entryName) {
    struct stat info;
    if (entry[0] == '\0' || stat(entry, &info) != 0) {
        return FALSE;
    }
    if (S_ISDIR(info.st_mode)) {
        size_t size = strlen(entry) + 1 + strlen(entryName) + 1;
        char* fileName = (char*)malloc(size);
        if (fileName == NULL) {
            return FALSE;
        }
        snprintf(fileName, size, "%s/%s", entry, entryName);
        PROBE_BOOL found = stat(fileName, &info) == 0 && !S_ISDIR(info.st_mode);
        free(fileName);
        return found;
    }
    size_t length = 0;
    unsigned char* data = readWholeFile(entry, &length);
    PROBE_BOOL found = data != NULL && holdsBytes(data, length, entryName);
    free(data);
    return found;
}

PROBE_BOOL classPathHolds(const char* pathList, char separator, const char* entryName) {
    if (pathList == NULL || entryName == NULL) {
        return FALSE;
    }
    char* copy = strdup(pathList);
    if (copy == NULL) {
        return FALSE;
    }
    PROBE_BOOL found = FALSE;
    char* entry = copy;
    while (!found && entry != NULL) {
        char* next = strchr(entry, separator);
        if (next != NULL) {
            *next++ = '\0';
        }
        found = entryHolds(entry, entryName);
        entry = next;
    }
    free(copy);
    return found;
}
