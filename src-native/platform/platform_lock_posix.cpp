#include "platform_lock.h"

#include <pthread.h>

#include <new>

struct PlatformLock {
    pthread_mutex_t mutex;
};

PlatformLock* platformLockCreate() {
    PlatformLock* lock = new (std::nothrow) PlatformLock;
    if (lock != nullptr) pthread_mutex_init(&lock->mutex, nullptr);
    return lock;
}

void platformLockDestroy(PlatformLock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void platformLockEnter(PlatformLock* lock) { pthread_mutex_lock(&lock->mutex); }
bool platformLockTryEnter(PlatformLock* lock) { return pthread_mutex_trylock(&lock->mutex) == 0; }
void platformLockLeave(PlatformLock* lock) { pthread_mutex_unlock(&lock->mutex); }
