// The few operating-system services the agent link's background delivery
// needs: a lock (platform_lock.h), a counting semaphore, threads, a monotonic clock and a raw
// write to the standard error stream. delivery_platform_win.cpp implements
// them over Win32 (primitives that exist since Windows XP: critical sections,
// semaphores, CreateThread), delivery_platform_posix.cpp over pthreads, so
// that the delivery logic builds and is tested natively.
//
// Every object is created on the heap and returned as an opaque pointer; a
// creation that fails returns null and the caller falls back to delivering on
// the calling thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "platform_lock.h"

struct PlatformSemaphore;
PlatformSemaphore* platformSemaphoreCreate();
void platformSemaphoreDestroy(PlatformSemaphore* semaphore);
void platformSemaphorePost(PlatformSemaphore* semaphore, unsigned count);
void platformSemaphoreWait(PlatformSemaphore* semaphore);

// A thread running entry(argument). On Windows the module holding entry is
// pinned first: a thread of ours must never outlive our code (a FreeLibrary
// of the proxy would otherwise unmap it under the running thread).
struct PlatformThread;
PlatformThread* platformThreadStart(void (*entry)(void*), void* argument);
// Waits for the thread's end and releases it. Never under the loader lock.
void platformThreadJoin(PlatformThread* thread);

uint64_t platformMonotonicMillis();
void platformSleepMillis(uint32_t milliseconds);

// One unbuffered write of the whole text to the standard error stream, with
// no C runtime lock: a thread killed at process exit may hold the stream's.
void platformWriteError(const char* text, size_t length);
