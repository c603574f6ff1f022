#include "failing_malloc.h"

#include "text_buffer.h"

extern "C" void* __real_malloc(size_t size);

static thread_local bool armed = false;
static thread_local int remaining = 0;

extern "C" void* __wrap_malloc(size_t size) {
    if (armed) {
        if (remaining == 0) return nullptr;
        --remaining;
    }
    return __real_malloc(size);
}

void failMallocAfter(int successes) {
    textBlocksUseShelf(false);  // every block from the heap, to fail
    remaining = successes;
    armed = true;
}

void disarmFailingMalloc() {
    armed = false;
    textBlocksUseShelf(true);
}
