// The bytes of one stream not yet handed on, split into element lines: a
// connection's (one line, or many on a streamed connection) or --input's.
// Lines are handed on in place; what is left of a partial line moves to the
// front only when room is needed. The owner allocates and grows data, so
// that it can count it against its memory budget.
#pragma once
#include <stddef.h>

struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    size_t start = 0;    // first byte not handed on
    size_t size = 0;     // end of the bytes held
    size_t scanned = 0;  // [start, scanned) holds no line feed
};

// The next whole line at start (line feed included), taken from the buffer.
bool lineNext(LineBuffer* b, const char** line, size_t* length);
// Bytes of the partial line held.
inline size_t linePartial(const LineBuffer& b) { return b.size - b.start; }
// Moves the partial line to the front; returns the free room after it.
size_t lineCompact(LineBuffer* b);
// Forgets the partial line.
inline void lineDropPartial(LineBuffer* b) { b->start = b->scanned = b->size = 0; }
