#include "FailingAlloc.h"

#include <stddef.h>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
}

namespace {
thread_local bool armed = false;
thread_local int next = 0;
thread_local int failAt = -1;
thread_local bool reached = false;
thread_local int live = 0;

// True when this allocation is to fail.
bool failNow() {
    if (!armed) return false;
    if (next++ != failAt) return false;
    reached = true;
    return true;
}
}  // namespace

extern "C" void* __wrap_malloc(size_t size) {
    if (failNow()) return nullptr;
    void* block = __real_malloc(size);
    if (armed && block != nullptr) live++;
    return block;
}

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    if (failNow()) return nullptr;
    void* block = __real_calloc(count, size);
    if (armed && block != nullptr) live++;
    return block;
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
    if (failNow()) return nullptr;
    void* grown = __real_realloc(block, size);
    if (armed && block == nullptr && grown != nullptr) live++;
    return grown;
}

extern "C" void __wrap_free(void* block) {
    if (armed && block != nullptr) live--;
    __real_free(block);
}

FailingAllocScope::FailingAllocScope(int index) {
    next = 0;
    failAt = index;
    reached = false;
    live = 0;
    armed = true;
}

FailingAllocScope::~FailingAllocScope() { armed = false; }

bool FailingAllocScope::failed() const { return reached; }

int FailingAllocScope::liveBlocks() const { return live; }
