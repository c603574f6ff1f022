// A lock for the portable parts (the agent link's delivery, the table of
// overlapped operations, the TLS record matcher), implemented over Win32
// critical sections in platform_lock_win.cpp and over pthreads in
// platform_lock_posix.cpp, so that each part keeps windows.h out of its
// headers and builds and is tested natively.
//
// The lock lives on the heap behind an opaque pointer; a creation that fails
// (no memory) returns null and the owner carries on without what the lock
// would have guarded. Creation allocates and initializes only, so it is safe
// under the Windows loader lock.
#pragma once

struct PlatformLock;
PlatformLock* platformLockCreate();
// Accepts null.
void platformLockDestroy(PlatformLock* lock);
void platformLockEnter(PlatformLock* lock);
bool platformLockTryEnter(PlatformLock* lock);
void platformLockLeave(PlatformLock* lock);

// Holds a lock for a scope.
class PlatformLockHeld {
public:
    explicit PlatformLockHeld(PlatformLock* lock) : lock_(lock) { platformLockEnter(lock_); }
    ~PlatformLockHeld() { platformLockLeave(lock_); }
    PlatformLockHeld(const PlatformLockHeld&) = delete;
    PlatformLockHeld& operator=(const PlatformLockHeld&) = delete;

private:
    PlatformLock* lock_;
};
