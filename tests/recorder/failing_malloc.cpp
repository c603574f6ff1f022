#include "failing_malloc.h"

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
    remaining = successes;
    armed = true;
}

void disarmFailingMalloc() { armed = false; }
