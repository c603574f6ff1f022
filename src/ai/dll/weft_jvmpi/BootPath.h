// Whether a class is reachable on a class path given as text (the JVM's
// appended boot class path): each entry is a directory or a jar. Used to tell,
// before java.lang.ClassLoader is loaded, whether the class-loader map that the
// rewritten loader calls will be there.
#pragma once
#include "WeftInterface.h"

// True when one entry of `pathList` (entries separated by `separator`) holds
// `entryName` (slash form, e.g. "a/b/C.class"): as a file under a directory
// entry, or as a name stored in a jar entry. Missing or unreadable entries are
// skipped.
PROBE_BOOL classPathHolds(const char* pathList, char separator, const char* entryName);
