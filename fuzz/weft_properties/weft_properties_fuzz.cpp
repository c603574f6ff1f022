// Fuzzes the decoding and parsing of a properties text into `config`, and the
// configuration dump over whatever the parse produced.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "Config.h"
#include "DumpConfig.h"
#include "Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A logFile key must never make the log write a file somewhere: point the
    // log at a file that cannot be opened once, so it never tries again.
    configRead = TRUE;
    logSetFlags(LogFlags{true, true, false, false, false, "/nonexistent-weft-fuzz-dir/weft.log"});
    logError("fuzzing the properties parser");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = (char*)malloc(size + 1);
    if (text == NULL) return 0;
    memcpy(text, data, size);
    // As the file reader does: NUL bytes read as spaces.
    for (size_t i = 0; i < size; i++)
        if (text[i] == '\0') text[i] = ' ';
    text[size] = '\0';
    initConfig();
    parseConfig(text);  // decodes the "\\u" escapes of each line itself
    dumpConfig();
    freeConfig();
    free(text);
    return 0;
}
