// Reading a saved raw recording (--input) in blocks: each whole line is
// handed on with its number; a line longer than maxElement is reported and
// skipped without being held, so memory stays under maxElement + block
// whatever the input (/dev/zero included).
#pragma once
#include <stddef.h>

struct LineReader {
    // >0 bytes read, 0 at the end, <0 stops reading with that value.
    long (*read)(void* context, char* buffer, size_t size);
    // One line, line feed included (the last may lack it). False: stop.
    bool (*take)(void* context, unsigned long long number, const char* line, size_t length);
    void (*tooLong)(void* context, unsigned long long number);
    void* context;
    size_t maxElement;
    size_t block;
};

const long LINES_TAKE_STOPPED = 1;
const long LINES_OUT_OF_MEMORY = 2;
// Reads to the end (0), or until read gives <0 (that value), take says
// stop (LINES_TAKE_STOPPED) or a buffer cannot be had (LINES_OUT_OF_MEMORY).
// *lines: the lines read so far, skipped ones included.
long readLines(const LineReader& reader, unsigned long long* lines);
