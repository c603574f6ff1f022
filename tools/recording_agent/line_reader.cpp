#include "line_reader.h"

#include <stdlib.h>

#include "line_buffer.h"

namespace {

struct Reading {
    const LineReader& r;
    LineBuffer b;
    unsigned long long number = 0;
    bool skipping = false;  // inside a line over maxElement

    explicit Reading(const LineReader& reader) : r(reader) {}
    ~Reading() { free(b.data); }

    // Room for half a block at least, within maxElement + block.
    bool makeRoom() {
        if (lineCompact(&b) >= r.block / 2 + 1) return true;
        size_t most = r.maxElement + r.block;
        size_t capacity = b.capacity == 0 ? r.block : 2 * b.capacity;
        if (capacity > most) capacity = most;
        if (capacity <= b.capacity)
            return true;  // at the most: a partial line under maxElement leaves a block
        char* grown = static_cast<char*>(realloc(b.data, capacity));
        if (grown == nullptr) return false;
        b.data = grown;
        b.capacity = capacity;
        return true;
    }

    // Hands on the whole lines; false when take says stop.
    bool takeLines() {
        const char* line;
        size_t length;
        while (lineNext(&b, &line, &length)) {
            ++number;
            if (skipping) {
                skipping = false;
                continue;
            }
            // Whole in one block, but over the cap all the same.
            if (length > r.maxElement) {
                r.tooLong(r.context, number);
                continue;
            }
            if (!r.take(r.context, number, line, length)) return false;
        }
        if (!skipping && linePartial(b) >= r.maxElement) {
            r.tooLong(r.context, number + 1);
            skipping = true;
        }
        if (skipping || linePartial(b) == 0) lineDropPartial(&b);
        return true;
    }
};

}  // namespace

long readLines(const LineReader& reader, unsigned long long* lines) {
    Reading g(reader);
    long result = 0;
    for (;;) {
        if (!g.makeRoom()) {
            result = LINES_OUT_OF_MEMORY;
            break;
        }
        long n = reader.read(reader.context, g.b.data + g.b.size, g.b.capacity - g.b.size);
        if (n < 0) {
            result = n;
            break;
        }
        if (n == 0) {
            if (!g.skipping && linePartial(g.b) != 0 &&
                !reader.take(reader.context, ++g.number, g.b.data + g.b.start, linePartial(g.b)))
                result = LINES_TAKE_STOPPED;
            break;
        }
        g.b.size += (size_t)n;
        if (!g.takeLines()) {
            result = LINES_TAKE_STOPPED;
            break;
        }
    }
    *lines = g.number;
    return result;
}
