#include "delivery_platform.h"

#include <windows.h>

#include <new>

struct PlatformSemaphore {
    HANDLE handle;
};

PlatformSemaphore* platformSemaphoreCreate() {
    HANDLE handle = CreateSemaphoreA(nullptr, 0, 0x7fffffff, nullptr);
    if (handle == nullptr) return nullptr;
    PlatformSemaphore* semaphore = new (std::nothrow) PlatformSemaphore;
    if (semaphore == nullptr) {
        CloseHandle(handle);
        return nullptr;
    }
    semaphore->handle = handle;
    return semaphore;
}

void platformSemaphoreDestroy(PlatformSemaphore* semaphore) {
    if (semaphore == nullptr) return;
    CloseHandle(semaphore->handle);
    delete semaphore;
}

void platformSemaphorePost(PlatformSemaphore* semaphore, unsigned count) {
    if (count > 0) ReleaseSemaphore(semaphore->handle, (LONG)count, nullptr);
}

void platformSemaphoreWait(PlatformSemaphore* semaphore) {
    WaitForSingleObject(semaphore->handle, INFINITE);
}

struct PlatformThread {
    HANDLE handle;
    void (*entry)(void*);
    void* argument;
};

static DWORD WINAPI threadMain(void* start) {
    PlatformThread* thread = static_cast<PlatformThread*>(start);
    thread->entry(thread->argument);
    return 0;
}

PlatformThread* platformThreadStart(void (*entry)(void*), void* argument) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&threadMain)), &self))
        return nullptr;
    PlatformThread* thread = new (std::nothrow) PlatformThread;
    if (thread == nullptr) return nullptr;
    thread->entry = entry;
    thread->argument = argument;
    // A small stack: the delivery loop needs a few kilobytes.
    thread->handle = CreateThread(nullptr, 64 * 1024, threadMain, thread,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void platformThreadJoin(PlatformThread* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

uint64_t platformMonotonicMillis() {
    // GetTickCount64 is not on the oldest systems the proxy is built for.
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (frequency.QuadPart == 0) return (uint64_t)GetTickCount();
    return (uint64_t)(now.QuadPart / (frequency.QuadPart / 1000 > 0 ? frequency.QuadPart / 1000 : 1));
}

void platformSleepMillis(uint32_t milliseconds) { Sleep(milliseconds); }

void platformWriteError(const char* text, size_t length) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(error, text, (DWORD)length, &written, nullptr);
}
