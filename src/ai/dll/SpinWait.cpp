#include "SpinWait.h"

#if defined(_WIN32)
#include <windows.h>
void yieldThread() { Sleep(0); }
#else
#include <sched.h>
void yieldThread() { sched_yield(); }
#endif
