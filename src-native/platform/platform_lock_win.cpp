#include "platform_lock.h"

#include <windows.h>

#include <new>

struct PlatformLock {
    CRITICAL_SECTION section;
};

PlatformLock* platformLockCreate() {
    PlatformLock* lock = new (std::nothrow) PlatformLock;
    if (lock != nullptr) InitializeCriticalSection(&lock->section);
    return lock;
}

void platformLockDestroy(PlatformLock* lock) {
    if (lock == nullptr) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

void platformLockEnter(PlatformLock* lock) { EnterCriticalSection(&lock->section); }
bool platformLockTryEnter(PlatformLock* lock) {
    return TryEnterCriticalSection(&lock->section) != 0;
}
void platformLockLeave(PlatformLock* lock) { LeaveCriticalSection(&lock->section); }
