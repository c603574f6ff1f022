#include "delivery_platform.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <new>

struct PlatformSemaphore {
    pthread_mutex_t mutex;
    pthread_cond_t posted;
    unsigned count;
};

PlatformSemaphore* platformSemaphoreCreate() {
    PlatformSemaphore* semaphore = new (std::nothrow) PlatformSemaphore;
    if (semaphore == nullptr) return nullptr;
    pthread_mutex_init(&semaphore->mutex, nullptr);
    pthread_cond_init(&semaphore->posted, nullptr);
    semaphore->count = 0;
    return semaphore;
}

void platformSemaphoreDestroy(PlatformSemaphore* semaphore) {
    if (semaphore == nullptr) return;
    pthread_cond_destroy(&semaphore->posted);
    pthread_mutex_destroy(&semaphore->mutex);
    delete semaphore;
}

void platformSemaphorePost(PlatformSemaphore* semaphore, unsigned count) {
    if (count == 0) return;
    pthread_mutex_lock(&semaphore->mutex);
    semaphore->count += count;
    pthread_mutex_unlock(&semaphore->mutex);
    pthread_cond_broadcast(&semaphore->posted);
}

void platformSemaphoreWait(PlatformSemaphore* semaphore) {
    pthread_mutex_lock(&semaphore->mutex);
    while (semaphore->count == 0) pthread_cond_wait(&semaphore->posted, &semaphore->mutex);
    --semaphore->count;
    pthread_mutex_unlock(&semaphore->mutex);
}

struct PlatformThread {
    pthread_t thread;
    void (*entry)(void*);
    void* argument;
};

static void* threadMain(void* start) {
    PlatformThread* thread = static_cast<PlatformThread*>(start);
    thread->entry(thread->argument);
    return nullptr;
}

PlatformThread* platformThreadStart(void (*entry)(void*), void* argument) {
    PlatformThread* thread = new (std::nothrow) PlatformThread;
    if (thread == nullptr) return nullptr;
    thread->entry = entry;
    thread->argument = argument;
    if (pthread_create(&thread->thread, nullptr, threadMain, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void platformThreadJoin(PlatformThread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    delete thread;
}

uint64_t platformMonotonicMillis() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

void platformSleepMillis(uint32_t milliseconds) {
    timespec pause = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void platformWriteError(const char* text, size_t length) {
    int saved = errno;
    while (length > 0) {
        ssize_t n = write(2, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        length -= (size_t)n;
    }
    errno = saved;
}
