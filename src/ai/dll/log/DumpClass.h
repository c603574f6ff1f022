// Class dump: writes a class file to "<dumpPath><dotted class name>.class"
// when `config.dumpClasses` is on.
//
// The class part of the file name never leaves `dumpPath`: '/' becomes '.',
// and characters that would separate paths or are not allowed in a file name
// on the platform become '_'. On Windows a name that would open a device (con,
// nul, com1, ...) gets a leading '_'.
#pragma once
#include "WeftInterface.h"

void dumpClass(const char* class_name, int class_name_length, const ClassData* result);

inline void dumpClass(const PROBE_BYTE* class_name, int class_name_length, const ClassData* result) {
    dumpClass(reinterpret_cast<const char*>(class_name), class_name_length, result);
}

// The file name dumpClass writes to (malloc'ed, caller frees), or NULL when
// there is no memory. `windowsNames` selects the stricter Windows file-name
// rules; dumpClass passes the ones of the platform it runs on.
char* dumpFileName(const char* dumpPath, const char* class_name, int class_name_length,
                   bool windowsNames);
