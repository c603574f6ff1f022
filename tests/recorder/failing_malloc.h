// The test programs link with -Wl,--wrap=malloc: the recorder core's
// allocations go through here and can be made to fail on purpose.
#pragma once
#include <stddef.h>

// Lets `successes` more allocations through, then fails every one until
// disarmed. Only the calling thread is affected.
void failMallocAfter(int successes);
void disarmFailingMalloc();

struct FailingMallocScope {
    explicit FailingMallocScope(int successes) { failMallocAfter(successes); }
    ~FailingMallocScope() { disarmFailingMalloc(); }
};
