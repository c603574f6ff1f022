/*
 * Splits held bytes into lines in place; scanned records how far the search got, so each byte is
 * searched for a line feed once.
 */
#include "line_buffer.h"

#include <string.h>

bool lineNext(LineBuffer* b, const char** line, size_t* length) {
    if (b->scanned < b->start) b->scanned = b->start;
    const void* end =
        b->scanned < b->size ? memchr(b->data + b->scanned, '\n', b->size - b->scanned) : nullptr;
    if (end == nullptr) {
        // Nothing whole yet: the next call searches only bytes appended after size.
        b->scanned = b->size;
        return false;
    }
    size_t next = (size_t)(static_cast<const char*>(end) - b->data) + 1;
    *line = b->data + b->start;
    *length = next - b->start;
    b->start = b->scanned = next;
    return true;
}

size_t lineCompact(LineBuffer* b) {
    if (b->start != 0) {
        size_t partial = b->size - b->start;
        if (partial != 0) memmove(b->data, b->data + b->start, partial);
        // Start 10, scanned 25 becomes scanned 15.
        b->scanned -= b->start;
        b->size = partial;
        b->start = 0;
    }
    return b->capacity - b->size;
}
