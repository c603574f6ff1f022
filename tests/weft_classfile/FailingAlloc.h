// The test program links with -Wl,--wrap for malloc, calloc, realloc and free:
// allocations made by the code under test go through FailingAlloc.cpp, which
// can fail one of them on purpose and counts the blocks still held.
#pragma once

// While a scope is alive (on this thread), allocation number `failAt`
// (counting from 0) fails and every other one succeeds.
struct FailingAllocScope {
    explicit FailingAllocScope(int failAt);
    ~FailingAllocScope();
    bool failed() const;  // whether the failing allocation was reached
    int liveBlocks() const;  // allocated minus freed within the scope
};
